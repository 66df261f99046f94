// Plans and add-on lists from the real server over the program's own transport, verified with
// the keys the server signs with; the same answers with one byte changed are refused.

#include <gtest/gtest.h>

#include <chrono>

#include "archive.hpp"
#include "hash.hpp"
#include "pack.hpp"
#include "session.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace {

using veskarn_catalog_test::Running;
using veskarn_core::verify::Channel;
namespace json = veskarn_core::json;
namespace session = veskarn_core::session;
namespace verify = veskarn_core::verify;

// Checks that signed answers are accepted whole and refused when altered or checked with other
// keys. The Plans tests go through a signed-in session: load fetches and verifies, and verified
// then gives the document to read builds or a pack from. The Tampering test goes round the
// session, fetching raw bodies with a bearer token and calling the verify functions itself, so
// that it can change a byte in between. Both sides need the current time in milliseconds, because
// a statement expires.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Plans : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(veskarn_catalog_test::sign_in(*s)); }

    Running running{"mira"};
    std::unique_ptr<session::Session> s = veskarn_catalog_test::session_for(running);
    // Carries state between calls: load fills it, and verified reads from it for the same flavour
    // and channel.
    session::Plans plans;
};

TEST_F(Plans, EachFlavourAndChannelLoadsItsVerifiedRelease) {
    struct Row {
        std::string flavor;
        Channel channel;
        std::int64_t release;
        std::vector<std::string> addons;  // in install order
    };
    // Release numbers count separately for each flavour, so retail beta is at 2 while forever beta
    // is at 1. The order of add-ons matters too: tidemark-lib stands before tidemark, which
    // requires it.
    for (const Row& row : {Row{"retail", Channel::Stable, 1, {"tidemark-lib", "tidemark", "lanterns", "waystone"}},
                           Row{"retail", Channel::Beta, 2, {"tidemark-lib", "tidemark", "lanterns", "waystone"}},
                           Row{"forever", Channel::Beta, 1, {"tidemark-lib", "tidemark", "waystone"}}}) {
        SCOPED_TRACE(row.flavor + " " + std::string(verify::name(row.channel)));
        auto view = plans.load(*s, running.trusted(), veskarn_catalog_test::policy(), row.flavor, row.channel);
        ASSERT_TRUE(view.has_value()) << view.error().code;
        EXPECT_EQ(view->flavor, row.flavor);
        EXPECT_EQ(view->release, row.release);
        // The release must name the key this very server signs releases with.
        EXPECT_EQ(view->release_key_id, running.keys.release_id());
        std::vector<std::string> ids;
        for (const auto& a : view->addons) ids.push_back(a.id);
        EXPECT_EQ(ids, row.addons);
        // The statement holds five minutes from now, bound to this request's nonce.
        EXPECT_GT(view->attestation_expiry, now_ms() + 290'000);

        auto plan = plans.verified(*s, row.flavor, row.channel);
        ASSERT_TRUE(plan.has_value());
        // The verified document must also be readable as a pack, and the pack's game must lead
        // back to the flavour that was asked for.
        auto pack = veskarn_core::pack::Pack::from_release(plan->document);
        ASSERT_TRUE(pack.has_value()) << pack.error().item;
        EXPECT_EQ(veskarn_core::pack::detail::game_key(pack->game()), row.flavor);
    }
}

TEST_F(Plans, TheAddonListOfEachChannelVerifies) {
    // The add-on list has release numbers of its own, 4 and 5, unrelated to the 1 and 2 of the
    // retail plans. The builds inside are the same 12 and 13.
    for (auto [channel, release, build] : {std::tuple{Channel::Stable, 4, 12}, std::tuple{Channel::Beta, 5, 13}}) {
        auto list = session::addons_load(*s, running.trusted(), channel);
        ASSERT_TRUE(list.has_value()) << list.error().code;
        EXPECT_EQ(list->release, release);
        EXPECT_EQ(list->document.get("environment")->as_str(), "local");
        const json::Value& first = (*list->document.get("builds")->as_array())[0];
        EXPECT_EQ(first.get("id")->as_str(), "veskarnui");
        EXPECT_EQ(first.get("build")->as_safe_integer(), build);
    }
}

TEST_F(Plans, KeysOtherThanTheServersRefuseEverything) {
    // Fresh keys for the same environment, so the key material is what differs and not the kind of
    // key set.
    const auto strangers = veskarn_catalog::SigningKeys::generate(veskarn_core::keys::Environment::Local).trusted();
    auto view = plans.load(*s, strangers, veskarn_catalog_test::policy(), "retail", Channel::Stable);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().code, "verification_failed");
    auto list = session::addons_load(*s, strangers, Channel::Stable);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().code, "verification_failed");
}

TEST_F(Plans, ABuildFileDownloadsAsTheZipTheReleaseNames) {
    ASSERT_TRUE(plans.load(*s, running.trusted(), veskarn_catalog_test::policy(), "retail", Channel::Stable));
    auto plan = plans.verified(*s, "retail", Channel::Stable);
    const json::Value& build = (*plan->document.get("builds")->as_array())[0];
    // The file is named by its hash in the signed document, and the same hash forms the download
    // path. What arrives can therefore be checked against the signature without trusting the
    // transfer.
    const std::string sha = std::string(*build.get("file")->get("sha256")->as_str());
    const auto size = *build.get("file")->get("size")->as_safe_integer();

    struct Collect : veskarn_core::net::Sink {
        std::string bytes;
        bool write(std::span<const std::uint8_t> chunk) override {
            bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return true;
        }
    } sink;
    auto answer = s->catalog_download("/v1/plan/files/" + sha, sink, 104'857'600);
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    EXPECT_EQ(answer->status, 200);
    // Hash and size are both compared with the values from the verified plan.
    EXPECT_EQ(veskarn_core::hash::sha256_hex(sink.bytes), sha);
    EXPECT_EQ(static_cast<std::int64_t>(sink.bytes.size()), size);

    veskarn_test::TempDir dir;
    veskarn_test::write_file(dir / "build.zip", sink.bytes);
    std::filesystem::create_directory(dir / "out");
    auto folders = veskarn_core::archive::extract_within(dir / "build.zip", dir / "out", veskarn_catalog_test::policy(),
                                                         20'000, 1'073'741'824);
    ASSERT_TRUE(folders.has_value());
    EXPECT_EQ(*folders, std::vector<std::string>{"VeskarnUI"});
}

// The answer as it came off the wire, for the byte-changing cases.
struct Raw {
    std::string body;
    // Kept with the body because verification must be given the nonce the request was made with.
    std::string nonce;
};

// The path must already carry a query, since the nonce is added with "&". The nonce is a fixed 43
// characters, and the body is returned exactly as received.
Raw fetch(const Running& running, const std::string& token, const std::string& path) {
    const std::string nonce(43, 'q');
    auto client = running.catalog_client();
    auto answer = client.Get(path + "&nonce=" + nonce, {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    return Raw{answer->body, nonce};
}

// The body with the byte after the first occurrence of `after` changed.
std::string changed(std::string body, std::string_view after) {
    // The changed byte is the one just past the match, so the pattern must not end the body. With
    // "release": followed by 1, the 1 becomes 2.
    const std::size_t at = body.find(after);
    EXPECT_NE(at, std::string::npos) << after;
    if (at == std::string::npos) return body;
    char& c = body[at + after.size()];
    // Digits stay digits and letters stay letters, so numbers and base64 keep their form.
    if (c >= '0' && c <= '9') {
        // 9 turns into 1 rather than 0, so a number never gains a leading zero and stays valid
        // JSON.
        c = c == '9' ? '1' : static_cast<char>(c + 1);
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        // Every letter becomes A, except A itself, which becomes B, so the byte always differs.
        c = c == 'A' ? 'B' : 'A';
    } else if (c == '+' || c == '/') {
        c = c == '+' ? '/' : '+';
    } else {
        // Flipping the lowest bit always gives a different character: a space becomes an
        // exclamation mark.
        c = static_cast<char>(c ^ 1);
    }
    return body;
}

TEST(Tampering, OneChangedByteRefusesAPlanOrAnAddonList) {
    Running running("mira");
    const std::string token = running.token();
    ASSERT_FALSE(token.empty());
    const auto keys = running.trusted();

    const Raw plan = fetch(running, token, "/v1/plan/retail?channel=stable");
    const verify::PlanRequest request{"retail", Channel::Stable, plan.nonce};
    // The untouched body has to pass first; otherwise the refusals below could have some other
    // cause than the changed byte.
    ASSERT_TRUE(verify::verify_plan(keys, plan.body, request, now_ms()).has_value());
    struct Case {
        const char* where;
        std::string_view after;
        // The expected kind shows which check refused, so a case cannot pass because an unrelated
        // check failed first.
        std::uint8_t kind;
    };
    // Patterns with backslashes match JSON that is carried as a string inside the answer, where
    // quotes are escaped; those without match the outer JSON. So the last case hits the answer's
    // own release number and not the one in the document. After "stabl" comes the e of stable,
    // which turns into A.
    for (const Case& c : {Case{"the release document", "Unit frames", 21},
                          Case{"the statement", R"(\"channel\":\"stabl)", 7},
                          Case{"the attestation's signature", R"(,"signature":")", 7},
                          Case{"the release signature", R"("releaseSignature":{"keyId":")", 18},
                          Case{"the answer's own release", R"("release":)", 31}}) {
        SCOPED_TRACE(c.where);
        // changed works on a copy, so each case alters one byte of the original answer and changes
        // do not add up.
        auto verified = verify::verify_plan(keys, changed(plan.body, c.after), request, now_ms());
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().kind, c.kind);
    }

    const Raw list = fetch(running, token, "/v1/addons?channel=beta");
    // The add-on list is bound to its channel and nonce in the same way, and again the untouched
    // body must pass first.
    ASSERT_TRUE(verify::verify_addons(keys, list.body, Channel::Beta, list.nonce, now_ms()).has_value());
    for (const Case& c : {Case{"the add-on list document", R"(\"veskarnui\")", 21},
                          Case{"the statement", R"(\"flavor\":\"addon)", 7}}) {
        SCOPED_TRACE(c.where);
        auto verified = verify::verify_addons(keys, changed(list.body, c.after), Channel::Beta, list.nonce, now_ms());
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().kind, c.kind);
    }
}

}  // namespace
