/*
 * Checks how a JSON text of signing keys becomes release and attestation lists for one
 * environment, and which texts are refused with which messages. Small helpers build the input from
 * the inside out: a fresh key pair, its base64 text, a key object, then a whole document handed to
 * TrustedKeys::from_embedded. Tests of refusals compare the complete message list, so a missing,
 * extra or reordered message fails them. Keys are random on each run, so expected IDs are computed
 * with key_id_of or from the digest rather than written out.
 */
#include "keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "config.hpp"

namespace {

using veskarn_core::keys::Environment;
using veskarn_core::keys::key_id_of;
using veskarn_core::keys::KeysError;
using veskarn_core::keys::PublicKey;
using veskarn_core::keys::Status;
using veskarn_core::keys::TrustedKeys;

// Returns the public half of a fresh Ed25519 pair. Nothing here signs, so the secret half is wiped
// before returning. The check is an EXPECT because gtest's ASSERT macros need a function that
// returns void.
PublicKey new_key() {
    PublicKey pk{};
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    EXPECT_EQ(crypto_sign_keypair(pk.data(), sk), 0);
    sodium_memzero(sk, sizeof sk);
    return pk;
}

// Standard alphabet with padding. The length macro counts the terminating NUL, so 32 bytes give a
// buffer of 45 and, once the NUL is dropped, a text of 44 characters ending in one "=".
std::string base64(const std::uint8_t* data, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

// The arguments are pasted in without JSON escaping, so they must hold no quotes, backslashes or
// control characters. They are not checked otherwise, which lets the tests pass bad IDs, keys and
// statuses.
std::string key_object(const std::string& id, const std::string& public_key, const std::string& status) {
    return R"({"keyId":")" + id + R"(","publicKey":")" + public_key + R"(","since":"2026-01-01","status":")" + status + R"("})";
}

// A well-formed key object of a purpose and status.
std::string good_key(const std::string& purpose, const std::string& status, Environment env = Environment::Production) {
    // Each call makes its own key, so two calls with the same arguments give two different keys
    // with different IDs.
    const auto pk = new_key();
    return key_object(key_id_of(purpose, env, pk), base64(pk.data(), pk.size()), status);
}

// Each list argument is the raw inside of a JSON array: key objects already joined with commas, or
// nothing for an empty list.
std::string document(const std::string& env, const std::string& release, const std::string& attestation) {
    return R"({")" + env + R"(":{"release":[)" + release + R"(],"attestation":[)" + attestation + "]}}";
}

// An empty result means the text was accepted, so comparing with a non-empty list also proves the
// refusal.
std::vector<std::string> messages_of(std::string_view text, Environment env = Environment::Production) {
    auto keys = TrustedKeys::from_embedded(text, env);
    if (keys) return {};
    return keys.error().messages;
}

// A document naming no environment at all is accepted as holding no keys, unlike one that names a
// different environment.
TEST(TrustedKeys, AnEmptyDocumentGivesNoKeysAndNoVerification) {
    auto keys = TrustedKeys::from_embedded("{}", Environment::Production);
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(keys->release.empty());
    EXPECT_TRUE(keys->attestation.empty());
    EXPECT_EQ(keys->trusted_release_keys(), 0u);
    EXPECT_EQ(keys->trusted_attestation_keys(), 0u);
    EXPECT_FALSE(keys->verification_available());
}

// Active and upcoming release keys both count as trusted, giving 2, while the revoked attestation
// key stays in its list but counts 0. Without a trusted attestation key, verification is
// unavailable however many release keys there are.
TEST(TrustedKeys, AGoodDocumentGivesBothListsInOrder) {
    const auto a = new_key(), b = new_key(), c = new_key();
    const std::string release = key_object(key_id_of("release", Environment::Preprod, a), base64(a.data(), 32), "active") +
                                "," +
                                key_object(key_id_of("release", Environment::Preprod, b), base64(b.data(), 32), "upcoming");
    const std::string attestation =
        key_object(key_id_of("attestation", Environment::Preprod, c), base64(c.data(), 32), "revoked");
    auto keys = TrustedKeys::from_embedded(document("preprod", release, attestation), Environment::Preprod);
    // The streamed part runs just when the assertion fails; it parses the document again to show
    // the messages.
    ASSERT_TRUE(keys.has_value()) << ::testing::PrintToString(messages_of(document("preprod", release, attestation),
                                                                           Environment::Preprod));
    ASSERT_EQ(keys->release.size(), 2u);
    EXPECT_EQ(keys->release[0].public_key, a);
    EXPECT_EQ(keys->release[0].status, Status::Active);
    EXPECT_EQ(keys->release[1].public_key, b);
    EXPECT_EQ(keys->release[1].status, Status::Upcoming);
    ASSERT_EQ(keys->attestation.size(), 1u);
    EXPECT_EQ(keys->attestation[0].status, Status::Revoked);
    EXPECT_EQ(keys->environment, Environment::Preprod);
    EXPECT_EQ(keys->trusted_release_keys(), 2u);
    EXPECT_EQ(keys->trusted_attestation_keys(), 0u);
    EXPECT_FALSE(keys->verification_available());
}

TEST(TrustedKeys, DocumentsOfTheWrongShapeFail) {
    const std::string alone = "the embedded keys are not production's alone";
    // Both lists hold well-formed keys with matching production IDs, so the environment asked for
    // is what gets this document refused below.
    const std::string lists = document("production", good_key("release", "active"), good_key("attestation", "active"));
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"production":{"release":[],"attestation":[]},"preprod":{"release":[],"attestation":[]}})", alone},
        {R"({"preprod":{"release":[],"attestation":[]}})", alone},
        {"[]", alone},
        {"null", alone},
        {"", "the embedded keys are not JSON: not valid JSON at byte 0"},
        {R"({"production":{}} x)", "the embedded keys are not JSON: not valid JSON at byte 18"},
    };
    // Text that is not JSON carries the parser's own offset: the closing brace of the last case is
    // byte 16, the space byte 17, and the stray x byte 18.
    for (const auto& c : cases) EXPECT_EQ(messages_of(c.text), std::vector<std::string>{c.message}) << c.text;
    // A production key list under a preprod build is not the preprod build's.
    EXPECT_EQ(messages_of(lists, Environment::Preprod),
              std::vector<std::string>{"the embedded keys are not preprod's alone"});
}

// Each case puts one bad release key beside a good attestation key, so exactly one message is due.
// The status is judged first, then the public key, then the ID: "k1" never matches its key, yet
// that is reported just when the other two are in order.
TEST(TrustedKeys, EveryBadKeyIsNamed) {
    const auto pk = new_key();
    const std::string b64 = base64(pk.data(), 32);
    const auto short_key = new_key();
    // 31 bytes also encode to 44 characters, ending in "==" instead of "=", so the length of the
    // text can't tell this key from a full one.
    const std::string b64_31 = base64(short_key.data(), 31);
    std::string unpadded = b64;
    unpadded.pop_back();
    // The last character before "=" carries two bits that must be zero.
    std::string trailing_bits = b64;
    // A 32-byte key leaves four data bits for character 42, so its value is a multiple of four. B
    // is 1 and C is 2, so either sets a spare bit.
    trailing_bits[42] = trailing_bits[42] == 'B' ? 'C' : 'B';
    const std::string att = good_key("attestation", "active");
    struct Case {
        std::string release;
        std::string message;
    } cases[] = {
        {key_object("k1", b64, "Active"), "production: k1 has no valid status"},
        {key_object("k1", b64_31, "active"), "production: k1 has a malformed public key"},
        {key_object("k1", unpadded, "active"), "production: k1 has a malformed public key"},
        {key_object("k1", trailing_bits, "active"), "production: k1 has a malformed public key"},
        {key_object("k1", b64, "active"), "production: k1 does not match its public key"},
        {key_object(key_id_of("release", Environment::Preprod, pk), b64, "active"),
         "production: " + key_id_of("release", Environment::Preprod, pk) + " does not match its public key"},
        {key_object(key_id_of("attestation", Environment::Production, pk), b64, "active"),
         "production: " + key_id_of("attestation", Environment::Production, pk) + " does not match its public key"},
        {R"({"publicKey":")" + b64 + R"(","status":"gone"})", "production: (no ID) has no valid status"},
        {R"({"publicKey":")" + b64 + R"(","status":"active"})", "production: (no ID) does not match its public key"},
        {R"({"keyId":7,"publicKey":")" + b64 + R"(","status":"active"})", "production: (no ID) does not match its public key"},
        {R"("release-production-000000000000")", "production: (no ID) has no valid status"},
        {R"({"keyId":"k2","publicKey":5,"status":"retired"})", "production: k2 has a malformed public key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messages_of(document("production", c.release, att)), std::vector<std::string>{c.message}) << c.release;
    }
}

// A list of the wrong type is reported like an absent one, and a fault in one list doesn't stop
// the other from being examined.
TEST(TrustedKeys, ActiveKeysAndMissingListsAreCollectedTogether) {
    EXPECT_EQ(messages_of(document("production", good_key("release", "active") + "," + good_key("release", "active"),
                                   good_key("attestation", "active"))),
              std::vector<std::string>{"production: more than one active release key"});
    // One active key may stand beside an upcoming one; the limit is on active keys alone.
    EXPECT_TRUE(messages_of(document("production", good_key("release", "active") + "," + good_key("release", "upcoming"),
                                     good_key("attestation", "active")))
                    .empty());
    EXPECT_EQ(messages_of(R"({"production":{"release":[)" + good_key("release", "active") + "]}}"),
              std::vector<std::string>{"production: no attestation key list"});
    EXPECT_EQ(messages_of(R"({"production":{"release":{},"attestation":5}})"),
              (std::vector<std::string>{"production: no release key list", "production: no attestation key list"}));
    EXPECT_EQ(messages_of(R"({"production":[]})"),
              (std::vector<std::string>{"production: no release key list", "production: no attestation key list"}));
    // Problems of both lists, in the order found.
    EXPECT_EQ(messages_of(document("production", key_object("r", "x", "active") + "," + key_object("s", "x", "bad"),
                                   good_key("attestation", "active") + "," + good_key("attestation", "active"))),
              (std::vector<std::string>{"production: r has a malformed public key", "production: s has no valid status",
                                        "production: more than one active attestation key"}));
}

// A retired key still counts for release but not for attestation, whereas an upcoming attestation
// key does count. Verification needs at least one trusted key of each purpose, so just the last
// pairing, retired release with upcoming attestation, makes it available.
TEST(TrustedKeys, RetiredAndRevokedKeysCountAsThePartSays) {
    auto keys = TrustedKeys::from_embedded(
        document("production", good_key("release", "retired"), good_key("attestation", "retired")), Environment::Production);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->trusted_release_keys(), 1u);
    EXPECT_EQ(keys->trusted_attestation_keys(), 0u);
    EXPECT_FALSE(keys->verification_available());

    keys = TrustedKeys::from_embedded(
        document("production", good_key("release", "revoked"), good_key("attestation", "upcoming")), Environment::Production);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->trusted_release_keys(), 0u);
    EXPECT_EQ(keys->trusted_attestation_keys(), 1u);
    EXPECT_FALSE(keys->verification_available());

    keys = TrustedKeys::from_embedded(
        document("production", good_key("release", "retired"), good_key("attestation", "upcoming")), Environment::Production);
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(keys->verification_available());
}

// The outermost brace closes at the last character, so every shorter prefix is incomplete JSON.
// The whole text is accepted first, to show that the cut is what causes each refusal.
TEST(TrustedKeys, EveryCutDocumentFails) {
    const std::string whole = document("production", good_key("release", "active"), good_key("attestation", "active"));
    ASSERT_TRUE(TrustedKeys::from_embedded(whole, Environment::Production).has_value());
    for (std::size_t n = 0; n < whole.size(); ++n) {
        auto keys = TrustedKeys::from_embedded(whole.substr(0, n), Environment::Production);
        ASSERT_FALSE(keys.has_value()) << n;
        EXPECT_FALSE(keys.error().messages.empty());
    }
}

TEST(TrustedKeys, KeyIdsAreThePurposeTheEnvironmentAndTheDigestsStart) {
    // The ID is rebuilt here from SHA-256 without key_id_of: the first 6 digest bytes give 12 hex
    // digits, and the 13th place in the buffer is for the NUL.
    const auto pk = new_key();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, pk.data(), pk.size());
    char hex[13];
    sodium_bin2hex(hex, sizeof hex, digest, 6);
    EXPECT_EQ(key_id_of("release", Environment::Production, pk), std::string("release-production-") + hex);
    EXPECT_EQ(key_id_of("attestation", Environment::Local, pk), std::string("attestation-local-") + hex);
}

// Uses the key text and environment compiled into this build, so a build configured with keys that
// from_embedded refuses fails here with its messages.
TEST(TrustedKeys, TheBuildsOwnDocumentIsAccepted) {
    auto keys = TrustedKeys::from_embedded(veskarn_core::config::trusted_keys, veskarn_core::addresses::built_environment());
    ASSERT_TRUE(keys.has_value()) << ::testing::PrintToString(keys.error().messages);
}

}  // namespace
