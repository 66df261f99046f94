// Installing an update on Linux: the tarball unpacked into a new folder beside the install root,
// checked, and swapped in by two renames; the old root stays beside it until the new program
// starts and removes it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "paths.hpp"
#include "updates_self.hpp"

namespace veskarn_ui::updates {

namespace fs = std::filesystem;
using veskarn_core::paths::Fd;

namespace {

constexpr std::size_t block = 512;

UpdateError refused(std::string detail) { return {ErrorKind::install, std::move(detail)}; }

std::optional<std::uint64_t> octal(const std::uint8_t* field, std::size_t size) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < size && field[i] == ' ') ++i;
    bool any = false;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
        v = v * 8 + (field[i] - '0');
        any = true;
    }
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != 0) return std::nullopt;
    if (!any) return std::nullopt;
    return v;
}

std::string text_field(const std::uint8_t* field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// Opens (creating when asked) each folder of the path under the root, never through a link.
std::expected<Fd, UpdateError> open_folder(int root, const std::vector<std::string_view>& segments, bool create) {
    Fd current(::dup(root));
    for (auto segment : segments) {
        std::string name(segment);
        if (create && ::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(refused("cannot make the folder " + name));
        Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(refused("cannot open the folder " + name));
        current = std::move(next);
    }
    return current;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::expected<void, UpdateError> unpack(std::span<const std::uint8_t> archive, const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0755) != 0) return std::unexpected(refused("cannot make " + folder.string()));
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return std::unexpected(refused("cannot open " + folder.string()));
    std::size_t at = 0;
    bool ended = false;
    int files = 0;
    while (at + block <= archive.size()) {
        const std::uint8_t* h = archive.data() + at;
        if (std::all_of(h, h + block, [](std::uint8_t b) { return b == 0; })) {
            ended = true;
            break;
        }
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < block; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        auto stored_sum = octal(h + 148, 8);
        if (!stored_sum || *stored_sum != sum) return std::unexpected(refused("a damaged archive header"));
        if (std::memcmp(h + 257, "ustar", 5) != 0) return std::unexpected(refused("not a ustar archive"));
        auto size = octal(h + 124, 12);
        auto mode = octal(h + 100, 8);
        if (!size || !mode) return std::unexpected(refused("a damaged archive header"));
        std::string name = text_field(h, 100);
        std::string prefix = text_field(h + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
        char type = static_cast<char>(h[156]);
        at += block;
        std::size_t padded = static_cast<std::size_t>((*size + block - 1) / block * block);
        if (*size > archive.size() || at + padded > archive.size())
            return std::unexpected(refused("a truncated archive"));
        while (name.starts_with("./")) name.erase(0, 2);
        bool is_folder = type == '5';
        if (is_folder && name.ends_with('/')) name.pop_back();
        if (name.empty() || name == ".") {
            at += padded;
            continue;
        }
        if (type != '0' && type != '\0' && type != '5')
            return std::unexpected(refused("an entry that is not a file or a folder: " + name));
        auto rel = veskarn_core::paths::RelPath::parse(name);
        if (!rel) return std::unexpected(refused("an entry outside the folder: " + name));
        auto segments = rel->segments();
        if (is_folder) {
            auto made = open_folder(root.get(), segments, true);
            if (!made) return std::unexpected(made.error());
        } else {
            std::string leaf(segments.back());
            segments.pop_back();
            auto parent = open_folder(root.get(), segments, true);
            if (!parent) return std::unexpected(parent.error());
            mode_t m = (*mode & 0111) ? 0755 : 0644;
            Fd file(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m));
            if (!file) return std::unexpected(refused("cannot write " + name));
            if (!write_all(file.get(), archive.data() + at, static_cast<std::size_t>(*size)) || ::fsync(file.get()) != 0)
                return std::unexpected(UpdateError{ErrorKind::file_system, "cannot write " + name});
            ++files;
        }
        at += padded;
    }
    if (!ended) return std::unexpected(refused("a truncated archive"));
    if (files == 0) return std::unexpected(refused("an empty archive"));
    return {};
}

void clean_previous(const fs::path& install_root) {
    std::error_code ec;
    fs::path old = install_root.parent_path() / (install_root.filename().string() + ".previous");
    if (fs::is_directory(fs::symlink_status(old, ec))) fs::remove_all(old, ec);
    fs::path staged = install_root.parent_path() / (install_root.filename().string() + ".update");
    if (fs::is_directory(fs::symlink_status(staged, ec))) fs::remove_all(staged, ec);
}

std::expected<void, UpdateError> LinuxUpdater::install(const ReadyUpdate& update) {
    const fs::path& root = env_.install_root;
    fs::path staged = root.parent_path() / (root.filename().string() + ".update");
    fs::path old = root.parent_path() / (root.filename().string() + ".previous");
    std::error_code ec;
    // Left by an earlier attempt that did not finish; both are ours by name.
    fs::remove_all(staged, ec);
    fs::remove_all(old, ec);
    if (auto unpacked = unpack(update.bytes, staged); !unpacked) {
        fs::remove_all(staged, ec);
        return unpacked;
    }
    // The new root must hold the program where the running one has it, as an executable file.
    fs::path relative = env_.program.lexically_relative(root);
    struct stat st;
    if (relative.empty() || relative.native().starts_with("..") || ::lstat((staged / relative).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
        fs::remove_all(staged, ec);
        return std::unexpected(refused("the update holds no program " + relative.string()));
    }
    if (::rename(root.c_str(), old.c_str()) != 0) {
        fs::remove_all(staged, ec);
        return std::unexpected(UpdateError{ErrorKind::file_system, std::string("cannot move the old root: ") + std::strerror(errno)});
    }
    if (::rename(staged.c_str(), root.c_str()) != 0) {
        int err = errno;
        ::rename(old.c_str(), root.c_str());  // the running version stays in place
        fs::remove_all(staged, ec);
        return std::unexpected(UpdateError{ErrorKind::file_system, std::string("cannot swap in the update: ") + std::strerror(err)});
    }
    return {};
}

}  // namespace veskarn_ui::updates
