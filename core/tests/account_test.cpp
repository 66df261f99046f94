/*
 * Pins down three functions of the account code: parse_me, which turns a JSON text into an
 * account, its channels, its flavors and a creator flag; picture, which decides whether an avatar
 * address may be shown; and followed, which decides whether beta is followed. The parsing tests
 * build a document from three JSON pieces, change one piece, and check either the fields or that
 * nothing comes back. An avatar that parses is not yet one that may be shown: the parser takes
 * addresses on hosts that picture turns down. The tests share constant strings only, so they can
 * run in any order.
 */
#include "account.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config.hpp"

namespace {

using veskarn_core::account::Flavor;
using veskarn_core::account::parse_me;
using veskarn_core::account::picture;
using veskarn_core::verify::Channel;

// Pastes the three arguments in as raw JSON, without quoting or escaping. A test can therefore put
// a wrong type, such as "[]" or "null", in one place while the rest stays valid.
std::string me_with(const std::string& account, const std::string& access, const std::string& free) {
    return R"({"account":)" + account + R"(,"access":)" + access + R"(,"freeSiteUrls":)" + free + "}";
}
const std::string kAccount = R"({"login":"ana"})";
// Mixes one channel that is kept with an unknown name and a number. Both extras are dropped
// without failing the document, so the result is Stable alone.
const std::string kAccess = R"({"channels":["stable","nightly",3],"creator":false})";
// The flavor comes from the key, so a null value still yields "retail".
const std::string kFree = R"({"retail":null})";

TEST(Account, TheUsualDocument) {
    auto me = parse_me(me_with(kAccount, kAccess, kFree));
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->account.login, "ana");
    // With no displayName in the document, the login stands in for it.
    EXPECT_EQ(me->account.display_name, "ana");
    EXPECT_EQ(me->account.avatar, std::nullopt);
    EXPECT_EQ(me->channels, std::vector<Channel>{Channel::Stable});
    EXPECT_EQ(me->flavors, std::vector<Flavor>{{"retail"}});
    EXPECT_FALSE(me->creator);
}

// A bad optional member costs only itself: an empty or non-string displayName falls back to the
// login, and an avatar of the wrong type or over 512 characters becomes nullopt. The 512 and 513
// cases sit on either side of that limit.
TEST(Account, OptionalMembersFallBack) {
    struct Case {
        std::string account;
        std::string display_name;
        std::optional<std::string> avatar;
    } cases[] = {
        {R"({"login":"ana","displayName":""})", "ana", std::nullopt},
        {R"({"login":"ana","displayName":7})", "ana", std::nullopt},
        {R"({"login":"ana","displayName":"Ana B"})", "Ana B", std::nullopt},
        {R"({"login":"ana","avatar":"https://x/a.png"})", "ana", "https://x/a.png"},
        {R"({"login":"ana","avatar":["x"]})", "ana", std::nullopt},
        {R"({"login":"ana","avatar":")" + std::string(512, 'a') + "\"}", "ana", std::string(512, 'a')},
        {R"({"login":"ana","avatar":")" + std::string(513, 'a') + "\"}", "ana", std::nullopt},
    };
    for (const auto& c : cases) {
        auto me = parse_me(me_with(c.account, kAccess, kFree));
        ASSERT_TRUE(me.has_value()) << c.account;
        EXPECT_EQ(me->account.display_name, c.display_name);
        EXPECT_EQ(me->account.avatar, c.avatar);
    }
}

// Channel names match by exact case, so "Stable" is dropped, while the repeated "beta" is kept
// twice. The flavor keys are deliberately not in alphabetical order: an object type that sorts its
// keys would return "a1" first and fail here.
TEST(Account, ChannelsAndFlavorsKeepDocumentOrder) {
    auto me = parse_me(me_with(kAccount, R"({"channels":["beta","Stable","stable","beta"],"creator":true})",
                               R"({"classic-era":5,"retail":"x","a1":{}})"));
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->channels, (std::vector<Channel>{Channel::Beta, Channel::Stable, Channel::Beta}));
    EXPECT_EQ(me->flavors, (std::vector<Flavor>{{"classic-era"}, {"retail"}, {"a1"}}));
    EXPECT_TRUE(me->creator);
    // Empty lists are a valid answer, distinct from a failed parse.
    auto none = parse_me(me_with(kAccount, R"({"channels":[],"creator":false})", "{}"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->channels.empty());
    EXPECT_TRUE(none->flavors.empty());
}

TEST(Account, BrokenDocumentsFailWhole) {
    // The longest flavor key accepted, at 64 characters; the list below adds one more "a" and
    // expects failure.
    const std::string valid_key(64, 'a');
    EXPECT_TRUE(parse_me(me_with(kAccount, kAccess, "{\"" + valid_key + "\":1}")).has_value());
    // Each entry must fail the whole parse, with no partial result. Beyond missing and mistyped
    // members, the list covers text after the closing brace, a repeated "login" key and a byte
    // that is not UTF-8. That byte sits in an ordinary literal between two raw ones, because raw
    // strings do not process "\xff".
    const std::string cases[] = {
        me_with(R"({"login":""})", kAccess, kFree),
        me_with(R"({"login":5})", kAccess, kFree),
        me_with("{}", kAccess, kFree),
        me_with("[]", kAccess, kFree),
        me_with(kAccount, R"({"channels":"stable","creator":false})", kFree),
        me_with(kAccount, R"({"creator":false})", kFree),
        me_with(kAccount, R"({"channels":[]})", kFree),
        me_with(kAccount, R"({"channels":[],"creator":1})", kFree),
        me_with(kAccount, R"({"channels":[],"creator":"true"})", kFree),
        me_with(kAccount, "null", kFree),
        me_with(kAccount, kAccess, R"({"Retail":null})"),
        me_with(kAccount, kAccess, R"({"":null})"),
        me_with(kAccount, kAccess, "{\"" + valid_key + "a\":1}"),
        me_with(kAccount, kAccess, R"({"re tail":1})"),
        me_with(kAccount, kAccess, R"({"retail_":1})"),
        me_with(kAccount, kAccess, "[]"),
        R"({"account":{"login":"ana"},"access":{"channels":[],"creator":false}})",
        R"({"access":{"channels":[],"creator":false},"freeSiteUrls":{}})",
        "[]",
        "",
        "not json",
        me_with(kAccount, kAccess, kFree) + "x",
        R"({"account":{"login":"an)" "\xff" R"("},"access":{"channels":[],"creator":false},"freeSiteUrls":{}})",
        R"({"account":{"login":"ana","login":"bob"},"access":{"channels":[],"creator":false},"freeSiteUrls":{}})",
        me_with(kAccount, kAccess, std::string(40, '[') + std::string(40, ']')),
    };
    for (const auto& body : cases) EXPECT_FALSE(parse_me(body).has_value()) << body;
    // Over the size bound, even when otherwise well-formed.
    std::string big = me_with(R"({"login":"ana","displayName":")" + std::string(2'097'152, 'a') + "\"}", kAccess, kFree);
    // The display name alone is 2 MiB, so the surrounding JSON takes the document past that size.
    EXPECT_FALSE(parse_me(big).has_value());
}

TEST(Account, EveryCutDocumentFails) {
    const std::string whole =
        me_with(R"({"login":"ana","displayName":"Ana","avatar":"https://images.veskarn.example/a.png"})",
                R"({"channels":["stable","beta"],"creator":true})", R"({"retail":null,"classic":{"x":[1,2]}})");
    // Checked first because the loop would also pass if the full text were invalid. The loop then
    // tries each prefix, from the empty string to one byte short of the end.
    ASSERT_TRUE(parse_me(whole).has_value());
    for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(parse_me(whole.substr(0, n)).has_value()) << n;
}

// The length cases count the whole address: host is 30 characters, so "/" and 481 letters make
// exactly 512, which is shown, and one more letter is refused. The ".evil.test", "@evil.test" and
// "x/avatars" cases begin with an allowed address but name another host, so a bare prefix
// comparison is not enough.
TEST(Account, PicturesOnlyFromTheSiteOrThePictureHost) {
    const std::string site = "https://veskarn.example";
    const std::string host = "https://images.veskarn.example";
    struct Case {
        std::string avatar;
        bool shown;
    } cases[] = {
        {host + "/a/b_c-1.png", true},
        {host + "/", false},
        {host + "/a/../b.png", false},
        {host + "/a//b.png", false},
        {host + "/a?x=1", false},
        {host + "/a b.png", false},
        {host + "/a%2e.png", false},
        {host + "/" + std::string(512 - host.size() - 1, 'a'), true},
        {host + "/" + std::string(512 - host.size(), 'a'), false},
        {host, false},
        {host + ".evil.test/a.png", false},
        {host + "@evil.test/a.png", false},
        {site + "/avatars/ana.png", true},
        {site + "x/avatars/ana.png", false},
        {"https://other.example/a.png", false},
        {"http://images.veskarn.example/a.png", false},
        {"http://veskarn.example/avatars/ana.png", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto shown = picture(c.avatar, site, host);
        EXPECT_EQ(shown.has_value(), c.shown) << c.avatar;
        // An accepted address comes back unchanged, not normalized.
        if (shown) { EXPECT_EQ(*shown, c.avatar); }
    }
    // A site that is not HTTPS lends no pictures; the picture host still does.
    EXPECT_FALSE(picture("http://127.0.0.1:8080/a.png", "http://127.0.0.1:8080", host).has_value());
    EXPECT_TRUE(picture(host + "/a.png", "http://127.0.0.1:8080", host).has_value());
    // The address does start with this site text, yet "https:/" names no host and so must not
    // match.
    EXPECT_FALSE(picture("https:/a.png", "https:/", host).has_value());
    // The build's own picture host is what the two-argument form uses.
    const std::string built = std::string(veskarn_core::config::image_host) + "/a.png";
    EXPECT_EQ(picture(built, site), built);
}

// Needs both the wish, given first, and Beta among the channels. Holding Beta alone does not
// switch it on, and an empty list refuses even when asked.
TEST(Account, BetaIsFollowedOnlyWhenAskedAndAllowed) {
    using veskarn_core::account::followed;
    const std::vector<Channel> stable{Channel::Stable};
    const std::vector<Channel> both{Channel::Stable, Channel::Beta};
    const std::vector<Channel> beta{Channel::Beta};
    EXPECT_FALSE(followed(true, stable));
    EXPECT_TRUE(followed(true, both));
    EXPECT_FALSE(followed(false, beta));
    EXPECT_FALSE(followed(true, {}));
}

}  // namespace
