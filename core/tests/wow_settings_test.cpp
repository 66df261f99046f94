/*
 * Exercises copying a player's game settings between accounts and game folders, and undoing such a
 * copy, on real files in temporary folders. The SettingsCopy fixture builds a source and a target;
 * tests make a CopyRequest from it, call ws::copy, compare forever_state() before and after, then
 * run ws::last and ws::undo over the slot and copy.json left behind. Trouble comes in through
 * three doors: an install::Ops whose rename fails, a ScopedFault that sees file-system steps and
 * can answer with an errno, and the callback that says whether the game is closed. The Steps tests
 * repeat copy, roll-back and undo with a fault or a kill at successive steps.
 */
#include "wow_settings.hpp"
#include "fsx.hpp"

#include "json.hpp"
#include "macos.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ws = veskarn_core::wow_settings;
namespace install = veskarn_core::install;
namespace paths = veskarn_core::paths;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::read_file;
using veskarn_test::TempDir;
using veskarn_test::write_file;
using ws::CopyError;
using ws::Part;
namespace fs = std::filesystem;
namespace fsx = veskarn_core::fsx;
using Tree = std::map<std::string, std::string>;

namespace {

const MacPathPolicy policy;
// Milliseconds since the epoch: 1'769'850'300 s is 20484 whole days, which is 2026-01-31, plus
// 32'700 s, which is 09:05:00. Slot names are made from this time in whole seconds, so t0 gives
// settings-20260131T090500Z and t0 + 3000 ends in 090503Z.
constexpr std::int64_t t0 = 1'769'850'300'000;  // 2026-01-31T09:05:00Z

// Three of these four settings count as graphics and travel with Part::Graphics.
// cameraDistanceMaxZoomFactor does not, and is here to show that the target keeps its own value.
// Lines end in a bare \n, unlike the target's.
const char* const source_config =
    "SET farclip \"10000\"\n"
    "SET gxWindow \"0\"\n"
    "SET cameraDistanceMaxZoomFactor \"2.6\"\n"
    "SET Sound_MasterVolume \"0.5\"\n";
// Uses \r\n so that a merge shows whose line ending wins. gxWindow is there to be replaced in
// place, the camera line to be left alone although the source has it too, and locale to survive
// although the source lacks it.
const char* const target_config =
    "SET gxWindow \"1\"\r\n"
    "SET cameraDistanceMaxZoomFactor \"1.0\"\r\n"
    "SET locale \"enUS\"\r\n";

// Builds the paths of one game folder from its root alone and keeps no other state, so a test may
// move, delete or replace what is on disk and still ask for the same paths. The relative paths
// agree with what ws::file_of answers.
struct GameFolder {
    fs::path root;

    fs::path account(std::string_view name) const { return root / "WTF" / "Account" / std::string(name); }
    fs::path config() const { return root / "WTF" / "Config.wtf"; }
    fs::path binds(std::string_view acc) const { return account(acc) / "bindings-cache.wtf"; }
    fs::path options(std::string_view acc) const { return account(acc) / "config-cache.wtf"; }
    // Holds one slot folder for each copy made into this game folder, so a copy is recorded beside
    // its target and not beside its source.
    fs::path backups() const { return root / ".veskarn-ui" / "backups"; }

    // An empty text means that the file is not made at all, which differs from making an empty
    // one. Account 222#2 relies on this: it has a folder but neither settings file, so a copy into
    // it records had = false.
    void add_account(std::string_view name, std::string_view binds_text, std::string_view options_text) const {
        fs::create_directories(account(name));
        if (!binds_text.empty()) write_file(binds(name), binds_text);
        if (!options_text.empty()) write_file(options(name), options_text);
    }
    // Lists whatever is in the backups folder, not just settings slots, so a test also sees a
    // stranger's folder that was kept or a slot that should have gone.
    std::vector<fs::path> slots() const {
        std::vector<fs::path> out;
        // With an error code the iterator of a missing backups folder is simply the end iterator,
        // so the answer is an empty list instead of an exception. Tests call this after refused
        // copies, when the folder may not exist.
        std::error_code ec;
        for (auto& e : fs::directory_iterator(backups(), ec)) out.push_back(e.path());
        // Directory order is unspecified; sorting lets tests compare the whole list. A name sorts
        // before the same name with a suffix, so ...090503Z comes before ...090503Z-1.
        std::sort(out.begin(), out.end());
        return out;
    }
};

ws::GameClosed always_closed() {
    return [] { return true; };
}

// Closed for the first `n` questions, then running.
ws::GameClosed closed_for(int n) {
    // The counter is shared because the callback is held in a copyable function object: a copy
    // made on the way into ws::copy must go on with the same countdown, not start a new one.
    auto left = std::make_shared<int>(n);
    // Compares first and then decrements. With n = 2 the answers are true (2), true (1), false
    // (0), and false from then on; with n = 0 the first question already finds the game running.
    return [left] { return (*left)-- > 0; };
}

// Renames that fail, all attempts, while `failures` lasts, when they land on `victim`.
struct FailingRenames {
    fs::path victim;
    // Counts single rename attempts, not whole operations. A retried rename uses up one for each
    // attempt, so a number below the retry limit tests recovery and a number that reaches it tests
    // giving up.
    int failures = 0;
    int error = EIO;
    install::Ops ops;

    FailingRenames() {
        // The lambda holds a pointer to this object, so victim, failures and error may be changed
        // after ops is handed out, and the object has to outlive each use of ops.
        ops.rename = [this](const fs::path& from, const fs::path& to) {
            if (to == victim && failures > 0) {
                --failures;
                return std::error_code(error, std::generic_category());
            }
            return install::system_ops().rename(from, to);
        };
        // The pauses between retries would only slow the tests down; dropping them leaves the
        // number of attempts as it is.
        ops.sleep = [](std::chrono::milliseconds) {};
    }
    // A copy's lambda would still point at the first object and count down the wrong failures.
    // Declaring this also keeps the compiler from adding a move constructor.
    FailingRenames(const FailingRenames&) = delete;
};

// Two game folders under one temporary directory: retail is the source with two filled accounts,
// forever the target with one filled account and one bare one. The folder goes away with the
// fixture, so each test starts from the same files.
class SettingsCopy : public ::testing::Test {
protected:
    TempDir dir;
    GameFolder retail{dir / "Retail"};
    GameFolder forever{dir / "Forever"};

    void SetUp() override {
        write_file(retail.config(), source_config);
        // The two source accounts differ in their texts, so a test can tell from the target's
        // content alone which copy or which undo was the last to write it.
        retail.add_account("111#1", "retail binds 1", "retail options 1");
        retail.add_account("111#2", "retail binds 2", "retail options 2");
        fs::create_directories(retail.account("111#1") / "Realm" / "Hero");
        write_file(forever.config(), target_config);
        forever.add_account("222#1", "forever binds", "forever options");
        // The bare account makes a copy create files instead of replacing them, and then an undo
        // has to delete them instead of putting old ones back.
        forever.add_account("222#2", "", "");
    }

    // Fills the request in the order of its fields: source name as written to the record, source
    // folder, source account, target folder, target account, parts. Tests change single fields
    // afterwards, for instance from_account to copy from 111#2.
    ws::CopyRequest request(std::vector<Part> parts, std::string to_account = "222#1") const {
        return {"retail", retail.root, "111#1", forever.root, std::move(to_account), std::move(parts)};
    }

    // Every settings file of the target, to compare before and after.
    std::vector<std::string> forever_state() const {
        std::vector<std::string> out;
        // A missing file gives a marker text of its own, so a file that should be absent but was
        // left behind empty still makes the comparison fail. Only content is compared; tests that
        // care about permission bits read them separately.
        for (const auto& p : {forever.config(), forever.binds("222#1"), forever.options("222#1"), forever.binds("222#2"),
                              forever.options("222#2")})
            out.push_back(fs::exists(p) ? read_file(p) : "<none>");
        return out;
    }
};

}  // namespace

// Part ids are matched exactly: the id is "keybinds", so neither "Graphics" nor "bindings" is
// found. The graphics file is the same for each account because it belongs to the whole game
// folder, which is why graphics cannot be copied between two accounts of one folder.
TEST(WowSettingsNames, PartsFilesAndLabels) {
    EXPECT_EQ(ws::part_by_id("graphics"), Part::Graphics);
    EXPECT_FALSE(ws::part_by_id("Graphics"));
    EXPECT_FALSE(ws::part_by_id("bindings"));
    EXPECT_EQ(ws::file_of(Part::Keybinds, "A#1"), "WTF/Account/A#1/bindings-cache.wtf");
    EXPECT_EQ(ws::file_of(Part::Options, "A#1"), "WTF/Account/A#1/config-cache.wtf");
    EXPECT_EQ(ws::file_of(Part::Graphics, "A#1"), "WTF/Config.wtf");
    struct Case {
        const char* name;
        const char* label;
    };
    // A label is made from the digits after the last '#', kept as text: "A#B#12" gives 12 and
    // "#007" keeps its zeros. With nothing after the '#', a non-digit there, or no '#' at all, the
    // name itself is the label.
    for (const auto& c : std::vector<Case>{{"12345678#1", "Account #1"},
                                           {"A#B#12", "Account #12"},
                                           {"#", "#"},
                                           {"Name#", "Name#"},
                                           {"WOW1", "WOW1"},
                                           {"A#1x", "A#1x"},
                                           {"#007", "Account #007"}})
        EXPECT_EQ(ws::label(c.name), c.label) << c.name;
}

// A merge walks the target's lines, replaces the value of graphics settings that the source has
// too, and appends the source's remaining graphics settings. A single \r\n in the target makes the
// whole result \r\n, and a last line without an ending gets one.
TEST(WowSettingsMerge, GraphicsLinesMerge) {
    struct Case {
        const char* what;
        const char* target;
        const char* source;
        const char* expected;
    };
    // A line is a setting only in the form SET name "value", with SET in capitals and the quotes
    // closed. That is why SET farclip 500 does not stop farclip "800" from being appended, and why
    // a source line with an unclosed quote is dropped. Where a source key repeats, as with maxFPS
    // 60 and then 144, the value is 144 at the place of the first. In the prefix case Sound_ is
    // copied but sound_x is not, and RAID is copied but RaidY is not.
    const std::vector<Case> cases = {
        {"replaced in place, crlf throughout", "SET a \"1\"\nSET gxWindow \"1\"\r\nSET b \"2\"", "SET gxWindow \"0\"\r\n",
         "SET a \"1\"\r\nSET gxWindow \"0\"\r\nSET b \"2\"\r\n"},
        {"unquoted target line is plain text; source line appended", "SET farclip 500\n", "SET farclip \"800\"\n",
         "SET farclip 500\nSET farclip \"800\"\n"},
        {"repeated source key: last value, first position", "X\n", "SET maxFPS \"60\"\nSET vsync \"1\"\nSET maxFPS \"144\"\n",
         "X\nSET maxFPS \"144\"\nSET vsync \"1\"\n"},
        {"non-graphics source settings are never copied", "SET cameraDistanceMaxZoomFactor \"1\"\n",
         "SET cameraDistanceMaxZoomFactor \"2.6\"\nSET graphicsQuality \"9\"\n",
         "SET cameraDistanceMaxZoomFactor \"1\"\nSET graphicsQuality \"9\"\n"},
        {"prefixes and exact prefix keys", "", "SET RAID \"1\"\nSET raidGraphicsX \"2\"\nSET Sound_ \"3\"\nSET sound_x \"4\"\nSET RaidY \"5\"\n",
         "SET RAID \"1\"\nSET raidGraphicsX \"2\"\nSET Sound_ \"3\"\n"},
        {"names are case-sensitive", "", "SET FarClip \"1\"\nSET farclip \"2\"\n", "SET farclip \"2\"\n"},
        {"a target graphics key not in the source stays", "SET SSAO \"1\"\n", "SET vsync \"0\"\n",
         "SET SSAO \"1\"\nSET vsync \"0\"\n"},
        {"lone carriage return stays in its line", "a\rb\nc", "", "a\rb\nc\n"},
        {"malformed setting lines are plain text", "SET gxWindow\nset gxWindow \"1\"\n", "SET gxWindow \"0\"\nSET vsync \"1",
         "SET gxWindow\nset gxWindow \"1\"\nSET gxWindow \"0\"\n"},
        {"a target setting of the key blocks appending even when unquoted in source",
         "SET Gamma \"1\"\n", "SET Gamma 2\n", "SET Gamma \"1\"\n"},
        {"empty texts", "", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::merge_graphics(c.target, c.source), c.expected) << c.what;
}

// What counts as an account is a real folder, with a name that can be used, that is not the
// saved-variables folder in whatever letter case. The file, the link, the name with the byte FF
// and SAVEDVARIABLES are each left out, so three of the seven entries remain.
TEST_F(SettingsCopy, ListsAccounts) {
    fs::create_directories(forever.account("SAVEDVARIABLES"));
    write_file(forever.account("zfile"), "not a folder");
    fs::create_directory_symlink(forever.account("222#1"), forever.account("linked"));
    fs::create_directories(forever.account("bad\xFFname"));
    // Characters are the real folders two levels down: One, Two and Three make 3. The text file,
    // the link beside Three and the folder under SavedVariables must not add to that.
    fs::create_directories(forever.account("222#1") / "Realm A" / "One");
    fs::create_directories(forever.account("222#1") / "Realm A" / "Two");
    write_file(forever.account("222#1") / "Realm A" / "file.txt", "x");
    fs::create_directories(forever.account("222#1") / "Realm B" / "Three");
    fs::create_directory_symlink(forever.account("222#1") / "Realm B" / "Three", forever.account("222#1") / "Realm B" / "Link");
    fs::create_directories(forever.account("222#1") / "SavedVariables" / "NotACharacter");
    // The size limit is inclusive: the bindings file of exactly max_settings_file bytes is usable,
    // while the options file with one byte more is reported as if it were not there. Hence true
    // and false for 0#1 below.
    write_file(forever.account("0#1") / "bindings-cache.wtf", std::string(ws::max_settings_file, 'b'));
    write_file(forever.account("0#1") / "config-cache.wtf", std::string(ws::max_settings_file + 1, 'o'));

    auto list = ws::accounts(forever.root, policy);
    ASSERT_EQ(list.size(), 3u);
    // The list comes sorted by name, so it can be checked by index. The fields are the name, the
    // number of characters, and whether a usable bindings file and a usable options file exist.
    EXPECT_EQ(list[0], (ws::Account{"0#1", 0, true, false}));
    EXPECT_EQ(list[1], (ws::Account{"222#1", 3, true, true}));
    EXPECT_EQ(list[2], (ws::Account{"222#2", 0, false, false}));
    EXPECT_EQ(list[1].label(), "Account #1");

    EXPECT_TRUE(ws::accounts(dir / "nowhere", policy).empty());
    EXPECT_TRUE(ws::has_config(forever.root, policy));
    // has_config asks for a config that could really be used: an empty one does not count, and
    // neither does a link, even though this link leads to a good file in the other game folder.
    write_file(forever.config(), "");
    EXPECT_FALSE(ws::has_config(forever.root, policy));
    fs::remove(forever.config());
    fs::create_symlink(retail.config(), forever.config());
    EXPECT_FALSE(ws::has_config(forever.root, policy));
}

// The whole round trip on files that already existed: copy, look at the slot and its record, undo,
// and find that the same copy cannot be undone twice.
TEST_F(SettingsCopy, CopiesAndUndoes) {
    // An unusual mode, so that the check on the saved file below can tell a preserved mode from a
    // default one.
    fs::permissions(forever.binds("222#1"), fs::perms(0640));
    const auto before = forever_state();
    // Parts are given out of order and with Options twice. The answer has each once, in the fixed
    // order keybinds, graphics, options, and that is also the order in which the files are
    // replaced and recorded.
    auto copied = ws::copy(request({Part::Options, Part::Graphics, Part::Keybinds, Part::Options}), always_closed(),
                           policy, t0);
    ASSERT_TRUE(copied) << static_cast<int>(copied.error().kind);
    EXPECT_EQ(copied->parts, (std::vector<Part>{Part::Keybinds, Part::Graphics, Part::Options}));
    EXPECT_EQ(copied->slot, forever.backups() / "settings-20260131T090500Z");
    // The flag says whether the target had the file before the copy. Undo depends on it: true
    // means put the saved file back, false means delete what the copy made.
    EXPECT_EQ(copied->files, (std::vector<std::pair<std::string, bool>>{{"WTF/Account/222#1/bindings-cache.wtf", true},
                                                                        {"WTF/Config.wtf", true},
                                                                        {"WTF/Account/222#1/config-cache.wtf", true}}));

    EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 1");
    EXPECT_EQ(read_file(forever.options("222#1")), "retail options 1");
    // gxWindow is changed where it stands, the camera line keeps 1.0, locale stays, and farclip
    // and Sound_MasterVolume are appended in the source's order, all with the target's \r\n.
    EXPECT_EQ(read_file(forever.config()),
              "SET gxWindow \"0\"\r\nSET cameraDistanceMaxZoomFactor \"1.0\"\r\nSET locale \"enUS\"\r\n"
              "SET farclip \"10000\"\r\nSET Sound_MasterVolume \"0.5\"\r\n");
    // The old files are in the slot, with their permission bits.
    EXPECT_EQ(read_file(copied->slot / "WTF/Account/222#1/bindings-cache.wtf"), "forever binds");
    EXPECT_EQ(fs::status(copied->slot / "WTF/Account/222#1/bindings-cache.wtf").permissions(), fs::perms(0640));
    EXPECT_EQ(read_file(copied->slot / "WTF/Config.wtf"), target_config);
    // The record is compared byte for byte, with its keys in alphabetical order. A new field or a
    // changed spelling in the format shows up here first.
    EXPECT_EQ(read_file(copied->slot / "copy.json"),
              R"({"account":"222#1","at":1769850300000,"files":[{"had":true,"path":"WTF/Account/222#1/bindings-cache.wtf"},)"
              R"({"had":true,"path":"WTF/Config.wtf"},{"had":true,"path":"WTF/Account/222#1/config-cache.wtf"}],)"
              R"("from":"retail","fromAccount":"111#1","parts":["keybinds","graphics","options"],"undone":false})");
    EXPECT_EQ(ws::last(forever.root, policy), copied.value());

    auto undone = ws::undo(forever.root, always_closed(), policy);
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone, *copied);
    // Undo rewrites the settings but keeps the slot; it marks the copy as done with by turning
    // "undone" to true. ws::last skips such a record, so the next undo finds nothing and cannot
    // put the old files back over newer ones.
    EXPECT_EQ(forever_state(), before);
    EXPECT_TRUE(fs::exists(copied->slot));
    EXPECT_NE(read_file(copied->slot / "copy.json").find("\"undone\":true"), std::string::npos);
    EXPECT_FALSE(ws::last(forever.root, policy));
    auto again = ws::undo(forever.root, always_closed(), policy);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, CopyError::Kind::NothingToUndo);
}

// With no earlier file there is nothing to save, so the record carries had = false for both and
// undo deletes the two files.
TEST_F(SettingsCopy, NewFilesAreRemovedByUndo) {
    auto copied = ws::copy(request({Part::Keybinds, Part::Options}, "222#2"), always_closed(), policy, t0);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->files, (std::vector<std::pair<std::string, bool>>{{"WTF/Account/222#2/bindings-cache.wtf", false},
                                                                        {"WTF/Account/222#2/config-cache.wtf", false}}));
    EXPECT_EQ(read_file(forever.options("222#2")), "retail options 1");
    ASSERT_TRUE(ws::undo(forever.root, always_closed(), policy));
    EXPECT_FALSE(fs::exists(forever.binds("222#2")));
    EXPECT_FALSE(fs::exists(forever.options("222#2")));
}

// A file the copy made is removed by the undo on the disk too before the record says undone: when
// its folder cannot be flushed, the undo fails and the copy stays to be undone.
TEST_F(SettingsCopy, AnUndoWhoseRemovalCannotBeFlushedIsNotDone) {
    auto copied = ws::copy(request({Part::Keybinds}, "222#2"), always_closed(), policy, t0);
    ASSERT_TRUE(copied);
    // The folder is identified by inode and device because the hook gets an open descriptor, not a
    // path. Inode numbers are unique only within one file system, so both have to match.
    struct stat account {};
    ASSERT_EQ(::lstat(forever.account("222#2").c_str(), &account), 0);
    int refused = 0;
    {
        // Refuses the flush of this one folder and lets other steps pass. Flushes of the slot or
        // the work folder still succeed, so the failure can come only from the step that makes the
        // removal lasting.
        fsx::ScopedFault refuse([&](fsx::Step step, std::string_view, int fd) {
            struct stat st {};
            if (step != fsx::Step::DirFsync || ::fstat(fd, &st) != 0 || st.st_ino != account.st_ino ||
                st.st_dev != account.st_dev)
                return 0;
            ++refused;
            return EIO;
        });
        auto undone = ws::undo(forever.root, always_closed(), policy);
        ASSERT_FALSE(undone);
        EXPECT_EQ(undone.error().install->kind, install::InstallError::Kind::NotRestored);
    }
    // One refusal proves that the flush was really tried; had undo skipped it, the fault would
    // never have been met. The fault ended with the block above, so the second undo runs on a
    // healthy disk.
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(ws::last(forever.root, policy), copied.value());
    ASSERT_TRUE(ws::undo(forever.root, always_closed(), policy));
    EXPECT_FALSE(fs::exists(forever.binds("222#2")));
}

// Undo works like a stack. The second copy's slot holds "retail binds 1", the first one's "forever
// binds", so two undos go back through them in that order and a third finds nothing.
TEST_F(SettingsCopy, TwoCopiesTwoUndos) {
    ASSERT_TRUE(ws::copy(request({Part::Keybinds}), always_closed(), policy, t0));
    auto second = request({Part::Keybinds});
    second.from_account = "111#2";
    // One second later, so the two copies differ in time as well as in slot name and their order
    // is clear.
    ASSERT_TRUE(ws::copy(second, always_closed(), policy, t0 + 1000));
    EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 2");
    ASSERT_TRUE(ws::undo(forever.root, always_closed(), policy));
    EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 1");
    ASSERT_TRUE(ws::undo(forever.root, always_closed(), policy));
    EXPECT_EQ(read_file(forever.binds("222#1")), "forever binds");
    EXPECT_EQ(ws::undo(forever.root, always_closed(), policy).error().kind, CopyError::Kind::NothingToUndo);
}

// The first file has already been replaced when the game is seen running, so this tests a
// roll-back and not merely an early refusal. For 222#1 the old file must come back; for 222#2 the
// new one must go.
TEST_F(SettingsCopy, GameStartingDuringTheCopyRollsBack) {
    struct Case {
        const char* account;
        bool first_existed;
    };
    for (const auto& c : std::vector<Case>{{"222#1", true}, {"222#2", false}}) {
        const auto before = forever_state();
        // Asked after reading, before the first file, before the second file: running at the third.
        auto copied = ws::copy(request({Part::Keybinds, Part::Options}, c.account), closed_for(2), policy, t0);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind, CopyError::Kind::GameOpen);
        EXPECT_EQ(forever_state(), before) << c.account;
        EXPECT_EQ(fs::exists(forever.binds(c.account)), c.first_existed);
        // A copy that was fully rolled back removes its slot too. Otherwise ws::last would offer
        // an undo for a copy that never took place.
        EXPECT_TRUE(forever.slots().empty());
        EXPECT_FALSE(ws::last(forever.root, policy));
    }
    // Running already when the reading is done: no slot is made.
    fs::remove_all(forever.root / ".veskarn-ui");
    EXPECT_EQ(ws::copy(request({Part::Keybinds}), closed_for(0), policy, t0).error().kind, CopyError::Kind::GameOpen);
    EXPECT_FALSE(fs::exists(forever.root / ".veskarn-ui"));
}

TEST_F(SettingsCopy, FailureAtEachReplacementRollsBack) {
    // Listed in the order of replacement, so the three rounds fail with none, one and two files
    // already replaced and therefore to be put back.
    const std::vector<fs::path> victims = {forever.binds("222#1"), forever.config(), forever.options("222#1")};
    for (std::size_t i = 0; i < victims.size(); ++i) {
        const auto before = forever_state();
        FailingRenames renames;
        renames.victim = victims[i];
        renames.failures = 9;  // every attempt of the one retried rename
        renames.error = ENOSPC;
        auto copied = ws::copy(request({Part::Keybinds, Part::Graphics, Part::Options}), always_closed(), policy, t0,
                               renames.ops);
        ASSERT_FALSE(copied) << i;
        ASSERT_EQ(copied.error().kind, CopyError::Kind::Install);
        // The caller is told the first cause, a full disk, and not that something could not be
        // restored: the roll-back worked, and Kind::Io here means that the target is as it was.
        EXPECT_EQ(copied.error().install->kind, install::InstallError::Kind::Io);
        EXPECT_EQ(ws::cause(*copied.error().install), install::Cause::disk_full);
        EXPECT_EQ(forever_state(), before) << i;
        EXPECT_TRUE(forever.slots().empty()) << i;
        // Appends ".part" to a copy of the path, giving for instance Config.wtf.part. A failed
        // replacement must not leave its half-way file beside the settings.
        EXPECT_FALSE(fs::exists(fs::path(victims[i]) += ".part")) << i;
    }
}

// The backup copies and the slot's folders are synced before the first original is replaced: a
// failure of any of those syncs stops the copy with every original untouched.
TEST_F(SettingsCopy, BackupsAreOnDiskBeforeTheFirstReplacement) {
    const auto before = forever_state();
    for (fsx::Step failing : {fsx::Step::Fsync, fsx::Step::DirFsync}) {
        std::vector<std::string> renamed;
        bool failed_once = false;
        // Fails only the first step of the chosen kind, so the clean-up after it meets a working
        // disk. Rename names are noted as well, because an unchanged target alone could also come
        // from a replacement that was rolled back.
        fsx::ScopedFault fault([&](fsx::Step step, std::string_view name) {
            if (step == fsx::Step::Rename) renamed.emplace_back(name);
            if (step != failing || failed_once) return 0;
            failed_once = true;
            return EIO;
        });
        auto copied = ws::copy(request({Part::Keybinds, Part::Graphics, Part::Options}), always_closed(), policy, t0);
        ASSERT_FALSE(copied);
        ASSERT_EQ(copied.error().kind, CopyError::Kind::Install);
        EXPECT_EQ(copied.error().install->code(), EIO);
        EXPECT_EQ(forever_state(), before);
        // No rename may have been tried: the old contents have to be on disk in the slot before an
        // original is overwritten, or a crash in between could lose both.
        EXPECT_TRUE(renamed.empty());
    }
}

// Whoever may write the game folder may put a link in place of the work folder, its backups
// folder, the copy's slot or its record while a copy or an undo runs: the record is still written,
// and the saved files read, in the slot that was reached when the work folder was checked, and
// nothing is written or read through the link.
TEST_F(SettingsCopy, ALinkPlantedOnTheWayToTheRecordIsNotFollowed) {
    const fs::path work = forever.root / ".veskarn-ui", backups = work / "backups",
                   slot = backups / "settings-20260131T090500Z";
    struct Case {
        const char* what;
        fs::path replaced;   // what the link takes the place of
        fs::path real_slot;  // where the slot is afterwards
    };
    const std::vector<Case> cases = {
        {"the work folder", work, forever.root / "moved-aside/backups/settings-20260131T090500Z"},
        {"the backups folder", backups, work / "moved-aside/settings-20260131T090500Z"},
        {"the slot", slot, backups / "moved-aside"},
        {"the record", slot / "copy.json", slot},
    };
    const fs::path planted = dir / "planted";
    // The folder moved aside and a copy of it put where the link leads, every file in it saying
    // "planted"; a record is replaced by a link to a file of its own.
    auto plant = [&](const Case& c) {
        // During a copy the record need not exist yet; fs::remove of a missing path is no error,
        // so the same code serves both halves of the test.
        if (c.replaced.filename() == "copy.json") {
            write_file(planted, "planted");
            fs::remove(c.replaced);
            fs::create_symlink(planted, c.replaced);
            return;
        }
        // Copied before the original is moved away, so each file name exists on both sides. The
        // texts are then overwritten, which makes a read through the link visible in the restored
        // settings.
        fs::copy(c.replaced, planted, fs::copy_options::recursive);
        for (const auto& e : fs::recursive_directory_iterator(planted))
            if (e.is_regular_file()) write_file(e.path(), "planted");
        fs::rename(c.replaced, c.replaced.parent_path() / "moved-aside");
        fs::create_directory_symlink(planted, c.replaced);
    };
    auto planted_state = [&] {
        // For a folder this is the tree of names and contents, so a file added through the link
        // shows as well as a changed one. For a record it is one entry with an empty name that
        // holds the text.
        return fs::is_directory(planted) ? veskarn_test::tree(planted) : Tree{{"", read_file(planted)}};
    };
    const auto untouched = forever_state();
    for (const bool undoing : {false, true})
        for (const Case& c : cases) {
            const std::string what = std::string(undoing ? "undo, " : "copy, ") + c.what;
            // The work folder and what was moved aside within it go together, but when the work
            // folder itself was replaced its real copy lies in the game folder and has to be
            // removed separately.
            fs::remove_all(work);
            fs::remove_all(forever.root / "moved-aside");
            fs::remove_all(planted);
            write_file(forever.binds("222#1"), "forever binds");
            write_file(forever.options("222#1"), "forever options");
            // Config.wtf is not reset because neither part chosen here touches it; this check
            // would catch it if that changed.
            ASSERT_EQ(forever_state(), untouched);
            const ws::CopyRequest r = request({Part::Keybinds, Part::Options});
            Tree seen;
            if (!undoing) {
                // Once the slot is made and before its record is written: its folders are synced.
                bool done = false;
                fsx::ScopedFault fault([&](fsx::Step step, std::string_view) {
                    // is_directory follows links, so the link test is needed to be sure that the
                    // real slot exists. The done flag keeps later folder syncs from planting a
                    // second time over the link.
                    if (step == fsx::Step::DirFsync && !done && fs::is_directory(slot) && !fs::is_symlink(slot)) {
                        done = true;
                        plant(c);
                        seen = planted_state();
                    }
                    return 0;
                });
                auto copied = ws::copy(r, always_closed(), policy, t0);
                ASSERT_TRUE(copied) << what;
                // Without this the case would pass even if the hook had never fired and nothing
                // had been planted.
                ASSERT_TRUE(done) << what;
                EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 1") << what;
                EXPECT_NE(read_file(c.real_slot / "copy.json").find("\"undone\":false"), std::string::npos) << what;
            } else {
                ASSERT_TRUE(ws::copy(r, always_closed(), policy, t0)) << what;
                // The undo has found its record when it asks whether the game runs.
                auto undone = ws::undo(forever.root, [&] {
                    plant(c);
                    seen = planted_state();
                    return true;
                }, policy);
                ASSERT_TRUE(undone) << what;
                EXPECT_EQ(forever_state(), untouched) << what;
                EXPECT_NE(read_file(c.real_slot / "copy.json").find("\"undone\":true"), std::string::npos) << what;
            }
            // The record must be a file of its own inside the real slot, and the planted side must
            // look as it did right after planting, which covers both a changed file and a new one.
            EXPECT_FALSE(fs::is_symlink(c.real_slot / "copy.json")) << what;
            EXPECT_EQ(planted_state(), seen) << what;
        }
}

// Another local user who could write at some level of the work folder (its backups folder open to
// them, a slot, a record, a saved folder or file of theirs or open to their writes) plants there
// the newest copy: its record and saved files are never used. An undo never writes their bindings
// into the account, nor deletes Config.wtf on their record's word; what the undo finds planted in
// the backups folder or as a slot is set aside unread, and the player's own copy is undone instead
// where one is left. A view only leaves it unused.
TEST_F(SettingsCopy, NothingAnotherUserCouldWriteIsRestoredFrom) {
    // Needs a second account to act as; where the machine cannot offer one, the test is skipped
    // with the reason and not failed.
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    const fs::path work = forever.root / ".veskarn-ui";
    const std::string theirs = "their binds";
    const std::string binds = "WTF/Account/222#1/bindings-cache.wtf";
    auto record = [](std::string_view part, std::string_view file, bool had) {
        // Dated 2100-01-01 in milliseconds, far later than t0, so this record would win as the
        // newest copy if it were considered at all. With had = false it would make an undo delete
        // the named file.
        return R"({"account":"222#1","at":4102444800000,"files":[{"had":)" + std::string(had ? "true" : "false") +
               R"(,"path":")" + std::string(file) + R"("}],"from":"retail","fromAccount":"111#1","parts":[")" +
               std::string(part) + R"("],"undone":false})";
    };
    auto chown_other = [](const fs::path& p) {
        // lchown changes the entry itself and does not follow a link. An ASSERT inside a lambda
        // leaves only the lambda, which is why the loop looks at HasFailure() after planting.
        ASSERT_EQ(::lchown(p.c_str(), veskarn_test::other_uid(), veskarn_test::other_gid()), 0) << p;
    };
    // A slot with a record and one saved file, made by the other user in the backups folder.
    const fs::path scratch = dir / "scratch";
    // Built in a scratch folder first and then copied by a process of the other user, so the
    // planted files really belong to them, as they would if that user had made them there.
    auto plant_as_other_user = [&](const std::string& text, bool saved) {
        const fs::path slot = scratch / "settings-21000101T000000Z";
        fs::remove_all(scratch);
        write_file(slot / "copy.json", text);
        if (saved) write_file(slot / binds, theirs);
        // The other user has to be able to read the scratch files and enter their folders for cp
        // to work, whatever mask the test was started with.
        for (const auto& e : fs::recursive_directory_iterator(scratch))
            fs::permissions(e.path(), fs::perms(e.is_directory() ? 0755 : 0644));
        fs::permissions(scratch, fs::perms(0755));
        ASSERT_EQ(veskarn_test::as_other_user({"cp", "-r", slot.string(), (forever.backups() / slot.filename()).string()}), 0)
            << "the other user could not write in the backups folder";
    };
    enum class Then { NothingToUndo, FirstCopyUndone, NotRestored };
    struct Case {
        const char* what;
        std::function<void(const fs::path& newest)> plant;  // the newest slot: the second copy's
        Then then;
    };
    const std::vector<Case> cases = {
        {"backups open to all, a slot of theirs",
         [&](const fs::path&) {
             fs::permissions(forever.backups(), fs::perms(0777));
             plant_as_other_user(record("keybinds", binds, true), true);
         },
         Then::NothingToUndo},
        {"backups open to their group, a slot of theirs",
         [&](const fs::path&) {
             // Passing -1 as the user leaves the owner as it is and changes only the group. With
             // 0775 the other user can then write through the group, a path that a check for
             // world-writable folders alone would miss.
             ASSERT_EQ(::chown(forever.backups().c_str(), static_cast<uid_t>(-1), veskarn_test::other_gid()), 0);
             fs::permissions(forever.backups(), fs::perms(0775));
             plant_as_other_user(record("keybinds", binds, true), true);
         },
         Then::NothingToUndo},
        {"backups open to all, a record of theirs that says the copy made Config.wtf",
         [&](const fs::path&) {
             fs::permissions(forever.backups(), fs::perms(0777));
             plant_as_other_user(record("graphics", "WTF/Config.wtf", false), false);
         },
         Then::NothingToUndo},
        {"a slot of theirs",
         [&](const fs::path& newest) {
             // The saved text is changed as well as the owner, so a restore from this slot would
             // show up as "their binds" in the account.
             write_file(newest / binds, theirs);
             for (const auto& e : fs::recursive_directory_iterator(newest)) chown_other(e.path());
             chown_other(newest);
         },
         Then::FirstCopyUndone},
        {"a slot open to all",
         [&](const fs::path& newest) {
             write_file(newest / binds, theirs);
             fs::permissions(newest, fs::perms(0777));
         },
         Then::FirstCopyUndone},
        {"a record of theirs", [&](const fs::path& newest) { chown_other(newest / "copy.json"); }, Then::FirstCopyUndone},
        {"a record open to all",
         [&](const fs::path& newest) { fs::permissions(newest / "copy.json", fs::perms(0666)); }, Then::FirstCopyUndone},
        {"a saved folder of theirs",
         [&](const fs::path& newest) {
             write_file(newest / binds, theirs);
             chown_other(newest / "WTF");
         },
         Then::NotRestored},
        {"a saved folder open to all",
         [&](const fs::path& newest) {
             write_file(newest / binds, theirs);
             fs::permissions(newest / "WTF/Account/222#1", fs::perms(0777));
         },
         Then::NotRestored},
        {"a saved file of theirs",
         [&](const fs::path& newest) {
             write_file(newest / binds, theirs);
             chown_other(newest / binds);
         },
         Then::NotRestored},
        {"a saved file open to all",
         [&](const fs::path& newest) {
             write_file(newest / binds, theirs);
             fs::permissions(newest / binds, fs::perms(0666));
         },
         Then::NotRestored},
    };
    // The other user has to be able to pass through the temporary directory to reach both the
    // scratch folder and the game folder.
    fs::permissions(dir.path(), fs::perms(0755));
    for (const Case& c : cases) {
        fs::remove_all(work);
        write_file(forever.binds("222#1"), "forever binds");
        const auto config = read_file(forever.config());
        // Two copies by the player: the first saved "forever binds", the second "retail binds 1".
        // Passing over the second therefore gives "forever binds", while a failed or empty undo
        // leaves "retail binds 2" in place.
        auto first = ws::copy(request({Part::Keybinds}), always_closed(), policy, t0);
        ASSERT_TRUE(first) << c.what;
        auto second_request = request({Part::Keybinds});
        second_request.from_account = "111#2";
        auto second = ws::copy(second_request, always_closed(), policy, t0 + 1000);
        ASSERT_TRUE(second) << c.what;
        // Lets the other user enter the work folder without writing in it, so each case opens just
        // the one level that it is about.
        fs::permissions(work, fs::perms(0755));
        c.plant(second->slot);
        if (HasFailure()) return;
        const auto planted = veskarn_test::tree(work);

        // A view uses nothing planted, and changes nothing.
        const auto seen = ws::last(forever.root, policy);
        // The view may show nothing or one of the player's own copies. The planted record's time
        // lies in 2100, so comparing with the second copy's time is enough to tell it apart.
        EXPECT_TRUE(!seen || seen->at <= second->at) << c.what << ": the view shows the planted copy";
        EXPECT_EQ(veskarn_test::tree(work), planted) << c.what << ": the view changed the work folder";

        auto undone = ws::undo(forever.root, always_closed(), policy);
        // Checked for each outcome, before looking at which one came: their text has not reached
        // the account and Config.wtf still has its content, even when their record says that the
        // copy had created it.
        EXPECT_NE(read_file(forever.binds("222#1")), theirs) << c.what;
        EXPECT_EQ(read_file(forever.config()), config) << c.what;
        switch (c.then) {
            case Then::NothingToUndo:
                ASSERT_FALSE(undone) << c.what;
                EXPECT_EQ(undone.error().kind, CopyError::Kind::NothingToUndo) << c.what;
                EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 2") << c.what;
                // The player's own two slots lay in that folder too and go aside with it, which is
                // why there is nothing left to undo here.
                EXPECT_TRUE(fs::is_directory(work / "backups.rejected")) << c.what << ": not set aside";
                break;
            case Then::FirstCopyUndone:
                ASSERT_TRUE(undone) << c.what;
                // The undo goes on to the next older copy and reports that one, so the caller does
                // not believe that the newest copy was taken back.
                EXPECT_EQ(*undone, *first) << c.what;
                EXPECT_EQ(read_file(forever.binds("222#1")), "forever binds") << c.what;
                break;
            case Then::NotRestored:
                ASSERT_FALSE(undone) << c.what;
                // The record itself could be used, so the copy is still the one to undo, but its
                // saved file could not; the undo fails and does not go on to the older copy.
                EXPECT_EQ(undone.error().install->kind, install::InstallError::Kind::NotRestored) << c.what;
                EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 2") << c.what;
                break;
        }
        // A copy after it makes its slot and record where only the player may write.
        auto third = ws::copy(request({Part::Keybinds}), always_closed(), policy, t0 + 2000);
        ASSERT_TRUE(third) << c.what;
        // The next copy works after each outcome and is the one offered for undo. Its slot holds
        // nothing owned by the other user, and the backups folder, if it was opened to others, is
        // closed to 0700 again.
        EXPECT_EQ(ws::last(forever.root, policy), *third) << c.what;
        EXPECT_EQ(veskarn_test::owned_by_other_user(third->slot), std::vector<fs::path>{}) << c.what;
        EXPECT_EQ(fs::status(forever.backups()).permissions(), fs::perms(0700)) << c.what;
    }
}

// What a copy saves, it can restore from, whatever the file-creation mask and the permission bits
// of the file it saves: the slot, its folders and its record are this user's alone, and a saved
// copy keeps the file's bits but others' writes.
TEST_F(SettingsCopy, WhatACopySavesIsTheUsersAloneWhateverTheMask) {
    struct Case {
        mode_t mask;
        mode_t original;
        mode_t saved;
    };
    // The saved mode is the original without group and other write bits: 0664 & ~022 is 0644, 0666
    // becomes 0644, and 0640 is unchanged. A mask of 0 takes nothing away, so a correct result
    // there comes from the code and not from the process's mask.
    for (const Case& c : std::vector<Case>{{0, 0644, 0644}, {0, 0664, 0644}, {022, 0666, 0644}, {002, 0640, 0640}}) {
        std::ostringstream said;
        said << std::oct << "mask " << c.mask << ", file " << c.original;
        const std::string what = said.str();
        fs::remove_all(forever.root / ".veskarn-ui");
        write_file(forever.binds("222#1"), "forever binds");
        fs::permissions(forever.binds("222#1"), fs::perms(c.original));
        const auto before = forever_state();
        // The mask belongs to the whole process, so it is put back straight after the copy and
        // before an assertion can leave the test.
        const mode_t mask = ::umask(c.mask);
        auto copied = ws::copy(request({Part::Keybinds, Part::Options}), always_closed(), policy, t0);
        ::umask(mask);
        ASSERT_TRUE(copied) << what;
        struct stat saved {};
        ASSERT_EQ(::lstat((copied->slot / "WTF/Account/222#1/bindings-cache.wtf").c_str(), &saved), 0) << what;
        // 07777 drops the file-type bits that st_mode also carries, so that only permission bits
        // are compared.
        EXPECT_EQ(saved.st_mode & 07777, c.saved) << what;
        auto undone = ws::undo(forever.root, always_closed(), policy);
        ASSERT_TRUE(undone) << what;
        EXPECT_EQ(forever_state(), before) << what;
    }
}

// A copy and its undo never open the player's settings files to writes they did not allow, under
// any file-creation mask: the file the copy writes and the one undo puts back allow no one a
// write the original refused.
TEST_F(SettingsCopy, NeitherCopyNorUndoOpensAFileToWritesItRefused) {
    struct Case {
        mode_t mask;
        mode_t original;
    };
    const auto mode_of = [](const fs::path& p) {
        struct stat st {};
        // A file that cannot be examined counts as having every bit set, so a missing file fails
        // the check: 07777 & ~0644 leaves 07133, not 0.
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t{07777};
    };
    for (const Case& c : std::vector<Case>{{0, 0644}, {0, 0664}, {0, 0600}, {002, 0640}, {022, 0600}}) {
        std::ostringstream said;
        said << std::oct << "mask " << c.mask << ", file " << c.original;
        const std::string what = said.str();
        fs::remove_all(forever.root / ".veskarn-ui");
        write_file(forever.binds("222#1"), "forever binds");
        write_file(forever.config(), target_config);
        for (const fs::path& p : {forever.binds("222#1"), forever.config()}) fs::permissions(p, fs::perms(c.original));
        const mode_t mask = ::umask(c.mask);
        auto copied = ws::copy(request({Part::Keybinds, Part::Graphics}), always_closed(), policy, t0);
        ::umask(mask);
        ASSERT_TRUE(copied) << what;
        // Bits that the original did not have must come to 0. For an original of 0640, a result of
        // 0644 leaves 04 and fails, while 0600 leaves 0 and passes: losing a permission is
        // allowed, gaining one is not.
        for (const fs::path& p : {forever.binds("222#1"), forever.config()})
            EXPECT_EQ(mode_of(p) & ~c.original, 0u) << what << ": copied " << p << " is " << std::oct << mode_of(p);
        ::umask(c.mask);
        // The undo runs under the same mask as the copy, since it too may create files and a mask
        // of 0 would let a wide default mode through.
        auto undone = ws::undo(forever.root, always_closed(), policy);
        ::umask(mask);
        ASSERT_TRUE(undone) << what;
        for (const fs::path& p : {forever.binds("222#1"), forever.config()})
            EXPECT_EQ(mode_of(p) & ~c.original, 0u) << what << ": undone " << p << " is " << std::oct << mode_of(p);
    }
}

// The copy just made is never pruned, whatever its name says of the clock: what it replaced stays
// in its slot, for undo (which takes copies back in the order of their times).
TEST_F(SettingsCopy, TheCopyJustMadeIsKeptWhenTheClockWentBack) {
    ASSERT_TRUE(ws::copy(request({Part::Keybinds}), always_closed(), policy, t0 + 2000));
    auto second = request({Part::Keybinds});
    second.from_account = "111#2";
    ASSERT_TRUE(ws::copy(second, always_closed(), policy, t0 + 1000));
    EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 2");
    auto third = ws::copy(request({Part::Keybinds}), always_closed(), policy, t0);
    ASSERT_TRUE(third);
    EXPECT_EQ(forever.slots().size(), 2u);
    // The other slot that was kept has a later time and so is undone first. The second undo
    // reaches the third copy and puts back "retail binds 2", the text that copy had replaced.
    ASSERT_TRUE(ws::undo(forever.root, always_closed(), policy));
    auto undone = ws::undo(forever.root, always_closed(), policy);
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone, *third);
    EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 2");
}

// A copy whose backups folder another user could write in makes its slot in a fresh one of the
// player's alone, the other folder set aside unread.
TEST_F(SettingsCopy, ACopyNeverSavesIntoABackupsFolderOthersMayWrite) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    const fs::path work = forever.root / ".veskarn-ui";
    // A slot that was there beforehand, dated 2100 so that it would count as the newest. Its
    // record is not even JSON, which fits with the folder being moved aside as a whole and not
    // looked into.
    fs::create_directories(forever.backups() / "settings-21000101T000000Z");
    write_file(forever.backups() / "settings-21000101T000000Z" / "copy.json", "theirs");
    fs::permissions(work, fs::perms(0755));
    fs::permissions(forever.backups(), fs::perms(0777));
    auto copied = ws::copy(request({Part::Keybinds}), always_closed(), policy, t0);
    ASSERT_TRUE(copied);
    EXPECT_EQ(fs::status(forever.backups()).permissions(), fs::perms(0700));
    // The new backups folder holds just the new slot; nothing is carried over from the old one,
    // which can still be found with its content under backups.rejected.
    EXPECT_EQ(forever.slots(), std::vector<fs::path>{copied->slot});
    EXPECT_EQ(read_file(work / "backups.rejected" / "settings-21000101T000000Z" / "copy.json"), "theirs");
    EXPECT_EQ(ws::last(forever.root, policy), *copied);
}

TEST_F(SettingsCopy, PartFolderBesideATargetFailsThatReplacement) {
    const auto before = forever_state();
    // The new text is written to config-cache.wtf.part before it is renamed into place. A folder
    // under that name cannot be overwritten, so the second replacement fails after the keybinds
    // file has been replaced, and that one has to be rolled back.
    fs::create_directories(fs::path(forever.options("222#1")) += ".part");
    auto copied = ws::copy(request({Part::Keybinds, Part::Options}), always_closed(), policy, t0);
    ASSERT_FALSE(copied);
    ASSERT_EQ(copied.error().kind, CopyError::Kind::Install);
    EXPECT_EQ(copied.error().install->kind, install::InstallError::Kind::Path);
    EXPECT_EQ(copied.error().install->path->kind, paths::PathErrorKind::NotFileOrFolder);
    EXPECT_EQ(forever_state(), before);
    EXPECT_TRUE(forever.slots().empty());
}

TEST_F(SettingsCopy, FailedRollBackKeepsTheSlotForUndo) {
    const auto before = forever_state();
    // The keybinds file is replaced, graphics fails; putting keybinds back fails too.
    int binds_failures = 0;
    install::Ops ops;
    ops.sleep = [](std::chrono::milliseconds) {};
    ops.rename = [&](const fs::path& from, const fs::path& to) {
        // The graphics replacement fails on each attempt, which starts the roll-back of the
        // keybinds file.
        if (to == forever.config()) return std::error_code(EBUSY, std::generic_category());
        // Counts the renames onto the bindings file, not failures: the first sees 0 and goes
        // through as the copy itself, later ones see 1 or more and fail as the roll-back. The
        // counter moves only when the destination is the bindings file.
        if (to == forever.binds("222#1") && binds_failures++ >= 1) return std::error_code(EIO, std::generic_category());
        return install::system_ops().rename(from, to);
    };
    auto copied = ws::copy(request({Part::Keybinds, Part::Graphics}), always_closed(), policy, t0, ops);
    ASSERT_FALSE(copied);
    ASSERT_EQ(copied.error().kind, CopyError::Kind::Install);
    EXPECT_EQ(copied.error().install->kind, install::InstallError::Kind::NotRestored);
    // Two errors came up, EBUSY from the graphics file and EIO from the roll-back. The cause
    // reported is in_use, that of the first, because it tells why the copy failed.
    EXPECT_EQ(copied.error().install->cause(), install::Cause::in_use);
    EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 1");
    ASSERT_EQ(forever.slots().size(), 1u);

    // Called without the failing ops, so the renames work again. The slot that was kept still has
    // the old file, and one undo brings the target back to where it was.
    auto undone = ws::undo(forever.root, always_closed(), policy);
    ASSERT_TRUE(undone);
    EXPECT_EQ(forever_state(), before);
}

TEST_F(SettingsCopy, KeepsTheTwoNewestSlots) {
    fs::create_directories(forever.backups() / "MyAddon-20200101T000000Z");
    // Slots for the seconds 00 to 03 are made one after another, and each copy prunes down to the
    // two newest. The folder with another prefix is neither counted nor removed, though it is the
    // oldest.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ws::copy(request({Part::Keybinds}), always_closed(), policy, t0 + i * 1000));
    // Same second as the last copy: the counter names the slot.
    ASSERT_TRUE(ws::copy(request({Part::Keybinds}), always_closed(), policy, t0 + 3000));
    EXPECT_EQ(forever.slots(), (std::vector<fs::path>{forever.backups() / "MyAddon-20200101T000000Z",
                                                      forever.backups() / "settings-20260131T090503Z",
                                                      forever.backups() / "settings-20260131T090503Z-1"}));
    auto last = ws::last(forever.root, policy);
    ASSERT_TRUE(last);
    // The two copies have the same slot second and the same time, so the counter decides: the slot
    // ending in -1 was made later and is undone first.
    EXPECT_EQ(last->slot, forever.backups() / "settings-20260131T090503Z-1");
}

TEST_F(SettingsCopy, RefusalsBeforeAnythingIsWritten) {
    const auto before = forever_state();
    // Gives no value when the copy succeeds, so a copy that goes through by mistake fails the
    // comparison instead of reading an error that is not there.
    auto kind_of = [&](const ws::CopyRequest& r) {
        auto copied = ws::copy(r, always_closed(), policy, t0);
        return copied ? std::optional<CopyError>{} : std::optional<CopyError>{copied.error()};
    };
    EXPECT_EQ(kind_of(request({})), CopyError::of(CopyError::Kind::NothingChosen));
    EXPECT_EQ(kind_of(request({Part::Keybinds}, "333#1")), CopyError::of(CopyError::Kind::AccountGone));
    auto gone = request({Part::Keybinds});
    gone.from_account = "111#9";
    EXPECT_EQ(kind_of(gone), CopyError::of(CopyError::Kind::AccountGone));

    // Graphics between two accounts of one folder, also through a link to it.
    fs::create_directory_symlink(forever.root, dir / "ForeverLink");
    auto same = ws::CopyRequest{"forever", dir / "ForeverLink", "222#1", forever.root, "222#2", {Part::Keybinds, Part::Graphics}};
    EXPECT_EQ(kind_of(same), CopyError::not_there(Part::Graphics));

    // An empty source file, one over the limit and a missing one are all answered as not there,
    // with the part named so that the caller can say which one.
    write_file(retail.binds("111#1"), "");
    EXPECT_EQ(kind_of(request({Part::Keybinds})), CopyError::not_there(Part::Keybinds));
    write_file(retail.binds("111#1"), std::string(ws::max_settings_file + 1, 'k'));
    EXPECT_EQ(kind_of(request({Part::Keybinds})), CopyError::not_there(Part::Keybinds));
    fs::remove(retail.options("111#1"));
    EXPECT_EQ(kind_of(request({Part::Options})), CopyError::not_there(Part::Options));
    // Here it is the target's config that is missing. Graphics are merged into the lines that
    // exist, so without a target config the part is refused and no new file is made.
    fs::rename(forever.config(), dir / "saved-config");
    EXPECT_EQ(kind_of(request({Part::Graphics})), CopyError::not_there(Part::Graphics));
    fs::rename(dir / "saved-config", forever.config());
    EXPECT_EQ(forever_state(), before);
    // These refusals come before the work begins, so not even the backups folder has been made.
    EXPECT_FALSE(fs::exists(forever.backups()));

    // Exactly 1 MiB is copied.
    write_file(retail.binds("111#1"), std::string(ws::max_settings_file, 'k'));
    EXPECT_TRUE(ws::copy(request({Part::Keybinds}), always_closed(), policy, t0));

    TempDir empty;
    // A game folder without a single account is answered differently from one that lacks the
    // chosen account. SavedVariables alone does not count as an account.
    fs::create_directories(empty / "WTF" / "Account" / "SavedVariables");
    auto none = request({Part::Keybinds});
    none.folder = empty.path();
    EXPECT_EQ(kind_of(none), CopyError::of(CopyError::Kind::NoAccount));
}

// Unlike graphics, keybinds lie in the account's own folder, so copying within one game folder
// makes sense. Source and target roots are the same, and the slot goes into that same folder.
TEST_F(SettingsCopy, BindingsBetweenAccountsOfOneFolder) {
    auto r = ws::CopyRequest{"retail", retail.root, "111#1", retail.root, "111#2", {Part::Keybinds}};
    ASSERT_TRUE(ws::copy(r, always_closed(), policy, t0));
    EXPECT_EQ(read_file(retail.binds("111#2")), "retail binds 1");
    // Onto the same account: same bytes, still a slot and a record.
    r.account = "111#1";
    auto same = ws::copy(r, always_closed(), policy, t0 + 1000);
    ASSERT_TRUE(same);
    EXPECT_TRUE(fs::exists(same->slot / "copy.json"));
}

TEST_F(SettingsCopy, AccountNameThePolicyRefuses) {
    forever.add_account("Bad.", "x", "y");  // a name ending in a dot is refused by the Windows rules
    const auto listed = ws::accounts(forever.root, policy);
    // The listing shows the account although its files cannot be written. The refusal comes only
    // when a copy builds a path that contains the name.
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const ws::Account& a) { return a.name == "Bad."; }));
    const auto before = forever_state();
    auto copied = ws::copy(request({Part::Keybinds}, "Bad."), always_closed(), policy, t0);
    ASSERT_FALSE(copied);
    ASSERT_EQ(copied.error().kind, CopyError::Kind::Install);
    EXPECT_EQ(copied.error().install->path->kind, paths::PathErrorKind::PolicyRefused);
    // Checked by itself because forever_state() covers only the two accounts of the fixture.
    EXPECT_EQ(read_file(forever.binds("Bad.")), "x");
    EXPECT_EQ(forever_state(), before);
    // The graphics file is WTF/Config.wtf, whose path does not contain the account name, so the
    // policy has nothing to refuse.
    EXPECT_TRUE(ws::copy(request({Part::Graphics}, "Bad."), always_closed(), policy, t0));
}

// Undo asks the same question as a copy before it touches a file. With the game running the copied
// text stays, and the copy can still be undone later.
TEST_F(SettingsCopy, UndoWhileTheGameRunsChangesNothing) {
    ASSERT_TRUE(ws::copy(request({Part::Keybinds}), always_closed(), policy, t0));
    auto undone = ws::undo(forever.root, closed_for(0), policy);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().kind, CopyError::Kind::GameOpen);
    EXPECT_EQ(read_file(forever.binds("222#1")), "retail binds 1");
    EXPECT_TRUE(ws::last(forever.root, policy));
}

TEST_F(SettingsCopy, MissingSavedFileFailsTheUndo) {
    auto copied = ws::copy(request({Part::Keybinds, Part::Options}), always_closed(), policy, t0);
    ASSERT_TRUE(copied);
    // Options come second in the record, so the undo has already put the keybinds back when it
    // finds this saved file gone. It does not take that back, and the record stays open because
    // the undo is incomplete.
    fs::remove(copied->slot / "WTF/Account/222#1/config-cache.wtf");
    auto undone = ws::undo(forever.root, always_closed(), policy);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().install->kind, install::InstallError::Kind::NotRestored);
    EXPECT_EQ(undone.error().install->cause(), install::Cause::missing);
    EXPECT_EQ(read_file(forever.binds("222#1")), "forever binds");  // the entry before it is back
    EXPECT_EQ(ws::last(forever.root, policy), copied.value());      // still not undone
}

// The record says that the copy made a file where none was before, so undo would delete it. A
// folder now standing there is not what the copy made: it is left alone, and the undo still counts
// as done.
TEST_F(SettingsCopy, RestoreLeavesAFolderThatWasNotThere) {
    auto copied = ws::copy(request({Part::Keybinds}, "222#2"), always_closed(), policy, t0);
    ASSERT_TRUE(copied);
    fs::remove(forever.binds("222#2"));
    fs::create_directories(forever.binds("222#2"));
    ASSERT_TRUE(ws::undo(forever.root, always_closed(), policy));
    EXPECT_TRUE(fs::is_directory(forever.binds("222#2")));
}

// Adds hand-written records to the fixture, for what ws::copy itself would not write. Nothing but
// copy.json is put into the slot, and write_file is relied on to make the missing folders.
class Records : public SettingsCopy {
protected:
    fs::path slot(std::string_view name, std::string_view record) {
        fs::path s = forever.backups() / std::string(name);
        write_file(s / "copy.json", record);
        return s;
    }
};

TEST_F(Records, ValidationOfCopyJson) {
    const std::string good_files = R"("files":[{"path":"WTF/Account/222#1/bindings-cache.wtf","had":true}])";
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // Puts the pieces in as raw JSON text, so a case can supply a wrong type or a fraction. An
    // empty undone leaves the whole field out, which is different from false.
    auto rec = [](std::string account, std::string parts, std::string files, std::string at, std::string undone) {
        std::string out = R"({"from":"retail","fromAccount":"x","account":")" + account + R"(","parts":)" + parts + "," +
                          files + R"(,"at":)" + at;
        if (!undone.empty()) out += R"(,"undone":)" + undone;
        return out + "}";
    };
    // A record counts only if it is complete, not undone and consistent: each file has to be that
    // of a listed part for the recorded account, and the account has to exist in the folder. The
    // time must be a whole number smaller in size than 2^53, so 9007199254740992 is refused and
    // -9007199254740991 accepted. An account with ../ in it is refused even though its file path
    // matches it.
    const std::vector<Case> cases = {
        {"good", rec("222#1", R"(["keybinds"])", good_files, "5", "false"), true},
        {"empty parts and files", rec("222#1", "[]", R"("files":[])", "5", "false"), true},
        {"undone", rec("222#1", R"(["keybinds"])", good_files, "5", "true"), false},
        {"no undone", rec("222#1", R"(["keybinds"])", good_files, "5", ""), false},
        {"at 1.5", rec("222#1", R"(["keybinds"])", good_files, "1.5", "false"), false},
        {"at 2^53", rec("222#1", R"(["keybinds"])", good_files, "9007199254740992", "false"), false},
        {"negative at", rec("222#1", R"(["keybinds"])", good_files, "-9007199254740991", "false"), true},
        {"unknown part", rec("222#1", R"(["keybinds","macros"])", good_files, "5", "false"), false},
        {"file of a part not listed", rec("222#1", R"(["options"])", good_files, "5", "false"), false},
        {"file of another account",
         rec("222#1", R"(["keybinds"])", R"("files":[{"path":"WTF/Account/222#2/bindings-cache.wtf","had":true}])", "5", "false"),
         false},
        {"account the folder does not have",
         rec("999#1", R"(["keybinds"])", R"("files":[{"path":"WTF/Account/999#1/bindings-cache.wtf","had":false}])", "5", "false"),
         false},
        {"account that is a path",
         rec("222#1/../222#2", R"(["keybinds"])",
             R"("files":[{"path":"WTF/Account/222#1/../222#2/bindings-cache.wtf","had":false}])", "5", "false"),
         false},
        {"had not a boolean", rec("222#1", R"(["keybinds"])", R"("files":[{"path":"WTF/Account/222#1/bindings-cache.wtf","had":1}])", "5", "false"), false},
        {"not an object", "[]", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        // Each case writes over the same slot's record, so nothing from an earlier one can affect
        // the result.
        fs::path s = slot("settings-1", c.text);
        EXPECT_EQ(ws::read_record(forever.root, s, policy).has_value(), c.valid) << c.what;
    }
    // With no files listed the undo has nothing to restore but still marks the record, and
    // read_record then refuses it because it is undone.
    fs::path s = slot("settings-1", rec("222#1", "[]", R"("files":[])", "5", "false"));
    auto undone = ws::undo(forever.root, always_closed(), policy);
    ASSERT_TRUE(undone);
    EXPECT_TRUE(undone->files.empty());
    EXPECT_FALSE(ws::read_record(forever.root, s, policy));
}

// Each record that must be skipped has a later time than the two proper ones at 10, namely 20, 99,
// 50 and 60. If one of the rules were dropped, that record would win and the test would fail.
TEST_F(Records, LastPicksTheNewestValidRecord) {
    auto rec = [](std::int64_t at, bool undone) {
        return R"({"from":"retail","fromAccount":"x","account":"222#1","parts":[],"files":[],"at":)" + std::to_string(at) +
               R"(,"undone":)" + (undone ? "true" : "false") + "}";
    };
    slot("settings-20260131T090500Z", rec(10, false));
    // The same time as the slot above, so the name decides and the one with the counter is taken
    // as newer.
    slot("settings-20260131T090500Z-1", rec(10, false));
    slot("settings-20260131T090600Z", rec(20, true));  // undone: skipped
    slot("other-20990101T000000Z", rec(99, false));    // not a settings slot
    fs::create_directories(dir / "outside");
    write_file(dir / "outside" / "copy.json", rec(50, false));
    // Two kinds of link are tried: a slot that is itself a link to a folder, and a real slot whose
    // copy.json is a link. Neither may bring in a record from outside the backups folder.
    fs::create_directory_symlink(dir / "outside", forever.backups() / "settings-linked");
    write_file(dir / "record.json", rec(60, false));
    fs::create_directories(forever.backups() / "settings-link-file");
    fs::create_symlink(dir / "record.json", forever.backups() / "settings-link-file" / "copy.json");

    auto last = ws::last(forever.root, policy);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->slot, forever.backups() / "settings-20260131T090500Z-1");
    EXPECT_EQ(last->at, 10);
}

// ws::replace writes the new text to a .part file beside the target and renames it over the old
// one, so the old file stays whole until the new one is complete.
TEST(WowSettingsReplace, ReplacesThroughAPartFile) {
    TempDir dir;
    const fs::path file = dir / "bindings-cache.wtf";
    write_file(file, "old");
    ASSERT_TRUE(ws::replace(file, "new"));
    EXPECT_EQ(read_file(file), "new");
    EXPECT_FALSE(fs::exists(dir / "bindings-cache.wtf.part"));

    // A part file left behind is overwritten; a link under that name is refused.
    write_file(dir / "bindings-cache.wtf.part", "leftover");
    ASSERT_TRUE(ws::replace(file, "newer"));
    EXPECT_EQ(read_file(file), "newer");
    // The link leads nowhere. A plain open for writing would create the file it points to, so the
    // check that "elsewhere" does not exist shows that the link was not followed.
    fs::create_symlink(dir / "elsewhere", dir / "bindings-cache.wtf.part");
    auto refused = ws::replace(file, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().path->kind, paths::PathErrorKind::NotFileOrFolder);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    fs::remove(dir / "bindings-cache.wtf.part");

    // The rename fails every attempt: the part file is removed, the old file stays.
    FailingRenames renames;
    renames.victim = file;
    // Nine failures use up the retries, and eight followed by a success do not, so together the
    // two calls pin the limit at nine attempts. The first call brings the counter to 0, which is
    // why it is set again before the second.
    renames.failures = 9;
    renames.error = EBUSY;
    auto failed = ws::replace(file, "never", renames.ops);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().cause(), install::Cause::in_use);
    EXPECT_EQ(read_file(file), "newer");
    EXPECT_FALSE(fs::exists(dir / "bindings-cache.wtf.part"));
    // Eight failures and then success: the retried rename gets there.
    renames.failures = 8;
    ASSERT_TRUE(ws::replace(file, "finally", renames.ops));
    EXPECT_EQ(read_file(file), "finally");
}

namespace {

// A copy and its undo met by a failing disk or a killed process at any step: no original is ever
// lost. Either the copy is whole and recorded, or every original is back byte for byte; where one
// is not back, the copy's slot and record are there and undo puts every original back.
class Steps : public SettingsCopy {
protected:
    struct Target {
        const char* what;
        std::string account;
        std::vector<Part> parts;
    };
    // One target makes undo put files back and the other makes it delete them, so both ways of
    // restoring are run through at each step.
    const std::vector<Target> targets = {
        {"three files that were there", "222#1", {Part::Keybinds, Part::Graphics, Part::Options}},
        {"two files that were not", "222#2", {Part::Keybinds, Part::Options}},
    };

    // The target's settings as the fixture made them, and no work folder.
    void reset() {
        fs::remove_all(forever.root / ".veskarn-ui");
        write_file(forever.config(), target_config);
        forever.add_account("222#1", "forever binds", "forever options");
        fs::remove(forever.binds("222#2"));
        fs::remove(forever.options("222#2"));
    }

    // The number of file-system steps `run` takes when none fails.
    template <class Run>
    int steps_of(Run run) {
        int steps = 0;
        fsx::ScopedFault count([&](fsx::Step, std::string_view) {
            ++steps;
            return 0;
        });
        run();
        return steps;
    }

    // What `run` answers with its n-th file-system step failing with `error`, and every later one
    // too when the fault `stays` (a disk that stays full).
    template <class Run>
    static auto failing(int error, bool stays, int n, Run run) {
        int step = 0;
        fsx::ScopedFault fault([&](fsx::Step, std::string_view) {
            ++step;
            // With n = 3 a passing fault answers 0, 0, error, 0 and so on, while a staying one
            // answers 0, 0, error, error. The staying kind also hits the roll-back, which is how a
            // copy ends up not restored.
            return step == n || (stays && step > n) ? error : 0;
        });
        return run();
    }

    // The text of one such case.
    static std::string failing_case(const Target& target, int error, bool stays, int n) {
        return std::string(target.what) + ", " + veskarn_test::fault_name(error) + (stays ? " from" : " at") + " step " +
               std::to_string(n);
    }

    // Whatever state a copy or an undo left: where an original is not in place, the newest copy
    // not undone is there, and undoing it puts every original back.
    void expect_originals_recoverable(const std::vector<std::string>& originals, const std::string& what) {
        if (forever_state() == originals) return;
        ASSERT_TRUE(ws::last(forever.root, policy)) << what << ": an original is not back, and there is nothing to undo";
        auto undone = ws::undo(forever.root, always_closed(), policy);
        ASSERT_TRUE(undone) << what << ": the undo failed";
        EXPECT_EQ(forever_state(), originals) << what << ": the undo did not put every original back";
    }
};

// `run` in a child process killed just before its n-th file-system step; false when it ended
// before that step.
template <class Run>
bool killed_at(int n, Run run) {
    // A real process is needed, because a thrown error would still run destructors and clean-up
    // code that a killed process does not get to.
    const pid_t child = ::fork();
    if (child == 0) {
        int step = 0;
        fsx::ScopedFault kill([&](fsx::Step, std::string_view) {
            // _exit ends the child at once, without destructors, exit handlers or a flush of the
            // parent's buffered test output. Status 0 means that the step was reached, and 1 that
            // the run ended before it. What was already handed to the kernel stays, so this stands
            // for a killed process and not for a power cut.
            if (++step == n) ::_exit(0);
            return 0;
        });
        run();
        ::_exit(1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process killed at any step of a copy, of its roll-back after a failed step, or of an undo
// leaves every original in place or recoverable by undo.
TEST_F(Steps, AKillAtAnyStepLosesNoOriginal) {
    for (const Target& target : targets) {
        const auto req = request(target.parts, target.account);
        reset();
        const auto originals = forever_state();
        // Counted in this order on purpose: the undo count needs the copy that the line above has
        // just made.
        const int copy_steps = steps_of([&] { ASSERT_TRUE(ws::copy(req, always_closed(), policy, t0)); });
        const int undo_steps = steps_of([&] { ASSERT_TRUE(ws::undo(forever.root, always_closed(), policy)); });
        struct Way {
            const char* what;
            int steps;
            std::function<void()> before;  // in this process, before the child
            std::function<void()> run;     // in the child
        };
        // A copy whose last replacement fails once its rename is made: the roll-back's steps follow.
        auto failing_last = [&] {
            bool renamed = false, failed = false;
            fsx::ScopedFault fail([&](fsx::Step step, std::string_view name) {
                if (step == fsx::Step::Rename && name == "config-cache.wtf.part") renamed = true;
                if (!renamed || failed || step != fsx::Step::DirFsync) return 0;
                failed = true;
                return EIO;
            });
            (void)ws::copy(req, always_closed(), policy, t0);
        };
        // Counts with two faults nested, the counter here and the failing one inside failing_last.
        // The count covers the roll-back only if both of them see each step.
        const int rolled_back_steps = steps_of(failing_last);
        ASSERT_EQ(forever_state(), originals) << target.what;
        // The undo needs a finished copy, made beforehand in this process so that its steps do not
        // count towards n. The other two ways start from the reset files.
        const std::vector<Way> ways = {
            {"copy", copy_steps, [] {}, [&] { (void)ws::copy(req, always_closed(), policy, t0); }},
            {"copy rolled back", rolled_back_steps, [] {}, failing_last},
            {"undo", undo_steps, [&] { ASSERT_TRUE(ws::copy(req, always_closed(), policy, t0)); },
             [&] { (void)ws::undo(forever.root, always_closed(), policy); }},
        };
        for (const Way& way : ways)
            for (int n = 1; n <= way.steps; ++n) {
                const std::string what = std::string(target.what) + ", " + way.what + " killed at step " + std::to_string(n);
                reset();
                way.before();
                // A false answer would mean that the child finished before step n, so the step was
                // not tested at all.
                EXPECT_TRUE(killed_at(n, way.run)) << what;
                expect_originals_recoverable(originals, what);
                // Stops at the first broken case: later ones would probably repeat the same
                // message many times over.
                if (HasFailure()) return;
            }
    }
}

// A copy's steps failed one at a time, and from one step on (a disk that stays full), with EIO and
// with ENOSPC. A failed copy whose originals are all back answers that nothing was changed and
// leaves no record; one that could not put them back answers so and keeps its slot for undo.
TEST_F(Steps, AFailureAtAnyStepOfACopyLosesNoOriginal) {
    for (const Target& target : targets) {
        reset();
        const auto originals = forever_state();
        const auto req = request(target.parts, target.account);
        std::vector<std::string> copied_state;
        const int steps = steps_of([&] {
            ASSERT_TRUE(ws::copy(req, always_closed(), policy, t0));
            // Taken from a run without faults, as the measure for runs that succeed although a
            // step failed.
            copied_state = forever_state();
        });
        // Guards against an empty loop: if the hook saw no steps, the test would pass without
        // having tried anything.
        ASSERT_GT(steps, 10) << target.what;
        for (const int error : {EIO, ENOSPC})
            for (const bool stays : {false, true})
                for (int n = 1; n <= steps; ++n) {
                    const std::string what = failing_case(target, error, stays, n);
                    reset();
                    const auto copied =
                        failing(error, stays, n, [&] { return ws::copy(req, always_closed(), policy, t0); });
                    const auto last = ws::last(forever.root, policy);
                    // A copy may answer success even though one of its steps failed. In that case
                    // it has to be complete in each file and recorded, not just partly done.
                    if (copied) {
                        EXPECT_EQ(forever_state(), copied_state) << what;
                        EXPECT_EQ(last, *copied) << what << ": a copy made is not recorded";
                    } else if (copied.error().install &&
                               copied.error().install->kind == install::InstallError::Kind::NotRestored) {
                        ASSERT_TRUE(last) << what << ": not put back, and its slot is gone";
                        EXPECT_EQ(last->slot, forever.backups() / "settings-20260131T090500Z") << what;
                    } else {
                        EXPECT_EQ(forever_state(), originals) << what << ": the copy failed, yet an original is not back";
                        EXPECT_FALSE(last) << what << ": a copy that failed shows as made";
                    }
                    expect_originals_recoverable(originals, what);
                    if (HasFailure()) return;
                }
    }
}

// An undo's steps failed in the same way: either it is done (every original back, the copy no
// longer offered for undo), or it answers a failure and the copy stays to be undone again; a
// second undo never takes back the copy before it.
TEST_F(Steps, AFailureAtAnyStepOfAnUndoLosesNoOriginal) {
    for (const Target& target : targets) {
        reset();
        const auto originals = forever_state();
        const auto req = request(target.parts, target.account);
        // Steps of copy and undo together, less those of a copy alone. If the pair took 40 and the
        // copy 25, the undo would be failed at steps 1 to 15. The reset inside the second run
        // makes its copy start without a work folder.
        const int steps = steps_of([&] {
            ASSERT_TRUE(ws::copy(req, always_closed(), policy, t0));
            ASSERT_TRUE(ws::undo(forever.root, always_closed(), policy));
        }) - steps_of([&] {
            reset();
            ASSERT_TRUE(ws::copy(req, always_closed(), policy, t0));
        });
        ASSERT_GT(steps, 5) << target.what;
        for (const int error : {EIO, ENOSPC})
            for (const bool stays : {false, true})
                for (int n = 1; n <= steps; ++n) {
                    const std::string what = failing_case(target, error, stays, n);
                    reset();
                    // The copy is made before the fault is set, so n counts the steps of the undo
                    // alone.
                    auto copied = ws::copy(req, always_closed(), policy, t0);
                    ASSERT_TRUE(copied) << what;
                    const auto undone =
                        failing(error, stays, n, [&] { return ws::undo(forever.root, always_closed(), policy); });
                    // There is no third outcome: success means that the originals are back and the
                    // record is closed, failure means that the very same copy is still offered. A
                    // record closed too early would leave a half-restored target that nothing
                    // could repair.
                    if (undone) {
                        EXPECT_EQ(forever_state(), originals) << what;
                        EXPECT_FALSE(ws::last(forever.root, policy)) << what << ": an undone copy is offered again";
                    } else {
                        EXPECT_EQ(ws::last(forever.root, policy), *copied)
                            << what << ": the undo failed, yet the copy is no longer offered for undo";
                    }
                    // On failure this runs a second undo without faults, which shows that an undo
                    // broken off at step n can be started again and finished.
                    expect_originals_recoverable(originals, what);
                    if (HasFailure()) return;
                }
    }
}

}  // namespace
