#pragma once

// The Linux primitives under the platform interfaces: the data folder from XDG, running
// processes from /proc, and handing a link or a folder to the desktop (GIO, else xdg-open
// started with an argument vector, never through a shell).

#include "macos.hpp"
#include "platform.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_platform::linux_os {

using veskarn_core::platform::PlatformError;

// $XDG_DATA_HOME/<identifier> when that variable is an absolute path, else
// $HOME/.local/share/<identifier>; the identifier must be a plain name.
std::expected<std::filesystem::path, PlatformError> data_folder(std::optional<std::string_view> xdg_data_home,
                                                                std::optional<std::string_view> home,
                                                                std::string_view identifier);

// Raises the soft limit on open descriptors to the hard one, as desktop programs do: the soft
// limit of 1,024 that sessions start with stays low only for programs that still use select(),
// which nothing here does, and a large install holds many folders open at once. Answers the soft
// limit now in force (unchanged when it cannot be raised).
std::uint64_t raise_descriptor_limit();

class DataFolder final : public veskarn_core::platform::AppPaths {
public:
    explicit DataFolder(std::string identifier) : identifier_(std::move(identifier)) {}
    std::expected<std::filesystem::path, PlatformError> data_folder() const override;

private:
    std::string identifier_;
};

// The executables of the running processes under a /proc folder: each one's exe link, and its
// argv[0] when that names an absolute path (programs run through Wine show the game there; a
// Windows path on Wine's drive Z:, which maps to "/", is turned into its Unix form).
// Processes that cannot be read are skipped.
std::vector<std::filesystem::path> process_executables(const std::filesystem::path& proc = "/proc");

class Processes final : public veskarn_core::platform::WowProcesses {
public:
    explicit Processes(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
    std::expected<bool, PlatformError> running_from(const std::filesystem::path& folder) const override;

private:
    std::filesystem::path proc_;
};

// Where Linux players keep the game: Wine prefixes, run by hand or by a game manager.
struct WinePlaces {
    std::optional<std::filesystem::path> home;         // only when absolute
    std::optional<std::filesystem::path> wineprefix;   // WINEPREFIX, only when absolute
    std::optional<std::filesystem::path> data_home;    // XDG_DATA_HOME, only when absolute

    // The real places, read from the environment now.
    static WinePlaces of_system();
};

// The game's usual folders in the Wine prefixes where players keep it (WINEPREFIX, ~/.wine,
// Lutris's ~/Games/*, Heroic's prefixes, the Proton prefixes steamapps/compatdata/*/pfx of the
// usual Steam library roots, Bottles' bottles; native and Flatpak): for each prefix its
// "drive_c/Program Files (x86)/World of Warcraft" and "drive_c/Program Files/World of Warcraft",
// those that are real folders, in that order.
std::vector<std::filesystem::path> wine_game_roots(const WinePlaces& places);

// The configured roots that are real folders (VESKARN_GAME_ROOTS: the user's word comes first),
// then the macOS locator rules over the given roots, then the game folders of the Wine prefixes;
// a place already in the list is not repeated.
class Locator final : public veskarn_core::platform::WowLocator {
public:
    Locator(macos::Roots roots, std::vector<std::filesystem::path> configured, WinePlaces wine = {})
        : roots_(std::move(roots)), configured_(std::move(configured)), wine_(std::move(wine)) {}
    std::vector<std::filesystem::path> scan_roots() const override;
    std::vector<std::filesystem::path> suggest_roots() const override;

private:
    macos::Roots roots_;
    std::vector<std::filesystem::path> configured_;
    WinePlaces wine_;
};

// Hands a URI to the desktop and reports whether it was taken.
class UriLauncher {
public:
    virtual ~UriLauncher() = default;
    virtual bool launch(const std::string& uri) const = 0;
};

// GIO's default handler for the URI; when GIO has none or cannot start it, `xdg-open` with the
// URI as its one argument. Either way the handler's exit counts (see `run_handler`): a browser
// that starts and gives up (one that refuses to run as root, an xdg-open that finds nothing to
// run) did not take the URI.
class DesktopLauncher final : public UriLauncher {
public:
    bool launch(const std::string& uri) const override;
};

// How long a started handler is watched: one that exits within it has its exit status counted;
// one still running then has taken the URI (a browser that stays open). The process is reaped
// whenever it ends.
inline constexpr std::chrono::milliseconds handler_watch{3000};

// Watches a started child process as above; true when it took the URI.
bool handler_took(pid_t pid, std::chrono::milliseconds watch = handler_watch);

// Starts a program found on PATH with an argument vector (no shell) and watches it as above:
// false when it cannot start or exits with a status other than 0 within the watch.
bool run_handler(const std::string& program, const std::vector<std::string>& arguments,
                 std::chrono::milliseconds watch = handler_watch);

// The file URI of an absolute path ("file://" and the percent-encoded path).
std::string file_uri(const std::filesystem::path& path);

}  // namespace veskarn_platform::linux_os
