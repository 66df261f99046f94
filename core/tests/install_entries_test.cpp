// What is in the work folder (the record, the journal, staging and what is staged, backups and
// each slot, the lock) is used only when it is this user's alone, judged when it is used,
// whatever the work folder looks like now: another local user who could write one of them while
// it was open moves nothing of theirs into AddOns and strands nothing of the player's. The closing
// of a work folder left open happens only under the game folder's lock, so a read of the view
// never sets aside what a run holding the lock has just written.

#include "addons.hpp"
#include "fsx.hpp"
#include "install.hpp"
#include "macos.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace install = veskarn_core::install;
namespace addons = veskarn_core::addons;
namespace fsx = veskarn_core::fsx;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::TempDir;
using veskarn_test::tree;
using veskarn_test::write_file;
using Tree = std::map<std::string, std::string>;

constexpr std::int64_t kJan31 = 1769850300000;  // 2026-01-31T09:05:00Z
const MacPathPolicy policy;

const Tree old_tidemark = {{"Tidemark.toc", "## Title: Tidemark\n## Version: 1\n"}, {"Core.lua", "tide(1)\n"}};
const Tree new_tidemark = {{"Tidemark.toc", "## Title: Tidemark\n## Version: 2\n"}, {"Core.lua", "tide(2)\n"}};
const Tree their_tidemark = {{"Tidemark.toc", "## Title: Tidemark\n## Version: 1\n"}, {"Core.lua", "theirs()\n"}};
const Tree my_addon = {{"MyAddon.toc", "## Title: Mine\n"}, {"core.lua", "mine()\n"}};

void write_tree(const fs::path& folder, const Tree& files) {
    for (const auto& [name, bytes] : files) write_file(folder / name, bytes);
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The folders named Tidemark anywhere in the game folder that hold exactly these files.
std::vector<fs::path> copies_of(const fs::path& game, const Tree& files) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(game, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == "Tidemark" && it->is_directory() && !it->is_symlink() && tree(it->path()) == files)
            out.push_back(it->path());
    return out;
}

// A game folder other local users can reach (not write): the player's Tidemark (recorded, project
// 7) and their own MyAddon in AddOns, the record this user's alone.
struct Game {
    TempDir tmp;
    fs::path folder = tmp / "game";
    fs::path addons = folder / "Interface" / "AddOns";
    fs::path work = folder / ".veskarn-ui";
    fs::path scratch = tmp / "scratch";  // what the other user copies from
    Game() {
        write_tree(addons / "Tidemark", old_tidemark);
        write_tree(addons / "MyAddon", my_addon);
        ::chmod(tmp.path().c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
        const addons::Owned tidemark{7, 1, std::string(64, 'a'), 10, {"Tidemark"}, {}, "1"};
        EXPECT_TRUE(install::work_folder(folder, ".veskarn-ui", policy));
        EXPECT_TRUE(addons::write_record(folder, std::span(&tidemark, 1), policy));
        fs::create_directories(scratch);
        ::chmod(scratch.c_str(), 0755);
    }
    // A file or folder of the scratch folder the other user may read.
    fs::path readable(const std::string& name, const Tree& files) const {
        const fs::path at = scratch / name;
        if (files.size() == 1 && files.begin()->first.empty()) {
            write_file(at, files.begin()->second);
            ::chmod(at.c_str(), 0644);
            return at;
        }
        write_tree(at, files);
        ::chmod(at.c_str(), 0755);
        for (const auto& [name, bytes] : files) ::chmod((at / name).c_str(), 0644);
        return at;
    }
};

// Where a killed update of Tidemark stopped: its journal is on the disk in every case.
enum class Killed { BeforeAnyMove, BetweenMoves, AfterMoves };
const char* said(Killed k) {
    switch (k) {
        case Killed::BeforeAnyMove: return "killed before any move";
        case Killed::BetweenMoves: return "killed between the moves";
        case Killed::AfterMoves: return "killed before the record";
    }
    return "";
}

// The update of Tidemark to its new files, staged in staging/7-0 and swapped in a run that keeps
// the record, in a child process that _exits where `at` says; the record is never written.
void killed_update(const Game& g, Killed at) {
    auto staged = install::staging(g.folder, policy);
    ASSERT_TRUE(staged);
    write_tree(*staged / "7-0" / "Tidemark", new_tidemark);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int renames = 0;
        fsx::ScopedFault kill([&](fsx::Step step, std::string_view name) {
            if (step == fsx::Step::Rename && name == "Tidemark") {
                ++renames;
                if ((at == Killed::BeforeAnyMove && renames == 1) || (at == Killed::BetweenMoves && renames == 2))
                    ::_exit(9);
            }
            return 0;
        });
        install::SwapRun run{"installed.json"};
        const std::vector<install::NewFolder> incoming{{"Tidemark", *staged / "7-0" / "Tidemark"}};
        const std::vector<std::string> aside{"Tidemark"};
        (void)install::swap(g.folder, incoming, aside, policy, kJan31, install::system_ops(), &run);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_TRUE(fs::exists(g.work / install::journal_name)) << said(at);
}

// The ways in that take up a killed update, each answering whether it went through.
struct Way {
    const char* name;
    std::function<bool(const fs::path&)> enter;
};
std::vector<Way> ways_in() {
    return {
        {"recover", [](const fs::path& game) { return install::recover(game, policy).has_value(); }},
        {"lock",
         [](const fs::path& game) { return install::GameLock::take(game, policy, std::chrono::milliseconds(0)).has_value(); }},
        {"staging", [](const fs::path& game) { return install::staging(game, policy).has_value(); }},
        {"swap",
         [](const fs::path& game) {
             const std::vector<std::string> aside{"MyAddon"};
             return install::swap(game, {}, aside, policy, kJan31).has_value();
         }},
    };
}

// Every folder the program would take a backup from (the backups folder, its slots) is this
// user's alone.
void expect_backups_private(const Game& g, const std::string& what) {
    const fs::path backups = g.work / "backups";
    if (!fs::exists(backups)) return;
    EXPECT_EQ(owner_of(backups), ::geteuid()) << what;
    EXPECT_EQ(mode_of(backups) & 022, 0u) << what;
    for (const fs::path& slot : install::slots(backups, "", policy)) {
        EXPECT_EQ(owner_of(slot), ::geteuid()) << what << ": " << slot;
        EXPECT_EQ(mode_of(slot) & 022, 0u) << what << ": " << slot;
    }
}

// The backups folder left open to another user (to all, or to a group they are in), in a work
// folder readable by others or closed since; they put a slot of their own, holding their Tidemark,
// in place of the one the player's killed update set Tidemark aside in. Whatever the way in, their
// Tidemark never comes into AddOns, nothing of the player's is lost, and no slot the program uses
// is one others may write.
TEST(Entries, AnotherUsersSlotInOpenBackupsIsNeverRestored) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    const struct {
        mode_t work_mode;
        mode_t backups_mode;
        bool their_group;
    } shapes[] = {{0755, 0777, false}, {0755, 0775, true}, {0700, 0777, false}, {0700, 0775, true}};
    for (const auto& shape : shapes)
        for (Killed at : {Killed::BetweenMoves, Killed::AfterMoves})
            for (const Way& way : ways_in()) {
                const std::string what = std::string(way.name) + ", " + said(at) + ", work folder " +
                                         std::to_string(shape.work_mode) + ", backups " +
                                         std::to_string(shape.backups_mode);
                Game g;
                killed_update(g, at);
                if (HasFatalFailure()) return;
                const fs::path backups = g.work / "backups";
                const auto slots = install::slots(backups, "", policy);
                ASSERT_EQ(slots.size(), 1u) << what;
                if (shape.their_group) {
                    ASSERT_EQ(::chown(backups.c_str(), static_cast<uid_t>(-1), veskarn_test::other_gid()), 0);
                }
                ASSERT_EQ(::chmod(backups.c_str(), shape.backups_mode), 0);
                ASSERT_EQ(::chmod(g.work.c_str(), 0755), 0);
                const fs::path theirs = g.readable("Tidemark", their_tidemark);
                using veskarn_test::as_other_user;
                ASSERT_EQ(as_other_user({"mv", slots.front().string(), (backups / "moved").string()}), 0) << what;
                ASSERT_EQ(as_other_user({"mkdir", slots.front().string()}), 0) << what;
                ASSERT_EQ(as_other_user({"cp", "-r", theirs.string(), slots.front().string()}), 0) << what;
                // Closed since, while the other user kept what they had opened.
                ASSERT_EQ(::chmod(g.work.c_str(), shape.work_mode), 0);

                (void)way.enter(g.folder);
                EXPECT_EQ(veskarn_test::owned_by_other_user(g.addons), std::vector<fs::path>{}) << what;
                EXPECT_NE(tree(g.addons / "Tidemark"), their_tidemark) << what;
                EXPECT_EQ(copies_of(g.folder, old_tidemark).size(), 1u) << what << ": the player's Tidemark is lost";
                expect_backups_private(g, what);
            }
}

// The other entries a killed update is taken up from, each left open to another user who changed
// it: staging open to all, the staged folder's group moved away; the record open to a group they
// are in, rewritten. Either would read as the update done or not the program's. The player's
// Tidemark comes back from its slot, which is theirs alone, at every stage the update was killed
// at, and the journal is taken up, never set aside.
TEST(Entries, AKilledUpdateComesBackWhateverAnotherUserDidToItsOpenEntries) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    using veskarn_test::as_other_user;
    const struct {
        const char* what;
        std::function<void(const Game&)> open;
        std::function<void(const Game&)> plant;
    } rows[] = {
        {"staging open to all, its staged group moved away",
         [](const Game& g) { ASSERT_EQ(::chmod((g.work / "staging").c_str(), 0777), 0); },
         [](const Game& g) {
             ASSERT_EQ(as_other_user({"mv", (g.work / "staging" / "7-0").string(), (g.work / "staging" / "gone").string()}),
                       0);
         }},
        {"the record open to a group, rewritten",
         [](const Game& g) {
             const fs::path record = g.work / "installed.json";
             ASSERT_EQ(::chown(record.c_str(), static_cast<uid_t>(-1), veskarn_test::other_gid()), 0);
             ASSERT_EQ(::chmod(record.c_str(), 0664), 0);
         },
         [](const Game& g) {
             const fs::path edited = g.readable("installed.json", {{"", R"({"addons":[],"installed":1})"}});
             ASSERT_EQ(as_other_user({"cp", edited.string(), (g.work / "installed.json").string()}), 0);
         }},
    };
    for (const auto& row : rows)
        for (Killed at : {Killed::BeforeAnyMove, Killed::BetweenMoves, Killed::AfterMoves})
            for (const char* way : {"recover", "lock"}) {
                const std::string what = std::string(row.what) + ", " + said(at) + ", " + way;
                Game g;
                killed_update(g, at);
                if (HasFatalFailure()) return;
                row.open(g);
                ASSERT_EQ(::chmod(g.work.c_str(), 0755), 0);
                row.plant(g);
                if (HasFatalFailure()) return;

                const bool through = std::string(way) == "recover"
                                         ? install::recover(g.folder, policy).has_value()
                                         : install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0)).has_value();
                EXPECT_TRUE(through) << what;
                EXPECT_EQ(tree(g.addons / "Tidemark"), old_tidemark) << what;
                EXPECT_FALSE(fs::exists(g.work / install::journal_name)) << what;
                EXPECT_FALSE(fs::exists(g.work / install::journal_rejected_name)) << what << ": the journal was set aside";
                EXPECT_EQ(veskarn_test::owned_by_other_user(g.addons), std::vector<fs::path>{}) << what;
                // The new folder, when it had come in, is kept in a backup slot, never deleted.
                if (at == Killed::AfterMoves) {
                    EXPECT_EQ(copies_of(g.work, new_tidemark).size(), 1u) << what;
                }
            }
}

// The record open to a group and rewritten by another user to list the player's MyAddon among
// Tidemark's folders: a read without the lock reads it as no record and leaves it; uninstalling
// Tidemark under the lock acts on none of it, sets it aside and moves MyAddon nowhere.
TEST(Entries, ARecordAnotherUserCouldWriteIsReadAsNoneAndSetAside) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    Game g;
    std::string edited;
    {
        TempDir elsewhere;
        const fs::path game = elsewhere / "game";
        fs::create_directories(game / ".veskarn-ui");
        const addons::Owned claimed{7, 1, std::string(64, 'a'), 10, {"Tidemark", "MyAddon"}, {}, "1"};
        ASSERT_TRUE(addons::write_record(game, std::span(&claimed, 1), policy));
        edited = veskarn_test::read_file(game / ".veskarn-ui" / "installed.json");
    }
    const fs::path record = g.work / "installed.json";
    ASSERT_EQ(::chown(record.c_str(), static_cast<uid_t>(-1), veskarn_test::other_gid()), 0);
    ASSERT_EQ(::chmod(record.c_str(), 0664), 0);
    ASSERT_EQ(::chmod(g.work.c_str(), 0755), 0);
    const fs::path copy = g.readable("installed.json", {{"", edited}});
    ASSERT_EQ(veskarn_test::as_other_user({"cp", copy.string(), record.string()}), 0);
    ASSERT_EQ(veskarn_test::read_file(record), edited);

    EXPECT_TRUE(addons::record(g.folder).empty()) << "read without the lock";
    EXPECT_EQ(veskarn_test::read_file(record), edited) << "a reader without the lock set it aside";

    auto held = install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    const addons::Context context{g.folder, g.tmp / "downloads", &policy, kJan31};
    const addons::Group tidemark{7, "tidemark", {"Tidemark"}};
    (void)addons::uninstall(context, tidemark);
    EXPECT_EQ(tree(g.addons / "MyAddon"), my_addon) << "MyAddon was moved on another user's word";
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(veskarn_test::read_file(g.work / "installed.json.rejected"), edited);
    EXPECT_TRUE(addons::record(g.folder).empty());
}

// One thread pauses inside a step the hook picks (the listing of the work folder), in whichever
// thread runs it, until let go.
class Pause {
public:
    explicit Pause(fs::path work) : work_(std::move(work)) {}
    // The hook for the thread that is to pause.
    fsx::ScopedFault::DescriptorHook hook() {
        struct stat target {};
        ::stat(work_.c_str(), &target);
        return [this, target](fsx::Step step, std::string_view, int fd) {
            struct stat st {};
            if (step != fsx::Step::List || ::fstat(fd, &st) != 0 || st.st_ino != target.st_ino) return 0;
            std::unique_lock lock(mutex_);
            paused_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return go_; });
            return 0;
        };
    }
    // False when nothing paused within a minute: the step never came.
    bool wait_paused() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return paused_; });
    }
    void go() {
        std::lock_guard lock(mutex_);
        go_ = true;
        changed_.notify_all();
    }

private:
    fs::path work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool paused_ = false;
    bool go_ = false;
};

// A read of the view finds the work folder left open to others' writes and closes it, and while it
// sets aside what is in it, a run of another thread takes up the folder. The run never holds the
// lock while the view is closing; once it holds it, its journal and its backup are never set aside.
TEST(Entries, AViewClosingTheWorkFolderNeverSetsAsideARunsJournal) {
    Game g;
    ASSERT_EQ(::chmod(g.work.c_str(), 0777), 0);
    Pause pause(g.work);
    std::vector<addons::Owned> read;
    std::thread view([&] {
        fsx::ScopedFault paused(pause.hook());
        read = addons::record(g.folder);
    });
    ASSERT_TRUE(pause.wait_paused());
    auto during = install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0));
    EXPECT_FALSE(during) << "the run took the lock while the view was closing the folder";
    std::optional<install::GameLock> run;
    if (during) run = std::move(*during);
    else pause.go();
    if (!run) {
        view.join();
        auto after = install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0));
        ASSERT_TRUE(after);
        run = std::move(*after);
    }
    install::SwapRun swaps{"installed.json"};
    const std::vector<std::string> aside{"MyAddon"};
    ASSERT_TRUE(install::swap(g.folder, {}, aside, policy, kJan31, install::system_ops(), &swaps));
    if (view.joinable()) {
        pause.go();
        view.join();
    }
    EXPECT_TRUE(fs::exists(g.work / install::journal_name)) << "the run's journal was set aside";
    EXPECT_FALSE(fs::exists(g.work / "backups.rejected")) << "the run's backups were set aside";
    EXPECT_EQ(copies_of(g.folder, old_tidemark).size(), 1u);
    const auto slots = install::slots(g.work / "backups", "", policy);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(tree(slots.front() / "MyAddon"), my_addon);
    EXPECT_EQ(read.size(), 1u) << "the view that closed the folder read its record";
}

// A run that holds the lock is closing the work folder left open; a read of the view meanwhile
// reads nothing inside it and changes nothing there, and reads the record once the run is done.
TEST(Entries, AViewReadsNothingInAFolderTheLocksHolderIsClosing) {
    Game g;
    ASSERT_EQ(::chmod(g.work.c_str(), 0777), 0);
    write_file(g.work / "theirs", "planted\n");
    ASSERT_EQ(::chmod((g.work / "theirs").c_str(), 0666), 0);
    Pause pause(g.work);
    std::thread run([&] {
        fsx::ScopedFault paused(pause.hook());
        auto held = install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0));
        EXPECT_TRUE(held);
    });
    ASSERT_TRUE(pause.wait_paused());
    const Tree before = tree(g.work);
    EXPECT_TRUE(addons::record(g.folder).empty()) << "the view read the record while the holder was closing";
    EXPECT_EQ(tree(g.work), before) << "the view changed the work folder without the lock";
    pause.go();
    run.join();
    EXPECT_FALSE(fs::exists(g.work / "theirs"));
    EXPECT_TRUE(fs::exists(g.work / "theirs.rejected"));
    EXPECT_EQ(addons::record(g.folder).size(), 1u);
}

// What is set aside is never set aside over what was set aside before: a journal recovery will
// not take up, a record that cannot be read, a backups folder another user could write in.
TEST(Entries, WhatIsSetAsideNeverReplacesWhatWasSetAsideBefore) {
    const struct {
        const char* what;
        std::string name;
        std::function<void(const Game&, int)> plant;
        std::function<void(const Game&)> take_up;
    } rows[] = {
        {"a journal not of the program's shape", std::string(install::journal_name),
         [](const Game& g, int n) { write_file(g.work / install::journal_name, "not a journal " + std::to_string(n)); },
         [](const Game& g) { ASSERT_TRUE(install::recover(g.folder, policy)); }},
        {"a record that cannot be read", "installed.json",
         [](const Game& g, int n) { write_file(g.work / "installed.json", "not a record " + std::to_string(n)); },
         [](const Game& g) { ASSERT_TRUE(addons::write_record(g.folder, {}, policy)); }},
        {"backups others may write", "backups",
         [](const Game& g, int n) {
             write_file(g.work / "backups" / "note", "open " + std::to_string(n));
             ::chmod((g.work / "backups").c_str(), 0777);
         },
         [](const Game& g) { ASSERT_TRUE(install::work_folder(g.folder, ".veskarn-ui/backups", policy)); }},
    };
    for (const auto& row : rows) {
        Game g;
        for (int n = 0; n < 3; ++n) {
            row.plant(g, n);
            const bool folder = fs::is_directory(g.work / row.name);
            const Tree planted = folder ? tree(g.work / row.name) : Tree{};
            const std::string bytes = folder ? "" : veskarn_test::read_file(g.work / row.name);
            row.take_up(g);
            if (HasFatalFailure()) return;
            const std::string aside = row.name + ".rejected" + (n == 0 ? "" : "-" + std::to_string(n));
            if (folder) {
                EXPECT_EQ(tree(g.work / aside), planted) << row.what << ", " << n;
            } else {
                EXPECT_EQ(veskarn_test::read_file(g.work / aside), bytes) << row.what << ", " << n;
            }
        }
        for (int n = 0; n < 3; ++n) {
            const std::string name = row.name + ".rejected" + (n == 0 ? "" : "-" + std::to_string(n));
            EXPECT_TRUE(fs::exists(g.work / name)) << row.what << ": " << name;
        }
    }
}

// The work folder left open (to all, or to all with the sticky bit) while the lock was not there,
// and another user put a lock of their own in it: a file of theirs, a link, a pipe, a folder. The
// closing that would set it aside runs only under the lock, so the player's lock must still be
// taken, whatever way in: their lock is set aside with the rest, and the folder is closed.
TEST(Entries, ALockAnotherUserPutInTheOpenWorkFolderNeverStopsThePlayer) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    using veskarn_test::as_other_user;
    const struct {
        const char* what;
        std::vector<std::string> plant;  // run as the other user, the lock's path appended
    } rows[] = {
        {"a file of theirs", {"touch"}},
        {"a link to a file of theirs", {"ln", "-s", "/dev/null"}},
        {"a pipe of theirs", {"mkfifo"}},
        {"a folder of theirs", {"mkdir"}},
    };
    for (const auto& row : rows)
        for (mode_t open : {mode_t{0777}, mode_t{01777}})
            for (const Way& way : ways_in()) {
                std::ostringstream said_mode;
                said_mode << std::oct << open;
                const std::string what = std::string(row.what) + ", work folder " + said_mode.str() + ", " + way.name;
                Game g;
                killed_update(g, Killed::AfterMoves);
                if (HasFatalFailure()) return;
                fs::remove(g.work / "lock");
                ASSERT_EQ(::chmod(g.work.c_str(), open), 0);
                std::vector<std::string> plant = row.plant;
                plant.push_back((g.work / "lock").string());
                ASSERT_EQ(as_other_user(plant), 0) << what;

                EXPECT_TRUE(way.enter(g.folder)) << what << ": another user's lock stops the player";
                // The journal of a folder that was open is set aside with the rest, not taken up:
                // the player's Tidemark stays in its slot, never lost.
                EXPECT_EQ(copies_of(g.folder, old_tidemark).size(), 1u) << what << ": the player's Tidemark is lost";
                EXPECT_FALSE(fs::exists(g.work / install::journal_name)) << what;
                EXPECT_EQ(mode_of(g.work) & 07777, 0700u) << what;
                EXPECT_EQ(veskarn_test::owned_by_other_user(g.addons), std::vector<fs::path>{}) << what;
            }
}

// The taking of the lock in a work folder left open (to all, to all with the sticky bit), holding a
// killed update and what another user put there, failing with EIO or ENOSPC at each of its steps
// in turn, or killed there: a second take without a fault goes through, the folder ends closed,
// nothing of the other user's is in AddOns and the player's Tidemark is never lost.
TEST(Entries, TakingTheLockFailingOrKilledAtAnyStepLosesNothing) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    using veskarn_test::as_other_user;
    auto take = [](const fs::path& game) {
        return install::GameLock::take(game, policy, std::chrono::milliseconds(0)).has_value();
    };
    for (mode_t open : {mode_t{0777}, mode_t{01777}})
        for (int fault : {EIO, ENOSPC, veskarn_test::kKill})
            for (int k = 1;; ++k) {
                std::ostringstream said_mode;
                said_mode << std::oct << open;
                const std::string what = "work folder " + said_mode.str() + ", " +
                                         veskarn_test::fault_name(fault) + " at step " +
                                         std::to_string(k);
                Game g;
                killed_update(g, Killed::BetweenMoves);
                if (HasFatalFailure()) return;
                ASSERT_EQ(::chmod(g.work.c_str(), open), 0);
                const fs::path theirs = g.readable("Tidemark", their_tidemark);
                ASSERT_EQ(as_other_user({"mkdir", (g.work / "planted").string()}), 0) << what;
                ASSERT_EQ(as_other_user({"cp", "-r", theirs.string(), (g.work / "planted").string()}), 0) << what;
                const bool reached = veskarn_test::at_step(k, fault, [&] { (void)take(g.folder); });
                EXPECT_EQ(veskarn_test::owned_by_other_user(g.addons), std::vector<fs::path>{}) << what;
                EXPECT_EQ(copies_of(g.folder, old_tidemark).size(), 1u) << what << ": the player's Tidemark is lost";
                EXPECT_TRUE(take(g.folder)) << what << ", taken again";
                EXPECT_EQ(mode_of(g.work) & 07777, 0700u) << what;
                EXPECT_EQ(veskarn_test::owned_by_other_user(g.addons), std::vector<fs::path>{}) << what;
                EXPECT_EQ(copies_of(g.folder, old_tidemark).size(), 1u) << what << ": the player's Tidemark is lost";
                expect_backups_private(g, what);
                if (!reached || HasFailure()) break;
            }
}

}  // namespace

namespace {

// The recovery of a killed update whose staging folder another user could write in (its staged
// group moved away), or whose backups they could write in (their slot put in place of the
// player's), failing with EIO or ENOSPC at each of its steps in turn, or killed there, then taken
// up again: nothing of the other user's comes into AddOns, the player's Tidemark is never lost,
// and once taken up whole it is back in AddOns wherever its slot is this user's alone.
TEST(Entries, ARecoveryFailingOrKilledAtAnyStepLosesNothing) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    using veskarn_test::as_other_user;
    const struct {
        const char* what;
        std::function<void(const Game&)> plant;
        bool comes_back;  // the player's Tidemark ends in AddOns
    } rows[] = {
        {"staging open to all, its staged group moved away",
         [](const Game& g) {
             ASSERT_EQ(::chmod((g.work / "staging").c_str(), 0777), 0);
             ASSERT_EQ(as_other_user({"mv", (g.work / "staging" / "7-0").string(), (g.work / "staging" / "gone").string()}),
                       0);
         },
         true},
        {"backups open to all, another user's slot in place of the player's",
         [](const Game& g) {
             const fs::path backups = g.work / "backups";
             const auto slots = install::slots(backups, "", policy);
             ASSERT_EQ(slots.size(), 1u);
             ASSERT_EQ(::chmod(backups.c_str(), 0777), 0);
             const fs::path theirs = g.readable("Tidemark", their_tidemark);
             ASSERT_EQ(as_other_user({"mv", slots.front().string(), (backups / "moved").string()}), 0);
             ASSERT_EQ(as_other_user({"mkdir", slots.front().string()}), 0);
             ASSERT_EQ(as_other_user({"cp", "-r", theirs.string(), slots.front().string()}), 0);
         },
         false},
    };
    for (const auto& row : rows)
        for (int fault : {EIO, ENOSPC, veskarn_test::kKill})
            for (int k = 1;; ++k) {
                const std::string what = std::string(row.what) + ", " +
                                         veskarn_test::fault_name(fault) + " at step " +
                                         std::to_string(k);
                Game g;
                killed_update(g, Killed::AfterMoves);
                if (HasFatalFailure()) return;
                ASSERT_EQ(::chmod(g.work.c_str(), 0755), 0);
                row.plant(g);
                if (HasFatalFailure()) return;
                const bool reached = veskarn_test::at_step(k, fault, [&] { (void)install::recover(g.folder, policy); });
                EXPECT_EQ(veskarn_test::owned_by_other_user(g.addons), std::vector<fs::path>{}) << what;
                EXPECT_EQ(copies_of(g.folder, old_tidemark).size(), 1u) << what << ": the player's Tidemark is lost";
                ASSERT_TRUE(install::recover(g.folder, policy)) << what << ", taken up again";
                EXPECT_EQ(veskarn_test::owned_by_other_user(g.addons), std::vector<fs::path>{}) << what;
                EXPECT_EQ(copies_of(g.folder, old_tidemark).size(), 1u) << what << ": the player's Tidemark is lost";
                if (row.comes_back) {
                    EXPECT_EQ(tree(g.addons / "Tidemark"), old_tidemark) << what;
                }
                EXPECT_FALSE(fs::exists(g.work / install::journal_name)) << what;
                expect_backups_private(g, what);
                if (!reached || HasFailure()) break;
            }
}

}  // namespace
