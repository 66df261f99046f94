#pragma once

// Every failure the page can see: a stable snake_case code and the user's message, both fixed
// texts of the program. The session's refusals live here so that every module can make them
// without depending on the whole session.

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

}  // namespace veskarn_core::session
