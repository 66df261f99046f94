// The command layer end to end through the harness program: real game folders, settings.json,
// and calls spanning several commands.

#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using veskarn_app_test::Harness;
using veskarn_test::read_file;
using veskarn_test::TempDir;
using veskarn_test::write_file;

// Drives the command program through a Harness started on a data folder and a games folder, both
// under the test's temp directory, and compares its replies with literal JSON. make_game and
// make_account lay out the folders on disk that the commands then read. A successful reply arrives
// as text through ok(), a refusal as its code through refused(). Calls within a test build on each
// other: the selected game, the seen and hidden games and the last copy all carry over, so
// reordering them changes the expected replies. settings.json is read only after finish().
fs::path make_game(const fs::path& root, std::string_view name, std::string_view product) {
    const fs::path folder = root / name;
    // Nothing has created the game folder yet, so write_file has to. The product on the second
    // line goes with the game reported: "wowf" in a folder named _classic_era_ is listed as
    // Forever.
    write_file(folder / ".flavor.info", "Product Flavor!STRING:0\n" + std::string(product) + "\n");
    fs::create_directories(folder / "WTF");
    return folder;
}

// The single Realm/Hero folder is what the replies count as "characters":1. Binds and options go
// to separate files so that a test can see one copied while the other stays.
void make_account(const fs::path& game, std::string_view account, std::string_view binds, std::string_view options) {
    const fs::path folder = game / "WTF" / "Account" / account;
    fs::create_directories(folder / "Realm" / "Hero");
    write_file(folder / "bindings-cache.wtf", binds);
    write_file(folder / "config-cache.wtf", options);
}

// Adds quotes but escapes nothing, so it yields valid JSON only for paths without quotes,
// backslashes or control characters.
std::string json_text(const fs::path& p) { return "\"" + p.string() + "\""; }

class HarnessTest : public ::testing::Test {
protected:
    Harness start() { return Harness({"--data", (temp / "data").string(), "--root", (temp / "games").string()}); }
    // GoogleTest builds a new fixture for each test, so no settings or game folders leak between
    // tests. The Harness is a local of the test body and is gone before this folder is.
    TempDir temp;
};

TEST_F(HarnessTest, AFreshDataFolderAndTheExactReplies) {
    fs::create_directories(temp / "games");
    Harness h = start();
    // All three games are listed although the games folder is empty, and Forever is selected
    // without any game_select.
    EXPECT_EQ(h.ok("game_list"),
              R"({"selected":{"id":"forever","name":"Forever"},"games":[{"id":"forever","name":"Forever"},)"
              R"({"id":"forever-beta","name":"Forever Beta"},{"id":"retail","name":"Retail"}]})");
    // Command names match exactly: other letter case or a trailing space leaves the call
    // unhandled. Such a call still takes a sequence number; game_list was 1, so these are 2 and 3.
    EXPECT_EQ(h.line_of(h.send("GAME_LIST")), R"({"seq":2,"not_handled":true})");
    EXPECT_EQ(h.line_of(h.send("game_list ")), R"({"seq":3,"not_handled":true})");
    // The flavor is the id "retail"; the display name "Retail" is refused.
    EXPECT_EQ(h.refused("game_select", R"({"flavor":"Retail"})"), "invalid_request");
    // A missing argument comes back as an "error" text rather than a refusal code, and the text
    // must name the argument. The assert guards the dereference after it.
    const auto arg_error = h.answer(h.send("game_select", "{}"));
    ASSERT_TRUE(arg_error.get("error"));
    EXPECT_NE(arg_error.get("error")->as_str()->find("flavor"), std::string_view::npos);

    EXPECT_EQ(h.ok("session_state"),
              R"({"state":"signed_out","account":null,"flavors":[],"channels":[],"signIn":null,"notice":null,)"
              R"("freeSiteUrl":"http://127.0.0.1:1/","beta":false,"autoUpdate":false,"appAutoUpdate":false,"onClose":null,"trayAvailable":true,"saving":false})");
    EXPECT_EQ(h.refused("sign_in_open_browser"), "no_sign_in_waiting");
    EXPECT_EQ(h.refused("open_link", R"({"target":"nope"})"), "invalid_request");
    // With onClose still null, closing answers "ask". That is the unset state, not a choice, so
    // on_close_set refuses it.
    EXPECT_EQ(h.ok("window_close"), R"("ask")");
    EXPECT_EQ(h.refused("on_close_set", R"({"choice":"ask"})"), "invalid_request");
    EXPECT_EQ(h.ok("beta_set", R"({"on":true})"), "null");
    EXPECT_EQ(h.ok("app_update_state"), R"({"ready":null,"last":null,"checkedAt":null,"protected":null,"updating":false})");
    EXPECT_EQ(h.refused("app_release_state"), "no_access");
    EXPECT_EQ(h.finish(), 0);
    EXPECT_NE(read_file(temp / "data" / "settings.json").find(R"("beta":true)"), std::string::npos);
    EXPECT_TRUE(h.events().empty());  // nothing was opened, nothing asked of the window
}

TEST_F(HarnessTest, GameFoldersScanUseRemoveAndTheGamesList) {
    const fs::path games = temp / "games";
    const fs::path retail = make_game(games, "_retail_", "wow");
    const fs::path forever = make_game(games, "_classic_era_", "wowf");
    Harness h = start();
    EXPECT_EQ(h.ok("game_scan"),
              R"({"games":[{"id":"forever","name":"Forever","folders":[{"label":"Forever","path":)" +
                  json_text(forever) + R"(,"used":true}]},{"id":"forever-beta","name":"Forever Beta","folders":[]},)"
                  R"({"id":"retail","name":"Retail","folders":[{"label":"Retail","path":)" + json_text(retail) +
                  R"(,"used":true}]}]})");
    // A relative folder, the folder around a game folder, another game's folder.
    EXPECT_EQ(h.refused("game_use_folder", R"({"flavor":"retail","folder":"games/_retail_"})"), "wow_folder_invalid");
    EXPECT_EQ(h.refused("game_use_folder", R"({"flavor":"retail","folder":)" + json_text(games) + "}"),
              "wow_folder_invalid");
    EXPECT_EQ(h.refused("game_use_folder", R"({"flavor":"retail","folder":)" + json_text(forever) + "}"),
              "wow_folder_invalid");
    // A text that the system would cut at a NUL byte names no folder of its own.
    EXPECT_EQ(h.refused("game_use_folder", R"({"flavor":"retail","folder":")" + retail.string() + R"(\u0000x"})"),
              "wow_folder_invalid");
    // The same folder without the NUL is accepted, so the refusal before it comes from the extra
    // bytes and not from the folder.
    EXPECT_EQ(h.ok("game_use_folder", R"({"flavor":"retail","folder":)" + json_text(retail) + "}"), "null");

    // The first games list records both as seen, so neither is new.
    EXPECT_EQ(h.ok("games_state"),
              R"({"games":[{"id":"forever","name":"Forever","path":)" + json_text(forever) +
                  R"(,"backups":null,"inUse":true,"new":false,"copied":null},{"id":"retail","name":"Retail","path":)" +
                  json_text(retail) + R"(,"backups":null,"inUse":false,"new":false,"copied":null}]})");
    // A game whose folder appears later is new until seen.
    const fs::path beta = make_game(games, "_classic_beta_", "wow_classic_beta");
    // Only Forever and Retail were recorded by the earlier games_state, so the beta is new. It is
    // not in use, because finding a folder does not change the selection.
    EXPECT_NE(h.ok("games_state").find(R"("id":"forever-beta","name":"Forever Beta","path":)" + json_text(beta) +
                                       R"(,"backups":null,"inUse":false,"new":true)"),
              std::string::npos);
    EXPECT_EQ(h.ok("games_seen").find(R"("new":true)"), std::string::npos);

    // Removing the selected game selects the first other game with a folder.
    EXPECT_NE(h.ok("game_remove", R"({"flavor":"forever"})").find(R"("id":"forever-beta","name":"Forever Beta","path")"),
              std::string::npos);
    // Forever Beta comes before Retail in the list order, so it takes over the selection.
    EXPECT_NE(h.ok("game_list").find(R"("selected":{"id":"forever-beta")"), std::string::npos);
    EXPECT_NE(h.ok("game_remove", R"({"flavor":"retail"})").find("games"), std::string::npos);
    // With Forever and Retail removed this is the last game shown, and the last one cannot be
    // removed.
    EXPECT_EQ(h.refused("game_remove", R"({"flavor":"forever-beta"})"), "only_game");
    // The scan brings the hidden games back.
    EXPECT_NE(h.ok("game_scan").find(json_text(forever)), std::string::npos);
    EXPECT_NE(h.ok("games_state").find(json_text(retail)), std::string::npos);
    EXPECT_EQ(h.finish(), 0);
    // The scan restores the games but not the old selection, so Forever Beta stays saved. With
    // nothing hidden, the hiddenGames key is left out altogether.
    const std::string saved = read_file(temp / "data" / "settings.json");
    EXPECT_NE(saved.find(R"("game":"forever-beta")"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("hiddenGames"), std::string::npos) << saved;
}

TEST_F(HarnessTest, SettingsCopyAndUndoShowInTheGamesList) {
    const fs::path retail = make_game(temp / "games", "_retail_", "wow");
    make_account(retail, "111#1", "bind A", "options A");
    make_account(retail, "222#1", "bind B", "options B");
    Harness h = start();
    // Both accounts get the label "Account #1", so only the name, such as 222#1, tells them apart
    // in a request.
    EXPECT_EQ(h.ok("settings_copy_state", R"({"flavor":"retail"})"),
              R"({"accounts":[{"name":"111#1","label":"Account #1","characters":1,"keybinds":true,"options":true},)"
              R"({"name":"222#1","label":"Account #1","characters":1,"keybinds":true,"options":true}],"graphics":false,)"
              R"("sources":[{"id":"retail","name":"Retail","accounts":[{"name":"111#1","label":"Account #1",)"
              R"("characters":1,"keybinds":true,"options":true},{"name":"222#1","label":"Account #1","characters":1,)"
              R"("keybinds":true,"options":true}],"graphics":false}],"running":false})");
    // Source and target are two accounts of the same game. Only keybinds are asked for, so 222#1
    // should end with "bind A" and its own "options B".
    const std::string copy_args =
        R"({"flavor":"retail","from":"retail","fromAccount":"111#1","account":"222#1","parts":["keybinds"]})";
    const std::string after = h.ok("settings_copy", copy_args);
    EXPECT_NE(after.find(R"("copied":{"from":"Retail","fromAccount":"Account #1","account":"Account #1","parts":["keybinds"],"at":)"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find(R"("backups":)" + json_text(retail / ".veskarn-ui" / "backups")), std::string::npos) << after;
    EXPECT_EQ(read_file(retail / "WTF/Account/222#1/bindings-cache.wtf"), "bind A");
    EXPECT_EQ(read_file(retail / "WTF/Account/222#1/config-cache.wtf"), "options B");
    // A separate call still reports the copy, so the mark is kept state and not just part of the
    // settings_copy reply.
    EXPECT_NE(h.ok("games_state").find(R"("copied":{"from":"Retail")"), std::string::npos);

    // Each refused call differs from the good one in what it asks for: no parts, an unknown
    // account, graphics the game lacks, a source game without a folder. None of them may disturb
    // the earlier copy, which is undone next.
    EXPECT_EQ(h.refused("settings_copy", R"({"flavor":"retail","from":"retail","fromAccount":"111#1","account":"222#1","parts":[]})"),
              "settings_nothing_chosen");
    EXPECT_EQ(h.refused("settings_copy", R"({"flavor":"retail","from":"retail","fromAccount":"111#1","account":"9#9","parts":["options"]})"),
              "settings_account_gone");
    EXPECT_EQ(h.refused("settings_copy", R"({"flavor":"retail","from":"retail","fromAccount":"111#1","account":"222#1","parts":["graphics"]})"),
              "settings_not_there");
    EXPECT_EQ(h.refused("settings_copy", R"({"flavor":"retail","from":"forever","fromAccount":"111#1","account":"222#1","parts":["keybinds"]})"),
              "game_folder_gone");

    EXPECT_NE(h.ok("settings_copy_undo", R"({"flavor":"retail"})").find(R"("copied":null)"), std::string::npos);
    EXPECT_EQ(read_file(retail / "WTF/Account/222#1/bindings-cache.wtf"), "bind B");
    // Undo goes back one copy only; once "bind B" is restored, a second undo has nothing left.
    EXPECT_EQ(h.refused("settings_copy_undo", R"({"flavor":"retail"})"), "settings_nothing_to_undo");
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
