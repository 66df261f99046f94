/*
 * Computes SHA-256 digests, converts bytes to lower-case hexadecimal and digests back from it, and
 * checks streamed data against an announced size and digest. One-shot digests go through
 * digest_into; a StreamingHash owns an OpenSSL context that update feeds chunk by chunk and finish
 * uses up. Failing to set up or copy a context throws std::bad_alloc, while a wrong size or digest
 * is an ordinary returned value.
 */
#include "hash.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <limits>
#include <new>
#include <utility>

namespace veskarn_core::hash {

static_assert(std::tuple_size_v<Digest> == 32);

namespace {

constexpr char kDigits[] = "0123456789abcdef";

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::span<const std::uint8_t> as_bytes(std::string_view s) { return {bytes_of(s), s.size()}; }

// SHA-256 through OpenSSL's EVP interface, which uses the processor's SHA instructions where it
// has them. The algorithm is fetched once; every digest after that only runs it.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // EVP_sha256 steps in when the fetch fails, so the pointer is not null either way. A
        // fetched object is held for the life of the program and not freed.
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

EVP_MD_CTX* new_context() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::bad_alloc();
    }
    return ctx;
}

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void digest_into(const void* bytes, std::size_t size, Digest& d) {
    unsigned int length = 0;
    if (EVP_Digest(bytes, size, d.data(), &length, sha256_md(), nullptr) != 1 || length != d.size())
        throw std::bad_alloc();  // only a failed allocation stops a digest of bytes in memory
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

Digest sha256(std::string_view bytes) {
    Digest d;
    digest_into(bytes.data(), bytes.size(), d);
    return d;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Digest d;
    digest_into(bytes.data(), bytes.size(), d);
    return hex(d);
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half of the byte comes first: 0x3c gives '3' and then 'c'.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string hex(std::string_view bytes) { return hex(as_bytes(bytes)); }

std::optional<Digest> parse_sha256(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    // The characters are all checked before any is converted, because a nibble of -1 would corrupt
    // the shifted value. For "a3" the loop below computes 10 << 4 | 3, which is 163.
    for (char c : text)
        if (nibble(c) < 0) return std::nullopt;
    Digest d;
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return d;
}

StreamingHash::StreamingHash(const Digest& expected_digest, std::uint64_t expected_size)
    : expected_digest_(expected_digest), expected_size_(expected_size), context_(new_context()) {}

StreamingHash::StreamingHash(const StreamingHash& other)
    : expected_digest_(other.expected_digest_),
      expected_size_(other.expected_size_),
      counted_(other.counted_),
      context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_MD_CTX_copy_ex(ctx_of(context_), ctx_of(other.context_)) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context has
        // to be freed here.
        EVP_MD_CTX_free(ctx_of(context_));
        throw std::bad_alloc();
    }
}

StreamingHash& StreamingHash::operator=(const StreamingHash& other) {
    // The copy is made in a temporary first and then moved in, so a copy that throws leaves this
    // object as it was.
    if (this != &other) *this = StreamingHash(other);
    return *this;
}

// Taking the context leaves null behind, so the two destructors do not free it twice. The
// moved-from object has to be assigned to before it can hash again.
StreamingHash::StreamingHash(StreamingHash&& other) noexcept
    : expected_digest_(other.expected_digest_),
      expected_size_(other.expected_size_),
      counted_(other.counted_),
      context_(std::exchange(other.context_, nullptr)) {}

StreamingHash& StreamingHash::operator=(StreamingHash&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_of(context_));
        expected_digest_ = other.expected_digest_;
        expected_size_ = other.expected_size_;
        counted_ = other.counted_;
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

StreamingHash::~StreamingHash() { EVP_MD_CTX_free(ctx_of(context_)); }

void StreamingHash::update(std::span<const std::uint8_t> chunk) {
    // With the count 5 below the maximum, room is 5, and a chunk of 10 sets the count to the
    // maximum instead of wrapping it to 4.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - counted_;
    counted_ = chunk.size() > room ? std::numeric_limits<std::uint64_t>::max() : counted_ + chunk.size();
    EVP_DigestUpdate(ctx_of(context_), chunk.data(), chunk.size());
}

void StreamingHash::update(std::string_view chunk) { update(as_bytes(chunk)); }

// Callable only on an rvalue because finalising ends the context: no more bytes can be added
// afterwards. With a wrong size the digest is not computed at all.
std::expected<StreamingHash::Finished, StreamingHash::Mismatch> StreamingHash::finish() && {
    if (counted_ != expected_size_) return std::unexpected(SizeMismatch{expected_size_, counted_});
    Digest d;
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_of(context_), d.data(), &length);
    // Constant time is not needed for a public digest, but it costs nothing.
    if (sodium_memcmp(d.data(), expected_digest_.data(), d.size()) != 0) return std::unexpected(DigestMismatch{});
    return Finished{d, counted_};
}

}  // namespace veskarn_core::hash
