#include "common.hpp"
#include "game.hpp"
#include "linux.hpp"
#include "paths.hpp"

#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace lx = veskarn_platform::linux_os;
namespace common = veskarn_platform::common;
namespace fs = std::filesystem;
namespace paths = veskarn_core::paths;
namespace texts = veskarn_core::platform::texts;
using veskarn_core::platform::PlatformError;
using veskarn_test::TempDir;
using veskarn_test::write_file;

extern char** environ;

TEST(LinuxDataFolder, XdgThenHome) {
    EXPECT_EQ(lx::data_folder("/x/data", "/home/me", "id"), fs::path("/x/data/id"));
    EXPECT_EQ(lx::data_folder("relative", "/home/me", "id"), fs::path("/home/me/.local/share/id"));
    EXPECT_EQ(lx::data_folder(std::nullopt, "/home/me", "id"), fs::path("/home/me/.local/share/id"));
    const PlatformError failed = PlatformError::failed(texts::data_folder);
    EXPECT_EQ(lx::data_folder(std::nullopt, "home", "id").error(), failed);
    EXPECT_EQ(lx::data_folder(std::nullopt, std::nullopt, "id").error(), failed);
    EXPECT_EQ(lx::data_folder("/x", "/home/me", "../id").error(), failed);
}

namespace {

// Resident memory of this process, in KiB.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// In a child of its own (the allocator's setting is the whole process's): a burst of 1 MiB blocks
// after a first one was freed, each with a small block kept beside it as the program's own
// allocations are, then all the large ones freed. Answers how much resident memory the freeing
// gave back, in KiB, or -1.
long given_back_after_a_burst(bool set_up_as_the_program) {
    return veskarn_test::run_in_child([&]() -> long {
               if (set_up_as_the_program) lx::give_back_large_blocks();
               constexpr std::size_t block = 1 << 20;
               auto touch = [](void* p, std::size_t n) {
                   std::memset(p, 1, n);
                   asm volatile("" : : "r"(p) : "memory");
               };
               void* first = std::malloc(block);
               touch(first, block);
               std::free(first);
               std::vector<void*> large, small;
               for (int i = 0; i < 200; ++i) {
                   large.push_back(std::malloc(block));
                   touch(large.back(), block);
                   small.push_back(std::malloc(64));
                   touch(small.back(), 64);
               }
               const long before = resident_kib();
               for (void* p : large) std::free(p);
               return before - resident_kib();
           })
        .value.value_or(-1);
}

}  // namespace

// The page's bursts of large messages must not leave the program holding their memory.
TEST(LinuxAllocator, LargeBlocksFreedAfterABurstGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#else
    // What the fault looks like: without the program's setting the burst stays resident.
    EXPECT_LT(given_back_after_a_burst(false), 50 * 1024);
    EXPECT_GT(given_back_after_a_burst(true), 190 * 1024);
#endif
}

namespace {

// What 8 threads printing `lines` two-line messages each at once put on a pipe standing for
// standard error; each message's second line is `body` bytes of its thread's letter.
std::string printed_at_once(int lines, std::size_t body) {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    const int kept = ::dup(STDERR_FILENO);
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    });
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    {
        std::vector<std::jthread> printing;
        for (int t = 0; t < 8; ++t)
            printing.emplace_back([=] {
                for (int i = 0; i < lines; ++i)
                    lx::say("veskarn-ui: thread " + std::to_string(t) + " line " + std::to_string(i) + ":\n  " +
                            std::string(body, static_cast<char>('a' + t)));
            });
    }
    ::dup2(kept, STDERR_FILENO);
    ::close(kept);
    reader.join();
    ::close(ends[0]);
    return got;
}

}  // namespace

// Lines printed by several threads at once (the trace of the page's calls beside a sign-in address
// for the user to open) reach the terminal each whole: no line ends up inside another, also one
// longer than a pipe takes in one write.
TEST(LinuxTerminal, LinesPrintedByThreadsAtOnceArriveWhole) {
    const struct {
        int lines;
        std::size_t body;
    } cases[] = {{400, 40}, {40, 5 * PIPE_BUF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::map<int, int> next;
        std::istringstream in(printed_at_once(c.lines, c.body));
        int count = 0;
        for (std::string head, body; std::getline(in, head) && std::getline(in, body); ++count) {
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(head.c_str(), "veskarn-ui: thread %d line %d:", &t, &i), 2) << head.substr(0, 200);
            ASSERT_EQ(body, "  " + std::string(c.body, static_cast<char>('a' + t))) << head;
            EXPECT_EQ(i, next[t]++) << head;
        }
        EXPECT_EQ(count, 8 * c.lines);
    }
}

namespace {

// A real process started from a copy of /bin/sleep inside a folder; stopped when dropped.
class Sleeper {
public:
    explicit Sleeper(const fs::path& folder) {
        fs::create_directories(folder);
        exe_ = folder / "sleep";
        fs::copy_file("/bin/sleep", exe_);
        fs::permissions(exe_, fs::perms::owner_all);
        std::string arg = "30";
        char* argv[] = {const_cast<char*>(exe_.c_str()), arg.data(), nullptr};
        if (::posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
        // Wait until the new process runs the copy (its exe link points at it).
        for (int i = 0; i < 500 && pid_; ++i) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == exe_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Sleeper() {
        if (pid_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ != 0; }

private:
    fs::path exe_;
    pid_t pid_ = 0;
};

}  // namespace

TEST(LinuxProcesses, RunningFromRealProcess) {
    TempDir dir;
    fs::create_directories(dir / "WoW");
    lx::Processes processes;
    EXPECT_EQ(processes.running_from(dir / "WoW"), false);
    {
        Sleeper sibling(dir / "WoWx" / "bin");
        ASSERT_TRUE(sibling.started());
        EXPECT_EQ(processes.running_from(dir / "WoW"), false);  // only the name begins the same
        EXPECT_EQ(processes.running_from(dir / "WoWx"), true);
    }
    Sleeper game(dir / "WoW" / "_retail_");
    ASSERT_TRUE(game.started());
    EXPECT_EQ(processes.running_from(dir / "WoW"), true);
    EXPECT_EQ(processes.running_from(dir / "WoW" / "_retail_" / "sleep"), false);  // the file itself
}

TEST(LinuxProcesses, ArgvZeroOfWineProgramsCounts) {
    TempDir proc;
    write_file(proc / "100" / "cmdline", std::string("/games/wow/_retail_/Wow.exe\0-arg\0", 33));
    write_file(proc / "101" / "cmdline", std::string("Z:\\games\\classic\\Wow.exe\0", 25));
    write_file(proc / "102" / "cmdline", std::string("C:\\games\\other\\Wow.exe\0", 23));
    write_file(proc / "103" / "cmdline", std::string("relative/Wow.exe\0", 17));
    write_file(proc / "self" / "cmdline", std::string("/not/a/pid\0", 11));
    auto exes = lx::process_executables(proc.path());
    std::sort(exes.begin(), exes.end());
    EXPECT_EQ(exes, (std::vector<fs::path>{"/games/classic/Wow.exe", "/games/wow/_retail_/Wow.exe"}));
    lx::Processes processes(proc.path());
    EXPECT_EQ(processes.running_from("/games/wow"), true);
    EXPECT_EQ(processes.running_from("/games/other"), false);
}

TEST(LinuxLocator, ConfiguredRootsThatExistComeFirst) {
    TempDir dir;
    veskarn_platform::macos::Roots roots;
    roots.home.reset();
    roots.applications = dir / "Applications";
    roots.volumes = dir / "Volumes";
    roots.product_db = dir / "product.db";
    fs::create_directories(dir / "Applications" / "World of Warcraft");
    fs::create_directories(dir / "wine" / "Games");
    lx::Locator locator(roots, {dir / "wine" / "Games", dir / "missing", dir / "Applications" / "World of Warcraft"});
    const std::vector<fs::path> expected{dir / "wine" / "Games", dir / "Applications" / "World of Warcraft"};
    EXPECT_EQ(locator.scan_roots(), expected);
    EXPECT_EQ(locator.suggest_roots(), expected);
}

TEST(LinuxLocator, FindsTheGameInTheWinePrefixesOfAHome) {
    TempDir dir;
    const fs::path home = dir / "home";
    const std::string x86 = "Program Files (x86)";
    auto game_in = [&](const fs::path& prefix, const std::string& program_files) {
        const fs::path root = prefix / "drive_c" / program_files / "World of Warcraft";
        write_file(root / "_retail_" / ".flavor.info", "Product Flavor!STRING:0\nwow\n");
        return root;
    };
    const fs::path configured = game_in(dir / "configured", x86);
    const fs::path own_prefix = game_in(dir / "my prefix", "Program Files");
    const fs::path dot_wine = game_in(home / ".wine", x86);
    const fs::path dot_wine_64 = game_in(home / ".wine", "Program Files");
    const fs::path lutris = game_in(home / "Games" / "world-of-warcraft", x86);
    const fs::path heroic = game_in(home / "Games" / "Heroic" / "Prefixes" / "default" / "Battle.net", x86);
    const fs::path steam = home / ".local" / "share" / "Steam";
    const fs::path proton = game_in(steam / "steamapps" / "compatdata" / "2805730" / "pfx", x86);
    const fs::path steam_flatpak = home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
    const fs::path proton_flatpak = game_in(steam_flatpak / "steamapps" / "compatdata" / "17" / "pfx", x86);
    const fs::path bottles = game_in(home / ".local" / "share" / "bottles" / "bottles" / "Battle.net", x86);
    const fs::path bottles_flatpak = game_in(
        home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles" / "wow", "Program Files");
    // Places that give nothing: a prefix without the game, a game folder that is a link, a Proton
    // prefix reached again through Steam's usual link, a game folder holding no installation.
    fs::create_directories(home / "Games" / "empty-prefix" / "drive_c");
    fs::create_directories(home / "Games" / "linked" / "drive_c" / x86);
    fs::create_directory_symlink(dot_wine, home / "Games" / "linked" / "drive_c" / x86 / "World of Warcraft");
    fs::create_directories(home / ".steam");
    fs::create_directory_symlink(steam, home / ".steam" / "steam");
    const fs::path hollow = home / "Games" / "zz-hollow" / "drive_c" / x86 / "World of Warcraft";
    fs::create_directories(hollow / "_retail_");

    veskarn_platform::macos::Roots mac;
    mac.applications = dir / "Applications";
    mac.volumes = dir / "Volumes";
    mac.product_db = dir / "product.db";
    lx::WinePlaces places{home, dir / "my prefix", std::nullopt};
    lx::Locator locator(mac, {configured, dot_wine}, places);
    const std::vector<fs::path> expected{configured, dot_wine, own_prefix,     dot_wine_64, lutris,         hollow,
                                         heroic,     proton,   proton_flatpak, bottles,     bottles_flatpak};
    EXPECT_EQ(locator.scan_roots(), expected);
    EXPECT_EQ(locator.suggest_roots(), expected);
    // The found folders pass the checks of any other: the hollow one holds no installation.
    const auto found = veskarn_core::game::installs(locator.scan_roots());
    ASSERT_EQ(found.size(), expected.size() - 1);
    for (const auto& install : found) EXPECT_NE(install.folder, hollow / "_retail_");
    EXPECT_EQ(veskarn_core::game::find(locator.suggest_roots(), veskarn_core::game::RETAIL),
              configured / "_retail_");

    // Without a home only WINEPREFIX counts; XDG_DATA_HOME moves Steam's and Bottles' folders.
    EXPECT_EQ(lx::wine_game_roots({std::nullopt, dir / "my prefix", std::nullopt}), std::vector<fs::path>{own_prefix});
    const fs::path data = dir / "data";
    const fs::path moved = game_in(data / "bottles" / "bottles" / "b", x86);
    EXPECT_EQ(lx::wine_game_roots({dir / "no-home", std::nullopt, data}), std::vector<fs::path>{moved});
}

namespace {

class FakeLauncher : public lx::UriLauncher {
public:
    bool answer = true;
    mutable std::vector<std::string> seen;
    void launch(std::string uri, lx::Took took) const override {
        seen.push_back(uri);
        took(answer);
    }
};

}  // namespace

TEST(CommonBrowser, OpensOnlyHttpsLinksWithoutSpaceOrControl) {
    FakeLauncher launcher;
    common::Browser browser(launcher);
    const PlatformError refused = PlatformError::failed(texts::not_https);
    for (const char* bad : {"http://example.com", "https:/x", "file:///etc/passwd", "HTTPS://x", "https://a b",
                            "https://a\tb", "https://a\nb", "https://a\xc2\xa0" "b", "https://a\xe2\x80\xa8" "b",
                            "https://a\xc2\x85" "b", "https://a\x7f" "b", "https://a\xff"}) {
        auto r = browser.open(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), refused) << bad;
    }
    EXPECT_TRUE(launcher.seen.empty());
    EXPECT_TRUE(browser.open("https://example.com/a?b=c#\xc3\xa9"));
    EXPECT_EQ(launcher.seen, (std::vector<std::string>{"https://example.com/a?b=c#\xc3\xa9"}));
    launcher.answer = false;
    EXPECT_EQ(browser.open("https://example.com").error(), PlatformError::failed(texts::browser));
}

TEST(CommonBrowser, ShowsOnlyExistingAbsoluteFolders) {
    TempDir dir;
    FakeLauncher launcher;
    common::Browser browser(launcher);
    write_file(dir / "file", "");
    fs::create_directories(dir / "my folder");
    fs::create_directory_symlink(dir / "my folder", dir / "link");
    const PlatformError refused = PlatformError::failed(texts::not_a_folder);
    EXPECT_EQ(browser.show_folder("relative").error(), refused);
    EXPECT_EQ(browser.show_folder(dir / "file").error(), refused);
    EXPECT_EQ(browser.show_folder(dir / "missing").error(), refused);
    EXPECT_TRUE(launcher.seen.empty());
    EXPECT_TRUE(browser.show_folder(dir / "link"));
    EXPECT_TRUE(browser.show_folder(dir / "my folder"));
    ASSERT_EQ(launcher.seen.size(), 2u);
    EXPECT_EQ(launcher.seen[1], "file://" + dir.path().string() + "/my%20folder");
    launcher.answer = false;
    EXPECT_EQ(browser.show_folder(dir.path()).error(), PlatformError::failed(texts::file_browser));
}

namespace {

// Puts PATH (and the XDG folders, which GIO reads once per process) on a temporary tree for one
// test and restores PATH afterwards.
struct DesktopOf {
    TempDir dir;
    std::string saved_path;
    DesktopOf() {
        const char* old = std::getenv("PATH");
        saved_path = old ? old : "";
        fs::create_directories(dir / "bin");
        fs::copy_file("/bin/true", dir / "bin" / "true");
        fs::copy_file("/bin/false", dir / "bin" / "false");
        fs::copy_file("/bin/sleep", dir / "bin" / "sleep");
        ::setenv("PATH", (dir / "bin").c_str(), 1);
        for (const char* var : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            ::setenv(var, (dir / var).c_str(), 1);
    }
    ~DesktopOf() { ::setenv("PATH", saved_path.c_str(), 1); }
    // A handler on PATH under a name of its own (a copy of a program there).
    void program(const std::string& name, const std::string& of) { fs::copy_file(dir / "bin" / of, dir / "bin" / name); }
    // An application whose Exec runs `exec`, made the default for each type.
    void handler(const std::string& id, const std::string& exec, const std::vector<std::string>& types) {
        std::string mime;
        for (const auto& t : types) mime += t + ";";
        write_file(dir / "XDG_DATA_HOME" / "applications" / (id + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\nMimeType=" + mime + "\n");
        for (const auto& t : types) defaults += t + "=" + id + ".desktop\n";
        write_file(dir / "XDG_CONFIG_HOME" / "mimeapps.list", "[Default Applications]\n" + defaults);
    }
    std::string defaults;
};

}  // namespace

TEST(LinuxSpawn, RunsProgramFromPathWithArgumentVectorAndCountsItsExit) {
    DesktopOf desk;
    desk.program("xdg-open", "true");
    desk.program("failing-open", "false");
    EXPECT_TRUE(lx::run_handler("xdg-open", {"https://example.com/$(touch x);"}));
    EXPECT_FALSE(lx::run_handler("failing-open", {"a"}));
    EXPECT_FALSE(lx::run_handler("no-such-program", {}));
    // A handler still running when the watch ends has taken it (a browser that stays open).
    EXPECT_TRUE(lx::run_handler("sleep", {"5"}, std::chrono::milliseconds(50)));
    EXPECT_FALSE(fs::exists("x"));
}

// The desktop's handler is started and its exit counts: a browser that starts and gives up (one
// refusing to run as root) did not open the link, and the caller shows the address instead.
TEST(LinuxDesktopLauncher, TheHandlersExitStatusCounts) {
    DesktopOf desk;
    desk.handler("failing-browser", "false %u", {"x-scheme-handler/https"});
    desk.handler("taking-browser", "true %u", {"x-scheme-handler/http"});
    desk.handler("failing-files", "false %u", {"inode/directory"});
    desk.program("xdg-open", "false");
    const lx::DesktopLauncher launcher;
    EXPECT_FALSE(launcher.launch_and_wait("https://example.com/sign-in"));
    EXPECT_TRUE(launcher.launch_and_wait("http://127.0.0.1:9/sign-in"));
    EXPECT_FALSE(launcher.launch_and_wait(lx::file_uri(desk.dir.path())));
    // No handler at all: xdg-open, whose exit counts the same way.
    EXPECT_FALSE(launcher.launch_and_wait("veskarn-test:nothing-handles-this"));
    fs::remove(desk.dir / "bin" / "xdg-open");
    desk.program("xdg-open", "true");
    EXPECT_TRUE(launcher.launch_and_wait("veskarn-test:nothing-handles-this"));
}

namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Far past what the handlers need on a busy machine: it only ends a wait that would never end.
constexpr auto handlers_hang = std::chrono::minutes(2);

// The verdicts told to the launches. The callbacks own it as much as the test does: the watcher
// tells whenever a handler ends, also after a failed assertion has ended the test.
struct Verdicts {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, bool> told;

    static lx::Took to(std::shared_ptr<Verdicts> self, std::string uri) {
        return [self = std::move(self), uri = std::move(uri)](bool took) {
            {
                std::lock_guard lock(self->mutex);
                self->told[uri] = took;
            }
            self->changed.notify_all();
        };
    }
    std::map<std::string, bool> now() {
        std::lock_guard lock(mutex);
        return told;
    }
    // What has been told once `count` verdicts have, or once the wait gives up on them.
    std::map<std::string, bool> awaited(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, handlers_hang, [&] { return told.size() >= count; });
        return told;
    }
};

// The lines read from a pipe once `count` have come, or once the wait gives up on them.
std::vector<std::string> lines_from(int fd, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + handlers_hang;
    std::vector<std::string> lines;
    std::string partial;
    char buffer[4096];
    while (lines.size() < count) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        const int r = ::poll(&ready, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') lines.push_back(std::exchange(partial, {}));
            else partial += buffer[i];
        }
    }
    return lines;
}

}  // namespace

// A handler's verdict is its exit, however late it comes (Debian's xdg-open with nothing to run
// gives up after up to 8 s): the hand-over returns at once, nothing is told while the handler
// runs, and any number of handlers are started and watched by the same few threads.
TEST(LinuxDesktopLauncher, ManyHandlersAreWatchedByAFewThreadsUntilEachEnds) {
    DesktopOf desk;
    // Each handler says on a pipe that it started, then holds until the test lets go of its lock
    // on the gate, which it does on every way out: no handler waits past the test.
    const fs::path started = desk.dir / "started";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    const paths::Fd starts(::open(started.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(starts);
    const fs::path gate = desk.dir / "gate";
    paths::Fd held(::open(gate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    write_file(desk.dir / "bin" / "xdg-open",
               "#!/bin/sh\nexec 4<>'" + started.string() + "'\necho $$ >&4\nexec 4>&-\n/usr/bin/flock -s '" +
                   gate.string() + "' true\ncase \"$1\" in *fail*) exit 1;; esac\nexit 0\n");
    fs::permissions(desk.dir / "bin" / "xdg-open", fs::perms::owner_all);

    const lx::DesktopLauncher launcher;
    constexpr std::size_t count = 100;
    const auto verdicts = std::make_shared<Verdicts>();
    const std::size_t before = thread_count();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string uri = std::string("veskarn-test:") + (i % 2 ? "fail-" : "take-") + std::to_string(i);
        launcher.launch(uri, Verdicts::to(verdicts, uri));
    }
    const auto running = lines_from(starts.get(), count);
    ASSERT_EQ(running.size(), count) << "waited for " << count << " handlers to start";
    const std::size_t during = thread_count();
    std::cout << "threads: " << before << " before, " << during << " with " << count << " handlers running\n";
    EXPECT_LE(during, before + 8) << "each handler held a thread";
    EXPECT_TRUE(verdicts->now().empty()) << "a verdict was told while its handler still ran";

    held.reset();
    const auto told = verdicts->awaited(count);
    ASSERT_EQ(told.size(), count) << "waited for the verdicts of " << count << " handlers";
    for (const auto& [uri, took] : told) EXPECT_EQ(took, uri.find("take-") != std::string::npos) << uri;
}
