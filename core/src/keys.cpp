/*
 * Turns an embedded JSON document into two lists of public keys, keeping a key only when the id
 * written beside it can be recomputed from its bytes. TrustedKeys::from_embedded parses the text,
 * checks that its one top-level member is the wanted environment, and runs entries once for each
 * purpose. Both runs append to one message list, and a single message rejects the whole document.
 * The counting methods work on the finished lists by status alone and check no ids again.
 */
#include "keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "base64.hpp"
#include "hash.hpp"
#include "json.hpp"

namespace veskarn_core::keys {
namespace {

std::optional<Status> status_named(std::string_view text) {
    if (text == "upcoming") return Status::Upcoming;
    if (text == "active") return Status::Active;
    if (text == "retired") return Status::Retired;
    if (text == "revoked") return Status::Revoked;
    return std::nullopt;
}

// Padded standard base64 of exactly 32 bytes; libsodium refuses missing padding, stray
// characters and non-zero trailing bits.
std::optional<PublicKey> decode_key(std::string_view text) {
    // sodium_init may be called again for each key: it returns 1 once the library is set up, and
    // only a negative result is a failure. That failure reaches entries as a missing key, so it is
    // reported as a malformed one.
    if (sodium_init() < 0) return std::nullopt;
    PublicKey key{};
    if (!base64::decode_exact(text, key)) return std::nullopt;
    return key;
}

}  // namespace

std::string key_id_of(std::string_view purpose, Environment environment, std::span<const std::uint8_t, 32> key) {
    const hash::Digest digest =
        hash::sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    // Purpose and environment are part of the id, so an entry copied into the other purpose's list
    // no longer matches its key. The six digest bytes give twelve hex digits.
    std::string id(purpose);
    id += '-';
    id += name(environment);
    id += '-';
    id += hash::hex(std::span<const std::uint8_t>(digest.data(), 6));
    return id;
}

std::vector<KeyEntry> entries(const json::Value& environment_object, std::string_view purpose, Environment environment,
                              std::vector<std::string>& messages) {
    const std::string env(name(environment));
    std::vector<KeyEntry> list;
    const json::Value* array_value = environment_object.get(purpose);
    const json::Array* array = array_value != nullptr ? array_value->as_array() : nullptr;
    // A missing list and a value that is not an array end here alike. An empty array passes and
    // gives an empty list without a message.
    if (array == nullptr) {
        messages.push_back(env + ": no " + std::string(purpose) + " key list");
        return list;
    }
    for (const json::Value& element : *array) {
        // get gives nothing for an element that is not an object, so such an element runs through
        // these lookups without harm and is reported below as "(no ID)".
        const json::Value* id_value = element.get("keyId");
        const std::optional<std::string_view> id = id_value != nullptr ? id_value->as_str() : std::nullopt;
        const std::string display = id ? std::string(*id) : std::string("(no ID)");

        std::optional<Status> status;
        if (const json::Value* s = element.get("status")) {
            if (auto text = s->as_str()) status = status_named(*text);
        }
        std::optional<PublicKey> key;
        if (const json::Value* k = element.get("publicKey")) {
            if (auto text = k->as_str()) key = decode_key(*text);
        }

        // The first failing test decides, so an element adds at most one message. The key must be
        // tested before the id, which is computed from *key.
        if (!element.is_object() || !status) {
            messages.push_back(env + ": " + display + " has no valid status");
        } else if (!key) {
            messages.push_back(env + ": " + display + " has a malformed public key");
        } else if (!id || *id != key_id_of(purpose, environment, *key)) {
            messages.push_back(env + ": " + display + " does not match its public key");
        } else {
            list.push_back(KeyEntry{std::string(*id), *key, *status});
        }
    }
    // Only accepted entries are counted. Having no active key is allowed.
    const auto active = std::count_if(list.begin(), list.end(), [](const KeyEntry& e) { return e.status == Status::Active; });
    if (active >= 2) messages.push_back(env + ": more than one active " + std::string(purpose) + " key");
    return list;
}

std::expected<TrustedKeys, KeysError> TrustedKeys::from_embedded(std::string_view text, Environment environment) {
    auto parsed = json::parse_with(text, json::kMaxBytes, json::kMaxDepth);
    if (!parsed) return std::unexpected(KeysError{{"the embedded keys are not JSON: " + parsed.error().display()}});

    TrustedKeys keys;
    keys.environment = environment;
    const json::Object* top = parsed->as_object();
    // An empty object is a valid document without keys: both lists stay empty and
    // verification_available gives false.
    if (top != nullptr && top->empty()) return keys;
    // The size test must come before the access to the first member.
    if (top == nullptr || top->size() != 1 || (*top)[0].name != name(environment)) {
        return std::unexpected(KeysError{{"the embedded keys are not " + std::string(name(environment)) + "'s alone"}});
    }
    std::vector<std::string> messages;
    keys.release = entries((*top)[0].value, "release", environment, messages);
    keys.attestation = entries((*top)[0].value, "attestation", environment, messages);
    if (!messages.empty()) return std::unexpected(KeysError{std::move(messages)});
    return keys;
}

std::size_t TrustedKeys::trusted_release_keys() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(release.begin(), release.end(), [](const KeyEntry& e) { return e.status != Status::Revoked; }));
}

std::size_t TrustedKeys::trusted_attestation_keys() const noexcept {
    // Unlike for release keys, a retired key does not count here: with one retired key in each
    // list the counts are 1 and 0.
    return static_cast<std::size_t>(std::count_if(attestation.begin(), attestation.end(), [](const KeyEntry& e) {
        return e.status == Status::Upcoming || e.status == Status::Active;
    }));
}

bool TrustedKeys::verification_available() const noexcept {
    return trusted_release_keys() > 0 && trusted_attestation_keys() > 0;
}

}  // namespace veskarn_core::keys
