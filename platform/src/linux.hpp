#pragma once

// The Linux primitives under the platform interfaces: the data folder from XDG, running
// processes from /proc, and handing a link or a folder to the desktop (GIO, else xdg-open
// started with an argument vector, never through a shell).

#include "macos.hpp"
#include "platform.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// The page may post messages of near a mebibyte, hundreds at once. Once the first such block is
// freed, glibc raises its mmap threshold past that size and serves every later one from its
// arenas, which keep the freed pages after the burst (130 MiB and more, for good). A fixed
// threshold keeps each large block a mapping of its own, given back to the system when freed.
void give_back_large_blocks();

// Writes one line to standard error whole, so that lines the threads print at the same moment
// (the trace of the page's calls beside a sign-in address) never run into one another.
void say(std::string_view line);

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

// What became of a URI handed to the desktop: true when a handler took it. Told once, from one of
// the opener's own threads (or before the hand-over returns, when it is known at once).
using Took = std::function<void(bool)>;

// Hands a URI to the desktop.
class UriLauncher {
public:
    virtual ~UriLauncher() = default;
    // Returns as soon as the URI is on its way; `took` hears the outcome whenever it is known.
    virtual void launch(std::string uri, Took took) const = 0;
    // Hands the URI over and waits for the outcome.
    bool launch_and_wait(std::string uri) const;
};

// How long a started handler is watched: one that exits within it has its exit status counted;
// one still running then has taken the URI (a browser that stays open). Debian's own xdg-open,
// with nothing to run, gives up after several seconds (up to 8 for a folder), so the bound is
// far above that. The process is reaped whenever it ends.
inline constexpr std::chrono::milliseconds handler_watch{60'000};

// GIO's default handler for the URI; when GIO has none or cannot start it, `xdg-open` with the
// URI as its one argument. Either way the handler's exit counts (see `handler_watch`): a browser
// that starts and gives up (one that refuses to run as root, an xdg-open that finds nothing to
// run) did not take the URI.
class DesktopLauncher final : public UriLauncher {
public:
    explicit DesktopLauncher(std::chrono::milliseconds watch = handler_watch) : watch_(watch) {}
    void launch(std::string uri, Took took) const override;

private:
    std::chrono::milliseconds watch_;
};

// A handler as its starter left it: started (its process, still to be watched; none when it was
// started without a process of ours, through D-Bus activation) or not started at all.
struct Started {
    bool ok = false;
    std::optional<pid_t> pid;
};

// Starts handlers and watches them until they end, from a fixed set of threads whatever the number
// of handlers: two starters take the starts in order (finding and starting a handler may wait on
// the desktop's services), and one watcher reaps every started handler and tells its outcome. No
// caller's thread waits for a handler.
class Handlers {
public:
    // The one set of the process: its threads start with the first hand-over and stay.
    static Handlers& shared();
    // Runs `start` on a starter thread and tells `took` what became of the handler: false when it
    // did not start or ended with a status other than 0 within `watch`, true otherwise.
    void hand_over(std::function<Started()> start, Took took, std::chrono::milliseconds watch);
    struct Impl;

private:
    Handlers();
    Impl* impl_;
};

// Starts a program found on PATH with an argument vector (no shell); none when it could not start.
std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments);

// Starts the program as above and waits for what became of it (see `Handlers`).
bool run_handler(const std::string& program, const std::vector<std::string>& arguments,
                 std::chrono::milliseconds watch = handler_watch);

// The file URI of an absolute path ("file://" and the percent-encoded path).
std::string file_uri(const std::filesystem::path& path);

}  // namespace veskarn_platform::linux_os
