#include "session_plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hash.hpp"
#include "json.hpp"
#include "support/signing.hpp"

namespace {

using veskarn_core::json::Member;
using veskarn_core::json::Object;
using veskarn_core::json::Value;
using veskarn_core::keys::Status;
using veskarn_core::keys::TrustedKeys;
using veskarn_core::verify::Channel;
using veskarn_core::verify::VerifyError;
using veskarn_test::Signer;
namespace verify = veskarn_core::verify;
namespace json = veskarn_core::json;

constexpr std::int64_t kNow = 1'769'850'301'000;  // one second after 2026-01-31T09:05:00Z
const std::string kNonce(43, 'n');
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUrl = "https://github.com/my-org/bars/releases/download/v1/bars.zip";

void set(Object& o, std::string_view path, Value v) {
    // "a.b" sets member b of member a.
    const auto dot = path.find('.');
    const std::string head(path.substr(0, dot));
    for (auto& m : o) {
        if (m.name == head) {
            if (dot == std::string_view::npos) {
                m.value = std::move(v);
            } else {
                set(*m.value.as_object(), path.substr(dot + 1), std::move(v));
            }
            return;
        }
    }
    o.push_back(Member{head, std::move(v)});
}
void drop(Object& o, std::string_view name) {
    std::erase_if(o, [&](const Member& m) { return m.name == name; });
}

// Makes catalog answers signed with keys made at test time.
class Catalog {
public:
    Catalog() {
        keys.environment = veskarn_core::keys::Environment::Production;
        keys.attestation = {attester.entry, retired_attester.entry};
        keys.release = {releaser.entry, revoked_releaser.entry};
    }

    Object document() const {
        return Object{
            {"purpose", "veskarn-ui/release/v1"},
            {"environment", "production"},
            {"keyId", releaser.entry.key_id},
            {"schema", 1},
            {"flavor", Object{{"id", "retail"}, {"name", "Retail"}}},
            {"release", Object{{"number", 42}, {"publishedAt", "2026-01-31T09:00:00Z"}}},
            {"variants", json::Array{}},
            {"addons", json::Array{Object{{"id", "bars"},
                                          {"name", "Bars"},
                                          {"sort", 1},
                                          {"dependsOn", json::Array{}},
                                          {"provider", Object{{"name", "github"},
                                                              {"project", "my-org/bars"},
                                                              {"url", kUrl},
                                                              {"asset", "bars.zip"},
                                                              {"sha256", kSha},
                                                              {"size", 1234}}}}}},
            {"profiles", json::Array{}},
            {"layouts", json::Array{}},
        };
    }

    Object statement(const std::string& manifest) const {
        return Object{
            {"purpose", "veskarn-ui/channel-attestation/v1"},
            {"environment", "production"},
            {"keyId", attester.entry.key_id},
            {"issuedAt", "2026-01-31T09:05:00Z"},
            {"expiresAt", "2026-01-31T09:10:00Z"},
            {"nonce", kNonce},
            {"flavor", "retail"},
            {"channel", "beta"},
            {"release", 42},
            {"releaseSha256", veskarn_core::hash::sha256_hex(manifest)},
        };
    }

    static Object offered() {
        return Object{{"addon", "bars"}, {"kind", "download"}, {"provider", "github"}, {"url", kUrl},
                      {"fileName", "bars.zip"}, {"size", 1234}, {"sha256", kSha}};
    }

    // The answer around a manifest and a statement, signed by the given keys.
    Object answer(const std::string& manifest, const Object& statement, const Signer* attest_by = nullptr,
                  const Signer* release_by = nullptr) const {
        if (attest_by == nullptr) attest_by = &attester;
        if (release_by == nullptr) release_by = &releaser;
        const std::string st = json::canonical(Value(statement));
        return Object{
            {"flavor", "retail"},
            {"channel", "beta"},
            {"manifest", manifest},
            {"release", 42},
            {"sources", json::Array{offered(), Object{{"kind", "manual"}}}},
            {"attestation",
             Object{{"statement", st}, {"keyId", attest_by->entry.key_id}, {"signature", attest_by->sign(st)}}},
            {"releaseSignature",
             Object{{"keyId", release_by->entry.key_id}, {"signature", release_by->sign(manifest)}}},
        };
    }

    // The usual good answer, with the document and statement changed by the callers.
    Object good(const std::function<void(Object&)>& doc_change = {},
                const std::function<void(Object&)>& statement_change = {}) const {
        Object doc = document();
        if (doc_change) doc_change(doc);
        const std::string manifest = json::canonical(Value(doc));
        Object st = statement(manifest);
        if (statement_change) statement_change(st);
        return answer(manifest, st);
    }

    Object addons_answer(const std::function<void(Object&)>& doc_change = {},
                         const std::function<void(Object&)>& statement_change = {}) const {
        Object doc{{"purpose", "veskarn-ui/addons/v1"},
                   {"environment", "production"},
                   {"keyId", releaser.entry.key_id},
                   {"schema", 1},
                   {"release", Object{{"number", 7}}},
                   {"addons", json::Array{}}};
        if (doc_change) doc_change(doc);
        const std::string manifest = json::canonical(Value(doc));
        Object st = statement(manifest);
        set(st, "flavor", "addons");
        set(st, "release", 7);
        if (statement_change) statement_change(st);
        Object a = answer(manifest, st);
        drop(a, "flavor");
        drop(a, "sources");
        set(a, "line", "addons");
        set(a, "release", 7);
        return a;
    }

    Signer attester{"attestation"};
    Signer retired_attester{"attestation", Status::Retired};
    Signer releaser{"release"};
    Signer revoked_releaser{"release", Status::Revoked};
    TrustedKeys keys;
};

class VerifyPlan : public ::testing::Test {
protected:
    std::expected<verify::VerifiedPlan, VerifyError> check(const std::string& body, std::string_view flavor = "retail",
                                                           Channel channel = Channel::Beta) {
        return verify::verify_plan(catalog.keys, body, verify::PlanRequest{flavor, channel, kNonce}, kNow);
    }
    std::expected<verify::VerifiedPlan, VerifyError> check(const Object& answer) {
        return check(json::canonical(Value(answer)));
    }
    static VerifyError error_of(const std::expected<verify::VerifiedPlan, VerifyError>& r) {
        return r.has_value() ? VerifyError::of(255) : r.error();
    }
    Catalog catalog;
};

TEST_F(VerifyPlan, AGoodPlanGivesItsVerifiedParts) {
    const Object answer = catalog.good();
    auto plan = check(answer);
    ASSERT_TRUE(plan.has_value()) << int(plan.error().kind) << " " << plan.error().item << plan.error().text;
    EXPECT_EQ(plan->flavor, "retail");
    EXPECT_EQ(plan->channel, Channel::Beta);
    EXPECT_EQ(plan->release, 42);
    EXPECT_EQ(plan->release_key_id, catalog.releaser.entry.key_id);
    EXPECT_EQ(plan->attestation_key_id, catalog.attester.entry.key_id);
    EXPECT_EQ(plan->release_sha256, veskarn_core::hash::sha256_hex(*Value(answer).get("manifest")->as_str()));
    EXPECT_EQ(plan->valid_until, 1'769'850'600'000 + 1000);  // bound by the nonce: its lifetime from now
    ASSERT_EQ(plan->sources.size(), 1u);
    ASSERT_NE(plan->sources[0].github(), nullptr);
    EXPECT_EQ(plan->sources[0].github()->size, 1234);
    EXPECT_EQ(plan->document.get("flavor")->get("name")->as_str(), "Retail");
}

TEST_F(VerifyPlan, EveryBrokenRuleHasItsKind) {
    struct Case {
        std::string name;
        Object answer;
        VerifyError expected;
    };
    std::vector<Case> cases;
    auto answer_with = [&](std::string name, std::string_view member, Value v, VerifyError e) {
        Object a = catalog.good();
        set(a, member, std::move(v));
        cases.push_back({std::move(name), std::move(a), std::move(e)});
    };
    auto answer_without = [&](std::string name, std::string_view member, VerifyError e) {
        Object a = catalog.good();
        drop(a, member);
        cases.push_back({std::move(name), std::move(a), std::move(e)});
    };
    answer_without("no flavor", "flavor", VerifyError::with_item(2, "flavor"));
    answer_with("channel number", "channel", 1, VerifyError::with_item(2, "channel"));
    answer_with("manifest object", "manifest", Object{}, VerifyError::with_item(2, "manifest"));
    answer_with("release fraction", "release", 42.5, VerifyError::with_item(2, "release"));
    answer_with("release too big", "release", 9007199254740992.0, VerifyError::with_item(2, "release"));
    answer_with("sources object", "sources", Object{}, VerifyError::with_item(2, "sources"));
    answer_with("attestation text", "attestation", "x", VerifyError::with_item(2, "attestation"));
    answer_with("attestation keyId", "attestation.keyId", 5, VerifyError::with_item(2, "keyId"));
    answer_with("release signature list", "releaseSignature", json::Array{}, VerifyError::with_item(2, "releaseSignature"));
    answer_with("release signature keyId", "releaseSignature.signature", Value(), VerifyError::with_item(2, "signature"));
    answer_with("attestation null", "attestation", Value(), VerifyError::of(3));
    answer_without("no attestation", "attestation", VerifyError::of(3));
    answer_with("release signature null", "releaseSignature", Value(), VerifyError::of(17));
    answer_with("attestation by an unknown key", "attestation.keyId", "attestation-production-000000000000",
                VerifyError::of(4));
    answer_with("statement altered", "attestation.statement", "{}", VerifyError::of(7));
    answer_with("manifest altered", "manifest", "{}", VerifyError::of(21));
    answer_with("answer flavor", "flavor", "forever", VerifyError::of(31));
    answer_with("answer channel", "channel", "stable", VerifyError::of(31));
    answer_with("answer release", "release", 41, VerifyError::of(31));
    {
        Object a = catalog.good();
        Object offered = Catalog::offered();
        set(offered, "sha256", std::string(64, 'c'));
        set(a, "sources", json::Array{offered});
        cases.push_back({"offered download not signed", a, VerifyError::with_text(33, "bars")});
    }
    auto signed_with = [&](std::string name, const std::function<void(Object&)>& doc,
                           const std::function<void(Object&)>& st, VerifyError e) {
        cases.push_back({std::move(name), catalog.good(doc, st), std::move(e)});
    };
    signed_with("stale statement without nonce", {},
                [](Object& s) {
                    drop(s, "nonce");
                    set(s, "issuedAt", "2026-01-31T08:00:00Z");
                    set(s, "expiresAt", "2026-01-31T08:05:00Z");
                },
                VerifyError::of(15));
    signed_with("another nonce", {}, [](Object& s) { set(s, "nonce", std::string(43, 'm')); }, VerifyError::of(16));
    signed_with("digest", {}, [](Object& s) { set(s, "releaseSha256", std::string(64, 'd')); }, VerifyError::of(27));
    signed_with("release number", [](Object& d) { set(d, "release.number", 43); }, {}, VerifyError::of(28));
    signed_with("release number missing", [](Object& d) { set(d, "release", Object{}); }, {}, VerifyError::of(28));
    signed_with("document flavor", [](Object& d) { set(d, "flavor.id", "forever"); }, {}, VerifyError::of(29));
    signed_with("signed for stable", {}, [](Object& s) { set(s, "channel", "stable"); }, VerifyError::of(30));
    signed_with("schema 2", [](Object& d) { set(d, "schema", 2); }, {}, VerifyError::of(26));
    signed_with("bad github source", [](Object& d) { set(*(*d[7].value.as_array())[0].as_object(), "provider.size", 0.5); },
                {}, VerifyError::with_text(32, "bars"));
    signed_with("no addons", [](Object& d) { drop(d, "addons"); }, {}, VerifyError::with_item(22, "addons"));
    {
        Object doc = catalog.document();
        const std::string manifest = json::canonical(Value(doc));
        cases.push_back({"attested by a retired key",
                         catalog.answer(manifest, [&] {
                             Object s = catalog.statement(manifest);
                             set(s, "keyId", catalog.retired_attester.entry.key_id);
                             return s;
                         }(), &catalog.retired_attester),
                         VerifyError::with_status(Status::Retired)});
        set(doc, "keyId", catalog.revoked_releaser.entry.key_id);
        const std::string revoked = json::canonical(Value(doc));
        cases.push_back({"signed by a revoked release key",
                         catalog.answer(revoked, catalog.statement(revoked), nullptr, &catalog.revoked_releaser),
                         VerifyError::of(19)});
    }
    for (const Case& c : cases) EXPECT_EQ(error_of(check(c.answer)), c.expected) << c.name;

    EXPECT_EQ(error_of(check(json::canonical(Value(catalog.good())), "forever")), VerifyError::of(30));
    EXPECT_EQ(error_of(check(json::canonical(Value(catalog.good())), "retail", Channel::Stable)), VerifyError::of(30));
}

TEST_F(VerifyPlan, WholeAnswerChecksComeFirst) {
    EXPECT_EQ(error_of(check("[1]")), VerifyError::with_item(2, "not an object"));
    EXPECT_EQ(error_of(check("{")), VerifyError::with_item(2, "not JSON"));
    EXPECT_EQ(error_of(check("{\"flavor\":\"\xff\"}")), VerifyError::with_item(2, "not JSON"));
    EXPECT_EQ(error_of(check(std::string(2'097'153, ' '))), VerifyError::of(1));
    catalog.keys.attestation = {catalog.retired_attester.entry};
    EXPECT_EQ(error_of(check(catalog.good())), VerifyError::of(0));
}

class VerifyAddons : public ::testing::Test {
protected:
    std::expected<verify::VerifiedAddons, VerifyError> check(const Object& answer, Channel channel = Channel::Beta) {
        return verify::verify_addons(catalog.keys, json::canonical(Value(answer)), channel, kNonce, kNow);
    }
    static VerifyError error_of(const std::expected<verify::VerifiedAddons, VerifyError>& r) {
        return r.has_value() ? VerifyError::of(255) : r.error();
    }
    Catalog catalog;
};

TEST_F(VerifyAddons, AGoodListAndItsFailures) {
    auto list = check(catalog.addons_answer());
    ASSERT_TRUE(list.has_value()) << int(list.error().kind);
    EXPECT_EQ(list->release, 7);
    EXPECT_EQ(list->channel, Channel::Beta);
    EXPECT_TRUE(list->document.get("addons")->is_array());

    EXPECT_EQ(error_of(check(catalog.addons_answer(), Channel::Stable)), VerifyError::of(30));
    EXPECT_EQ(error_of(check(catalog.addons_answer({}, [](Object& s) { set(s, "flavor", "retail"); }))),
              VerifyError::of(30));
    EXPECT_EQ(error_of(check(catalog.addons_answer([](Object& d) { set(d, "release.number", 8); }))),
              VerifyError::of(28));
    EXPECT_EQ(error_of(check(catalog.addons_answer([](Object& d) { set(d, "purpose", "veskarn-ui/release/v1"); }))),
              VerifyError::of(23));
    Object a = catalog.addons_answer();
    set(a, "line", "plans");
    EXPECT_EQ(error_of(check(a)), VerifyError::of(31));
    a = catalog.addons_answer();
    set(a, "release", 8);
    EXPECT_EQ(error_of(check(a)), VerifyError::of(31));
    a = catalog.addons_answer();
    drop(a, "line");
    EXPECT_EQ(error_of(check(a)), VerifyError::with_item(2, "line"));
    a = catalog.addons_answer();
    drop(a, "releaseSignature");
    EXPECT_EQ(error_of(check(a)), VerifyError::of(17));
    a = catalog.addons_answer();
    drop(a, "attestation");
    EXPECT_EQ(error_of(check(a)), VerifyError::of(3));
    EXPECT_EQ(error_of(verify::verify_addons(catalog.keys, "[]", Channel::Beta, kNonce, kNow)),
              VerifyError::with_item(2, "line"));
}

TEST(VerificationRefusal, KindsAndTheClock) {
    using veskarn_core::session::verification_refusal;
    const std::int64_t now = 1'769'850'300'000;  // Sat, 31 Jan 2026 09:05:00 GMT
    const std::optional<std::string> none;
    EXPECT_EQ(verification_refusal(VerifyError::of(0), none, now).code, "not_available");
    EXPECT_EQ(verification_refusal(VerifyError::of(26), none, now).code, "update_needed");
    EXPECT_EQ(verification_refusal(VerifyError::of(19), none, now).code, "release_not_installable");
    EXPECT_EQ(verification_refusal(VerifyError::of(31), none, now).code, "verification_failed");
    for (std::uint8_t kind : {std::uint8_t{14}, std::uint8_t{15}}) {
        EXPECT_EQ(verification_refusal(VerifyError::of(kind), none, now).code, "verification_failed");
        EXPECT_EQ(verification_refusal(VerifyError::of(kind), "Sat, 31 Jan 2026 09:10:00 GMT", now).code,
                  "clock_wrong");
        EXPECT_EQ(verification_refusal(VerifyError::of(kind), "Sat, 31 Jan 2026 09:00:00 GMT", now).code,
                  "clock_wrong");
        EXPECT_EQ(verification_refusal(VerifyError::of(kind), "Sat, 31 Jan 2026 09:07:00 GMT", now).code,
                  "verification_failed");
        EXPECT_EQ(verification_refusal(VerifyError::of(kind), "Sat, 31 Jan 2026 09:07:01 GMT", now).code,
                  "clock_wrong");
        EXPECT_EQ(verification_refusal(VerifyError::of(kind), "yesterday", now).code, "verification_failed");
    }
    // Only an old or future statement is blamed on the clock.
    EXPECT_EQ(verification_refusal(VerifyError::of(13), "Sat, 31 Jan 2026 10:05:00 GMT", now).code,
              "verification_failed");
}

}  // namespace
