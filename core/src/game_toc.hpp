#pragma once

// Add-on table-of-contents files: which `.toc` files of an add-on folder are its own, and the
// title, version and Wago project they declare.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_core::game {

// Toc files are read at most this large; a larger one counts as holding no lines.
inline constexpr std::size_t toc_max_bytes = 65'536;

// Whether the file name, by itself, is one of the add-on folder's own toc files.
bool own_toc(std::string_view folder_name, std::string_view file_name);

// The add-on's own toc files in parent/name, in reading order (the exact name first).
std::vector<std::filesystem::path> tocs_in(const std::filesystem::path& parent, std::string_view name);
// tocs_in over the game folder's Interface/AddOns.
std::vector<std::filesystem::path> tocs(const std::filesystem::path& game_folder, std::string_view name);
bool has_toc(const std::filesystem::path& parent, std::string_view name);

std::optional<std::string> addon_title(const std::filesystem::path& game_folder, std::string_view name);
std::string addon_name(const std::filesystem::path& game_folder, std::string_view name);
std::optional<std::string> addon_version(const std::filesystem::path& game_folder, std::string_view name);
bool wago_project(const std::filesystem::path& game_folder, std::string_view name);

// The game's colour, texture and atlas escapes removed from a title (not trimmed).
std::string strip_escapes(std::string_view title);

}  // namespace veskarn_core::game
