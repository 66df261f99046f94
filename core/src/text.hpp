#pragma once

// UTF-8 as every module checks and reads it: strict validation (no overlong forms, no
// surrogates, nothing past U+10FFFF), decoding one character at a time, replacement of what is
// not UTF-8, and Unicode white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace veskarn_core::text {

// Length of the well-formed sequence starting at s[i] (i < n), or 0 when it is not one.
// Inline: scanners call it for every non-ASCII character.
inline std::size_t sequence_length(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    if (c < 0xC2) return 0;  // continuation byte or overlong two-byte lead
    if (c < 0xE0) return (i + 1 < n && (s[i + 1] & 0xC0) == 0x80) ? 2 : 0;
    if (c < 0xF0) {
        if (i + 2 >= n) return 0;
        const unsigned char c1 = s[i + 1];
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (c1 < lo || c1 > hi || (s[i + 2] & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (i + 3 >= n) return 0;
        const unsigned char c1 = s[i + 1];
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
        if (c1 < lo || c1 > hi || (s[i + 2] & 0xC0) != 0x80 || (s[i + 3] & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes) noexcept;

// One character read at s[i] (i < s.size()): its code point and length when well-formed;
// else not ok, with the length of the longest prefix that could still have begun a
// well-formed sequence (at least 1), which is what one U+FFFD replaces.
struct Decoded {
    bool ok;
    char32_t cp;
    std::size_t length;
};
Decoded decode(std::string_view s, std::size_t i) noexcept;

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text in Unicode lower case (full case mapping, root locale); bytes that are not UTF-8
// count as U+FFFD.
std::string lower_case(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// The text with Unicode white space removed at both ends.
std::string_view trim(std::string_view s) noexcept;

}  // namespace veskarn_core::text
