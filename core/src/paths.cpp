/*
 * Validates relative paths from outside data, reads files within a byte limit and probes folders
 * for write access. An archive name goes through archive_entry, which parses it into a RelPath and
 * hands it to PathSet::add, where the policy and the same-file test apply. confine takes such a
 * RelPath and checks it element by element against what exists under a root. own_folder_writable
 * chains executable_path, bundle_holder and writable. Refusals come back as PathError values, or
 * as errno numbers from read_bounded.
 */
#include "paths.hpp"

#include "fsx.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace veskarn_core::paths {

namespace {

// Call it directly after the failed system call, before another call can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::expected<RelPath, PathError> RelPath::parse(std::string_view text) {
    if (text.empty()) return std::unexpected(PathError::of(PathErrorKind::EmptyPath));
    // C functions stop at a NUL byte, so a name holding one would be checked in full but opened as
    // its shorter front part.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(PathError::of(PathErrorKind::NulByte));
    if (text.front() == '/') return std::unexpected(PathError::of(PathErrorKind::Absolute));
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        const std::string_view segment =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "..") return std::unexpected(PathError::of(PathErrorKind::ParentSegment));
        if (segment.empty()) return std::unexpected(PathError::of(PathErrorKind::EmptySegment));
        if (segment == ".") return std::unexpected(PathError::of(PathErrorKind::CurrentSegment));
        if (slash == std::string_view::npos) break;
        // After a trailing slash this equals text.size(), where substr gives an empty view instead
        // of throwing. "a/" is therefore refused as an empty segment, just like "a//b".
        start = slash + 1;
    }
    return RelPath(std::string(text));
}

// The views point into text_, so they must not be used after this RelPath is destroyed, moved from
// or assigned to.
std::vector<std::string_view> RelPath::segments() const {
    std::vector<std::string_view> out;
    const std::string_view text = text_;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

std::vector<RelPath> RelPath::parents() const {
    std::vector<RelPath> out;
    // Skips parse because a prefix cut before a slash is valid already: the text has no leading
    // slash and no empty segment, so i is at least 1 at the first cut.
    for (std::size_t i = 0; i < text_.size(); ++i)
        if (text_[i] == '/') out.push_back(RelPath(text_.substr(0, i)));
    return out;
}

// Every parent is entered as a folder before the path itself. After the file "a/x", the file "a/y"
// passes since "a" is met again as the same folder, but a file "a" is refused. Under a policy
// whose keys ignore case, "A/z" is refused too: its key for "A" matches while the spelling
// differs.
std::expected<RelPath, PathError> PathSet::add(RelPath path, Kind kind) {
    if (auto reason = policy_->check(path))
        return std::unexpected(PathError::policy_refused(std::string(policy_->name()), std::move(*reason)));

    auto consider = [&](std::string_view text, Kind candidate_kind) -> bool {
        std::string key = policy_->same_file_key(text);
        auto found = keys_.find(key);
        if (found == keys_.end()) {
            keys_.emplace(std::move(key), std::make_pair(std::string(text), candidate_kind));
            return true;
        }
        // Only the same folder met again through another path may repeat.
        return found->second.second == Kind::Folder && candidate_kind == Kind::Folder && found->second.first == text;
    };

    for (const RelPath& parent : path.parents())
        if (!consider(parent.text(), Kind::Folder)) return std::unexpected(PathError::of(PathErrorKind::SameFile));
    if (!consider(path.text(), kind)) return std::unexpected(PathError::of(PathErrorKind::SameFile));
    return path;
}

std::expected<RelPath, PathError> check(std::string_view text, const PathPolicy& policy) {
    auto path = RelPath::parse(text);
    if (!path) return path;
    if (auto reason = policy.check(*path))
        return std::unexpected(PathError::policy_refused(std::string(policy.name()), std::move(*reason)));
    return path;
}

std::expected<std::filesystem::path, PathError> confine(const std::filesystem::path& root, const RelPath& path,
                                                        const PathPolicy& policy) {
    struct stat st {};
    // The root itself may be reached through a link.
    if (::stat(root.c_str(), &st) != 0) return std::unexpected(io(last_error()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(PathError::of(PathErrorKind::RootNotFolder));

    const std::vector<std::string_view> segments = path.segments();
    std::filesystem::path full = root;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        full /= segments[i];
        if (::lstat(full.c_str(), &st) != 0) {
            const int err = errno;
            // Nothing can exist below a missing element, so the rest is joined without a look at
            // the disk. With "a/b/c" and "a/b" missing, i is 1 and the loop adds "c".
            if (err != ENOENT) return std::unexpected(io(std::error_code(err, std::generic_category())));
            for (std::size_t k = i + 1; k < segments.size(); ++k) full /= segments[k];
            return full;
        }
        // Tested before the folder check, so that a link in the middle of the path is reported as
        // a link and not as NotFolder.
        if (S_ISLNK(st.st_mode) || policy.refuses_on_disk(st))
            return std::unexpected(PathError::of(PathErrorKind::LinkOnPath));
        const bool last = i + 1 == segments.size();
        // Elements before the last must be folders. The last may also be a regular file, which
        // leaves out pipes, sockets and devices.
        if (!last && !S_ISDIR(st.st_mode)) return std::unexpected(PathError::of(PathErrorKind::NotFolder));
        if (last && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return std::unexpected(PathError::of(PathErrorKind::NotFileOrFolder));
    }
    return full;
}

std::expected<RelPath, PathError> archive_entry(std::string_view name, EntryKind kind, PathSet& set) {
    if (kind == EntryKind::Link) return std::unexpected(PathError::of(PathErrorKind::LinkEntry));
    if (kind == EntryKind::Other) return std::unexpected(PathError::of(PathErrorKind::OtherEntry));
    // Archives commonly mark folders with a trailing slash, which parse would refuse. Exactly one
    // is removed: "a/" becomes "a", "a//" still fails as an empty segment, and "/" fails as an
    // empty path. A file entry keeps its slash and is refused.
    if (kind == EntryKind::Folder && !name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!text::valid_utf8(name)) return std::unexpected(PathError::of(PathErrorKind::NameNotUtf8));
    auto path = RelPath::parse(name);
    if (!path) return path;
    return set.add(std::move(*path), kind == EntryKind::File ? Kind::File : Kind::Folder);
}

std::expected<std::string, int> read_bounded(const std::filesystem::path& path, std::size_t bound,
                                             const std::function<bool(const struct stat&)>& accept) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe. O_NOFOLLOW
    // concerns only the last element; links among the parent folders are still followed.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fsx::read_fd(fd.get(), bound, accept);
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Clearing the number keeps a later reset or the destructor from closing a descriptor that the
    // system has since handed out again.
    fd_ = -1;
}

PathError io(std::error_code error) {
    // The description of the error's kind, not of the single failure (no path in it).
    const std::error_condition condition = error.default_error_condition();
    return PathError::io_kind(condition.message());
}

namespace {

// Creates an empty probe that replaces nothing and follows no link, then removes exactly that
// probe. Answers whether the creation succeeded.
bool probe_at(const std::filesystem::path& probe, bool& exists) {
    exists = false;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // EEXIST alone tells writable that another name is worth trying; other errors are its
        // final no.
        exists = errno == EEXIST;
        return false;
    }
    struct stat made {};
    struct stat now {};
    // If the new file's identity cannot be read, the probe stays where it is rather than risk
    // removing another entry. The answer is still true, since it concerns only the creation.
    const bool known = ::fstat(fd, &made) == 0;
    // Remove the probe only while the name still denotes the file this call made.
    if (known && ::lstat(probe.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        ::unlink(probe.c_str());
    ::close(fd);
    return true;
}

}  // namespace

bool writable(const std::filesystem::path& folder) {
    bool exists = false;
    if (probe_at(folder / ".veskarn-ui-update-check", exists)) return true;
    if (!exists) return false;
    // Something already holds the probe name (a stale probe, or an entry planted there): it is
    // left alone and a probe of a name of our own is tried instead.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Process 812 tries the endings "-812-0" to "-812-15", and stops at the first attempt that
        // succeeds or fails for a reason other than a taken name.
        const std::string name = ".veskarn-ui-update-check-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        if (probe_at(folder / name, exists)) return true;
        if (!exists) return false;
    }
    // All sixteen names were taken, so nothing was proven, and the folder counts as not writable.
    return false;
}

namespace detail {

// Works on the text of the path without touching the disk and stops at the innermost bundle:
// "/Applications/X.app/Contents/MacOS/x" gives "/Applications". A bare "X.app" has an empty parent
// and gives nothing.
std::optional<std::filesystem::path> bundle_holder(const std::filesystem::path& executable) {
    std::filesystem::path current = executable;
    while (!current.empty()) {
        if (current.extension() == ".app") {
            std::filesystem::path parent = current.parent_path();
            if (parent.empty() || parent == current) return std::nullopt;
            return parent;
        }
        std::filesystem::path parent = current.parent_path();
        // The parent of "/" is "/" again, so without this test the walk up an absolute path would
        // not end. A relative path ends at the loop condition instead, once it is empty.
        if (parent == current) break;
        current = std::move(parent);
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

std::optional<std::filesystem::path> executable_path() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    // With no buffer and size 0 the call only stores the needed length, terminating NUL included,
    // in size; the second call fills a buffer of that length.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    // Cuts the string at the terminator, which would otherwise remain part of the path.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return std::filesystem::path(buffer);
#else
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
#endif
}

}  // namespace

// The folder tested is the one around the bundle, not the bundle itself. An unknown executable
// path or a program outside an ".app" bundle gives false, the same answer as a folder that cannot
// be written.
bool own_folder_writable() {
    const auto exe = executable_path();
    if (!exe) return false;
    const auto holder = detail::bundle_holder(*exe);
    if (!holder) return false;
    return writable(*holder);
}

}  // namespace veskarn_core::paths
