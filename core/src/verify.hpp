#pragma once

// Checks of what the catalog signs: channel attestations (short-lived, signed with an
// attestation key) and signed documents (signed with a release key), both in strict Ed25519.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "keys.hpp"

namespace veskarn_core::json {
class Value;
}

namespace veskarn_core::verify {

enum class Channel : std::uint8_t { Stable = 0, Beta = 1 };

// "stable" or "beta".
std::string_view name(Channel channel) noexcept;
std::optional<Channel> channel_named(std::string_view text) noexcept;

// A verified channel attestation.
struct Statement {
    std::string flavor;
    std::string channel;
    std::string release_sha256;
    std::int64_t release = 0;
    std::int64_t valid_until = 0;  // ms since 1970
};

// Why something signed was not accepted. Kinds are numbered 0 to 34; some carry an item name
// (a fixed text: kinds 2, 9, 22, 34), a key status (kind 5) or an owned text (kinds 32, 33).
struct VerifyError {
    std::uint8_t kind = 0;
    std::string_view item;
    keys::Status status = keys::Status::Upcoming;
    std::string text;

    static VerifyError of(std::uint8_t kind) { return VerifyError{kind, {}, keys::Status::Upcoming, {}}; }
    static VerifyError with_item(std::uint8_t kind, std::string_view item) {
        return VerifyError{kind, item, keys::Status::Upcoming, {}};
    }
    static VerifyError with_status(keys::Status status) { return VerifyError{5, {}, status, {}}; }
    static VerifyError with_text(std::uint8_t kind, std::string text) {
        return VerifyError{kind, {}, keys::Status::Upcoming, std::move(text)};
    }

    friend bool operator==(const VerifyError&, const VerifyError&) = default;
};

using Signature = std::array<std::uint8_t, 64>;

// Padded standard base64 in canonical form decoding to exactly 64 bytes.
std::optional<Signature> decode_signature(std::string_view text);

// Strict Ed25519: also refuses small-order keys and signature points, and non-canonical
// encodings of the key, the point R and the scalar S.
bool ed25519_verify(std::span<const std::uint8_t, 32> key, const Signature& signature, std::string_view message);

// Checks a channel attestation presented with `key_id` and `signature` against the trusted
// attestation keys, the request's nonce and the current time `now` (ms since 1970).
std::expected<Statement, VerifyError> verify_attestation(const keys::TrustedKeys& keys, std::string_view statement,
                                                         std::string_view key_id, std::string_view signature,
                                                         std::optional<std::string_view> nonce, std::int64_t now);

// Checks a signed document against the trusted release keys and its expected purpose; gives the
// parsed document.
std::expected<json::Value, VerifyError> verify_snapshot(const keys::TrustedKeys& keys, std::string_view document,
                                                        std::string_view key_id, std::string_view signature,
                                                        std::string_view purpose);

}  // namespace veskarn_core::verify
