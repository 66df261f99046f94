#include "hash.hpp"

#include <sodium.h>

#include <limits>

namespace veskarn_core::hash {

static_assert(sizeof(crypto_hash_sha256_state) <= 128);
static_assert(alignof(crypto_hash_sha256_state) <= 16);
static_assert(crypto_hash_sha256_BYTES == std::tuple_size_v<Digest>);

namespace {

constexpr char kDigits[] = "0123456789abcdef";

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::span<const std::uint8_t> as_bytes(std::string_view s) { return {bytes_of(s), s.size()}; }

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

Digest sha256(std::string_view bytes) {
    Digest d;
    crypto_hash_sha256(d.data(), bytes_of(bytes), bytes.size());
    return d;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Digest d;
    crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
    return hex(d);
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string hex(std::string_view bytes) { return hex(as_bytes(bytes)); }

std::optional<Digest> parse_sha256(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    for (char c : text)
        if (nibble(c) < 0) return std::nullopt;
    Digest d;
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return d;
}

StreamingHash::StreamingHash(const Digest& expected_digest, std::uint64_t expected_size)
    : expected_digest_(expected_digest), expected_size_(expected_size) {
    crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void StreamingHash::update(std::span<const std::uint8_t> chunk) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - counted_;
    counted_ = chunk.size() > room ? std::numeric_limits<std::uint64_t>::max() : counted_ + chunk.size();
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), chunk.data(), chunk.size());
}

void StreamingHash::update(std::string_view chunk) { update(as_bytes(chunk)); }

std::expected<StreamingHash::Finished, StreamingHash::Mismatch> StreamingHash::finish() && {
    if (counted_ != expected_size_) return std::unexpected(SizeMismatch{expected_size_, counted_});
    Digest d;
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), d.data());
    // Constant time is not needed for a public digest, but it costs nothing.
    if (sodium_memcmp(d.data(), expected_digest_.data(), d.size()) != 0) return std::unexpected(DigestMismatch{});
    return Finished{d, counted_};
}

}  // namespace veskarn_core::hash
