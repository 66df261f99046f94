#include "instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_dir.hpp"

using namespace veskarn_ui::instance;
namespace fs = std::filesystem;

// The guard is taken only in a folder no one else can change: what someone else may have put in
// its place is refused (and left as it is).
TEST(Guard, OnlyInAFolderOfThisUserThatNoOneElseWrites) {
    veskarn_test::TempDir dir;
    const fs::path own = dir.path() / "own";
    fs::create_directory(own);
    ::chmod(own.c_str(), 0700);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case refused[] = {
        {"missing", [](const fs::path&) {}},
        {"link", [&](const fs::path& p) { fs::create_directory_symlink(own, p); }},
        {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
        {"open to all", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0777); }},
        {"open to the group", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0770); }},
        {"another user's", [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : refused) {
        if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) continue;  // only root can make one
        const fs::path folder = dir.path() / c.name;
        c.make(folder);
        auto acquired = Guard::acquire(folder, "app", std::chrono::milliseconds(200));
        ASSERT_FALSE(acquired) << c.name;
        EXPECT_EQ(acquired.error(), GuardError::folder) << c.name;
        EXPECT_FALSE(fs::exists(folder / "app.lock")) << c.name;
    }
    // A folder readable by others but written only by this user serves.
    const fs::path readable = dir.path() / "readable";
    fs::create_directory(readable);
    ::chmod(readable.c_str(), 0755);
    auto acquired = Guard::acquire(readable, "app");
    ASSERT_TRUE(acquired);
    EXPECT_EQ(acquired->first, Outcome::first);
}

// A data folder far longer than a socket address holds still meets the next start.
TEST(Guard, AFolderOfAnyLengthServes) {
    veskarn_test::TempDir dir;
    fs::path folder = dir.path();
    for (int i = 0; i < 6; ++i) folder /= std::string(40, 'a' + i);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    ASSERT_GT(folder.native().size(), sizeof(sockaddr_un::sun_path));
    auto first = Guard::acquire(folder, "example.veskarn.ui");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->first, Outcome::first);
    EXPECT_TRUE(fs::is_socket(folder / "example.veskarn.ui.sock"));
    auto second = Guard::acquire(folder, "example.veskarn.ui", std::chrono::milliseconds(500));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, Outcome::forwarded);
    EXPECT_TRUE(first->second.accept_one());
    first->second.release();
    EXPECT_FALSE(fs::exists(folder / "example.veskarn.ui.sock"));
}

TEST(Guard, ASecondStartBringsTheFirstForward) {
    veskarn_test::TempDir dir;
    auto first = Guard::acquire(dir.path(), "example.veskarn.ui");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->first, Outcome::first);
    Guard& holder = first->second;
    ASSERT_GE(holder.listen_fd(), 0);

    auto second = Guard::acquire(dir.path(), "example.veskarn.ui", std::chrono::milliseconds(500));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, Outcome::forwarded);
    EXPECT_LT(second->second.listen_fd(), 0);
    EXPECT_TRUE(holder.accept_one());
    EXPECT_FALSE(holder.accept_one()) << "nothing else waits";
}

TEST(Guard, AfterReleaseTheNextStartIsFirst) {
    veskarn_test::TempDir dir;
    auto first = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(first);
    first->second.release();
    EXPECT_FALSE(fs::exists(dir.path() / "app.sock"));
    auto next = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, Outcome::first);
}

TEST(Guard, AStaleSocketFromAnEndedHolderIsReplaced) {
    veskarn_test::TempDir dir;
    {
        auto first = Guard::acquire(dir.path(), "app");
        ASSERT_TRUE(first);
        // Ends without releasing its socket file, as after a crash; the lock goes with the descriptor.
        int fd = first->second.listen_fd();
        (void)fd;
    }
    // The destructor released; simulate a leftover socket file.
    std::ofstream(dir.path() / "app.sock") << "";
    auto next = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, Outcome::first);
}

TEST(Guard, AHolderThatNeverAnswersIsReported) {
    veskarn_test::TempDir dir;
    auto first = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(first);
    // The holder's socket is gone but it keeps the lock: the second start gives up in time.
    fs::remove(dir.path() / "app.sock");
    auto second = Guard::acquire(dir.path(), "app", std::chrono::milliseconds(200));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), GuardError::no_answer);
}
