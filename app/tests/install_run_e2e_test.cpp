// The install run and the uninstall end to end: real zips from the local catalog program into a
// game folder, the installed record, backup slots, and the notice for a running game.

#include "install_e2e.hpp"

namespace {

using namespace install_e2e;
using InstallRunEndToEnd = InstallEndToEnd;

std::string state_of(const std::string& text) { return field(text, "state"); }

// Every folder in the game's backup slots.
std::vector<std::string> backed_up(const fs::path& folder) {
    std::vector<std::string> out;
    const fs::path root = folder / ".veskarn-ui" / "backups";
    if (!fs::exists(root)) return out;
    for (const auto& slot : fs::directory_iterator(root))
        for (const auto& entry : fs::directory_iterator(slot.path())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(InstallRunEndToEnd, InstallAllThenUninstallOne) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    EXPECT_EQ(state_of(h.ok("install_state", R"({"rescan":false})")), "ready_install");

    const std::string view = h.ok("install_all");
    ASSERT_EQ(view.substr(0, 1), "{") << view;
    const auto rows = statuses(view);
    EXPECT_EQ(rows.at("tidemark"), "up_to_date") << view;
    EXPECT_EQ(rows.at("tidemark-lib"), "up_to_date");
    EXPECT_EQ(rows.at("lanterns"), "manual_install");
    EXPECT_EQ(rows.at("waystone"), "manual_install");
    EXPECT_EQ(state_of(view), "up_to_date") << view;
    EXPECT_EQ(field(view, "veskarn"), "up_to_date");
    EXPECT_EQ(field(view, "veskarnVersion"), "12");
    EXPECT_EQ(h.ok("install_progress"), "null");

    const fs::path dir = folder / "Interface" / "AddOns";
    for (const char* name : {"Tidemark", "Tidemark_Options", "TidemarkLib", "VeskarnUI", "VeskarnUI_Data"})
        EXPECT_TRUE(fs::is_directory(dir / name)) << name;
    EXPECT_TRUE(fs::exists(dir / "VeskarnUI" / "Pack.lua"));
    const auto record = addons::record(folder);
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].project, 910001u);
    EXPECT_EQ(record[0].file, 5100012u);

    // A second run finds nothing to do.
    EXPECT_EQ(state_of(h.ok("install_all")), "up_to_date");

    // Keys the page never sends.
    EXPECT_EQ(h.refused("install_one", R"({"addon":"removed:-5"})"), "invalid_request");
    EXPECT_EQ(h.refused("install_one", R"({"addon":"removed:+"})"), "invalid_request");
    EXPECT_EQ(h.refused("install_one", R"({"addon":"removed:18446744073709551616"})"), "invalid_request");
    EXPECT_EQ(h.refused("install_one", R"({"addon":"lanterns"})"), "invalid_request");
    EXPECT_EQ(h.refused("install_uninstall", R"({"addon":"nothing"})"), "invalid_request");

    // Uninstalling moves the folders to a backup slot and marks the add-on not wanted.
    const std::string after = h.ok("install_uninstall", R"({"addon":"tidemark"})");
    ASSERT_EQ(after.substr(0, 1), "{") << after;
    EXPECT_FALSE(fs::exists(dir / "Tidemark"));
    EXPECT_FALSE(fs::exists(dir / "Tidemark_Options"));
    EXPECT_EQ(backed_up(folder), (std::vector<std::string>{"Tidemark", "Tidemark_Options"}));
    const auto after_view = json::parse(after);
    ASSERT_TRUE(after_view) << after;
    const auto& after_rows = pack_rows(*after_view);
    ASSERT_FALSE(after_rows.empty()) << after;
    EXPECT_EQ(field(after_rows[0], "key"), "tidemark");
    EXPECT_EQ(field(after_rows[0], "selected"), "false");
    const std::string settings = veskarn_test::read_file(temp / "data" / "settings.json");
    EXPECT_NE(settings.find("Tidemark"), std::string::npos) << settings;
    // The next install leaves it alone.
    EXPECT_EQ(h.ok("install_all").substr(0, 1), "{");
    EXPECT_FALSE(fs::exists(dir / "Tidemark"));

    // Ticking an add-on the pack does not hold changes nothing.
    const std::string saved = veskarn_test::read_file(temp / "data" / "settings.json");
    EXPECT_EQ(h.refused("install_select_addon", R"({"addon":"nosuch","selected":false})"), "invalid_request");
    EXPECT_EQ(h.refused("install_select_addon", R"({"addon":"removed:977001","selected":false})"), "invalid_request");
    EXPECT_EQ(veskarn_test::read_file(temp / "data" / "settings.json"), saved);
    // Ticking it again brings it back at the next install.
    EXPECT_EQ(h.ok("install_select_addon", R"({"addon":"tidemark","selected":true})").substr(0, 1), "{");
    EXPECT_EQ(statuses(h.ok("install_all")).at("tidemark"), "up_to_date");

    // The folder of an add-on is shown only when it is a real folder.
    EXPECT_EQ(h.ok("install_open_folder", R"({"addon":"tidemark-lib"})"), "null");
    fs::rename(dir / "TidemarkLib", temp / "elsewhere");
    fs::create_directory_symlink(temp / "elsewhere", dir / "TidemarkLib");
    EXPECT_EQ(h.refused("install_open_folder", R"({"addon":"tidemark-lib"})"), "folder_gone");
    EXPECT_EQ(h.refused("install_open_folder", R"({"addon":"lanterns"})"), "folder_gone");

    // An add-on the signed release fetches from GitHub opens its repository's page; one with a
    // CurseForge project its project page.
    EXPECT_EQ(h.ok("install_open_page", R"({"addon":"lanterns"})"), "null");
    EXPECT_EQ(h.ok("install_open_page", R"({"addon":"tidemark"})"), "null");
    EXPECT_EQ(h.refused("install_open_page", R"({"addon":"nosuch"})"), "invalid_request");
    std::vector<std::string> links;  // the sign-in's page first
    for (const auto& e : h.events())
        if (e.find(R"("event":"open")") != std::string::npos) links.push_back(e);
    ASSERT_GE(links.size(), 2u);
    EXPECT_EQ(links[links.size() - 2], R"({"event":"open","link":"https://github.com/veskarn-demo/lanterns"})");
    EXPECT_NE(links.back().find("curseforge"), std::string::npos) << links.back();

    // Using this app for an add-on without a CurseForge project is refused before anything is
    // saved; the creator tools are for admins only.
    const std::string before_use = veskarn_test::read_file(temp / "data" / "settings.json");
    EXPECT_EQ(h.refused("install_use_veskarn", R"({"addon":"lanterns"})"), "invalid_request");
    EXPECT_EQ(veskarn_test::read_file(temp / "data" / "settings.json"), before_use);
    EXPECT_EQ(statuses(h.ok("install_use_veskarn", R"({"addon":"tidemark"})")).at("tidemark"), "up_to_date");
    EXPECT_EQ(h.refused("install_creator_tools"), "no_access");

    // Sections: only the one the page has.
    EXPECT_EQ(h.ok("section_remember", R"({"section":"earlierReleases","open":true})"), "null");
    EXPECT_EQ(h.refused("section_remember", R"({"section":"other","open":true})"), "invalid_request");
    EXPECT_EQ(h.ok("sections_open"), R"({"earlierReleases":true})");
}

TEST_F(InstallRunEndToEnd, ANewerFileReplacesTheInstalledOneWhichGoesToABackup) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = with_tidemark_230();
    ASSERT_FALSE(HasFailure());

    const std::string view = h.ok("install_all");
    EXPECT_EQ(statuses(view).at("tidemark"), "up_to_date") << view;
    const auto now = addons::record(folder);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now[0].file, 5100012u);
    const auto kept = backed_up(folder);
    EXPECT_NE(std::find(kept.begin(), kept.end(), "Tidemark"), kept.end());
}

TEST_F(InstallRunEndToEnd, ARunningGameIsToldToRestartWhenATocDisappears) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    ASSERT_EQ(state_of(h.ok("install_all")), "up_to_date");
    EXPECT_EQ(field(h.ok("install_state", R"({"rescan":false})"), "toLoad"), "null");

    // The game now runs from the folder (a process whose program lies inside it).
    fs::create_directories(temp / "proc" / "4242");
    fs::create_symlink(folder / "World of Warcraft.app" / "Contents" / "MacOS" / "World of Warcraft",
                       temp / "proc" / "4242" / "exe");
    const std::string view = h.ok("install_uninstall", R"({"addon":"tidemark-lib"})");
    EXPECT_EQ(field(view, "toLoad"), "restart") << view;
    EXPECT_EQ(field(view, "gameOpen"), "true");

    // Once the game is closed the notice goes away.
    fs::remove_all(temp / "proc" / "4242");
    EXPECT_EQ(field(h.ok("install_state", R"({"rescan":false})"), "toLoad"), "null");
}

}  // namespace
