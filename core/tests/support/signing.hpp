#pragma once

// Ed25519 signing keys made at test time, for statements and documents that the verification
// code must accept or refuse. Never committed, never written to disk.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keys.hpp"

namespace veskarn_test {

// Padded standard base64, as signatures are written.
std::string base64(std::span<const std::uint8_t> bytes);

// A signing key and its entry as the trusted keys hold it ("release" or "attestation").
class Signer {
public:
    explicit Signer(std::string_view purpose,
                    veskarn_core::keys::Status status = veskarn_core::keys::Status::Active,
                    veskarn_core::keys::Environment environment = veskarn_core::keys::Environment::Production);
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // The signature of the exact bytes, as base64 text.
    std::string sign(std::string_view text) const;

    veskarn_core::keys::KeyEntry entry;

private:
    unsigned char secret_[64];
};

}  // namespace veskarn_test
