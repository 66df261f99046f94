#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace veskarn_core::secret {

// A growable byte buffer for anything that may carry a secret (tokens, codes, received
// loopback bytes, answer bodies). Every byte of its allocation, spare capacity included,
// is zeroed before the memory goes back: on destruction, on reassignment, on growth and
// on clear(). It never converts to std::string on its own and has no printed form; the
// holder borrows the bytes with expose() for as long as it needs them.
class SecretBuffer {
public:
    SecretBuffer() noexcept = default;
    explicit SecretBuffer(std::string_view bytes);
    explicit SecretBuffer(const char* text) : SecretBuffer(std::string_view(text)) {}
    // Takes the text over and wipes the string it came from.
    explicit SecretBuffer(std::string&& text);
    SecretBuffer(const SecretBuffer& other);
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(const SecretBuffer& other);
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer();

    std::string_view expose() const noexcept { return {data_, size_}; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

    void append(std::string_view bytes);
    void push_back(char c) { append(std::string_view(&c, 1)); }
    void reserve(std::size_t capacity);
    // Zeroes the content; the allocation is kept for reuse.
    void clear() noexcept;

    template <class Ch, class Tr>
    friend std::basic_ostream<Ch, Tr>& operator<<(std::basic_ostream<Ch, Tr>&, const SecretBuffer&) = delete;

private:
    void release() noexcept;
    void regrow(std::size_t capacity, std::string_view tail);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Zeroes a string's whole buffer, spare capacity included, and empties it. For texts that
// held a secret but came from code that knows only std::string.
void wipe(std::string& text) noexcept;

// A sign-in token, PKCE verifier or OAuth state: exactly 43 characters of A-Z, a-z, 0-9,
// '-' and '_', and no other shape. Wiped when dropped or replaced; copies are
// independent and wiped on their own. There is no printed or logged form.
class Secret {
public:
    // Keeps the text when it has the one accepted shape; otherwise wipes it and gives nothing.
    static std::optional<Secret> parse(SecretBuffer&& text);
    static std::optional<Secret> parse(std::string&& text);
    // 32 random bytes in URL-safe base64 without padding. Nothing if the random source fails.
    static std::optional<Secret> generate();
    // A stored token as read back from its store. The input is wiped in every case;
    // nothing is trimmed, so a trailing line break refuses it.
    static std::optional<Secret> from_stored(SecretBuffer&& bytes);

    std::string_view expose() const noexcept { return text_.expose(); }

    template <class Ch, class Tr>
    friend std::basic_ostream<Ch, Tr>& operator<<(std::basic_ostream<Ch, Tr>&, const Secret&) = delete;

private:
    explicit Secret(SecretBuffer&& text) noexcept : text_(std::move(text)) {}
    SecretBuffer text_;
};

// 8 lower-case hexadecimal characters from 4 random bytes; nothing if the random source fails.
std::optional<std::string> random_id_hex();

namespace testing {
// Where SecretBuffer takes and returns its memory. Tests install a pair that pre-fills
// fresh memory and checks that what comes back is all zeros. Both must be backed by the
// global operator new / delete so buffers made before a swap are still released correctly.
struct Memory {
    void* (*allocate)(std::size_t bytes);
    void (*release)(void* memory, std::size_t bytes) noexcept;
};
// Installs a pair (or the default one with nullptr members) and gives the previous one.
Memory set_memory(Memory memory) noexcept;
}  // namespace testing

}  // namespace veskarn_core::secret
