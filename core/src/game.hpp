#pragma once

// The three games the program manages, fixed at build time, with their look-ups and the display
// names of class tokens and specialisation ids; finding their game folders (the bounded reader
// of small game files, the `.flavor.info` product code, root lists and same-folder tests); and
// add-on table-of-contents files (which `.toc` files of an add-on folder are its own, and the
// title, version and Wago project they declare).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace veskarn_core::fsx {
class Look;
}

namespace veskarn_core::game {

namespace detail {
inline constexpr std::array<std::string_view, 9> kNineClasses = {
    "WARRIOR", "PALADIN", "HUNTER", "ROGUE", "PRIEST", "SHAMAN", "MAGE", "WARLOCK", "DRUID",
};
inline constexpr std::array<std::string_view, 13> kThirteenClasses = {
    "WARRIOR", "PALADIN", "HUNTER",  "ROGUE", "PRIEST",      "DEATHKNIGHT", "SHAMAN",
    "MAGE",    "WARLOCK", "MONK",    "DRUID", "DEMONHUNTER", "EVOKER",
};
inline constexpr std::array<std::string_view, 1> kForeverCodes = {"wowf"};
inline constexpr std::array<std::string_view, 1> kForeverLabels = {"Forever"};
inline constexpr std::array<std::string_view, 1> kForeverBetaCodes = {"wow_classic_beta"};
inline constexpr std::array<std::string_view, 1> kForeverBetaLabels = {"Forever Beta"};
inline constexpr std::array<std::string_view, 1> kRetailCodes = {"wow"};
inline constexpr std::array<std::string_view, 1> kRetailLabels = {"Retail"};
}  // namespace detail

// One game. Only the three constants below exist; code passes references to them.
struct Game {
    std::string_view id;            // keys per-game settings, memories and page caches
    std::string_view display_name;  // shown to the user
    std::string_view game_key;      // keys the creator's saved pack, kept releases and captured ids
    std::span<const std::string_view> product_codes;   // the launcher's codes, in the order tried
    std::span<const std::string_view> product_labels;  // one label per product code
    std::span<const std::string_view> class_tokens;    // the classes valid in this game, in order
    bool has_specialisations;  // cooldown setups may name a specialisation id (else a talent tree)

    // The game whose content this one uses: Retail for the game key "retail", else Forever.
    const Game& content() const;
    // The class token's display name; a token not in the table comes back unchanged.
    std::string class_name(std::string_view token) const;
    // The specialisation's display name; an id not in the table gives its decimal digits.
    std::string spec_name(std::uint64_t spec_id) const;

    friend bool operator==(const Game& a, const Game& b);
};

// Every game, in game order: Forever, Forever Beta, Retail.
inline constexpr std::array<Game, 3> ALL = {{
    {"forever", "Forever", "forever", detail::kForeverCodes, detail::kForeverLabels, detail::kNineClasses, false},
    {"forever-beta", "Forever Beta", "forever", detail::kForeverBetaCodes, detail::kForeverBetaLabels,
     detail::kNineClasses, false},
    {"retail", "Retail", "retail", detail::kRetailCodes, detail::kRetailLabels, detail::kThirteenClasses, true},
}};
inline constexpr const Game& FOREVER = ALL[0];
inline constexpr const Game& FOREVER_BETA = ALL[1];
inline constexpr const Game& RETAIL = ALL[2];

// The game whose id is exactly the text, or nullptr.
const Game* by_id(std::string_view id);
// The game of a pack's flavour: "forever" or "retail"; nullptr for anything else.
const Game* by_flavor(std::string_view flavor);

// ---------------------------------------------------------------------------------------------
// Finding game folders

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

// The real child folders of a folder (links not followed), sorted by path; nothing when the
// folder cannot be listed.
std::vector<std::filesystem::path> child_folders(const std::filesystem::path& root);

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

// ---------------------------------------------------------------------------------------------
// Add-on table-of-contents files

// Toc files are read at most this large; a larger one counts as holding no lines.
inline constexpr std::size_t toc_max_bytes = 65'536;

// Whether the file name, by itself, is one of the add-on folder's own toc files.
bool own_toc(std::string_view folder_name, std::string_view file_name);
// Whether an entry of the add-on folder is one of its own toc files, as every reader of add-on
// folders counts them: a name of its own in UTF-8, for a regular file. `metadata` is the entry's
// own (lstat); none when it could not be looked at.
bool own_toc_file(std::string_view folder_name, std::string_view file_name, const struct stat* metadata);

// The add-on's own toc files in parent/name, in reading order (the exact name first).
std::vector<std::filesystem::path> tocs_in(const std::filesystem::path& parent, std::string_view name);
// tocs_in over the game folder's Interface/AddOns.
std::vector<std::filesystem::path> tocs(const std::filesystem::path& game_folder, std::string_view name);
bool has_toc(const std::filesystem::path& parent, std::string_view name);

std::optional<std::string> addon_title(const std::filesystem::path& game_folder, std::string_view name);
std::string addon_name(const std::filesystem::path& game_folder, std::string_view name);
std::optional<std::string> addon_version(const std::filesystem::path& game_folder, std::string_view name);
bool wago_project(const std::filesystem::path& game_folder, std::string_view name);

// The same, through one look at the AddOns folder (its root), which reads each add-on folder
// once however many of these are asked of it.
std::vector<std::filesystem::path> tocs_in(fsx::Look& addons, std::string_view name);
bool has_toc(fsx::Look& addons, std::string_view name);
std::optional<std::string> addon_title(fsx::Look& addons, std::string_view name);
std::string addon_name(fsx::Look& addons, std::string_view name);
std::optional<std::string> addon_version(fsx::Look& addons, std::string_view name);
bool wago_project(fsx::Look& addons, std::string_view name);

// The game's colour, texture and atlas escapes removed from a title (not trimmed).
std::string strip_escapes(std::string_view title);

}  // namespace veskarn_core::game
