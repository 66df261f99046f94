#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace veskarn_core::hash {

// A SHA-256 digest.
using Digest = std::array<std::uint8_t, 32>;

// The digest of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The digest of the bytes.
Digest sha256(std::string_view bytes);

// Each byte as two lower-case hexadecimal digits, in order.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

// The digest written by sha256_hex; upper case, any other length or any other
// character gives nothing.
std::optional<Digest> parse_sha256(std::string_view text);

// The verifying hash of one download or copy: counts and hashes the bytes as they
// arrive, and at the end checks both the size and the digest that were announced.
class StreamingHash {
public:
    struct Finished {
        Digest digest;
        std::uint64_t size;
    };
    struct SizeMismatch {
        std::uint64_t expected;
        std::uint64_t counted;
    };
    struct DigestMismatch {};
    using Mismatch = std::variant<SizeMismatch, DigestMismatch>;

    StreamingHash(const Digest& expected_digest, std::uint64_t expected_size);
    StreamingHash(const StreamingHash& other);
    StreamingHash& operator=(const StreamingHash& other);
    StreamingHash(StreamingHash&& other) noexcept;
    StreamingHash& operator=(StreamingHash&& other) noexcept;
    ~StreamingHash();

    std::uint64_t expected_size() const { return expected_size_; }
    std::uint64_t counted() const { return counted_; }

    // The owner refuses a chunk that would run past the expected size before
    // calling this; the count saturates instead of wrapping all the same.
    void update(std::span<const std::uint8_t> chunk);
    void update(std::string_view chunk);

    // A wrong size is reported before, and instead of, a wrong digest.
    std::expected<Finished, Mismatch> finish() &&;

private:
    Digest expected_digest_;
    std::uint64_t expected_size_;
    std::uint64_t counted_ = 0;
    // The library's SHA-256 state (an OpenSSL digest context), kept opaque so no library type
    // leaks into callers.
    void* context_;
};

}  // namespace veskarn_core::hash
