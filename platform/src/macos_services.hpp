#pragma once

// The macOS services of the platform interfaces, written with their roots (HOME, /Applications,
// /Volumes, the launcher's product database) as parameters so they run on any tree.

#include "platform.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
