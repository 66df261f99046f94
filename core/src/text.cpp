/*
 * Validates, decodes and cleans up UTF-8 text. `valid_utf8` and `decode` both leave the verdict on
 * a multi-byte sequence to `sequence_length`, while `lossy_utf8` and `trim` step by the length
 * `decode` reports. That length is at least 1 even for bad bytes, so their loops always advance.
 * `lower_case` stands apart and leaves decoding and case mapping to ICU.
 */
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace veskarn_core::text {

bool valid_utf8(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            // The mask picks the top bit of each byte, so the test works in either byte order;
            // memcpy is used because s + i may be unaligned.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        // The loop above can stop exactly at the end, where s[i] must not be read.
        if (i >= n) break;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(s, i, n);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

Decoded decode(std::string_view s, std::size_t i) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const unsigned char c = p[i];
    if (c < 0x80) return {true, c, 1};
    if (const std::size_t len = sequence_length(p, i, n); len != 0) {
        // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
        // 82 AC gives 2, then 0x82, then 0x20AC.
        char32_t cp = c & (0x7Fu >> len);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
        return {true, cp, len};
    }
    // Ill-formed: count the lead and the bytes after it that still fit a sequence it begins.
    std::size_t need;
    // Bounds for the second byte only; they must match those in `sequence_length`.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {false, 0, 1};
    }
    std::size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
        const unsigned char d = p[i + k];
        if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
    }
    // For E2 82 41 this is 2, so the 41 is read next as a character of its own; for E0 80 it is 1.
    return {false, 0, k};
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode(bytes, i);
        if (d.ok) {
            out.append(bytes.substr(i, d.length));
        } else {
            out.append("\xef\xbf\xbd");
        }
        i += d.length;
    }
    return out;
}

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Decoded d = decode(s, begin);
        // Ill-formed bytes count as text and are kept.
        if (!d.ok || !is_white_space(d.cp)) break;
        begin += d.length;
    }
    // Trailing white space: walk forward remembering where the last other character ended, so
    // an ill-formed sequence is never cut in two.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        const Decoded d = decode(s, i);
        i += d.length;
        if (!d.ok || !is_white_space(d.cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

std::string lower_case(std::string_view bytes) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    // The root locale keeps the result independent of the user's settings, such as Turkish rules
    // for "I".
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace veskarn_core::text
