#pragma once

// macOS implementations of the core's platform interfaces: the file-name policy; the services
// (data folder, game folder locator, installed programs), written with their roots (HOME,
// /Applications, /Volumes, the launcher's product database) as parameters so they run on any
// tree; and the private sign-in file "sign-in" with the marker "sign-in.keychain", directly in
// the application data folder, written so that a crash never leaves half a token and another
// user can neither read it nor plant one.

#include "paths.hpp"
#include "platform.hpp"
#include "secret.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskarn_platform::macos::path_policy {

// The file-name policy shipped for macOS: every name must pass the Windows rules, and names
// that differ only in letter case or in Unicode normalisation denote the same file. Holds no
// state; one instance serves every thread.
class MacPathPolicy final : public veskarn_core::paths::PathPolicy {
public:
    std::string_view name() const override { return "macOS"; }
    std::optional<std::string> check(const veskarn_core::paths::RelPath& path) const override;
    std::string same_file_key(std::string_view path) const override;
    bool refuses_on_disk(const struct stat&) const override { return false; }
};

}  // namespace veskarn_platform::macos::path_policy

// ---------------------------------------------------------------------------------------------
// Services

namespace veskarn_platform::macos {

using veskarn_core::platform::PlatformError;

// The application's data folder under HOME/Library/Application Support; HOME must be absolute
// and the identifier a plain name.
std::expected<std::filesystem::path, PlatformError> application_support(std::optional<std::string_view> home,
                                                                        std::string_view identifier);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string_view> env(const char* name);

// Whether an identifier may name the data folder: non-empty, not beginning with ".", and free
// of "/", ":" and "\".
bool plain_identifier(std::string_view identifier);

class ApplicationSupport final : public veskarn_core::platform::AppPaths {
public:
    explicit ApplicationSupport(std::string identifier) : identifier_(std::move(identifier)) {}
    std::expected<std::filesystem::path, PlatformError> data_folder() const override;

private:
    std::string identifier_;
};

// The places the locator looks at.
struct Roots {
    std::optional<std::filesystem::path> home;  // only when absolute
    std::filesystem::path applications = "/Applications";
    std::filesystem::path volumes = "/Volumes";
    std::filesystem::path product_db = "/Users/Shared/Battle.net/Agent/product.db";

    // The real roots, with HOME read now (kept only when set and absolute).
    static Roots of_system();
};

std::vector<std::filesystem::path> usual_places(const Roots& roots);
std::vector<std::filesystem::path> scan_roots(const Roots& roots);
std::vector<std::filesystem::path> suggest_roots(const Roots& roots);

class Locator final : public veskarn_core::platform::WowLocator {
public:
    Locator() = default;  // the system's roots, read on every call
    explicit Locator(Roots roots) : roots_(std::move(roots)) {}
    std::vector<std::filesystem::path> scan_roots() const override;
    std::vector<std::filesystem::path> suggest_roots() const override;

private:
    std::optional<Roots> roots_;
};

// Whether any of the executables lies inside the folder (compared component by component, the
// folder itself excluded).
bool runs_from(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& executables);

// Lists no programs and starts none: no other add-on manager is looked for on a Mac.
class Programs final : public veskarn_core::platform::InstalledPrograms {
public:
    std::vector<veskarn_core::platform::UninstallEntry> uninstall_entries() const override { return {}; }
    std::expected<void, PlatformError> start(std::string_view, std::span<const std::string>) const override {
        return std::unexpected(PlatformError::unsupported(veskarn_core::platform::texts::start_on_mac));
    }
};

}  // namespace veskarn_platform::macos

// ---------------------------------------------------------------------------------------------
// The sign-in file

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
