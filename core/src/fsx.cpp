#include "fsx.hpp"

#include "file_stamp.hpp"
#include "helpers.hpp"
#include "try.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace veskarn_core::fsx {

namespace {

thread_local ScopedFault::DescriptorHook fault_hook;

std::unexpected<Error> fail(std::string_view op, int code) { return std::unexpected(Error{op, code}); }
std::unexpected<Error> fail_errno(std::string_view op) { return fail(op, errno); }

// A name of one entry: not empty, no "/", no NUL, not "." or "..".
bool one_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string part_name(std::string_view name) { return std::string(name) + ".part"; }

// A rename that never replaces an entry at the target. Where the system offers no such call for
// the file system, a file is moved by link-then-unlink (atomic: the link fails on an entry) and
// a folder by a look and a rename, the best that remains.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__APPLE__)
    if (::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0) return 0;
    if (errno != ENOTSUP) return errno;
#elif defined(RENAME_NOREPLACE)
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
    struct stat st {};
    if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
        ::unlinkat(from_dir, from, 0);
        return 0;
    }
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

}  // namespace

std::optional<paths::PathError> path_refusal(const Error& error) {
    if (error.code == ELOOP) return paths::PathError::of(paths::PathErrorKind::LinkOnPath);
    if (error.code == ENOTDIR) return paths::PathError::of(paths::PathErrorKind::NotFolder);
    return std::nullopt;
}

ScopedFault::ScopedFault(Hook hook)
    : ScopedFault(hook ? DescriptorHook([hook = std::move(hook)](Step step, std::string_view name, int) {
                             return hook(step, name);
                         })
                       : DescriptorHook()) {}
ScopedFault::ScopedFault(DescriptorHook hook) : previous_(std::exchange(fault_hook, std::move(hook))) {}
ScopedFault::~ScopedFault() { fault_hook = std::move(previous_); }

// The errno a test asks this step to fail with, else 0.
int injected(Step step, std::string_view name, int fd) { return fault_hook ? fault_hook(step, name, fd) : 0; }

Result<void> write_all(int fd, std::string_view bytes) {
    if (int e = injected(Step::Write, {}, fd)) return fail("write", e);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno("write");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> flush(int fd) {
    if (int e = injected(Step::Fsync, {}, fd)) return fail("fsync", e);
#ifdef __APPLE__
    // A plain fsync on macOS leaves the data in the drive's cache; only this reaches the medium.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
    if (::fsync(fd) != 0) return fail_errno("fsync");
    return {};
}

std::expected<std::string, int> read_fd(int fd, std::size_t bound, const std::function<bool(const struct stat&)>& accept) {
    if (int e = injected(Step::Read, {}, fd)) return std::unexpected(e);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if (accept && !accept(st)) return std::unexpected(EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > bound) return std::unexpected(EFBIG);
    // Room for the size fstat gave plus one byte; a file that grows since then is read on, in
    // steps, up to one byte past the bound, so it is refused rather than cut, and memory follows
    // the file rather than the bound.
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (out.size() > bound) break;
            out.resize(std::min(bound + 1, out.size() * 2));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > bound) return std::unexpected(EFBIG);
    out.resize(got);
    return out;
}

Result<Dir> Dir::open(const std::filesystem::path& path) {
    if (int e = injected(Step::OpenDir, {}, -1)) return fail("open", e);
    paths::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail_errno("open");
    return Dir(std::move(fd));
}

Result<Dir> Dir::open_making(const std::filesystem::path& path) {
    auto there = open(path);
    if (there || there.error().code != ENOENT) return there;
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path || !path.has_filename()) return there;
    auto above = open_making(parent);
    if (!above) return above;
    return above->make_dir(path.filename().native());
}

Result<Dir> Dir::dir(std::string_view name, const paths::PathPolicy* policy) const {
    if (!one_name(name)) return fail("open", EINVAL);
    if (int e = injected(Step::OpenDir, name, fd_.get())) return fail("open", e);
    const std::string n(name);
    paths::Fd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (err != ELOOP && err != ENOTDIR) return fail("open", err);
        // Which of the two it was depends on the system; say it by what the entry is.
        struct stat st {};
        if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return fail("open", ELOOP);
        return fail("open", err == ELOOP ? ELOOP : ENOTDIR);
    }
    if (policy) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail_errno("stat");
        if (policy->refuses_on_disk(st)) return fail("open", ELOOP);
    }
    return Dir(std::move(fd));
}

Result<Dir> Dir::walk(const paths::RelPath& path, const paths::PathPolicy* policy) const {
    const auto names = path.segments();
    return walk(names, policy, false);
}

Result<Dir> Dir::walk(std::span<const std::string_view> names, const paths::PathPolicy* policy, bool make) const {
    if (names.empty()) return fail("open", EINVAL);
    const Dir* at = this;
    Dir current;
    for (std::string_view name : names) {
        auto next = make ? at->make_dir(name, policy) : at->dir(name, policy);
        if (!next) return next;
        current = std::move(*next);
        at = &current;
    }
    return current;
}

Result<Dir> Dir::make_dir(std::string_view name, const paths::PathPolicy* policy, mode_t mode) const {
    if (auto made = mkdir(name, mode); !made && made.error().code != EEXIST) return std::unexpected(made.error());
    return dir(name, policy);
}

namespace {

// No one but the owner may do anything in a folder of this mode. Where a POSIX ACL names other
// users or groups, the group bits are its mask, which caps each of those entries: so these bits
// tell of ACLs too.
bool closed_to_others(const struct stat& st) { return (st.st_mode & 077) == 0; }

// Whether others may write in an entry of this mode (in a folder: add, remove or rename entries;
// the group bits are an ACL's mask as above). A sticky folder counts: others may still create
// entries in it. A link shows as open to all: it is never anything of this program's.
bool others_may_write(mode_t mode) { return (mode & 022) != 0; }

// The closed folder is marked with this bit until what others could have written in it while it
// was open is set aside: a folder this program closes or makes never keeps it otherwise.
constexpr mode_t closing_mark = S_ISVTX;

// Nobody writes on a file system mounted read-only, the owner included.
bool mounted_read_only(int fd) {
    struct statvfs fs {};
    return ::fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

constexpr std::string_view rejected_suffix = ".rejected";

}  // namespace

bool set_aside_already(std::string_view name) {
    if (name.ends_with(rejected_suffix)) return true;
    const std::size_t dash = name.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == name.size()) return false;
    const std::string_view number = name.substr(dash + 1);
    return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           name.substr(0, dash).ends_with(rejected_suffix);
}

namespace {

// Whether the file system of the folder (the one at `dev`) keeps the modes it is given: a file is
// made new there, private, and looked at through its own descriptor. A file system that keeps no
// modes (NTFS, exFAT, FAT) shows the mode of its mount instead, open to all. Anything that stops
// the test (a folder this user may not write in, another file system there) counts as keeping
// them: only a shown mode proves the contrary.
bool keeps_modes(int folder, dev_t dev) {
#ifdef __linux__
    // The file systems Linux keeps its own files on always keep modes: asked of every view of a
    // game folder whose work folder is another user's, the answer comes without a file made and
    // removed in the game folder each time. The others (FUSE, FAT, exFAT, NTFS, network shares)
    // are asked the file itself. ZFS and bcachefs are built outside <linux/magic.h>, which
    // names neither: their numbers are their own sources'.
    constexpr unsigned long zfs_super_magic = 0x2FC12FC1;
    constexpr unsigned long bcachefs_super_magic = 0xCA451A4E;
    static constexpr unsigned long kKeepModes[] = {
        EXT4_SUPER_MAGIC,  // ext2 and ext3 too: they share it
        XFS_SUPER_MAGIC,
        BTRFS_SUPER_MAGIC,
        TMPFS_MAGIC,
        OVERLAYFS_SUPER_MAGIC,
        F2FS_SUPER_MAGIC,
        zfs_super_magic,
        bcachefs_super_magic,
    };
    struct statfs fs {};
    if (::fstatfs(folder, &fs) == 0)
        for (unsigned long type : kKeepModes)
            if (static_cast<unsigned long>(fs.f_type) == type) return true;
#endif
    static std::atomic<unsigned> probes{0};
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string name = ".veskarn-modes-" + std::to_string(::getpid()) + "-" + std::to_string(probes++);
        paths::Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return true;
        }
        struct stat st {};
        const bool shown = ::fstat(fd.get(), &st) == 0;
        ::unlinkat(folder, name.c_str(), 0);
        return !shown || st.st_dev != dev || closed_to_others(st);
    }
    return true;
}

// Ends the closing of a folder of this user's that others could write in, closed and marked
// already: every entry another user could have written while it was open (those named, any
// entry another user owns or others may write) set aside, that on the disk, then the mark gone.
Result<void> set_aside_distrusted(const Dir& folder, mode_t closed, std::span<const std::string_view> distrusted) {
    VESKARN_TRY(names, folder.list());
    const uid_t me = ::geteuid();
    bool moved = false;
    for (const std::string& name : *names) {
        if (set_aside_already(name)) continue;
        auto st = folder.stat(name);
        if (!st) {
            if (st.error().code == ENOENT) continue;  // set aside by another open meanwhile
            return std::unexpected(st.error());
        }
        const bool named = std::find(distrusted.begin(), distrusted.end(), name) != distrusted.end();
        if (!named && st->st_uid == me && !others_may_write(st->st_mode)) continue;
        auto aside = folder.set_aside(name);
        if (aside) moved = true;
        else if (aside.error().code != ENOENT) return std::unexpected(aside.error());
    }
    // What was set aside stays so on the disk before the mark that says it is to be done goes.
    if (moved) {
        VESKARN_TRY(synced, folder.sync());
    }
    // A mark left behind only makes the next open look again.
    (void)::fchmod(folder.fd(), closed);
    return {};
}

}  // namespace

Result<Dir> Dir::private_dir(std::string_view name, const paths::PathPolicy* policy, bool make,
                             std::span<const std::string_view> distrusted, const Closing& closing) const {
    if (make)
        if (auto made = mkdir(name, 0700); !made && made.error().code != EEXIST) return std::unexpected(made.error());
    auto opened = dir(name, policy);
    if (!opened) return opened;
    // What the caller holds while the folder is closed; asked for once, before the first change.
    std::optional<paths::Fd> held;
    // Whether the folder may be changed now: the caller holds what it needs (or there is nothing to
    // hold). Nothing when the caller leaves the folder as it is, an error when it refused.
    auto may_change = [&]() -> Result<bool> {
        if (held || !closing) return true;
        VESKARN_TRY(hold, closing(*opened));
        if (!*hold) return false;
        held = std::move(**hold);
        return true;
    };
    for (;;) {
        // Judged on the folder opened, never on a second look by name.
        struct stat st {};
        if (::fstat(opened->fd(), &st) != 0) return fail_errno("stat");
        const mode_t closed = st.st_mode & 0700;
        const bool mine = st.st_uid == ::geteuid();
        // What sets aside entries waits for what the caller holds; a folder others may only read
        // or enter is closed by whoever comes first, as nothing in it moves. What is held was
        // taken after the first look: the folder is looked at again under it, since another
        // holder may have closed it meanwhile.
        const bool setting_aside = mine && (others_may_write(st.st_mode) || (st.st_mode & closing_mark));
        if (setting_aside && !held && closing) {
            VESKARN_TRY(change, may_change());
            if (!*change) return opened;
            continue;
        }
        if (mine && closed_to_others(st)) {
            // Closed by an open that stopped before it had set aside what others could have written.
            if (st.st_mode & closing_mark) {
                VESKARN_TRY(finished, set_aside_distrusted(*opened, closed, distrusted));
            }
            return opened;
        }
        // Another user's folder, or what others could write in one of this user's, is not to act
        // on: anyone may have put it there. Another user's is refused as the system refuses a
        // folder (its owner, its permissions); one of this user's is closed from now on.
        int refused = EACCES;
        if (mine) {
            // Where an ACL names others, the group bits are its mask, so closing them closes its
            // entries too.
            if (!others_may_write(st.st_mode)) {
                // Only read or entered by others: what it holds is this user's. Where it cannot be
                // closed (immutable, a read-only mount), it is used as it is all the same.
                (void)::fchmod(opened->fd(), closed);
                return opened;
            }
            // Closed before anything in it is looked at, so that nothing can be added meanwhile,
            // and marked until what is in it is set aside.
            if (::fchmod(opened->fd(), closed | closing_mark) == 0) {
                struct stat now {};
                if (::fstat(opened->fd(), &now) != 0) return fail_errno("stat");
                // An owner's change of mode takes wherever modes are kept; where it does not take,
                // there are none to keep, and the folder is used as the game folder is.
                if (!closed_to_others(now)) return opened;
                VESKARN_TRY(finished, set_aside_distrusted(*opened, closed, distrusted));
                return opened;
            }
            refused = errno;  // EPERM: set immutable
            // No one writes on a read-only mount: what it holds is as it was when it was mounted so.
            if (mounted_read_only(opened->fd())) return opened;
        }
        // On a file system that keeps no owners or modes every folder looks like this, the game
        // folder too: the work folder is then as private as the game folder can be, and used as it is.
        if (!keeps_modes(fd_.get(), st.st_dev)) return opened;
        return fail("open", refused);
    }
}

Error not_own() { return Error{"own", EACCES}; }
bool is_not_own(const Error& error) { return error.op == "own"; }

bool Dir::own(const struct stat& st) const {
    if (st.st_uid == ::geteuid() && !others_may_write(st.st_mode)) return true;
    // Where modes are not kept every entry shows the mount's owner and mode: judged as the
    // folder it is in was, and used as that folder is.
    return !keeps_modes(fd_.get(), st.st_dev);
}

Result<Dir> Dir::own_dir(std::string_view name, const paths::PathPolicy* policy) const {
    auto opened = dir(name, policy);
    if (!opened) return opened;
    struct stat st {};
    if (::fstat(opened->fd(), &st) != 0) return fail_errno("stat");
    if (!own(st)) return std::unexpected(not_own());
    return opened;
}

Result<paths::Fd> Dir::open_own(std::string_view name, int flags, mode_t mode) const {
    auto opened = open_file(name, flags, mode);
    if (!opened) return opened;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return fail_errno("stat");
    if (!own(st)) return std::unexpected(not_own());
    return opened;
}

Result<std::string> Dir::set_aside(std::string_view name) const {
    // Room for the suffix and a number within the longest name a file system takes.
    constexpr std::size_t kept = 200;
    std::string base(name.substr(0, kept));
    base += rejected_suffix;
    std::string to = base;
    for (unsigned long n = 1;; ++n) {
        auto moved = rename(name, *this, to, Replace::Refused);
        if (moved) return to;
        if (moved.error().code != EEXIST) return std::unexpected(moved.error());
        to = base + "-" + std::to_string(n);
    }
}

Result<paths::Fd> Dir::open_file(std::string_view name, int flags, mode_t mode) const {
    if (!one_name(name)) return fail("open", EINVAL);
    if (int e = injected((flags & O_CREAT) ? Step::Create : Step::OpenFile, name, fd_.get())) return fail("open", e);
    paths::Fd fd(::openat(fd_.get(), std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail_errno("open");
    return fd;
}

Result<void> Dir::mkdir(std::string_view name, mode_t mode) const {
    if (!one_name(name)) return fail("mkdir", EINVAL);
    if (int e = injected(Step::Create, name, fd_.get())) return fail("mkdir", e);
    if (::mkdirat(fd_.get(), std::string(name).c_str(), mode) != 0) return fail_errno("mkdir");
    return {};
}

Result<void> Dir::rename(std::string_view from, const Dir& to_dir, std::string_view to, Replace replace) const {
    if (!one_name(from) || !one_name(to)) return fail("rename", EINVAL);
    if (int e = injected(Step::Rename, from, fd_.get())) return fail("rename", e);
    const std::string f(from), t(to);
    if (replace == Replace::Refused) {
        if (int e = rename_no_replace(fd_.get(), f.c_str(), to_dir.fd(), t.c_str())) return fail("rename", e);
        return {};
    }
    if (::renameat(fd_.get(), f.c_str(), to_dir.fd(), t.c_str()) != 0) return fail_errno("rename");
    return {};
}

Result<void> Dir::unlink(std::string_view name) const {
    if (!one_name(name)) return fail("unlink", EINVAL);
    if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return fail_errno("unlink");
    return {};
}

Result<void> Dir::rmdir(std::string_view name) const {
    if (!one_name(name)) return fail("unlink", EINVAL);
    if (::unlinkat(fd_.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return fail_errno("unlink");
    return {};
}

namespace {

// One folder on the way down a tree being removed: its name in the folder above, who it is (to
// know the folder above again when climbing back through ".."), and the sub-folders met in it
// that are still to be removed.
struct RemovalLevel {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> folders;
};

// Opens the folder of that name as the next level down: every non-folder in it is removed at
// once, its sub-folders are noted for later.
Result<Dir> enter_for_removal(const Dir& above, std::string name, std::vector<RemovalLevel>& levels) {
    VESKARN_TRY(inner, above.dir(name));
    VESKARN_TRY(self, inner->stat());
    VESKARN_TRY(names, inner->list());
    RemovalLevel level{std::move(name), self->st_dev, self->st_ino, {}};
    for (std::string& entry : *names) {
        auto st = inner->stat(entry);
        if (!st) {
            if (st.error().code == ENOENT) continue;
            return std::unexpected(st.error());
        }
        if (S_ISDIR(st->st_mode)) {
            level.folders.push_back(std::move(entry));
        } else if (auto gone = inner->unlink(entry); !gone && gone.error().code != ENOENT) {
            return std::unexpected(gone.error());
        }
    }
    levels.push_back(std::move(level));
    return std::move(*inner);
}

}  // namespace

Result<void> Dir::remove_all(std::string_view name) const {
    auto st = stat(name);
    if (!st) return st.error().code == ENOENT ? Result<void>() : std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) {
        auto gone = unlink(name);
        if (!gone && gone.error().code != ENOENT) return gone;
        return {};
    }
    // Depth first without recursion and with two descriptors at most, however deep the tree: an
    // archive can hold a path thousands of folders deep, more than a process may keep open. Back
    // up is through "..", taken only when it is still the folder the walk came down from.
    std::vector<RemovalLevel> levels;
    VESKARN_TRY(current, enter_for_removal(*this, std::string(name), levels));
    Dir at = std::move(*current);
    while (true) {
        RemovalLevel& top = levels.back();
        if (!top.folders.empty()) {
            std::string next = std::move(top.folders.back());
            top.folders.pop_back();
            auto below = enter_for_removal(at, std::move(next), levels);
            if (below) {
                at = std::move(*below);
            } else if (below.error().code != ENOENT) {
                return std::unexpected(below.error());
            }
            continue;
        }
        const std::string emptied = std::move(top.name);
        levels.pop_back();
        if (levels.empty()) break;
        paths::Fd up(::openat(at.fd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!up) return fail_errno("open");
        Dir parent(std::move(up));
        VESKARN_TRY(parent_st, parent.stat());
        if (parent_st->st_dev != levels.back().dev || parent_st->st_ino != levels.back().ino) return fail("open", ESTALE);
        at = std::move(parent);
        if (auto gone = at.rmdir(emptied); !gone && gone.error().code != ENOENT) return gone;
    }
    auto gone = rmdir(name);
    if (!gone && gone.error().code != ENOENT) return gone;
    return {};
}

Result<struct stat> Dir::stat(std::string_view name) const {
    if (!one_name(name)) return fail("stat", EINVAL);
    struct stat st {};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno("stat");
    return st;
}

Result<struct stat> Dir::stat() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail_errno("stat");
    return st;
}

Result<std::vector<std::string>> Dir::list() const {
    if (int e = injected(Step::List, {}, fd_.get())) return fail("list", e);
    // The listing reads through its own descriptor so this handle's position is not shared.
    const int copy = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return fail_errno("list");
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        return fail("list", err);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail("list", err);
    return names;
}

Result<std::string> Dir::read(std::string_view name, std::size_t bound,
                              const std::function<bool(const struct stat&)>& accept) const {
    VESKARN_TRY(fd, open_file(name, O_RDONLY | O_NONBLOCK));
    auto bytes = read_fd(fd->get(), bound, accept);
    if (!bytes) return fail("read", bytes.error());
    return std::move(*bytes);
}

Result<std::string> Dir::write_part(std::string_view name, std::string_view bytes, mode_t mode,
                                    Durability durability) const {
    if (!one_name(name)) return fail("open", EINVAL);
    std::string part = part_name(name);
    // A part file (or a link) left under the part name is dropped, the link itself and never
    // what it points at; a folder of that name is not ours, and makes the create below fail.
    if (auto st = stat(part); st && !S_ISDIR(st->st_mode)) (void)unlink(part);
    VESKARN_TRY(fd, open_file(part, O_WRONLY | O_CREAT | O_EXCL, mode));
    auto drop = [&](Error error) {
        (void)unlink(part);
        return std::unexpected(error);
    };
    if (auto written = write_all(fd->get(), bytes); !written) return drop(written.error());
    if (durability == Durability::Flushed)
        if (auto synced = flush(fd->get()); !synced) return drop(synced.error());
    if (::close(fd->release()) != 0) return drop(Error{"close", errno});
    return part;
}

Result<void> Dir::save(std::string_view name, std::string_view bytes, mode_t mode, Durability durability) const {
    VESKARN_TRY(part, write_part(name, bytes, mode, durability));
    if (auto renamed = rename(*part, *this, name); !renamed) {
        (void)unlink(*part);
        return renamed;
    }
    if (durability == Durability::Flushed) return sync();
    return {};
}

Result<void> Dir::copy_file(std::string_view from, const Dir& to_dir, std::string_view to, bool flush_copy) const {
    VESKARN_TRY(in, open_file(from, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return fail_errno("stat");
    // A pipe, socket or device holds no contents to copy.
    if (!S_ISREG(st.st_mode)) return fail("open", EINVAL);
    const mode_t mode = st.st_mode & 07777;
    VESKARN_TRY(out, to_dir.open_file(to, O_WRONLY | O_CREAT | O_EXCL, mode));
    if (int e = injected(Step::Read, from, in->get())) return fail("read", e);
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in->get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_errno("read");
        }
        if (got == 0) break;
        if (auto put = write_all(out->get(), std::string_view(buffer, static_cast<std::size_t>(got))); !put)
            return put;
    }
    // The creation mode went through the file-creation mask; give the file the source's bits.
    if (::fchmod(out->get(), mode) != 0) return fail_errno("chmod");
    if (flush_copy)
        if (auto synced = flush(out->get()); !synced) return synced;
    if (::close(out->release()) != 0) return fail_errno("close");
    return {};
}

Result<void> Dir::copy_tree(std::string_view from, const Dir& to_dir, std::string_view to,
                            const paths::PathPolicy* policy, bool flush_copy) const {
    VESKARN_TRY(source, dir(from, policy));
    auto made = to_dir.mkdir(to);
    if (!made) return made;
    VESKARN_TRY(target, to_dir.dir(to));
    VESKARN_TRY(names, source->list());
    for (const std::string& name : *names) {
        VESKARN_TRY(st, source->stat(name));
        if (S_ISLNK(st->st_mode) || (policy && policy->refuses_on_disk(*st))) return fail("open", ELOOP);
        if (S_ISDIR(st->st_mode)) {
            if (auto copied = source->copy_tree(name, *target, name, policy, flush_copy); !copied) return copied;
        } else if (S_ISREG(st->st_mode)) {
            if (auto copied = source->copy_file(name, *target, name, flush_copy); !copied) return copied;
        } else {
            return fail("open", EINVAL);
        }
    }
    if (flush_copy) return target->sync();
    return {};
}

Result<void> Dir::sync() const {
    if (int e = injected(Step::DirFsync, {}, fd_.get())) return fail("fsync", e);
    if (::fsync(fd_.get()) != 0) return fail_errno("fsync");
    return {};
}

namespace {

KeptByStamp<std::vector<std::string>>& kept_names() {
    static KeptByStamp<std::vector<std::string>> kept;
    return kept;
}

}  // namespace

Result<std::shared_ptr<const std::vector<std::string>>> kept_list(const Dir& dir, const struct stat& metadata) {
    // The stamp is taken before the listing: a folder that changes in between has a newer stamp
    // by the next call, so what is kept under the older one is never found again.
    const FileStamp stamp = FileStamp::of(metadata);
    if (auto kept = kept_names().find(stamp)) return kept;
    VESKARN_TRY(names, dir.list());
    auto listed = std::make_shared<const std::vector<std::string>>(std::move(*names));
    kept_names().keep(stamp, listed);
    return listed;
}

namespace {

// The folder of that name in the base, seen whole: its own metadata, names and every entry's.
Result<Look::Folder> see(const Result<Dir>& base, std::string_view name) {
    if (!base) return std::unexpected(base.error());
    VESKARN_TRY(dir, base->dir(name));
    Look::Folder seen;
    VESKARN_TRY(metadata, dir->stat());
    seen.metadata = *metadata;
    VESKARN_TRY(names, kept_list(*dir, seen.metadata));
    seen.names = std::move(*names);
    seen.entries.reserve(seen.names->size());
    // Listed names are single entries already; no copy of each is made to stat it.
    for (const std::string& entry : *seen.names) {
        struct stat st {};
        if (::fstatat(dir->fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) seen.entries.emplace_back(st);
        else seen.entries.push_back(fail_errno("stat"));
    }
    return seen;
}

Result<Dir> reopen_at(const Result<Dir>& base, std::string_view name, const Result<Look::Folder>& seen) {
    if (!seen) return std::unexpected(seen.error());
    VESKARN_TRY(dir, base->dir(name));
    VESKARN_TRY(metadata, dir->stat());
    if (metadata->st_dev != seen->metadata.st_dev || metadata->st_ino != seen->metadata.st_ino)
        return fail("open", ESTALE);
    return std::move(*dir);
}

// Everything below the folder `top` saw, handed to `met` as met, with an explicit stack: the
// depth of a folder tree never becomes the depth of our calls. The folder itself is opened again
// only to go below it. False when `met` answered false or the reading failed.
template <class Met>
bool walk_below(const Result<Dir>& base, std::string_view name, const Result<Look::Folder>& top, Met&& met) {
    struct Pending {
        Dir dir;
        std::string prefix;
    };
    if (!top) return false;
    std::vector<Pending> stack;
    std::optional<Dir> opened;
    std::string relative;  // one buffer for every entry's relative path
    const std::vector<std::string>& names = *top->names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& st = top->entries[i];
        if (!st) return false;
        relative.assign(name).append("/").append(names[i]);
        if (!met(std::string_view(relative), *st)) return false;
        if (!S_ISDIR(st->st_mode)) continue;
        if (!opened) {
            auto again = reopen_at(base, name, top);
            if (!again) return false;
            opened = std::move(*again);
        }
        auto sub = opened->dir(names[i]);
        if (!sub) return false;
        stack.push_back({std::move(*sub), relative});
    }
    while (!stack.empty()) {
        Pending here = std::move(stack.back());
        stack.pop_back();
        auto metadata = here.dir.stat();
        if (!metadata) return false;
        auto entries = kept_list(here.dir, *metadata);
        if (!entries) return false;
        for (const std::string& entry : **entries) {
            struct stat st {};
            if (::fstatat(here.dir.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            relative.assign(here.prefix).append("/").append(entry);
            if (!met(std::string_view(relative), st)) return false;
            if (!S_ISDIR(st.st_mode)) continue;
            auto sub = here.dir.dir(entry);
            if (!sub) return false;
            stack.push_back({std::move(*sub), relative});
        }
    }
    return true;
}

Look::Tree grow(const Result<Dir>& base, std::string_view name, const Result<Look::Folder>& top) {
    Look::Tree tree;
    tree.whole = walk_below(base, name, top, [&](std::string_view relative, const struct stat& st) {
        tree.entries.emplace_back(std::string(relative), st);
        return true;
    });
    return tree;
}

// Below this many folders per thread a prefetch stays on the calling thread alone.
constexpr std::size_t folders_per_thread = 8;

}  // namespace

Look::Look(std::filesystem::path root) : root_(std::move(root)) {}

const Result<Dir>& Look::base() {
    if (!base_) base_ = Dir::open(root_);
    return *base_;
}

const Result<Look::Folder>& Look::folder(std::string_view name) {
    if (auto it = folders_.find(name); it != folders_.end()) return it->second;
    return folders_.emplace(std::string(name), see(base(), name)).first->second;
}

const Look::Tree& Look::tree(std::string_view name) {
    if (auto it = trees_.find(name); it != trees_.end()) return it->second;
    const Result<Folder>& top = folder(name);
    return trees_.emplace(std::string(name), grow(base(), name, top)).first->second;
}

bool Look::exists(std::string_view name) {
    if (base()) {
        const Result<Folder>& seen = folder(name);
        if (seen || seen.error().op != "open") return true;  // opened: it is there
        if (seen.error().code == ENOENT) return false;
        if (seen.error().code == ELOOP || seen.error().code == ENOTDIR) return true;  // a link or a non-folder
    }
    // Not opened for another reason (no permission, a name of several steps): ask for the entry.
    struct stat st {};
    return ::lstat((root_ / name).c_str(), &st) == 0;
}

Result<Dir> Look::reopen(std::string_view name) { return reopen_at(base(), name, folder(name)); }

bool Look::walk(std::string_view name, const Met& met) {
    if (auto it = trees_.find(name); it != trees_.end()) {
        for (const auto& [relative, st] : it->second.entries)
            if (!met(relative, st)) return false;
        return it->second.whole;
    }
    const Result<Folder>& top = folder(name);
    return walk_below(base(), name, top, met);
}

void Look::prefetch(std::span<const std::string> folders, std::span<const std::string> trees) {
    struct Job {
        std::string_view name;
        bool tree = false;
        const Result<Folder>* seen = nullptr;  // already in the look
        std::optional<Result<Folder>> folder{};
        std::optional<Tree> grown{};
    };
    std::vector<Job> jobs;
    std::unordered_set<std::string_view> asked;
    for (const std::string& name : trees)
        if (asked.insert(name).second && !trees_.contains(name)) jobs.push_back({.name = name, .tree = true});
    for (const std::string& name : folders)
        if (asked.insert(name).second && !folders_.contains(name)) jobs.push_back({.name = name, .tree = false});
    for (Job& job : jobs)
        if (auto it = folders_.find(job.name); it != folders_.end()) job.seen = &it->second;
    const Result<Dir>& at = base();
    // The look's own maps are only read while the threads work; what they read is added after.
    share(jobs.size(), folders_per_thread, [&](std::size_t i) {
        Job& job = jobs[i];
        if (!job.seen) job.folder = see(at, job.name);
        if (job.tree) job.grown = grow(at, job.name, job.seen ? *job.seen : *job.folder);
    });
    for (Job& job : jobs) {
        if (job.folder) folders_.try_emplace(std::string(job.name), std::move(*job.folder));
        if (job.grown) trees_.try_emplace(std::string(job.name), std::move(*job.grown));
    }
}

Result<Place> place(const std::filesystem::path& path) {
    if (!path.has_filename()) return fail("open", EINVAL);
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    VESKARN_TRY(dir, Dir::open(parent));
    return Place{std::move(*dir), path.filename().native()};
}

}  // namespace veskarn_core::fsx
