#pragma once

// The private sign-in file "sign-in" and the marker "sign-in.keychain", directly in the
// application data folder. Written so that a crash never leaves half a token and another user
// can neither read it nor plant one.

#include "platform.hpp"
#include "secret.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <optional>

namespace veskarn_platform::macos::sign_in_file {

using veskarn_core::platform::PlatformError;
using veskarn_core::secret::Secret;

inline constexpr const char* file_name = "sign-in";
inline constexpr const char* part_name = "sign-in.new";
inline constexpr const char* marker_name = "sign-in.keychain";
// A stored token is 43 bytes; anything above this is not trusted.
inline constexpr std::size_t max_file_bytes = 64;

// The Time Machine exclusion: the extended attribute and its binary property list.
inline constexpr const char* backup_exclusion_name = "com.apple.metadata:com_apple_backup_excludeItem";
extern const std::array<unsigned char, 61> backup_exclusion_value;

// Creates the folder (mode 0700 for what is made), checks that it is a real folder owned by the
// effective user, and takes group and other permissions away.
std::expected<void, PlatformError> private_folder(const std::filesystem::path& folder);
// Opens a file write-only, created with mode 0600 (forced, whatever the umask), never through a
// link and never blocking on a FIFO. Gives the descriptor.
std::expected<int, PlatformError> create(const std::filesystem::path& path, int extra_flags);
// Deletes the file; a missing file is fine.
std::expected<void, PlatformError> remove(const std::filesystem::path& path);

class SignInFile {
public:
    explicit SignInFile(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
    std::expected<std::optional<Secret>, PlatformError> load() const;
    std::expected<void, PlatformError> save(const Secret& token) const;
    std::expected<void, PlatformError> remove() const;
    const std::optional<std::filesystem::path>& folder() const { return folder_; }

private:
    std::optional<std::filesystem::path> folder_;
};

class KeychainMarker {
public:
    explicit KeychainMarker(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
    std::expected<void, PlatformError> set() const;
    bool is_set() const;
    // Deletes the marker; a missing one is fine.
    std::expected<void, PlatformError> clear() const;

private:
    std::optional<std::filesystem::path> folder_;
};

}  // namespace veskarn_platform::macos::sign_in_file
