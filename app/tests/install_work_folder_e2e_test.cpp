// The program's work folder .veskarn-ui in the game folder, end to end. Another user plants one in
// a game folder every local user may write in (a shared Wine prefix, a library on a second disk),
// its journal naming the user's add-on as a folder that a killed run brought in: the user's next
// install is refused, saying why, the add-on stays byte for byte, and the install view says the
// work folder is refused. This user's own, left open to the group by an earlier version, is
// closed and used; what another user planted in it while it was open is set aside, never acted
// on. On a read-only mount it is read as it is. On a drive shared with Windows (NTFS through
// ntfs-3g, which keeps no owners or modes) the pack installs.

#include "install_e2e.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "install.hpp"
#include "session.hpp"
#include "support/files.hpp"
#include "support/ntfs.hpp"
#include "support/other_user.hpp"

namespace {

using namespace install_e2e;
namespace install = veskarn_core::install;
namespace fsx = veskarn_core::fsx;

// The journal a swap of this program writes when it brings MyAddon in from staging, with no
// record: recovery of it would take MyAddon out of AddOns.
std::string journal_bringing_in_my_addon() {
    return R"({"aside":[],"incoming":[{"from":".veskarn-ui/staging/MyAddon","name":"MyAddon"}],"slot":""})" "\n";
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What an install of the demo pack puts in AddOns.
const char* const kPackFolders[] = {"Tidemark", "Tidemark_Options", "TidemarkLib", "VeskarnUI", "VeskarnUI_Data"};

// The retail game with Tidemark 2.3.0 installed by the program: its folders in AddOns, its record
// in the work folder (made as the program makes it). Not yet selected: the test first makes of
// the work folder what it needs.
class InstalledEndToEnd : public InstallEndToEnd {
protected:
    void install_tidemark() {
        serve();
        sign_in();
        folder = game("_retail_", "wow");
        work = folder / ".veskarn-ui";
        addons_dir = folder / "Interface" / "AddOns";
        const std::vector<addons::Owned> record{installed(folder, temp / "demo" / "files" / "tidemark-2.3.0", 910001,
                                                          5100011, {"Tidemark", "Tidemark_Options"}, "2.3.0")};
        fs::create_directories(work);
        // A fixture that could not be made ends the test here, as serve() does.
        if (!addons::write_record(folder, record, policy)) throw std::runtime_error("the record could not be written");
    }
    fs::path folder, work, addons_dir;
    veskarn_platform::macos::path_policy::MacPathPolicy policy;
};

TEST_F(InstallEndToEnd, AWorkFolderPlantedByAnotherUserIsRefusedAndTheAddOnKept) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    const fs::path work = folder / ".veskarn-ui";
    veskarn_test::write_file(folder / "Interface" / "AddOns" / "MyAddon" / "MyAddon.toc", "## Title: Mine\n");
    veskarn_test::write_file(folder / "Interface" / "AddOns" / "MyAddon" / "core.lua", "print('mine')\n");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    // The way down open to the other user, the game folder writable by all; AddOns stays the
    // user's own (0755), so the other user cannot remove anything in it.
    for (const fs::path& p : {temp.path(), temp / "games"}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((folder / "Interface" / "AddOns").c_str(), 0755), 0);
    const fs::path source = temp / "from-elsewhere";
    veskarn_test::write_file(source / "swap.json", journal_bringing_in_my_addon());
    fs::permissions(source, fs::perms(0755));
    fs::permissions(source / "swap.json", fs::perms(0644));

    using veskarn_test::as_other_user;
    ASSERT_EQ(as_other_user({"mkdir", "-p", (work / "staging").string()}), 0);
    ASSERT_EQ(as_other_user({"cp", (source / "swap.json").string(), (work / "swap.json").string()}), 0);
    ASSERT_EQ(as_other_user({"chmod", "0700", work.string()}), 0);
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, veskarn_test::other_uid()) << "the work folder is not the other user's";
    const auto before = veskarn_test::tree(folder);
    const auto addons_before = veskarn_test::tree(folder / "Interface" / "AddOns");

    // The screen says the work folder is refused, rather than reading the pack as installed
    // outside for want of its record.
    const std::string view = h.ok("install_state", R"({"rescan":false})");
    EXPECT_EQ(field(view, "workFolder"), "denied") << view;
    EXPECT_EQ(field(view, "state"), "install_failed") << view;

    const auto seq = h.send("install_all");
    const auto answer = h.answer(seq);
    const auto* refusal = answer.get("refusal");
    ASSERT_TRUE(refusal) << "the install ran in the other user's work folder: " << h.line_of(seq);
    // Said as the system's refusal of the folder that refused, named in its own words: the work
    // folder, its owner and its permissions, and the way on of the install screen.
    namespace session = veskarn_core::session;
    const auto words = session::system_words(session::built_platform);
    EXPECT_EQ(field(*refusal, "code"), "write_denied");
    EXPECT_EQ(field(*refusal, "message"), words.work_folder_denied);
    EXPECT_NE(words.work_folder_denied.find("Check that your user owns that folder and may write in it"), std::string::npos)
        << words.work_folder_denied;
    EXPECT_NE(words.work_folder_denied.find("its work folder .veskarn-ui"), std::string::npos) << words.work_folder_denied;
    // A settings copy's undo is refused alike, with its own way on.
    const auto undo = h.answer(h.send("settings_copy_undo", R"({"flavor":"retail"})"));
    const auto* undo_refusal = undo.get("refusal");
    ASSERT_TRUE(undo_refusal) << undo;
    EXPECT_EQ(field(*undo_refusal, "code"), "write_denied");
    EXPECT_EQ(field(*undo_refusal, "message"), words.work_folder_denied_retry);

    // Nothing in the game folder was read into a move: MyAddon, the planted journal and staging
    // are all as they were, and nothing was left beside them.
    EXPECT_EQ(veskarn_test::tree(folder / "Interface" / "AddOns"), addons_before);
    EXPECT_EQ(veskarn_test::tree(folder), before);
    EXPECT_EQ(veskarn_test::read_file(folder / "Interface" / "AddOns" / "MyAddon" / "core.lua"), "print('mine')\n");
    EXPECT_EQ(mode_of(work), 0700u);

    // A second attempt is refused alike: nothing was changed to let it in.
    EXPECT_EQ(h.refused("install_all"), "write_denied");
    EXPECT_EQ(veskarn_test::tree(folder), before);
    EXPECT_EQ(field(h.ok("install_state", R"({"rescan":false})"), "workFolder"), "denied");
}

// The work folder an earlier version made under umask 002 (0775), holding the record of what it
// installed: this user's, so it is read (the add-on is the program's, with an update), closed and
// used by the install.
TEST_F(InstalledEndToEnd, ThisUsersWorkFolderLeftOpenToTheGroupIsClosedAndUsed) {
    install_tidemark();
    Harness& h = *harness;
    ASSERT_EQ(::chmod(work.c_str(), 0775), 0);
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    const std::string view = h.ok("install_state", R"({"rescan":false})");
    EXPECT_EQ(statuses(view).at("tidemark"), "update_available") << view;
    EXPECT_EQ(field(view, "workFolder"), "null");

    const std::string after = h.ok("install_all");
    EXPECT_EQ(field(after, "state"), "up_to_date") << after;
    EXPECT_EQ(statuses(after).at("tidemark"), "up_to_date") << after;
    EXPECT_EQ(mode_of(work), 0700u);
    const auto now = addons::record(folder);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].file, 5100012u);
}

// This user's work folder left open to another user's writes, by an earlier version or by hand, and
// what that user planted there while it was open.
struct OpenFolder {
    const char* name;
    mode_t mode;
    bool their_group;     // the folder's group is the other user's
    bool backups_before;  // the user has backups (the other user renames it away)
};
void PrintTo(const OpenFolder& open, std::ostream* out) { *out << open.name; }

class OpenWorkFolderEndToEnd : public InstalledEndToEnd, public ::testing::WithParamInterface<OpenFolder> {};

// The other user renames the user's backups away where it may, makes its own backups with a slot
// holding its own Tidemark, staging/9, and a journal saying Tidemark went aside into that slot and
// came in from staging/9/Tidemark. Neither the view's read nor the install takes that journal's
// word: the user's Tidemark stays theirs (read as the program's, with an update), the install
// puts the catalog's in its place and keeps the user's in a backup of the user's own, nothing of
// the other user's comes into AddOns, and nothing of the user's goes into a folder of theirs.
TEST_P(OpenWorkFolderEndToEnd, WhatAnotherUserPlantedMovesNothing) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    const OpenFolder& c = GetParam();
    install_tidemark();
    Harness& h = *harness;
    const auto mine = veskarn_test::tree(addons_dir / "Tidemark");
    if (c.backups_before) veskarn_test::write_file(work / "backups" / "20250101T000000Z" / "Old" / "Old.toc", "old\n");
    for (const fs::path& p : {temp.path(), temp / "games", folder}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    if (c.their_group) {
        ASSERT_EQ(::chown(work.c_str(), static_cast<uid_t>(-1), veskarn_test::other_gid()), 0);
    }
    ASSERT_EQ(::chmod(work.c_str(), c.mode), 0);
    const std::string journal = veskarn_test::plant_swap_as_other_user(temp.path(), work, "Tidemark", c.backups_before);
    if (HasFailure()) return;
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    // Nothing of the other user's in AddOns, nothing of the user's in a folder of theirs.
    auto nothing_handed_over = [&](const char* when) {
        EXPECT_EQ(veskarn_test::owned_by_other_user(addons_dir), std::vector<fs::path>{}) << when;
        EXPECT_EQ(veskarn_test::mine_in_other_users_folders(folder), std::vector<fs::path>{}) << when;
    };

    const std::string view = h.ok("install_state", R"({"rescan":false})");
    EXPECT_EQ(field(view, "workFolder"), "null") << view;
    EXPECT_EQ(statuses(view).at("tidemark"), "update_available") << view;
    EXPECT_EQ(veskarn_test::tree(addons_dir / "Tidemark"), mine);
    EXPECT_EQ(mode_of(work), 0700u);
    EXPECT_EQ(veskarn_test::read_file(work / "swap.json.rejected"), journal);
    nothing_handed_over("after the view's read");

    const std::string after = h.ok("install_all");
    EXPECT_EQ(field(after, "state"), "up_to_date") << after;
    EXPECT_EQ(veskarn_test::tree(addons_dir / "Tidemark"),
              veskarn_test::tree(temp / "demo" / "files" / "tidemark-2.4.0" / "Tidemark"));
    const auto slots = install::slots(work / "backups", "", policy);
    ASSERT_EQ(slots.size(), 1u) << "the user's Tidemark was not kept in a backup";
    EXPECT_EQ(veskarn_test::tree(slots.front() / "Tidemark"), mine);
    struct stat st {};
    ASSERT_EQ(::lstat((work / "backups").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << "the backups in use are not the user's";
    nothing_handed_over("after the install");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OpenWorkFolderEndToEnd,
    ::testing::Values(OpenFolder{"GroupMayWrite", 0775, true, true}, OpenFolder{"OthersMayWrite", 0757, false, true},
                      OpenFolder{"StickyOpenToAllBeforeTheFirstBackup", 01777, false, false}),
    [](const ::testing::TestParamInfo<OpenFolder>& info) { return std::string(info.param.name); });

// A game on a drive or share mounted read-only, its work folder made by an earlier version under
// umask 022 (0755, this user's): it cannot be closed, but no one else can write in it, so its
// record reads as a closed folder's does and the view's rows are the same.
TEST_F(InstalledEndToEnd, AReadOnlyGameFolderReadsAsItIs) {
    if (const std::string missing = veskarn_test::bind_missing(); !missing.empty()) GTEST_SKIP() << missing;
    install_tidemark();
    Harness& h = *harness;
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    const auto before = veskarn_test::tree(folder);

    veskarn_test::ReadOnlyBind bind(folder);
    ASSERT_EQ(bind.failure(), "");
    std::map<mode_t, std::string> views;
    for (const mode_t mode : {0700, 0755}) {
        ASSERT_TRUE(bind.read_only(false));
        ASSERT_EQ(::chmod(work.c_str(), mode), 0);
        ASSERT_TRUE(bind.read_only(true));
        const std::string view = h.ok("install_state", R"({"rescan":false})");
        EXPECT_EQ(field(view, "workFolder"), "null") << std::oct << mode << ": " << view;
        EXPECT_EQ(statuses(view).at("tidemark"), "update_available") << std::oct << mode << ": " << view;
        EXPECT_EQ(mode_of(work), mode);
        const auto parsed = json::parse(view);
        ASSERT_TRUE(parsed);
        std::ostringstream rows;
        for (const auto& row : pack_rows(*parsed)) rows << row << "\n";
        views[mode] = rows.str();
    }
    EXPECT_EQ(views[0755], views[0700]);
    EXPECT_EQ(veskarn_test::tree(folder), before);
}

// A work folder refused for another reason than its owner or a link: the view says so, in the
// refusal's own word, and reads "install_failed" rather than reading the folder as empty (the
// record unread, every add-on installed outside).
struct Refused {
    const char* name;
    const char* word;
    bool read_only;  // the game folder is then mounted read-only
};
void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.name; }

class RefusedWorkFolderEndToEnd : public InstalledEndToEnd, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedWorkFolderEndToEnd, TheViewSaysSo) {
    const Refused& c = GetParam();
    if (c.read_only)
        if (const std::string missing = veskarn_test::bind_missing(); !missing.empty()) GTEST_SKIP() << missing;
    install_tidemark();
    Harness& h = *harness;
    std::optional<veskarn_test::ReadOnlyBind> bind;
    if (c.read_only) {
        // Closed by an open cut short before it set aside the journal planted while it was open,
        // and the drive mounted read-only since: it can be neither finished nor trusted.
        veskarn_test::write_file(work / "swap.json", journal_bringing_in_my_addon());
        ASSERT_EQ(::chmod(work.c_str(), 01700), 0);
        bind.emplace(folder);
        ASSERT_EQ(bind->failure(), "");
    } else {
        // Something else in its place: the record there is gone with it.
        fs::remove_all(work);
        veskarn_test::write_file(work, "not a folder");
    }
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    const std::string view = h.ok("install_state", R"({"rescan":false})");
    EXPECT_EQ(field(view, "workFolder"), c.word) << view;
    EXPECT_EQ(field(view, "state"), "install_failed") << view;
}

INSTANTIATE_TEST_SUITE_P(Causes, RefusedWorkFolderEndToEnd,
                         ::testing::Values(Refused{"NotAFolder", "unknown", false},
                                           Refused{"UnfinishedOnAReadOnlyMount", "read_only", true}),
                         [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// A game on an NTFS drive mounted by ntfs-3g with every file open to all (umask=000), owned by
// the mount's user: this one (root's mount), or another (uid=).
struct Mount {
    const char* name;
    bool others;  // owned by another user
};
void PrintTo(const Mount& mount, std::ostream* out) { *out << mount.name; }

class NtfsInstallEndToEnd : public InstallEndToEnd, public ::testing::WithParamInterface<Mount> {
protected:
    // The harness lets go of the game folder before the file system goes.
    void TearDown() override {
        if (harness) harness->finish();
        harness.reset();
        if (mount) {
            EXPECT_TRUE(mount->unmount()) << "the NTFS file system stayed mounted";
        }
        mount.reset();
    }
    std::optional<veskarn_test::NtfsMount> mount;
};

TEST_P(NtfsInstallEndToEnd, ThePackInstalls) {
    if (const std::string missing = veskarn_test::ntfs_missing(); !missing.empty()) GTEST_SKIP() << missing;
    std::string options = "umask=000";
    if (GetParam().others) options += ",uid=" + std::to_string(veskarn_test::other_uid());
    const fs::path folder = temp / "games" / "_retail_";
    mount.emplace(temp / "ntfs.img", folder, options);
    ASSERT_EQ(mount->failure(), "");
    serve();
    sign_in();
    Harness& h = *harness;
    game("_retail_", "wow");
    // The premise: what the mount shows of every folder.
    struct stat st {};
    ASSERT_EQ(::stat((folder / "Interface").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_EQ(st.st_uid, GetParam().others ? veskarn_test::other_uid() : ::geteuid());
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    EXPECT_EQ(field(h.ok("install_state", R"({"rescan":false})"), "state"), "ready_install");

    const std::string view = h.ok("install_all");
    EXPECT_EQ(field(view, "state"), "up_to_date") << view;
    EXPECT_EQ(field(view, "workFolder"), "null");
    for (const char* name : kPackFolders)
        EXPECT_TRUE(fs::is_directory(folder / "Interface" / "AddOns" / name)) << name;
    EXPECT_EQ(addons::record(folder).size(), 2u);
    // The record is read back: nothing left to do.
    EXPECT_EQ(field(h.ok("install_all"), "state"), "up_to_date");
}

INSTANTIATE_TEST_SUITE_P(Mounts, NtfsInstallEndToEnd,
                         ::testing::Values(Mount{"ThisUsers", false}, Mount{"AnotherUsers", true}),
                         [](const ::testing::TestParamInfo<Mount>& info) { return std::string(info.param.name); });

}  // namespace
