/*
 * Stores a token in one private file and keeps beside it a marker whose existence is the whole
 * message. Saving makes the folder private, fills and flushes a part file, then renames it over
 * the stored one, so a reader finds the old token or the new one. Loading reads a file only if its
 * type, link count, mode, owner and size fit, and deletes one it does not accept. With no folder,
 * loading finds nothing and removing succeeds, while saving and setting the marker fail.
 */
#include "macos.hpp"

#include "fsx.hpp"
#include "try.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veskarn_platform::macos::sign_in_file {

namespace fs = std::filesystem;
namespace fsx = veskarn_core::fsx;
namespace texts = veskarn_core::platform::texts;
using veskarn_core::secret::SecretBuffer;

const std::array<unsigned char, 61> backup_exclusion_value = {
    0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30, 0x5F, 0x10, 0x11,                    // bplist00, string of 17
    'c', 'o', 'm', '.', 'a', 'p', 'p', 'l', 'e', '.', 'b', 'a', 'c', 'k', 'u', 'p', 'd',  // the string
    0x08, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01,                         // trailer
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1C,
};

namespace {

PlatformError file_error() { return PlatformError::failed(texts::sign_in_file); }

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

std::expected<void, PlatformError> private_folder(const fs::path& folder) {
    // Each missing level is made 0700; existing ones are left as they are.
    fs::path built;
    for (const auto& part : folder) {
        built /= part;
        // EEXIST is also what a plain file in the way gives; the next level's mkdir or the check
        // below then refuses it.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(file_error());
    }
    struct stat st {};
    // lstat describes a link itself, not its target, so a link standing in for the folder is
    // refused even if it leads to a folder of the same user.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(file_error());
    // 077 selects the group and other bits: 0755 leaves 055 and is reset to 0700, while 0700
    // leaves 0 and needs no change.
    if ((st.st_mode & 077) != 0) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(file_error());
        const int rc = ::fchmod(fd, 0700);
        ::close(fd);
        if (rc != 0) return std::unexpected(file_error());
    }
    return {};
}

std::expected<int, PlatformError> create(const fs::path& path, int extra_flags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0600);
    if (fd < 0) return std::unexpected(file_error());
    // The mode given to open applies to a new file only, so this also brings an existing one to
    // 0600. On success the caller must close the descriptor.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return std::unexpected(file_error());
    }
    return fd;
}

std::expected<void, PlatformError> remove(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(file_error());
    return {};
}

std::expected<std::optional<Secret>, PlatformError> SignInFile::load() const {
    if (!folder_) return std::optional<Secret>{};
    auto dir = fsx::Dir::open(*folder_);
    if (!dir) {
        // A folder that does not exist yet means no one has signed in, which is an empty result
        // and not an error.
        if (dir.error().code == ENOENT) return std::optional<Secret>{};
        return std::unexpected(file_error());
    }
    auto fd = dir->open_file(file_name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fd.error().code == ENOENT) return std::optional<Secret>{};
        if (fd.error().code == ELOOP) {
            (void)dir->unlink(file_name);  // the link itself; its target is never touched
            return std::optional<Secret>{};
        }
        return std::unexpected(file_error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(file_error());
    std::optional<Secret> token;
    // The facts come from the open descriptor, so the file checked is the file read. A link count
    // of 1 rules out a second name for it, and 07777 requires the setuid, setgid and sticky bits
    // to be clear too.
    const bool trusted = S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == 0600 &&
                         st.st_uid == ::geteuid() && st.st_size <= static_cast<off_t>(max_file_bytes);
    if (trusted) {
        SecretBuffer bytes;
        bytes.reserve(max_file_bytes + 1);
        // One byte over the limit, so a file that grows after fstat shows up as 65 bytes read and
        // is refused instead of being cut to 64.
        char chunk[max_file_bytes + 1];
        std::size_t got = 0;
        bool failed = false;
        while (got < sizeof chunk) {
            ssize_t n = ::read(fd->get(), chunk + got, sizeof chunk - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.append(std::string_view(chunk, got));
        // Wipes the stack copy; a plain memset on a buffer not read again could be optimised away.
        sodium_memzero(chunk, sizeof chunk);
        if (!failed && got <= max_file_bytes) token = Secret::from_stored(std::move(bytes));
    }
    fd->reset();
    if (!token) (void)dir->unlink(file_name);  // untrustworthy: gone, so it is never read again
    return token;
}

std::expected<void, PlatformError> SignInFile::save(const Secret& token) const {
    if (!folder_) return std::unexpected(file_error());
    if (auto p = private_folder(*folder_); !p) return p;
    // The folder checked above is the one written: every step below works on this handle.
    auto dir = fsx::Dir::open(*folder_);
    if (!dir) return std::unexpected(file_error());
    (void)dir->unlink(part_name);
    // The unlink above clears what an interrupted save left behind. O_EXCL then demands a new
    // file, so the token is not written into one that someone else made under this name.
    auto fd = dir->open_file(part_name, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600);
    if (!fd) return std::unexpected(file_error());
    // Shared exit for the steps up to the rename: it drops the part file and leaves the stored
    // token as it was.
    auto fail = [&] {
        fd->reset();
        (void)dir->unlink(part_name);
        return std::unexpected(file_error());
    };
    if (::fchmod(fd->get(), 0600) != 0) return fail();
    if (!fsx::write_all(fd->get(), token.expose())) return fail();
    // On disk before it replaces the stored sign-in (F_FULLFSYNC on macOS).
    if (!fsx::flush(fd->get())) return fail();
    // Keeps the token out of backups where the system knows the attribute; elsewhere it fails, which is fine.
#ifdef __APPLE__
    (void)::fsetxattr(fd->get(), backup_exclusion_name, backup_exclusion_value.data(), backup_exclusion_value.size(), 0, 0);
#else
    (void)::fsetxattr(fd->get(), backup_exclusion_name, backup_exclusion_value.data(), backup_exclusion_value.size(), 0);
#endif
    // Ownership is released before closing, so fail has no descriptor left to close a second time.
    if (::close(fd->release()) != 0) return fail();
    if (!dir->rename(part_name, *dir, file_name)) return fail();
    // Makes the rename itself durable. The new token is already in place here, so an error does
    // not mean the old one is still stored.
    if (!dir->sync()) return std::unexpected(file_error());
    return {};
}

std::expected<void, PlatformError> SignInFile::remove() const {
    if (!folder_) return {};
    // An interrupted save can leave a token in the part file, so that goes as well.
    remove_quietly(*folder_ / part_name);
    return sign_in_file::remove(*folder_ / file_name);
}

std::expected<void, PlatformError> KeychainMarker::set() const {
    if (!folder_) return std::unexpected(file_error());
    if (auto p = private_folder(*folder_); !p) return p;
    // Without O_EXCL an existing marker is simply opened again, so setting it twice succeeds.
    VESKARN_TRY(fd, create(*folder_ / marker_name, 0));
    ::close(*fd);
    return {};
}

bool KeychainMarker::is_set() const {
    if (!folder_) return false;
    struct stat st {};
    // A link or a folder of this name does not count as a marker.
    return ::lstat((*folder_ / marker_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, PlatformError> KeychainMarker::clear() const {
    if (!folder_) return {};
    return sign_in_file::remove(*folder_ / marker_name);
}

}  // namespace veskarn_platform::macos::sign_in_file
