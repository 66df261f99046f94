#include "support/signing.hpp"

#include <sodium.h>

namespace veskarn_test {

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

Signer::Signer(std::string_view purpose, veskarn_core::keys::Status status,
               veskarn_core::keys::Environment environment) {
    static_assert(sizeof secret_ == crypto_sign_SECRETKEYBYTES);
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(entry.public_key.data(), secret_);
    entry.key_id = veskarn_core::keys::key_id_of(purpose, environment, entry.public_key);
    entry.status = status;
}

Signer::~Signer() { sodium_memzero(secret_, sizeof secret_); }

std::string Signer::sign(std::string_view text) const {
    std::uint8_t sig[crypto_sign_BYTES];
    // A real buffer for an empty message: libsodium must not be handed a null pointer.
    static const unsigned char empty = 0;
    const auto* data = text.empty() ? &empty : reinterpret_cast<const unsigned char*>(text.data());
    crypto_sign_detached(sig, nullptr, data, text.size(), secret_);
    return base64(sig);
}

}  // namespace veskarn_test
