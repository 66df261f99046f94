#pragma once

// The other add-on manager programs the user may leave their other add-ons to, and their
// recognition in the platform's list of installed programs. The entries' paths are Windows paths.

#include "platform.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_core::managers {

// In search and listing order.
enum class Manager { CurseForge, Wago, WowUp, WowUpCf };

inline constexpr std::array<Manager, 4> all = {Manager::CurseForge, Manager::Wago, Manager::WowUp, Manager::WowUpCf};

// The id stored in settings.json ("curseforge", "wago", "wowup", "wowup_cf").
std::string_view id_of(Manager manager);
// The name shown to the user and looked for in display names.
std::string_view display_name(Manager manager);
// The manager whose id equals the text exactly.
std::optional<Manager> by_id(std::string_view id);
// Whether a program's display name names the manager: the trimmed name begins with the manager's
// name (ASCII case ignored) and goes on with nothing or a space.
bool is(Manager manager, std::string_view display);

// The Overwolf app id of the CurseForge app.
inline constexpr std::string_view curseforge_app_id = "cchhcaiapeikjbdbpfplgmpobbcdkdaphclbmkbj";

// One installed program as the platform lists it (a program's uninstall registration on Windows).
using UninstallEntry = platform::UninstallEntry;

// One manager found installed: how to start it and where its icon is.
struct Found {
    std::string program;
    std::vector<std::string> arguments;
    std::string icon;
    Manager manager;

    bool operator==(const Found&) const = default;
};

// A full Windows path to a file with the extension (three letters, ASCII case ignored) taken from
// an icon reference or a command part: quotes and a trailing ",<index>" removed.
std::optional<std::string> local_file(std::string_view text, std::string_view extension);

// At most one Found per manager, in manager order.
std::vector<Found> found(const std::vector<UninstallEntry>& entries);

}  // namespace veskarn_core::managers
