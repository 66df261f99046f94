#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veskarn_core::versions {

// The major and minor numbers at the start of an add-on's free-form version text.
struct Leading {
    std::uint64_t major;
    std::optional<std::uint64_t> minor;
    bool operator==(const Leading&) const = default;
};

// "1.2.3" is (1, 2), "v10" is (10, none), "3a.4" is (3, none); nothing without a leading number.
std::optional<Leading> leading(std::string_view text);

// The sentence shown beside a profile whose add-on is older or newer than the version the
// profile was made with; nothing when the versions cannot be read or nothing is wrong.
// `place` names where the user updates the add-on.
std::optional<std::string> warning(std::string_view name, std::string_view have, std::string_view made,
                                   std::optional<std::string_view> place);

// The order of two pre-release texts of one MAJOR.MINOR.PATCH as semantic versions rank them
// (the text after "-", without it; the empty text is no pre-release and ranks above every
// other): dot-separated identifiers compared one by one, numeric ones (digits only) as numbers
// of any length, the others by their ASCII bytes, a numeric one below any other; when one list
// is the start of the other, the shorter ranks below. Negative, zero or positive.
int compare_pre_release(std::string_view a, std::string_view b);

}  // namespace veskarn_core::versions
