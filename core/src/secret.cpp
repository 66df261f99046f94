/*
 * Keeps secrets in memory that is zeroed before it is given back, and makes or checks the
 * 43-character texts built on it. Growth goes from append() or reserve() to regrow(), which fills
 * a new block before release() zeroes and frees the old one. A Secret is made only through
 * parse(), so generated and stored texts meet the same shape test. The two allocator pointers are
 * shared by all buffers of the process, and libsodium is initialised when random bytes are first
 * needed.
 */
#include "secret.hpp"

#include "hash.hpp"
#include "text.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

namespace veskarn_core::secret {

namespace {

void* default_allocate(std::size_t bytes) { return ::operator new(bytes); }
void default_release(void* memory, std::size_t) noexcept { ::operator delete(memory); }

std::atomic<void* (*)(std::size_t)> g_allocate{&default_allocate};
std::atomic<void (*)(void*, std::size_t) noexcept> g_release{&default_release};

bool sodium_ready() {
    // sodium_init() gives 1 when already initialised and -1 on failure, so only a negative result
    // is a failure. The static keeps the first outcome for the whole process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool in_secret_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// ---- SecretBuffer ----

SecretBuffer::SecretBuffer(std::string_view bytes) { append(bytes); }

SecretBuffer::SecretBuffer(std::string&& text) {
    try {
        append(text);
    } catch (...) {
        // append() can fail to allocate; without this the caller's string would still hold the
        // secret after the exception.
        wipe(text);
        throw;
    }
    wipe(text);
}

SecretBuffer::SecretBuffer(const SecretBuffer& other) { append(other.expose()); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
    if (this != &other) {
        // The copy is made before anything changes, so a failed allocation leaves this buffer as
        // it was.
        SecretBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

void SecretBuffer::release() noexcept {
    if (data_ != nullptr) {
        sodium_memzero(data_, capacity_);
        g_release.load()(data_, capacity_);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void SecretBuffer::reserve(std::size_t capacity) {
    if (capacity > capacity_) regrow(capacity, {});
}

void SecretBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() <= capacity_ - size_) {
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return;
    }
    const std::size_t wanted = size_ + bytes.size();
    if (wanted < size_) throw std::bad_alloc();
    // Grow geometrically so a buffer filled piece by piece is copied (and wiped) rarely.
    const std::size_t grown = capacity_ < 32 ? 32 : capacity_ + capacity_ / 2;
    // Filled one character at a time, the capacity goes 32, 48, 72; 43 bytes put into an empty
    // buffer at once get exactly 43, as 32 is too small.
    regrow(grown > wanted ? grown : wanted, bytes);
}

// Moves the content to a fresh allocation and adds `tail` (which may point into the old
// one, so the old one is wiped and released only at the end).
void SecretBuffer::regrow(std::size_t capacity, std::string_view tail) {
    // Allocation comes first: if it throws, the old content and the members are untouched.
    auto* fresh = static_cast<char*>(g_allocate.load()(capacity));
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    if (!tail.empty()) std::memcpy(fresh + size_, tail.data(), tail.size());
    // Worked out before release(), which sets size_ to 0.
    const std::size_t size = size_ + tail.size();
    release();
    data_ = fresh;
    size_ = size;
    capacity_ = capacity;
}

void SecretBuffer::clear() noexcept {
    if (data_ != nullptr) sodium_memzero(data_, capacity_);
    size_ = 0;
}

void wipe(std::string& text) noexcept {
    // Growing to the capacity never reallocates and makes the whole buffer addressable.
    text.resize(text.capacity());
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

// ---- Secret ----

std::optional<Secret> Secret::parse(SecretBuffer&& text) {
    SecretBuffer held(std::move(text));
    const std::string_view s = held.expose();
    // 32 bytes in unpadded base64: ten groups of 3 bytes give 40 characters, the last 2 bytes give
    // 3 more.
    bool ok = s.size() == 43;
    for (std::size_t i = 0; ok && i < s.size(); ++i) ok = in_secret_alphabet(s[i]);
    if (!ok) return std::nullopt;  // `held` wipes the refused text as it goes
    return Secret(std::move(held));
}

std::optional<Secret> Secret::parse(std::string&& text) { return parse(SecretBuffer(std::move(text))); }

std::optional<Secret> Secret::generate() {
    if (!sodium_ready()) return std::nullopt;
    std::array<unsigned char, 32> random{};
    randombytes_buf(random.data(), random.size());
    constexpr std::size_t encoded_size =
        sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING);  // 43 + NUL
    std::array<char, encoded_size> encoded{};
    sodium_bin2base64(encoded.data(), encoded.size(), random.data(), random.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(random.data(), random.size());
    // The closing NUL is left out; with it the text would be 44 long and parse() would refuse it.
    SecretBuffer text(std::string_view(encoded.data(), encoded_size - 1));
    sodium_memzero(encoded.data(), encoded.size());
    return parse(std::move(text));
}

std::optional<Secret> Secret::from_stored(SecretBuffer&& bytes) {
    SecretBuffer input(std::move(bytes));
    if (!text::valid_utf8(input.expose())) return std::nullopt;
    // parse() gets a copy of its own; `input` keeps the original bytes and wipes them on return,
    // accepted or not.
    return parse(SecretBuffer(input.expose()));
}

std::optional<std::string> random_id_hex() {
    if (!sodium_ready()) return std::nullopt;
    std::array<std::uint8_t, 4> random{};
    randombytes_buf(random.data(), random.size());
    return hash::hex(random);
}

namespace testing {

Memory set_memory(Memory memory) noexcept {
    Memory previous{g_allocate.load(), g_release.load()};
    // Each null member falls back on its own, so one function can be replaced alone; passing the
    // returned pair back restores the earlier one.
    g_allocate.store(memory.allocate != nullptr ? memory.allocate : &default_allocate);
    g_release.store(memory.release != nullptr ? memory.release : &default_release);
    return previous;
}

}  // namespace testing

}  // namespace veskarn_core::secret
