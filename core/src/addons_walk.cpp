// Reading add-on folders on disk: the walk of every file under a set of add-on folders, the
// record's file entries with their digests, the toc files of all add-ons and the folder list.

#include "addons.hpp"
#include "hash.hpp"
#include "text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veskarn_core::addons {

namespace detail {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::optional<Dir> Dir::open(const fs::path& path) {
    paths::Fd fd(::open(path.c_str(), dir_flags));
    if (!fd) return std::nullopt;
    return Dir(std::move(fd));
}

std::optional<Dir> Dir::child(const std::string& name) const {
    paths::Fd fd(::openat(fd_.get(), name.c_str(), dir_flags));
    if (!fd) return std::nullopt;
    return Dir(std::move(fd));
}

bool Dir::entries(std::vector<DirEntry>& out) const {
    out.clear();
    // The listing gets a descriptor of its own so that this one stays open and reusable.
    const int copy = ::openat(fd_.get(), ".", dir_flags);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            ok = errno == 0;
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        DirEntry entry{std::string(name), {}};
        if (::fstatat(::dirfd(dir), e->d_name, &entry.metadata, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    return ok;
}

std::optional<std::int64_t> modified_ms(const struct stat& metadata) {
    if (metadata.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(metadata.st_mtim.tv_sec) * 1000 + metadata.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace detail

namespace {

// Names of the entries of a folder, following a link at the folder itself; empty when it cannot
// be listed. Each entry comes with whether the listing calls it a folder.
std::vector<std::pair<std::string, bool>> names_in(const fs::path& folder) {
    std::vector<std::pair<std::string, bool>> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.emplace_back(std::string(name), is_dir);
    }
    ::closedir(dir);
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Files of an installed add-on are never larger than an archive may unpack.
constexpr std::size_t file_read_bound = 1'073'741'824;

}  // namespace

std::optional<std::vector<WalkEntry>> walk(const fs::path& root, std::span<const std::string> names) {
    std::vector<WalkEntry> result;
    struct Pending {
        detail::Dir dir;
        fs::path path;
        std::string prefix;
    };
    std::vector<detail::DirEntry> entries;
    for (const std::string& name : names) {
        auto top = detail::Dir::open(root / name);
        if (!top) return std::nullopt;
        // An explicit stack: the depth of a folder tree never becomes the depth of our calls.
        std::vector<Pending> stack;
        stack.push_back({std::move(*top), root / name, name});
        while (!stack.empty()) {
            Pending here = std::move(stack.back());
            stack.pop_back();
            if (!here.dir.entries(entries)) return std::nullopt;
            for (auto& e : entries) {
                if (!text::valid_utf8(e.name)) return std::nullopt;
                std::string relative = here.prefix + "/" + e.name;
                fs::path full = here.path / e.name;
                if (S_ISREG(e.metadata.st_mode)) {
                    auto modified = detail::modified_ms(e.metadata);
                    if (!modified) return std::nullopt;
                    result.push_back({std::move(relative), std::move(full),
                                      static_cast<std::uint64_t>(e.metadata.st_size), *modified});
                } else if (S_ISDIR(e.metadata.st_mode)) {
                    auto sub = here.dir.child(e.name);
                    if (!sub) return std::nullopt;
                    stack.push_back({std::move(*sub), std::move(full), std::move(relative)});
                } else {
                    return std::nullopt;
                }
            }
        }
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const WalkEntry& a, const WalkEntry& b) { return a.relative < b.relative; });
    return result;
}

std::optional<std::vector<FileEntry>> manifest(std::span<const WalkEntry> entries) {
    std::vector<FileEntry> out;
    out.reserve(entries.size());
    for (const WalkEntry& e : entries) {
        auto bytes = paths::read_bounded(e.full, file_read_bound);
        if (!bytes) return std::nullopt;
        out.push_back({e.relative, e.size, hash::sha256_hex(*bytes), e.modified});
    }
    return out;
}

std::set<std::string> tocs(const fs::path& addons) {
    std::set<std::string> out;
    for (const auto& [folder, is_dir] : names_in(addons)) {
        (void)is_dir;
        if (!text::valid_utf8(folder)) continue;
        // One level only; a linked add-on folder is listed too, since the game loads it.
        for (const auto& [file, file_is_dir] : names_in(addons / folder)) {
            (void)file_is_dir;
            if (!text::valid_utf8(file)) continue;
            const std::string lower = ascii_lower(file);
            if (lower.size() >= 4 && lower.ends_with(".toc")) out.insert(ascii_lower(folder) + "/" + lower);
        }
    }
    return out;
}

std::vector<std::string> installed_folders(const fs::path& addons) {
    std::vector<std::string> out;
    for (auto& [name, is_dir] : names_in(addons))
        if (is_dir && text::valid_utf8(name)) out.push_back(std::move(name));
    return out;
}

}  // namespace veskarn_core::addons
