#pragma once

// The Windows rules for file names. The macOS policy applies them to every name, so that a
// pack, an archive or a settings copy made here also works for players on Windows.

#include <optional>
#include <string_view>

namespace veskarn_platform::windows::path_policy {

// Nothing when the name (UTF-8, without "/") is allowed, else the reason of the first rule it
// breaks. The empty name passes every rule.
std::optional<std::string_view> check_name(std::string_view name);

// Whether the name has the form of a short (8.3) name such as PROGRA~1.TXT, which Windows may
// resolve to another file.
bool looks_like_short_name(std::string_view name);

// The character's Unicode upper-case mapping when that mapping is exactly one character,
// otherwise the character itself.
char32_t fold(char32_t c);

}  // namespace veskarn_platform::windows::path_policy
