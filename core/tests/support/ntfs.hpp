#pragma once

// The mounts a test makes of a game folder's file system: a real NTFS file system (an image file
// formatted by mkntfs and mounted through FUSE by ntfs-3g, as a drive shared with Windows is on
// Linux), and a folder bound read-only over itself (as a game on a read-only drive or share).
// Only root may mount; a test that needs one skips, saying why, when none can be mounted here.

#include <filesystem>
#include <string>

namespace veskarn_test {

// Why no NTFS file system can be mounted here (not root, no /dev/fuse, ntfs-3g not installed);
// empty when one can.
std::string ntfs_missing();

class NtfsMount {
public:
    // A fresh NTFS file system in `image` (a sparse file of `megabytes`), mounted at the folder
    // `at` (made when missing) with the ntfs-3g options (e.g. "umask=000,uid=65534").
    NtfsMount(const std::filesystem::path& image, const std::filesystem::path& at, const std::string& options,
              int megabytes = 32);
    // Unmounted, lazily when the file system is still busy, so a failed test leaves no mount.
    ~NtfsMount();
    NtfsMount(const NtfsMount&) = delete;
    NtfsMount& operator=(const NtfsMount&) = delete;

    // Empty when mounted, else what failed.
    const std::string& failure() const { return failure_; }
    // Unmounts now (a second call does nothing); false when even a lazy unmount failed.
    bool unmount();

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string failure_;
};

// Why no folder can be bound read-only here (not root, no CAP_SYS_ADMIN); empty when one can.
std::string bind_missing();

// The folder `at` bound over itself, read-only: what is in it stays, and nobody (root neither) may
// change it until it is made writable again or unmounted.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const std::filesystem::path& at);
    // Unmounted, lazily when the file system is still busy, so a failed test leaves no mount.
    ~ReadOnlyBind();
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

    // Empty when mounted, else what failed.
    const std::string& failure() const { return failure_; }
    // The mount made writable (false) or read-only again (true), left in place; false when that
    // failed.
    bool read_only(bool yes);

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string failure_;
};

}  // namespace veskarn_test
