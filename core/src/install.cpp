#include "install.hpp"

#include "try.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <thread>

#include "fsx.hpp"
#include "text.hpp"

namespace veskarn_core::install {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }
std::error_code last_errno() { return errno_code(errno); }

bool looks_like_time(std::string_view rest) {
    if (rest.size() < 16) return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (rest[i] < '0' || rest[i] > '9') return false;
    return rest[8] == 'T';
}

std::unexpected<InstallError> path_error(paths::PathError error) {
    return std::unexpected(InstallError::from_path(std::move(error)));
}
std::unexpected<InstallError> path_error(paths::PathErrorKind kind) { return path_error(paths::PathError::of(kind)); }

// The relative path checked by the syntax and the policy, then confined under the root.
std::expected<fs::path, InstallError> checked(const fs::path& root, std::string_view relative,
                                              const paths::PathPolicy& policy) {
    auto rel = paths::check(relative, policy);
    if (!rel) return path_error(std::move(rel.error()));
    auto full = paths::confine(root, *rel, policy);
    if (!full) return path_error(std::move(full.error()));
    return std::move(*full);
}

}  // namespace

// A failed step of the folder layer as this module reports it: a link (or an entry the policy
// refuses) on the way, a non-folder where a folder must be, else the system's error.
InstallError from_fsx(const fsx::Error& error) {
    if (auto refused = fsx::path_refusal(error)) return InstallError::from_path(std::move(*refused));
    return io(error.error_code());
}

// The game folder (or another root) itself; it may be reached through a link.
std::expected<fsx::Dir, InstallError> open_root(const fs::path& root) {
    auto dir = fsx::Dir::open(root);
    if (dir) return std::move(*dir);
    if (dir.error().code == ENOTDIR) return path_error(paths::PathErrorKind::RootNotFolder);
    return path_error(paths::io(dir.error().error_code()));
}

// The folder at the relative path under the root, walked without links; with `make`, each
// missing level is made.
std::expected<fsx::Dir, InstallError> under(const fsx::Dir& root, std::string_view relative,
                                            const paths::PathPolicy& policy, bool make) {
    auto rel = paths::check(relative, policy);
    if (!rel) return path_error(std::move(rel.error()));
    const auto names = rel->segments();
    if (names.empty()) return std::unexpected(from_fsx(fsx::Error{"open", EINVAL}));
    // The work folder holds what recovery acts on: entered only when it is this user's, and
    // whatever is made in it is theirs alone too.
    const bool work = names.front() == work_folder_name;
    std::optional<fsx::Dir> at;
    if (work) {
        auto entered = work_dir(root, &policy, make);
        if (!entered) return std::unexpected(from_fsx(entered.error()));
        at = std::move(*entered);
    }
    for (std::size_t i = work ? 1 : 0; i < names.size(); ++i) {
        const fsx::Dir& parent = at ? *at : root;
        // Every level in the work folder is judged as the work folder is.
        auto next = work ? private_folder(parent, names[i], &policy, make)
                         : detail::made_durably(parent, names[i], make, [&](bool making) {
                               return making ? parent.make_dir(names[i], &policy) : parent.dir(names[i], &policy);
                           });
        if (!next) return std::unexpected(from_fsx(next.error()));
        at = std::move(*next);
    }
    return std::move(*at);
}

namespace {

// What another user could have written in the work folder while it was open to others' writes,
// set aside whoever owns it when it is closed: the journal (it moves folders), the backups folder
// with its slots (recovery puts AddOns folders there, and takes from them) and staging (swaps and
// recovery move from it). Besides these, private_dir sets aside any entry another user owns or
// others may write. The record stays when it is this user's file that no one else may write: its
// bytes are this user's program's, and the most another user could have done is rename another
// of this user's files in the folder to its name (a part file, a rejected journal: bytes this
// program wrote; a link to this user's files elsewhere the system refuses them where links are
// protected, as Linux does by default; in a sticky folder they cannot even rename). A record is
// read as strictly as ever, and nothing moves on its word but the folders it names, into a
// backup slot of this user's. So stays the lock, this user's file: only its being there counts.
constexpr std::string_view distrusted_entries[] = {journal_name, backups_name, staging_name};

}  // namespace

namespace {

// The work folders whose game folder's lock the calling thread holds, by their identity.
thread_local std::vector<std::pair<dev_t, ino_t>> held_locks;

bool held_by_this_thread(dev_t dev, ino_t ino) {
    return std::find(held_locks.begin(), held_locks.end(), std::pair(dev, ino)) != held_locks.end();
}

// The lock file of the open work folder, only when it is this user's alone; made when missing.
// What another user put under its name while the folder was open (their file, a link, a pipe, a
// folder) is no lock any process of this user's can hold: it is set aside, unread, and a lock of
// this user's made in its place. Left there, it would keep the folder from ever being locked, and
// so from ever being closed.
fsx::Result<paths::Fd> lock_file(const fsx::Dir& work) {
    auto fd = work.open_own(lock_name, O_RDWR | O_CREAT | O_NONBLOCK, private_file_mode);
    if (fd) return fd;
    // A file of this user's alone that cannot be opened now is still the lock: the error stands.
    auto there = work.stat(lock_name);
    if (!there || (S_ISREG(there->st_mode) && work.own(*there))) return fd;
    if (auto aside = work.set_aside(lock_name); !aside && aside.error().code != ENOENT)
        return std::unexpected(aside.error());
    return work.open_own(lock_name, O_RDWR | O_CREAT | O_NONBLOCK, private_file_mode);
}

// Whether the locked file is still the one under the lock's name: one set aside or replaced
// meanwhile locks nothing the next taker opens.
bool still_the_lock(const fsx::Dir& work, int fd) {
    struct stat mine {};
    auto there = work.stat(lock_name);
    return ::fstat(fd, &mine) == 0 && there && there->st_dev == mine.st_dev && there->st_ino == mine.st_ino;
}

// The work folder as private_dir lets it be used, with `closing` asked before it changes.
fsx::Result<fsx::Dir> work_folder_of(const fsx::Dir& game_dir, const paths::PathPolicy* policy, bool make,
                                     const fsx::Dir::Closing& closing) {
    return detail::made_durably(game_dir, work_folder_name, make, [&](bool making) {
        return game_dir.private_dir(work_folder_name, policy, making, distrusted_entries, closing);
    });
}

}  // namespace

bool held_here(const fsx::Dir& work) {
    auto st = work.stat();
    return st && held_by_this_thread(st->st_dev, st->st_ino);
}

fsx::Result<fsx::Dir> work_dir(const fsx::Dir& game_dir, const paths::PathPolicy* policy, bool make) {
    // A way in that finds the folder to be closed closes it only under the game folder's lock: a
    // run that holds it may have its journal and backups there already, which a closing would set
    // aside. Taken here without waiting, for the closing alone, unless this thread holds it.
    const fsx::Dir::Closing under_lock = [](const fsx::Dir& opened) -> fsx::Result<std::optional<paths::Fd>> {
        if (held_here(opened)) return std::optional<paths::Fd>(paths::Fd());
        auto fd = lock_file(opened);
        // Where nothing can be written (a read-only mount) nothing is set aside either, and there is
        // nothing to hold.
        if (!fd && fd.error().code == EROFS) return std::optional<paths::Fd>(paths::Fd());
        if (!fd) return std::unexpected(fd.error());
        for (;;) {
            if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
            const int err = errno;
            if (err == EINTR) continue;
            return std::unexpected(fsx::Error{"lock", err == EWOULDBLOCK ? EBUSY : err});
        }
        if (!still_the_lock(opened, fd->get())) return std::unexpected(fsx::Error{"lock", EBUSY});
        return std::optional<paths::Fd>(std::move(*fd));
    };
    return work_folder_of(game_dir, policy, make, under_lock);
}

fsx::Result<fsx::Dir> private_folder(const fsx::Dir& parent, std::string_view name, const paths::PathPolicy* policy,
                                 bool make) {
    auto open = [&](bool making) -> fsx::Result<fsx::Dir> {
        if (making)
            if (auto made = parent.mkdir(name, private_folder_mode); !made && made.error().code != EEXIST)
                return std::unexpected(made.error());
        auto opened = parent.own_dir(name, policy);
        if (opened || !fsx::is_not_own(opened.error())) return opened;
        // Anyone may have put it there or written in it: nothing in it is used.
        if (auto aside = parent.set_aside(name); !aside && aside.error().code != ENOENT)
            return std::unexpected(aside.error());
        if (!making) return std::unexpected(fsx::Error{"open", ENOENT});
        if (auto made = parent.mkdir(name, private_folder_mode); !made && made.error().code != EEXIST)
            return std::unexpected(made.error());
        return parent.own_dir(name, policy);
    };
    return detail::made_durably(parent, name, make, open);
}

fsx::Result<void> drop_staging(const fsx::Dir& work) {
    auto staging = work.own_dir(staging_name);
    if (!staging && fsx::is_not_own(staging.error())) {
        auto aside = work.set_aside(staging_name);
        if (!aside && aside.error().code != ENOENT) return std::unexpected(aside.error());
        return {};
    }
    return work.remove_all(staging_name);
}

// The names of the slot folders in the folder that carry the prefix, newest first.
fsx::Result<std::vector<std::string>> slot_names(const fsx::Dir& folder, std::string_view prefix,
                                                              const paths::PathPolicy& policy) {
    struct Kept {
        std::string name;
        std::pair<std::string, std::uint32_t> key;
    };
    VESKARN_TRY(names, folder.list());
    std::vector<Kept> kept;
    for (std::string& name : *names) {
        if (!text::valid_utf8(name) || !name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        if (!looks_like_time(rest)) continue;
        auto st = folder.stat(name);
        if (!st || !S_ISDIR(st->st_mode) || policy.refuses_on_disk(*st)) continue;
        auto key = natural(rest);
        kept.push_back({std::move(name), std::move(key)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return b.key < a.key; });
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (Kept& k : kept) out.push_back(std::move(k.name));
    return out;
}

namespace {

// The folder holding a path the caller gave, walked from the game folder when the path lies
// below it, else opened by name; and the path's last name.
std::expected<fsx::Place, InstallError> holder(const fsx::Dir& game_dir, const fs::path& game, const fs::path& path,
                                               const paths::PathPolicy& policy) {
    const fs::path relative = path.parent_path().lexically_relative(game);
    const std::string text = relative.generic_string();
    if (!text.empty() && text != "." && !text.starts_with("..")) {
        VESKARN_TRY(dir, under(game_dir, text, policy, false));
        return fsx::Place{std::move(*dir), path.filename().native()};
    }
    auto place = fsx::place(path);
    if (!place) return std::unexpected(io(place.error().error_code()));
    return std::move(*place);
}

// Whether the error of a rename can pass if tried again a moment later (a file held open, access
// refused while another program works on it). A missing source, another volume or a target that
// is not empty will not change.
bool passing(std::error_code error) {
    if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
    switch (error.value()) {
        case EBUSY:
        case ETXTBSY:
        case EACCES:
        case EPERM:
        case EAGAIN:
        case EINTR: return true;
        default: return false;
    }
}

// Runs one rename attempt until it succeeds, fails for good, or nine attempts 250 ms apart are
// spent; the error is that of the last attempt.
template <class Attempt>
std::expected<void, std::error_code> retrying(Attempt attempt, const Ops& ops) {
    constexpr int kAttempts = 9;
    std::error_code last;
    for (int n = 0; n < kAttempts; ++n) {
        if (n > 0) ops.sleep(std::chrono::milliseconds(250));
        last = attempt();
        if (!last) return {};
        if (!passing(last)) break;
    }
    return std::unexpected(last);
}

// One entry of an open folder, with its whole path for the seam.
struct Entry {
    const fsx::Dir* dir;
    std::string name;
    fs::path path;
};

// One attempt at moving an entry: the seam first, then the rename on the handles.
std::error_code move_once(const Entry& from, const Entry& to, fsx::Replace replace, const Ops& ops) {
    if (ops.rename)
        if (auto refused = ops.rename(from.path, to.path)) return refused;
    auto moved = from.dir->rename(from.name, *to.dir, to.name, replace);
    return moved ? std::error_code() : moved.error().error_code();
}



// Removes the entries beyond the two newest copies of each folder name among the slots, and
// slots left empty. The slot the swap just made counts first and is never pruned, even when a
// clock set back makes its name sort oldest: it holds what the user had a moment ago. Every
// error is ignored.
void prune(const fsx::Dir& backups_folder, const std::string& just_made, const paths::PathPolicy& policy) {
    auto names = slot_names(backups_folder, "", policy);
    if (!names) return;
    std::erase(*names, just_made);
    names->insert(names->begin(), just_made);
    std::map<std::string, int> counts;
    for (const std::string& name : *names) {
        auto slot = backups_folder.own_dir(name, &policy);
        if (!slot) continue;
        auto entries = slot->list();
        if (!entries) continue;
        for (const std::string& entry : *entries) {
            const int count = ++counts[text::lower_case(entry)];
            if (count < 3 || name == just_made) continue;
            auto st = slot->stat(entry);
            if (!st || !S_ISDIR(st->st_mode) || policy.refuses_on_disk(*st)) continue;
            (void)slot->remove_all(entry);
        }
        if (auto left = slot->list(); left && left->empty()) (void)backups_folder.rmdir(name);
    }
}

// The folders that hold the swap's staged folders, from the staging folder down, each once:
// every one holds an entry made for this install (the staging folder in the work folder, a
// group's folder in the staging folder, a staged folder in its group's).
std::expected<std::vector<fsx::Dir>, InstallError> holding_folders(const fsx::Dir& game_dir, const detail::Moves& moves,
                                                                   const paths::PathPolicy& policy) {
    std::set<std::string_view> above;
    for (const auto& [name, from] : moves.incoming) {
        const std::string_view source = from;
        for (std::size_t slash = source.find('/', work_folder_name.size() + 1); slash != std::string_view::npos;
             slash = source.find('/', slash + 1))
            above.insert(source.substr(0, slash));
    }
    std::vector<fsx::Dir> out;
    for (std::string_view relative : above) {
        VESKARN_TRY(dir, under(game_dir, relative, policy, false));
        out.push_back(std::move(*dir));
    }
    return out;
}

}  // namespace

// A new, empty slot folder in the backups folder, named as backup_slot names it; the name is
// taken by making the folder, so two runs never share one.
std::expected<std::string, InstallError> make_slot(const fsx::Dir& backups_folder, std::string_view prefix,
                                                   std::int64_t now) {
    const std::string base = detail::slot_name(prefix, now);
    std::string name = base;
    for (unsigned long n = 1;; ++n) {
        auto made = backups_folder.mkdir(name, private_folder_mode);
        if (made) return name;
        if (made.error().code != EEXIST) return std::unexpected(io(made.error().error_code()));
        name = base + "-" + std::to_string(n);
    }
}

std::string_view word(Place place) {
    switch (place) {
        case Place::work_folder: return "work_folder";
        case Place::add_ons: return "addons";
        case Place::add_on: break;
    }
    return "addon";
}

namespace {
// A real folder (not a link) that this process may not write in: not its user's to write, or set
// immutable (which the system tells for writing as for everything else).
bool refuses_writing(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0) return false;
    return errno == EACCES || errno == EPERM;
}
}  // namespace

std::optional<Place> refusing(const fs::path& game, const Failure& failure) {
    if (failure.cause != Cause::denied) return std::nullopt;
    const fs::path add_ons = game / "Interface" / "AddOns";
    if (failure.folder && refuses_writing(add_ons / *failure.folder)) return Place::add_on;
    if (refuses_writing(add_ons)) return Place::add_ons;
    const fs::path work = game / work_folder_name;
    for (const fs::path& f : {work, work / "staging", work / "backups"})
        if (refuses_writing(f)) return Place::work_folder;
    return std::nullopt;
}

Failure placed(const fs::path& game, Failure failure) {
    failure.place = refusing(game, failure);
    return failure;
}

std::string_view Cause::word() const {
    switch (value_) {
        case in_use: return "in_use";
        case denied: return "denied";
        case disk_full: return "disk_full";
        case read_only: return "read_only";
        case missing: return "missing";
        case link: return "link";
        case unknown: break;
    }
    return "unknown";
}

std::string_view Cause::refusal_code() const {
    switch (value_) {
        case in_use: return "write_in_use";
        case denied: return "write_denied";
        case disk_full: return "disk_full";
        case read_only: return "read_only";
        case missing: return "addons_missing";
        case link: return "folder_link";
        case unknown: break;
    }
    return "write_failed";
}

Failure Cause::of(std::error_code error) {
    int kind = 0;
    std::int32_t code = 0;
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        kind = error.value();
        code = error.value();
    } else {
        const std::error_condition condition = error.default_error_condition();
        if (condition.category() == std::generic_category()) kind = condition.value();
    }
    switch (kind) {
        case ENOENT: return {missing, code};
        case EPERM:
        case EACCES: return {denied, code};
        case EROFS: return {read_only, code};
        case ENOSPC:
        case EDQUOT: return {disk_full, code};
        case EBUSY:
        case ETXTBSY: return {in_use, code};
        default: return {unknown, code};
    }
}

Cause InstallError::cause() const {
    switch (kind) {
        case Kind::Path:
            return path && path->kind == paths::PathErrorKind::LinkOnPath ? Cause::link : Cause::unknown;
        case Kind::AddOnsMissing: return Cause::missing;
        case Kind::Io:
        case Kind::NotRestored: return failure.cause;
        case Kind::NotOurs:
        case Kind::MainAddOnMissing: break;
    }
    return Cause::unknown;
}

std::int32_t InstallError::code() const {
    return kind == Kind::Io || kind == Kind::NotRestored ? failure.code : 0;
}

InstallError InstallError::in_folder(std::string_view name) && {
    if (!failure.folder) failure.folder = std::string(name);
    return std::move(*this);
}

InstallError io(std::error_code error) { return InstallError::io_failure(Cause::of(error)); }

const Ops& system_ops() {
    static const Ops ops{
        [](const fs::path&, const fs::path&) { return std::error_code(); },
        [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
    };
    return ops;
}

std::expected<void, std::error_code> rename_retrying(const fs::path& from, const fs::path& to, const Ops& ops) {
    return retrying(
        [&] {
            if (ops.rename)
                if (auto refused = ops.rename(from, to)) return refused;
            return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_errno();
        },
        ops);
}

std::expected<void, std::error_code> rename_retrying(const fsx::Dir& from_dir, std::string_view from,
                                                     const fsx::Dir& to_dir, std::string_view to,
                                                     const fs::path& from_path, const fs::path& to_path,
                                                     fsx::Replace replace, const Ops& ops) {
    const Entry source{&from_dir, std::string(from), from_path};
    const Entry target{&to_dir, std::string(to), to_path};
    return retrying([&] { return move_once(source, target, replace, ops); }, ops);
}

std::optional<struct stat> real(const fs::path& path, const paths::PathPolicy& policy) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode) || policy.refuses_on_disk(st)) return std::nullopt;
    return st;
}

std::expected<fs::path, InstallError> work_folder(const fs::path& root, std::string_view relative,
                                                  const paths::PathPolicy& policy) {
    auto full = checked(root, relative, policy);
    if (!full) return full;
    VESKARN_TRY(root_dir, open_root(root));
    // One level only: the folders on the way must be there.
    if (const std::size_t slash = relative.rfind('/'); slash != std::string_view::npos) {
        VESKARN_TRY(walked, under(*root_dir, relative.substr(0, slash), policy, false));
    }
    VESKARN_TRY(made, under(*root_dir, relative, policy, true));
    return full;
}

std::expected<fs::path, InstallError> addon_folder(const fs::path& addons, std::string_view name,
                                                   const paths::PathPolicy& policy) {
    auto rel = paths::check(name, policy);
    if (!rel) return path_error(std::move(rel.error()));
    if (rel->text().find('/') != std::string_view::npos) return path_error(paths::PathErrorKind::NotFolder);
    auto full = paths::confine(addons, *rel, policy);
    if (!full) return path_error(std::move(full.error()));
    return std::move(*full);
}

namespace {

// Interface/AddOns of the open game folder when it is there, nothing when it is not.
std::expected<std::optional<fsx::Dir>, InstallError> add_ons_dir(const fsx::Dir& game_dir,
                                                                 const paths::PathPolicy& policy) {
    auto interface = game_dir.dir("Interface", &policy);
    if (!interface) {
        if (interface.error().code == ENOENT) return std::optional<fsx::Dir>();
        return std::unexpected(from_fsx(interface.error()));
    }
    auto addons = interface->dir("AddOns", &policy);
    if (!addons) {
        const int code = addons.error().code;
        if (code == ENOENT) return std::optional<fsx::Dir>();
        if (code == ENOTDIR) return std::unexpected(InstallError::addons_missing());
        return std::unexpected(from_fsx(addons.error()));
    }
    return std::optional<fsx::Dir>(std::move(*addons));
}

}  // namespace

std::expected<std::optional<fs::path>, InstallError> add_ons_there(const fs::path& game,
                                                                   const paths::PathPolicy& policy) {
    VESKARN_TRY(full, checked(game, "Interface/AddOns", policy));
    VESKARN_TRY(game_dir, open_root(game));
    VESKARN_TRY(there, add_ons_dir(*game_dir, policy));
    if (!*there) return std::optional<fs::path>();
    return std::optional<fs::path>(std::move(*full));
}

std::expected<fs::path, InstallError> add_ons(const fs::path& game, const paths::PathPolicy& policy) {
    VESKARN_TRY(there, add_ons_there(game, policy));
    if (*there) return std::move(**there);
    if (auto interface = work_folder(game, "Interface", policy); !interface) return interface;
    auto made = work_folder(game, "Interface/AddOns", policy);
    if (!made && made.error().kind != InstallError::Kind::Path) return std::unexpected(InstallError::addons_missing());
    return made;
}

fsx::Result<fsx::Dir> StagingFolder::fresh(std::string_view name, const paths::PathPolicy& policy) const {
    VESKARN_TRY(made, folder.mkdir(name, private_folder_mode));
    return folder.dir(name, &policy);
}

std::expected<StagingFolder, InstallError> open_staging(const fs::path& game, const paths::PathPolicy& policy) {
    // A journal left over names folders in the staging folder: it is recovered before the
    // staging folder is emptied, whoever asks for it.
    VESKARN_TRY(recovered, recover(game, policy));
    if (auto addons = add_ons(game, policy); !addons) return std::unexpected(addons.error());
    VESKARN_TRY(full, checked(game, ".veskarn-ui/staging", policy));
    VESKARN_TRY(game_dir, open_root(game));
    VESKARN_TRY(work, under(*game_dir, ".veskarn-ui", policy, true));
    if (auto gone = drop_staging(*work); !gone) return std::unexpected(io(gone.error().error_code()));
    if (auto made = work->mkdir(staging_name, private_folder_mode); !made) return std::unexpected(io(made.error().error_code()));
    auto folder = work->own_dir(staging_name, &policy);
    if (!folder) return std::unexpected(from_fsx(folder.error()));
    return StagingFolder{std::move(*work), std::move(*folder), std::move(*full)};
}

std::expected<fs::path, InstallError> staging(const fs::path& game, const paths::PathPolicy& policy) {
    VESKARN_TRY(opened, open_staging(game, policy));
    return std::move(opened->path);
}

fs::path backups(const fs::path& game) { return game / work_folder_name / backups_name; }

fs::path journal_path(const fs::path& game) { return game / work_folder_name / std::string(journal_name); }

AsideKind aside_kind(const struct stat& metadata, const paths::PathPolicy& policy) {
    if (S_ISLNK(metadata.st_mode) || policy.refuses_on_disk(metadata)) return AsideKind::Link;
    return S_ISDIR(metadata.st_mode) ? AsideKind::Folder : AsideKind::File;
}

std::expected<void, InstallError> swap(const fs::path& game, std::span<const NewFolder> new_folders,
                                       std::span<const std::string> old_names, const paths::PathPolicy& policy,
                                       std::int64_t now, const Ops& ops, SwapRun* run, Aside aside_as) {
    // A swap an earlier process left half-done is finished before this one starts; within a run
    // that has swapped already, the journal is the run's own.
    if (!run || run->empty()) {
        VESKARN_TRY(recovered, recover(game, policy));
    }
    VESKARN_TRY(addons_path, add_ons(game, policy));
    VESKARN_TRY(game_dir, open_root(game));
    // From here on every step works on folders opened once, never on names looked up again.
    VESKARN_TRY(addons, under(*game_dir, "Interface/AddOns", policy, false));

    // Every name is checked before anything moves. A failure on one add-on folder names it: the
    // user is to clear that folder. Whatever stands at a name is what moves, never what a link
    // there leads to: taken as it stands, only the name itself is checked.
    const bool as_they_stand = aside_as == Aside::AsTheyStand;
    auto name_checked = [&](const std::string& name) -> std::expected<void, InstallError> {
        if (as_they_stand) {
            auto rel = paths::check(name, policy);
            if (!rel) return std::unexpected(InstallError::from_path(std::move(rel.error())));
            if (rel->text().find('/') != std::string_view::npos) return path_error(paths::PathErrorKind::NotFolder);
            return {};
        }
        VESKARN_TRY(folder, addon_folder(*addons_path, name, policy));
        return {};
    };
    std::vector<std::string> aside;
    detail::Moves journalled;
    std::vector<std::pair<dev_t, ino_t>> moving;  // of each name in `aside`
    for (const std::string& name : old_names) {
        if (auto checked_name = name_checked(name); !checked_name)
            return std::unexpected(std::move(checked_name.error()).in_folder(name));
        auto st = addons->stat(name);
        if (!st) continue;
        // Two names of one entry (letters in another case, where the disk ignores case) move it once.
        const std::pair<dev_t, ino_t> identity{st->st_dev, st->st_ino};
        bool again = false;
        for (std::size_t i = 0; i < aside.size(); ++i)
            again = again || (moving[i] == identity && same_folder_name(aside[i], name));
        if (again) continue;
        moving.push_back(identity);
        aside.push_back(name);
        if (const AsideKind kind = aside_kind(*st, policy); kind != AsideKind::Folder) journalled.kinds[name] = kind;
    }
    struct Source {
        fsx::Place place;
        fs::path path;
    };
    std::vector<Source> sources;
    for (const NewFolder& folder : new_folders) {
        // A link standing where the folder goes is moved aside first, or the move in is refused.
        if (auto target = name_checked(folder.name); !target)
            return std::unexpected(std::move(target.error()).in_folder(folder.name));
        // The journal names the source as recovery accepts it: below the staging folder.
        const std::string relative = folder.source.lexically_relative(game).generic_string();
        if (!detail::staged(relative, policy)) return path_error(paths::PathErrorKind::NotFolder);
        VESKARN_TRY(place, holder(*game_dir, game, folder.source, policy));
        sources.push_back({std::move(*place), folder.source});
        journalled.incoming.emplace_back(folder.name, relative);
    }
    if (sources.empty() && aside.empty()) return {};

    fsx::Dir backups_dir;
    fsx::Dir slot;
    fs::path slot_path;
    std::string slot_name;
    if (!aside.empty()) {
        VESKARN_TRY(made, under(*game_dir, ".veskarn-ui/backups", policy, true));
        backups_dir = std::move(*made);
        VESKARN_TRY(name, make_slot(backups_dir, "", now));
        auto opened = backups_dir.own_dir(*name, &policy);
        if (!opened) return std::unexpected(from_fsx(opened.error()));
        slot = std::move(*opened);
        slot_path = backups(game) / *name;
        slot_name = *name;
    }

    // The journal and everything staged on the disk before the first move. A swap outside a run
    // keeps a journal of its own for as long as it moves.
    VESKARN_TRY(work, under(*game_dir, ".veskarn-ui", policy, true));
    SwapRun alone;
    SwapRun& journal = run ? *run : alone;
    journalled.slot = slot_name;
    journalled.aside = aside;
    VESKARN_TRY(noted, journal.note(*work, journalled));
    // A swap that moves nothing leaves the journal as it was before it: without it, or listing
    // the run's earlier swaps.
    auto settled = [&]() -> std::expected<void, InstallError> {
        // A staged folder that cannot be opened cannot be made durable: the swap does not start.
        std::vector<fsx::Dir> staged;
        for (const Source& source : sources) {
            auto dir = source.place.dir.dir(source.place.name, &policy);
            if (!dir) return std::unexpected(from_fsx(dir.error()));
            staged.push_back(std::move(*dir));
        }
        VESKARN_TRY(holding, holding_folders(*game_dir, journalled, policy));
        std::vector<const fsx::Dir*> trees, folders;
        for (const fsx::Dir& dir : staged) trees.push_back(&dir);
        for (const fsx::Dir& dir : *holding) folders.push_back(&dir);
        // The work folder holds the journal's entry once this swap has made the journal.
        if (journal.empty()) folders.push_back(&*work);
        if (backups_dir) folders.push_back(&backups_dir);
        std::vector<paths::Fd> files;
        files.push_back(std::move(*noted));
        return detail::settle(trees, folders, std::move(files));
    }();
    if (!settled) {
        journal.drop(*work);
        return settled;
    }
    // Listed from here on, durably: whatever moves, the journal describes it.
    journal.keep(std::move(journalled));

    std::vector<std::pair<Entry, Entry>> moves;
    // Undoes every move, newest first, each with the same retries as the forward moves (a folder
    // briefly in use must not leave the user's add-on outside AddOns); a failed one does not stop
    // the others. Wholly undone, the swap leaves the journal as it was before it; else it stays,
    // and the next install work on the folder tries the undoing again.
    auto roll_back = [&](InstallError error) -> std::expected<void, InstallError> {
        bool restored = true;
        for (auto it = moves.rbegin(); it != moves.rend(); ++it)
            if (!retrying([&] { return move_once(it->second, it->first, fsx::Replace::Refused, ops); }, ops))
                restored = false;
        if (!restored) return journal.not_taken_back(error);
        journal.taken_back(*work);
        return std::unexpected(std::move(error));
    };

    for (const std::string& name : aside) {
        Entry from{&*addons, name, *addons_path / name};
        Entry to{&slot, name, slot_path / name};
        auto moved = retrying([&] { return move_once(from, to, fsx::Replace::Refused, ops); }, ops);
        if (!moved) return roll_back(io(moved.error()).in_folder(name));
        moves.emplace_back(std::move(from), std::move(to));
    }

    for (std::size_t i = 0; i < sources.size(); ++i) {
        const NewFolder& folder = new_folders[i];
        Entry from{&sources[i].place.dir, sources[i].place.name, sources[i].path};
        Entry to{&*addons, folder.name, *addons_path / folder.name};
        // The target must not be there (its name was not among the old names, so it would be
        // overwritten or merged): the rename itself refuses it, with no look beforehand.
        auto moved = retrying([&] { return move_once(from, to, fsx::Replace::Refused, ops); }, ops);
        if (!moved) {
            if (moved.error() == std::errc::file_exists)
                return roll_back(
                    InstallError::from_path(paths::PathError::of(paths::PathErrorKind::SameFile)).in_folder(folder.name));
            return roll_back(io(moved.error()).in_folder(folder.name));
        }
        moves.emplace_back(std::move(from), std::move(to));
    }

    // The moves on the disk before the journal goes, or before the caller's record says the
    // swap is complete.
    {
        std::vector<const fsx::Dir*> folders{&*addons};
        if (slot) folders.push_back(&slot);
        for (const Source& source : sources) folders.push_back(&source.place.dir);
        if (auto settled = detail::settle({}, folders); !settled) return roll_back(settled.error());
    }
    // Within a run the journal stays until the caller's record names the swap.
    if (!run) SwapRun::close(*work);
    if (slot) prune(backups_dir, slot_name, policy);
    return {};
}

std::vector<fs::path> slots(const fs::path& folder, std::string_view prefix, const paths::PathPolicy& policy) {
    auto dir = fsx::Dir::open(folder);
    if (!dir) return {};
    auto names = slot_names(*dir, prefix, policy);
    if (!names) return {};
    std::vector<fs::path> out;
    out.reserve(names->size());
    for (const std::string& name : *names) out.push_back(folder / name);
    return out;
}

std::pair<std::string, std::uint32_t> natural(std::string_view text) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return {std::string(text), 0};
    std::string_view number = text.substr(dash + 1);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    std::uint32_t value = 0;
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {std::string(text.substr(0, dash)), 0};
    const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (err != std::errc() || end != number.data() + number.size()) value = 0;
    return {std::string(text.substr(0, dash)), value};
}

std::expected<void, InstallError> copy_folder(const fs::path& from, const fs::path& to,
                                              const paths::PathPolicy& policy) {
    auto source = fsx::place(from);
    if (!source) return std::unexpected(io(source.error().error_code()));
    auto target = fsx::place(to);
    if (!target) return std::unexpected(io(target.error().error_code()));
    auto copied = source->dir.copy_tree(source->name, target->dir, target->name, &policy);
    if (!copied) {
        if (copied.error().code == ELOOP) return path_error(paths::PathErrorKind::LinkOnPath);
        return std::unexpected(io(copied.error().error_code()));
    }
    return {};
}

}  // namespace veskarn_core::install

// ---- The lock of a game folder: one writer at a time across processes (the window, a second
// instance, the command harness). Whoever holds it owns the work folder's staging.

namespace veskarn_core::install {

namespace {

// How often a waiting taker of a game folder's lock looks again: short beside any change to
// a game folder.
constexpr std::chrono::milliseconds lock_poll{20};

}  // namespace

GameLock::GameLock(GameLock&& other) noexcept
    : fd_(std::move(other.fd_)), dev_(std::exchange(other.dev_, 0)), ino_(std::exchange(other.ino_, 0)) {}

GameLock& GameLock::operator=(GameLock&& other) noexcept {
    if (this != &other) {
        GameLock gone(std::move(*this));
        fd_ = std::move(other.fd_);
        dev_ = std::exchange(other.dev_, 0);
        ino_ = std::exchange(other.ino_, 0);
    }
    return *this;
}

GameLock::~GameLock() {
    if (!fd_) return;
    if (auto it = std::find(held_locks.begin(), held_locks.end(), std::pair(dev_, ino_)); it != held_locks.end())
        held_locks.erase(it);
}

std::expected<GameLock, LockError> GameLock::take(const fs::path& game, const paths::PathPolicy& policy,
                                                  std::chrono::milliseconds wait) {
    auto game_dir = open_root(game);
    if (!game_dir) return std::unexpected(LockError{std::move(game_dir.error())});
    // Entered as it is, to reach the lock: a folder left open is closed only once it is held.
    auto as_it_is = [](const fsx::Dir&) -> fsx::Result<std::optional<paths::Fd>> { return std::nullopt; };
    auto work = work_folder_of(*game_dir, &policy, true, as_it_is);
    if (!work) return std::unexpected(LockError{from_fsx(work.error())});
    // The lock file is never reached through a link, nor replaced: every process opens the same
    // file and locks its open description. flock needs only reading: with the work folder and
    // the file this user's alone, no other user can hold it. One set aside or replaced after it
    // was opened is opened again.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    GameLock held;
    while (!held.fd_) {
        auto fd = lock_file(*work);
        if (!fd) return std::unexpected(LockError{from_fsx(fd.error())});
        for (;;) {
            if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EWOULDBLOCK) return std::unexpected(LockError{io(std::error_code(err, std::generic_category()))});
            if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(LockError{});
            std::this_thread::sleep_for(lock_poll);
        }
        if (still_the_lock(*work, fd->get())) held.fd_ = std::move(*fd);
    }
    auto self = work->stat();
    if (!self) return std::unexpected(LockError{from_fsx(self.error())});
    held.dev_ = self->st_dev;
    held.ino_ = self->st_ino;
    held_locks.emplace_back(held.dev_, held.ino_);
    // Held now: the folder left open is closed, what others could have written set aside.
    auto closed = work_dir(*game_dir, &policy, false);
    if (!closed) return std::unexpected(LockError{from_fsx(closed.error())});
    // Another folder put in its place since it was entered is not the one locked.
    if (!held_here(*closed)) return std::unexpected(LockError{io(std::error_code(ESTALE, std::generic_category()))});
    // The new owner's first work: a swap a killed holder left half-done is finished, then
    // whatever staging a failed run left behind goes. When the swap cannot be finished its
    // sources stay, and so does the journal, for the next attempt.
    if (auto recovered = recover(game, policy); recovered) (void)drop_staging(*closed);
    return held;
}

}  // namespace veskarn_core::install
