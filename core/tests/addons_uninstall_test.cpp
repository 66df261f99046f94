/*
 * Uninstalls groups and removes dropped add-ons in a game folder under a temporary directory, then
 * checks three places: the AddOns folder, the dated backup slot and installed.json. A removal
 * first moves folders aside into the slot and afterwards writes the shorter record. Each test lays
 * out folders and record through the Removal fixture and runs the operation with its context. The
 * failing cases break one of the two steps and check what the other places still hold.
 */
#include "addons.hpp"
#include "fsx.hpp"
#include "macos.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace addons = veskarn_core::addons;
namespace install = veskarn_core::install;
namespace fs = std::filesystem;
using addons::Done;
using addons::Outcome;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::read_file;
using veskarn_test::TempDir;
using veskarn_test::write_file;

namespace {

constexpr std::int64_t kNow = 1769850300000;  // 2026-01-31T09:05:00Z
// The slot's folder name is derived from kNow, to the second. The two constants must change
// together, or in_slot() would look into a folder that was never made.
constexpr const char* kSlot = "20260131T090500Z";

// The record carries no manifest, so the removals tested here go by folder names and not by
// comparing files.
addons::Owned owned(std::uint64_t project, std::vector<std::string> folders) {
    return addons::Owned{project, 1, std::string(64, '0'), 1, std::move(folders), {}, {}};
}

// Keeps record order, so the expectations also check that the remaining records are not
// rearranged.
std::vector<std::uint64_t> projects(const std::vector<addons::Owned>& records) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(r.project);
    return out;
}

// The test framework builds a new fixture for each test, so each one starts with its own empty
// game folder.
class Removal : public ::testing::Test {
protected:
    fs::path game() const { return dir / "game"; }
    fs::path addons_dir() const { return game() / "Interface/AddOns"; }
    fs::path slot() const { return game() / ".veskarn-ui/backups" / kSlot; }
    // Hands out a pointer to the fixture's policy, which lives as long as the test. The move
    // operations are left unset; a test that wants a refusal sets ctx.ops itself.
    addons::Context context() const { return {game(), dir / "downloads", &policy, kNow}; }
    void folders(std::initializer_list<const char*> names) {
        for (const char* n : names) write_file(addons_dir() / n / (std::string(n) + ".toc"), n);
    }
    // Creates the settings folder first because the record is written into it.
    void record(std::vector<addons::Owned> records) {
        fs::create_directories(game() / ".veskarn-ui");
        ASSERT_TRUE(addons::write_record(game(), records, policy));
    }
    bool in_addons(const char* n) const { return fs::exists(addons_dir() / n); }
    bool in_slot(const char* n) const { return fs::exists(slot() / n); }

    TempDir dir;
    MacPathPolicy policy;
};

TEST_F(Removal, UninstallingAGroup) {
    folders({"Demo", "Demo_Old", "Shared", "Mine"});
    record({owned(7, {"Demo", "Demo_Old", "shared"}), owned(8, {"SHARED"}), owned(9, {"Mine"})});
    // Demo_Old is no longer named by the pack but recorded for the project: it goes too. Shared
    // is also listed by project 8 (in another letter case): it stays.
    EXPECT_EQ(addons::uninstall(context(), {7, "Demo", {"Demo", "Shared"}}), Done::Removed);
    EXPECT_TRUE(in_slot("Demo"));
    EXPECT_TRUE(in_slot("Demo_Old"));
    EXPECT_TRUE(in_addons("Shared"));
    EXPECT_TRUE(in_addons("Mine"));
    // Project 7 leaves the record although Shared is still on disk; project 8 goes on listing that
    // folder.
    EXPECT_EQ(projects(addons::record(game())), (std::vector<std::uint64_t>{8, 9}));
}

// Nothing is there to move, so the answer is NothingToInstall and no backup folder is made. The
// record is shortened all the same, or the add-on would stay listed for good.
TEST_F(Removal, UninstallingWhatIsAlreadyGoneStillForgetsIt) {
    record({owned(7, {"Demo"}), owned(9, {"Mine"})});
    EXPECT_EQ(addons::uninstall(context(), {7, "Demo", {"Demo"}}), Done::NothingToInstall);
    EXPECT_EQ(projects(addons::record(game())), std::vector<std::uint64_t>{9});
    EXPECT_FALSE(fs::exists(game() / ".veskarn-ui/backups"));
}

// A group without a project may move only folders that no record lists. Listed belongs to project
// 7 and stays both times; Loose is in no record and goes.
TEST_F(Removal, AGroupWithoutProjectLeavesRecordedFoldersAndTheRecord) {
    folders({"Listed", "Loose"});
    record({owned(7, {"Listed"})});
    const std::string before = read_file(game() / ".veskarn-ui/installed.json");
    EXPECT_EQ(addons::uninstall(context(), {std::nullopt, "Hand", {"Listed"}}), Done::NothingToInstall);
    EXPECT_TRUE(in_addons("Listed"));
    EXPECT_EQ(addons::uninstall(context(), {std::nullopt, "Hand", {"Loose", "Listed"}}), Done::Removed);
    EXPECT_TRUE(in_slot("Loose"));
    EXPECT_TRUE(in_addons("Listed"));
    // The text is compared as a whole: with no project to forget, the record has to come out
    // unchanged.
    EXPECT_EQ(read_file(game() / ".veskarn-ui/installed.json"), before);
}

TEST_F(Removal, DroppedAddOns) {
    folders({"Gone", "Twice", "Off", "Kept", "Other"});
    record({owned(1, {"Gone", "Twice"}), owned(2, {"twice"}), owned(3, {"Off"}), owned(4, {"Kept"}),
            owned(5, {"Other"})});
    // The first group claims project 4 by number, the second claims Other by its folder in another
    // letter case. Projects 1, 2 and 3 are left unclaimed.
    const std::vector<addons::Group> pack = {{4, "Kept", {"Kept"}}, {std::nullopt, "Other", {"other"}}};
    // Two separate questions: this one chooses which dropped records are handled, the next whether
    // a folder's add-on is turned on.
    auto all = [](const addons::Owned&) { return true; };
    auto wanted = [](std::string_view folder) { return folder != "Off"; };
    EXPECT_EQ(addons::remove_dropped(context(), pack, all, wanted), Done::Removed);
    // Twice, listed by both dropped records, moved once; the add-on the user turned off stays on
    // disk but leaves the record; Other is claimed by a group through its folder.
    EXPECT_TRUE(in_slot("Gone"));
    EXPECT_TRUE(in_slot("Twice"));
    EXPECT_TRUE(in_addons("Off"));
    EXPECT_TRUE(in_addons("Kept"));
    EXPECT_TRUE(in_addons("Other"));
    EXPECT_EQ(projects(addons::record(game())), (std::vector<std::uint64_t>{4, 5}));
}

TEST_F(Removal, DroppedFilteredByProjectAndTurnedOffAlone) {
    folders({"A", "B"});
    record({owned(1, {"A"}), owned(2, {"B"})});
    // Project 1 is dropped by the empty pack too, but the filter passes it over, so its record
    // stays. Project 2 passes and is turned off: B stays on disk and only its record goes.
    auto only_two = [](const addons::Owned& r) { return r.project == 2; };
    auto none_wanted = [](std::string_view) { return false; };
    EXPECT_EQ(addons::remove_dropped(context(), {}, only_two, none_wanted), Done::NothingToInstall);
    EXPECT_TRUE(in_addons("B"));
    EXPECT_EQ(projects(addons::record(game())), std::vector<std::uint64_t>{1});
    EXPECT_EQ(addons::remove_dropped(context(), {}, [](const addons::Owned&) { return false; }, none_wanted),
              Done::NothingToInstall);
    EXPECT_EQ(projects(addons::record(game())), std::vector<std::uint64_t>{1});
}

TEST_F(Removal, FailedSwapKeepsEverything) {
    folders({"A", "B"});
    // The record lists B although the group below names only A, so B is moved because of the
    // record. That gives the swap a second step that can fail.
    record({owned(1, {"A", "B"})});
    const std::string before = read_file(game() / ".veskarn-ui/installed.json");
    // Moving B aside fails for good (a refusal that does not pass): A comes back.
    install::Ops refusing{[&](const fs::path& from, const fs::path&) {
                              // An empty error code lets the real move go ahead; the function
                              // itself moves nothing.
                              return from == addons_dir() / "B" ? std::error_code(EROFS, std::system_category())
                                                                : std::error_code();
                          },
                          [](std::chrono::milliseconds) {}};
    addons::Context ctx = context();
    // The context holds only a pointer, so `refusing` has to outlive the call.
    ctx.ops = &refusing;
    // The outcome names the folder that refused, B, and `kept` is true because A was put back.
    EXPECT_EQ(addons::uninstall(ctx, {1, "A", {"A"}}),
              std::unexpected(Outcome::unwritten({install::Cause::read_only, EROFS, "B"}, true)));
    EXPECT_TRUE(in_addons("A"));
    EXPECT_TRUE(in_addons("B"));
    EXPECT_EQ(read_file(game() / ".veskarn-ui/installed.json"), before);
}

// A partial uninstall: A went aside, B refused, and A could not be put back either. The record
// still lists both (it was never written) and the journal names the swap, so the next holder of
// the folder's lock puts A back: the add-on is whole again and the record true of it.
TEST_F(Removal, APartialUninstallWhoseRollBackFailedIsPutBackByTheNextHolder) {
    folders({"A", "B"});
    record({owned(1, {"A", "B"})});
    const std::string before = read_file(game() / ".veskarn-ui/installed.json");
    install::Ops refusing{[&](const fs::path& from, const fs::path& to) {
                              // One test looks at the source and the other at the destination.
                              // Moving A aside matches neither and goes through; moving B aside
                              // and bringing A back are both refused.
                              const bool b_aside = from == addons_dir() / "B";
                              const bool a_back = to == addons_dir() / "A";
                              return b_aside || a_back ? std::error_code(EROFS, std::system_category()) : std::error_code();
                          },
                          [](std::chrono::milliseconds) {}};
    addons::Context ctx = context();
    ctx.ops = &refusing;
    const auto result = addons::uninstall(ctx, {1, "A", {"A", "B"}});
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().kept);
    EXPECT_TRUE(in_slot("A"));
    EXPECT_TRUE(in_addons("B"));
    EXPECT_EQ(read_file(game() / ".veskarn-ui/installed.json"), before);
    EXPECT_TRUE(fs::exists(install::journal_path(game())));

    // Taking the lock is what puts A back, following the journal. The returned lock is a temporary
    // and is released at the end of this statement, before the checks.
    ASSERT_TRUE(install::GameLock::take(game(), policy, std::chrono::milliseconds(0)));
    EXPECT_TRUE(in_addons("A"));
    EXPECT_TRUE(in_addons("B"));
    // The journal is removed once the swap is undone, so a later holder has nothing left to put
    // back.
    EXPECT_FALSE(fs::exists(install::journal_path(game())));
    EXPECT_EQ(projects(addons::record(game())), std::vector<std::uint64_t>{1});
}

TEST_F(Removal, RecordWriteFailingAfterTheMoveIsNotKept) {
    folders({"A"});
    record({owned(1, {"A"}), owned(2, {"Z"})});
    const std::string before = read_file(game() / ".veskarn-ui/installed.json");
    // Only the record's write: the swap's journal is written before the move.
    veskarn_core::fsx::ScopedFault full([](veskarn_core::fsx::Step step, std::string_view name) {
        // Returns an error number for this one step and file, and 0 lets all others pass. The
        // fault is set up after record(), which writes the same file.
        return step == veskarn_core::fsx::Step::Create && name == "installed.json.part" ? ENOSPC : 0;
    });
    // `kept` is false because A has already been moved when the write fails. The cause names no
    // folder, unlike a refused move.
    EXPECT_EQ(addons::uninstall(context(), {1, "A", {"A"}}),
              std::unexpected(Outcome::unwritten({install::Cause::disk_full, ENOSPC}, false)));
    EXPECT_TRUE(in_slot("A"));
    EXPECT_EQ(read_file(game() / ".veskarn-ui/installed.json"), before);
}

}  // namespace
