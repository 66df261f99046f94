#pragma once

// The creator captures in a game folder: the SavedVariables files the in-game creator add-on
// (or the pack's own add-on) saved for each game account, read with the pack model's capture
// reader.
//
// Module game's second header: a found capture holds a whole `pack::Capture`, and pack.hpp
// itself needs game.hpp for the games, so these declarations cannot live in game.hpp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game.hpp"
#include "pack.hpp"

namespace veskarn_core::game {

// One usable capture: the account folder's name under "WTF/Account" and what its file holds.
struct Found {
    std::string account;
    pack::Capture capture;
};

// The problem words the creator view shows when no capture can be used.
inline constexpr std::string_view kCaptureUnreadable = "unreadable";
inline constexpr std::string_view kCaptureNoEditMode = "no_edit_mode";

// Every account's usable capture, ordered by account folder name (bytes). The creator add-on's
// file is the first choice, the pack add-on's file the second.
std::vector<Found> captures(const std::filesystem::path& folder, const Game& game);

// Why an account's creator capture cannot be used: "unreadable" or "no_edit_mode" for the first
// account, in name order, whose creator file has a problem; nothing when none has.
std::optional<std::string_view> capture_problem(const std::filesystem::path& folder, const Game& game);

}  // namespace veskarn_core::game
