#pragma once

// The one way the core reaches the file system below a folder it was given: a folder handle
// walked from a root's descriptor one level at a time without following links, and on it the
// small operations the modules need (open, make, rename, remove, look, list, bounded read,
// file copy, atomic and durable save). A path checked once is never used again by name: the
// handle that the check opened is what the next step works on.

#include "paths.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace veskarn_core::fsx {

// A failed step: which operation and the operating system's error number.
struct Error {
    std::string_view op;  // "open", "mkdir", "rename", "unlink", "stat", "list", "read", "write",
                          // "fsync", "close", "chmod"
    int code = 0;         // errno

    std::error_code error_code() const { return std::error_code(code, std::generic_category()); }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The path refusal a failed walk stands for: LinkOnPath for ELOOP (a link, or an entry the
// policy refuses on disk), NotFolder for ENOTDIR; nothing for the other errors.
std::optional<paths::PathError> path_refusal(const Error& error);

// The points where a test may make a step fail (or change the disk between a check and a use).
enum class Step { OpenDir, OpenFile, Create, Write, Fsync, Rename, DirFsync, List, Read };

// Called before each step with the entry's name (empty for steps on the folder itself); a
// non-zero answer is the errno the step then fails with, without doing anything. Set for the
// calling thread only, for the life of the object. A hook may also take the descriptor the step
// works on: the open file or folder it writes, reads, lists or flushes; for a step on an entry by
// its name (an open, a create, a rename), the folder that holds the entry; -1 when there is none.
class ScopedFault {
public:
    using Hook = std::function<int(Step, std::string_view name)>;
    using DescriptorHook = std::function<int(Step, std::string_view name, int fd)>;
    explicit ScopedFault(Hook hook);
    explicit ScopedFault(DescriptorHook hook);
    ~ScopedFault();
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

private:
    DescriptorHook previous_;
};

// What the calling thread's hook answers for a step that another module makes on a descriptor
// itself (the flushes an install gathers into one batch), else 0.
int injected(Step step, std::string_view name, int fd);

// How rename treats an entry already at the target name.
enum class Replace { Allowed, Refused };

// How much a save asks of the disk before it answers.
enum class Durability {
    Flushed,  // the file's contents synced before the rename, the folder synced after
    Plain,    // renamed into place without syncing (caches the program can fetch again)
};

// An open folder. Every name given to its operations is one entry of this folder (no "/").
class Dir {
public:
    Dir() = default;

    // The folder at the path; the path itself may pass through links (it is the user's or the
    // system's choice), but it must be a folder.
    static Result<Dir> open(const std::filesystem::path& path);
    // open, then every missing folder on the way made first (by name: for the application's own
    // data folder, not for folders below a game).
    static Result<Dir> open_making(const std::filesystem::path& path);

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }

    // The sub-folder of that name, never through a link: ELOOP for a link, ENOTDIR for any
    // other non-folder, ELOOP also when the policy refuses the entry on disk.
    Result<Dir> dir(std::string_view name, const paths::PathPolicy* policy = nullptr) const;
    // The folder at the relative path, one level at a time as dir() does.
    Result<Dir> walk(const paths::RelPath& path, const paths::PathPolicy* policy = nullptr) const;
    // The folder down the names, one level at a time; with `make`, each missing one is made as
    // make_dir does. No names: EINVAL.
    Result<Dir> walk(std::span<const std::string_view> names, const paths::PathPolicy* policy, bool make) const;
    // The sub-folder of that name, made when missing (EEXIST is not an error; a non-folder is).
    Result<Dir> make_dir(std::string_view name, const paths::PathPolicy* policy = nullptr,
                         mode_t mode = 0777) const;

    // The sub-folder of that name as dir() opens it, and only when it is this user's alone: owned
    // by the process's effective user and open to no one else. Made 0700 when missing (with
    // `make`). One of this user's that others may only read or enter is closed to 0700 and used
    // with what it holds: no one else could have put anything there. One that others could write
    // in (a write bit for the group or others; a sticky folder counts, others may create in it) is
    // closed, and then everything in it another user could have written is set aside (set_aside)
    // untouched and unread: the entries named `distrusted`, and any other entry another user owns
    // or others may write. Closing comes first, so nothing appears meanwhile; until the setting
    // aside is done the closed folder carries the sticky bit, which a folder closed here never
    // keeps, so an open cut short is finished by the next one before anything in it is used.
    // Where closing fails, a folder no one else can write to (its file system mounted read-only,
    // or its modes closed to others' writes) is used as it is. Another user's folder, or one of
    // this user's open to others' writes that cannot be closed (immutable), is refused as the
    // system refuses a folder (EACCES, or the EPERM of the closing): nothing in it is read or
    // changed. A failure to set aside is that step's error, the folder left closed and marked. On a
    // file system that keeps no owners or modes (NTFS, exFAT, FAT), where every folder shows the
    // mount's owner and mode, it is used as it is: it cannot be more private than the folder it is
    // in. That shows where the owner's change of mode does not take, or, for another user's
    // folder, by a file made private in this folder for a moment, whose mode shows whether it was
    // kept. A folder others could write in, or one marked, is closed only as `closing`, when
    // given, lets it: it is asked with the folder opened before the first change, and what it
    // answers is held until the closing has ended (a descriptor, empty when there is nothing to
    // hold); no descriptor at all answers the folder as it is, unchanged; an error is this call's
    // error, nothing changed. The folder is looked at again once that is held.
    using Closing = std::function<Result<std::optional<paths::Fd>>(const Dir& opened)>;
    Result<Dir> private_dir(std::string_view name, const paths::PathPolicy* policy = nullptr, bool make = false,
                            std::span<const std::string_view> distrusted = {}, const Closing& closing = {}) const;
    // Whether an entry met in one of the program's private folders may be used as this user's
    // own, judged on the metadata read from the descriptor it was opened by (never on a second
    // look by name): owned by this user and open to no one else's writes (a write bit for the
    // group or others; the group bits are an ACL's mask), or on a file system that keeps no owners
    // or modes, where nothing in this folder can be more private than the folder itself. The
    // folder's own privacy says nothing of this: an entry left open while it was open stays open.
    bool own(const struct stat& metadata) const;
    // The sub-folder of that name as dir() opens it, only when own() holds for it: else the
    // error not_own(), with the folder untouched (for the caller to set aside, unread).
    Result<Dir> own_dir(std::string_view name, const paths::PathPolicy* policy = nullptr) const;
    // open_file(), only when own() holds for what was opened: else not_own().
    Result<paths::Fd> open_own(std::string_view name, int flags, mode_t mode = 0600) const;
    // Renames the entry to "<name>.rejected", or "<name>.rejected-1", "-2", ... while that is
    // taken, in this folder and never over anything, without entering it; a very long name is cut
    // first. Answers the name it now has. The program reads nothing under such a name.
    Result<std::string> set_aside(std::string_view name) const;

    // Opens an entry without following a link; O_NOFOLLOW and O_CLOEXEC are always added.
    Result<paths::Fd> open_file(std::string_view name, int flags, mode_t mode = 0666) const;
    Result<void> mkdir(std::string_view name, mode_t mode = 0777) const;
    Result<void> rename(std::string_view from, const Dir& to_dir, std::string_view to,
                        Replace replace = Replace::Allowed) const;
    Result<void> unlink(std::string_view name) const;
    Result<void> rmdir(std::string_view name) const;
    // Removes the entry, a folder with everything in it; links are removed, never followed.
    // ENOENT is not an error.
    Result<void> remove_all(std::string_view name) const;
    // The entry's own metadata (lstat).
    Result<struct stat> stat(std::string_view name) const;
    // The folder's own metadata.
    Result<struct stat> stat() const;
    // The names in the folder, without "." and "..", in the order the system gives them. A
    // failure part-way is an error, never a short list.
    Result<std::vector<std::string>> list() const;
    // The whole regular file of at most `bound` bytes (errors as paths::read_bounded).
    Result<std::string> read(std::string_view name, std::size_t bound,
                             const std::function<bool(const struct stat&)>& accept = {}) const;
    // Replaces (or creates) the file with the bytes: "<name>.part" created new (a leftover part
    // file or link is dropped first, never followed; a folder there fails the save), written,
    // synced, renamed over the name, then the folder synced. On any failure before the rename
    // the old file is untouched and the part file is gone.
    Result<void> save(std::string_view name, std::string_view bytes, mode_t mode = 0666,
                      Durability durability = Durability::Flushed) const;
    // The first half of save, for callers that rename in their own way: "<name>.part" created
    // new, written and synced; answers the part's name. Nothing is left behind on a failure.
    Result<std::string> write_part(std::string_view name, std::string_view bytes, mode_t mode = 0666,
                                   Durability durability = Durability::Flushed) const;
    // Copies a regular file (contents and permission bits) into a new entry of the target
    // folder; with `flush`, the copy is synced before this answers.
    Result<void> copy_file(std::string_view from, const Dir& to_dir, std::string_view to, bool flush = false) const;
    // Copies the folder of that name, everything in it, into a new folder of the target; refuses
    // links (ELOOP) and entries that are neither file nor folder (EINVAL). A failure part-way
    // is reported; what was copied so far stays.
    Result<void> copy_tree(std::string_view from, const Dir& to_dir, std::string_view to,
                           const paths::PathPolicy* policy = nullptr, bool flush = false) const;
    // fsync of the folder itself.
    Result<void> sync() const;

private:
    explicit Dir(paths::Fd fd) : fd_(std::move(fd)) {}
    paths::Fd fd_;
};

// Whether the name is one set_aside gives ("<name>.rejected" or "<name>.rejected-<n>"): what is
// there was set aside already, and the program never reads it.
bool set_aside_already(std::string_view name);

// What own_dir and open_own answer for an entry that is not this user's alone.
Error not_own();
bool is_not_own(const Error& error);

// The names in an open folder whose own metadata is `metadata`, as list() gives them. Kept
// between calls while the folder's stamp is unchanged: adding, removing or renaming an entry
// changes a folder's times, so an unchanged folder is not listed again.
Result<std::shared_ptr<const std::vector<std::string>>> kept_list(const Dir& dir, const struct stat& metadata);

// One look at the folders directly in a root (a game's AddOns folder) for the length of one
// answer. Each folder is opened, listed and has every entry stat-ed once per look, relative to
// the open root and never through a link, then closed again, so a look at hundreds of folders
// holds no descriptors. A folder's names are kept between looks (kept_list); the entries' own
// metadata, which tells whether a file changed, is read afresh by every look. One thread at a
// time uses a look; prefetch shares its reading with helper threads.
class Look {
public:
    // What the look saw of one folder.
    struct Folder {
        struct stat metadata {};  // the folder's own, from the opened folder
        std::shared_ptr<const std::vector<std::string>> names;
        std::vector<Result<struct stat>> entries;  // each name's own metadata (lstat), in the same order
    };
    // Everything below one folder of the root, never through a link: each entry's path relative
    // to the root ("name/sub/file") and its own metadata, in the order met (a folder's entries in
    // listing order, each sub-folder entered after them, the last one met first). `whole` is
    // false when the reading stopped at a failure after these.
    struct Tree {
        std::vector<std::pair<std::string, struct stat>> entries;
        bool whole = true;
    };

    explicit Look(std::filesystem::path root);
    Look(const Look&) = delete;
    Look& operator=(const Look&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The root's entry of that name seen as a folder; errors as Dir::dir, or the folder's own
    // stat or its listing failing ("stat", "list").
    const Result<Folder>& folder(std::string_view name);
    // Everything below the root's folder of that name, kept in the look.
    const Tree& tree(std::string_view name);
    // The same entries in the same order handed to `met` one at a time, read as they are met
    // unless the tree is in the look already; stops as soon as `met` answers false. False when
    // it stopped or the reading failed. `relative` lasts for the call only.
    using Met = std::function<bool(std::string_view relative, const struct stat& metadata)>;
    bool walk(std::string_view name, const Met& met);
    // Whether an entry of any kind is at that name in the root (a link counts as itself).
    bool exists(std::string_view name);
    // The folder of that name opened again, to go below it or read a file in it; ESTALE when
    // the entry is no longer the folder the look saw.
    Result<Dir> reopen(std::string_view name);
    // folder() of each of `folders` and tree() of each of `trees`, read at once by the calling
    // thread and the helper threads; what is asked afterwards is answered from what they read.
    void prefetch(std::span<const std::string> folders, std::span<const std::string> trees);

private:
    const Result<Dir>& base();

    // A look at a large AddOns folder is asked for each folder many times: found in one step.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };

    std::filesystem::path root_;
    std::optional<Result<Dir>> base_;
    std::unordered_map<std::string, Result<Folder>, NameHash, std::equal_to<>> folders_;
    std::unordered_map<std::string, Tree, NameHash, std::equal_to<>> trees_;
};

// Writes every byte, retrying short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);
// Flushes a file's contents to the disk (F_FULLFSYNC on macOS).
Result<void> flush(int fd);
// A bounded read of an open descriptor (regular files only; see paths::read_bounded).
std::expected<std::string, int> read_fd(int fd, std::size_t bound,
                                        const std::function<bool(const struct stat&)>& accept = {});

// The folder holding the path (opened by name, links on the way allowed as for Dir::open) and
// the path's last name, for the entry points that are given a whole path.
struct Place {
    Dir dir;
    std::string name;
};
Result<Place> place(const std::filesystem::path& path);

}  // namespace veskarn_core::fsx
