#pragma once

// The views of the game commands, and the games list that the settings copy answers as well.

#include "commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veskarn_ui::commands {

// The last settings copy into a game folder that can still be undone.
struct CopiedView {
    std::string from;  // the source game's name, or "another game"
    std::string from_account;
    std::string account;
    std::vector<std::string> parts;
    std::int64_t at = 0;
    void write(Writer& w) const;
};

struct InstallationView {
    const veskarn_core::game::Game* game;
    std::string path;
    std::optional<std::string> backups;
    bool in_use = false;
    bool is_new = false;
    std::optional<CopiedView> copied;
    void write(Writer& w) const;
};

struct InstallationsView {
    std::vector<InstallationView> games;
    void write(Writer& w) const;
};

std::optional<CopiedView> copied(Core& core, const std::filesystem::path& folder);
InstallationsView installations(Core& core);

}  // namespace veskarn_ui::commands
