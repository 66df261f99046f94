#pragma once

// The Ed25519 public keys built into the program: which keys may sign release documents and
// which may sign channel attestations, checked once at start-up against their ids.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addresses.hpp"

namespace veskarn_core::json {
class Value;
}

namespace veskarn_core::keys {

using Environment = addresses::Environment;

enum class Status : std::uint8_t { Upcoming = 0, Active = 1, Retired = 2, Revoked = 3 };

using PublicKey = std::array<std::uint8_t, 32>;

struct KeyEntry {
    std::string key_id;
    PublicKey public_key{};
    Status status = Status::Upcoming;
};

// Every problem of a keys document, in the order found.
struct KeysError {
    std::vector<std::string> messages;
};

struct TrustedKeys {
    std::vector<KeyEntry> release;      // sign release and add-on list documents
    std::vector<KeyEntry> attestation;  // sign channel attestations
    Environment environment = Environment::Production;

    // Reads the embedded document for the environment; any problem fails it as a whole.
    static std::expected<TrustedKeys, KeysError> from_embedded(std::string_view text, Environment environment);

    // Release keys that are not revoked.
    std::size_t trusted_release_keys() const noexcept;
    // Attestation keys that are upcoming or active.
    std::size_t trusted_attestation_keys() const noexcept;
    // Both counts are non-zero.
    bool verification_available() const noexcept;
};

// The key list of one purpose ("release" or "attestation") of the environment's object;
// problems are appended to `messages`.
std::vector<KeyEntry> entries(const json::Value& environment_object, std::string_view purpose, Environment environment,
                              std::vector<std::string>& messages);

// purpose "-" environment "-" the first 6 bytes of the key's SHA-256 in lower-case hex.
std::string key_id_of(std::string_view purpose, Environment environment, std::span<const std::uint8_t, 32> key);

}  // namespace veskarn_core::keys
