#pragma once

// Relative paths that come from outside data, their confinement under a root folder without
// following symbolic links, the interface through which a platform's file-name rules come in,
// the bounded read of a whole file, and two probes of whether a folder can be written.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veskarn_core::paths {

// The kinds of a refused path, in their fixed order. Only PolicyRefused and Io carry data.
enum class PathErrorKind {
    EmptyPath,
    Absolute,
    ParentSegment,
    CurrentSegment,
    EmptySegment,
    NulByte,
    NameNotUtf8,
    PolicyRefused,
    SameFile,
    LinkOnPath,
    NotFolder,
    NotFileOrFolder,
    RootNotFolder,
    LinkEntry,
    OtherEntry,
    TooManyEntries,
    TooManyBytes,
    TooDeep,
    Io,
};

// A refused path. No kind has a message of its own: callers turn kinds into their own errors.
struct PathError {
    PathErrorKind kind;
    std::string policy;  // PolicyRefused: the policy's name
    std::string text;    // PolicyRefused: the policy's reason; Io: the text of the error's kind

    static PathError of(PathErrorKind kind) { return PathError{kind, {}, {}}; }
    static PathError policy_refused(std::string policy_name, std::string reason) {
        return PathError{PathErrorKind::PolicyRefused, std::move(policy_name), std::move(reason)};
    }
    static PathError io_kind(std::string text) { return PathError{PathErrorKind::Io, {}, std::move(text)}; }

    bool operator==(const PathError&) const = default;
};

// A relative, slash-separated path, valid by construction: not empty, no NUL byte, no leading
// "/", no empty, "." or ".." segment. The text is kept exactly as parsed; "/" is the only
// separator (backslashes and colons are ordinary characters here).
class RelPath {
public:
    static std::expected<RelPath, PathError> parse(std::string_view text);

    std::string_view text() const { return text_; }
    // The text split at every "/".
    std::vector<std::string_view> segments() const;
    // The proper prefixes ending just before each "/", shortest first ("a/b/c" gives "a", "a/b").
    std::vector<RelPath> parents() const;

    bool operator==(const RelPath&) const = default;

private:
    explicit RelPath(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A platform's file-name rules. Implementations hold no state and may be shared by threads.
class PathPolicy {
public:
    virtual ~PathPolicy() = default;
    // A short display name of the rules ("macOS").
    virtual std::string_view name() const = 0;
    // Nothing when every name of the path is allowed, else a short reason.
    virtual std::optional<std::string> check(const RelPath& path) const = 0;
    // Two paths denote the same file on the platform exactly when their keys are equal.
    virtual std::string same_file_key(std::string_view path) const = 0;
    // Whether an existing entry (metadata read without following links) must not be used.
    virtual bool refuses_on_disk(const struct stat& metadata) const = 0;
};

// The kind under which a path is held in a PathSet.
enum class Kind { File, Folder };

// The kind of a zip archive entry as the archive listing reports it.
enum class EntryKind { File, Folder, Link, Other };

// The paths of one archive; refuses two names that denote the same file on the platform.
class PathSet {
public:
    explicit PathSet(const PathPolicy& policy) : policy_(&policy) {}

    // The same path back, or the error. A failed add may leave parents of the refused path in
    // the set: drop the whole set on any failure.
    std::expected<RelPath, PathError> add(RelPath path, Kind kind);

private:
    const PathPolicy* policy_;
    std::unordered_map<std::string, std::pair<std::string, Kind>> keys_;
};

// RelPath::parse, then the policy's check of the whole path.
std::expected<RelPath, PathError> check(std::string_view text, const PathPolicy& policy);

// The root joined with every segment of the path, each existing element looked at without
// following links. Missing elements are allowed (the caller creates them). Reads only.
std::expected<std::filesystem::path, PathError> confine(const std::filesystem::path& root, const RelPath& path,
                                                        const PathPolicy& policy);

// The gate every zip entry name passes; adds the path to the set.
std::expected<RelPath, PathError> archive_entry(std::string_view name, EntryKind kind, PathSet& set);

// An open file descriptor, closed on every way out.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

// The whole content of a regular file of at most `bound` bytes, or the errno of the failure:
// EFBIG when the file is larger (or grows past the bound while read), EINVAL when it is not a
// regular file or `accept` (given the descriptor's metadata) refuses it, ELOOP for a link.
// Opens once, without following a link and without blocking, and reads at most bound + 1 bytes.
std::expected<std::string, int> read_bounded(const std::filesystem::path& path, std::size_t bound,
                                             const std::function<bool(const struct stat&)>& accept = {});

// An Io error carrying the short description of the error's kind.
PathError io(std::error_code error);

// Whether an empty probe file can be made in the folder. The probe never replaces or follows
// an entry already there, and only a probe this call made is removed.
bool writable(const std::filesystem::path& folder);

// Whether the folder that holds the running program's application bundle can be written.
bool own_folder_writable();

namespace detail {
// The folder that holds the ".app" bundle the executable lies in (the executable itself
// counts first), or nothing when there is no such bundle or it has no parent.
std::optional<std::filesystem::path> bundle_holder(const std::filesystem::path& executable);
}  // namespace detail

}  // namespace veskarn_core::paths
