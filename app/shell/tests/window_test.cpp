// The real window under Xvfb: the program over the shell's test page, its size on two screens, the
// page's checks (content policy, frozen prototype, a call through the isolation frame, a forged
// call, a shell command), a second start, and the exit request of a signal. The screenshot goes
// into the build folder for a person to look at.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "xsession.hpp"

using namespace veskarn_shell_test;
using namespace std::chrono_literals;

namespace {
const std::filesystem::path program = VESKARN_SHELL_PROGRAM;
const std::filesystem::path build_dir = VESKARN_BUILD_DIR;
}  // namespace

TEST(Window, OpensAtItsSizeAndThePageTalksOnlyThroughTheFrame) {
    XServer x(1920, 1080);
    ASSERT_TRUE(x.ok());
    Home home;
    Program app(x, home, program);
    ASSERT_TRUE(app.wait_for("probe_drawn")) << app.trace();
    auto window = find_window(x);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 1100);
    EXPECT_EQ(window->height, 840);
    std::string trace = app.trace();
    // The skeleton's own inline script runs by its hash; one injected afterwards does not.
    EXPECT_NE(trace.find("probe_hashed_inline_ran"), std::string::npos) << trace;
    EXPECT_NE(trace.find("probe_inline_blocked"), std::string::npos) << trace;
    EXPECT_NE(trace.find("probe_prototype_frozen"), std::string::npos) << trace;
    // A call through the frame reaches the command layer and is answered.
    EXPECT_NE(trace.find("ipc app_info ok"), std::string::npos) << trace;
    EXPECT_NE(trace.find("probe_version_0_1_73"), std::string::npos) << trace;
    // A forged call with an 11-byte nonce and a shell command never reach it.
    EXPECT_NE(trace.find("ipc app_info rejected: invalid nonce length"), std::string::npos) << trace;
    EXPECT_NE(trace.find("ipc plugin:updater|check rejected: command plugin:updater|check not allowed"),
              std::string::npos)
        << trace;
    // The page stays where it is: no new window, no navigation to another site.
    ASSERT_TRUE(app.wait_for("probe_still_here")) << app.trace();
    EXPECT_NE(app.trace().find("navigation refused: https://veskarn.example/"), std::string::npos) << app.trace();
    auto windows = run({"xdotool", "search", "--onlyvisible", "--name", "Veskarn UI"}, {"DISPLAY=" + x.display()});
    EXPECT_EQ(std::count(windows.output.begin(), windows.output.end(), '\n'), 1) << windows.output;
    EXPECT_TRUE(x.screenshot(build_dir / "shell-window.png"));
}

TEST(Window, ASmallScreenGetsTheSmallestOpeningSize) {
    XServer x(1024, 768);
    ASSERT_TRUE(x.ok());
    Home home;
    Program app(x, home, program);
    ASSERT_TRUE(app.wait_for("drawn")) << app.trace();
    auto window = find_window(x);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 960);
    EXPECT_EQ(window->height, 691);
}

TEST(Window, ASecondStartBringsTheFirstForwardAndEnds) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    // In $XDG_RUNTIME_DIR, and without one in a private folder under $TMPDIR.
    for (bool runtime : {true, false}) {
        SCOPED_TRACE(runtime ? "with XDG_RUNTIME_DIR" : "without XDG_RUNTIME_DIR");
        Home home;
        std::vector<std::string> env;
        if (!runtime) {
            std::filesystem::create_directory(home.dir.path() / "tmp");
            env = {"XDG_RUNTIME_DIR=", "TMPDIR=" + (home.dir.path() / "tmp").string()};
        }
        Program first(x, home, program, env);
        ASSERT_TRUE(first.wait_for("drawn")) << first.trace();
        Program second(x, home, program, env);
        EXPECT_EQ(second.wait_exit(20s), 0) << second.trace();
        EXPECT_TRUE(first.wait_for("second start: bring forward", 10s)) << first.trace();
        EXPECT_TRUE(first.running());
        EXPECT_TRUE(find_window(x));
    }
}

// Without a tray host (no StatusNotifier watcher here), "Keep running" must not hide the window
// into nothing: it stays reachable (minimised; this X server has no window manager to obey).
TEST(Window, KeepRunningWithoutATrayLeavesTheWindowReachable) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    Home home;
    const auto script = home.dir.path() / "keep.js";
    std::ofstream(script) << R"((async () => {
  while (typeof window.__veskarnIpc !== 'function') await new Promise((r) => setTimeout(r, 50));
  const answer = await window.__veskarnIpc('window_close_choose', { choice: 'keep', remember: false });
  window.webkit.messageHandlers.veskarnTrace.postMessage('closed ' + answer);
})();)";
    Program app(x, home, program, {"VESKARN_UI_TEST_PAGE_SCRIPT=" + script.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    ASSERT_TRUE(app.wait_for("drawn")) << app.trace();
    ASSERT_TRUE(app.wait_for("page: closed {\"ok\":true,\"value\":\"hidden\"}")) << app.trace();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(find_window(x)) << "still on the screen";
    EXPECT_TRUE(app.running());
}

TEST(Window, AnExitRequestWithNoWorkRunningEndsTheProgram) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    Home home;
    Program app(x, home, program);
    ASSERT_TRUE(app.wait_for("drawn")) << app.trace();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0) << app.trace();
    // The lock and socket went with it: the next start is the first again.
    Program next(x, home, program);
    EXPECT_TRUE(next.wait_for("drawn")) << next.trace();
}

TEST(Window, AnExitRequestDuringWorkKeepsTheProgramAndItsWindow) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    Home home;
    Program app(x, home, program, {"VESKARN_UI_TEST_HOLD_WORK_LOCK=1"});
    ASSERT_TRUE(app.wait_for("work lock held for the test")) << app.trace();
    ASSERT_TRUE(app.wait_for("drawn")) << app.trace();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        app.signal(sig);
        EXPECT_FALSE(app.wait_exit(3s)) << "signal " << sig << "\n" << app.trace();
    }
    EXPECT_TRUE(find_window(x)) << "the window is shown";
    EXPECT_NE(app.trace().find("exit requested"), std::string::npos);
}

TEST(Window, AfterTheUpdatersRestartTheWindowStartsHiddenUntilBroughtForward) {
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    Home home;
    // The self-updater recorded the start of an install a moment ago.
    auto folder = home.data() / "example.veskarn.ui";
    std::filesystem::create_directories(folder);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::ofstream(folder / "settings.json") << "{\"updatingSince\":" << now - 5000 << "}";
    Program app(x, home, program);
    ASSERT_TRUE(app.wait_for("ipc app_info ok")) << app.trace();
    EXPECT_FALSE(find_window(x)) << "hidden in the tray";
    EXPECT_TRUE(find_window(x, false)) << "but it exists";
    Program second(x, home, program);
    EXPECT_EQ(second.wait_exit(20s), 0);
    ASSERT_TRUE(app.wait_for("second start: bring forward", 10s)) << app.trace();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!find_window(x) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(find_window(x)) << "shown once brought forward";
    // The record is gone: the next start is an ordinary one.
    std::ifstream in(folder / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("updatingSince"), std::string::npos) << text;
}
