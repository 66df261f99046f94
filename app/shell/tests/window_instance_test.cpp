// The single-instance guard with the real program under Xvfb: whatever runtime or temporary folder
// each start is given, and whatever another user put where the guard once lived, a second start
// of the same user hands over to the first and ends.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "xsession.hpp"

using namespace veskarn_shell_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path program = VESKARN_SHELL_PROGRAM;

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
