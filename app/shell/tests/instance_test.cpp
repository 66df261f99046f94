#include "instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

using namespace veskarn_ui::instance;
namespace fs = std::filesystem;

TEST(RuntimeFolder, OnlyAPrivateAbsoluteFolder) {
    veskarn_test::TempDir dir;
    fs::path private_dir = dir.path() / "private", open_dir = dir.path() / "open";
    fs::create_directory(private_dir);
    fs::create_directory(open_dir);
    ::chmod(private_dir.c_str(), 0700);
    ::chmod(open_dir.c_str(), 0755);
    fs::create_directory_symlink(private_dir, dir.path() / "link");
    EXPECT_EQ(runtime_folder(private_dir.string()), private_dir);
    EXPECT_FALSE(runtime_folder(open_dir.string()));
    EXPECT_FALSE(runtime_folder((dir.path() / "link").string()));
    EXPECT_FALSE(runtime_folder((dir.path() / "missing").string()));
    EXPECT_FALSE(runtime_folder("relative/dir"));
    EXPECT_FALSE(runtime_folder(""));
    EXPECT_FALSE(runtime_folder(std::nullopt));
}

// Without $XDG_RUNTIME_DIR the guard lives in a folder of the user's own under the temporary folder.
TEST(RuntimeFolder, PrivateFolderWithoutARuntimeFolder) {
    veskarn_test::TempDir dir;
    const fs::path tmp = dir.path();
    const std::string own = "app-" + std::to_string(::getuid());
    auto made = private_folder(tmp.string(), "app");
    ASSERT_EQ(made, tmp / own);
    struct stat st;
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(private_folder(tmp.string(), "app"), made);  // found again at the next start

    // What someone else may have put in its place is never taken (nor changed).
    fs::create_directory(tmp / "open");
    fs::create_directory(tmp / ("open-" + std::to_string(::getuid())));
    ::chmod((tmp / ("open-" + std::to_string(::getuid()))).c_str(), 0755);
    EXPECT_FALSE(private_folder(tmp.string(), "open"));
    fs::create_directory_symlink(*made, tmp / ("link-" + std::to_string(::getuid())));
    EXPECT_FALSE(private_folder(tmp.string(), "link"));
    std::ofstream(tmp / ("file-" + std::to_string(::getuid()))) << "x";
    EXPECT_FALSE(private_folder(tmp.string(), "file"));
    if (::getuid() == 0) {
        // Another user's folder (as root the test can make one).
        const fs::path theirs = tmp / "theirs-0";
        fs::create_directory(theirs);
        ::chmod(theirs.c_str(), 0700);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(private_folder(tmp.string(), "theirs"));
    }
    EXPECT_FALSE(private_folder(std::string((tmp / "missing").string()), "app"));

    // The guard works there as in a runtime folder: a second start brings the first forward.
    auto first = Guard::acquire(*made, "app");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, Outcome::first);
    auto second = Guard::acquire(*made, "app", std::chrono::milliseconds(500));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, Outcome::forwarded);
    EXPECT_TRUE(first->second.accept_one());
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
