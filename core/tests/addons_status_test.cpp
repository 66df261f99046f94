/*
 * Builds small add-on folders in temporary directories and checks the status words, comparisons
 * and record lookups that the addons functions derive from them. The large status table runs
 * through decide(), which lays out the folder, takes records from it, alters the disk, and only
 * then asks addons::status and passes the answer on to addons::compared. Records come from
 * owned_from_disk while the folder still looks as installed, so the order of record first and
 * change second is what gives a later difference something to be measured against. The tests of
 * Dropped, Records, Required, version texts and unwritten outcomes touch no disk and work on
 * literal values.
 */
#include "addons.hpp"
#include "fsx.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace addons = veskarn_core::addons;
namespace install = veskarn_core::install;
namespace fs = std::filesystem;
using addons::Outcome;
using addons::Status;
using veskarn_test::TempDir;
using veskarn_test::write_file;

namespace {

// The project whose status is asked. Records of another project use 7 in decide(), so those can
// touch the group only through a folder name.
constexpr std::uint64_t kProject = 100;

// What stands at Demo when the status is asked. Absent and Edited are applied after the records
// are taken, so a record still describes the whole, unedited folder.
enum class Disk { Absent, Present, Edited };
// File4 and File5 are the older and the newest file of kProject, because Latest5 offers file 5.
// The OtherProject values leave kProject without a record and test only how folder names are
// matched.
enum class Rec {
    None,
    File4,
    File5,
    OtherProjectSameFolder,
    File4ThenFile5,            // two records of the project: the first in record order is compared
    File5ThenFile4,
    OtherProjectSecondFolder,  // another project's record lists the folder after one of its own
    OtherProjectLongerFolder,  // another project's record lists "Demo_Options", not "Demo"
};
// None leaves the project out of the resolved table altogether, which is different from Manual,
// where the project is resolved but cannot be fetched by the program.
enum class Res { None, Latest5, Manual };

// Makes a record whose manifest describes the named folders as they are on disk at this moment.
// Call it before any edit the test wants noticed; called afterwards, it would record the edit as
// the installed state.
addons::Owned owned_from_disk(const fs::path& addons_dir, std::uint64_t project, std::uint64_t file,
                              std::vector<std::string> folders) {
    // The folder names are copied, not moved, into the record because the walk on the next line
    // needs them again.
    addons::Owned o{project, file, std::string(64, '0'), 1, folders, {}, {}};
    auto list = addons::walk(addons_dir, folders);
    EXPECT_TRUE(list);
    o.files = *addons::manifest(*list);
    return o;
}

// One row: the inputs of a decision and the word it must give. `outcome` and `found` stay empty
// when the row has no earlier run and no file found for the folder.
struct Case {
    const char* what;
    bool has_project;
    bool wanted;
    Disk disk;
    Rec rec;
    Res res;
    std::optional<Outcome> outcome;  // for (100, 5)
    // A file number for project 100, handed only to addons::compared. Measured against the offered
    // file 5, 5 and 6 give outside_current and 4 gives outside_behind.
    std::optional<std::uint64_t> found;
    Status want;
};

// Plays one row from an empty directory to its final status. Demo is always written first, even
// for Disk::Absent, because the records need a folder to take their manifest from.
Status decide(const Case& c) {
    TempDir dir;
    const fs::path a = dir / "AddOns";
    fs::create_directories(a);
    write_file(a / "Demo/Demo.toc", "## Title: Demo\ncore.lua\n");
    write_file(a / "Demo/core.lua", "print(1)\n");
    std::vector<addons::Owned> records;
    if (c.rec == Rec::File4 || c.rec == Rec::File5)
        records.push_back(owned_from_disk(a, kProject, c.rec == Rec::File4 ? 4 : 5, {"Demo"}));
    if (c.rec == Rec::OtherProjectSameFolder) {
        records.push_back(owned_from_disk(a, 7, 1, {"Demo"}));
        // The manifest is taken under the name on disk and the listed name is changed afterwards.
        // Walking under the new name would depend on whether the volume tells letter cases apart.
        records.back().folders = {"demo"};  // the same folder in another letter case
    }
    // Both records carry the same manifest and differ only in file number, so the answer shows
    // which one was compared. With 4 first the row expects update_available, with 5 first
    // up_to_date.
    if (c.rec == Rec::File4ThenFile5 || c.rec == Rec::File5ThenFile4) {
        const bool four_first = c.rec == Rec::File4ThenFile5;
        records.push_back(owned_from_disk(a, kProject, four_first ? 4 : 5, {"Demo"}));
        records.push_back(owned_from_disk(a, kProject, four_first ? 5 : 4, {"Demo"}));
    }
    if (c.rec == Rec::OtherProjectSecondFolder) {
        records.push_back(owned_from_disk(a, 7, 1, {"Demo"}));
        // Lib is not on disk, so the names are replaced only after the walk. DEMO stands second to
        // show that each folder of a record counts, not just the first, and in any letter case.
        records.back().folders = {"Lib", "DEMO"};
    }
    if (c.rec == Rec::OtherProjectLongerFolder) {
        records.push_back(owned_from_disk(a, 7, 1, {"Demo"}));
        // Demo is a prefix of Demo_Options. Matching by prefix would make this record claim Demo
        // and turn the expected installed_outside into something else.
        records.back().folders = {"Demo_Options"};
    }
    // From here on the records are fixed. The edit changes print(1) to print(22), one byte longer,
    // so the file differs in size as well as in content.
    if (c.disk == Disk::Absent) fs::remove_all(a / "Demo");
    if (c.disk == Disk::Edited) write_file(a / "Demo/core.lua", "print(22)\n");

    addons::ResolvedTable resolved;
    // The offered file is number 5 and brings the single folder Demo, the same one the group
    // lists. No second folder can therefore stand in the way in these rows.
    if (c.res == Res::Latest5)
        resolved[kProject] = {addons::Latest{{{"Demo", 1}}, {}, "1.0", 5, 10, false}};
    if (c.res == Res::Manual)
        resolved[kProject] = {addons::Manual{5, {"not_available", std::nullopt}}};
    addons::OutcomeTable outcomes;
    // An outcome is filed under project and file together, so this one speaks of a run for file 5,
    // the file on offer, and not of the recorded file 4.
    if (c.outcome) outcomes[{kProject, 5}] = *c.outcome;
    addons::FoundTable found;
    if (c.found) found[kProject] = *c.found;

    // Without a project the group keeps the same name and folder, so those rows differ only in
    // having nothing to look up in the records or the tables.
    addons::Group g{c.has_project ? std::optional<std::uint64_t>(kProject) : std::nullopt, "Demo", {"Demo"}};
    // The decision takes two steps. status() never receives `found`, so the words that rest on a
    // found file number can come only from compared(), which refines the first answer.
    const Status s = addons::status(g, c.wanted, a, addons::Records(records), outcomes, resolved);
    return addons::compared(s, g, resolved, found);
}

// Checks which input wins when several apply. An intact newest file stays up_to_date despite a
// failed download, while the same failure over file 4 gives couldnt_download. An edit to file 4
// gives unchecked until an install reports changed_locally.
TEST(Status, EveryWordTheInputsReach) {
    const Outcome dl = Outcome::of(Outcome::Kind::DownloadFailed);
    const Outcome verify = Outcome::of(Outcome::Kind::VerificationFailed);
    const Outcome separately = Outcome::of(Outcome::Kind::InstalledSeparately);
    const Outcome changed = Outcome::of(Outcome::Kind::ChangedLocally);
    // The flag is the outcome's `kept`: true means the failed write left things as they were
    // before it.
    const Outcome write = Outcome::unwritten({install::Cause::in_use, 16}, true);
    const Outcome manual = Outcome::manual_only({"paused", std::nullopt});
    // Neighbouring rows often differ in one input, and that input is the point of the row. With
    // the add-on not wanted, a present folder without record or outcome is installed_outside;
    // adding a record, or a failed first install, makes it not_managed. With file 5 recorded and
    // the folder gone, Latest5 gives missing, a failed verification gives couldnt_verify, and
    // Manual gives manual_install. A new rule in the decision needs a row here on both sides of
    // its condition.
    const Case cases[] = {
        {"no project, not wanted", false, false, Disk::Present, Rec::None, Res::None, {}, {}, Status::NotManaged},
        {"no project, present", false, true, Disk::Present, Rec::None, Res::None, {}, {}, Status::Installed},
        {"no project, absent", false, true, Disk::Absent, Rec::None, Res::None, {}, {}, Status::ManualInstall},
        {"recorded, all folders gone", true, true, Disk::Absent, Rec::File5, Res::Latest5, {}, {}, Status::Missing},
        {"absent, nothing known", true, true, Disk::Absent, Rec::None, Res::Latest5, {}, {}, Status::Missing},
        {"older file edited", true, true, Disk::Edited, Rec::File4, Res::Latest5, {}, {}, Status::Unchecked},
        {"recorded, not resolved", true, true, Disk::Edited, Rec::File5, Res::None, {}, {}, Status::ChangedLocally},
        {"recorded intact, not resolved", true, true, Disk::Present, Rec::File5, Res::None, {}, {}, Status::UpToDate},
        {"someone else's", true, true, Disk::Present, Rec::None, Res::None, {}, {}, Status::InstalledOutside},
        {"someone else's, not wanted", true, false, Disk::Present, Rec::None, Res::Latest5, {}, {},
         Status::InstalledOutside},
        {"outside, found the newest", true, true, Disk::Present, Rec::None, Res::Latest5, {}, 5, Status::OutsideCurrent},
        {"outside, found newer", true, true, Disk::Present, Rec::None, Res::Latest5, {}, 6, Status::OutsideCurrent},
        {"outside, found older", true, true, Disk::Present, Rec::None, Res::Latest5, {}, 4, Status::OutsideBehind},
        {"outside, manual newest", true, true, Disk::Present, Rec::None, Res::Manual, {}, 4, Status::Installed},
        {"newest intact", true, true, Disk::Present, Rec::File5, Res::Latest5, {}, {}, Status::UpToDate},
        {"newest intact despite a failure", true, true, Disk::Present, Rec::File5, Res::Latest5, dl, {},
         Status::UpToDate},
        {"older intact", true, true, Disk::Present, Rec::File4, Res::Latest5, {}, {}, Status::UpdateAvailable},
        {"newest edited", true, true, Disk::Edited, Rec::File5, Res::Latest5, {}, {}, Status::ChangedLocally},
        {"install found it changed", true, true, Disk::Edited, Rec::File4, Res::Latest5, changed, {},
         Status::ChangedLocally},
        {"archive folder of another", true, true, Disk::Present, Rec::File4, Res::Latest5, separately, {},
         Status::InstalledSeparately},
        {"download failed", true, true, Disk::Present, Rec::File4, Res::Latest5, dl, {}, Status::CouldntDownload},
        {"verify failed, folders gone", true, true, Disk::Absent, Rec::File5, Res::Latest5, verify, {},
         Status::CouldntVerify},
        {"first install failed to write", true, true, Disk::Present, Rec::None, Res::Latest5, write, {},
         Status::CouldntWrite},
        {"first install failed, not wanted", true, false, Disk::Present, Rec::None, Res::Latest5, write, {},
         Status::NotManaged},
        {"recorded, not wanted", true, false, Disk::Present, Rec::File5, Res::Latest5, {}, {}, Status::NotManaged},
        {"manual outcome keeps the base", true, true, Disk::Absent, Rec::File4, Res::Latest5, manual, {},
         Status::ManualInstall},
        {"manual only, present", true, true, Disk::Present, Rec::File5, Res::Manual, {}, {}, Status::Installed},
        {"manual only, absent", true, true, Disk::Absent, Rec::File5, Res::Manual, {}, {}, Status::ManualInstall},
        {"a folder another record lists", true, true, Disk::Present, Rec::OtherProjectSameFolder, Res::None, {}, {},
         Status::Unchecked},
        {"the first of two records is older", true, true, Disk::Present, Rec::File4ThenFile5, Res::Latest5, {}, {},
         Status::UpdateAvailable},
        {"the first of two records is the newest", true, true, Disk::Present, Rec::File5ThenFile4, Res::Latest5, {},
         {}, Status::UpToDate},
        // Another project's folder stands where the newest file's goes: the install leaves it alone.
        {"another record's second folder", true, true, Disk::Present, Rec::OtherProjectSecondFolder, Res::Latest5, {},
         {}, Status::InstalledSeparately},
        {"another record's longer folder name", true, true, Disk::Present, Rec::OtherProjectLongerFolder, Res::None,
         {}, {}, Status::InstalledOutside},
    };
    // Collects the words decide() really returned, not those the rows want. There are 17 words and
    // two are set elsewhere, which leaves the 15 expected below, so a word that loses its last row
    // is noticed.
    std::set<Status> reached;
    for (const Case& c : cases) {
        const Status got = decide(c);
        // The words are compared in place of the enum values, so a failing row prints two readable
        // names next to its description.
        EXPECT_EQ(addons::word(got), addons::word(c.want)) << c.what;
        reached.insert(got);
    }
    // will_remove and retired are set by the command layer, never by the decision.
    EXPECT_EQ(reached.size(), 15u);
}

// The newest file brings a second folder the pack does not list: what stands where that folder
// goes decides whether a run installs the add-on, for an update and a first install alike. Anything
// the project's install did not put there (a file, a folder in other letters, a folder without its
// toc, another add-on's folder holding its own toc) is left alone by the install, which answers
// installed separately: the row says so before the run. So does a folder named in other letters
// where the recorded folder goes.
TEST(Status, WhatStandsWhereANewFolderGoes) {
    // Each row is played twice, once as an update and once as a first install, and carries the
    // expected word for both.
    struct Case {
        const char* what;
        // Receives the AddOns folder and puts the obstacle there. It runs after the record is
        // taken, so the obstacle is never part of what the project installed.
        std::function<void(const fs::path& addons)> make;
        bool wanted;
        Status update;  // Demo installed by this program, its newer file offered
        Status first;   // Demo not installed
    };
    // Only the first row leaves the place free, and only there do the two answers differ:
    // update_available against missing. An obstacle gives installed_separately both times, unless
    // the add-on is not wanted, in which case not_managed comes first.
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, true, Status::UpdateAvailable, Status::Missing},
        {"a file", [](const fs::path& a) { write_file(a / "Demo_Extra", "notes\n"); }, true,
         Status::InstalledSeparately, Status::InstalledSeparately},
        {"a folder without its toc", [](const fs::path& a) { write_file(a / "Demo_Extra/readme.txt", "x\n"); }, true,
         Status::InstalledSeparately, Status::InstalledSeparately},
        {"a folder in other letters", [](const fs::path& a) { write_file(a / "DEMO_EXTRA/Demo_Extra.toc", "x\n"); },
         true, Status::InstalledSeparately, Status::InstalledSeparately},
        {"another add-on's folder holding its toc",
         [](const fs::path& a) { write_file(a / "Demo_Extra/Demo_Extra.toc", "x\n"); }, true,
         Status::InstalledSeparately, Status::InstalledSeparately},
        {"a file, not wanted", [](const fs::path& a) { write_file(a / "Demo_Extra", "notes\n"); }, false,
         Status::NotManaged, Status::NotManaged},
        {"the recorded folder in other letters",
         [](const fs::path& a) {
             // In the update Demo exists and is renamed, so its content stays as recorded and only
             // the letters differ. In the first install there is nothing to rename, so a folder is
             // written under the small letters.
             if (fs::exists(a / "Demo")) fs::rename(a / "Demo", a / "demo");
             else write_file(a / "demo/demo.toc", "x\n");
         },
         true, Status::InstalledSeparately, Status::InstalledSeparately},
    };
    for (const Case& c : cases) {
        for (const bool update : {true, false}) {
            TempDir dir;
            const fs::path a = dir / "AddOns";
            fs::create_directories(a);
            std::vector<addons::Owned> records;
            if (update) {
                write_file(a / "Demo/Demo.toc", "## Title: Demo\ncore.lua\n");
                write_file(a / "Demo/core.lua", "print(1)\n");
                // Records file 4 with Demo alone. Demo_Extra belongs to file 5, so nothing in the
                // record can account for what stands at that name.
                records.push_back(owned_from_disk(a, kProject, 4, {"Demo"}));
            }
            c.make(a);
            addons::ResolvedTable resolved;
            // The offered file brings Demo and Demo_Extra while the group below lists only Demo.
            // The second name can be learned from this table alone, which is how the status can
            // foresee the install's answer.
            resolved[kProject] = {addons::Latest{{{"Demo", 1}, {"Demo_Extra", 2}}, {}, "1.1", 5, 10, false}};
            const addons::Group g{kProject, "Demo", {"Demo"}};
            // The table of outcomes is empty, so installed_separately has to come from looking at
            // the disk and not from an earlier run.
            EXPECT_EQ(addons::word(addons::status(g, c.wanted, a, addons::Records(records), {}, resolved)),
                      addons::word(update ? c.update : c.first))
                << c.what << (update ? ", an update" : ", a first install");
        }
    }
}

// The position in this list is the numeric value of the Status. Inserting or moving an enum value
// shifts all that follow, so the list, the loop bound and the enum have to change together.
TEST(Status, Words) {
    const char* words[] = {"not_managed",      "installed",           "manual_install",   "missing",
                           "unchecked",        "installed_outside",   "outside_current",  "outside_behind",
                           "up_to_date",       "update_available",    "changed_locally",  "installed_separately",
                           "couldnt_download", "couldnt_verify",      "will_remove",      "retired",
                           "couldnt_write"};
    for (std::uint8_t i = 0; i < 17; ++i) EXPECT_EQ(addons::word(static_cast<Status>(i)), words[i]);
}

// Walks one record through a series of disk states. The quick comparison trusts a file whose size
// and modification time match the record; the thorough one reads the content as well.
TEST(Compare, ThoroughReadsWhatMetadataHides) {
    TempDir dir;
    const fs::path a = dir.path();
    write_file(a / "Demo/Demo.toc", "abc");
    // One fixed time for both writes. Writing sets the modification time to the present, so utimes
    // has to follow each write, and the first has to come before the record is taken.
    const timeval t[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimes((a / "Demo/Demo.toc").c_str(), t), 0);
    const addons::Owned record = owned_from_disk(a, 1, 1, {"Demo"});
    write_file(a / "Demo/Demo.toc", "xyz");  // same size
    ASSERT_EQ(::utimes((a / "Demo/Demo.toc").c_str(), t), 0);
    // abc became xyz with the same three bytes of length and the same time, so the quick
    // comparison has nothing to notice and says Intact. The next line reads the file and says
    // Changed.
    EXPECT_EQ(addons::compare(a, record, false), addons::Comparison::Intact);
    EXPECT_EQ(addons::compare(a, record, true), addons::Comparison::Changed);

    // A changed time alone is looked into, and the content decides.
    write_file(a / "Demo/Demo.toc", "abc");
    // The content is abc again but the time is now that of this write. A differing time leads to a
    // look at the content, not straight to Changed.
    EXPECT_EQ(addons::compare(a, record, false), addons::Comparison::Intact);
    // The recorded file is untouched here; a file the record does not list is enough for Changed,
    // even without the thorough comparison.
    write_file(a / "Demo/new.lua", "");
    EXPECT_EQ(addons::compare(a, record, false), addons::Comparison::Changed);
    fs::remove_all(a / "Demo");
    EXPECT_EQ(addons::compare(a, record, false), addons::Comparison::Gone);
    // The link's target is never created. The result is still Changed and not Gone, because
    // something stands at the name even if it leads nowhere.
    fs::create_directory_symlink(a / "elsewhere", a / "Demo");
    EXPECT_EQ(addons::compare(a, record, false), addons::Comparison::Changed);
    // A record without folders has nothing that could be present, so it counts as Gone although
    // the link still stands at Demo.
    EXPECT_EQ(addons::compare(a, addons::Owned{}, true), addons::Comparison::Gone);
}

// Sets a file's or folder's modification time `ago` seconds back, the status-change time being
// the present: old enough for a folder's names to be kept from one comparison to the next.
void age(const fs::path& p, long ago) {
    // The first entry is the access time and the second the modification time. The system sets the
    // status-change time itself whenever these are written, which is why it stays at the present.
    const timeval t[2] = {{::time(nullptr) - ago, 0}, {::time(nullptr) - ago, 0}};
    // lutimes acts on a link itself and not on its target. A failed ASSERT returns only from this
    // helper, so the calling test runs on, though it is marked as failed.
    ASSERT_EQ(::lutimes(p.c_str(), t), 0) << p;
}

// What a comparison keeps between calls (the names of unchanged folders) never hides a change:
// each case changes the disk after a first comparison has kept everything, then sets every
// folder's modification time back to what it was, so only the folders' status-change times and
// identities tell.
TEST(Compare, AChangeAfterAKeptComparisonIsSeen) {
    // `change` receives the Demo folder itself; its parent is the AddOns folder of the comparison.
    struct Case {
        const char* what;
        std::function<void(const fs::path& demo)> change;
        addons::Comparison want;
    };
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, addons::Comparison::Intact},
        {"a file edited in place to the same size",
         [](const fs::path& demo) {
             // print(2) is as long as print(1), and an edit in place leaves the folder's names
             // alone. The file is aged to 1800 seconds, not the recorded 3600, so its own
             // modification time is what gives it away.
             write_file(demo / "core.lua", "print(2)\n");
             age(demo / "core.lua", 1800);
         },
         addons::Comparison::Changed},
        {"a file added", [](const fs::path& demo) { write_file(demo / "new.lua", ""); }, addons::Comparison::Changed},
        {"a file added to a sub-folder", [](const fs::path& demo) { write_file(demo / "Libs/Lib/new.lua", ""); },
         addons::Comparison::Changed},
        {"a file removed from a sub-folder", [](const fs::path& demo) { fs::remove(demo / "Libs/Lib/lib.lua"); },
         addons::Comparison::Changed},
        {"a sub-folder replaced by a link",
         [](const fs::path& demo) {
             // The real folder moves beside Demo and a link takes its place, so the same files can
             // still be reached by the same paths. The answer must be Changed all the same,
             // because a link is not the recorded folder.
             fs::rename(demo / "Libs/Lib", demo.parent_path() / "Lib");
             fs::create_directory_symlink(demo.parent_path() / "Lib", demo / "Libs/Lib");
         },
         addons::Comparison::Changed},
        {"the folder replaced by a copy with one file more",
         [](const fs::path& demo) {
             // The copy is a new folder with another identity under the old name. Names kept for
             // the old folder must not be used for it, or extra.lua would go unseen.
             fs::rename(demo, demo.parent_path() / "Old");
             fs::copy(demo.parent_path() / "Old", demo, fs::copy_options::recursive);
             write_file(demo / "Libs/extra.lua", "");
             fs::remove_all(demo.parent_path() / "Old");
         },
         addons::Comparison::Changed},
        {"the folder gone", [](const fs::path& demo) { fs::remove_all(demo); }, addons::Comparison::Gone},
    };
    // Each row starts from a fresh directory and asks three ways after the change: by path,
    // through a new Look, and through a Look that has read ahead. All three have to agree.
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path demo = dir / "Demo";
        write_file(demo / "Demo.toc", "## Title: Demo\ncore.lua\n");
        write_file(demo / "core.lua", "print(1)\n");
        write_file(demo / "Libs/Lib/lib.lua", "local lib = {}\n");
        const fs::path folders[] = {demo / "Libs/Lib", demo / "Libs", demo};
        for (const auto& f : {demo / "Demo.toc", demo / "core.lua", demo / "Libs/Lib/lib.lua"}) age(f, 3600);
        // Folders are aged only after all files are written, since adding an entry sets a folder's
        // modification time to the present.
        for (const auto& f : folders) age(f, 3600);
        // Taken after the ageing, so the recorded times are the aged ones. Taken earlier, the
        // record would disagree with the files on every modification time.
        const addons::Owned record = owned_from_disk(dir.path(), 1, 1, {"Demo"});
        ASSERT_EQ(addons::compare(dir.path(), record, false), addons::Comparison::Intact) << c.what;
        // The repeated call can already draw on what the first one kept and must give the same
        // answer before anything is changed.
        ASSERT_EQ(addons::compare(dir.path(), record, false), addons::Comparison::Intact) << c.what;

        c.change(demo);
        // Asks about the entry itself without following a link, so a folder that was replaced by a
        // link or removed is skipped. Ageing a missing folder would fail the assertion in age().
        for (const auto& f : folders)
            if (fs::is_directory(fs::symlink_status(f))) age(f, 3600);
        EXPECT_EQ(addons::compare(dir.path(), record, false), c.want) << c.what;
        fs::path addons_dir = dir.path();
        veskarn_core::fsx::Look look(addons_dir);
        EXPECT_EQ(addons::compare(look, record, false), c.want) << c.what << " (one look)";
        // Reading ahead is done after the change and before the comparison. It may save work but
        // must not alter the answer.
        veskarn_core::fsx::Look read_ahead(addons_dir);
        read_ahead.prefetch(record.folders, record.folders);
        EXPECT_EQ(addons::compare(read_ahead, record, false), c.want) << c.what << " (read ahead)";
    }
}

// The first record is claimed through its folder, MyAddon against myaddon, by a group without a
// project. The third has no folders and is claimed by project 3 alone. The second matches neither
// way and is dropped.
TEST(Dropped, ClaimedByProjectOrFolderInAnyCase) {
    const addons::Owned a{1, 1, "", 0, {"MyAddon"}, {}, {}};
    const addons::Owned b{2, 1, "", 0, {"Other"}, {}, {}};
    const addons::Owned c{3, 1, "", 0, {}, {}, {}};
    const std::vector<addons::Owned> records = {a, b, c};
    const std::vector<addons::Group> groups = {{std::nullopt, "x", {"myaddon"}}, {3, "y", {}}};
    EXPECT_EQ(addons::dropped(groups, records), std::vector<addons::Owned>{b});
    // With no groups nothing is claimed, so every record comes back in its order.
    EXPECT_EQ(addons::dropped({}, records), records);
}

// The records found by project and folder are the ones a pass over every record in order finds:
// the project's first record, its first record that holds a version, and a claim by project or by
// any folder in any ASCII letter case.
TEST(Records, FoundAsAPassInRecordOrderFinds) {
    // Project 1 has three records: file 10 without a version, then 11 and 12 with one. Its first
    // record is therefore 10, while its first with a version is 11, not 12.
    const std::vector<addons::Owned> records = {
        {1, 10, "", 0, {"Alpha", "Alpha_Config"}, {}, {}},
        {2, 20, "", 0, {"Beta"}, {}, "2.0"},
        {1, 11, "", 0, {"AlphaOld"}, {}, "1.1"},
        {3, 30, "", 0, {}, {}, {}},
        {4, 40, "", 0, {"Ünïcode"}, {}, {}},
        {1, 12, "", 0, {}, {}, "1.2"},
    };
    // What the three lookups must answer for one query. An empty optional stands for a null
    // pointer from the lookup.
    struct Case {
        const char* what;
        std::uint64_t project;
        std::vector<std::string> folders;
        std::optional<std::uint64_t> first_file;
        std::optional<std::uint64_t> first_versioned_file;
        bool claimed;
    };
    // Project 9 has no record, so its rows can be claimed only by folder. ÜNÏCODE fails because ï
    // and Ï are different bytes and only ASCII letters fold; ÜnïCODE keeps those two as recorded
    // and matches.
    const Case cases[] = {
        {"the project's first record; its first with a version comes later", 1, {}, 10, 11, true},
        {"a record without folders", 3, {}, 30, {}, true},
        {"one record with a version", 2, {}, 20, 20, true},
        {"a project with no record", 9, {}, {}, {}, false},
        {"another project's folder", 9, {"Beta"}, {}, {}, true},
        {"a folder in other letters", 9, {"bETA"}, {}, {}, true},
        {"a record's second folder, the query's second folder", 9, {"Gamma", "ALPHA_CONFIG"}, {}, {}, true},
        {"a folder of the project's second record", 9, {"alphaold"}, {}, {}, true},
        {"a shorter name", 9, {"Alph"}, {}, {}, false},
        {"a longer name", 9, {"Alpha "}, {}, {}, false},
        {"letters beyond ASCII are compared as they are", 9, {"ÜNÏCODE"}, {}, {}, false},
        {"ASCII letters beside them fold", 9, {"ÜnïCODE"}, {}, {}, true},
        {"no folder at all", 9, {}, {}, {}, false},
    };
    // One index serves all rows, so the lookups must give the same answers whatever was asked
    // before.
    const addons::Records indexed(records);
    for (const Case& c : cases) {
        const addons::Owned* first = indexed.first_of(c.project);
        EXPECT_EQ(first ? std::optional(first->file) : std::nullopt, c.first_file) << c.what;
        const addons::Owned* versioned = indexed.first_versioned(c.project);
        EXPECT_EQ(versioned ? std::optional(versioned->file) : std::nullopt, c.first_versioned_file) << c.what;
        // A claim by project needs no folder: the first three rows pass an empty list and are
        // claimed all the same.
        EXPECT_EQ(indexed.claim(c.project, c.folders), c.claimed) << c.what;
    }
    // The temporary vector lives until the end of the full expression, so the lookup still runs
    // while it exists. An empty index has to answer with null.
    EXPECT_EQ(addons::Records(std::vector<addons::Owned>{}).first_of(0), nullptr);
    EXPECT_EQ(addons::Records(std::vector<addons::Owned>{}).first_versioned(0), nullptr);
}

// Tests each record alone first and then all together, so a match for one record cannot hide or
// drop another.
TEST(Dropped, EachRecordAgainstEveryGroup) {
    const std::vector<addons::Group> groups = {
        {std::nullopt, "Unlisted", {"Unlisted"}},
        {10, "Pair", {"Pair", "Pair_Options"}},
        {11, "Solo", {"Solo"}},
    };
    struct Case {
        const char* what;
        addons::Owned record;
        bool dropped;
    };
    // A record is kept if its project or any one of its folders meets a group. Project 0 in a
    // record must not be taken for the missing project of the first group, so that row is dropped.
    const Case cases[] = {
        {"a group's project", {11, 1, "", 0, {"Elsewhere"}, {}, {}}, false},
        {"a group's second folder, in other letters", {20, 1, "", 0, {"pair_options"}, {}, {}}, false},
        {"its second folder is a group's", {21, 1, "", 0, {"Gone", "SOLO"}, {}, {}}, false},
        {"a folder of a group without a project", {22, 1, "", 0, {"unlisted"}, {}, {}}, false},
        {"a longer name than a group's folder", {23, 1, "", 0, {"Solo_Extra"}, {}, {}}, true},
        {"no project in the record is no match for a group without one", {0, 1, "", 0, {}, {}, {}}, true},
        {"nothing in common", {24, 1, "", 0, {"Other"}, {}, {}}, true},
    };
    for (const Case& c : cases) {
        const std::vector<addons::Owned> one = {c.record};
        EXPECT_EQ(addons::dropped(groups, one), c.dropped ? one : std::vector<addons::Owned>{}) << c.what;
    }
    // Several at once keep record order.
    std::vector<addons::Owned> all;
    // Filled in the order of the rows, so the last comparison checks the order as well as the
    // choice. The last three rows are the dropped ones.
    std::vector<addons::Owned> want;
    for (const Case& c : cases) {
        all.push_back(c.record);
        if (c.dropped) want.push_back(c.record);
    }
    EXPECT_EQ(addons::dropped(groups, all), want);
}

// Follows needs from the wanted groups through the resolved table. One and Two lead to 10, and 10
// leads to 14. Of the others, 11 is held by the group Two, 12 has no folder to be named after, and
// 13 has to be installed by hand.
TEST(Required, ListedOnceWithEveryNeed) {
    addons::ResolvedTable t;
    t[1] = {addons::Latest{{{"One", 0}}, {10, 11, 12}, {}, 1, 1, false}};
    t[2] = {addons::Latest{{{"Two", 0}}, {10, 13}, {}, 1, 1, false}};
    t[10] = {addons::Latest{{{"LibTen", 0}, {"LibTen_Extra", 0}}, {14}, {}, 1, 1, false}};
    t[11] = {addons::Latest{{{"two", 0}}, {}, {}, 1, 1, false}};  // named like an existing group
    t[12] = {addons::Latest{{}, {}, {}, 1, 1, false}};             // no folders
    t[13] = {addons::Manual{{}, {"paused", {}}}};
    // This closes a circle: 1 needs 10, 10 needs 14 and 14 needs 1. The walk has to end there, and
    // One must not appear as a requirement because the pack already has it.
    t[14] = {addons::Latest{{{"LibFourteen", 0}}, {1}, {}, 1, 1, false}};  // needs a group of the pack
    const std::vector<addons::Group> groups = {{1, "One", {"One"}}, {2, "Two", {"Two"}}, {3, "Off", {"Off"}}};
    const auto got = addons::required(groups, [](const addons::Group& g) { return g.name != "Off"; }, t);
    ASSERT_EQ(got.size(), 2u);
    // A required group takes its name from the first folder of the resolved file and lists all of
    // its folders.
    EXPECT_EQ(got[0].group, (addons::Group{10, "LibTen", {"LibTen", "LibTen_Extra"}}));
    // The order is part of the expectation: Two comes before One although One is listed first in
    // the pack.
    EXPECT_EQ(got[0].needed_by, (std::vector<std::string>{"Two", "One"}));
    EXPECT_EQ(got[1].group, (addons::Group{14, "LibFourteen", {"LibFourteen"}}));
    // A requirement of a requirement names the add-on that directly needs it, not the pack's group
    // at the start of the chain.
    EXPECT_EQ(got[1].needed_by, std::vector<std::string>{"LibTen"});
    EXPECT_TRUE(addons::required(groups, [](const addons::Group&) { return true; }, {}).empty());
}

// Which groups a requirement is held by, and who needs it, when names and projects repeat.
TEST(Required, HeldAndNeededWhenNamesRepeat) {
    // Projects 1 and 5 both need 10, and both belong to groups named One. 11 is held because its
    // folder equals the name OneAgain apart from letter case, and 12 because a group has that
    // project, although its folder Shadow matches no name.
    addons::ResolvedTable t;
    t[1] = {addons::Latest{{{"One", 0}}, {10, 11, 12}, {}, 1, 1, false}};
    t[5] = {addons::Latest{{{"OneAgain", 0}}, {10, 12}, {}, 1, 1, false}};
    t[10] = {addons::Latest{{{"LibTen", 0}}, {}, {}, 1, 1, false}};
    t[11] = {addons::Latest{{{"ONEAGAIN", 0}}, {}, {}, 1, 1, false}};  // a group's name in other letters
    t[12] = {addons::Latest{{{"Shadow", 0}}, {}, {}, 1, 1, false}};    // another group's project
    const std::vector<addons::Group> groups = {
        {1, "One", {"One"}},
        {5, "One", {"OneAgain"}},  // a second group of the same name
        {std::nullopt, "OneAgain", {"OneAgain"}},
        {12, "Lib12", {"Lib12"}},
    };
    const auto got = addons::required(groups, [](const addons::Group&) { return true; }, t);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].group, (addons::Group{10, "LibTen", {"LibTen"}}));
    EXPECT_EQ(got[0].needed_by, std::vector<std::string>{"One"});  // once for the two groups named so
}

// Takes a version out of a file name or a title line. For Example_V7.0.1.zip the ending goes, then
// the name Example with its separator, then the V, which leaves 7.0.1.
TEST(VersionText, FileNamesAndTocLines) {
    const std::vector<std::string> names = {"", "Example"};
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    // Example1.0 stays whole because no separator follows the name. Only one archive ending is
    // removed, so Other-1.2.zip.zip keeps its inner .zip. A text with nothing left after the
    // removals, such as Example.zip or v, gives no version.
    const Case cases[] = {
        {"Example_V7.0.1.zip", "7.0.1"},
        {"Example.zip", std::nullopt},
        {"  v9  ", "9"},
        {".zip", std::nullopt},
        {"example- 2.1.RAR", "2.1"},
        {"Example 1.0.7z", "1.0"},
        {"Example1.0", "Example1.0"},
        {"Example", std::nullopt},
        {"Other-1.2.zip.zip", "Other-1.2.zip"},
        {"r1234", "r1234"},
        {"v", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(addons::version_text(c.text, names), c.want) << c.text;
}

// Turns an install error into an outcome that carries the cause and whether the former state was
// kept. Only not_restored gives false.
TEST(Unwritten, KeptUnlessTheRollBackFailed) {
    using install::InstallError;
    EXPECT_EQ(addons::unwritten(InstallError::io_failure({install::Cause::disk_full, 28})),
              Outcome::unwritten({install::Cause::disk_full, 28}, true));
    EXPECT_EQ(addons::unwritten(InstallError::not_restored({install::Cause::in_use, 16})),
              Outcome::unwritten({install::Cause::in_use, 16}, false));
    // This error and the link one below carry no system error number, so the outcome holds 0
    // beside the cause.
    EXPECT_EQ(addons::unwritten(InstallError::addons_missing()), Outcome::unwritten({install::Cause::missing, 0}, true));
    EXPECT_EQ(addons::unwritten(InstallError::from_path(veskarn_core::paths::PathError::of(
                  veskarn_core::paths::PathErrorKind::LinkOnPath))),
              Outcome::unwritten({install::Cause::link, 0}, true));
}

}  // namespace
