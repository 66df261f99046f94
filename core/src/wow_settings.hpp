#pragma once

// Copying World of Warcraft settings (key bindings, graphics, options) from one game account to
// another, with a backup slot and a record in the target game folder, one-step undo, and the
// account listing the page shows. Below a game folder nothing follows a symbolic link.

#include "install.hpp"
#include "paths.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskarn_core::wow_settings {

// What can be copied, in the order a copy handles them.
enum class Part { Keybinds, Graphics, Options };
inline constexpr std::array<Part, 3> all_parts = {Part::Keybinds, Part::Graphics, Part::Options};

// "keybinds", "graphics", "options".
std::string_view id_of(Part part);
// The part whose id is exactly the text.
std::optional<Part> part_by_id(std::string_view id);
// The part's file relative to the game folder: "WTF/Config.wtf" for graphics, else the account's
// bindings-cache.wtf or config-cache.wtf under "WTF/Account/<account>".
std::string file_of(Part part, std::string_view account);

// The label shown for an account folder: "Account #<digits>" when the name ends in "#<digits>".
std::string label(std::string_view account);

inline constexpr std::uint64_t max_settings_file = 1'048'576;

struct Account {
    std::string name;
    std::uint64_t characters = 0;
    bool keybinds = false;
    bool options = false;

    std::string label() const { return wow_settings::label(name); }
    friend bool operator==(const Account&, const Account&) = default;
};

struct CopyRequest {
    std::string from;  // source game id
    std::filesystem::path from_folder;
    std::string from_account;
    std::filesystem::path folder;  // target game folder
    std::string account;
    std::vector<Part> parts;
};

struct CopyError {
    enum class Kind { Install, NothingChosen, NoAccount, AccountGone, NotThere, GameOpen, NothingToUndo };
    Kind kind;
    std::optional<install::InstallError> install;  // Kind::Install
    Part part = Part::Keybinds;                    // Kind::NotThere

    static CopyError of(Kind kind) { return {kind, std::nullopt, Part::Keybinds}; }
    static CopyError from(install::InstallError e) { return {Kind::Install, std::move(e), Part::Keybinds}; }
    static CopyError not_there(Part part) { return {Kind::NotThere, std::nullopt, part}; }
    friend bool operator==(const CopyError&, const CopyError&) = default;
};

// One copy that was made and is not undone.
struct Copied {
    std::string from;
    std::string from_account;
    std::string account;
    std::vector<Part> parts;
    std::filesystem::path slot;
    std::vector<std::pair<std::string, bool>> files;  // (relative path, had it before the copy)
    std::int64_t at = 0;

    friend bool operator==(const Copied&, const Copied&) = default;
};

// Answers true when the game folders involved may be written (no game runs from them).
using GameClosed = std::function<bool()>;

std::vector<Account> accounts(const std::filesystem::path& game, const paths::PathPolicy& policy);
std::uint64_t characters(const std::filesystem::path& account_folder, const paths::PathPolicy& policy);
bool has_config(const std::filesystem::path& game, const paths::PathPolicy& policy);

// A relative path made safe under a game folder: parsed, checked by the policy, confined.
std::expected<std::filesystem::path, paths::PathError> target(const std::filesystem::path& game,
                                                              std::string_view relative,
                                                              const paths::PathPolicy& policy);

// Replaces a file's contents through "<name>.part", flushed to disk, and a retried rename.
std::expected<void, install::InstallError> replace(const std::filesystem::path& path, std::string_view bytes,
                                                   const install::Ops& ops = install::system_ops());

// The target's Config.wtf text with the source's graphics lines merged in.
std::string merge_graphics(std::string_view target_text, std::string_view source_text);

std::expected<Copied, CopyError> copy(const CopyRequest& request, const GameClosed& game_closed,
                                      const paths::PathPolicy& policy, std::int64_t now,
                                      const install::Ops& ops = install::system_ops());

install::Cause cause(const install::InstallError& error);

// Backups and undo.
std::expected<std::filesystem::path, install::InstallError> new_slot(const std::filesystem::path& game,
                                                                     const paths::PathPolicy& policy,
                                                                     std::int64_t now);
// The record of the slot (a folder of the game folder's backups) when it is valid, not undone, and
// names an account the game folder has.
std::optional<Copied> read_record(const std::filesystem::path& game, const std::filesystem::path& slot,
                                  const paths::PathPolicy& policy);
// The newest copy that is not undone.
std::optional<Copied> last(const std::filesystem::path& game, const paths::PathPolicy& policy);
// Puts back the target's files from the newest copy's slot and marks its record undone. The slot
// is the one the look for the newest copy opened from the game folder's work folder: nothing of
// it is reached by its path again.
std::expected<Copied, CopyError> undo(const std::filesystem::path& game, const GameClosed& game_closed,
                                      const paths::PathPolicy& policy,
                                      const install::Ops& ops = install::system_ops());

}  // namespace veskarn_core::wow_settings
