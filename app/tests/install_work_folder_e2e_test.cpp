// A game folder every local user may write in (a shared Wine prefix, a library on a second disk):
// another user plants a work folder whose journal names the user's add-on as a folder that a
// killed run brought in. The user's next install is refused, saying why, and the add-on stays
// byte for byte.

#include "install_e2e.hpp"

#include <sys/stat.h>

#include "install.hpp"
#include "session.hpp"
#include "support/files.hpp"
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
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, veskarn_test::other_uid()) << "the work folder is not the other user's";
    const auto before = veskarn_test::tree(folder);

    const auto seq = h.send("install_all");
    const auto answer = h.answer(seq);
    const auto* refusal = answer.get("refusal");
    ASSERT_TRUE(refusal) << "the install ran in the other user's work folder: " << h.line_of(seq);
    const auto expected = veskarn_core::session::refusal("folder_link");
    EXPECT_EQ(field(*refusal, "code"), expected.code);
    EXPECT_EQ(field(*refusal, "message"), expected.message);

    // Nothing in the game folder was read into a move: MyAddon, the planted journal and staging
    // are all as they were.
    EXPECT_EQ(veskarn_test::tree(folder), before);
    EXPECT_EQ(veskarn_test::read_file(folder / "Interface" / "AddOns" / "MyAddon" / "core.lua"), "print('mine')\n");

    // A second attempt is refused alike: nothing was changed to let it in.
    EXPECT_EQ(h.refused("install_all"), "folder_link");
    EXPECT_EQ(veskarn_test::tree(folder), before);
}

}  // namespace
