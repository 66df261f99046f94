/*
 * Checks how settings are read from and written to settings.json, from the limits the reader
 * enforces to what survives a failed save. Tests usually put raw text into a temporary data folder
 * or call a remember function, then compare the loaded struct or the exact bytes of the file. The
 * load-change-save path gets the closest look: refused updates, injected file system faults,
 * several threads at once and shared readings inside a Snapshot. GoogleTest builds a new fixture
 * for each test, so files left by one test are not seen by the next. Exact text comparisons also
 * pin the compact form and the member order.
 */
#include "settings.hpp"

#include "support/temp_dir.hpp"
#include "fsx.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace st = veskarn_core::settings;
namespace game = veskarn_core::game;
using veskarn_core::managers::Manager;
using veskarn_core::pack::Link;
using st::Choice;
using st::Pick;
using st::Settings;
using st::SettingsError;
using veskarn_test::read_file;
using veskarn_test::TempDir;
using veskarn_test::write_file;
namespace fs = std::filesystem;
namespace fsx = veskarn_core::fsx;

namespace {

class SettingsFile : public ::testing::Test {
protected:
    TempDir dir;
    // The order of these members matters: they are initialised as declared, so data needs dir
    // before it, and file needs data.
    fs::path data = dir / "data";
    fs::path file = data / "settings.json";

    void put(std::string_view text) { write_file(file, text); }
    std::string text() { return read_file(file); }
    Settings loaded() { return st::load(data); }
};

// A text padded with an unknown member to exactly `size` bytes.
std::string padded(std::string_view members, std::size_t size) {
    // For the members "beta":true, which are 11 bytes long, the head is 19 bytes and the tail 2,
    // so a size of 65,536 takes 65,515 filler bytes. The size must cover head and tail, because
    // the subtraction below is unsigned and would wrap.
    std::string head = "{" + std::string(members) + (members.empty() ? "" : ",") + "\"zz\":\"";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Builds an object of distinct add-on names with valid links, so that only their number can get it
// refused. A count of 2 gives {"A0":{"project":1},"A1":{"project":1}}, and 0 gives {}.
std::string links_object(int count) {
    std::string out = "{";
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string("\"A") + std::to_string(i) + "\":{\"project\":1}";
    return out + "}";
}

}  // namespace

TEST_F(SettingsFile, UnreadableFilesGiveTheDefaults) {
    const Settings defaults;
    EXPECT_EQ(loaded(), defaults);  // missing
    struct Case {
        const char* what;
        std::string text;
    };
    // Where a text names beta, it sets it to true, so a reader that accepted the text would return
    // something other than the defaults. In the UTF-8 case, C3 opens a two-byte sequence and 28 is
    // not a valid continuation byte.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"too large", padded("\"beta\":true", 65'537)},
        {"not UTF-8", "{\"startedVersion\":\"\xC3\x28\"}"},
        {"syntax error", "{\"beta\":true"},
        {"top-level array", "[]"},
        {"duplicate member", "{\"beta\":true,\"beta\":true}"},
    };
    for (const auto& c : cases) {
        put(c.text);
        EXPECT_EQ(loaded(), defaults) << c.what;
    }
    // The limit is inclusive: 65,536 bytes are read, while one byte more was rejected above.
    // Seeing beta set also shows that the unknown padding member does no harm.
    put(padded("\"beta\":true", 65'536));
    EXPECT_TRUE(loaded().beta);

    // A link to a valid file, and a folder of that name.
    fs::remove(file);
    // The target holds a non-default value, so getting the defaults back proves that the link was
    // not followed.
    write_file(dir / "elsewhere.json", "{\"beta\":true}");
    fs::create_symlink(dir / "elsewhere.json", file);
    EXPECT_EQ(loaded(), defaults);
    fs::remove(file);
    fs::create_directories(file);
    EXPECT_EQ(loaded(), defaults);
}

TEST_F(SettingsFile, MemberRules) {
    struct Case {
        const char* text;
        bool rejected;
    };
    // One bad member rejects the whole file, not just itself. An accepted row must therefore hold
    // a value that differs from the defaults, or it would look rejected. Some pairs mark a
    // boundary: a repeated game is accepted among two hidden games, but a list of four is refused;
    // an unfamiliar id such as some-other may key a folder but may not be hidden; and a relative
    // foreverFolder is refused even when gameFolders already supplies the forever folder.
    const std::vector<Case> cases = {
        {R"({"game":"Retail"})", true},
        {R"({"game":"forever-beta"})", false},
        {R"({"beta":1})", true},
        {R"({"onClose":null})", true},
        {R"({"onClose":"hide"})", true},
        {R"({"seenGames":null})", true},
        {R"({"hiddenGames":["retail","forever","forever-beta","retail"]})", true},
        {R"({"hiddenGames":["retail","retail"]})", false},
        {R"({"hiddenGames":["classic"]})", true},
        {R"({"gameFolders":{"Retail":"/g"}})", true},
        {R"({"gameFolders":{"retail":"g"}})", true},
        {R"({"gameFolders":{"some-other":"/g"}})", false},
        {R"({"foreverFolder":"relative","gameFolders":{"forever":"/f"}})", true},
        {R"({"links":{"retail":{"A":{"project":0}}}})", true},
        {R"({"links":{"retail":{"A":{"project":1.5}}}})", true},
        {R"({"links":{"retail":{"A":{"project":"3"}}}})", true},
        {R"({"links":{"retail":{"A":{"keptOver":3}}}})", true},
        {R"({"links":{"retail":{"A":{"project":3,"keptOver":0}}}})", true},
        {R"({"links":{"retail":{"a/b":{"project":3}}}})", true},
        {R"({"addons":{"retail":{"..":true}}})", true},
        {R"({"addons":{"retail":{"A":"yes"}}})", true},
        {R"({"addonUpdates":"Wago"})", true},
        {R"({"addonOverrides":{"retail":{"A":"nobody"}}})", true},
        {R"({"open":{"earlierReleases":true,"other":true}})", true},
        {R"({"startedVersion":" 1.0"})", true},
        {R"({"startedVersion":"123456789012345678901234567890123"})", true},
        {R"({"updatingSince":1.5})", true},
        {R"({"updatingSince":9007199254740992})", true},
        {R"({"updatingSince":-5})", false},
    };
    for (const auto& c : cases) {
        put(c.text);
        // Rejection is inferred from equality with a default Settings, which is what load returns
        // for a file it refuses.
        EXPECT_EQ(loaded() == Settings{}, c.rejected) << c.text;
    }
    // 200 links in one object are the most the reader takes. The 201 here are refused through the
    // older member name, and the 200 below are accepted through the current one.
    put("{\"curseforgeLinks\":" + links_object(201) + "}");
    EXPECT_EQ(loaded(), Settings{});
    put("{\"links\":{\"retail\":" + links_object(200) + "}}");
    EXPECT_EQ(loaded().links.at(0).second.size(), 200u);
}

TEST_F(SettingsFile, ReadsWhatItKnowsAndDropsTheRestAtTheNextSave) {
    // The name veskarn reads as no manager. As the overall choice that equals being unset, so the
    // save below leaves addonUpdates out; as an override it is a pick of its own, kept as nullopt
    // and written back as veskarn.
    put(R"({"beta":true,"future":{"x":1},"addonUpdates":"veskarn","addonOverrides":{"retail":{"A":"veskarn","B":"wago"}},)"
        R"("links":{"forever":{"F":{"project":5,"keptOver":6,"note":"x"}}},"seenGames":[],"updatingSince":-5})");
    Settings s = loaded();
    EXPECT_TRUE(s.beta);
    EXPECT_FALSE(s.addon_updates);
    ASSERT_EQ(s.addon_overrides.size(), 1u);
    EXPECT_EQ(s.addon_overrides[0].second, (std::vector<Pick>{{"A", std::nullopt}, {"B", Manager::Wago}}));
    EXPECT_EQ(s.links[0].second, (std::vector<Link>{{"F", 5, 6}}));
    // An empty list and a missing one are different states: seenGames was present and empty, while
    // playedGames was absent and stays unset. The save keeps the difference by writing the empty
    // array.
    EXPECT_EQ(s.seen_games, std::vector<std::string>{});
    EXPECT_FALSE(s.played_games);
    EXPECT_EQ(s.updating_since, -5);

    ASSERT_TRUE(st::save(data, s));
    // The members future and note are gone, because a save writes the loaded struct and not the
    // text it came from. Names come out in alphabetical order at every level, without spaces.
    EXPECT_EQ(text(), R"({"addonOverrides":{"retail":{"A":"veskarn","B":"wago"}},"beta":true,)"
                      R"("links":{"forever":{"F":{"keptOver":6,"project":5}}},"seenGames":[],"updatingSince":-5})");
}

TEST_F(SettingsFile, LegacyMembersFoldIntoForever) {
    // Both older members belong to the game forever: foreverFolder becomes its game folder and
    // curseforgeLinks its links. The save then writes them under the current names, so the older
    // ones disappear from the file.
    put(R"({"foreverFolder":"/games/wow","curseforgeLinks":{"X":{"project":9}},"gameFolders":{"retail":"/r"}})");
    Settings s = loaded();
    EXPECT_EQ(s.game_folders, (st::PerGame<fs::path>{{"forever", "/games/wow"}, {"retail", "/r"}}));
    EXPECT_EQ(s.links, (st::PerGame<std::vector<Link>>{{"forever", {{"X", 9, std::nullopt}}}}));
    ASSERT_TRUE(st::save(data, s));
    EXPECT_EQ(text(), R"({"gameFolders":{"forever":"/games/wow","retail":"/r"},"links":{"forever":{"X":{"project":9}}}})");

    // When both spellings give a folder, the one in gameFolders wins. An empty curseforgeLinks
    // object leaves no links entry behind.
    put(R"({"foreverFolder":"/old","gameFolders":{"forever":"/new"},"curseforgeLinks":{}})");
    s = loaded();
    EXPECT_EQ(s.game_folders, (st::PerGame<fs::path>{{"forever", "/new"}}));
    ASSERT_TRUE(st::save(data, s));
    EXPECT_EQ(text(), R"({"gameFolders":{"forever":"/new"}})");
}

TEST_F(SettingsFile, SaveWritesOnlyWhatIsSet) {
    ASSERT_TRUE(st::save(data, Settings{}));
    EXPECT_EQ(text(), "{}");

    Settings s;
    // Empty per-game lists are not treated alike. Links and overrides without entries are left out
    // of the file, while an empty addons entry is written as {}, and an explicit false in open is
    // kept as well.
    s.links = {{"retail", {}}};
    s.addon_overrides = {{"retail", {}}};
    s.addons = {{"retail", {}}};
    s.on_close = st::OnClose::Keep;
    s.addon_updates = Manager::WowUpCf;
    s.open = {{"earlierReleases", false}};
    ASSERT_TRUE(st::save(data, s));
    EXPECT_EQ(text(), R"({"addonUpdates":"wowup_cf","addons":{"retail":{}},"onClose":"keep","open":{"earlierReleases":false}})");
    // The .part file is the temporary name of a save in progress; none may be left once the save
    // has succeeded.
    EXPECT_FALSE(fs::exists(data / "settings.json.part"));

    // Values are checked before the file is touched, so both refusals leave the earlier text in
    // place. A relative folder is invalid, and so is a path with the byte FF, which cannot occur
    // in UTF-8 text.
    s.game_folders = {{"retail", "relative/path"}};
    EXPECT_EQ(st::save(data, s).error().kind, SettingsError::Kind::InvalidInput);
    s.game_folders = {{"retail", "/games/\xFF"}};
    EXPECT_EQ(st::save(data, s).error().kind, SettingsError::Kind::InvalidInput);
    EXPECT_EQ(text(), R"({"addonUpdates":"wowup_cf","addons":{"retail":{}},"onClose":"keep","open":{"earlierReleases":false}})");
}

TEST_F(SettingsFile, SaveReportsFileSystemFailures) {
    // A regular file stands where a parent folder is needed, so the data folder cannot be created
    // and the save has to report an Io error rather than an InvalidInput one.
    write_file(dir / "blocked", "a file where the data folder should be");
    auto r = st::save(dir / "blocked" / "data", Settings{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SettingsError::Kind::Io);

    // A folder named settings.json is read as the defaults and cannot be replaced.
    fs::create_directories(file);
    r = st::remember_beta(data, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SettingsError::Kind::Io);
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(SettingsFile, ReopenedByUpdate) {
    const std::int64_t now = 1'800'000'000'000;
    struct Case {
        std::int64_t since;
        bool expected;
    };
    // The window includes its end: a gap of 600,000 still counts as reopened by the update and
    // 600,001 does not. An instant later than now gives false, and a gap of zero gives true.
    for (const auto& c : std::vector<Case>{{now - 600'000, true}, {now - 600'001, false}, {now + 1, false}, {now, true}}) {
        ASSERT_TRUE(st::remember_updating(data, c.since));
        EXPECT_EQ(st::reopened_by_update(data, now), c.expected) << c.since;
        // Asking uses up the remembered instant whatever the answer was, so a later start cannot
        // match the same update again.
        EXPECT_FALSE(loaded().updating_since);
    }
    // Nothing remembered: false, and the file is not rewritten.
    put(R"({"unknown":1})");
    EXPECT_FALSE(st::reopened_by_update(data, now));
    EXPECT_EQ(text(), R"({"unknown":1})");
    // Unlike the question above, which found nothing to clear, this goes through a save even
    // though no instant was set. That drops the unknown member and leaves an empty object.
    ASSERT_TRUE(st::remember_updating(data, std::nullopt));
    EXPECT_EQ(text(), "{}");
}

TEST_F(SettingsFile, HidingAndShowingGames) {
    ASSERT_TRUE(st::remember_game(data, game::RETAIL));
    ASSERT_TRUE(st::remember_game_folder(data, game::RETAIL, "/games/retail"));
    ASSERT_TRUE(st::remember_game_folder(data, game::FOREVER, "/games/forever"));
    ASSERT_TRUE(st::remember_hidden(data, game::FOREVER, true));
    // Comparing addresses works because selected_game returns a pointer to the shared game object.
    // Hiding forever leaves the selection of retail alone, but its remembered folder is no longer
    // returned.
    EXPECT_EQ(st::selected_game(data), &game::RETAIL);
    EXPECT_FALSE(st::game_folder(data, "forever"));

    ASSERT_TRUE(st::remember_hidden(data, game::RETAIL, true));
    EXPECT_EQ(loaded().hidden_games, (std::vector<std::string>{"forever", "retail"}));
    EXPECT_FALSE(st::game_folder(data, "retail"));
    // Hiding the selected game leaves no selection, and nullptr says so; callers must be ready for
    // it.
    EXPECT_EQ(st::selected_game(data), nullptr);

    ASSERT_TRUE(st::remember_hidden(data, game::RETAIL, false));
    EXPECT_FALSE(st::hidden(data, game::RETAIL));
    EXPECT_TRUE(st::hidden(data, game::FOREVER));
    EXPECT_EQ(st::remember_game_folder(data, game::RETAIL, "games/retail").error(), SettingsError::invalid());
}

TEST_F(SettingsFile, SeenAndPlayedGames) {
    EXPECT_FALSE(st::played_games(data));
    // Recording a game twice stores it once. The next call adds to the list instead of replacing
    // it, and forever comes out ahead of retail although it was recorded later.
    ASSERT_TRUE(st::remember_played(data, {&game::RETAIL, &game::RETAIL}));
    EXPECT_EQ(st::played_games(data), std::vector<std::string>{"retail"});
    ASSERT_TRUE(st::remember_played(data, {&game::FOREVER}));
    EXPECT_EQ(st::played_games(data), (std::vector<std::string>{"forever", "retail"}));
    // Recording that no games were seen still stores an empty list, which differs from never
    // having recorded any.
    ASSERT_TRUE(st::remember_seen(data, {}));
    EXPECT_EQ(st::seen_games(data), std::vector<std::string>{});
    EXPECT_EQ(text(), R"({"playedGames":["forever","retail"],"seenGames":[]})");
}

TEST_F(SettingsFile, CreatorLinks) {
    // The two forever games share one list of links: B is saved through the beta and A through the
    // other, and both come back sorted by name. Retail has its own list.
    ASSERT_TRUE(st::remember_link(data, game::FOREVER_BETA, "B", Link{"B", 2, std::nullopt}));
    ASSERT_TRUE(st::remember_link(data, game::FOREVER, "A", Link{"A", 1, 7}));
    EXPECT_EQ(st::curseforge_links(data, game::FOREVER_BETA), (std::vector<Link>{{"A", 1, 7}, {"B", 2, std::nullopt}}));
    EXPECT_TRUE(st::curseforge_links(data, game::RETAIL).empty());

    const std::string before = text();
    struct Bad {
        const char* folder;
        std::optional<Link> link;
    };
    // The link must carry the same name as the folder it is saved under, and its project may not
    // be 0. The folder name is checked even when the link is nullopt, so a removal with a bad name
    // is refused too.
    for (const auto& b : std::vector<Bad>{{"A", Link{"B", 1, std::nullopt}},
                                          {"A", Link{"A", 0, std::nullopt}},
                                          {"..", std::nullopt},
                                          {"a/b", std::nullopt},
                                          {"12345678901234567890123456789012345678901234567890123456789012345", std::nullopt}}) {
        EXPECT_EQ(st::remember_link(data, game::FOREVER, b.folder, b.link).error(), SettingsError::invalid()) << b.folder;
    }
    EXPECT_EQ(text(), before);

    // Either game can remove from the shared list, and once the last link is gone the links member
    // disappears from the file as well.
    ASSERT_TRUE(st::remember_link(data, game::FOREVER, "A", std::nullopt));
    ASSERT_TRUE(st::remember_link(data, game::FOREVER_BETA, "B", std::nullopt));
    EXPECT_EQ(text(), "{}");
}

TEST_F(SettingsFile, AddOnUpdaters) {
    // Picks are reduced before they are stored. B matches the overall choice WowUp, so it is
    // dropped; A appears twice and the first pick, CurseForge, wins. The call also records that
    // the question about updates was asked.
    ASSERT_TRUE(st::remember_updaters(data, game::RETAIL, Manager::WowUp,
                                      {{"B", Manager::WowUp}, {"A", Manager::CurseForge}, {"A", Manager::Wago}}));
    EXPECT_EQ(st::addon_updates(data), Manager::WowUp);
    EXPECT_TRUE(st::updates_asked(data));
    EXPECT_EQ(st::addon_picks(data, "retail"), (std::vector<Pick>{{"A", Manager::CurseForge}}));

    // With no overall manager, picks of nullopt match it and nothing is stored. Once the overall
    // choice is Wago, the same pick for X differs from it and is kept as veskarn, while the picks
    // for retail stay as they were.
    ASSERT_TRUE(st::remember_updaters(data, game::FOREVER, std::nullopt, {{"X", std::nullopt}, {"Y", std::nullopt}}));
    EXPECT_TRUE(st::addon_picks(data, "forever").empty());
    ASSERT_TRUE(st::remember_updaters(data, game::FOREVER, Manager::Wago, {{"X", std::nullopt}}));
    EXPECT_EQ(text(), R"({"addonOverrides":{"forever":{"X":"veskarn"},"retail":{"A":"curseforge"}},"addonUpdates":"wago","addonUpdatesAsked":true})");

    fs::remove(file);
    std::vector<Pick> many;
    for (int i = 0; i < 201; ++i) many.push_back({"A" + std::to_string(i), Manager::Wago});
    // One pick over the limit of 200 refuses the whole call. No file is created, so the question
    // about updates does not count as asked either.
    EXPECT_EQ(st::remember_updaters(data, game::RETAIL, std::nullopt, many).error(), SettingsError::invalid());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(st::updates_asked(data));
}

TEST_F(SettingsFile, AddOnChoices) {
    EXPECT_TRUE(st::addon_choices(data, "retail").empty());
    ASSERT_TRUE(st::remember_addon_choices(data, "retail", {{"Zed", false}, {"Alpha", true}}));
    EXPECT_EQ(st::addon_choices(data, "retail"), (std::vector<Choice>{{"Alpha", true}, {"Zed", false}}));
    EXPECT_EQ(text(), R"({"addons":{"retail":{"Alpha":true,"Zed":false}}})");

    std::vector<Choice> many(201, Choice{"A", true});
    // The numbers make the names distinct, so the list is refused for its length and not for a
    // repeated name.
    for (std::size_t i = 0; i < many.size(); ++i) many[i].name += std::to_string(i);
    // An invalid game id is refused even when there are no choices to store.
    EXPECT_EQ(st::remember_addon_choices(data, "Retail", {}).error(), SettingsError::invalid());
    EXPECT_EQ(st::remember_addon_choices(data, "retail", many).error(), SettingsError::invalid());
    EXPECT_EQ(st::remember_addon_choices(data, "retail", {{"a:b", true}}).error(), SettingsError::invalid());
}

TEST_F(SettingsFile, PreferencesAndSections) {
    ASSERT_TRUE(st::remember_beta(data, true));
    ASSERT_TRUE(st::remember_auto_update(data, true));
    ASSERT_TRUE(st::remember_app_auto_update(data, true));
    ASSERT_TRUE(st::remember_on_close(data, st::OnClose::Quit));
    ASSERT_TRUE(st::remember_updates_asked(data));
    ASSERT_TRUE(st::remember_started(data, "1.2.3 beta"));
    ASSERT_TRUE(st::remember_section(data, "earlierReleases", false));
    EXPECT_TRUE(st::beta(data) && st::auto_update(data) && st::app_auto_update(data) && st::updates_asked(data));
    EXPECT_EQ(st::on_close(data), st::OnClose::Quit);
    EXPECT_EQ(st::started(data), "1.2.3 beta");
    EXPECT_EQ(st::open_sections(data), (std::vector<std::pair<std::string, bool>>{{"earlierReleases", false}}));

    const std::string before = text();
    EXPECT_EQ(st::remember_section(data, "other", true).error(), SettingsError::invalid());
    // The last text is valid UTF-8 but ends in a letter outside ASCII, so it is refused for its
    // characters and not for a broken encoding.
    for (const char* v : {"", " 1", "123456789012345678901234567890123", "1.0\xC3\xA9"})
        EXPECT_EQ(st::remember_started(data, v).error(), SettingsError::invalid()) << v;
    EXPECT_EQ(text(), before);
    ASSERT_TRUE(st::remember_beta(data, false));
    EXPECT_FALSE(st::beta(data));

    EXPECT_EQ(st::on_close_from_name("keep"), st::OnClose::Keep);
    EXPECT_FALSE(st::on_close_from_name("Keep"));
}

TEST(SettingsChoices, ChoiceAndWithChoice) {
    // The first value says whether the add-on is on, the second whether a list exists that does
    // not mention it. A is listed as off, giving false and false; B is missing from a list with
    // entries, giving true and true; without any list, B is on and the second value is false.
    EXPECT_EQ(st::choice({{"A", false}}, "A"), std::make_pair(false, false));
    EXPECT_EQ(st::choice({{"A", false}}, "B"), std::make_pair(true, true));
    EXPECT_EQ(st::choice({}, "B"), std::make_pair(true, false));
    // The result spells out the state of every add-on passed in: A was unlisted and becomes an
    // explicit true, B keeps its false, and C takes the new value. In the call below, X is added
    // although it is not among the installed names.
    EXPECT_EQ(st::with_choice({{"B", false}}, {"A", "B", "C"}, "C", false),
              (std::vector<Choice>{{"A", true}, {"B", false}, {"C", false}}));
    EXPECT_EQ(st::with_choice({}, {}, "X", true), (std::vector<Choice>{{"X", true}}));
}

TEST_F(SettingsFile, MovesAnOldBetaChoice) {
    // Writes the small marker file whose code tells which game a folder holds.
    auto make_game = [&](const fs::path& folder, const char* code) {
        write_file(folder / ".flavor.info", std::string("Product Flavor!STRING:0\n") + code + "\n");
    };
    const fs::path beta_only = dir / "beta";
    make_game(beta_only, "wow_classic_beta");
    const fs::path both = dir / "both";
    make_game(both / "_classic_beta_", "wow_classic_beta");
    make_game(both / "_forever_", "wowf");

    Settings s;
    // The folder remembered for forever holds just the beta, so the folder moves to forever-beta
    // and the selection follows.
    s.game_folders = {{"forever", beta_only}};
    ASSERT_TRUE(st::save(data, s));
    ASSERT_TRUE(st::move_beta_choice(data));
    EXPECT_EQ(loaded().game_folders, (st::PerGame<fs::path>{{"forever-beta", beta_only}}));
    EXPECT_EQ(loaded().game, "forever-beta");

    // The struct still has the folder under forever, so saving it restores the layout from before
    // the move. With retail selected, the folder moves but the selection does not.
    s.game = "retail";
    ASSERT_TRUE(st::save(data, s));
    ASSERT_TRUE(st::move_beta_choice(data));
    EXPECT_EQ(loaded().game, "retail");
    EXPECT_EQ(loaded().game_folders[0].first, "forever-beta");

    s.game = "forever";
    // Here the folder holds the regular game as well, and forever-beta already has a folder of its
    // own; the settings must come back unchanged.
    s.game_folders = {{"forever", both}, {"forever-beta", "/elsewhere"}};
    ASSERT_TRUE(st::save(data, s));
    ASSERT_TRUE(st::move_beta_choice(data));
    EXPECT_EQ(loaded(), s);
}

// Two updates made at once must both land: every load-change-save cycle holds the one lock.
TEST_F(SettingsFile, ConcurrentUpdatesAreNotLost) {
    // 8 threads with 20 links each make 160 distinct names, which stays below the limit of 200, so
    // a missing link can only mean a lost or failed update.
    constexpr int threads = 8;
    constexpr int each = 20;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                const std::string folder = "T" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_TRUE(st::remember_link(data, game::RETAIL, folder, Link{folder, 1, std::nullopt}));
                // Rounds 0, 5, 10 and 15 also switch beta to true, false, true and false. This
                // mixes updates of another member in with the links, and neither kind may undo the
                // other.
                if (i % 5 == 0) {
                    EXPECT_TRUE(st::remember_beta(data, (i / 5) % 2 == 0));
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(st::curseforge_links(data, game::RETAIL).size(), static_cast<std::size_t>(threads * each));
}

// An update that would produce a document the reader rejects is refused, and the file stays.
TEST_F(SettingsFile, NeverWritesAFileTheReaderWouldReject) {
    // Fills the list to its limit of 200, so that the next new name is the first to be refused.
    for (int i = 0; i < 200; ++i) {
        const std::string folder = "F" + std::to_string(i);
        ASSERT_TRUE(st::remember_link(data, game::RETAIL, folder, Link{folder, 1, std::nullopt}));
    }
    const std::string full = text();
    EXPECT_EQ(st::remember_link(data, game::RETAIL, "F200", Link{"F200", 1, std::nullopt}).error(), SettingsError::invalid());
    // Replacing an existing link keeps the count at 200 and is fine.
    ASSERT_TRUE(st::remember_link(data, game::RETAIL, "F0", Link{"F0", 2, std::nullopt}));
    const std::string still_full = text();
    EXPECT_NE(still_full, full);

    struct Case {
        const char* what;
        std::function<st::Result()> change;
    };
    // The changes are stored as functions so that each one runs inside the loop, right before its
    // check of the file. The project number is 2^53 + 1. The folder of 70,000 letters is an
    // absolute path, but the document holding it would be larger than the reader accepts.
    const std::vector<Case> cases = {
        {"repeated add-on name", [&] { return st::remember_addon_choices(data, "retail", {{"A", true}, {"A", false}}); }},
        {"project past 2^53",
         [&] { return st::remember_link(data, game::FOREVER, "X", Link{"X", 9'007'199'254'740'993ull, std::nullopt}); }},
        {"kept-over project 0", [&] { return st::remember_link(data, game::FOREVER, "X", Link{"X", 1, 0}); }},
        {"over 65,536 bytes", [&] { return st::remember_game_folder(data, game::FOREVER, "/" + std::string(70'000, 'g')); }},
        {"instant past 2^53", [&] { return st::remember_updating(data, std::int64_t{1} << 60); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.change().error(), SettingsError::invalid()) << c.what;
        EXPECT_EQ(text(), still_full) << c.what;
    }
    EXPECT_FALSE(fs::exists(data / "settings.json.part"));
}

// A read that fails for a reason other than the content refuses the update: the defaults are
// never saved over a file that could not be looked at.
TEST_F(SettingsFile, AFailedReadRefusesTheUpdateAndLeavesTheFile) {
    const std::string mine = R"({"beta":true,"gameFolders":{"retail":"/my/wow"}})";
    put(mine);
    for (int error : {EMFILE, EIO, EACCES}) {
        // The callback is asked before a file system step: 0 lets the step go on, and an error
        // number makes it fail with that error. The fault ends with each round of the loop, so the
        // update after the loop meets a working file system.
        fsx::ScopedFault fault([&](fsx::Step step, std::string_view name) {
            return step == fsx::Step::OpenFile && name == "settings.json" ? error : 0;
        });
        auto result = st::remember_auto_update(data, true);
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error(), SettingsError::io(error));
        EXPECT_FALSE(st::auto_update(data));  // a reader still answers, with the defaults
    }
    EXPECT_EQ(text(), mine);
    // A file that could not be opened was not judged by its content, so it must not be set aside
    // as rejected.
    EXPECT_FALSE(fs::exists(data / "settings.json.rejected"));
    EXPECT_FALSE(fs::exists(data / "settings.json.part"));
    ASSERT_TRUE(st::remember_auto_update(data, true));
    EXPECT_TRUE(st::beta(data));
}

// A failed save of the new file puts a kept-aside file back under its name.
TEST_F(SettingsFile, AFailedSaveLeavesTheUnreadableFileInPlace) {
    put("{broken");
    // Just the write fails, so the steps around it, including those that put the old file back,
    // still work.
    fsx::ScopedFault fault([](fsx::Step step, std::string_view) { return step == fsx::Step::Write ? ENOSPC : 0; });
    EXPECT_EQ(st::remember_beta(data, true).error(), SettingsError::io(ENOSPC));
    EXPECT_EQ(text(), "{broken");
    EXPECT_FALSE(fs::exists(data / "settings.json.rejected"));
}

// A save over an unreadable file that fails at any step, also once the new file is renamed into
// place: what the user had is under its name or kept aside, never lost.
TEST_F(SettingsFile, ASaveFailingAtAnyStepKeepsTheUnreadableFile) {
    // A first run without failures counts the steps of such a save. The inner block ends the
    // counting callback before the loops below install their own.
    int steps = 0;
    {
        put("{broken");
        fsx::ScopedFault count([&](fsx::Step, std::string_view) {
            ++steps;
            return 0;
        });
        ASSERT_TRUE(st::remember_beta(data, true));
    }
    for (const int error : {EIO, ENOSPC})
        for (int n = 1; n <= steps; ++n) {
            // A copy left by the previous round would stop this one from being kept aside, as an
            // existing copy is not replaced. Removing a missing file is not an error.
            fs::remove(data / "settings.json.rejected");
            put("{broken");
            int step = 0;
            // Equality with n fails one step per round, so any clean-up that follows the failure
            // can still succeed.
            fsx::ScopedFault fault([&](fsx::Step, std::string_view) { return ++step == n ? error : 0; });
            const auto saved = st::remember_beta(data, true);
            const bool aside = fs::exists(data / "settings.json.rejected");
            EXPECT_EQ(aside ? read_file(data / "settings.json.rejected") : text(), "{broken") << error << " at " << n;
            // A save may succeed in spite of a failed step, so success is allowed here; a reported
            // failure must carry the injected error.
            if (!saved) {
                EXPECT_EQ(saved.error(), SettingsError::io(error)) << error << " at " << n;
            }
        }
}

// What the user had in a file the reader cannot read is kept aside by the first save over it.
TEST_F(SettingsFile, UnreadableFileIsKeptAsideOnce) {
    const std::string broken = "{\"beta\":true,\"gameFolders\":{\"retail\":\"/my/wow\"";
    put(broken);
    EXPECT_FALSE(st::beta(data));
    ASSERT_TRUE(st::remember_auto_update(data, true));
    // The new file starts from the defaults: the beta choice and the folder in the broken text are
    // not salvaged, and survive just in the copy set aside.
    EXPECT_EQ(text(), R"({"autoUpdate":true})");
    EXPECT_EQ(read_file(data / "settings.json.rejected"), broken);

    // Later saves over a readable file leave the kept one alone.
    write_file(data / "settings.json.rejected", "kept");
    ASSERT_TRUE(st::remember_beta(data, true));
    EXPECT_EQ(read_file(data / "settings.json.rejected"), "kept");

    // A second rejection does not replace the first kept copy.
    put("{not json");
    ASSERT_TRUE(st::remember_beta(data, true));
    EXPECT_EQ(read_file(data / "settings.json.rejected"), "kept");
    EXPECT_EQ(text(), R"({"beta":true})");

    // A rejected link is moved aside itself; its target is not touched.
    fs::remove(data / "settings.json.rejected");
    fs::remove(file);
    write_file(dir / "target.json", R"({"beta":true})");
    fs::create_symlink(dir / "target.json", file);
    ASSERT_TRUE(st::remember_on_close(data, st::OnClose::Keep));
    EXPECT_TRUE(fs::is_symlink(data / "settings.json.rejected"));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(dir / "target.json"), R"({"beta":true})");
    EXPECT_EQ(text(), R"({"onClose":"keep"})");
}

// Inside a Snapshot the readers share one reading: a change made to the file from elsewhere is
// not seen until the snapshot ends, a save on this thread is seen at once, and another data
// folder or another thread reads its own file.
TEST_F(SettingsFile, ASnapshotReadsTheFileOnceAndSeesItsOwnSaves) {
    put(R"({"beta":true,"game":"retail"})");
    const fs::path other = dir / "other";
    write_file(other / "settings.json", R"({"autoUpdate":true})");
    {
        const st::Snapshot reading;
        EXPECT_TRUE(st::beta(data));
        put(R"({"game":"forever"})");  // another process writes
        EXPECT_TRUE(st::beta(data));
        EXPECT_EQ(st::selected_game(data), game::by_id("retail"));
        EXPECT_TRUE(st::auto_update(other));
        // Starts as true so that the false checked below must come from the other thread, which
        // reads the file as it is now, without beta.
        bool seen_elsewhere = true;
        std::thread([&] { seen_elsewhere = st::beta(data); }).join();
        EXPECT_FALSE(seen_elsewhere);
        {
            const st::Snapshot nested;
            EXPECT_TRUE(st::beta(data));
        }
        EXPECT_TRUE(st::beta(data));  // the inner one ending kept the reading
        ASSERT_TRUE(st::remember_auto_update(data, true));  // a load-change-save of the file as it is now
        // The update started from the text on disk, which had forever and no beta, and not from
        // the shared reading. Its result then replaces that reading, so the three checks here see
        // the saved file.
        EXPECT_FALSE(st::beta(data));
        EXPECT_TRUE(st::auto_update(data));
        EXPECT_EQ(st::selected_game(data), game::by_id("forever"));
        // The reading made by the save is held in turn, so this outside write stays unseen until
        // the block ends. After that, beta is true and autoUpdate is gone.
        put(R"({"beta":true})");
        EXPECT_FALSE(st::beta(data));
    }
    EXPECT_TRUE(st::beta(data));
    EXPECT_FALSE(st::auto_update(data));
}
