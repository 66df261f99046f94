#pragma once

// Finding World of Warcraft game folders: the bounded reader of small game files, the
// `.flavor.info` product code, root lists and same-folder tests.

#include "game.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_core::game {

// The whole content of a regular file of at most `limit` bytes; nothing for a link, a folder,
// a FIFO, a larger (or growing) file or any read failure. Opens once, without following a link
// and without blocking, and reads at most limit + 1 bytes.
std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t limit);

// The product code a game folder's `.flavor.info` names.
std::optional<std::string> product(const std::filesystem::path& folder);

// Whether two paths denote the same folder or file: the same device and inode when both can be
// read (links followed), else equal path components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The given paths that are real folders (a link to a folder is dropped), in order.
std::vector<std::filesystem::path> existing(const std::vector<std::filesystem::path>& paths);

// The suggested roots that come from the launcher: the cleaned first and second texts, the
// parent of the second, then the launcher paths; relative ones and repeats dropped.
std::vector<std::filesystem::path> launcher_roots(std::optional<std::string_view> first,
                                                  std::optional<std::string_view> second,
                                                  const std::vector<std::filesystem::path>& launcher_paths);

// Whether the game has been run in the folder (it holds a real "WTF" folder).
bool played(const std::filesystem::path& folder);

// When the pack's data file was last written in the folder, in milliseconds since 1970 UTC.
std::optional<std::int64_t> installed_at(const std::filesystem::path& folder);

// One game folder found.
struct Install {
    std::filesystem::path folder;  // as given or listed (a root joined with a child's name)
    const Game* game;              // one of the three constants, never null
    std::string_view label;        // the label of the matching product code

    friend bool operator==(const Install& a, const Install& b) {
        return a.folder == b.folder && *a.game == *b.game && a.label == b.label;
    }
};

// Every game folder directly inside the roots: Forever first, then Forever Beta, then Retail;
// within a game in the order found. Repeated roots and folders are reported once.
std::vector<Install> installs(const std::vector<std::filesystem::path>& roots);

// The installs of a folder the user picked: the folder itself when it is a game folder, else
// the game folders directly inside it.
std::vector<Install> installs_at(const std::filesystem::path& folder);

// The first folder directly inside the roots that holds the game.
std::optional<std::filesystem::path> find(const std::vector<std::filesystem::path>& roots, const Game& game);

// The game folder to use for a folder the user chose or the settings remember.
std::optional<std::filesystem::path> chosen(const std::filesystem::path& folder, const Game& game);

// The sister game to suggest: an earlier game of the same game key, not left out.
const Game* to_offer(const Game& game, const std::vector<std::string>& leave_out,
                     const std::vector<const Game*>& candidates);

}  // namespace veskarn_core::game
