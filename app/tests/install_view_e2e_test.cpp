// The install view end to end against the local catalog program.

#include "install_e2e.hpp"

#include <regex>

namespace {

using namespace install_e2e;
using InstallViewEndToEnd = InstallEndToEnd;

TEST_F(InstallViewEndToEnd, SignedOutAndWithoutAFolder) {
    serve();
    Harness& h = *harness;
    // No game folder: the view says so without asking the catalog for anything it needs.
    const auto view = h.value("install_state", R"({"rescan":false})");
    ASSERT_TRUE(view);
    EXPECT_EQ(field(*view, "state"), "not_found");
    EXPECT_EQ(field(*view, "pack"), "null");
    EXPECT_EQ(field(*view, "veskarn"), "installed");
    // A folder but signed out: the catalog refuses the plan and there is nothing to show.
    game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    EXPECT_EQ(h.refused("install_refresh"), "signed_out");
}

TEST_F(InstallViewEndToEnd, AnEmptyFolderThenTheCachedView) {
    serve();
    sign_in();
    Harness& h = *harness;
    game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    const auto view = h.value("install_state", R"({"rescan":false})");
    ASSERT_TRUE(view);
    EXPECT_EQ(field(*view, "state"), "ready_install");
    EXPECT_EQ(field(*view, "veskarn"), "missing");
    EXPECT_EQ(field(*view, "veskarnBuild"), "12");
    ASSERT_TRUE(view->get("release")) << *view;
    EXPECT_EQ(field(*view->get("release"), "number"), "1");
    const auto& rows = pack_rows(*view);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(field(rows[0], "key"), "tidemark");
    EXPECT_EQ(field(rows[0], "status"), "missing");
    EXPECT_EQ(field(rows[0], "latestVersion"), "2.4.0");

    // Within 15 minutes the view comes from memory: no request reaches the catalog.
    const auto before = catalog_log().size();
    const std::string again = h.ok("install_state", R"({"rescan":true})");
    EXPECT_EQ(field(again, "state"), "ready_install");
    EXPECT_EQ(field(again, "refreshDue"), "false");
    EXPECT_EQ(catalog_log().size(), before);
    // install_refresh asks again.
    EXPECT_EQ(field(h.ok("install_refresh"), "state"), "ready_install");
    EXPECT_GT(catalog_log().size(), before);
    EXPECT_EQ(h.ok("install_progress"), "null");
}

TEST_F(InstallViewEndToEnd, NoReleaseOnTheChannelShowsNoPack) {
    serve();
    sign_in();
    Harness& h = *harness;
    game("_classic_era_", "wowf");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"forever"})").substr(0, 1), "{");
    const std::string view = h.ok("install_state", R"({"rescan":false})");
    EXPECT_EQ(field(view, "state"), "no_pack");
    EXPECT_EQ(field(view, "pack"), "null");
    EXPECT_EQ(field(view, "release"), "null");
}

// Reviewed by hand: Tidemark 2.3.0 installed by us with 2.4.0 offered, its library current,
// Lanterns without a CurseForge project, Waystone whose author allows no download, the
// retired Old Bars still on disk, and a record of an add-on the pack dropped.
constexpr std::string_view kRealisticView =
    R"({"game":"retail","state":"ready_install","pack":{"id":"7ee49b6e7e69d0d1","savedAt":1795195800000,"addons":[{"key":"tidemark","name":"Tidemark","profile":false,"interface":false,"selected":true,"new":false,"status":"update_available","manual":false,"distributionOff":false,"installedVersion":"2.3.0","latestVersion":"2.4.0","beta":false,"hasPage":true,"hasRepository":false,"onDisk":true,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[],"stands":null})"
    R"(,{"key":"tidemark-lib","name":"Tidemark Lib","profile":false,"interface":false,"selected":true,"new":false,"status":"up_to_date","manual":false,"distributionOff":false,"installedVersion":"1.1.0","latestVersion":"1.1.0","beta":false,"hasPage":true,"hasRepository":false,"onDisk":true,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[],"stands":null})"
    R"(,{"key":"lanterns","name":"Lanterns","profile":false,"interface":false,"selected":true,"new":false,"status":"manual_install","manual":true,"distributionOff":false,"installedVersion":null,"latestVersion":null,"beta":false,"hasPage":false,"hasRepository":true,"onDisk":false,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[],"stands":null})"
    R"(,{"key":"waystone","name":"Waystone","profile":false,"interface":false,"selected":true,"new":false,"status":"manual_install","manual":true,"distributionOff":true,"installedVersion":null,"latestVersion":null,"beta":false,"hasPage":true,"hasRepository":false,"onDisk":false,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[],"stands":null})"
    R"(,{"key":"removed:977001","name":"Old Map","profile":false,"interface":false,"selected":true,"new":false,"status":"will_remove","manual":false,"distributionOff":false,"installedVersion":"0.9","latestVersion":null,"beta":false,"hasPage":false,"hasRepository":false,"onDisk":false,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[],"stands":null})"
    R"(,{"key":"retired:oldbars","name":"Old Bars","profile":false,"interface":false,"selected":true,"new":false,"status":"retired","manual":false,"distributionOff":false,"installedVersion":null,"latestVersion":null,"beta":false,"hasPage":false,"hasRepository":false,"onDisk":true,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[],"stands":null}]})"
    R"(,"installedAt":null,"updater":null,"updaters":[],"progress":null,"release":{"number":1,"publishedAt":1795197600000},"checkedAt":0,"drive":null,"automatic":false,"veskarn":"missing","veskarnVersion":null,"veskarnBuild":12,"toLoad":null,"apply":false,"gameOpen":false,"unchecked":false,"setup":false,"refreshDue":false,"newSetup":false,"tools":null,"toolsVersion":null,"toolsBuild":null,"workFolder":null})";

TEST_F(InstallViewEndToEnd, TheViewOfARealisticFolderByteForByte) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    const fs::path files = temp / "demo" / "files";
    std::vector<addons::Owned> record;
    record.push_back(installed(folder, files / "tidemark-2.3.0", 910001, 5100011, {"Tidemark", "Tidemark_Options"},
                               "2.3.0"));
    record.push_back(installed(folder, files / "tidemark-lib-1.1.0", 910002, 5100021, {"TidemarkLib"}, "1.1.0"));
    veskarn_test::write_file(folder / "Interface" / "AddOns" / "OldMap" / "OldMap.toc",
                             "## Title: Old Map\n## Version: 0.9\n");
    record.push_back(recorded(folder, 977001, 6000001, {"OldMap"}, "0.9"));
    veskarn_test::write_file(folder / "Interface" / "AddOns" / "OldBars" / "OldBars.toc", "## Title: Old Bars\n");
    fs::create_directories(folder / ".veskarn-ui");
    veskarn_platform::macos::path_policy::MacPathPolicy policy;
    ASSERT_TRUE(addons::write_record(folder, record, policy));
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    std::string text = h.ok("install_state", R"({"rescan":false})");
    text = std::regex_replace(text, std::regex(R"("checkedAt":\d+)"), R"("checkedAt":0)");
    EXPECT_EQ(text, kRealisticView);

    // A row offers a page to open exactly when install_open_page opens one for it: Lanterns, from
    // GitHub, its repository; the CurseForge rows their project page; the others none.
    const auto view = json::parse(text);
    ASSERT_TRUE(view) << text;
    for (const auto& row : pack_rows(*view)) {
        const bool offered = field(row, "hasPage") == "true" || field(row, "hasRepository") == "true";
        const std::string args = R"({"addon":")" + field(row, "key") + R"("})";
        EXPECT_EQ(h.answer(h.send("install_open_page", args)).get("ok") != nullptr, offered) << args;
    }

    // A sign-out drops the session's plans but not the release the view is built from: signed in
    // again, before any new fetch, Lanterns still offers its repository and it still opens.
    ASSERT_NE(h.ok("sign_out"), "");
    sign_in();
    const auto again = h.value("install_state", R"({"rescan":false})");
    ASSERT_TRUE(again);
    const json::Value* lanterns = nullptr;
    for (const auto& row : pack_rows(*again))
        if (field(row, "key") == "lanterns") lanterns = &row;
    ASSERT_NE(lanterns, nullptr);
    EXPECT_EQ(field(*lanterns, "hasRepository"), "true");
    EXPECT_NE(h.answer(h.send("install_open_page", R"({"addon":"lanterns"})")).get("ok"), nullptr);
}

}  // namespace
