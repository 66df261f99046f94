/*
 * Tests publishing in four stages: reading catalog answers and building request bodies, keeping a
 * release list on disk, calling the admin endpoints through a signed-in session, and checking
 * signed releases before their pack is used. Refused answers come back as errors with a short
 * code, which the tests compare, while a damaged cache file simply reads as no cache. The endpoint
 * tests set a canned answer, make the call and then look at the recorded request, and session
 * state carries over within one test, so the order of steps matters. A signed manifest is passed
 * along as text rather than parsed JSON, because its signature covers the exact bytes.
 */
#include "publishing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json.hpp"
#include "pack.hpp"
#include "session.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace {

using veskarn_core::json::Value;
using veskarn_core::publishing::AppLine;
using veskarn_core::publishing::AppLines;
using veskarn_core::publishing::Signed;
using veskarn_core::verify::Channel;
using veskarn_test::read_file;
using veskarn_test::TempDir;
using veskarn_test::write_file;
namespace publishing = veskarn_core::publishing;

// A failed parse is recorded as a test failure together with the text, and the test goes on with a
// default Value instead of reading an empty result.
Value parse(std::string_view text) {
    auto v = veskarn_core::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Value());
}

// ---- answers ----

TEST(PublishingAnswers, ErrorWordsOfPublishingAndPromotion) {
    // One body goes to both readers, so a row also shows that a word known to one of them falls
    // back to the general code of the other.
    struct Case {
        std::string body;
        std::string_view publish;
        std::string_view promote;
    };
    // A word counts only when it matches exactly, as a string, under "error" in a JSON object.
    // "not_newer" is kept for promotion but becomes publish_failed for publishing; "Number_Taken",
    // the number 5, a bare array, HTML and an empty body give the general code on both sides.
    const Case cases[] = {
        {R"({"error":"number_taken"})", "number_taken", "app_release_failed"},
        {R"({"error":"earlier_publish_completed"})", "earlier_publish_completed", "app_release_failed"},
        {R"({"error":"publish_in_progress"})", "publish_in_progress", "app_release_failed"},
        {R"({"error":"release_too_large"})", "release_too_large", "app_release_failed"},
        {R"({"error":"revisions_out_of_order"})", "revisions_out_of_order", "app_release_failed"},
        {R"({"error":"publish_refused"})", "publish_refused", "app_release_failed"},
        {R"({"error":"not_on_beta_yet"})", "not_on_beta_yet", "app_release_failed"},
        {R"({"error":"not_newer"})", "publish_failed", "not_newer"},
        {R"({"error":"no_beta_app"})", "publish_failed", "no_beta_app"},
        {R"({"error":"installer_missing"})", "publish_failed", "installer_missing"},
        {R"({"error":"Number_Taken"})", "publish_failed", "app_release_failed"},
        {R"({"error":""})", "publish_failed", "app_release_failed"},
        {R"({"error":5})", "publish_failed", "app_release_failed"},
        {R"(["number_taken"])", "publish_failed", "app_release_failed"},
        {"<html>number_taken</html>", "publish_failed", "app_release_failed"},
        {"", "publish_failed", "app_release_failed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(publishing::refused(c.body).code, c.publish) << c.body;
        EXPECT_EQ(publishing::promote_refused(c.body).code, c.promote) << c.body;
    }
}

TEST(PublishingAnswers, ReleaseListsAreReadWholeOrNotAtAll) {
    // Number and channels decide whether an entry can be read; the other fields are lenient. The
    // second entry passes with a negative number, no channels, a date that is no date and a string
    // where a boolean belongs.
    auto list = publishing::parse_releases(parse(
        R"({"releases":[{"number":3,"channels":["stable","gamma",3,"beta"],"publishedAt":"2026-01-31T09:05:00Z","beenOnStable":true},)"
        R"({"number":-2,"channels":[],"publishedAt":"yesterday","beenOnStable":"yes"}]})"));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].number, 3);
    // "gamma" and the number 3 are dropped from the channels without failing the entry, and the
    // order of the rest is kept.
    EXPECT_EQ((*list)[0].channels, (std::vector<Channel>{Channel::Stable, Channel::Beta}));
    // Times are held as milliseconds since the Unix epoch: 1,769,850,300 seconds for this date,
    // times 1000.
    EXPECT_EQ((*list)[0].published_at, 1'769'850'300'000);
    EXPECT_TRUE((*list)[0].been_on_stable);
    EXPECT_EQ((*list)[1].published_at, std::nullopt);
    EXPECT_FALSE((*list)[1].been_on_stable);

    // One bad entry refuses the whole list, as with the 5 after a good release. Missing channels,
    // channels that are no array, a fraction and 9007199254740992 (2 to the power 53, where
    // doubles stop telling neighbouring integers apart) are refused too.
    for (const char* bad : {R"({"releases":[{"number":1}]})", R"({"releases":[{"number":1,"channels":{}}]})",
                            R"({"releases":[{"number":1.5,"channels":[]}]})",
                            R"({"releases":[{"number":9007199254740992,"channels":[]}]})",
                            R"({"releases":[{"number":1,"channels":[]},5]})", R"({"releases":{}})", R"({})", "[]"}) {
        auto r = publishing::parse_releases(parse(bad));
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().code, "catalog_unexpected") << bad;
    }
    // An empty list is a valid answer, distinct from the missing or misshapen "releases" refused
    // above.
    EXPECT_TRUE(publishing::parse_releases(parse(R"({"releases":[]})"))->empty());
}

TEST(PublishingAnswers, AppLines) {
    // The version must be a string but may be empty, and a pubDate of the wrong type only leaves
    // the date unset.
    auto lines = publishing::parse_app_lines(
        parse(R"({"stable":{"version":"1.4.0","pubDate":"2026-01-31T09:05:00Z"},"beta":{"version":"","pubDate":5}})"));
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(lines->stable, (AppLine{"1.4.0", 1'769'850'300'000}));
    EXPECT_EQ(lines->beta, (AppLine{"", std::nullopt}));
    // Null says that a line has no release and is accepted; leaving the key out, as in the first
    // two bad texts below, is refused.
    EXPECT_TRUE(publishing::parse_app_lines(parse(R"({"stable":null,"beta":null})")).has_value());
    for (const char* bad : {R"({"stable":null})", R"({"beta":null})", R"({"stable":null,"beta":{"pubDate":"x"}})",
                            R"({"stable":"1.0","beta":null})", R"({"stable":{"version":1},"beta":null})", "null"})
        EXPECT_EQ(publishing::parse_app_lines(parse(bad)).error().code, "catalog_unexpected") << bad;
}

// A beta waits only if its version can be read and is greater than the stable one; with no stable
// line, a readable beta is enough.
TEST(PublishingAnswers, AWaitingAppLineMustBeStrictlyNewer) {
    struct Case {
        std::optional<std::string> stable;
        std::optional<std::string> beta;
        bool waiting;
    };
    // Parts compare as numbers, so 1.10 is above 1.9, and a longer version beats its own prefix:
    // 1.2.0 is newer than 1.2. An unreadable version on either side means nothing waits, as with
    // 1.2.x, 1..1 or a trailing dot. A leading plus is allowed, a minus is not. A part may reach
    // 18446744073709551615, the largest unsigned 64-bit value; one more overflows and counts as
    // unreadable.
    const Case cases[] = {
        {"1.10.0", "1.9.9", false}, {"1.2", "1.2.0", true},     {"1.2.x", "1.3", false},   {std::nullopt, "2.0.0", true},
        {"1.0", std::nullopt, false}, {"1.2.0", "1.2.0", false}, {"1.2.0", "1.2", false}, {"1.9", "1.10", true},
        {"1.0", "+1.1", true},        {"1.0", "-1.1", false},    {"1.0", "1..1", false},  {"1.0", "1.1.", false},
        {"1.0", "18446744073709551615", true},                   {"1.0", "18446744073709551616", false},
        {"1.0", "+", false},
    };
    for (const Case& c : cases) {
        AppLines lines;
        if (c.stable) lines.stable = AppLine{*c.stable, std::nullopt};
        if (c.beta) lines.beta = AppLine{*c.beta, std::nullopt};
        const auto waiting = lines.waiting();
        EXPECT_EQ(waiting.has_value(), c.waiting) << c.stable.value_or("-") << " / " << c.beta.value_or("-");
        if (waiting) {
            // The waiting line is the beta one, with its version text unchanged.
            EXPECT_EQ(waiting->version, *c.beta);
        }
    }
}

TEST(PublishingAnswers, ThePublishBodyIsCanonical) {
    // Keys out of order and 1.0 in place of 1 mean this pack is not canonical as given, so copying
    // its text into the body would fail the check below.
    const Value pack = parse(R"({"z":1,"id":"0123456789abcdef","a":[1.0,"é"]})");
    const std::string body = publishing::publish_body(7, pack);
    EXPECT_TRUE(body.starts_with(R"({"number":7,"pack":{)")) << body;
    EXPECT_TRUE(veskarn_core::json::is_canonical(body)) << body;
    EXPECT_EQ(parse(body).get("pack")->get("id")->as_str(), "0123456789abcdef");
}

// ---- the release-list cache ----

const Signed kNewest{R"({"purpose":"veskarn-ui/release/v1", "x": 1})", "release-production-0123456789ab",
                     std::string(86, 'A') + "=="};

TEST(ReleaseCache, WrittenCanonicallyAndReadBack) {
    TempDir dir;
    const auto path = dir / "published" / "retail.json";  // the folder is created
    // The input is deliberately not canonical: "releases" comes before "a", and the numbers are
    // 3.0 and 1e2. The file must hold sorted keys and the numbers 3 and 100.
    const Value list = parse(R"({"releases":[{"number":3.0,"channels":["beta"]}],"a":1e2})");
    ASSERT_TRUE(publishing::keep_cache(path, list, 3, kNewest).has_value());
    const std::string text = read_file(path);
    EXPECT_TRUE(veskarn_core::json::is_canonical(text)) << text;
    EXPECT_TRUE(text.starts_with(R"({"list":{"a":100,"releases":[{"channels":["beta"],"number":3}]},"newest":{"keyId":)"))
        << text;
    // The search starts at "newest" because "number" also occurs inside the list, and a search
    // from the start would find that one first.
    const auto newest = text.find("\"newest\"");
    const auto key = text.find("\"keyId\"", newest), manifest = text.find("\"manifest\"", newest),
               number = text.find("\"number\"", newest), signature = text.find("\"signature\"", newest);
    EXPECT_LT(key, manifest);
    EXPECT_LT(manifest, number);
    EXPECT_LT(number, signature);
    // The text is written to a .part file beside the cache, and none may remain after a successful
    // write.
    EXPECT_FALSE(std::filesystem::exists(dir / "published" / "retail.json.part"));

    auto kept = publishing::kept_cache(path);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(veskarn_core::json::canonical(kept->list), veskarn_core::json::canonical(list));
    ASSERT_TRUE(kept->newest.has_value());
    EXPECT_EQ(kept->newest->number, 3);
    // The manifest has a space after "x":, which would be lost if it were parsed and written out
    // canonically, and the signature would then no longer match.
    EXPECT_EQ(kept->newest->release, kNewest);  // the manifest kept byte for byte
}

TEST(ReleaseCache, WithoutANewestOnlyTheListIsWritten) {
    TempDir dir;
    const auto path = dir / "published" / "forever.json";
    // The leftover is longer than the new text, so reusing the work file without emptying it would
    // leave old bytes at the end.
    write_file(dir / "published" / "forever.json.part", "left over from a crash, much longer than the new text");
    // The number 9 belongs to the newest release; with no signed release to go with it, it is not
    // written.
    ASSERT_TRUE(publishing::keep_cache(path, parse(R"({"releases":[]})"), 9, std::nullopt).has_value());
    EXPECT_EQ(read_file(path), R"({"list":{"releases":[]}})");
    auto kept = publishing::kept_cache(path);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(publishing::parse_releases(kept->list)->empty());
    EXPECT_EQ(kept->newest, std::nullopt);
}

TEST(ReleaseCache, AFailedWriteLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir / "published" / "retail.json";
    // The list is stored without a look at its shape, so a bare number is enough to tell the old
    // content from the new.
    ASSERT_TRUE(publishing::keep_cache(path, Value(1), 0, std::nullopt).has_value());
    // A folder where the work file goes makes the write fail; the kept file stays as it was.
    std::filesystem::create_directories(dir / "published" / "retail.json.part");
    EXPECT_FALSE(publishing::keep_cache(path, Value(2), 0, std::nullopt).has_value());
    EXPECT_EQ(read_file(path), R"({"list":1})");
    // A file where the folder goes.
    write_file(dir / "blocked", "x");
    EXPECT_FALSE(publishing::keep_cache(dir / "blocked" / "retail.json", Value(1), 0, std::nullopt).has_value());
}

TEST(ReleaseCache, ADamagedCacheIsIgnored) {
    TempDir dir;
    const auto path = dir / "retail.json";
    EXPECT_EQ(publishing::kept_cache(path), std::nullopt);  // missing
    std::string big = R"({"list":")" + std::string(2'097'152, 'x') + "\"}";
    big.resize(2'097'153);
    write_file(path, big);
    EXPECT_EQ(publishing::kept_cache(path), std::nullopt);
    // In turn: not an object, no "list", cut off, empty, and a byte that is not valid UTF-8.
    for (const char* bad : {"[]", R"({"newest":{}})", "{\"list\":1", "", "{\"list\":\"\xff\"}"}) {
        write_file(path, bad);
        EXPECT_EQ(publishing::kept_cache(path), std::nullopt) << bad;
    }
    // A link is never followed to a cache kept elsewhere.
    write_file(dir / "elsewhere.json", R"({"list":1})");
    // The link's target is a cache that would read well by itself, so only the link can be the
    // reason for the empty result.
    std::filesystem::create_symlink(dir / "elsewhere.json", dir / "linked.json");
    EXPECT_EQ(publishing::kept_cache(dir / "linked.json"), std::nullopt);
    // Exactly at the limit is still read.
    std::string at_limit = R"({"list":")";
    // The opening text is 9 bytes and the closing quote and brace are 2, so 2,097,141 letters
    // bring the file to exactly 2,097,152 bytes.
    at_limit += std::string(2'097'152 - at_limit.size() - 2, 'x') + "\"}";
    write_file(path, at_limit);
    EXPECT_TRUE(publishing::kept_cache(path).has_value());
}

TEST(ReleaseCache, ANewestOfTheWrongShapeIsLeftOut) {
    const std::string good_newest = R"("manifest":"m","keyId":"k","signature":"s")";
    // The braced list needs a single element type, so the plain literals are wrapped in
    // std::string to match the concatenated ones. The cases are a fractional number, a missing
    // signature, a number given as text, a manifest that is no string, and an array.
    for (const std::string& newest :
         {R"({"number":3.5,)" + good_newest + "}", std::string(R"({"number":3,"manifest":"m","keyId":"k"})"),
          R"({"number":"3",)" + good_newest + "}", std::string(R"({"number":3,"manifest":1,"keyId":"k","signature":"s"})"),
          std::string(R"([3])")}) {
        auto kept = publishing::read_cache(R"({"list":{"releases":[]},"newest":)" + newest + "}");
        ASSERT_TRUE(kept.has_value()) << newest;
        // A bad "newest" costs only itself; the list beside it is still usable.
        EXPECT_EQ(kept->list, parse(R"({"releases":[]})"));
        EXPECT_EQ(kept->newest, std::nullopt) << newest;
    }
    // A list that is present but null still counts as a cache, unlike a missing one, and a
    // negative release number is accepted as an integer.
    auto kept = publishing::read_cache(R"({"list":null,"newest":{"number":-4,)" + good_newest + "}}");
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->list.is_null());
    EXPECT_EQ(kept->newest, (publishing::Newest{-4, Signed{"m", "k", "s"}}));
}

// ---- the admin endpoints against a fake catalog ----

using veskarn_test::CatalogAnswer;
using veskarn_test::SeenRequest;
using veskarn_test::Signer;
namespace session = veskarn_core::session;

// GoogleTest builds a new fixture for each test, so a session ended in one test is signed in again
// in the next.
class Admin : public ::testing::Test {
protected:
    void answer(std::uint16_t status, std::string body) {
        // Status and body are captured by value because the handler runs after this function has
        // returned. It gives the same answer to each request until it is replaced.
        signed_in.catalog->handler = [status, body](const SeenRequest&) { return CatalogAnswer{status, body, {}, {}}; };
    }
    // Requests for the account are left out, so counts and back() refer to the publishing calls
    // under test.
    std::vector<SeenRequest> requests() { return signed_in.catalog->seen_except_account(); }
    session::Session& s() { return *signed_in.session; }
    static veskarn_core::pack::Pack pack() {
        auto p = veskarn_core::pack::Pack::from_json(
            veskarn_test::read_file(veskarn_test::fixtures_dir() / "pack" / "v13.json"));
        EXPECT_TRUE(p.has_value());
        return std::move(*p);
    }
    // Success becomes "(done)", so an unexpected success shows up as a wrong code instead of
    // reading an error that is not there.
    template <class T>
    static std::string_view code_of(const std::expected<T, session::Refusal>& r) {
        return r.has_value() ? std::string_view("(done)") : r.error().code;
    }

    veskarn_test::SignedIn signed_in;
};

TEST_F(Admin, PublishSendsTheCanonicalPackWithItsId) {
    answer(201, R"({"number":12})");
    const auto p = pack();
    // The 7 sent is the number asked for; the result is the 12 the catalog answers with, so the
    // caller must use the returned number.
    auto number = publishing::publish(s(), "retail", p, 7);
    ASSERT_TRUE(number.has_value()) << number.error().code;
    EXPECT_EQ(*number, 12);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/admin/publish/retail/pack");
    EXPECT_EQ(sent[0].kind, veskarn_core::net::kind_json_post);
    // The limit applies to the answer, not to the pack being sent.
    EXPECT_EQ(sent[0].limit, 65'536u);
    EXPECT_TRUE(sent[0].body.starts_with(R"({"number":7,"pack":{)")) << sent[0].body;
    EXPECT_TRUE(veskarn_core::json::is_canonical(sent[0].body));
    const Value body = parse(sent[0].body);
    // Both sides are made canonical, so the comparison is about content and not key order. The id
    // has to be part of what is sent.
    EXPECT_EQ(veskarn_core::json::canonical(*body.get("pack")), veskarn_core::json::canonical(p.json_value(true)));
    ASSERT_NE(body.get("pack")->get("id"), nullptr);
}

TEST_F(Admin, PublishAnswers) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string_view code;
    };
    // Only 201 with an integer "number" succeeds. Under 201 a misshapen body is
    // catalog_unexpected; under another status, even 200 with a good body, the result is a refusal
    // whose code comes from the error word, or publish_failed without a known one.
    const Case cases[] = {
        {201, R"({"number":"12"})", "catalog_unexpected"},
        {201, R"({"number":12.5})", "catalog_unexpected"},
        {201, "", "catalog_unexpected"},
        {201, "[12]", "catalog_unexpected"},
        {200, R"({"number":12})", "publish_failed"},
        {409, R"({"error":"number_taken"})", "number_taken"},
        {409, R"({"error":"earlier_publish_completed"})", "earlier_publish_completed"},
        {409, R"({"error":"publish_in_progress"})", "publish_in_progress"},
        {413, R"({"error":"release_too_large"})", "release_too_large"},
        {409, R"({"error":"Number_Taken"})", "publish_failed"},
        {500, "<html>down</html>", "publish_failed"},
    };
    const auto p = pack();
    for (const Case& c : cases) {
        answer(c.status, c.body);
        EXPECT_EQ(code_of(publishing::publish(s(), "retail", p, 7)), c.code) << c.status << " " << c.body;
    }
    // One byte over the 65,536 limit is refused as verification_failed, before the 201 or the
    // body's content counts.
    answer(201, std::string(65'537, ' '));
    EXPECT_EQ(code_of(publishing::publish(s(), "retail", p, 7)), "verification_failed");
    // This has to come last, since a 401 ends the session that the calls above depend on.
    answer(401, "");
    EXPECT_EQ(code_of(publishing::publish(s(), "retail", p, 7)), "sign_in_ended");
    EXPECT_EQ(s().snapshot().phase, session::Phase::SignedOut);
    // The catalog would still answer 401, but the code is now signed_out: sign_in_ended is
    // reported once, by the call that finds out.
    EXPECT_EQ(code_of(publishing::publish(s(), "retail", p, 7)), "signed_out");
}

TEST_F(Admin, ChannelMoves) {
    answer(200, "");
    // Status 200 is enough and the empty body is not held against it. The 204 below is refused
    // although it is also a success status in HTTP.
    EXPECT_TRUE(publishing::move_channel(s(), "forever", Channel::Stable, 5).has_value());
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/admin/channels/forever/stable");
    EXPECT_EQ(sent[0].kind, veskarn_core::net::kind_json_put);
    EXPECT_EQ(sent[0].body, R"({"release":5})");
    answer(204, "");
    EXPECT_EQ(code_of(publishing::move_channel(s(), "forever", Channel::Stable, 5)), "publish_failed");
    answer(409, R"({"error":"not_on_beta_yet"})");
    EXPECT_EQ(code_of(publishing::move_channel(s(), "forever", Channel::Stable, 5)), "not_on_beta_yet");
    answer(0, "");
    // The answer helper leaves the network error unset, so a failed connection needs its own
    // handler. It is reported as catalog_unreachable, apart from the refusals the catalog itself
    // sends.
    signed_in.catalog->handler = [](const SeenRequest&) {
        return CatalogAnswer{0, "", {}, veskarn_core::net::NetError::Failed};
    };
    EXPECT_EQ(code_of(publishing::move_channel(s(), "forever", Channel::Beta, 5)), "catalog_unreachable");
}

TEST_F(Admin, ApplicationPromotionAndLines) {
    // Promotion answers with both lines as they now stand, read by the same rules as app_lines;
    // the missing pubDate leaves the date unset.
    answer(200, R"({"stable":{"version":"1.5.0"},"beta":null})");
    auto lines = publishing::promote_app(s());
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(lines->stable, (AppLine{"1.5.0", std::nullopt}));
    EXPECT_EQ(requests().back().path, "/v1/admin/app/promote");
    EXPECT_EQ(requests().back().body, "{}");
    EXPECT_EQ(requests().back().kind, veskarn_core::net::kind_json_post);
    answer(409, R"({"error":"not_newer"})");
    EXPECT_EQ(code_of(publishing::promote_app(s())), "not_newer");
    answer(500, "");
    EXPECT_EQ(code_of(publishing::promote_app(s())), "app_release_failed");
    // The "beta" key is missing rather than null, so a 200 still ends in catalog_unexpected.
    answer(200, R"({"stable":null})");
    EXPECT_EQ(code_of(publishing::promote_app(s())), "catalog_unexpected");

    answer(200, R"({"stable":{"version":"1.4.0"},"beta":{"version":"1.5.0","pubDate":"2026-01-31T09:05:00Z"}})");
    lines = publishing::app_lines(s());
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(lines->waiting()->version, "1.5.0");
    EXPECT_EQ(requests().back().path, "/v1/admin/app");
    EXPECT_EQ(requests().back().kind, veskarn_core::net::kind_get);
    // Reading the lines has no error words of its own, so an HTTP refusal is reported as
    // catalog_unreachable, not as app_release_failed.
    answer(404, "");
    EXPECT_EQ(code_of(publishing::app_lines(s())), "catalog_unreachable");
}

TEST_F(Admin, ReleaseListsAndSignedReleases) {
    answer(200, R"({"releases":[{"number":3,"channels":["stable"]}]})");
    auto list = publishing::release_list(s(), "retail");
    ASSERT_TRUE(list.has_value());
    // The call returns the JSON itself, not the parsed releases, which is also the form keep_cache
    // stores.
    EXPECT_EQ(publishing::parse_releases(*list)->size(), 1u);
    EXPECT_EQ(requests().back().path, "/v1/admin/releases/retail");
    EXPECT_EQ(requests().back().limit, 1'048'576u);
    // One byte over the 1,048,576 limit, which is larger than the one for publish answers.
    answer(200, std::string(1'048'577, ' '));
    EXPECT_EQ(code_of(publishing::release_list(s(), "retail")), "verification_failed");
    answer(404, "");
    EXPECT_EQ(code_of(publishing::release_list(s(), "retail")), "catalog_unreachable");
    // A 200 whose body is not JSON counts as an unexpected answer, while the 404 above counts as
    // unreachable.
    answer(200, "{");
    EXPECT_EQ(code_of(publishing::release_list(s(), "retail")), "catalog_unexpected");

    // The manifest is a JSON string holding JSON, and its inner space must survive. The empty
    // signature is accepted because fetching checks only the shape; verified_pack is what refuses
    // it.
    answer(200, R"({"manifest":"{\"a\": 1}","keyId":"k","signature":""})");
    auto release = publishing::signed_release(s(), "retail", 3);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(*release, (Signed{"{\"a\": 1}", "k", ""}));
    EXPECT_EQ(requests().back().path, "/v1/admin/releases/retail/3");
    EXPECT_EQ(requests().back().limit, 2'097'152u);
    for (const char* bad : {R"({"manifest":"m","keyId":"k"})", R"({"manifest":1,"keyId":"k","signature":"s"})", "[]"}) {
        answer(200, bad);
        EXPECT_EQ(code_of(publishing::signed_release(s(), "retail", 3)), "catalog_unexpected") << bad;
    }
}

class VerifiedPack : public ::testing::Test {
protected:
    // The signers are members, so they already exist when this body copies their entries. The
    // revoked key stays in the release list, so that its releases are recognised and refused for
    // that reason.
    VerifiedPack() {
        keys.environment = veskarn_core::keys::Environment::Production;
        keys.release = {releaser.entry, revoked.entry};
        keys.attestation = {attester.entry};
    }
    // The order of the fields matters: tests change the schema as element 3 and the flavor as
    // element 4. A field added before them would shift those indexes; the pack is appended at the
    // end.
    veskarn_core::json::Object document(const Signer& by) const {
        return veskarn_core::json::Object{{"purpose", "veskarn-ui/release/v1"},
                                          {"environment", "production"},
                                          {"keyId", by.entry.key_id},
                                          {"schema", 1},
                                          {"flavor", veskarn_core::json::Object{{"id", "retail"}}}};
    }
    // The text that is signed is also the manifest, so both must come from the same canonical
    // string.
    Signed signed_by(const veskarn_core::json::Object& doc, const Signer& by) const {
        const std::string text = veskarn_core::json::canonical(Value(doc));
        return Signed{text, by.entry.key_id, by.sign(text)};
    }
    template <class T>
    static std::string_view code_of(const std::expected<T, session::Refusal>& r) {
        return r.has_value() ? std::string_view("(done)") : r.error().code;
    }

    Signer releaser{"release"};
    Signer revoked{"release", veskarn_core::keys::Status::Revoked};
    Signer attester{"attestation"};
    veskarn_core::keys::TrustedKeys keys;
};

TEST_F(VerifiedPack, ThePackOfAVerifiedRelease) {
    const std::string pack_text = veskarn_test::read_file(veskarn_test::fixtures_dir() / "pack" / "v13.json");
    auto doc = document(releaser);
    doc.push_back({"pack", parse(pack_text)});
    auto pack = publishing::verified_pack(keys, signed_by(doc, releaser));
    ASSERT_TRUE(pack.has_value()) << pack.error().code;
    ASSERT_TRUE(pack->has_value());
    auto direct = veskarn_core::pack::Pack::from_json(pack_text);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(veskarn_core::json::canonical((*pack)->json_value(true)),
              veskarn_core::json::canonical(direct->json_value(true)));

    // A document without a pack is no refusal.
    pack = publishing::verified_pack(keys, signed_by(document(releaser), releaser));
    ASSERT_TRUE(pack.has_value());
    EXPECT_FALSE(pack->has_value());

    // A pack for another game than the document's flavour.
    auto other = document(releaser);
    // The document is signed after this change, so its signature holds and the refusal comes from
    // the mismatch between flavor and pack.
    other[4].value = veskarn_core::json::Object{{"id", "forever"}};
    other.push_back({"pack", parse(pack_text)});
    EXPECT_EQ(code_of(publishing::verified_pack(keys, signed_by(other, releaser))), "verification_failed");
}

TEST_F(VerifiedPack, RefusalsByKind) {
    auto doc = document(releaser);
    Signed good = signed_by(doc, releaser);
    Signed unsigned_release = good;
    unsigned_release.signature = "";
    EXPECT_EQ(code_of(publishing::verified_pack(keys, unsigned_release)), "verification_failed");
    Signed altered = good;
    // A trailing space leaves the JSON meaning the same but changes the signed bytes, which is
    // enough to refuse it.
    altered.manifest += " ";
    EXPECT_EQ(code_of(publishing::verified_pack(keys, altered)), "verification_failed");
    // The signature itself is valid and the key is known; its revoked status gives a code of its
    // own instead of verification_failed.
    EXPECT_EQ(code_of(publishing::verified_pack(keys, signed_by(document(revoked), revoked))),
              "release_not_installable");
    // The document is signed again after the schema changes from 1 to 2, so it passes the
    // signature check and is refused as update_needed.
    doc[3].value = 2;
    EXPECT_EQ(code_of(publishing::verified_pack(keys, signed_by(doc, releaser))), "update_needed");
}

}  // namespace
