/*
 * Builds signed catalog answers with keys made at test time and checks how plans and add-on lists
 * are verified, turned into refusals and kept. Catalog serialises a document to the manifest text,
 * puts that text's hash in a statement and signs both, so a test can break a rule before or after
 * signing. VerifyPlan and VerifyAddons hand such answers straight to the verify functions at the
 * fixed time kNow and compare numbered error kinds. PlanLoad sends them through a signed-in
 * session, where the fake catalog must first copy the request's nonce into the statement.
 */
#include "session.hpp"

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

// Lies inside the 09:05:00 to 09:10:00 window that Catalog::statement writes; valid_until in the
// good-plan test is worked out from it.
constexpr std::int64_t kNow = 1'769'850'301'000;  // one second after 2026-01-31T09:05:00Z
const std::string kNonce(43, 'n');
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUrl = "https://github.com/my-org/bars/releases/download/v1/bars.zip";

// Replaces an existing member in place, so member order, and with it an index such as d[7], stays
// the same.
void set(Object& o, std::string_view path, Value v) {
    // "a.b" sets member b of member a.
    const auto dot = path.find('.');
    // Without a dot, substr(0, npos) yields the whole path, so head is the member to set.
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
    // Reached when no member is called head, and the new one goes to the end. A dotted path needs
    // its parent to exist as an object already, since v would otherwise be stored under head
    // itself.
    o.push_back(Member{head, std::move(v)});
}
// Looks at top-level members only; a name that isn't there leaves the object as it was.
void drop(Object& o, std::string_view name) {
    std::erase_if(o, [&](const Member& m) { return m.name == name; });
}

// Makes catalog answers signed with keys made at test time.
class Catalog {
public:
    Catalog() {
        // The retired and revoked keys are listed beside the good ones, so a signature by one of
        // them is refused for the key's status and not because the key is unknown.
        keys.environment = veskarn_core::keys::Environment::Production;
        keys.attestation = {attester.entry, retired_attester.entry};
        keys.release = {releaser.entry, revoked_releaser.entry};
    }

    // The signed release document. Its provider block agrees with offered() value for value, and
    // its flavor and release number agree with statement() and answer(), so one changed value is
    // enough to break one rule. A test reaches "addons" as d[7], so the members before it must
    // keep their places.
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

    // manifest must be the final text, because the statement carries its SHA-256. The nonce is
    // read from the member on each call, which lets PlanLoad bind a statement to the request being
    // answered.
    Object statement(const std::string& manifest) const {
        return Object{
            {"purpose", "veskarn-ui/channel-attestation/v1"},
            {"environment", "production"},
            {"keyId", attester.entry.key_id},
            {"issuedAt", "2026-01-31T09:05:00Z"},
            {"expiresAt", "2026-01-31T09:10:00Z"},
            {"nonce", nonce},
            {"flavor", "retail"},
            {"channel", "beta"},
            {"release", 42},
            {"releaseSha256", veskarn_core::hash::sha256_hex(manifest)},
        };
    }

    // The download as the answer's unsigned "sources" list offers it. It has to agree with the
    // provider block of the signed document, or verification ends with kind 33.
    static Object offered() {
        return Object{{"addon", "bars"}, {"kind", "download"}, {"provider", "github"}, {"url", kUrl},
                      {"fileName", "bars.zip"}, {"size", 1234}, {"sha256", kSha}};
    }

    // The answer around a manifest and a statement, signed by the given keys.
    Object answer(const std::string& manifest, const Object& statement, const Signer* attest_by = nullptr,
                  const Signer* release_by = nullptr) const {
        // A default argument can't name a non-static member, so null stands for the catalog's own
        // good signers.
        if (attest_by == nullptr) attest_by = &attester;
        if (release_by == nullptr) release_by = &releaser;
        // The statement travels as a string and the signature covers exactly these bytes. The key
        // ids inside the statement and manifest are not adjusted to attest_by and release_by, so a
        // caller who signs with another key sets them beforehand.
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
        // The order matters: the document is changed before it is serialised, the hash is taken
        // from that text, and the statement is changed before it is signed. Both signatures
        // therefore hold whatever the callers change, and the check fails at the rule under test.
        Object doc = document();
        if (doc_change) doc_change(doc);
        const std::string manifest = json::canonical(Value(doc));
        Object st = statement(manifest);
        if (statement_change) statement_change(st);
        return answer(manifest, st);
    }

    Object addons_answer(const std::function<void(Object&)>& doc_change = {},
                         const std::function<void(Object&)>& statement_change = {}) const {
        // An add-on document carries a purpose of its own and has no flavor member; its statement
        // says "addons" where a plan's names the flavor.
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
        // Runs after flavor and release have their add-on values, so a caller can override both.
        if (statement_change) statement_change(st);
        Object a = answer(manifest, st);
        // answer() builds the plan form. An add-on answer names its line in place of a flavor and
        // offers no sources.
        drop(a, "flavor");
        drop(a, "sources");
        set(a, "line", "addons");
        set(a, "release", 7);
        return a;
    }

    // The second signer of each pair differs in status, so a test can make a correct signature
    // with a key that must no longer count.
    Signer attester{"attestation"};
    Signer retired_attester{"attestation", Status::Retired};
    Signer releaser{"release"};
    Signer revoked_releaser{"release", Status::Revoked};
    TrustedKeys keys;
    std::string nonce = kNonce;  // the nonce the statements carry
};

class VerifyPlan : public ::testing::Test {
protected:
    std::expected<verify::VerifiedPlan, VerifyError> check(const std::string& body, std::string_view flavor = "retail",
                                                           Channel channel = Channel::Beta) {
        // The request asks with kNonce, which is also what catalog.nonce starts as; a statement
        // carrying another nonce gives kind 16.
        return verify::verify_plan(catalog.keys, body, verify::PlanRequest{flavor, channel, kNonce}, kNow);
    }
    std::expected<verify::VerifiedPlan, VerifyError> check(const Object& answer) {
        return check(json::canonical(Value(answer)));
    }
    // 255 stands for success and is expected by no test, so a wrongly accepted answer shows up as
    // a mismatch and error() is not called on a value.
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
    // The expected hash is taken from the manifest string inside the answer, the same bytes that
    // were signed.
    EXPECT_EQ(plan->release_sha256, veskarn_core::hash::sha256_hex(*Value(answer).get("manifest")->as_str()));
    // This is kNow + 300,000 ms: the statement's five minutes counted from the moment of the
    // check, which ends one second after its expiresAt of 09:10:00.
    EXPECT_EQ(plan->valid_until, 1'769'850'600'000 + 1000);  // bound by the nonce: its lifetime from now
    // The answer offers two sources, and the "manual" entry adds none to the plan; the one left is
    // the GitHub download.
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
    // Each case starts from a fresh good answer and breaks one thing, so its kind also shows which
    // check comes first. answer_with and answer_without edit the answer after signing, while
    // signed_with edits the document or statement before it.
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
    // Kind 2 covers a missing or wrongly typed member and names it. For nested members the item is
    // the last name alone, "keyId" and not "attestation.keyId".
    answer_without("no flavor", "flavor", VerifyError::with_item(2, "flavor"));
    answer_with("channel number", "channel", 1, VerifyError::with_item(2, "channel"));
    answer_with("manifest object", "manifest", Object{}, VerifyError::with_item(2, "manifest"));
    answer_with("release fraction", "release", 42.5, VerifyError::with_item(2, "release"));
    // 9007199254740992 is 2^53, one above the largest integer range in which a double holds each
    // whole number without ambiguity, so it is refused like a fraction.
    answer_with("release too big", "release", 9007199254740992.0, VerifyError::with_item(2, "release"));
    answer_with("sources object", "sources", Object{}, VerifyError::with_item(2, "sources"));
    answer_with("attestation text", "attestation", "x", VerifyError::with_item(2, "attestation"));
    answer_with("attestation keyId", "attestation.keyId", 5, VerifyError::with_item(2, "keyId"));
    answer_with("release signature list", "releaseSignature", json::Array{}, VerifyError::with_item(2, "releaseSignature"));
    answer_with("release signature keyId", "releaseSignature.signature", Value(), VerifyError::with_item(2, "signature"));
    // Null and missing count as the same thing here, kind 3 for the attestation and kind 17 for
    // the release signature, whereas a value of the wrong type is kind 2.
    answer_with("attestation null", "attestation", Value(), VerifyError::of(3));
    answer_without("no attestation", "attestation", VerifyError::of(3));
    answer_with("release signature null", "releaseSignature", Value(), VerifyError::of(17));
    answer_with("attestation by an unknown key", "attestation.keyId", "attestation-production-000000000000",
                VerifyError::of(4));
    // The signature was made over the original text, so replacing the statement fails at the
    // signature, kind 7, before its now missing members matter. The manifest below fails the same
    // way with kind 21.
    answer_with("statement altered", "attestation.statement", "{}", VerifyError::of(7));
    answer_with("manifest altered", "manifest", "{}", VerifyError::of(21));
    // These outer fields are not covered by a signature. The signed parts still say retail, beta
    // and 42, so the disagreement itself is the error, kind 31.
    answer_with("answer flavor", "flavor", "forever", VerifyError::of(31));
    answer_with("answer channel", "channel", "stable", VerifyError::of(31));
    answer_with("answer release", "release", 41, VerifyError::of(31));
    {
        Object a = catalog.good();
        // The offer is well formed but its hash differs from the one in the signed document, so
        // the add-on is named in the error and its download is not accepted.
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
                    // With the nonce gone the statement's times decide. It expired at 08:05:00, an
                    // hour before kNow, which gives kind 15.
                    drop(s, "nonce");
                    set(s, "issuedAt", "2026-01-31T08:00:00Z");
                    set(s, "expiresAt", "2026-01-31T08:05:00Z");
                },
                VerifyError::of(15));
    // The nonce has the right length of 43 and differs in content alone.
    signed_with("another nonce", {}, [](Object& s) { set(s, "nonce", std::string(43, 'm')); }, VerifyError::of(16));
    signed_with("digest", {}, [](Object& s) { set(s, "releaseSha256", std::string(64, 'd')); }, VerifyError::of(27));
    // The statement hashes the changed manifest, so the digest still matches and the check gets as
    // far as comparing 43 with the statement's 42. A missing number ends in the same kind.
    signed_with("release number", [](Object& d) { set(d, "release.number", 43); }, {}, VerifyError::of(28));
    signed_with("release number missing", [](Object& d) { set(d, "release", Object{}); }, {}, VerifyError::of(28));
    signed_with("document flavor", [](Object& d) { set(d, "flavor.id", "forever"); }, {}, VerifyError::of(29));
    // The outer channel still says beta, but the signed statement doesn't fit the request, which
    // is kind 30; compare kind 31 for a wrong outer field.
    signed_with("signed for stable", {}, [](Object& s) { set(s, "channel", "stable"); }, VerifyError::of(30));
    signed_with("schema 2", [](Object& d) { set(d, "schema", 2); }, {}, VerifyError::of(26));
    // d[7] is "addons" in Catalog::document() and [0] its single entry, bars. A size of 0.5 is not
    // a whole number of bytes, so the error names that add-on.
    signed_with("bad github source", [](Object& d) { set(*(*d[7].value.as_array())[0].as_object(), "provider.size", 0.5); },
                {}, VerifyError::with_text(32, "bars"));
    signed_with("no addons", [](Object& d) { drop(d, "addons"); }, {}, VerifyError::with_item(22, "addons"));
    {
        Object doc = catalog.document();
        const std::string manifest = json::canonical(Value(doc));
        cases.push_back({"attested by a retired key",
                         catalog.answer(manifest, [&] {
                             // The key id inside the statement is changed along with the signer,
                             // so the key's status is the one thing left to refuse.
                             Object s = catalog.statement(manifest);
                             set(s, "keyId", catalog.retired_attester.entry.key_id);
                             return s;
                         }(), &catalog.retired_attester),
                         VerifyError::with_status(Status::Retired)});
        set(doc, "keyId", catalog.revoked_releaser.entry.key_id);
        // doc was changed only after the first manifest was serialised, so the case above keeps
        // its text. This manifest needs a statement of its own, because the hash differs.
        const std::string revoked = json::canonical(Value(doc));
        cases.push_back({"signed by a revoked release key",
                         catalog.answer(revoked, catalog.statement(revoked), nullptr, &catalog.revoked_releaser),
                         VerifyError::of(19)});
    }
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
    // which case it was.
    for (const Case& c : cases) EXPECT_EQ(error_of(check(c.answer)), c.expected) << c.name;

    // The answer is entirely good, but the request asks for another flavor or channel than the one
    // signed.
    EXPECT_EQ(error_of(check(json::canonical(Value(catalog.good())), "forever")), VerifyError::of(30));
    EXPECT_EQ(error_of(check(json::canonical(Value(catalog.good())), "retail", Channel::Stable)), VerifyError::of(30));
}

TEST_F(VerifyPlan, WholeAnswerChecksComeFirst) {
    EXPECT_EQ(error_of(check("[1]")), VerifyError::with_item(2, "not an object"));
    EXPECT_EQ(error_of(check("{")), VerifyError::with_item(2, "not JSON"));
    // The byte 0xff can't occur in UTF-8, so the text is refused as JSON although its structure is
    // fine.
    EXPECT_EQ(error_of(check("{\"flavor\":\"\xff\"}")), VerifyError::with_item(2, "not JSON"));
    // 2,097,153 is 2 * 1024 * 1024 + 1. Blanks alone are no JSON either, so kind 1 shows that the
    // length is checked before parsing.
    EXPECT_EQ(error_of(check(std::string(2'097'153, ' '))), VerifyError::of(1));
    // With a retired key as the sole attestation key, even a good answer gives kind 0. This comes
    // last because it changes the fixture's keys.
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
    // Number 7 in the document, the statement and the answer must agree; the cases below disturb
    // one of them at a time.
    auto list = check(catalog.addons_answer());
    ASSERT_TRUE(list.has_value()) << int(list.error().kind);
    EXPECT_EQ(list->release, 7);
    EXPECT_EQ(list->channel, Channel::Beta);
    EXPECT_TRUE(list->document.get("addons")->is_array());

    EXPECT_EQ(error_of(check(catalog.addons_answer(), Channel::Stable)), VerifyError::of(30));
    // The "addons" flavor ties a statement to add-on lists, so one signed for a game flavor must
    // not vouch for a list.
    EXPECT_EQ(error_of(check(catalog.addons_answer({}, [](Object& s) { set(s, "flavor", "retail"); }))),
              VerifyError::of(30));
    EXPECT_EQ(error_of(check(catalog.addons_answer([](Object& d) { set(d, "release.number", 8); }))),
              VerifyError::of(28));
    // The purpose keeps a signed release document from being accepted as an add-on list, even with
    // good signatures.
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
    // For a body that is an array, verify_addons reports the missing "line", where verify_plan
    // says "not an object".
    EXPECT_EQ(error_of(verify::verify_addons(catalog.keys, "[]", Channel::Beta, kNonce, kNow)),
              VerifyError::with_item(2, "line"));
}

TEST(VerificationRefusal, KindsAndTheClock) {
    using veskarn_core::session::verification_refusal;
    // Exactly 09:05:00, one second earlier than kNow, so the server dates below give round
    // differences.
    const std::int64_t now = 1'769'850'300'000;  // Sat, 31 Jan 2026 09:05:00 GMT
    const std::optional<std::string> none;
    EXPECT_EQ(verification_refusal(VerifyError::of(0), none, now).code, "not_available");
    EXPECT_EQ(verification_refusal(VerifyError::of(26), none, now).code, "update_needed");
    EXPECT_EQ(verification_refusal(VerifyError::of(19), none, now).code, "release_not_installable");
    EXPECT_EQ(verification_refusal(VerifyError::of(31), none, now).code, "verification_failed");
    // For these two kinds the server's date decides. A difference of five minutes either way means
    // a wrong clock; 09:07:00 is exactly 120 seconds away and still passes as close, while
    // 09:07:01 does not. Without a date, or with one that can't be read, the clock is not blamed.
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

// ---- loading against a fake catalog ----

// File-name rules for the plan view: every path is acceptable.
class OpenPolicy : public veskarn_core::paths::PathPolicy {
public:
    std::string_view name() const override { return "test"; }
    // An empty optional means there is no objection to the path.
    std::optional<std::string> check(const veskarn_core::paths::RelPath&) const override { return std::nullopt; }
    // The path is its own key, so two paths count as the same file only when they are spelled
    // alike.
    std::string same_file_key(std::string_view path) const override { return std::string(path); }
    bool refuses_on_disk(const struct stat&) const override { return false; }
};

using veskarn_test::CatalogAnswer;
using veskarn_test::SeenRequest;
namespace session = veskarn_core::session;

std::string nonce_of(const std::string& path) {
    // "&nonce=" is 7 characters long and the rest of the path is taken as the value, so nonce has
    // to be the last parameter. A path without it gives an empty string.
    const auto at = path.find("&nonce=");
    return at == std::string::npos ? std::string() : path.substr(at + 7);
}

class PlanLoad : public ::testing::Test {
protected:
    PlanLoad() {
        // By default the catalog answers the good plan for whatever nonce was asked.
        serve([this](const SeenRequest&) { return ok(catalog.good()); });
    }

    // Answers built per request, bound to the request's nonce.
    void serve(std::function<CatalogAnswer(const SeenRequest&)> make) {
        // The nonce must be stored before make runs, because the statement is built and signed
        // inside make. The handler refers to this fixture, so the fixture has to outlive its use.
        signed_in.catalog->handler = [this, make = std::move(make)](const SeenRequest& r) {
            catalog.nonce = nonce_of(r.path);
            return make(r);
        };
    }
    static CatalogAnswer ok(const Object& answer) { return CatalogAnswer{200, json::canonical(Value(answer)), {}, {}}; }

    std::expected<veskarn_core::content::PlanView, session::Refusal> load(std::string_view flavor = "retail",
                                                                          Channel channel = Channel::Beta) {
        return plans.load(*signed_in.session, catalog.keys, policy, flavor, channel);
    }
    // "(loaded)" is no refusal code, so an unexpected success fails the comparison with a readable
    // text.
    static std::string_view code_of(const std::expected<veskarn_core::content::PlanView, session::Refusal>& r) {
        return r.has_value() ? std::string_view("(loaded)") : r.error().code;
    }

    Catalog catalog;
    veskarn_test::SignedIn signed_in;
    session::Plans plans;
    OpenPolicy policy;
};

TEST_F(PlanLoad, AGoodPlanIsKeptAndReturnedAsItsView) {
    ASSERT_EQ(signed_in.session->snapshot().phase, session::Phase::Ready);
    auto view = load();
    ASSERT_TRUE(view.has_value()) << view.error().code;
    EXPECT_EQ(view->flavor, "retail");
    EXPECT_EQ(view->flavor_name, "Retail");
    EXPECT_EQ(view->release, 42);
    EXPECT_EQ(view->channel, Channel::Beta);
    ASSERT_EQ(view->addons.size(), 1u);
    EXPECT_EQ(view->addons[0].source.github()->url, kUrl);

    // Requests for the account are left out, so the count of one covers the plan request alone.
    const auto requests = signed_in.catalog->seen_except_account();
    ASSERT_EQ(requests.size(), 1u);
    const std::string nonce = nonce_of(requests[0].path);
    EXPECT_EQ(requests[0].path, "/v1/plan/retail?channel=beta&nonce=" + nonce);
    EXPECT_EQ(nonce.size(), 43u);
    // The nonce stands in the query without escaping, so its characters must all be URL-safe.
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(requests[0].with_token);
    EXPECT_EQ(requests[0].kind, veskarn_core::net::kind_get);
    // The same 2 MiB bound that verify_plan applies to the body, so the largest answer that is let
    // through can still be verified.
    EXPECT_EQ(requests[0].limit, 2'097'152u);

    auto kept = plans.verified(*signed_in.session, "retail", Channel::Beta);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->release, 42);
    // A kept plan is found by its exact flavor id and channel; "Retail" is the display name and
    // doesn't match.
    EXPECT_EQ(plans.verified(*signed_in.session, "retail", Channel::Stable), std::nullopt);
    EXPECT_EQ(plans.verified(*signed_in.session, "Retail", Channel::Beta), std::nullopt);

    // A second load asks with a fresh nonce.
    ASSERT_TRUE(load().has_value());
    // A reused nonce would let an earlier answer pass for a new one.
    EXPECT_NE(nonce_of(signed_in.catalog->seen_except_account().back().path), nonce);

    (void)signed_in.session->sign_out();
    // Signing out ends access to kept plans, though plans itself still exists.
    EXPECT_EQ(plans.verified(*signed_in.session, "retail", Channel::Beta), std::nullopt);
}

TEST_F(PlanLoad, EveryVerificationFailureHasItsRefusal) {
    struct Case {
        std::string name;
        std::function<CatalogAnswer(const SeenRequest&)> answer;
        std::string_view code;
    };
    const auto signed_doc = [this](std::function<void(Object&)> doc, std::function<void(Object&)> st = {}) {
        // Captured by value because the handler runs later, when the parameters are gone.
        return [this, doc, st](const SeenRequest&) { return ok(catalog.good(doc, st)); };
    };
    const auto expired = [this](std::optional<std::string> date) {
        return [this, date](const SeenRequest&) {
            // Dropping the nonce makes the statement depend on its times, which ended at 08:55:00.
            // The server date is then the sole difference between the expired cases.
            CatalogAnswer a = ok(catalog.good({}, [](Object& s) {
                drop(s, "nonce");
                set(s, "issuedAt", "2026-01-31T08:50:00Z");
                set(s, "expiresAt", "2026-01-31T08:55:00Z");
            }));
            a.date = date;
            return a;
        };
    };
    // Gives a raw answer with no signatures, for cases decided by the status, the error code in
    // the body or the body's size.
    const auto status = [](std::uint16_t code, std::string body) {
        return [code, body](const SeenRequest&) { return CatalogAnswer{code, body, {}, {}}; };
    };
    // Failures of verification, of the catalog and of the network all end in a short refusal code.
    // An error status with a known code in its body keeps or maps that code, as "busy" becomes
    // "catalog_busy", while the HTML page counts as an unreachable catalog.
    const Case cases[] = {
        {"schema 2", signed_doc([](Object& d) { set(d, "schema", 2); }), "update_needed"},
        {"revoked release key",
         [this](const SeenRequest&) {
             Object doc = catalog.document();
             set(doc, "keyId", catalog.revoked_releaser.entry.key_id);
             const std::string manifest = json::canonical(Value(doc));
             return ok(catalog.answer(manifest, catalog.statement(manifest), nullptr, &catalog.revoked_releaser));
         },
         "release_not_installable"},
        {"signed for stable", signed_doc({}, [](Object& s) { set(s, "channel", "stable"); }), "verification_failed"},
        {"malformed view", signed_doc([](Object& d) { set(d, "layouts", 5); }), "verification_failed"},
        {"expired, server clock 5 min ahead", expired("Sat, 31 Jan 2026 09:10:01 GMT"), "clock_wrong"},
        {"expired, server clock close", expired("Sat, 31 Jan 2026 09:06:00 GMT"), "verification_failed"},
        {"expired, no date", expired(std::nullopt), "verification_failed"},
        {"unsigned download offered",
         [this](const SeenRequest&) {
             Object a = catalog.good();
             Object offered = Catalog::offered();
             set(offered, "url", "https://github.com/my-org/bars/releases/download/v1/evil.zip");
             set(a, "sources", json::Array{offered});
             return ok(a);
         },
         "verification_failed"},
        {"too large", status(200, std::string(2'097'153, ' ')), "verification_failed"},
        {"unknown flavor", status(404, R"({"error":"unknown_flavor"})"), "unknown_flavor"},
        {"busy", status(503, R"({"error":"busy"})"), "catalog_busy"},
        {"withdrawn", status(410, R"({"error":"release_not_installable"})"), "release_not_installable"},
        {"no release", status(404, R"({"error":"no_release_on_channel"})"), "no_release_on_channel"},
        {"html", status(500, "<html>oops</html>"), "catalog_unreachable"},
        {"unreachable",
         [](const SeenRequest&) { return CatalogAnswer{0, "", {}, veskarn_core::net::NetError::Failed}; },
         "catalog_unreachable"},
    };
    for (const Case& c : cases) {
        // Without a plan kept first, the check below for an empty result would pass even if a
        // failed load left old plans in place.
        ASSERT_TRUE(load().has_value()) << c.name;  // a good plan kept first
        serve(c.answer);
        EXPECT_EQ(code_of(load()), c.code) << c.name;
        // Whatever failed, the plan kept before for the pair is gone.
        EXPECT_EQ(plans.verified(*signed_in.session, "retail", Channel::Beta), std::nullopt) << c.name;
        // Puts the good catalog back, which the first load of the next round relies on.
        serve([this](const SeenRequest&) { return ok(catalog.good()); });
    }
}

TEST_F(PlanLoad, AReleaseThatChangesUnderThePlanIsRefusedAndTheKeptPlanDropped) {
    ASSERT_TRUE(load().has_value());
    ASSERT_TRUE(plans.verified(*signed_in.session, "retail", Channel::Beta).has_value());
    // The catalog now says release 43 around a document and statement of release 42.
    serve([this](const SeenRequest&) {
        // The signatures stay valid because the outer release number is unsigned; comparing it
        // with the signed 42 reveals the change.
        Object a = catalog.good();
        set(a, "release", 43);
        return ok(a);
    });
    EXPECT_EQ(code_of(load()), "verification_failed");
    EXPECT_EQ(plans.verified(*signed_in.session, "retail", Channel::Beta), std::nullopt);
}

TEST_F(PlanLoad, TheAccountDecidesWhatMayBeAsked) {
    EXPECT_EQ(code_of(load("classic")), "unknown_flavor");
    // The refusal came from the account's data: no plan request was sent.
    EXPECT_TRUE(signed_in.catalog->seen_except_account().empty());

    veskarn_test::SignedIn supporter(veskarn_test::kSupporterAccount);
    // The copied handler would answer a request properly, so the refusals below don't come from a
    // catalog that fails. It still works through this fixture's catalog object.
    supporter.catalog->handler = signed_in.catalog->handler;
    EXPECT_EQ(code_of(plans.load(*supporter.session, catalog.keys, policy, "retail", Channel::Beta)),
              "channel_not_allowed");
    EXPECT_EQ(code_of(plans.load(*supporter.session, catalog.keys, policy, "forever", Channel::Stable)),
              "unknown_flavor");
    EXPECT_TRUE(supporter.catalog->seen_except_account().empty());

    (void)signed_in.session->sign_out();
    EXPECT_EQ(code_of(load()), "signed_out");
}

TEST_F(PlanLoad, WithoutUsableKeysTheRequestIsStillSent) {
    // The attestation keys are left in place, so one empty list is enough to make verification
    // unavailable. The refusal comes after the request, which the count of one confirms.
    catalog.keys.release.clear();
    EXPECT_EQ(code_of(load()), "not_available");
    EXPECT_EQ(signed_in.catalog->seen_except_account().size(), 1u);
}

TEST_F(PlanLoad, AnEndedSignInOrASignOutMeanwhileKeepsNothing) {
    serve([](const SeenRequest&) { return CatalogAnswer{401, "", {}, {}}; });
    EXPECT_EQ(code_of(load()), "sign_in_ended");
    // A 401 ends the whole session and not just this load, and the notice keeps the reason for
    // later display.
    EXPECT_EQ(signed_in.session->snapshot().phase, session::Phase::SignedOut);
    EXPECT_EQ(signed_in.session->snapshot().notice, session::refusal("sign_in_ended"));

    veskarn_test::SignedIn other;
    session::Plans other_plans;
    // serve() writes to signed_in, so this second session gets its handler directly and has to
    // pass on the nonce itself. The answer is correctly signed, so the refusal comes from the
    // sign-out during the request and a late answer is not kept.
    other.catalog->handler = [&](const SeenRequest& r) {
        (void)other.session->sign_out();  // the user signs out while the plan is on its way
        catalog.nonce = nonce_of(r.path);
        return ok(catalog.good());
    };
    EXPECT_EQ(code_of(other_plans.load(*other.session, catalog.keys, policy, "retail", Channel::Beta)), "signed_out");
    EXPECT_EQ(other_plans.verified(*other.session, "retail", Channel::Beta), std::nullopt);
}

TEST_F(PlanLoad, AddonLists) {
    // Set directly, but with the same order as in serve(): the nonce first, then the signed
    // answer.
    signed_in.catalog->handler = [this](const SeenRequest& r) {
        catalog.nonce = nonce_of(r.path);
        return ok(catalog.addons_answer());
    };
    auto list = session::addons_load(*signed_in.session, catalog.keys, Channel::Beta);
    ASSERT_TRUE(list.has_value()) << list.error().code;
    EXPECT_EQ(list->release, 7);
    const auto requests = signed_in.catalog->seen_except_account();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/addons?channel=beta&nonce=" + nonce_of(requests[0].path));
    // Nothing of an add-on list is kept as a plan.
    EXPECT_EQ(plans.verified(*signed_in.session, "addons", Channel::Beta), std::nullopt);

    signed_in.catalog->handler = [this](const SeenRequest& r) {
        catalog.nonce = nonce_of(r.path);
        // The signatures hold, but the statement speaks for retail, so the list is refused.
        return ok(catalog.addons_answer({}, [](Object& s) { set(s, "flavor", "retail"); }));
    };
    EXPECT_EQ(session::addons_load(*signed_in.session, catalog.keys, Channel::Beta).error().code,
              "verification_failed");
    signed_in.catalog->handler = [](const SeenRequest&) { return CatalogAnswer{503, R"({"error":"busy"})", {}, {}}; };
    EXPECT_EQ(session::addons_load(*signed_in.session, catalog.keys, Channel::Beta).error().code, "catalog_busy");

    // The supporter account may not use the beta channel, and add-on lists follow the same rule as
    // plans.
    veskarn_test::SignedIn supporter(veskarn_test::kSupporterAccount);
    EXPECT_EQ(session::addons_load(*supporter.session, catalog.keys, Channel::Beta).error().code,
              "channel_not_allowed");
}

}  // namespace
