// The single-instance guard with the real program under Xvfb: whatever runtime or temporary folder
// each start is given, and whatever another user put where the guard once lived, a second start
// of the same user hands over to the first and ends; a data folder that cannot hold the guard is
// refused with its reason and no window; a first program that stops answering holds no start, and
// peers that say nothing hold neither the starts nor the window.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "context.hpp"
#include "paths.hpp"
#include "xsession.hpp"

using namespace veskarn_shell_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path program = VESKARN_SHELL_PROGRAM;
const fs::path build_dir = VESKARN_BUILD_DIR;
const std::string identifier{veskarn_ui::built_identifier()};
constexpr uid_t nobody = 65534;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A temporary folder in which another user has taken the name the guard used to fall back to.
struct Squatted {
    const char* name;
    std::function<void(const fs::path&)> make;
};

void as_another_user(const fs::path& p) {
    // As root the entry is given away; run as a user, it is still no private folder of this one.
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
    }
}

const Squatted squats[] = {
    {"a link", [](const fs::path& p) {
         fs::create_directory_symlink("/", p);
         as_another_user(p);
     }},
    {"a file", [](const fs::path& p) {
         std::ofstream(p) << "x";
         as_another_user(p);
     }},
    {"a folder open to all", [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
         as_another_user(p);
     }},
};

// The environment of a start without $XDG_RUNTIME_DIR whose temporary folder holds the squat.
std::vector<std::string> without_runtime(const fs::path& tmp, const Squatted& squat) {
    fs::create_directories(tmp);
    squat.make(tmp / ("example.veskarn.ui-" + std::to_string(::getuid())));
    return {"XDG_RUNTIME_DIR=", "TMPDIR=" + tmp.string()};
}

}  // namespace

TEST(WindowInstance, ASecondStartAlwaysHandsOverToTheFirst) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    // The first start with $XDG_RUNTIME_DIR, then one without it whose old fallback is taken.
    for (bool first_has_runtime : {true, false}) {
        SCOPED_TRACE(first_has_runtime ? "first start with XDG_RUNTIME_DIR" : "first start without XDG_RUNTIME_DIR");
        Home home;
        std::vector<std::string> first_env;
        if (!first_has_runtime) first_env = without_runtime(home.dir.path() / "first-tmp", squats[2]);
        Program first(x, home, program, first_env);
        ASSERT_TRUE(first.wait_for("drawn")) << first.trace();

        struct Second {
            std::string name;
            std::vector<std::string> env;
        };
        std::vector<Second> seconds{{"with XDG_RUNTIME_DIR", {}}};
        for (const auto& squat : squats)
            seconds.push_back({std::string("without XDG_RUNTIME_DIR, the old name taken as ") + squat.name,
                               without_runtime(home.dir.path() / ("tmp-" + std::to_string(seconds.size())), squat)});
        // A temporary folder whose path no socket address could hold.
        const fs::path long_tmp = home.dir.path() / std::string(100, 't') / std::string(100, 'u');
        fs::create_directories(long_tmp);
        seconds.push_back({"without XDG_RUNTIME_DIR, a long TMPDIR", {"XDG_RUNTIME_DIR=", "TMPDIR=" + long_tmp.string()}});

        std::size_t handed_over = 0;
        for (const auto& s : seconds) {
            SCOPED_TRACE(s.name);
            Program second(x, home, program, s.env);
            EXPECT_EQ(second.wait_exit(20s), 0) << second.trace();
            ++handed_over;
            // Each start's request reaches the first one.
            bool reached = false;
            for (int i = 0; i < 200 && !reached; ++i) {
                reached = count_of(first.trace(), "second start: bring forward") >= handed_over;
                if (!reached) std::this_thread::sleep_for(50ms);
            }
            EXPECT_TRUE(reached) << first.trace();
        }
        EXPECT_TRUE(first.running());
        auto windows = run({"xdotool", "search", "--onlyvisible", "--name", "^Veskarn UI$"}, {"DISPLAY=" + x.display()});
        EXPECT_EQ(count_of(windows.output, "\n"), 1u) << windows.output;
    }
}

namespace {

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
}

// The environment Program gives a start, for a start made through another program (setpriv).
std::vector<std::string> start_env(const XServer& x, const Home& home) {
    return {"DISPLAY=" + x.display(),
            "WEBKIT_DISABLE_DMABUF_RENDERER=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
            "XDG_RUNTIME_DIR=" + home.runtime().string(),
            "XDG_DATA_HOME=" + home.data().string(),
            "HOME=" + home.dir.path().string(),
            "VESKARN_UI_TRACE_IPC=1"};
}

// Waits for the refusal dialog (a window of its own title), pictures it when asked, and closes it
// with Escape as a user would; false when it never came (or the start ended without it).
bool close_refusal(const XServer& x, const std::atomic<bool>& ended, const fs::path& picture = {}) {
    const std::vector<std::string> display{"DISPLAY=" + x.display()};
    std::string id;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (id.empty()) {
        const bool over = ended;
        auto found = run({"xdotool", "search", "--onlyvisible", "--name", "^Veskarn UI cannot start$"}, display);
        if (found.status == 0) id = found.output.substr(0, found.output.find('\n'));
        if (!id.empty()) break;
        if (over || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    if (!picture.empty()) {
        std::this_thread::sleep_for(1s);  // drawn, for the eye; nothing is asserted on it
        EXPECT_TRUE(x.screenshot(picture));
    }
    run({"xdotool", "windowfocus", "--sync", id}, display);
    return run({"xdotool", "key", "--clearmodifiers", "Escape"}, display).status == 0;
}

// The soft and hard limits on open descriptors of a running process.
std::optional<std::pair<std::string, std::string>> descriptor_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    static const std::regex row(R"(^Max open files\s+(\S+)\s+(\S+))");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, row)) return std::pair{m[1].str(), m[2].str()};
    return std::nullopt;
}

// Lowers this process's soft descriptor limit while it lives (the programs it starts inherit it).
struct LowSoftLimit {
    rlimit was{};
    explicit LowSoftLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &was);
        rlimit low{std::min(soft, was.rlim_cur), was.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~LowSoftLimit() { ::setrlimit(RLIMIT_NOFILE, &was); }
};

std::size_t bring_forwards(const Program& p) { return count_of(p.trace(), "second start: bring forward"); }

}  // namespace

// A data folder that is a link to a private folder of this user's is followed: the guard lives
// there and the second start hands over. The first start, begun under a low soft descriptor
// limit, runs with its soft limit raised to the hard one.
TEST(WindowInstance, ADataFolderLinkedToThisUsersPrivateFolderHandsOver) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    Home home;
    const fs::path real = home.dir.path() / "kept-elsewhere";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    fs::create_directory_symlink(real, home.data() / identifier);

    std::unique_ptr<Program> first;
    {
        LowSoftLimit low(256);
        first = std::make_unique<Program>(x, home, program);
    }
    ASSERT_TRUE(first->wait_for("drawn")) << first->trace();
    auto limits = descriptor_limits(first->pid());
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->first, limits->second) << "the soft descriptor limit is raised to the hard one";

    Program second(x, home, program);
    EXPECT_EQ(second.wait_exit(60s), 0) << second.trace();
    EXPECT_TRUE(first->wait_for("second start: bring forward")) << first->trace();
    EXPECT_TRUE(fs::is_socket(real / (identifier + ".sock")));
    EXPECT_TRUE(fs::is_symlink(home.data() / identifier)) << "the link is left as it is";
    auto windows = run({"xdotool", "search", "--onlyvisible", "--name", "^Veskarn UI$"}, {"DISPLAY=" + x.display()});
    EXPECT_EQ(count_of(windows.output, "\n"), 1u) << windows.output;
}

// Whatever else stands where the data folder, its lock or its socket should be: the start says
// why on standard error and in a dialog, ends with the start-up failure status once the dialog is
// closed, opens no window and writes nothing.
TEST(WindowInstance, AFolderThatCannotHoldTheGuardIsRefusedWithItsReason) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    const bool root = ::geteuid() == 0;
    struct Shape {
        const char* name;
        std::function<void(const Home&, const fs::path&)> make;  // given the data folder's path
        const char* says;
        bool as_nobody = false;  // needs root: another user, or a start as another user
    };
    const auto own = [](const char* entry, std::function<void(const fs::path&)> make) {
        return [entry, make](const Home&, const fs::path& d) {
            fs::create_directory(d);
            ::chmod(d.c_str(), 0700);
            make(d / (identifier + entry));
        };
    };
    const auto another_users = [](mode_t mode) {
        return [mode](const Home&, const fs::path& d) {
            fs::create_directory(d);
            ASSERT_EQ(::chown(d.c_str(), nobody, nobody), 0);
            ASSERT_EQ(::chmod(d.c_str(), mode), 0);
        };
    };
    const Shape shapes[] = {
        {"a link to nothing",
         [](const Home& h, const fs::path& d) { fs::create_directory_symlink(h.dir.path() / "gone", d); },
         "is not a folder"},
        {"a file", [](const Home&, const fs::path& d) { std::ofstream(d) << "x"; }, "is not a folder"},
        {"another user's folder, private", another_users(0700), "belongs to another user"},
        {"another user's folder, open to all", another_users(01777), "belongs to another user"},
        {"the lock a link", own(".lock", [](const fs::path& p) {
             std::ofstream(p.parent_path().parent_path() / "elsewhere") << "";
             fs::create_symlink(p.parent_path().parent_path() / "elsewhere", p);
         }),
         "The instance lock"},
        {"the lock a folder", own(".lock", [](const fs::path& p) { fs::create_directory(p); }), "The instance lock"},
        {"the socket a folder", own(".sock", [](const fs::path& p) { fs::create_directory(p); }),
         "The instance socket"},
        {"a start as another user, the data folder root's",
         [](const Home& h, const fs::path& d) {
             ::chmod(h.dir.path().c_str(), 0755);
             ::chmod(h.data().c_str(), 0755);
             fs::create_directory(d);
             ::chmod(d.c_str(), 0700);
         },
         "The data folder", true},
    };
    bool pictured = false;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const bool another_user = std::string_view(shape.name).starts_with("another user") || shape.as_nobody;
        if (another_user && !root) {
            std::cout << "[  SKIPPED ] " << shape.name << ": needs root to act as another user (nobody)\n";
            continue;
        }
        Home home;
        const fs::path d = home.data() / identifier;
        shape.make(home, d);
        if (HasFatalFailure()) return;
        const auto outside = names_in(home.data());
        const auto inside = names_in(d);

        std::vector<std::string> argv{program.string()};
        if (shape.as_nobody)
            argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(nobody),
                                       "--regid=" + std::to_string(nobody), "--clear-groups", "--"});
        Finished ended;
        std::atomic<bool> over = false;
        std::thread start([&] {
            ended = run(argv, start_env(x, home), 120s);
            over = true;
        });
        const bool dialog = close_refusal(x, over, pictured ? fs::path() : build_dir / "shell-instance-refused.png");
        start.join();
        pictured = pictured || dialog;
        EXPECT_TRUE(dialog) << "no refusal dialog came\n" << ended.output;
        EXPECT_EQ(ended.status, 101) << ended.output;
        EXPECT_NE(ended.output.find(shape.says), std::string::npos) << ended.output;
        EXPECT_EQ(ended.output.find("drawn"), std::string::npos) << ended.output;
        EXPECT_FALSE(find_window(x, false)) << "no window of the program";
        EXPECT_EQ(names_in(home.data()), outside);
        EXPECT_EQ(names_in(d), inside);
    }
}

// With the first program stopped (its socket's queue soon full), every further start ends within
// its own patience saying that the running program does not answer; once the first runs again a
// start hands over, and only that one brings the window forward.
TEST(WindowInstance, StartsWhileTheFirstIsStoppedAllEndSayingSo) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    Home home;
    Program first(x, home, program);
    ASSERT_TRUE(first.wait_for("drawn")) << first.trace();
    first.signal(SIGSTOP);
    std::vector<std::unique_ptr<Program>> starts;
    for (int i = 0; i < 12; ++i) starts.push_back(std::make_unique<Program>(x, home, program));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto status = starts[i]->wait_exit(std::max(left, 0ms));
        ASSERT_TRUE(status) << "start " << i + 1 << " of 12 still waits on the stopped program after 60 s";
        EXPECT_EQ(*status, 101) << starts[i]->trace();
        EXPECT_NE(starts[i]->trace().find("already running but does not answer"), std::string::npos)
            << starts[i]->trace();
    }
    first.signal(SIGCONT);
    Program again(x, home, program);
    EXPECT_EQ(again.wait_exit(60s), 0) << again.trace();
    EXPECT_TRUE(first.wait_for("second start: bring forward")) << first.trace();
    EXPECT_EQ(bring_forwards(first), 1u) << "starts that gave up are not brought forward later\n" << first.trace();
    EXPECT_TRUE(first.running());
}

namespace {

// The page asks a light question again and again and tells how long each answer took.
constexpr const char* light_calls = R"((async () => {
  const trace = (text) => window.webkit.messageHandlers.veskarnTrace.postMessage(text);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  while (typeof window.__veskarnIpc !== 'function') await sleep(50);
  for (let n = 1; ; n++) {
    const t0 = performance.now();
    await window.__veskarnIpc('window_asks', {});
    trace('light ' + n + ' ' + Math.round(performance.now() - t0));
    await sleep(50);
  }
})();)";

// The page's light answers so far: their number and times (ms), in order.
std::vector<int> light_times(const std::string& trace) {
    std::vector<int> times;
    static const std::regex line(R"(page: light (\d+) (\d+))");
    for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it)
        times.push_back(std::stoi((*it)[2]));
    return times;
}

}  // namespace

// Connections of this user to the guard's socket that send nothing do not hold the window: the
// page's light calls go on being answered while those connections are still open and unserved.
TEST(WindowInstance, SilentConnectionsToTheGuardDoNotHoldTheWindow) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    Home home;
    const auto script = home.dir.path() / "light.js";
    std::ofstream(script) << light_calls;
    Program first(x, home, program, {"VESKARN_UI_TEST_PAGE_SCRIPT=" + script.string()});
    ASSERT_TRUE(first.wait_for("page: light 5 ")) << first.trace();

    const fs::path socket = home.data() / identifier / (identifier + ".sock");
    std::vector<veskarn_core::paths::Fd> silent;
    for (int i = 0; i < 5; ++i) {
        veskarn_core::paths::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(socket.native().size(), sizeof addr.sun_path);
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        silent.push_back(std::move(fd));
    }
    const std::size_t before = light_times(first.trace()).size();
    // Two whole calls made after the connections opened.
    const std::string later = "page: light " + std::to_string(before + 3) + " ";
    ASSERT_TRUE(first.wait_for(later, 60s)) << "no light answer came while silent connections were open\n"
                                            << first.trace();
    for (const auto& fd : silent) {
        char c;
        EXPECT_TRUE(::recv(fd.get(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN)
            << "a silent connection was waited on and closed before the light call was answered";
    }
    const auto times = light_times(first.trace());
    std::ostringstream figures;
    figures << "light answers (ms) before the silent connections:";
    for (std::size_t i = 0; i < before; ++i) figures << ' ' << times[i];
    figures << "; with them open:";
    for (std::size_t i = before; i < times.size(); ++i) figures << ' ' << times[i];
    std::cout << figures.str() << '\n';
    RecordProperty("light_answers", figures.str());
}
