/*
 * Answers the platform questions from what Linux offers: environment variables for folders, /proc
 * for running programs, and the usual Wine prefix locations for game folders. Processes and
 * Locator gather candidate paths here and leave the shared rules to the macos and game helpers.
 * Folder searches build ordered lists in which the earlier entry wins, so the order of the steps
 * is part of the result. Most failures shorten a list or fall back to the next choice; only the
 * data folder reports an error of its own.
 */
#include "linux.hpp"

#include "game.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace veskarn_platform::linux_os {

namespace fs = std::filesystem;
namespace texts = veskarn_core::platform::texts;

namespace {

// An unset, empty or relative value all count as not given, so callers fall through to their next
// choice.
bool absolute(std::optional<std::string_view> p) { return p && !p->empty() && p->front() == '/'; }

// Reads at most `limit` bytes of a /proc file (whose size fstat does not know).
std::optional<std::string> read_proc(const fs::path& path, std::size_t limit) {
    // Non-blocking, so that opening something like a FIFO under a different proc folder can't hang
    // the scan.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both stop here, and what was read so far is kept.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts off the zero filling; otherwise its first byte would pass for the NUL that ends
    // argv[0].
    out.resize(got);
    return out;
}

// "Z:\games\Wow.exe" loses its first two characters and has its backslashes turned, giving
// "/games/Wow.exe". Other drive letters and relative names give nothing, as they can't be placed
// without knowing the prefix or working folder.
std::optional<fs::path> argv0_path(std::string_view argv0) {
    if (!argv0.empty() && argv0.front() == '/') return fs::path(std::string(argv0));
    if (argv0.size() >= 3 && (argv0[0] == 'Z' || argv0[0] == 'z') && argv0[1] == ':' && argv0[2] == '\\') {
        std::string unix_form(argv0.substr(2));
        std::replace(unix_form.begin(), unix_form.end(), '\\', '/');
        return fs::path(unix_form);
    }
    return std::nullopt;
}

}  // namespace

std::expected<fs::path, PlatformError> data_folder(std::optional<std::string_view> xdg_data_home,
                                                   std::optional<std::string_view> home,
                                                   std::string_view identifier) {
    // Checked before either base is used, since the identifier becomes the last part of the path.
    if (!macos::plain_identifier(identifier)) return std::unexpected(PlatformError::failed(texts::data_folder));
    if (absolute(xdg_data_home)) return fs::path(std::string(*xdg_data_home)) / std::string(identifier);
    if (absolute(home)) return fs::path(std::string(*home)) / ".local" / "share" / std::string(identifier);
    return std::unexpected(PlatformError::failed(texts::data_folder));
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        // The answer changes only if the system accepted the raise; 0 means the limit could not
        // even be read.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Setting the threshold explicitly also turns off glibc's own adjustment of it. Requests below
// 262,144 bytes are still normally served from the heap.
void give_back_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

void say(std::string_view line) {
    // A pipe takes a line whole only up to PIPE_BUF: longer ones (a page's long trace line) go out
    // in several writes, which no other line of this program may come between. Nothing is
    // allocated, so that it also serves where a thread could not be started.
    static std::mutex one_at_a_time;
    // Held across all the writes of a line, not just one of them.
    const std::lock_guard held(one_at_a_time);
    char end = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&end, 1}};
    iovec* left = parts;
    int count = 2;
    while (count > 0) {
        const ssize_t n = ::writev(STDERR_FILENO, left, count);
        if (n < 0 && errno == EINTR) continue;
        // The rest of the line is dropped, as there is nowhere left to report the failure.
        if (n <= 0) return;
        auto done = static_cast<std::size_t>(n);
        // Skips the parts fully written, then moves into the one cut short. With a 10-byte line
        // and a write of 4, the first part keeps 6 bytes; a next write of 7 uses up those 6 and
        // the newline, leaving count at 0.
        for (; count > 0 && done >= left->iov_len; ++left, --count) done -= left->iov_len;
        if (count > 0) {
            left->iov_base = static_cast<char*>(left->iov_base) + done;
            left->iov_len -= done;
        }
    }
}

std::expected<fs::path, PlatformError> DataFolder::data_folder() const {
    return linux_os::data_folder(macos::env("XDG_DATA_HOME"), macos::env("HOME"), identifier_);
}

std::vector<fs::path> process_executables(const fs::path& proc) {
    std::vector<fs::path> out;
    DIR* dir = ::opendir(proc.c_str());
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // Only the folders named by a number are processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const fs::path pid = proc / std::string(name);
        char target[4096];
        ssize_t n = ::readlink((pid / "exe").c_str(), target, sizeof target);
        // readlink adds no NUL and cuts silently, so a result that fills all 4096 bytes may be
        // incomplete and is left out.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof target) out.emplace_back(std::string(target, n));
        // argv[0] ends at the first NUL; one longer than any path is of no use.
        if (auto cmdline = read_proc(pid / "cmdline", 4097)) {
            // No NUL means an empty command line, as kernel threads have, or an argv[0] too long
            // for the limit. One process can add two paths, its exe link and this one.
            auto nul = cmdline->find('\0');
            if (nul != std::string::npos)
                if (auto p = argv0_path(std::string_view(*cmdline).substr(0, nul))) out.push_back(std::move(*p));
        }
    }
    ::closedir(dir);
    return out;
}

std::expected<bool, PlatformError> Processes::running_from(const fs::path& folder) const {
    return macos::runs_from(folder, process_executables(proc_));
}

namespace {

std::optional<fs::path> absolute_path(std::optional<std::string_view> p) {
    if (!absolute(p)) return std::nullopt;
    return fs::path(std::string(*p));
}

// Each root is compared with the growing list, so repeats within `more` are dropped too and the
// first occurrence keeps its place.
void append_new(std::vector<fs::path>& list, const std::vector<fs::path>& more) {
    for (const auto& root : more)
        if (std::none_of(list.begin(), list.end(),
                         [&](const fs::path& p) { return veskarn_core::game::same_path(p, root); }))
            list.push_back(root);
}

}  // namespace

WinePlaces WinePlaces::of_system() {
    return {absolute_path(macos::env("HOME")), absolute_path(macos::env("WINEPREFIX")),
            absolute_path(macos::env("XDG_DATA_HOME"))};
}

namespace {

// The Wine prefixes where players keep the game, in order: WINEPREFIX, ~/.wine, Lutris's
// ~/Games/*, Heroic's, the Proton prefixes of the usual Steam library roots (native and Flatpak),
// and Bottles' bottles (native and Flatpak). Listed folders are taken only when real folders.
std::vector<fs::path> wine_prefixes(const WinePlaces& places) {
    const auto children = veskarn_core::game::child_folders;
    std::vector<fs::path> out;
    auto add = [&](const std::vector<fs::path>& more) { out.insert(out.end(), more.begin(), more.end()); };
    if (places.wineprefix) out.push_back(*places.wineprefix);
    // Every place below hangs off the home folder, so without one only WINEPREFIX counts, even if
    // data_home is set.
    if (!places.home) return out;
    const fs::path& home = *places.home;
    const fs::path data_home = places.data_home.value_or(home / ".local" / "share");
    out.push_back(home / ".wine");
    add(children(home / "Games"));
    add(children(home / "Games" / "Heroic" / "Prefixes" / "default"));
    // This also yields "default" itself as a candidate prefix; wine_game_roots keeps only the game
    // folders that exist.
    add(children(home / "Games" / "Heroic" / "Prefixes"));
    for (const fs::path& steam : {data_home / "Steam", home / ".steam" / "steam", home / ".steam" / "root",
                                  home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam"})
        for (const auto& game : children(steam / "steamapps" / "compatdata")) out.push_back(game / "pfx");
    add(children(data_home / "bottles" / "bottles"));
    add(children(home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles"));
    return out;
}

}  // namespace

// Two candidates per prefix, tested only once all are gathered, so the order of the prefixes
// carries over to the result.
std::vector<fs::path> wine_game_roots(const WinePlaces& places) {
    std::vector<fs::path> out;
    for (const auto& prefix : wine_prefixes(places)) {
        out.push_back(prefix / "drive_c" / "Program Files (x86)" / "World of Warcraft");
        out.push_back(prefix / "drive_c" / "Program Files" / "World of Warcraft");
    }
    return veskarn_core::game::existing(out);
}

namespace {

// Configured roots go in first, so a folder also found by a later rule keeps the user's position.
std::vector<fs::path> in_order(const std::vector<fs::path>& configured, const std::vector<fs::path>& mac,
                               const WinePlaces& wine) {
    std::vector<fs::path> list;
    append_new(list, veskarn_core::game::existing(configured));
    append_new(list, mac);
    append_new(list, wine_game_roots(wine));
    return list;
}

}  // namespace

std::vector<fs::path> Locator::scan_roots() const { return in_order(configured_, macos::scan_roots(roots_), wine_); }

std::vector<fs::path> Locator::suggest_roots() const {
    return in_order(configured_, macos::suggest_roots(roots_), wine_);
}

std::string file_uri(const fs::path& path) {
    std::string out = "file://";
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : path.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace veskarn_platform::linux_os
