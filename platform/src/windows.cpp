/*
 * Checks one file name against the Windows naming rules and answers with a fixed text for the
 * first rule it breaks. check_name decodes the UTF-8 once, so each later rule compares whole
 * characters instead of bytes, and the order of its steps decides which reason is reported. Device
 * names are matched through fold, so letter case makes no difference. Nothing is kept between
 * calls, and the reasons are views of string constants, so callers may hold them.
 */
#include "windows.hpp"

#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <string>

namespace veskarn_platform::windows::path_policy {

namespace {

constexpr std::string_view kTooLong = "a name is too long";
constexpr std::string_view kForbidden = "a name holds a character Windows forbids";
constexpr std::string_view kControl = "a name holds a control character";
constexpr std::string_view kTrailing = "a name ends with a dot or a space";
constexpr std::string_view kReserved = "a name is a reserved device name";
constexpr std::string_view kShortName = "a name has the form of a short (8.3) name, which can stand for another file";

// Compared in this order.
constexpr std::array<std::u32string_view, 33> kDeviceNames = {
    U"CON",  U"PRN",  U"AUX",  U"NUL",  U"CONIN$",    U"CONOUT$",   U"CLOCK$",
    U"COM0", U"COM1", U"COM2", U"COM3", U"COM4",      U"COM5",      U"COM6",      U"COM7", U"COM8", U"COM9",
    U"COM\u00B9", U"COM\u00B2", U"COM\u00B3",
    U"LPT0", U"LPT1", U"LPT2", U"LPT3", U"LPT4",      U"LPT5",      U"LPT6",      U"LPT7", U"LPT8", U"LPT9",
    U"LPT\u00B9", U"LPT\u00B2", U"LPT\u00B3",
};

// UTF-8 to characters; a byte that starts no valid sequence stands for U+FFFD.
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = veskarn_core::text::decode(s, i);
        out.push_back(d.ok ? d.cp : U'\uFFFD');
        // Stepping one byte past a bad sequence keeps the loop moving, so malformed input still
        // ends.
        i += d.ok ? d.length : 1;
    }
    return out;
}

bool fold_equal(std::u32string_view a, std::u32string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool is_device_name(std::u32string_view stem) {
    for (auto name : kDeviceNames)
        if (fold_equal(stem, name)) return true;
    return false;
}

// The last dot splits off the extension. PROGRA~1.TXT gives a stem of 8 characters with "1" after
// the tilde and an extension of 3, so it matches. A~1.B.TXT has the stem "A~1.B", whose second dot
// fails the digit test.
bool short_name(std::u32string_view name) {
    const std::size_t dot = name.rfind(U'.');
    const std::u32string_view stem = dot == std::u32string_view::npos ? name : name.substr(0, dot);
    const std::u32string_view extension = dot == std::u32string_view::npos ? std::u32string_view{} : name.substr(dot + 1);
    const std::size_t tilde = stem.rfind(U'~');
    if (tilde == std::u32string_view::npos) return false;
    if (stem.size() > 8) return false;
    // With the tilde last, the digit loop would have nothing to test and would accept the name.
    if (tilde + 1 >= stem.size()) return false;
    if (extension.size() > 3) return false;
    for (std::size_t i = tilde + 1; i < stem.size(); ++i)
        if (stem[i] < U'0' || stem[i] > U'9') return false;
    return true;
}

}  // namespace

char32_t fold(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 0x20 : c;
    // Surrogates and values past U+10FFFF are no characters UTF-16 can encode, so they stay as
    // they are.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
    UChar source[2];
    int32_t source_length = 0;
    UBool error = false;
    U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), error);
    if (error) return c;
    // The full mapping: a character whose upper case is several letters (such as ß) stays.
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToUpper(upper, 8, source, source_length, "", &status);
    if (U_FAILURE(status) || length <= 0 || length > 2) return c;
    UChar32 mapped;
    int32_t index = 0;
    U16_NEXT(upper, index, length, mapped);
    // Two units can be one surrogate pair or two letters. For ß the result is "SS": one step
    // leaves index at 1 while length is 2, so ß itself is returned.
    if (index != length) return c;
    return static_cast<char32_t>(mapped);
}

bool looks_like_short_name(std::string_view name) { return short_name(decode(name)); }

std::optional<std::string_view> check_name(std::string_view name) {
    const std::u32string chars = decode(name);
    if (chars.empty()) return std::nullopt;

    std::size_t units = 0;
    // The limit counts UTF-16 units: 127 characters above U+FFFF make 254 and pass, 128 make 256
    // and fail.
    for (char32_t c : chars) units += c > 0xFFFF ? 2 : 1;
    if (units > 255) return kTooLong;

    for (char32_t c : chars) {
        switch (c) {
            case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
                return kForbidden;
            default:
                break;
        }
    }
    for (char32_t c : chars)
        if (c < 0x20) return kControl;

    if (chars.back() == U'.' || chars.back() == U' ') return kTrailing;

    std::u32string_view stem = chars;
    // Cut at the first dot, unlike short_name: "nul.tar.gz" is tested as "nul", and "con .txt" as
    // "con" once its space is dropped.
    if (const std::size_t dot = stem.find(U'.'); dot != std::u32string_view::npos) stem = stem.substr(0, dot);
    while (!stem.empty() && stem.back() == U' ') stem.remove_suffix(1);
    if (is_device_name(stem)) return kReserved;

    if (short_name(chars)) return kShortName;
    return std::nullopt;
}

}  // namespace veskarn_platform::windows::path_policy
