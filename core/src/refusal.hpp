#pragma once

// Every failure the page can see: a stable snake_case code and the user's message, both fixed
// texts of the program. The session's refusals live here so that every module can make them
// without depending on the whole session.

#include <optional>
#include <string>
#include <string_view>

namespace veskarn_core::session {

struct Refusal {
    std::string_view code;
    std::string_view message;

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The row of the table whose code equals `code` byte for byte; any other text gives the row
// "verification_failed", so a mistyped code surfaces as a verification failure. Pure and
// allocation-free.
Refusal refusal(std::string_view code) noexcept;

// The string value of a top-level member of a JSON object body; nothing when the body is over
// 2 MiB, not UTF-8, not JSON, not an object, or the member is missing or not a string.
std::optional<std::string> field_of(std::string_view body, std::string_view member);

// The refusal for an error answer of the plan and add-on list endpoints, chosen by the exact
// text of the body's "error" member; anything else is "catalog_unreachable". A catalog text is
// never passed through as a code.
Refusal plan_refusal(std::string_view body);

}  // namespace veskarn_core::session
