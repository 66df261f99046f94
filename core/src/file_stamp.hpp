#pragma once

// What tells one reading of a file from the next without reading it: its identity (device and
// inode), size and modification time. Readers that keep what they parsed from a file compare the
// stamp before trusting it.

#include <sys/stat.h>

#include <ctime>

namespace veskarn_core {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::time_t seconds = 0;
    long nanoseconds = 0;

    static FileStamp of(const struct stat& st) noexcept {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }

    // A change within the same tick of the file system's clock can leave the modification time
    // as it was, so a file changed in the last two seconds is read again rather than trusted.
    bool settled() const noexcept { return seconds + 2 < std::time(nullptr); }

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

}  // namespace veskarn_core
