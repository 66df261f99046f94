#pragma once

// What tells one reading of a file from the next without reading it: its identity (device and
// inode), size, modification time and status-change time. Readers that keep what they parsed
// from a file compare the stamp before trusting it. The status-change time is there because the
// modification time can be set back by hand (an unpacker restoring an archive's times does so):
// setting it changes the status-change time to the present.

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace veskarn_core {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::time_t seconds = 0;
    long nanoseconds = 0;
    std::time_t changed_seconds = 0;
    long changed_nanoseconds = 0;

    static FileStamp of(const struct stat& st) noexcept {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                st.st_ctim.tv_nsec};
    }

    // A change within the same tick of the file system's clock can leave the modification time
    // as it was, so a file changed in the last two seconds is read again rather than trusted.
    bool settled() const noexcept { return seconds + 2 < std::time(nullptr); }

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// What was made from files or folders, by their identity, with the stamp each was made from:
// found again only while the stamp is unchanged. Shared between threads.
template <class V>
class KeptByStamp {
public:
    std::shared_ptr<const V> find(const FileStamp& stamp) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find({stamp.device, stamp.inode});
        if (it == entries_.end() || !(it->second.first == stamp)) return nullptr;
        return it->second.second;
    }

    void keep(const FileStamp& stamp, std::shared_ptr<const V> value) {
        const Id id{stamp.device, stamp.inode};
        std::lock_guard lock(mutex_);
        if (!stamp.settled()) {
            entries_.erase(id);
            return;
        }
        // A bound on memory for a process that sees very many files: start over.
        if (entries_.size() >= kMaxEntries && !entries_.contains(id)) entries_.clear();
        entries_[id] = {stamp, std::move(value)};
    }

private:
    using Id = std::pair<dev_t, ino_t>;
    struct IdHash {
        std::size_t operator()(const Id& id) const noexcept {
            return std::hash<ino_t>{}(id.second) * 31 + std::hash<dev_t>{}(id.first);
        }
    };
    static constexpr std::size_t kMaxEntries = 16384;
    std::mutex mutex_;
    std::unordered_map<Id, std::pair<FileStamp, std::shared_ptr<const V>>, IdHash> entries_;
};

}  // namespace veskarn_core
