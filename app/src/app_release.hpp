#pragma once

// The admin's view of the application version waiting to be released to everyone.

#include "commands.hpp"
#include "publishing.hpp"

#include <optional>
#include <string>

namespace veskarn_ui::commands {

struct AppReleaseView {
    std::string version;
    bool here = false;  // the waiting version is the one running here
    bool due = false;   // and it has run for three hours since it was published
    void write(Writer& w) const;
    friend bool operator==(const AppReleaseView&, const AppReleaseView&) = default;
};

std::optional<AppReleaseView> app_release_view(Core& core, const veskarn_core::publishing::AppLines& lines);

}  // namespace veskarn_ui::commands
