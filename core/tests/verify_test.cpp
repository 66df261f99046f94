/*
 * Signs statements and documents with keys made at test time and checks which numbered error the
 * verifier gives for each defect. A test takes a good object from the fixture, changes or drops a
 * member, and passes it to a helper that turns it into text, signs that text and calls the
 * verifier. Because the change comes before the signing, the signature holds and the check under
 * test is reached; tests of the signature itself alter the text or signature afterwards. The last
 * tests run the bare Ed25519 check over a file of vectors and look up channel names.
 */
#include "verify.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "json.hpp"
#include "support/temp_dir.hpp"
#include "time.hpp"

namespace {

using veskarn_core::json::Member;
using veskarn_core::json::Object;
using veskarn_core::json::Value;
using veskarn_core::keys::Environment;
using veskarn_core::keys::KeyEntry;
using veskarn_core::keys::Status;
using veskarn_core::keys::TrustedKeys;
using veskarn_core::verify::VerifyError;

// The clock values and the date texts in the tests depend on each other: expiresAt in statement()
// is this instant plus 300000 ms. Change them together.
constexpr std::int64_t kIssued = 1'769'850'300'000;  // 2026-01-31T09:05:00Z

std::string base64(const std::uint8_t* data, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_ENCODED_LEN counts the closing NUL, which must not stay in the string. A
    // 64-byte signature gives a length of 89, so 88 characters remain, the last two being "==".
    out.pop_back();
    return out;
}

// A signing key made at test time, and its entry as the trusted keys hold it.
struct Signer {
    // The key pair has to be made first, because the id is derived from the public key. The id is
    // made for production, which is also the environment the fixture sets.
    explicit Signer(const char* purpose, Status status = Status::Active) {
        crypto_sign_keypair(entry.public_key.data(), secret);
        entry.key_id = veskarn_core::keys::key_id_of(purpose, Environment::Production, entry.public_key);
        entry.status = status;
    }
    ~Signer() { sodium_memzero(secret, sizeof secret); }
    // Signs exactly the bytes given, with no normalising, so a test can sign malformed text too.
    // The length output is not needed, since a detached signature is crypto_sign_BYTES long.
    std::string sign(std::string_view text) const {
        std::uint8_t sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), secret);
        return base64(sig, sizeof sig);
    }
    KeyEntry entry;
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
};

// Replaces the value in place when the name exists, so the object does not end up with two members
// of one name; otherwise the member is appended.
void set(Object& o, const std::string& name, Value v) {
    for (auto& m : o) {
        if (m.name == name) {
            m.value = std::move(v);
            return;
        }
    }
    o.push_back(Member{name, std::move(v)});
}
void drop(Object& o, const std::string& name) {
    std::erase_if(o, [&](const Member& m) { return m.name == name; });
}

// GoogleTest builds a new fixture for each test, so the keys differ from test to test and a test
// may change the key lists without affecting another.
class VerifyTest : public ::testing::Test {
protected:
    VerifyTest() {
        keys.environment = Environment::Production;
        // The lists hold copies of the entries, and the stranger is left out on purpose: it can
        // sign, but its id cannot be found.
        keys.attestation = {attester.entry, retired_attester.entry, revoked_attester.entry, upcoming_attester.entry};
        keys.release = {releaser.entry, retired_releaser.entry, revoked_releaser.entry};
    }

    // A statement that passes when the attester signs it. A test that signs with another key also
    // has to set keyId, since the id in the text must match the id given beside it.
    Object statement() const {
        return Object{
            {"purpose", "veskarn-ui/channel-attestation/v1"},
            {"environment", "production"},
            {"keyId", attester.entry.key_id},
            {"issuedAt", "2026-01-31T09:05:00Z"},
            {"expiresAt", "2026-01-31T09:10:00Z"},
            {"flavor", "retail"},
            {"channel", "stable"},
            {"release", 42},
            {"releaseSha256", std::string(64, 'a')},
        };
    }

    // Signs the canonical text of the object and passes the signer's id beside it, whatever keyId
    // the object holds. By default the clock stands one second after the issue time and the
    // request has no nonce.
    std::expected<veskarn_core::verify::Statement, VerifyError> attest(
        const Object& s, std::int64_t now = kIssued + 1000, std::optional<std::string_view> nonce = std::nullopt,
        const Signer* by = nullptr) {
        if (by == nullptr) by = &attester;
        const std::string text = veskarn_core::json::canonical(Value(s));
        return veskarn_core::verify::verify_attestation(keys, text, by->entry.key_id, by->sign(text), nonce, now);
    }

    Object document() const {
        return Object{
            {"purpose", "veskarn-ui/release/v1"},
            {"environment", "production"},
            {"keyId", releaser.entry.key_id},
            {"schema", 1},
            {"release", Object{{"number", 42}}},
        };
    }

    // Signs the text as it is, so a caller can pass broken or spaced JSON. The overload for
    // objects makes canonical text first and signs with the releaser.
    std::expected<Value, VerifyError> snapshot(const std::string& text, const Signer* by = nullptr) {
        if (by == nullptr) by = &releaser;
        return veskarn_core::verify::verify_snapshot(keys, text, by->entry.key_id, by->sign(text), "veskarn-ui/release/v1");
    }
    std::expected<Value, VerifyError> snapshot(const Object& d) { return snapshot(veskarn_core::json::canonical(Value(d))); }

    Signer attester{"attestation"};
    Signer retired_attester{"attestation", Status::Retired};
    Signer revoked_attester{"attestation", Status::Revoked};
    Signer upcoming_attester{"attestation", Status::Upcoming};
    Signer releaser{"release"};
    Signer retired_releaser{"release", Status::Retired};
    Signer revoked_releaser{"release", Status::Revoked};
    Signer stranger{"attestation"};
    TrustedKeys keys;
};

// Turns a result into one number to compare: 255 stands for success and lies outside the error
// kinds expected in these tests, which run from 4 to 26.
std::uint8_t kind_of(const auto& result) { return result.has_value() ? 255 : result.error().kind; }

TEST_F(VerifyTest, AGoodAttestationGivesItsStatement) {
    auto s = attest(statement());
    ASSERT_TRUE(s.has_value()) << int(s.error().kind);
    EXPECT_EQ(s->flavor, "retail");
    EXPECT_EQ(s->channel, "stable");
    EXPECT_EQ(s->release, 42);
    EXPECT_EQ(s->release_sha256, std::string(64, 'a'));
    // The clock was at kIssued + 1000, so this value comes from expiresAt. Counting from the clock
    // would give kIssued + 301000.
    EXPECT_EQ(s->valid_until, kIssued + 300'000);
}

TEST_F(VerifyTest, AttestationKeysAndSignatures) {
    auto s = statement();
    set(s, "keyId", upcoming_attester.entry.key_id);
    // An upcoming key is already accepted for attestations, while a retired one is refused below.
    // Release documents treat retired keys differently.
    EXPECT_TRUE(attest(s, kIssued, std::nullopt, &upcoming_attester).has_value());

    set(s, "keyId", retired_attester.entry.key_id);
    auto retired = attest(s, kIssued, std::nullopt, &retired_attester);
    ASSERT_FALSE(retired.has_value());
    EXPECT_EQ(retired.error(), VerifyError::with_status(Status::Retired));
    set(s, "keyId", revoked_attester.entry.key_id);
    EXPECT_EQ(attest(s, kIssued, std::nullopt, &revoked_attester).error(), VerifyError::with_status(Status::Revoked));
    // A release key is not an attestation key, nor is an unknown one.
    set(s, "keyId", releaser.entry.key_id);
    EXPECT_EQ(kind_of(attest(s, kIssued, std::nullopt, &releaser)), 4);
    // The text still names the releaser's id, yet the result is 4 and not 12: the key lookup by
    // the given id comes before the members are read.
    EXPECT_EQ(kind_of(attest(s, kIssued, std::nullopt, &stranger)), 4);

    const std::string text = veskarn_core::json::canonical(Value(statement()));
    const std::string good = attester.sign(text);
    auto check = [&](std::string_view sig, std::string_view body) {
        return kind_of(veskarn_core::verify::verify_attestation(keys, body, attester.entry.key_id, sig, std::nullopt, kIssued));
    };
    EXPECT_EQ(check(good, text), 255);
    EXPECT_EQ(check(good.substr(0, good.size() - 2), text), 6);  // without its "==" padding
    // 63 bytes encode to 84 characters without padding. The base64 is well formed, so the refusal
    // comes from the decoded length.
    std::uint8_t short_sig[63] = {};
    EXPECT_EQ(check(base64(short_sig, 63), text), 6);
    EXPECT_EQ(check("", text), 6);
    EXPECT_EQ(check(good + "AAAA", text), 6);
    EXPECT_EQ(check(" " + good, text), 6);
    // A well-formed signature by the wrong key gives 7, whereas the malformed ones above give 6.
    EXPECT_EQ(check(stranger.sign(text), text), 7);
    std::string altered = text;
    altered[altered.find("retail")] = 'R';
    EXPECT_EQ(check(good, altered), 7);
}

TEST_F(VerifyTest, StatementsMustBeCanonical) {
    const std::string canonical = veskarn_core::json::canonical(Value(statement()));
    // Each text below is signed exactly as it stands, so 8 comes from the canonical check and not
    // from the signature.
    const std::string spaced = "{ " + canonical.substr(1);
    std::string reordered = R"({"purpose":"veskarn-ui/channel-attestation/v1",)" + canonical.substr(1);
    // The search text starts with a comma, so it matches the original member and not the copy just
    // put after the opening brace. What is left has the same members, with only their order
    // changed.
    reordered.erase(reordered.rfind(R"(,"purpose":"veskarn-ui/channel-attestation/v1")"),
                    std::string_view(R"(,"purpose":"veskarn-ui/channel-attestation/v1")").size());
    for (const std::string& text : {spaced, reordered, canonical + "\n", std::string("not json"), std::string("1.0"),
                                    std::string(R"({"purpose":"\u0076eskarn-ui/channel-attestation/v1"})")}) {
        EXPECT_EQ(kind_of(veskarn_core::verify::verify_attestation(keys, text, attester.entry.key_id, attester.sign(text),
                                                                  std::nullopt, kIssued)),
                  8)
            << text;
    }
}

// A missing or wrongly typed member gives 9 with its name, except for purpose, environment and
// keyId, which have kinds of their own. A date that is text but malformed gives 13, as does a bad
// span: 300000 ms is accepted, while 300001, 0 and -1000 are refused. For release,
// 9007199254740992 is 2^53, one past the largest integer that JSON numbers carry without
// ambiguity.
TEST_F(VerifyTest, StatementMembersAreChecked) {
    struct Case {
        const char* name;
        std::optional<Value> value;  // absent: the member is removed
        VerifyError error;
    } cases[] = {
        {"purpose", Value("veskarn-ui/channel-attestation/v2"), VerifyError::of(10)},
        {"purpose", std::nullopt, VerifyError::of(10)},
        {"environment", Value("preprod"), VerifyError::of(11)},
        {"environment", Value(1), VerifyError::of(11)},
        {"keyId", Value("attestation-production-000000000000"), VerifyError::of(12)},
        {"issuedAt", std::nullopt, VerifyError::with_item(9, "issuedAt")},
        {"issuedAt", Value(kIssued), VerifyError::with_item(9, "issuedAt")},
        {"expiresAt", std::nullopt, VerifyError::with_item(9, "expiresAt")},
        {"issuedAt", Value("2026-01-31 09:05:00Z"), VerifyError::of(13)},
        {"expiresAt", Value("2026-01-31T09:10:00"), VerifyError::of(13)},
        {"expiresAt", Value("2026-01-31T09:10:00.001Z"), VerifyError::of(13)},
        {"expiresAt", Value("2026-01-31T09:05:00Z"), VerifyError::of(13)},
        {"expiresAt", Value("2026-01-31T09:04:59Z"), VerifyError::of(13)},
        {"flavor", std::nullopt, VerifyError::with_item(9, "flavor")},
        {"channel", Value(Object{}), VerifyError::with_item(9, "channel")},
        {"releaseSha256", Value(nullptr), VerifyError::with_item(9, "releaseSha256")},
        {"release", Value(9007199254740992.0), VerifyError::with_item(9, "release")},
        {"release", Value(1.5), VerifyError::with_item(9, "release")},
        {"release", Value("42"), VerifyError::with_item(9, "release")},
        {"release", std::nullopt, VerifyError::with_item(9, "release")},
    };
    for (const auto& c : cases) {
        auto s = statement();
        if (c.value) {
            set(s, c.name, *c.value);
        } else {
            drop(s, c.name);
        }
        auto result = attest(s);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name << " kind " << int(result.error().kind);
    }
    auto s = statement();
    set(s, "release", -3);
    // The verifier asks only for a safe integer here, so a negative release passes and has to be
    // handled by whoever uses the number.
    auto negative = attest(s);
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->release, -3);
    set(s, "release", 9007199254740991.0);
    EXPECT_TRUE(attest(s).has_value());
    set(s, "expiresAt", "2026-01-31T09:10:00.000Z");
    EXPECT_TRUE(attest(s).has_value());
}

TEST_F(VerifyTest, FreshnessWithoutNonceAllowsTwoMinutesEitherSide) {
    // Both limits are inclusive: 120000 ms before the issue time or after the expiry still passes,
    // and one more millisecond fails with 14 or 15.
    const std::int64_t expires = kIssued + 300'000;
    EXPECT_EQ(kind_of(attest(statement(), kIssued - 120'000)), 255);
    EXPECT_EQ(kind_of(attest(statement(), kIssued - 120'001)), 14);
    EXPECT_EQ(kind_of(attest(statement(), expires + 120'000)), 255);
    EXPECT_EQ(kind_of(attest(statement(), expires + 120'001)), 15);
    // At the ends of the range, adding or subtracting the tolerance could overflow and turn one
    // refusal into the other or into a pass.
    EXPECT_EQ(kind_of(attest(statement(), INT64_MIN)), 14);
    EXPECT_EQ(kind_of(attest(statement(), INT64_MAX)), 15);
    // A request's nonce does not matter to a statement without one.
    EXPECT_EQ(kind_of(attest(statement(), kIssued, "n0nce")), 255);
}

TEST_F(VerifyTest, ANonceBindsTheStatementToTheRequestAndNotToTheClock) {
    auto s = statement();
    set(s, "nonce", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");
    // An hour late is far beyond the expiry and its two minutes, so without the nonce this would
    // be refused with 15.
    const std::int64_t hour_late = kIssued + 3'600'000;
    auto bound = attest(s, hour_late, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");
    ASSERT_TRUE(bound.has_value());
    // With a matching nonce the validity runs for 300000 ms from the caller's clock, not from the
    // dates in the statement. The early clock below shows the same.
    EXPECT_EQ(bound->valid_until, hour_late + 300'000);
    auto early = attest(s, kIssued - 3'600'000, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->valid_until, kIssued - 3'600'000 + 300'000);
    // Clocks at the ends of the range saturate instead of wrapping.
    auto far = attest(s, INT64_MAX, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(far->valid_until, INT64_MAX);

    EXPECT_EQ(kind_of(attest(s, kIssued, "another")), 16);
    // A statement that has a nonce needs one from the request as well; leaving it out does not
    // skip the comparison.
    EXPECT_EQ(kind_of(attest(s, kIssued, std::nullopt)), 16);
    set(s, "nonce", 5);
    // The nonce has to be a string: the number 5 does not match the text "5".
    EXPECT_EQ(kind_of(attest(s, kIssued, "5")), 16);
}

TEST_F(VerifyTest, AGoodDocumentGivesItsParsedValue) {
    auto d = snapshot(document());
    ASSERT_TRUE(d.has_value()) << int(d.error().kind);
    ASSERT_NE(d->get("release"), nullptr);
    EXPECT_EQ(d->get("release")->get("number")->as_safe_integer(), 42);
    // Documents need not be canonical.
    const std::string spaced = "{\n  " + veskarn_core::json::canonical(Value(document())).substr(1);
    // The added line break and blanks were signed too. An attestation in this form would be
    // refused with 8.
    EXPECT_TRUE(snapshot(spaced).has_value());
    // A retired release key still verifies what it signed.
    auto retired = document();
    set(retired, "keyId", retired_releaser.entry.key_id);
    EXPECT_TRUE(snapshot(veskarn_core::json::canonical(Value(retired)), &retired_releaser).has_value());
}

TEST_F(VerifyTest, DocumentFailuresHaveTheirKinds) {
    const std::string text = veskarn_core::json::canonical(Value(document()));
    const std::string sig = releaser.sign(text);
    // Takes the id and the signature separately from the body, so each can be made wrong alone.
    // Success is mapped to kind 255 to keep a single return type.
    auto check = [&](std::string_view body, std::string_view key_id, std::string_view signature) {
        auto r = veskarn_core::verify::verify_snapshot(keys, body, key_id, signature, "veskarn-ui/release/v1");
        return r.has_value() ? VerifyError::of(255) : r.error();
    };
    const std::string& id = releaser.entry.key_id;
    // An empty id or signature gives 17 before any lookup or decoding.
    EXPECT_EQ(check(text, "", sig), VerifyError::of(17));
    EXPECT_EQ(check(text, id, ""), VerifyError::of(17));
    // The attestation key is in the trusted keys, but ids are looked up in the release list only,
    // so it counts as unknown.
    EXPECT_EQ(check(text, attester.entry.key_id, sig), VerifyError::of(18));
    // The signature is good here, so 19 comes from the status of the key alone.
    EXPECT_EQ(check(text, revoked_releaser.entry.key_id, revoked_releaser.sign(text)), VerifyError::of(19));
    EXPECT_EQ(check(text, id, sig.substr(0, sig.size() - 2)), VerifyError::of(20));
    EXPECT_EQ(check(text, id, "!!!!"), VerifyError::of(20));
    EXPECT_EQ(check(text, id, retired_releaser.sign(text)), VerifyError::of(21));
    EXPECT_EQ(check(text + " ", id, sig), VerifyError::of(21));

    struct Case {
        std::string body;
        VerifyError error;
    } cases[] = {
        {"{\"schema\":1", VerifyError::with_item(22, "not JSON")},
        {std::string(2'097'153, ' '), VerifyError::with_item(22, "not JSON")},
        {std::string(40, '[') + std::string(40, ']'), VerifyError::with_item(22, "not JSON")},
        {"\xff", VerifyError::with_item(22, "not JSON")},
        {"[1]", VerifyError::with_item(22, "not an object")},
        {R"("text")", VerifyError::with_item(22, "not an object")},
    };
    // Each body is signed as it is, so the failure comes from reading it. Forty nested arrays are
    // balanced JSON and are refused for their depth.
    for (const auto& c : cases) EXPECT_EQ(check(c.body, id, releaser.sign(c.body)), c.error) << c.body.substr(0, 20);

    // The id of the retired releaser is trusted, yet 25 results because the text must name the key
    // that signed it. For schema, a whole number other than 1 gives 26, while a missing, textual
    // or fractional value gives 22 with the name.
    struct Member_case {
        const char* name;
        std::optional<Value> value;
        VerifyError error;
    } members[] = {
        {"purpose", Value("veskarn-ui/addons/v1"), VerifyError::of(23)},
        {"purpose", std::nullopt, VerifyError::of(23)},
        {"environment", Value("local"), VerifyError::of(24)},
        {"keyId", Value(retired_releaser.entry.key_id), VerifyError::of(25)},
        {"schema", Value(2), VerifyError::of(26)},
        {"schema", Value(0), VerifyError::of(26)},
        {"schema", Value("1"), VerifyError::with_item(22, "schema")},
        {"schema", Value(1.5), VerifyError::with_item(22, "schema")},
        {"schema", std::nullopt, VerifyError::with_item(22, "schema")},
    };
    for (const auto& c : members) {
        auto d = document();
        if (c.value) {
            set(d, c.name, *c.value);
        } else {
            drop(d, c.name);
        }
        auto result = snapshot(d);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name << " kind " << int(result.error().kind);
    }
}

TEST_F(VerifyTest, EveryCutOrBentStatementIsRefusedCleanly) {
    // Signed as they are, so each one reaches the reader behind the signature check.
    const std::string statement_text = veskarn_core::json::canonical(Value(statement()));
    const std::string document_text = veskarn_core::json::canonical(Value(document()));
    // Stops before the full length, so each cut lacks at least the closing brace and can never be
    // a whole object.
    for (std::size_t n = 0; n < statement_text.size(); ++n) {
        const std::string cut = statement_text.substr(0, n);
        auto r = veskarn_core::verify::verify_attestation(keys, cut, attester.entry.key_id, attester.sign(cut), "x", kIssued);
        EXPECT_FALSE(r.has_value()) << cut;
        std::string bent = statement_text;
        // Flipping this bit changes the case of a letter, as 'r' to 'R', and turns a quote or
        // digit into a control character: '4' (0x34) becomes 0x14.
        bent[n] = static_cast<char>(bent[n] ^ 0x20);
        // Some bends still make a good statement (the case of a letter in a value); the others
        // must end in one of the numbered failures.
        r = veskarn_core::verify::verify_attestation(keys, bent, attester.entry.key_id, attester.sign(bent), "x", kIssued);
        if (!r) {
            // Kinds below 8 concern the key and the signature, which are good here, so one of
            // those would mean the text was not what failed.
            EXPECT_GE(r.error().kind, 8);
            EXPECT_LE(r.error().kind, 16);
        }
    }
    for (std::size_t n = 0; n < document_text.size(); ++n) {
        const std::string cut = document_text.substr(0, n);
        EXPECT_FALSE(snapshot(cut).has_value()) << cut;
    }
}

TEST_F(VerifyTest, SmallOrderKeysNeverVerify) {
    // The identity point as key, R = identity and S = 0: a lax verifier accepts this for every
    // message, since S·B = R + h·A holds trivially.
    KeyEntry weak;
    weak.public_key.fill(0);
    // A point is encoded as its y coordinate in little-endian order, and the identity has y = 1,
    // hence a first byte of 1 and zeros after it.
    weak.public_key[0] = 1;
    weak.key_id = veskarn_core::keys::key_id_of("release", Environment::Production, weak.public_key);
    weak.status = Status::Active;
    // The key is listed as active under its proper id, so lookup and status pass and 21 can come
    // only from the signature check.
    keys.release.push_back(weak);
    std::uint8_t sig[64] = {};
    sig[0] = 1;
    auto d = document();
    set(d, "keyId", weak.key_id);
    const std::string text = veskarn_core::json::canonical(Value(d));
    auto result = veskarn_core::verify::verify_snapshot(keys, text, weak.key_id, base64(sig, 64), "veskarn-ui/release/v1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, 21);
}

TEST(Ed25519, EveryConformanceVectorGivesItsExpectedResult) {
    const std::string text = veskarn_test::read_file(veskarn_test::conformance_dir() / "ed25519" / "ed25519_test.json");
    auto suite = veskarn_core::json::parse(text);
    ASSERT_TRUE(suite.has_value());
    auto unhex = [](std::string_view hex) {
        std::vector<std::uint8_t> out(hex.size() / 2);
        // An empty message is a valid vector; it needs no decoding, and the empty vector may have
        // a null data pointer.
        if (hex.empty()) return out;
        std::size_t n = 0;
        EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &n, nullptr), 0);
        out.resize(n);
        return out;
    };
    int checked = 0;
    for (const Value& group : *suite->get("testGroups")->as_array()) {
        const auto pk = unhex(*group.get("publicKey")->get("pk")->as_str());
        ASSERT_EQ(pk.size(), 32u);
        for (const Value& test : *group.get("tests")->as_array()) {
            const auto msg = unhex(*test.get("msg")->as_str());
            const auto sig = unhex(*test.get("sig")->as_str());
            const auto expected = *test.get("result")->as_str();
            // The comparison below knows only valid and not valid, so a vector with a third result
            // must stop the test instead of counting as invalid.
            ASSERT_NE(expected, "acceptable");
            bool valid = false;
            // Signature has a fixed size of 64 bytes, so a vector of another length cannot be
            // passed on and counts as invalid.
            if (sig.size() == 64) {
                veskarn_core::verify::Signature s{};
                std::copy(sig.begin(), sig.end(), s.begin());
                std::span<const std::uint8_t, 32> key(pk.data(), 32);
                valid = veskarn_core::verify::ed25519_verify(
                    key, s, std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
            }
            EXPECT_EQ(valid, expected == "valid") << "tcId " << test.get("tcId")->as_safe_integer().value_or(-1);
            ++checked;
        }
    }
    // Compares with the count stated in the file, so a loop that skipped groups or found none
    // cannot pass unnoticed.
    EXPECT_EQ(checked, suite->get("numberOfTests")->as_safe_integer());
}

TEST(Channels, NamesAreExact) {
    using veskarn_core::verify::Channel;
    using veskarn_core::verify::channel_named;
    EXPECT_EQ(channel_named("stable"), Channel::Stable);
    EXPECT_EQ(channel_named("beta"), Channel::Beta);
    EXPECT_EQ(channel_named("Beta"), std::nullopt);
    // The call to name has no namespace; it is found through the namespace of its Channel
    // argument.
    EXPECT_EQ(name(Channel::Beta), "beta");
    EXPECT_EQ(name(Channel::Stable), "stable");
}

}  // namespace
