/*
 * Checks each segment of a path against the shared Windows name rules and turns a path into a
 * comparison key. The key is made by NFC composition, then by the shared fold applied code point
 * by code point, so two spellings of one file give the same bytes.
 */
#include "macos.hpp"

#include "windows.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace veskarn_platform::macos::path_policy {

std::optional<std::string> MacPathPolicy::check(const veskarn_core::paths::RelPath& path) const {
    for (std::string_view segment : path.segments())
        if (auto reason = windows::path_policy::check_name(segment)) return std::string(*reason);
    return std::nullopt;
}

std::string MacPathPolicy::same_file_key(std::string_view path) const {
    // Bytes that are not UTF-8 become U+FFFD, so such names can only collide more, never less.
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString composed;
    if (U_SUCCESS(status)) composed = nfc->normalize(text, status);
    // If ICU has no normaliser or normalising fails, the unnormalised text is folded, so composed
    // and decomposed spellings may then differ.
    if (U_FAILURE(status)) composed = text;

    icu::UnicodeString key;
    for (int32_t i = 0; i < composed.length();) {
        const UChar32 c = composed.char32At(i);
        key.append(static_cast<UChar32>(windows::path_policy::fold(static_cast<char32_t>(c))));
        // A code point above U+FFFF takes two UTF-16 units, so the step is 2 there and 1
        // elsewhere.
        i += U16_LENGTH(c);
    }
    std::string out;
    key.toUTF8String(out);
    return out;
}

}  // namespace veskarn_platform::macos::path_policy
