/*
 * Encrypts and decrypts single messages with AES-256-GCM through OpenSSL's EVP interface, and
 * makes the random key for it. Both directions share one layout, the encrypted bytes with the tag
 * behind them, so what seal returns goes straight into open under the same key and nonce. No state
 * is kept between calls: each has its own cipher context, freed on every return.
 */
#include "frame.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace veskarn_ui::frame {

namespace {
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}

std::optional<Key> new_key() {
    Key key{};
    // Only a return of 1 is success; otherwise the zeroed array must not pass as a key.
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    return key;
}

std::expected<std::string, OpenError> open(const Key& key, std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> ciphertext) {
    if (nonce.size() != nonce_bytes) return std::unexpected(OpenError::nonce_length);
    if (ciphertext.size() < tag_bytes) return std::unexpected(OpenError::too_short);
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected(OpenError::not_authentic);
    // 21 bytes are 5 encrypted bytes and the tag; exactly 16 are an empty message.
    std::size_t body = ciphertext.size() - tag_bytes;
    std::string plain(body, '\0');
    int n = 0, tail = 0;
    // The cipher must be set before the nonce length, and that before the key and nonce. Update
    // already writes plaintext, but the tag is compared only in Final, so nothing may be returned
    // before the whole chain succeeds.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_bytes), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, ciphertext.data(),
                                static_cast<int>(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_bytes),
                                  const_cast<std::uint8_t*>(ciphertext.data() + body)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
    if (!ok) return std::unexpected(OpenError::not_authentic);
    plain.resize(static_cast<std::size_t>(n + tail));
    return plain;
}

// The nonce must never repeat under one key, and open accepts only 12 bytes.
std::string seal(const Key& key, std::span<const std::uint8_t> nonce, std::string_view plain) {
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::string out(plain.size() + tag_bytes, '\0');
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    // The tag exists only after Final.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_bytes),
                        reinterpret_cast<unsigned char*>(out.data()) + plain.size());
    return out;
}

}  // namespace veskarn_ui::frame
