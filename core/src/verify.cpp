/*
 * Turns signed JSON text into usable data only after a key lookup, a key status check, signature
 * decoding and an Ed25519 check have passed, in that order. Both verify functions run the
 * signature check over the raw bytes received and parse them only afterwards, so no field of a
 * text with a bad signature is ever read. The signed fields must then agree with the environment
 * of the key set and with the key ID the caller presented. The first check that fails decides the
 * error returned, and no state is kept between calls.
 */
#include "verify.hpp"

#include <sodium.h>

#include "base64.hpp"
#include "json.hpp"
#include "time.hpp"

namespace veskarn_core::verify {
namespace {

// In milliseconds, so five minutes between issuedAt and expiresAt; exactly 300,000 still passes.
constexpr std::int64_t kMaxLifetime = 300'000;
// Two minutes, allowed on both sides of the validity window, and only for statements without a
// nonce.
constexpr std::int64_t kClockSlack = 120'000;

// The pointer leads into the caller's list and holds only while that list is unchanged. With
// duplicate IDs the first entry wins.
const keys::KeyEntry* find(const std::vector<keys::KeyEntry>& list, std::string_view key_id) {
    for (const auto& entry : list) {
        if (entry.key_id == key_id) return &entry;
    }
    return nullptr;
}

bool member_equals(const json::Value& object, std::string_view member, std::string_view expected) {
    const json::Value* v = object.get(member);
    if (v == nullptr) return false;
    const auto text = v->as_str();
    return text && *text == expected;
}

// A missing member and one that is no string both give nothing. The result is a view, so
// verify_attestation copies what it keeps into a Statement before the parsed value goes away.
std::optional<std::string_view> string_member(const json::Value& object, std::string_view member) {
    const json::Value* v = object.get(member);
    return v != nullptr ? v->as_str() : std::nullopt;
}

// Clock values come from outside; sums saturate instead of overflowing.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // A sum overflows only when both terms have the same sign, so the sign of b alone tells which
    // end was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}
std::int64_t sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // Here the direction is reversed: taking away a negative b can only overflow upwards, so 0
    // minus INT64_MIN gives INT64_MAX.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace

std::string_view name(Channel channel) noexcept { return channel == Channel::Beta ? "beta" : "stable"; }

std::optional<Channel> channel_named(std::string_view text) noexcept {
    if (text == "stable") return Channel::Stable;
    if (text == "beta") return Channel::Beta;
    return std::nullopt;
}

std::optional<Signature> decode_signature(std::string_view text) {
    // sodium_init may be called repeatedly and returns 1 when the library is already set up, so
    // only a negative result is a failure.
    if (sodium_init() < 0) return std::nullopt;
    Signature signature{};
    if (!base64::decode_exact(text, signature)) return std::nullopt;
    return signature;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> key, const Signature& signature, std::string_view message) {
    if (sodium_init() < 0) return false;
    // libsodium's verification is the strict one, but the key is also checked on its own so a
    // weaker library build could not let a small-order or non-canonical key through.
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return false;
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

std::expected<Statement, VerifyError> verify_attestation(const keys::TrustedKeys& keys, std::string_view statement,
                                                         std::string_view key_id, std::string_view signature,
                                                         std::optional<std::string_view> nonce, std::int64_t now) {
    const keys::KeyEntry* key = find(keys.attestation, key_id);
    if (key == nullptr) return std::unexpected(VerifyError::of(4));
    // Only these two statuses are refused; a key in any other status goes on to the signature
    // check.
    if (key->status == keys::Status::Retired || key->status == keys::Status::Revoked) {
        return std::unexpected(VerifyError::with_status(key->status));
    }
    const auto decoded = decode_signature(signature);
    if (!decoded) return std::unexpected(VerifyError::of(6));
    if (!ed25519_verify(key->public_key, *decoded, statement)) return std::unexpected(VerifyError::of(7));

    if (!json::is_canonical(statement)) return std::unexpected(VerifyError::of(8));
    auto parsed = json::parse(statement);
    if (!parsed) return std::unexpected(VerifyError::of(8));
    const json::Value& s = *parsed;

    // Keeps a text that the same key signed for another use from passing as an attestation.
    if (!member_equals(s, "purpose", "veskarn-ui/channel-attestation/v1")) return std::unexpected(VerifyError::of(10));
    if (!member_equals(s, "environment", addresses::name(keys.environment))) return std::unexpected(VerifyError::of(11));
    // The key_id argument came beside the signed text, not inside it; this ties the two together.
    if (!member_equals(s, "keyId", key_id)) return std::unexpected(VerifyError::of(12));

    const auto issued_text = string_member(s, "issuedAt");
    if (!issued_text) return std::unexpected(VerifyError::with_item(9, "issuedAt"));
    const auto expires_text = string_member(s, "expiresAt");
    if (!expires_text) return std::unexpected(VerifyError::with_item(9, "expiresAt"));
    const auto issued = time::parse_utc(*issued_text);
    const auto expires = time::parse_utc(*expires_text);
    // The order test runs before the subtraction, so the lifetime compared is positive. Issued at
    // 1,000,000, an expiry of 1,300,000 passes, while 1,300,001 or 1,000,000 gives kind 13.
    if (!issued || !expires || *issued >= *expires || *expires - *issued > kMaxLifetime) {
        return std::unexpected(VerifyError::of(13));
    }

    // Without a nonce this stays the signed expiry, with no slack added, so it may already lie up
    // to 120,000 behind now. With a nonce it moves by now minus issued: issued 1,000,000, expires
    // 1,200,000 and now 5,000,000 give 5,200,000, the signed lifetime of 200,000 counted from now.
    std::int64_t valid_until = *expires;
    if (const json::Value* n = s.get("nonce")) {
        const auto text = n->as_str();
        // A statement that carries a nonce is also refused when the caller passed none to compare
        // it with.
        if (!text || !nonce || *text != *nonce) return std::unexpected(VerifyError::of(16));
        // Bound to this request: its own lifetime counts from the time of checking, whatever
        // the computer's clock says.
        valid_until = add(*expires, sub(now, *issued));
    } else {
        // Both limits are inclusive: issued at 1,000,000, a clock at 880,000 is accepted and one
        // at 879,999 is too early.
        if (now < *issued - kClockSlack) return std::unexpected(VerifyError::of(14));
        if (now > *expires + kClockSlack) return std::unexpected(VerifyError::of(15));
    }

    // These members must be present as strings, but their content is passed on as signed; channel
    // stays text and does not go through channel_named.
    const auto flavor = string_member(s, "flavor");
    if (!flavor) return std::unexpected(VerifyError::with_item(9, "flavor"));
    const auto channel = string_member(s, "channel");
    if (!channel) return std::unexpected(VerifyError::with_item(9, "channel"));
    const auto digest = string_member(s, "releaseSha256");
    if (!digest) return std::unexpected(VerifyError::with_item(9, "releaseSha256"));
    const json::Value* release_value = s.get("release");
    const auto release = release_value != nullptr ? release_value->as_safe_integer() : std::nullopt;
    if (!release) return std::unexpected(VerifyError::with_item(9, "release"));

    return Statement{std::string(*flavor), std::string(*channel), std::string(*digest), *release, valid_until};
}

std::expected<json::Value, VerifyError> verify_snapshot(const keys::TrustedKeys& keys, std::string_view document,
                                                        std::string_view key_id, std::string_view signature,
                                                        std::string_view purpose) {
    if (key_id.empty() || signature.empty()) return std::unexpected(VerifyError::of(17));
    const keys::KeyEntry* key = find(keys.release, key_id);
    if (key == nullptr) return std::unexpected(VerifyError::of(18));
    // Unlike for attestations, a retired key still verifies here; only revocation ends its use.
    if (key->status == keys::Status::Revoked) return std::unexpected(VerifyError::of(19));
    const auto decoded = decode_signature(signature);
    if (!decoded) return std::unexpected(VerifyError::of(20));
    if (!ed25519_verify(key->public_key, *decoded, document)) return std::unexpected(VerifyError::of(21));

    auto parsed = json::parse(document);
    if (!parsed) return std::unexpected(VerifyError::with_item(22, "not JSON"));
    if (!parsed->is_object()) return std::unexpected(VerifyError::with_item(22, "not an object"));
    const json::Value& d = *parsed;
    if (!member_equals(d, "purpose", purpose)) return std::unexpected(VerifyError::of(23));
    if (!member_equals(d, "environment", addresses::name(keys.environment))) return std::unexpected(VerifyError::of(24));
    if (!member_equals(d, "keyId", key_id)) return std::unexpected(VerifyError::of(25));
    const json::Value* schema_value = d.get("schema");
    const auto schema = schema_value != nullptr ? schema_value->as_safe_integer() : std::nullopt;
    // A schema that is missing or no safe integer is a malformed document, kind 22; a readable
    // number other than 1 is kind 26.
    if (!schema) return std::unexpected(VerifyError::with_item(22, "schema"));
    if (*schema != 1) return std::unexpected(VerifyError::of(26));
    // d refers to the value moved out here, so nothing may read it after this point.
    return std::move(*parsed);
}

}  // namespace veskarn_core::verify
