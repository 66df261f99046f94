#include "instance.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <thread>
#include <vector>

#include "paths.hpp"
#include "support/temp_dir.hpp"

using namespace veskarn_ui::instance;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using veskarn_core::paths::Fd;
using Kind = GuardError::Kind;

namespace {

constexpr uid_t nobody = 65534;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
}

// Counts the hand-overs the holder delivers, and lets a test wait for them.
struct Forwards {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    bool reach(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return count >= n; });
    }
};

// A connection to the holder's socket that sends nothing.
Fd connect_silently(const fs::path& socket) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
    return fd;
}

// Still open from the holder's side: nothing to read, and no end.
bool still_open(const Fd& fd) {
    char c;
    return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

}  // namespace

// The guard is taken only in a folder of this user's, found directly or through a link; whatever
// else stands at the data folder's place, or at the lock's or the socket's, is refused with what
// it is, and nothing is made or changed there.
TEST(Guard, OnlyInAFolderOfThisUsersAndNothingIsMadeWhereItIsRefused) {
    veskarn_test::TempDir dir;
    const fs::path own = dir.path() / "own";
    fs::create_directory(own);
    ::chmod(own.c_str(), 0700);
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        Kind kind;
        bool needs_root = false;
    };
    const auto another_users = [](mode_t mode) {
        return [mode](const fs::path& p) {
            fs::create_directory(p);
            ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
            ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        };
    };
    const auto own_folder_with = [](const char* entry, std::function<void(const fs::path&)> make) {
        return [entry, make](const fs::path& p) {
            fs::create_directory(p);
            ::chmod(p.c_str(), 0700);
            make(p / entry);
        };
    };
    const Case refused[] = {
        {"a link to nothing", [&](const fs::path& p) { fs::create_directory_symlink(dir.path() / "gone", p); },
         Kind::not_a_folder},
        {"a link to a file", [&](const fs::path& p) {
             std::ofstream(dir.path() / "target-file") << "x";
             fs::create_symlink(dir.path() / "target-file", p);
         },
         Kind::not_a_folder},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, Kind::not_a_folder},
        {"under a file", [](const fs::path& p) { std::ofstream(p.parent_path()) << "x"; }, Kind::unusable},
        {"another user's folder, private", another_users(0700), Kind::not_own, true},
        {"another user's folder, open to all", another_users(01777), Kind::not_own, true},
        {"a link to another user's folder", [&](const fs::path& p) {
             another_users(0700)(dir.path() / "theirs");
             fs::create_directory_symlink(dir.path() / "theirs", p);
         },
         Kind::not_own, true},
        {"the lock a link", own_folder_with("app.lock", [&](const fs::path& p) {
             std::ofstream(dir.path() / "elsewhere") << "";
             fs::create_symlink(dir.path() / "elsewhere", p);
         }),
         Kind::lock},
        {"the lock a link to nothing",
         own_folder_with("app.lock", [&](const fs::path& p) { fs::create_symlink(dir.path() / "nothing", p); }),
         Kind::lock},
        {"the lock a folder", own_folder_with("app.lock", [](const fs::path& p) { fs::create_directory(p); }),
         Kind::lock},
        {"the socket a folder", own_folder_with("app.sock", [](const fs::path& p) { fs::create_directory(p); }),
         Kind::socket},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            std::cout << "[  SKIPPED ] " << c.name << ": only root can make another user's folder\n";
            continue;
        }
        const fs::path place = dir.path() / c.name;
        fs::create_directory(place);
        fs::path folder = place / "data";
        if (std::string_view(c.name) == "under a file") folder = place / "plain" / "data";
        c.make(folder);
        if (HasFatalFailure()) return;
        const auto before = names_in(place);
        const auto inside = names_in(folder);
        auto acquired = Guard::acquire(folder, "app", 200ms);
        ASSERT_FALSE(acquired);
        EXPECT_EQ(acquired.error().kind, c.kind) << describe(acquired.error());
        EXPECT_NE(describe(acquired.error()).find(acquired.error().path.string()), std::string::npos);
        EXPECT_EQ(names_in(place), before);
        EXPECT_EQ(names_in(folder), inside);
        EXPECT_FALSE(fs::exists(dir.path() / "gone")) << "a link to nothing is not followed into a new folder";
    }

    // Served: missing levels are made private; a folder of this user's open to others is made
    // private; a link to a folder of this user's is followed.
    struct Served {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // answers the folder the guard lives in
    };
    const Served served[] = {
        {"missing levels", [](const fs::path& p) { return p / "a" / "b"; }},
        {"open to all", [](const fs::path& p) {
             fs::create_directory(p / "data");
             ::chmod((p / "data").c_str(), 0777);
             return p / "data";
         }},
        {"a link to this user's private folder", [&](const fs::path& p) {
             fs::create_directory(p / "real");
             ::chmod((p / "real").c_str(), 0700);
             fs::create_directory_symlink(p / "real", p / "data");
             return p / "real";
         }},
    };
    for (const auto& s : served) {
        SCOPED_TRACE(s.name);
        const fs::path place = dir.path() / s.name;
        fs::create_directory(place);
        const fs::path real = s.make(place);
        const fs::path folder = std::string_view(s.name) == "missing levels" ? real : place / "data";
        auto acquired = Guard::acquire(folder, "app");
        ASSERT_TRUE(acquired) << describe(acquired.error());
        EXPECT_EQ(acquired->first, Outcome::first);
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(fs::is_socket(real / "app.sock"));
        auto second = Guard::acquire(folder, "app");
        ASSERT_TRUE(second) << describe(second.error());
        EXPECT_EQ(second->first, Outcome::forwarded);
    }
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
    auto second = Guard::acquire(folder, "example.veskarn.ui");
    ASSERT_TRUE(second) << describe(second.error());
    EXPECT_EQ(second->first, Outcome::forwarded);
    first->second.release();
    EXPECT_FALSE(fs::exists(folder / "example.veskarn.ui.sock"));
}

// Each later start is answered and handed to the program once, those that came before the
// program listened for them included.
TEST(Guard, EachSecondStartReachesTheFirstOnce) {
    veskarn_test::TempDir dir;
    auto first = Guard::acquire(dir.path(), "example.veskarn.ui");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->first, Outcome::first);
    Guard& holder = first->second;
    EXPECT_TRUE(holder.holding());

    auto early = Guard::acquire(dir.path(), "example.veskarn.ui");
    ASSERT_TRUE(early) << describe(early.error());
    EXPECT_EQ(early->first, Outcome::forwarded);
    EXPECT_FALSE(early->second.holding());

    Forwards forwards;
    holder.on_forward(forwards.callback());
    EXPECT_TRUE(forwards.reach(1));
    auto later = Guard::acquire(dir.path(), "example.veskarn.ui");
    ASSERT_TRUE(later) << describe(later.error());
    EXPECT_EQ(later->first, Outcome::forwarded);
    EXPECT_TRUE(forwards.reach(2));
    holder.release();
    EXPECT_EQ(forwards.count, 2);
}

TEST(Guard, AfterReleaseTheNextStartIsFirst) {
    veskarn_test::TempDir dir;
    auto first = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(first);
    first->second.release();
    EXPECT_FALSE(first->second.holding());
    EXPECT_FALSE(fs::exists(dir.path() / "app.sock"));
    auto next = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, Outcome::first);
}

TEST(Guard, AStaleSocketFromAnEndedHolderIsReplaced) {
    veskarn_test::TempDir dir;
    // What a holder that ended abnormally leaves: its socket file, no lock.
    {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (dir.path() / "app.sock").c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(fs::is_socket(dir.path() / "app.sock"));
    auto next = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(next) << describe(next.error());
    EXPECT_EQ(next->first, Outcome::first);
    auto second = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(second) << describe(second.error());
    EXPECT_EQ(second->first, Outcome::forwarded);
}

// A holder that keeps its lock and never answers (stopped, with a queue that fills up, or with
// its socket gone): every later start ends within its patience, saying so, and none hangs.
TEST(Guard, StartsAgainstAHolderThatNeverAnswersAllEnd) {
    veskarn_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    // The stopped holder: the lock taken, the socket listening with a short queue, nobody serving.
    Fd lock(::open((dir.path() / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir.path() / "app.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 2), 0);

    struct Results {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::optional<Kind>> ended;  // none: handed over
    };
    auto results = std::make_shared<Results>();
    constexpr int starts = 12;
    for (int i = 0; i < starts; ++i) {
        // Detached: a start that hung would fail the test below without keeping it from ending.
        std::thread([results, folder = dir.path()] {
            auto acquired = Guard::acquire(folder, "app", 1500ms);
            std::lock_guard l(results->mutex);
            results->ended.push_back(acquired ? std::nullopt : std::optional<Kind>(acquired.error().kind));
            results->changed.notify_all();
        }).detach();
    }
    std::unique_lock l(results->mutex);
    ASSERT_TRUE(results->changed.wait_for(l, 60s, [&] { return results->ended.size() == starts; }))
        << results->ended.size() << " of " << starts << " starts ended against a holder that never answers";
    for (const auto& e : results->ended) EXPECT_EQ(e, std::optional<Kind>(Kind::no_answer));
    l.unlock();

    // Its socket gone, the lock still held: the same.
    listener.reset();
    fs::remove(dir.path() / "app.sock");
    auto alone = Guard::acquire(dir.path(), "app", 200ms);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().kind, Kind::no_answer);
    EXPECT_NE(describe(alone.error()).find("does not answer"), std::string::npos);
}

// Connections of this user that say nothing are kept waiting without holding anyone: a start
// that asks meanwhile is answered while they are still open, and past the bound the oldest of
// them are let go.
TEST(Guard, SilentConnectionsHoldNoOne) {
    veskarn_test::TempDir dir;
    auto first = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(first);
    Forwards forwards;
    first->second.on_forward(forwards.callback());
    const fs::path socket = dir.path() / "app.sock";

    std::vector<Fd> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(connect_silently(socket));
        ASSERT_TRUE(silent.back());
    }
    auto second = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(second) << describe(second.error());
    EXPECT_EQ(second->first, Outcome::forwarded);
    EXPECT_TRUE(forwards.reach(1));
    for (const auto& fd : silent) EXPECT_TRUE(still_open(fd)) << "a silent peer was waited on and let go";

    // More than the holder keeps: the oldest are closed, the newest kept, and starts still answered.
    for (std::size_t i = silent.size(); i < max_waiting_peers + 3; ++i) {
        silent.push_back(connect_silently(socket));
        ASSERT_TRUE(silent.back());
    }
    auto third = Guard::acquire(dir.path(), "app");
    ASSERT_TRUE(third) << describe(third.error());
    EXPECT_EQ(third->first, Outcome::forwarded);
    EXPECT_TRUE(forwards.reach(2));
    EXPECT_TRUE(still_open(silent.back()));
    EXPECT_FALSE(still_open(silent.front()));
}
