/*
 * Gives Core a wall clock, a fixed data folder and a token store that lives in memory. The store's
 * calls share one mutex, so they may come from different threads.
 */
#include "services.hpp"

#include <chrono>

namespace veskarn_ui::services {

using veskarn_core::platform::PlatformError;
using veskarn_core::secret::Secret;

std::int64_t SystemClock::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::expected<std::filesystem::path, PlatformError> FolderPaths::data_folder() const {
    // A relative folder is refused like a missing one.
    if (!folder_ || !folder_->is_absolute())
        return std::unexpected(PlatformError::failed(veskarn_core::platform::texts::data_folder));
    return *folder_;
}

std::expected<std::optional<Secret>, PlatformError> MemoryCredentials::load() {
    std::lock_guard lock(mutex_);
    return token_;
}

std::expected<void, PlatformError> MemoryCredentials::save(const Secret& token) {
    std::lock_guard lock(mutex_);
    token_ = token;
    return {};
}

std::expected<void, PlatformError> MemoryCredentials::remove() {
    std::lock_guard lock(mutex_);
    token_.reset();
    return {};
}

// The flag changes nothing here; save takes the lock itself, so locking before the call would
// deadlock.
std::expected<void, PlatformError> MemoryCredentials::keep(const Secret& token, bool) { return save(token); }

}  // namespace veskarn_ui::services
