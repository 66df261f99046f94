#pragma once

// The install transaction: the work folder ".veskarn-ui" in the game folder with its staging
// folder and backup slots, the swap that moves replaced add-on folders into a slot and staged
// folders into Interface/AddOns (rolled back as a whole when a move fails), the pruning of old
// backups, and the small folder operations the add-on code and the settings copy share.

#include "fsx.hpp"
#include "paths.hpp"
#include "try.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace veskarn_core::install {

struct Failure;

// Why a file-system step failed. The word is its text wherever it is shown; the refusal code is
// what a command answers for it.
class Cause {
public:
    enum Value : std::uint8_t { in_use, denied, disk_full, read_only, missing, link, unknown };

    constexpr Cause(Value value = unknown) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "in_use", "denied", "disk_full", "read_only", "missing", "link", "unknown".
    std::string_view word() const;
    // "write_in_use", "write_denied", "disk_full", "read_only", "addons_missing", "folder_link",
    // "write_failed".
    std::string_view refusal_code() const;

    // Classifies an error by its kind ("link" never comes from here); the code is the operating
    // system's error number when the error came from it, else 0.
    static Failure of(std::error_code error);

private:
    Value value_;
};

// The folder of a game that the system kept from being changed: the work folder ".veskarn-ui",
// Interface/AddOns, or an add-on folder in it.
enum class Place : std::uint8_t { work_folder, add_ons, add_on };
// "work_folder", "addons", "addon".
std::string_view word(Place place);

// A Cause with the operating system's error number it came with (0 when none), and the add-on
// folder whose step failed when it was one folder's: the user is to clear that one, not another
// folder of the same add-on. A refused change (Cause denied) may also say which folder refused it,
// once that was looked at (`placed`): the add-on folder, the AddOns folder, or the work folder.
struct Failure {
    Cause cause;
    std::int32_t code = 0;
    std::optional<std::string> folder = std::nullopt;  // its name in Interface/AddOns
    std::optional<Place> place = std::nullopt;
    bool operator==(const Failure& other) const {
        return cause == other.cause && code == other.code && folder == other.folder && place == other.place;
    }
};

// Which folder of the game refuses changes now, for a failure the system refused (Cause denied;
// others have none): the add-on folder the failure names, then Interface/AddOns, then the work
// folder with its staging and backups folders, the first that this process may not write (not
// this user's to write, or set immutable). Nothing when none refuses. Asked right after the
// refusal: what refused then is what the user is to put right.
std::optional<Place> refusing(const std::filesystem::path& game, const Failure& failure);
// The failure with the folder that refused it, when it is a refusal and one does.
Failure placed(const std::filesystem::path& game, Failure failure);

// The error of every operation here and of the program's own add-on writes.
struct InstallError {
    enum class Kind {
        Path,              // a path refused by the syntax or the policy, a link or non-folder on the way,
                           // a folder name holding "/", a swap's target already there
        NotOurs,           // a folder named like one of the program's own add-ons is not the program's
        AddOnsMissing,     // Interface/AddOns is not a folder, or making it failed
        MainAddOnMissing,  // the program's main add-on is not installed
        Io,                // an operating-system call failed
        NotRestored,       // a swap failed and its roll-back did not put every moved folder back
    };

    Kind kind;
    std::optional<paths::PathError> path;  // Kind::Path only
    Failure failure{};                     // its Cause and number: Kind::Io and Kind::NotRestored only;
                                           // its folder: any kind

    static InstallError from_path(paths::PathError error) { return {Kind::Path, std::move(error), {}}; }
    static InstallError not_ours() { return {Kind::NotOurs, {}, {}}; }
    static InstallError addons_missing() { return {Kind::AddOnsMissing, {}, {}}; }
    static InstallError main_addon_missing() { return {Kind::MainAddOnMissing, {}, {}}; }
    static InstallError io_failure(Failure f) { return {Kind::Io, {}, f}; }
    static InstallError not_restored(Failure f) { return {Kind::NotRestored, {}, f}; }

    // "link" for a path error that reports a link or an entry refused on disk, "unknown" for other
    // path errors, NotOurs and MainAddOnMissing, "missing" for AddOnsMissing, else the carried one.
    Cause cause() const;
    // The carried number for Io and NotRestored, 0 for the others.
    std::int32_t code() const;
    // The Cause, the number and the folder, as what failed is told.
    Failure failed() const { return {cause(), code(), failure.folder}; }
    // The same error as a step on the add-on folder of that name, unless it names one already.
    InstallError in_folder(std::string_view name) &&;

    bool operator==(const InstallError&) const = default;
};

// The InstallError of kind Io with Cause::of of the error.
InstallError io(std::error_code error);

// The steps a test may replace: the seam asked before each attempt of a rename (a non-empty
// answer fails that attempt without renaming; the system's answers none), and the wait between
// two attempts of a retried rename.
struct Ops {
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<void(std::chrono::milliseconds)> sleep;
};
const Ops& system_ops();

// Renames from onto to; on a failure that can pass (busy, access refused for a moment) waits
// 250 ms and tries again, at most 9 attempts in all. The error is that of the last attempt.
std::expected<void, std::error_code> rename_retrying(const std::filesystem::path& from,
                                                     const std::filesystem::path& to, const Ops& ops = system_ops());

// The same on open folders: the entry `from` of from_dir renamed to `to` of to_dir; the seam is
// given the two whole paths.
std::expected<void, std::error_code> rename_retrying(const fsx::Dir& from_dir, std::string_view from,
                                                     const fsx::Dir& to_dir, std::string_view to,
                                                     const std::filesystem::path& from_path,
                                                     const std::filesystem::path& to_path, fsx::Replace replace,
                                                     const Ops& ops = system_ops());

// The entry's own metadata (links not followed), or nothing when it cannot be read, is a
// symbolic link, or the policy refuses it on disk.
std::optional<struct stat> real(const std::filesystem::path& path, const paths::PathPolicy& policy);

// The folder at the relative path under the root, made (one level) when missing; the work
// folder and what is in it only when it is this user's alone.
std::expected<std::filesystem::path, InstallError> work_folder(const std::filesystem::path& root,
                                                               std::string_view relative,
                                                               const paths::PathPolicy& policy);

// The path of the add-on folder of that name in the add-ons folder after the name and path
// checks; makes nothing.
std::expected<std::filesystem::path, InstallError> addon_folder(const std::filesystem::path& addons,
                                                                std::string_view name,
                                                                const paths::PathPolicy& policy);

// Interface/AddOns of the game folder when it is there, nothing when it is not; makes nothing.
std::expected<std::optional<std::filesystem::path>, InstallError> add_ons_there(const std::filesystem::path& game,
                                                                                const paths::PathPolicy& policy);

// Interface/AddOns of the game folder, made (with Interface) when missing.
std::expected<std::filesystem::path, InstallError> add_ons(const std::filesystem::path& game,
                                                           const paths::PathPolicy& policy);

// A fresh, empty .veskarn-ui/staging: a journal a killed swap left is recovered first (its
// sources lie there), then a leftover staging folder is removed. The caller removes it when done.
std::expected<std::filesystem::path, InstallError> staging(const std::filesystem::path& game,
                                                           const paths::PathPolicy& policy);

// The fresh staging folder as staging makes it, open: reached from the work folder as work_dir
// checked it, so that what an install makes and unpacks in it goes by no path. What is read back
// from it afterwards (fingerprints, comparisons, the swap's sources) goes by its path, as do the
// own add-ons' copies, which are made and filled in the folder `staging` answers, by path.
struct StagingFolder {
    fsx::Dir work;               // .veskarn-ui
    fsx::Dir folder;             // .veskarn-ui/staging
    std::filesystem::path path;  // its path, for what names it (a swap's journal)

    // A new folder of that name in the staging folder, made private and opened; an error when
    // the name is taken already.
    fsx::Result<fsx::Dir> fresh(std::string_view name, const paths::PathPolicy& policy) const;
};
std::expected<StagingFolder, InstallError> open_staging(const std::filesystem::path& game,
                                                        const paths::PathPolicy& policy);

// <game folder>/.veskarn-ui/backups; checks and makes nothing.
std::filesystem::path backups(const std::filesystem::path& game);
// The game folder's swap journal, where a change that did not finish leaves it; checks and makes
// nothing.
std::filesystem::path journal_path(const std::filesystem::path& game);

// A staged folder that is to become Interface/AddOns/<name>.
struct NewFolder {
    std::string name;
    std::filesystem::path source;
};

// What a swap may move aside under an add-on folder's name: a folder of its own, a symbolic link
// (or an entry the policy refuses on disk), moved as itself and never followed, or any other
// entry (a file).
enum class AsideKind : std::uint8_t { Folder, Link, File };
AsideKind aside_kind(const struct stat& metadata, const paths::PathPolicy& policy);

// Which old names a swap moves aside: only folders and files, refusing a link at the name as
// addon_folder does; or whatever stands there, a link included, moved as itself (a take-over: the
// user asked for it to go to the backup slot).
enum class Aside : std::uint8_t { Folders, AsTheyStand };

namespace detail {
// What one swap's journal entry holds.
struct Moves {
    std::string slot;                 // the backup slot's name; empty when nothing goes aside
    std::vector<std::string> aside;   // AddOns folders moved into the slot, in order
    std::vector<std::pair<std::string, std::string>> incoming;  // AddOns name, where the folder comes
                                                                // from (relative to the game folder)
    // The entries of `aside` that were no folders of their own: what they are to be put back as.
    std::map<std::string, AsideKind, std::less<>> kinds;
    AsideKind kind_of(std::string_view name) const {
        const auto it = kinds.find(name);
        return it == kinds.end() ? AsideKind::Folder : it->second;
    }
};
// Whether a source path (relative to the game folder, "/" between names) lies below the staging
// folder as a swap writes it: ".veskarn-ui/staging/" and single folder names.
bool staged(std::string_view relative, const paths::PathPolicy& policy);
// Whether the name is one make_slot gives a swap's slot: 20260131T090500Z, or that with "-1",
// "-2", ... The settings copy's slots and anything else in the backups folder are not.
bool swap_slot(std::string_view name);
// The folder of that name in the parent as `open` opens it, with `make` made first when missing
// (as `open` makes it). A folder made here is flushed into its parent at once: whatever is later
// put in it, and flushed there, is not to be lost with it.
template <class Open>
fsx::Result<fsx::Dir> made_durably(const fsx::Dir& parent, std::string_view name, bool make, Open open) {
    bool missing = false;
    if (make) {
        auto st = parent.stat(name);
        missing = !st && st.error().code == ENOENT;
    }
    VESKARN_TRY(opened, open(make));
    if (missing)
        if (auto synced = parent.sync(); !synced) return std::unexpected(synced.error());
    return std::move(*opened);
}
}  // namespace detail

// The swaps of a caller that keeps a record in .veskarn-ui (installed.json) of what they put in
// place and writes it once after them: the journal lists every swap since that write, so that a
// process killed before it has all of them undone, back to what the record describes. Each swap
// adds one line at the journal's end; nothing written before is written again. A swap that is
// neither in place nor wholly undone, by whichever way it was taken back, is one the record will
// not describe: the journal names it before the record is written, and recovery undoes it.
class SwapRun {
public:
    // The journal of swaps whose caller keeps no record: it lasts as long as each swap.
    SwapRun() = default;
    explicit SwapRun(std::string record) : record_(std::move(record)) {}
    // No swap since the record was last written.
    bool empty() const { return swaps_.empty(); }
    // Writes the caller's record by `write` after the run's swaps. The swaps the record will not
    // describe are named in the journal first, durably; once the record is written the journal
    // goes, unless it names such swaps (the next install work on the folder undoes them), and the
    // next swap starts afresh. An error when the naming could not be made sure of (the record is
    // not written then) or the write failed: the journal stays, for the next install work on the
    // folder to finish.
    std::expected<void, InstallError> record(const std::filesystem::path& game, const paths::PathPolicy& policy,
                                             const std::function<std::expected<void, InstallError>()>& write);
    // Takes the last swap back (its new folders back where they came from in the staging folder,
    // the old ones back from its slot), for a caller that cannot record what it put in place.
    // NotRestored when it could not be taken back wholly: it stays in the journal then, as one the
    // record does not describe.
    std::expected<void, InstallError> undo_last(const std::filesystem::path& game, const paths::PathPolicy& policy);

private:
    // Writes the swap about to move at the journal's end (the journal made afresh, with the
    // record's digest, for the first), not yet durable; answers the journal opened for the flush.
    std::expected<paths::Fd, InstallError> note(const fsx::Dir& work, const detail::Moves& moves);
    // The noted swap stays listed, durable now: it is about to move something.
    void keep(detail::Moves moves);
    // The noted swap taken out again, durably: it moved nothing.
    void drop(const fsx::Dir& work);
    // The last kept swap taken back wholly: out of the journal again, durably.
    void taken_back(const fsx::Dir& work);
    // The last kept swap could not be taken back wholly, for that reason: it stays listed, and
    // the record will not describe it. Answers the error its taker reports (NotRestored).
    std::unexpected<InstallError> not_taken_back(const InstallError& why);
    // The run's journal opened to add a line at its end, refused (ESTALE) unless it is as the run
    // left it.
    fsx::Result<paths::Fd> appending(const fsx::Dir& work) const;
    // Before the caller writes its record: the swaps not taken back wholly named in the journal,
    // durably. An error when that could not be made sure of.
    std::expected<void, InstallError> recording(const std::filesystem::path& game, const paths::PathPolicy& policy);
    // After the caller's record is written.
    void recorded(const std::filesystem::path& game);
    // The journal of a swap without a record removed, durably, once its moves are on the disk.
    static void close(const fsx::Dir& work);

    friend std::expected<void, InstallError> swap(const std::filesystem::path&, std::span<const NewFolder>,
                                                  std::span<const std::string>, const paths::PathPolicy&,
                                                  std::int64_t, const Ops&, SwapRun*, Aside);
    std::string record_;
    std::string record_sha256_;
    std::vector<detail::Moves> swaps_;
    std::vector<std::uint64_t> starts_;  // where each swap's line begins in the journal
    std::vector<std::size_t> stuck_;     // the swaps not taken back wholly
    std::size_t marked_ = 0;             // how many of them the journal names as such
    std::uint64_t end_ = 0;              // the journal's length after the last kept line
    std::uint64_t noted_end_ = 0;        // and after the noted one
};

// Moves the existing folders of the old names into a new backup slot and the new folders into
// Interface/AddOns, each move a retried rename. When a step fails every move made is undone;
// only when undoing fails too is the error NotRestored. After a success that made a slot, the
// backups are pruned to the two newest copies of each folder name. Now is in ms since 1970 UTC.
//
// A process killed part-way must not leave a folder only in the backup slot, so the swap is
// journalled: the staged folders and the journal (.veskarn-ui/swap.json, what moves where) are
// made durable before the first move, the moves before the journal goes. With a run, the caller
// writes its record after the run's swaps to describe them: the journal stays until the run's
// `recorded`, and recovery takes a record that changed since the run's first swap as the swaps'
// completion. A journal a killed process left is recovered first (not within a run that has
// swapped already: that journal is the run's own). Every new folder's source lies in the staging
// folder, where a swap that never moved it in leaves it.
//
// An old name is one entry, whatever it is called: names that reach the same entry (letter case,
// on a disk that ignores it) move it once. With Aside::AsTheyStand a link at an old name is moved
// into the slot as the link it is, and put back as that link by a roll-back, an undo or recovery;
// the journal says what each entry was.
std::expected<void, InstallError> swap(const std::filesystem::path& game, std::span<const NewFolder> new_folders,
                                       std::span<const std::string> old_names, const paths::PathPolicy& policy,
                                       std::int64_t now, const Ops& ops = system_ops(), SwapRun* run = nullptr,
                                       Aside aside = Aside::Folders);

// The program's work folder, directly in the game folder. It is this user's alone: made 0700,
// its files 0600. One of this user's left open by an earlier version is closed; where others
// could write in it, what they could have written (the journal, backups, staging, anything
// another user owns or others may write) is set aside first under a ".rejected" name, unread, and
// made afresh when needed. One nobody else can write (a read-only mount, or closed to others'
// writes) is used as it is where it cannot be closed. Another user's is refused as the system
// refuses a folder ("write_denied"), with nothing in it read or moved; so is one of this user's
// open to others' writes that cannot be closed (immutable). On a file system that keeps no owners
// or modes it is used as the game folder is. Every way into it (under, work_folder, the lock,
// recovery, the record) opens it through work_dir.
inline constexpr std::string_view work_folder_name = ".veskarn-ui";
inline constexpr mode_t private_folder_mode = 0700;
inline constexpr mode_t private_file_mode = 0600;

inline constexpr std::string_view journal_name = "swap.json";
// A journal that is not one this program writes (a name that is not a single folder name, a
// slot a swap does not make, a source outside the staging folder, a link on the way), or one the
// disk contradicts, is kept under this name (fsx::Dir::set_aside: with "-1", "-2", ... added
// while an earlier one is there), nothing moved.
inline constexpr std::string_view journal_rejected_name = "swap.json.rejected";
inline constexpr std::string_view staging_name = "staging";
inline constexpr std::string_view backups_name = "backups";
inline constexpr std::string_view lock_name = "lock";

// Why the game folder's lock was not taken: another process still held it when the wait ran out
// (no error), or the lock file could not be made or locked.
struct LockError {
    std::optional<InstallError> error;
    bool busy() const { return !error; }
};

// The lock every change to a game folder holds, in every process (flock on .veskarn-ui/lock):
// installs, uninstalls, the own add-ons' writes, recovery and the WoW settings copy and its
// undo. Let go when destroyed. The work folder left open by an earlier version is closed, and
// what others could have written in it set aside, only under this lock: by its taker, or by a
// way in that finds it open and takes the lock for that alone (work_dir).
class GameLock {
public:
    GameLock() = default;
    GameLock(GameLock&& other) noexcept;
    GameLock& operator=(GameLock&& other) noexcept;
    ~GameLock();
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // Takes the lock (making the work folder when missing), waiting at most `wait` while another
    // holder has it. The new holder owns the staging folder: a swap a killed process left
    // half-done is recovered, then a leftover staging folder is removed.
    static std::expected<GameLock, LockError> take(const std::filesystem::path& game, const paths::PathPolicy& policy,
                                                   std::chrono::milliseconds wait);

private:
    paths::Fd fd_;
    dev_t dev_ = 0;  // the work folder it locks, known to the thread that holds it
    ino_t ino_ = 0;
};

// Whether the calling thread holds the lock of the game folder whose work folder this is.
bool held_here(const fsx::Dir& work);

// Finishes the swaps that a killed process left journalled: complete when their record changed
// since (but for those the journal says the record does not describe), else every move they made
// is undone, newest first (the old folders back in AddOns from their slots; the new ones, which
// recovery cannot tell from anything else of their name, into a backup slot of their own, never
// deleted) and the journal removed. A journal that is not one this program writes (a name that
// is not a single folder name, a slot name a swap does not make, a source outside the staging
// folder or a folder there that is missing, a link on the way) is set aside as
// swap.json.rejected with nothing moved; so is one that is not this user's alone. A staging
// folder that is missing or not this user's alone (set aside, unread) holds nothing staged: the
// old folders still come back from their slots, which are used only when they and the backups
// folder are this user's alone; a record not this user's alone is no write of the caller's; a failure to look at the disk is no such answer, and
// leaves the journal for the next attempt. The staging and backups folders are entered from the
// work folder as checked. Each entry is looked at when it is used, so a journal of any length is
// undone with a few descriptors; an undoing cut short is taken up again from the start. Called by
// the holder of the game folder's lock before anything reads the record or touches the staging
// folder. True when something was undone; an error when the disk could not be looked at or a
// move could not be undone (the journal stays for the next attempt).
std::expected<bool, InstallError> recover(const std::filesystem::path& game, const paths::PathPolicy& policy);

// The path of a free slot in the folder: the prefix and the UTC time of now in letters and digits
// (20260131T090500Z), with "-1", "-2", ... added while that name is taken. Makes nothing.
std::filesystem::path backup_slot(const std::filesystem::path& folder, std::string_view prefix, std::int64_t now);

// The backup slot folders in the folder that carry the prefix, newest first; empty when the
// folder cannot be listed.
std::vector<std::filesystem::path> slots(const std::filesystem::path& folder, std::string_view prefix,
                                         const paths::PathPolicy& policy);

// The ordering key of a slot name without its prefix: the text before the first "-" and the
// unsigned 32-bit number after it (0 when there is none or it is no such number).
std::pair<std::string, std::uint32_t> natural(std::string_view text);

// Copies a folder (contents and permissions of its files) into a new folder; refuses links.
// A failure (a listing, a read or a write part-way) is reported and leaves what was copied so far.
std::expected<void, InstallError> copy_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                                              const paths::PathPolicy& policy);

// ---- The same on open folders, for the modules that keep working in a game folder ------------

// The folder layer's error as this module reports it: ELOOP a link on the way, ENOTDIR a
// non-folder on the way, else Io.
InstallError from_fsx(const fsx::Error& error);
// The root folder itself (it may be reached through a link): RootNotFolder when it is none.
std::expected<fsx::Dir, InstallError> open_root(const std::filesystem::path& root);
// The folder at the relative path under the open root, checked by the syntax and the policy and
// walked without links; with `make`, each missing level is made and flushed into the folder
// above at once (a failed flush is the error). A path into the work folder enters it through
// work_dir, and what it makes there is private.
std::expected<fsx::Dir, InstallError> under(const fsx::Dir& root, std::string_view relative,
                                            const paths::PathPolicy& policy, bool make);
// The work folder of the open game folder, as fsx::Dir::private_dir lets it be used (with the
// journal, backups and staging distrusted): EACCES when it is another user's, EPERM when it is
// this user's, open to others' writes and cannot be closed, another error when what others could
// have written could not be set aside (tried again at the next way in); with `make`, made when
// missing and then flushed into the game folder.
// Closing it, and setting aside what others could have written, happen only under the game
// folder's lock: taken for that alone, without waiting, when the calling thread does not hold it;
// while another holds it, EBUSY ("lock"), nothing in it read or changed.
fsx::Result<fsx::Dir> work_dir(const fsx::Dir& game_dir, const paths::PathPolicy* policy, bool make);
// The folder of that name in one of the program's own folders (the work folder, backups, a slot,
// staging and the folders in it), used only when it is this user's alone (fsx::Dir::own_dir),
// judged on the folder opened: one that is not is set aside unread (fsx::Dir::set_aside) and is
// missing to the caller (ENOENT); with `make`, a private one is made where none is, and flushed
// into the parent.
fsx::Result<fsx::Dir> private_folder(const fsx::Dir& parent, std::string_view name, const paths::PathPolicy* policy,
                                 bool make);
// A leftover staging folder gone from the open work folder: removed when it is this user's
// alone, set aside unread when it is not.
fsx::Result<void> drop_staging(const fsx::Dir& work);
// A new, empty slot folder in the open backups folder, named as backup_slot names it; the name
// is taken by making the folder, so two runs never share one. Answers the name.
std::expected<std::string, InstallError> make_slot(const fsx::Dir& backups_folder, std::string_view prefix,
                                                   std::int64_t now);
// The names of the slot folders in the open folder that carry the prefix, newest first.
fsx::Result<std::vector<std::string>> slot_names(const fsx::Dir& folder, std::string_view prefix,
                                                 const paths::PathPolicy& policy);

namespace detail {
// The prefix and the UTC time of now in letters and digits (20260131T090500Z).
std::string slot_name(std::string_view prefix, std::int64_t now);
// Makes every file and folder of `trees`, each of `folders` and the open `files` durable, each
// flushed on its own (never the whole file system, whose other writers are not ours to wait for).
std::expected<void, InstallError> settle(std::span<const fsx::Dir* const> trees,
                                         std::span<const fsx::Dir* const> folders, std::vector<paths::Fd> files = {});
}  // namespace detail

}  // namespace veskarn_core::install

// ---------------------------------------------------------------------------------------------
// The program's own add-ons in the game folder
//
// A folder named like one of them is replaced only when its toc holds the add-on's install
// marker line; anything else of that name is refused as not ours and left untouched. Every
// rewrite (a stamped toc, a new Pack.lua, the data add-on) is made on a copy in the staging
// folder and swapped in, so the former folder goes to a backup slot.

namespace veskarn_core::install {

struct OwnAddOn {
    std::string_view id;
    std::string_view folder;  // in Interface/AddOns
    std::string_view toc;     // its own toc file in that folder
    std::string_view marker;  // the install marker line the toc must hold

    friend bool operator==(const OwnAddOn&, const OwnAddOn&) = default;
};

inline constexpr OwnAddOn MAIN_ADDON{"veskarnui", "VeskarnUI", "VeskarnUI.toc", "## X-VeskarnUI-Install: 1"};
inline constexpr OwnAddOn DATA_ADDON{"veskarnuidata", "VeskarnUI_Data", "VeskarnUI_Data.toc",
                                     "## X-VeskarnUI-Install: 1"};
inline constexpr OwnAddOn CREATOR_ADDON{"veskarncreator", "VeskarnCreator", "VeskarnCreator.toc",
                                        "## X-VeskarnCreator-Install: 1"};

// Whether two folder names are the same to the game: ASCII letters in any case.
constexpr bool same_folder_name(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Whether an add-on folder name is one of the three above, in any letter case (as the game
// matches folder names). A capture lists the data add-on and a pack keeps it, but it is never an
// ordinary add-on: the program writes it itself, so nobody links, ticks or installs it as one.
constexpr bool own_folder(std::string_view folder) {
    return same_folder_name(folder, MAIN_ADDON.folder) || same_folder_name(folder, DATA_ADDON.folder) ||
           same_folder_name(folder, CREATOR_ADDON.folder);
}

inline constexpr std::size_t own_toc_max_bytes = 65'536;
// Pack.lua files are read at most this large.
inline constexpr std::size_t pack_lua_max_bytes = 33'554'432;

inline constexpr std::string_view version_key = "## Version: ";
inline constexpr std::string_view own_version_key = "## X-Veskarn-Version: ";
inline constexpr std::string_view environment_key = "## X-Veskarn-Environment: ";

// What place writes into a staged toc: the build number and the release's environment.
struct Stamp {
    std::uint64_t version = 0;
    std::string environment;
};

// An own add-on as installed.
struct Present {
    std::filesystem::path folder;
    std::optional<std::string> environment;  // of the first environment stamp line, trimmed
    std::uint64_t version = 0;               // of the first valid version stamp line; 0 when none

    // Whether its Pack.lua is a plain file holding exactly these bytes.
    bool holds(std::string_view lua, const paths::PathPolicy& policy) const;
    // Whether a build of that version and environment is to replace it.
    bool replaced_by(std::uint64_t version, std::string_view environment) const;

    friend bool operator==(const Present&, const Present&) = default;
};

// The state of an own add-on against a wanted build.
enum class OwnState : std::uint8_t { NotInstalled = 0, Current = 1, ToInstall = 2, Newer = 3 };

// The folder's own toc when it is a plain file of at most 64 KiB holding the marker line.
std::optional<std::string> own_toc(const std::filesystem::path& folder, const OwnAddOn& own,
                                   const paths::PathPolicy& policy);
// The number of the first line "key number" (trimmed, an optional "+", no overflow).
std::optional<std::uint64_t> number_after(std::string_view toc, std::string_view key);
// The installed add-on; nothing when there is no AddOns folder or nothing of its name, in any
// letter case, in it; NotOurs for anything of its name in any letter case that is not the
// program's (a link, a file, a folder without the marker).
std::expected<std::optional<Present>, InstallError> present(const std::filesystem::path& game, const OwnAddOn& own,
                                                            const paths::PathPolicy& policy);
OwnState state(const std::optional<Present>& present, std::uint64_t wanted_version,
               std::optional<std::string_view> wanted_environment);
// The toc with every line of the key dropped and "key value" put after each marker line.
std::string stamped(std::string_view toc, std::string_view marker, std::string_view key, std::string_view value);
// Stamps the staged folder's toc, writes Pack.lua into it when given, and swaps it in.
std::expected<void, InstallError> place(const std::filesystem::path& game, const OwnAddOn& own,
                                        const std::filesystem::path& staged, const std::optional<Stamp>& stamp,
                                        std::optional<std::string_view> lua, const paths::PathPolicy& policy,
                                        std::int64_t now, const Ops& ops = system_ops());
// The data add-on's toc for the installed main add-on, and the main add-on's folder.
std::expected<std::pair<std::string, std::filesystem::path>, InstallError> data_toc_for(
    const std::filesystem::path& game, const paths::PathPolicy& policy);
// Whether the installed data add-on holds exactly this toc and this Lua file.
bool data_current(const std::filesystem::path& game, std::string_view lua, const paths::PathPolicy& policy);
// Writes the data add-on; false when it was already current (nothing touched).
std::expected<bool, InstallError> write_data(const std::filesystem::path& game, std::string_view lua,
                                             const paths::PathPolicy& policy, std::int64_t now,
                                             const Ops& ops = system_ops());
// Puts the Lua file into a copy of the installed main add-on and swaps the copy in.
std::expected<void, InstallError> write_pack_lua(const std::filesystem::path& game, std::string_view lua,
                                                 const paths::PathPolicy& policy, std::int64_t now,
                                                 const Ops& ops = system_ops());
// The applied part of the main add-on's Pack.lua.
std::optional<std::string> applied(const std::filesystem::path& game, const paths::PathPolicy& policy);

}  // namespace veskarn_core::install
