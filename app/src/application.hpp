#pragma once

// The light commands around the application itself: its information, the fixed links, the
// window's own title-bar actions.

#include "commands.hpp"

#include <string>
#include <string_view>

namespace veskarn_ui::commands {

// The text after the first "://" (paths kept); the whole text when there is none.
std::string_view host(std::string_view address);

struct Verification {
    bool available = false;
    std::string message;
    void write(Writer& w) const;
};

Verification verification(const veskarn_core::keys::TrustedKeys& keys);

}  // namespace veskarn_ui::commands
