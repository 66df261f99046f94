// Game commands against real game folders and settings.json.

#include "support/app_fakes.hpp"

#include "settings.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace game = veskarn_core::game;
namespace settings = veskarn_core::settings;
using veskarn_app_test::TestCore;
using veskarn_ui::Answer;

// Gives the code of a refusal. Any other answer comes back as its body in angle brackets, which
// matches no code, so a failed comparison prints what was answered.
std::string code_of(const Answer& a) {
    if (a.kind != Answer::Kind::Refused) return "<" + a.body + ">";
    // Parses without checks: the body of a refusal must be an object with a string "code".
    auto v = veskarn_core::json::parse(a.body);
    return std::string(*v->get("code")->as_str());
}

// Found files and the refresh time belong to a game: switching puts them aside for the game left
// and brings back those of the game chosen. The notice is dropped instead.
TEST(GameCommands, SwitchingGamesParksAndRestoresTheMemories) {
    TestCore t;
    t.make_game("_classic_era_", "wowf");
    t.make_game("_retail_", "wow");
    // This reference is used across all the switches below, so it relies on the core keeping one
    // add-ons object and exchanging its contents.
    auto& a = *t.core().addons;
    ASSERT_EQ(t.call("game_select", R"({"flavor":"forever"})").kind, Answer::Kind::Ok);
    a.found_files.set({{1, 10}});
    a.notice.set("restart");
    t.core().releases.refreshed_at.set(5);
    ASSERT_EQ(t.call("game_select", R"({"flavor":"retail"})").kind, Answer::Kind::Ok);
    EXPECT_TRUE(a.found_files.get().empty());
    EXPECT_FALSE(a.notice.get());
    EXPECT_FALSE(t.core().releases.refreshed_at.get());
    // An entry to show that selecting Retail again leaves its files alone; at(2) below throws if
    // it is gone.
    a.found_files.set({{2, 20}});
    // Selecting the selected game again saves it and switches nothing.
    ASSERT_EQ(t.call("game_select", R"({"flavor":"retail"})").kind, Answer::Kind::Ok);
    EXPECT_EQ(a.found_files.get().at(2), 20u);
    ASSERT_EQ(t.call("game_select", R"({"flavor":"forever"})").kind, Answer::Kind::Ok);
    EXPECT_EQ(a.found_files.get().at(1), 10u);
    EXPECT_EQ(t.core().releases.refreshed_at.get(), 5);
    // The notice set before the first switch does not return with the files and the time.
    EXPECT_FALSE(a.notice.get());
    EXPECT_EQ(settings::load(t.data()).game, "forever");
    EXPECT_EQ(settings::played_games(t.data()), (std::vector<std::string>{"forever", "retail"}));
}

TEST(GameCommands, SelectWhileWorkRunsChangesNothing) {
    TestCore t;
    // The handle has to stay in a variable: work counts as running for as long as it is held, here
    // to the end of the test.
    auto held = t.core().addons->work.try_take();
    EXPECT_EQ(code_of(t.call("game_select", R"({"flavor":"retail"})")), "installing");
    EXPECT_FALSE(fs::exists(t.data() / "settings.json"));
    EXPECT_EQ(code_of(t.call("game_remove", R"({"flavor":"retail"})")), "installing");
}

// Removing the selected game hides it and selects another, and both go out in one save. When that
// save fails, neither may have happened, on disk or in the running core.
TEST(GameCommands, RemovingTheSelectedGameIsOneSave) {
    TestCore t;
    t.make_game("_classic_era_", "wowf");
    t.make_game("_retail_", "wow");
    ASSERT_EQ(t.call("game_select", R"({"flavor":"forever"})").kind, Answer::Kind::Ok);
    const std::string before = veskarn_test::read_file(t.data() / "settings.json");
    // The part file cannot be written: the save fails.
    fs::create_directories(t.data() / "settings.json.part");
    EXPECT_EQ(code_of(t.call("game_remove", R"({"flavor":"forever"})")), "settings_failed");
    EXPECT_EQ(veskarn_test::read_file(t.data() / "settings.json"), before);
    EXPECT_TRUE(settings::load(t.data()).hidden_games.empty());
    EXPECT_EQ(veskarn_ui::commands::selected(t.core()), game::FOREVER);
    fs::remove(t.data() / "settings.json.part");
    EXPECT_EQ(t.call("game_remove", R"({"flavor":"forever"})").kind, Answer::Kind::Ok);
    const auto s = settings::load(t.data());
    EXPECT_EQ(s.hidden_games, std::vector<std::string>{"forever"});
    // Retail is the remaining game with a folder, so it takes over.
    EXPECT_EQ(s.game, "retail");
    EXPECT_EQ(veskarn_ui::commands::selected(t.core()), game::RETAIL);
    // A game that is not selected is never "only_game", also without a folder.
    EXPECT_EQ(t.call("game_remove", R"({"flavor":"forever-beta"})").kind, Answer::Kind::Ok);
    // Forever and Forever Beta are hidden by now, so Retail is the last one left and cannot go.
    EXPECT_EQ(code_of(t.call("game_remove", R"({"flavor":"retail"})")), "only_game");
}

TEST(GameCommands, RemovingTheSelectedGameRefreshesTheNewOnesRelease) {
    TestCore t;
    t.make_game("_classic_era_", "wowf");
    t.make_game("_retail_", "wow");
    ASSERT_EQ(t.call("game_select", R"({"flavor":"forever"})").kind, Answer::Kind::Ok);
    t.core().addons->found_files.set({{1, 1}});
    EXPECT_EQ(t.call("game_remove", R"({"flavor":"forever"})").kind, Answer::Kind::Ok);
    EXPECT_EQ(veskarn_ui::commands::selected(t.core()), game::RETAIL);
    // The new game's release was read at once (signed out here, so it was refused and is due again).
    EXPECT_TRUE(t.core().releases.refresh.get().channel);
    EXPECT_TRUE(t.core().addons->found_files.get().empty());
}

// The checks have an order: a missing game folder is reported before an unknown act, and a missing
// backups folder before a file browser that fails.
TEST(GameCommands, ShowFolderOrBackups) {
    TestCore t;
    EXPECT_EQ(code_of(t.call("game_show", R"({"flavor":"retail","act":"nonsense"})")), "game_folder_gone");
    const fs::path retail = t.make_game("_retail_", "wow");
    EXPECT_EQ(code_of(t.call("game_show", R"({"flavor":"retail","act":"nonsense"})")), "invalid_request");
    EXPECT_EQ(code_of(t.call("game_show", R"({"flavor":"retail","act":"backups"})")), "game_folder_gone");
    EXPECT_EQ(t.call("game_show", R"({"flavor":"retail","act":"folder"})"), Answer::ok("null"));
    fs::create_directories(retail / ".veskarn-ui" / "backups");
    EXPECT_EQ(t.call("game_show", R"({"flavor":"retail","act":"backups"})"), Answer::ok("null"));
    // The exact list also shows that none of the three refused calls reached the file browser.
    EXPECT_EQ(t.opener->seen(), (std::vector<std::string>{"folder:" + retail.string(),
                                                          "folder:" + (retail / ".veskarn-ui" / "backups").string()}));
    // A file browser that fails is no folder gone: the refusal says so and carries the path.
    t.opener->fail = true;
    const Answer unopened = t.call("game_show", R"({"flavor":"retail","act":"backups"})");
    EXPECT_EQ(code_of(unopened), "folder_not_opened");
    // The path goes into the expected JSON as it is, which matches as long as it holds nothing
    // that JSON would escape.
    EXPECT_NE(unopened.body.find(R"(,"path":")" + (retail / ".veskarn-ui" / "backups").string() + "\"}"),
              std::string::npos)
        << unopened.body;
    // The file browser is still set to fail, so the answer shows that the folder is looked for
    // first.
    fs::remove_all(retail / ".veskarn-ui");
    EXPECT_EQ(code_of(t.call("game_show", R"({"flavor":"retail","act":"backups"})")), "game_folder_gone");
}

TEST(GameCommands, OfferTheSisterGameJustPlayed) {
    TestCore t;
    t.make_game("_classic_beta_", "wow_classic_beta");
    ASSERT_EQ(t.call("game_select", R"({"flavor":"forever-beta"})").kind, Answer::Kind::Ok);
    EXPECT_EQ(t.call("game_offer"), Answer::ok("null"));
    const fs::path forever = t.make_game("_classic_era_", "wowf");
    const std::string offer = t.call("game_offer").body;
    // Position 0 makes this a test of how the body begins; the value of inUsePath is left open.
    EXPECT_EQ(offer.find(R"({"offered":{"id":"forever","name":"Forever"},"offeredPath":")" + forever.string() +
                         R"(","inUse":{"id":"forever-beta","name":"Forever Beta"},"inUsePath":)"),
              0u)
        << offer;
    EXPECT_EQ(t.call("game_offer").body, offer);  // nothing recorded until selected
    ASSERT_EQ(t.call("game_select", R"({"flavor":"forever"})").kind, Answer::Kind::Ok);
    // With Forever in use the offer is gone, and Forever Beta is not offered in return.
    EXPECT_EQ(t.call("game_offer"), Answer::ok("null"));
}

TEST(GameCommands, ChooseFolderThroughTheShellsPicker) {
    TestCore t;
    // One folder with two installations, Retail and Forever, so picking it cannot settle on a game
    // by itself.
    const fs::path both = t.root() / "both";
    fs::create_directories(both);
    veskarn_test::write_file(both / "_retail_" / ".flavor.info", "Product Flavor!STRING:0\nwow\n");
    veskarn_test::write_file(both / "_classic_era_" / ".flavor.info", "Product Flavor!STRING:0\nwowf\n");
    t.shell->picked = {veskarn_ui::Picked::Kind::Cancelled, {}};
    EXPECT_EQ(code_of(t.call("game_choose_folder")), "cancelled");
    // A place that is not local gets the same refusal as a local folder without a game in it,
    // tried next.
    t.shell->picked = {veskarn_ui::Picked::Kind::NotLocal, {}};
    EXPECT_EQ(code_of(t.call("game_choose_folder")), "wow_folder_invalid");
    t.shell->picked = {veskarn_ui::Picked::Kind::Folder, t.data()};
    EXPECT_EQ(code_of(t.call("game_choose_folder")), "wow_folder_invalid");
    t.shell->picked = {veskarn_ui::Picked::Kind::Folder, both};
    const std::string several = t.call("game_choose_folder").body;
    EXPECT_EQ(several.find(R"({"several":{"games":[{"id":"forever","name":"Forever","folders":[{"label":"Forever")"), 0u)
        << several;
    // Forever Beta has no installation here and is still listed, with no folders.
    EXPECT_NE(several.find(R"({"id":"forever-beta","name":"Forever Beta","folders":[]})"), std::string::npos);
    // Passes when there is no settings file, or one without a Retail folder: finding several games
    // must not store one of them.
    EXPECT_FALSE(fs::exists(t.data() / "settings.json") && settings::game_folder(t.data(), "retail"));
    t.shell->picked = {veskarn_ui::Picked::Kind::Folder, both / "_retail_"};
    // One game in the folder: taken, and the install view of the selected game answered.
    const Answer kept = t.call("game_choose_folder");
    ASSERT_EQ(kept.kind, Answer::Kind::Ok) << kept.body;
    EXPECT_EQ(kept.body.find(R"({"kept":{)"), 0u) << kept.body;
    EXPECT_EQ(settings::game_folder(t.data(), "retail"), both / "_retail_");
}

}  // namespace

namespace {

// The user points at Retail's installation from a fresh start (Forever selected): through the
// picker with a folder that holds only it, or, after the picker found several installations,
// through "Pick your game".
struct ChooseCase {
    const char* name;
    bool selected_has_folder;
    const char* selected;  // the game selected afterwards
};

}  // namespace

// The chosen folder is stored for Retail in all four runs. Whether Retail also becomes the
// selected game depends on Forever having a folder, not on the way the pick was made.
TEST(GameCommands, PointingAtAnInstallationSelectsItWhenTheSelectedGameHasNoFolder) {
    const ChooseCase cases[] = {
        {"no folder for the selected game: the chosen one is selected", false, "retail"},
        {"the selected game has its folder: the selection stays", true, "forever"},
    };
    for (const bool among_several : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (among_several ? ", picked among several" : ", the only one"));
            // Made anew for every run, so that no folder, setting or selection carries over from
            // the one before.
            TestCore t;
            if (c.selected_has_folder) t.make_game("_classic_era_", "wowf");
            ASSERT_EQ(veskarn_ui::commands::selected(t.core()), game::FOREVER);
            const fs::path mine = t.root() / "elsewhere" / "World of Warcraft";
            veskarn_test::write_file(mine / "_retail_" / ".flavor.info", "Product Flavor!STRING:0\nwow\n");
            // The second installation is Forever Beta's, not Forever's, so the case in which the
            // selected game has no folder stays what it claims to be.
            if (among_several)
                veskarn_test::write_file(mine / "_classic_beta_" / ".flavor.info",
                                         "Product Flavor!STRING:0\nwow_classic_beta\n");
            t.shell->picked = {veskarn_ui::Picked::Kind::Folder, mine};
            const Answer chosen = t.call("game_choose_folder");
            ASSERT_EQ(chosen.kind, Answer::Kind::Ok) << chosen.body;
            if (among_several) {
                EXPECT_EQ(chosen.body.find(R"({"several":)"), 0u) << chosen.body;
                // The picker's answer only lists what it found; this second command finishes the
                // pick by naming the game and its folder.
                const std::string args = R"({"flavor":"retail","folder":")" + (mine / "_retail_").string() + "\"}";
                EXPECT_EQ(t.call("game_use_folder", args), Answer::ok("null"));
            } else {
                // The install view answered is the one of the game now selected.
                EXPECT_EQ(chosen.body.find(std::string(R"({"kept":{"game":")") + c.selected + "\""), 0u)
                    << chosen.body;
            }
            EXPECT_EQ(settings::game_folder(t.data(), "retail"), mine / "_retail_");
            EXPECT_EQ(veskarn_ui::commands::selected(t.core()).id, std::string_view(c.selected));
            // A selection that stayed as it was may not have been written to the settings; a
            // missing one counts as Forever.
            EXPECT_EQ(settings::load(t.data()).game.value_or("forever"), c.selected);
            EXPECT_EQ(t.call("game_list").body.find(std::string(R"({"selected":{"id":")") + c.selected), 0u);
        }
    }
}
