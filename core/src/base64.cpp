#include "base64.hpp"

#include <sodium.h>

namespace veskarn_core::base64 {

namespace {

// libsodium's character test reads every byte from 0x80 up as "/", so a text is checked against
// the alphabet (and the padding sign, whose place the library checks) before it gets there.
bool base64_alphabet_only(std::string_view text) {
    for (const char c : text) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter && c != '+' && c != '/' && c != '=') return false;
    }
    return true;
}

// Decodes the whole text into out (at most out.size() bytes); the decoded length, or none.
std::optional<std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out, int variant) {
    if (text.empty()) return 0;
    if (out.empty() || !base64_alphabet_only(text) || sodium_init() < 0) return std::nullopt;
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end, variant) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    return length;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Padding padding) {
    // Four characters give at most three bytes; unpadded text may end in a partial group.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    auto length = decode_into(text, out, sodium_base64_VARIANT_ORIGINAL);
    if (!length && padding == Padding::Optional)
        length = decode_into(text, out, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    if (!length) return std::nullopt;
    out.resize(*length);
    return out;
}

bool decode_exact(std::string_view text, std::span<std::uint8_t> out) {
    // Longer than the padded encoding of that many bytes: never that length.
    if (text.size() > (out.size() + 2) / 3 * 4) return false;
    auto length = decode_into(text, out, sodium_base64_VARIANT_ORIGINAL);
    return length && *length == out.size();
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

}  // namespace veskarn_core::base64
