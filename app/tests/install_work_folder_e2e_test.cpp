// The program's work folder .veskarn-ui in the game folder, end to end. Another user plants one in
// a game folder every local user may write in (a shared Wine prefix, a library on a second disk),
// its journal naming the user's add-on as a folder that a killed run brought in: the user's next
// install is refused, saying why, the add-on stays byte for byte, and the install view says the
// work folder is refused. This user's own, left open to the group by an earlier version, is
// closed and used. On a drive shared with Windows (NTFS through ntfs-3g, which keeps no owners or
// modes) the pack installs.

#include "install_e2e.hpp"

#include <sys/stat.h>

#include <optional>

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
    // Said as the system's refusal of a folder: its owner and its permissions.
    const auto expected = veskarn_core::session::refusal("write_denied");
    EXPECT_EQ(field(*refusal, "code"), expected.code);
    EXPECT_EQ(field(*refusal, "message"), expected.message);
    EXPECT_NE(expected.message.find("Check that your user owns that folder and may write in it"), std::string::npos)
        << expected.message;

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
TEST_F(InstallEndToEnd, ThisUsersWorkFolderLeftOpenToTheGroupIsClosedAndUsed) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    const fs::path work = folder / ".veskarn-ui";
    std::vector<addons::Owned> record;
    record.push_back(installed(folder, temp / "demo" / "files" / "tidemark-2.3.0", 910001, 5100011,
                               {"Tidemark", "Tidemark_Options"}, "2.3.0"));
    fs::create_directories(work);
    veskarn_platform::macos::path_policy::MacPathPolicy policy;
    ASSERT_TRUE(addons::write_record(folder, record, policy));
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
