// The program's own link opener over a desktop whose handler gives up slowly or holds: a failure
// reaches the page whenever it comes, and many links at once are answered without a thread each.

#include "support/app_fakes.hpp"

#include "json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using veskarn_app_test::TestCore;
using veskarn_test::TempDir;
using veskarn_test::write_file;
using veskarn_ui::Answer;
using Clock = std::chrono::steady_clock;

// The one bound of a test: generous, so only a hang reaches it.
struct Bound {
    Clock::time_point until = Clock::now() + std::chrono::minutes(3);

    // The answer, or none when it did not come within the bound.
    std::optional<Answer> answer(const std::shared_future<Answer>& f) const {
        if (f.wait_until(until) != std::future_status::ready) return std::nullopt;
        return f.get();
    }
    // Polls until `done` holds; false when the bound passed first.
    template <class F>
    bool eventually(F done) const {
        while (!done()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// PATH and the XDG folders on a temporary tree, with `xdg-open` the given script: GIO finds no
// handler of its own there (it reads the XDG folders once per process; each test runs alone) and
// falls back to xdg-open.
struct Desktop {
    TempDir dir;
    std::string saved_path;
    explicit Desktop(const std::string& script) {
        const char* old = std::getenv("PATH");
        saved_path = old ? old : "";
        fs::create_directories(dir / "bin");
        write_file(dir / "bin" / "xdg-open", "#!/bin/sh\n" + script);
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
        ::setenv("PATH", (dir / "bin").c_str(), 1);
        for (const char* var : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            ::setenv(var, (dir / var).c_str(), 1);
    }
    ~Desktop() { ::setenv("PATH", saved_path.c_str(), 1); }
};

// What the program writes to its terminal while it lives, kept in a file.
class Terminal {
public:
    explicit Terminal(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~Terminal() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const {
        std::ifstream in(file_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    fs::path file_;
    int saved_ = -1;
};

std::optional<veskarn_core::json::Value> parsed(const std::optional<Answer>& a) {
    if (!a || a->kind == Answer::Kind::ArgumentError) return std::nullopt;
    auto v = veskarn_core::json::parse(a->body);
    if (!v) return std::nullopt;
    return std::move(*v);
}

std::string text_of(const veskarn_core::json::Value* v) {
    return v && v->as_str() ? std::string(*v->as_str()) : std::string();
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Debian's own xdg-open with no file manager and no browser that will run gives up only after
// seconds. "Open folder" is answered with the folder's path once it does, and the sign-in shows
// its address (a local build also prints it) though the start answered long before.
TEST(DesktopOpener, AHandlerThatGivesUpAfterSecondsIsAFailureShownWhenItComes) {
    const Bound bound;
    Desktop desk("/bin/sleep 5\nexit 1\n");
    const Terminal terminal(desk.dir / "terminal");
    TestCore t(TestCore::Options{}, TestCore::DesktopOpener{"http://127.0.0.1:9"});
    const fs::path retail = t.make_game("_retail_", "wow");

    auto shown = t.send("game_show", R"({"flavor":"retail","act":"folder"})");
    const auto started = parsed(bound.answer(t.send("sign_in_start")));
    ASSERT_TRUE(started) << "waited for the answer of sign_in_start";
    EXPECT_EQ(text_of(started->get("state")), "signing_in");

    const auto folder = parsed(bound.answer(shown));
    ASSERT_TRUE(folder) << "waited for the answer of game_show";
    EXPECT_EQ(text_of(folder->get("code")), "folder_not_opened");
    EXPECT_EQ(text_of(folder->get("path")), retail.string());

    std::string address;
    ASSERT_TRUE(bound.eventually([&] {
        const auto state = parsed(bound.answer(t.send("session_state")));
        const auto* sign_in = state ? state->get("signIn") : nullptr;
        const auto* failed = sign_in ? sign_in->get("browserFailed") : nullptr;
        if (!failed || !failed->as_bool() || !*failed->as_bool()) return false;
        address = text_of(sign_in->get("address"));
        return true;
    })) << "waited for session_state to say the browser didn't open";
    EXPECT_TRUE(address.starts_with("http://127.0.0.1:9/")) << address;
    EXPECT_NE(terminal.text().find("  " + address + "\n"), std::string::npos) << terminal.text();
    EXPECT_TRUE(bound.answer(t.send("sign_in_cancel")));
}

// The page may ask for many links at once. Each is answered when its handler ends, the handlers
// are started and watched by a few threads, and a light call made meanwhile is answered at once.
TEST(DesktopOpener, ManyLinksAtOnceHoldAFewThreadsAndALightCallIsAnsweredMeanwhile) {
    const Bound bound;
    TempDir work;
    const fs::path gate = work / "gate";
    const fs::path marks = work / "marks";
    fs::create_directories(marks);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Every handler holds until the test closes its end of the pipe, then gives up.
    const int held = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    Desktop desk("exec 3<'" + gate.string() + "'\n: > '" + marks.string() + "/started.'$$\nread x <&3\nexit 1\n");
    TestCore t(TestCore::Options{}, TestCore::DesktopOpener{});
    ASSERT_TRUE(bound.answer(t.send("games_state")));  // the pool has its thread before counting

    constexpr int count = 300;
    const std::size_t before = thread_count();
    const auto sent_at = Clock::now();
    std::vector<std::shared_future<Answer>> links;
    for (int i = 0; i < count; ++i) links.push_back(t.send("open_link", R"({"target":"free_site"})"));
    const auto handed = Clock::now();

    // Light calls, on the calling thread and on the pool, while every link waits for its handler.
    const auto info = bound.answer(t.send("app_info"));
    ASSERT_TRUE(info) << "waited for the answer of app_info";
    EXPECT_EQ(info->kind, Answer::Kind::Ok);
    ASSERT_TRUE(bound.answer(t.send("games_state"))) << "waited for the answer of games_state";
    const auto light = Clock::now();
    const auto started = [&] {
        return static_cast<int>(std::distance(fs::directory_iterator(marks), fs::directory_iterator{}));
    };
    ASSERT_TRUE(bound.eventually([&] { return started() == count; }))
        << "waited for " << count << " handlers to start; " << started() << " did";
    const auto all_started = Clock::now();
    const std::size_t during = thread_count();
    int answered_early = 0;
    for (const auto& f : links) answered_early += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_EQ(answered_early, 0) << "links answered while their handlers still ran";
    EXPECT_LE(during, before + 10) << "threads: " << before << " before, " << during << " with the handlers running";

    ::close(held);
    int unavailable = 0;
    for (const auto& f : links) {
        const auto a = parsed(bound.answer(f));
        ASSERT_TRUE(a) << "waited for the answers of " << count << " open_link calls";
        unavailable += text_of(a->get("code")) == "link_unavailable";
    }
    EXPECT_EQ(unavailable, count);
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << count << " links: handed over in " << ms(handed - sent_at) << " ms, light calls answered after "
              << ms(light - handed) << " ms, all handlers running after " << ms(all_started - sent_at)
              << " ms, all answered " << ms(Clock::now() - all_started) << " ms after release; threads " << before
              << " before, " << during << " during\n";
}

}  // namespace
