#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <thread>

#include "text.hpp"

namespace veskarn_core::install {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }
std::error_code last_errno() { return errno_code(errno); }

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

bool exists_as_itself(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, InstallError> make_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(io(last_errno()));
    return {};
}

// The name's text (bytes that are not UTF-8 as U+FFFD) in Unicode lower case.
std::string lower_key(const std::string& name) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool looks_like_time(std::string_view rest) {
    if (rest.size() < 16) return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (rest[i] < '0' || rest[i] > '9') return false;
    return rest[8] == 'T';
}

// Removes the entries beyond the two newest copies of each folder name among the slots, and
// slots left empty. The slot the swap just made counts first and is never pruned, even when a
// clock set back makes its name sort oldest: it holds what the user had a moment ago. Every
// error is ignored.
void prune(const fs::path& backups_folder, const fs::path& just_made, const paths::PathPolicy& policy) {
    std::map<std::string, int> counts;
    std::vector<fs::path> ordered = slots(backups_folder, "", policy);
    std::erase(ordered, just_made);
    ordered.insert(ordered.begin(), just_made);
    for (const fs::path& slot : ordered) {
        std::error_code ec;
        fs::directory_iterator it(slot, ec);
        if (ec) continue;
        std::vector<fs::path> entries;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
        for (const fs::path& entry : entries) {
            const int count = ++counts[lower_key(entry.filename().string())];
            if (count < 3 || slot == just_made) continue;
            const auto st = real(entry, policy);
            if (!st || !S_ISDIR(st->st_mode)) continue;
            std::error_code ignored;
            fs::remove_all(entry, ignored);
        }
        std::error_code again;
        if (fs::directory_iterator(slot, again) == fs::directory_iterator() && !again) {
            std::error_code ignored;
            fs::remove(slot, ignored);
        }
    }
}

}  // namespace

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

InstallError io(std::error_code error) { return InstallError::io_failure(Cause::of(error)); }

const Ops& system_ops() {
    static const Ops ops{
        [](const fs::path& from, const fs::path& to) {
            return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_errno();
        },
        [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
    };
    return ops;
}

std::expected<void, std::error_code> rename_retrying(const fs::path& from, const fs::path& to, const Ops& ops) {
    constexpr int kAttempts = 9;
    std::error_code last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) ops.sleep(std::chrono::milliseconds(250));
        last = ops.rename(from, to);
        if (!last) return {};
    }
    return std::unexpected(last);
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
    struct stat st {};
    if (::lstat(full->c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) || policy.refuses_on_disk(st)) return path_error(paths::PathErrorKind::LinkOnPath);
        if (!S_ISDIR(st.st_mode)) return path_error(paths::PathErrorKind::NotFolder);
        return full;
    }
    if (auto made = make_folder(*full); !made) return std::unexpected(std::move(made.error()));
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

std::expected<std::optional<fs::path>, InstallError> add_ons_there(const fs::path& game,
                                                                   const paths::PathPolicy& policy) {
    auto full = checked(game, "Interface/AddOns", policy);
    if (!full) return std::unexpected(std::move(full.error()));
    if (auto st = real(*full, policy)) {
        if (S_ISDIR(st->st_mode)) return std::optional<fs::path>(std::move(*full));
        return std::unexpected(InstallError::addons_missing());
    }
    // Not readable as a usable entry: absent, or a link or refused entry that appeared after
    // confinement looked.
    if (exists_as_itself(*full)) return path_error(paths::PathErrorKind::LinkOnPath);
    return std::optional<fs::path>();
}

std::expected<fs::path, InstallError> add_ons(const fs::path& game, const paths::PathPolicy& policy) {
    auto there = add_ons_there(game, policy);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) return std::move(**there);
    if (auto interface = work_folder(game, "Interface", policy); !interface) return interface;
    auto made = work_folder(game, "Interface/AddOns", policy);
    if (!made && made.error().kind != InstallError::Kind::Path) return std::unexpected(InstallError::addons_missing());
    return made;
}

std::expected<fs::path, InstallError> staging(const fs::path& game, const paths::PathPolicy& policy) {
    if (auto addons = add_ons(game, policy); !addons) return addons;
    if (auto work = work_folder(game, ".veskarn-ui", policy); !work) return work;
    auto full = checked(game, ".veskarn-ui/staging", policy);
    if (!full) return full;
    if (exists_as_itself(*full)) {
        std::error_code ec;
        fs::remove_all(*full, ec);
        if (ec) return std::unexpected(io(ec));
    }
    if (auto made = make_folder(*full); !made) return std::unexpected(std::move(made.error()));
    return full;
}

fs::path backups(const fs::path& game) { return game / ".veskarn-ui" / "backups"; }

std::expected<void, InstallError> swap(const fs::path& game, std::span<const NewFolder> new_folders,
                                       std::span<const std::string> old_names, const paths::PathPolicy& policy,
                                       std::int64_t now, const Ops& ops) {
    auto addons = add_ons(game, policy);
    if (!addons) return std::unexpected(std::move(addons.error()));

    // Every name is checked before anything moves.
    std::vector<std::pair<std::string, fs::path>> aside;
    for (const std::string& name : old_names) {
        auto folder = addon_folder(*addons, name, policy);
        if (!folder) return std::unexpected(std::move(folder.error()));
        if (exists_as_itself(*folder)) aside.emplace_back(name, std::move(*folder));
    }

    std::optional<fs::path> slot;
    if (!aside.empty()) {
        if (auto work = work_folder(game, ".veskarn-ui", policy); !work) return std::unexpected(std::move(work.error()));
        auto backups_folder = work_folder(game, ".veskarn-ui/backups", policy);
        if (!backups_folder) return std::unexpected(std::move(backups_folder.error()));
        fs::path made = backup_slot(*backups_folder, "", now);
        if (auto created = make_folder(made); !created) return std::unexpected(std::move(created.error()));
        slot = std::move(made);
    }

    std::vector<std::pair<fs::path, fs::path>> moves;
    // Undoes every move, newest first, each with the same retries as the forward moves (a folder
    // briefly in use must not leave the user's add-on outside AddOns); a failed one does not stop
    // the others.
    auto roll_back = [&](InstallError error) -> std::expected<void, InstallError> {
        bool restored = true;
        for (auto it = moves.rbegin(); it != moves.rend(); ++it)
            if (!rename_retrying(it->second, it->first, ops)) restored = false;
        if (restored) return std::unexpected(std::move(error));
        return std::unexpected(InstallError::not_restored(Failure{error.cause(), error.code()}));
    };

    for (const auto& [name, from] : aside) {
        fs::path to = *slot / name;
        if (auto moved = rename_retrying(from, to, ops); !moved) return roll_back(io(moved.error()));
        moves.emplace_back(from, std::move(to));
    }

    for (const NewFolder& folder : new_folders) {
        auto target = addon_folder(*addons, folder.name, policy);
        if (!target) return roll_back(std::move(target.error()));
        // Its name was not among the old names, so it would be overwritten or merged.
        if (exists_as_itself(*target))
            return roll_back(InstallError::from_path(paths::PathError::of(paths::PathErrorKind::SameFile)));
        if (auto moved = rename_retrying(folder.source, *target, ops); !moved) return roll_back(io(moved.error()));
        moves.emplace_back(folder.source, std::move(*target));
    }

    if (slot) {
        auto backups_folder = slot->parent_path();
        prune(backups_folder, *slot, policy);
    }
    return {};
}

std::vector<fs::path> slots(const fs::path& folder, std::string_view prefix, const paths::PathPolicy& policy) {
    struct Kept {
        fs::path path;
        std::pair<std::string, std::uint32_t> key;
    };
    std::vector<Kept> kept;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!text::valid_utf8(name) || !name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        if (!looks_like_time(rest)) continue;
        const auto st = real(path, policy);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        kept.push_back({path, natural(rest)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return b.key < a.key; });
    std::vector<fs::path> out;
    out.reserve(kept.size());
    for (Kept& k : kept) out.push_back(std::move(k.path));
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

namespace {

// Copies one regular file, its permission bits included, into a new file.
std::expected<void, InstallError> copy_regular_file(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return std::unexpected(io(last_errno()));
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const auto error = last_errno();
        ::close(in);
        return std::unexpected(io(error));
    }
    if (!S_ISREG(st.st_mode)) {
        // A pipe, socket or device holds no contents to copy.
        ::close(in);
        return std::unexpected(io(errno_code(EINVAL)));
    }
    const mode_t mode = st.st_mode & 07777;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        const auto error = last_errno();
        ::close(in);
        return std::unexpected(io(error));
    }
    std::error_code failed;
    char buffer[65536];
    while (!failed) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            failed = last_errno();
            break;
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                failed = last_errno();
                break;
            }
            done += put;
        }
    }
    // The creation mode went through the file-creation mask; give the file the source's bits.
    if (!failed && ::fchmod(out, mode) != 0) failed = last_errno();
    if (::close(out) != 0 && !failed) failed = last_errno();
    ::close(in);
    if (failed) return std::unexpected(io(failed));
    return {};
}

}  // namespace

std::expected<void, InstallError> copy_folder(const fs::path& from, const fs::path& to,
                                              const paths::PathPolicy& policy) {
    if (auto made = make_folder(to); !made) return made;
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return std::unexpected(io(ec));
    std::vector<fs::path> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || policy.refuses_on_disk(st))
            return path_error(paths::PathErrorKind::LinkOnPath);
        const fs::path target = to / entry.filename();
        if (S_ISDIR(st.st_mode)) {
            if (auto copied = copy_folder(entry, target, policy); !copied) return copied;
        } else if (auto copied = copy_regular_file(entry, target); !copied) {
            return copied;
        }
    }
    return {};
}

}  // namespace veskarn_core::install
