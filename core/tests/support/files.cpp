/*
 * Turns folders into maps that tests can compare, holds a folder immutable for a scope, and builds
 * zip archives in memory by way of a scratch file.
 */
#include "support/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace veskarn_test {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // A missing folder is answered here, since the iterator would throw on it.
    if (!fs::exists(fs::symlink_status(folder))) return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), folder).generic_string();
        // The link test comes first because is_directory() follows links and would report a link
        // to a folder as a folder.
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "<dir>";
        else out[rel] = read_file(it->path());
    }
    return out;
}

std::map<std::string, std::string> entry(const fs::path& path) {
    const auto status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return {{"", "-> " + fs::read_symlink(path).string()}};
    if (fs::is_regular_file(status)) return {{"", read_file(path)}};
    return tree(path);
}

namespace {

bool immutable_flag(const fs::path& folder, bool on) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int now = 0;
    // The current flags are read first so that only the immutable bit changes and the folder keeps
    // its others.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    now = on ? now | FS_IMMUTABLE_FL : now & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    // close() may overwrite errno, which the test reports as its reason for skipping.
    const int failed = errno;
    ::close(fd);
    errno = failed;
    return done;
}

}  // namespace

Immutable::Immutable(fs::path folder) : path(std::move(folder)) { set = immutable_flag(path, true); }

Immutable::~Immutable() {
    if (set) immutable_flag(path, false);
}

std::string zip_bytes(const fs::path& scratch, const std::map<std::string, std::string>& files) {
    const fs::path path = scratch / "made.zip";
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    if (!z) return {};
    for (const auto& [name, content] : files) {
        // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
        // map's strings must stay unchanged until then.
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    // The archive is written to disk here, so the file can be read only after this call.
    EXPECT_EQ(zip_close(z), 0);
    std::string bytes = read_file(path);
    fs::remove(path);
    return bytes;
}

}  // namespace veskarn_test
