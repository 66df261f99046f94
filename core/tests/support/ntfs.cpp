/*
 * Makes and removes the mounts tests need by running mkntfs, ntfs-3g and umount as child
 * processes, and by calling mount(2) directly for read-only binds. The two *_missing functions go
 * through the preconditions in turn and give the first reason that fails, or an empty string.
 * Neither constructor throws for a failed mount step: it leaves the reason in failure_, which a
 * test must read before using the folder. mounted_ records whether there is something to undo, and
 * both destructors go by it.
 */
#include "support/ntfs.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/child.hpp"

namespace veskarn_test {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view ntfs_3g = "/usr/bin/ntfs-3g";
constexpr std::string_view umount = "/usr/bin/umount";

// mkntfs is a system program: /usr/sbin, or /sbin where /usr is not merged.
std::string mkntfs() {
    for (const char* p : {"/usr/sbin/mkntfs", "/sbin/mkntfs"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Callers compare the result with 0, so the -1 for a child that did not start counts as a failure
// just like a nonzero exit status.
int run(std::vector<std::string> args) {
    Child child(std::move(args));
    if (child.pid <= 0) return -1;
    return child.wait();
}

// A mount point is on another device than the folder above it.
bool is_mount(const fs::path& at) {
    // A failed stat answers false. A folder bound over itself keeps its device number, so this
    // test cannot see a ReadOnlyBind; that class goes by the result of mount(2) instead.
    struct stat here {}, above {};
    if (::stat(at.c_str(), &here) != 0 || ::stat(at.parent_path().c_str(), &above) != 0) return false;
    return here.st_dev != above.st_dev;
}

// Whether the process may mount (CAP_SYS_ADMIN among its effective capabilities): root in a
// container often may not.
bool may_mount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("CapEff:")) continue;
        // Skips the 7 characters of "CapEff:"; stoull passes over the white space and reads the
        // rest as hexadecimal. A mask of 200000 shifted right by 21 gives 1, so mounting is
        // allowed.
        const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
        constexpr int cap_sys_admin = 21;
        return (effective >> cap_sys_admin) & 1;
    }
    return false;
}

}  // namespace

std::string bind_missing() {
    if (::geteuid() != 0) return "mounting a file system needs root (CI runs as root)";
    if (!may_mount()) return "this process may not mount file systems (no CAP_SYS_ADMIN, as in many containers)";
    return {};
}

std::string ntfs_missing() {
    if (std::string missing = bind_missing(); !missing.empty()) return missing;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "there is no /dev/fuse to mount through FUSE";
    if (::access(std::string(ntfs_3g).c_str(), X_OK) != 0 || mkntfs().empty())
        return "ntfs-3g is not installed (scripts/setup.sh installs it)";
    return {};
}

NtfsMount::NtfsMount(const fs::path& image, const fs::path& at, const std::string& options, int megabytes) : at_(at) {
    std::error_code ec;
    fs::create_directories(at, ec);
    {
        std::ofstream(image, std::ios::binary | std::ios::trunc).flush();
    }
    // Shifting by 20 turns megabytes into bytes: 32 becomes 33,554,432. The file has to have its
    // size before mkntfs runs, as the file system is laid out to fill it.
    fs::resize_file(image, static_cast<std::uintmax_t>(megabytes) << 20, ec);
    if (ec) {
        failure_ = "cannot size " + image.string() + ": " + ec.message();
        return;
    }
    // Quick, quiet, and with the geometry an image has none of.
    if (run({mkntfs(), "-F", "-Q", "-q", "-s", "512", "-p", "0", "-H", "1", "-S", "1", image.string()}) != 0) {
        failure_ = "mkntfs could not format " + image.string();
        return;
    }
    // ntfs-3g answers once the file system is mounted.
    if (run({std::string(ntfs_3g), "-o", options, image.string(), at.string()}) != 0 || !is_mount(at)) {
        failure_ = "ntfs-3g could not mount " + image.string() + " at " + at.string() + " with " + options;
        return;
    }
    mounted_ = true;
}

NtfsMount::~NtfsMount() { unmount(); }

bool NtfsMount::unmount() {
    if (!mounted_) return true;
    // Cleared before the attempt, so the destructor does not try again after an explicit
    // unmount(), whether that worked or not.
    mounted_ = false;
    if (run({std::string(umount), at_.string()}) == 0 && !is_mount(at_)) return true;
    // Something still holds a file there: detached now, released when that lets go.
    return run({std::string(umount), "-l", at_.string()}) == 0 || !is_mount(at_);
}

ReadOnlyBind::ReadOnlyBind(const fs::path& at) : at_(at) {
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        failure_ = "cannot bind " + at.string() + " over itself: " + std::strerror(errno);
        return;
    }
    // Set before the read-only step: if that fails, the bind exists all the same and the
    // destructor has to remove it.
    mounted_ = true;
    if (!read_only(true)) failure_ = "cannot make the bind of " + at.string() + " read-only: " + std::strerror(errno);
}

ReadOnlyBind::~ReadOnlyBind() {
    if (!mounted_) return;
    if (::umount2(at_.c_str(), 0) != 0) (void)::umount2(at_.c_str(), MNT_DETACH);
}

bool ReadOnlyBind::read_only(bool yes) {
    // Linux ignores MS_RDONLY on the call that creates a bind, hence this second call. MS_REMOUNT
    // with MS_BIND changes the flags of this one mount and leaves the file system under it
    // writable elsewhere.
    const unsigned long flags = MS_REMOUNT | MS_BIND | (yes ? MS_RDONLY : 0);
    return mounted_ && ::mount(nullptr, at_.c_str(), nullptr, flags, nullptr) == 0;
}

}  // namespace veskarn_test
