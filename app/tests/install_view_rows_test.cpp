// What each row of the install screen takes from the pack, its profiles, the installed record and
// the signed sources when several of them could answer: a pack that names an id twice, two
// add-ons that list the same folder, several profiles of one add-on, several records of one
// project. The row takes the first in pack (or record, or source) order, whatever the size of the
// pack.

#include "addons.hpp"
#include "core.hpp"
#include "game.hpp"
#include "json.hpp"
#include "memory.hpp"
#include "pack.hpp"
#include "settings.hpp"
#include "sources.hpp"
#include "support/app_fakes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace addons = veskarn_core::addons;
namespace json = veskarn_core::json;
namespace pack = veskarn_core::pack;
namespace settings = veskarn_core::settings;
namespace sources = veskarn_core::sources;
namespace fs = std::filesystem;
using veskarn_app_test::TestCore;

// Only what the cases vary is set here; the other fields keep their defaults. An add-on given no
// title shows its id as the row's name, as "Lead" and "Follow" do below. The project is needed
// only where a record has to be matched to the add-on.
pack::AddOn addon(std::string id, std::vector<std::string> folders, std::optional<std::string> title = std::nullopt,
                  bool interface = false, std::optional<std::int64_t> project = std::nullopt) {
    pack::AddOn a;
    a.project = project;
    a.id = std::move(id);
    a.folders = std::move(folders);
    a.title = std::move(title);
    a.interface = interface;
    return a;
}

// The id is built before folder is moved from, since its text cannot be relied on afterwards. Two
// profiles of one folder get the same id. Without made_with there is no version to compare: in the
// case with Main (none), Main_Config 2.0 and Main 1.0, the first is passed over and 2.0 is the one
// compared.
pack::Profile profile(std::string folder, std::optional<std::string> made_with) {
    pack::Profile p;
    p.id = "profile-" + folder;
    p.folder = std::move(folder);
    p.made_with = std::move(made_with);
    return p;
}

// Sources differ only in id and URL, so a change in a row's repository can come only from those
// two or from their order.
sources::Source github(std::string id, std::string url) {
    return sources::Source{sources::GitHub{std::move(id), std::move(url), "a.zip", std::string(64, '0'), 1}};
}

// A URL of this form gives the row a repository, while the example.org ones give none. That
// difference shows which of two sources with the same id was used.
constexpr const char* kRelease = "https://github.com/owner/hand/releases/download/v1/a.zip";

// The cases fill this by position, so a field added or moved here shifts the meaning of every
// initializer below. The rows expected are one per add-on in pack order, even when two add-ons
// share an id.
struct Case {
    const char* what;
    std::vector<pack::AddOn> addons;
    std::vector<pack::Profile> profiles;
    std::vector<std::pair<std::string, std::string>> tocs;  // folder, its toc's text
    std::vector<addons::Owned> record;
    std::vector<sources::Source> sources;
    // One line per row: name, interface, profile, profile warning, installed version, repository.
    std::vector<std::string> rows;
};

// A row as a line: "name interface=… profile=… warning=… installed=… repository=…".
std::string line_of(const json::Value& row) {
    // A missing key and a null both become "-", so a line cannot tell them apart. Strings are
    // printed without quotes, and other values as canonical JSON, such as false.
    auto text = [&](const char* key) {
        const json::Value* v = row.get(key);
        if (!v || v->is_null()) return std::string("-");
        if (const auto s = v->as_str()) return std::string(*s);
        return json::canonical(*v);
    };
    return text("name") + " interface=" + text("interface") + " profile=" + text("profile") + " warning=" +
           text("profileWarning") + " installed=" + text("installedVersion") + " repository=" + text("hasRepository");
}

// Each case gets its own core and game folder, so no settings, files or records carry over. Checks
// here are EXPECT or ADD_FAILURE because the ASSERT macros return without a value, which a
// function returning a vector cannot do.
std::vector<std::string> rows_of(const Case& c) {
    TestCore t;
    const fs::path game = t.make_game("Retail", "wow");
    const auto& retail = *veskarn_core::game::by_id("retail");
    // The install_state request names no game, so the folder and the choice of retail must be in
    // the settings before the call.
    EXPECT_TRUE(settings::remember_game_folder(t.data(), retail, game));
    EXPECT_TRUE(settings::remember_game(t.data(), retail));
    // A pack folder without an entry here gets no toc on disk. That is how "Kept" comes to take
    // its installed version from the record.
    for (const auto& [folder, text] : c.tocs)
        veskarn_test::write_file(game / "Interface" / "AddOns" / folder / (folder + ".toc"), text);
    // With no tocs the loop above creates nothing, so this makes sure AddOns exists; otherwise it
    // changes nothing.
    fs::create_directories(game / "Interface" / "AddOns");
    // For project 41 the first record holds no version, the second 3.1 and the third 3.2, so the
    // row shows 3.1.
    if (!c.record.empty()) {
        fs::create_directories(game / ".veskarn-ui");  // made by an install
        EXPECT_TRUE(addons::write_record(game, c.record, *t.core().policy));
    }
    auto p = std::make_shared<pack::Pack>();
    p->id = "rows";
    p->created_at = "2026-12-01T00:00:00Z";
    p->capture.game = &retail;
    p->addons = c.addons;
    p->profiles = c.profiles;
    // The pack is placed directly among the core's held releases, so the rows come from the case's
    // data and not from a catalog.
    veskarn_ui::commands::Held held;
    held.pack = p;
    held.release = 1;
    // Expiry is counted from the test's clock, so the release is still current whatever the real
    // date.
    held.expires = t.clock->now.load() + 86'400'000;
    // A case without sources leaves this unset instead of holding an empty list.
    if (!c.sources.empty()) held.sources = std::make_shared<const std::vector<sources::Source>>(c.sources);
    t.core().releases.held.set(held);

    const auto answer = t.call("install_state", R"({"rescan":false})");
    EXPECT_EQ(answer.kind, veskarn_ui::Answer::Kind::Ok) << answer.body;
    std::vector<std::string> out;
    const auto view = json::parse(answer.body);
    // On a refusal or an answer without rows, the body is reported and the empty result also fails
    // the caller's comparison.
    if (!view || !view->get("pack") || !view->get("pack")->get("addons")) {
        ADD_FAILURE() << answer.body;
        return out;
    }
    for (const auto& row : *view->get("pack")->get("addons")->as_array()) out.push_back(line_of(row));
    return out;
}

TEST(InstallViewRows, TheFirstThatAnswersInPackOrder) {
    const std::string none = " interface=false profile=false warning=- installed=- repository=false";
    // In the shared folder cases, Follow lists only Shared, which belongs to Lead, so it shows
    // Lead's flag and not its own. Once it also lists Extra, its own true counts. In the version
    // cases, Main_Config is 1.5 on disk against 2.0, which warns; with Main first, 1.0 against 1.0
    // is current and the later 2.0 is not considered.
    const Case cases[] = {
        {"an id named twice takes the title of the first add-on of that id that has one",
         {addon("Twin", {"TwinA"}), addon("Twin", {"TwinB"}, "Second Twin")},
         {},
         {},
         {},
         {},
         {"Second Twin" + none, "Second Twin" + none}},
        {"of two titles for one id, the first",
         {addon("Twin", {"TwinA"}, "First Twin"), addon("Twin", {"TwinB"}, "Second Twin")},
         {},
         {},
         {},
         {},
         {"First Twin" + none, "First Twin" + none}},
        {"a folder two add-ons list is the first one's: its interface flag holds for both",
         {addon("Lead", {"Shared"}, std::nullopt, false), addon("Follow", {"Shared"}, std::nullopt, true)},
         {},
         {},
         {},
         {},
         {"Lead" + none, "Follow" + none}},
        {"the same with the flags the other way round",
         {addon("Lead", {"Shared"}, std::nullopt, true), addon("Follow", {"Shared"}, std::nullopt, false)},
         {},
         {},
         {},
         {},
         {"Lead interface=true profile=false warning=- installed=- repository=false",
          "Follow interface=true profile=false warning=- installed=- repository=false"}},
        {"a folder of its own gives the second its flag, and a profile of any of its folders counts",
         {addon("Lead", {"Shared"}, std::nullopt, false), addon("Follow", {"Shared", "Extra"}, std::nullopt, true)},
         {profile("Extra", std::nullopt)},
         {},
         {},
         {},
         {"Lead" + none, "Follow interface=true profile=true warning=- installed=- repository=false"}},
        {"the first profile made with a known version, in pack order, is the one compared",
         {addon("Main", {"Main", "Main_Config"})},
         {profile("Main", std::nullopt), profile("Main_Config", "2.0"), profile("Main", "1.0")},
         {{"Main", "## Version: 1.0\n"}, {"Main_Config", "## Version: 1.5\n"}},
         {},
         {},
         {"Main interface=false profile=true warning=Main 1.5 is older than the setup (made with 2.0). Update it "
          "first. installed=1.0 repository=false"}},
        {"the same profiles in the other order: the first is current",
         {addon("Main", {"Main", "Main_Config"})},
         {profile("Main", std::nullopt), profile("Main", "1.0"), profile("Main_Config", "2.0")},
         {{"Main", "## Version: 1.0\n"}, {"Main_Config", "## Version: 1.5\n"}},
         {},
         {},
         {"Main interface=false profile=true warning=- installed=1.0 repository=false"}},
        {"nothing on disk: the version of the project's first record that holds one",
         {addon("Kept", {"Kept"}, std::nullopt, false, 41)},
         {},
         {},
         {{41, 1, std::string(64, 'a'), 1, {"Kept"}, {}, std::nullopt},
          {41, 2, std::string(64, 'a'), 1, {}, {}, "3.1"},
          {41, 3, std::string(64, 'a'), 1, {}, {}, "3.2"}},
         {},
         {"Kept interface=false profile=false warning=- installed=3.1 repository=false"}},
        {"a repository from the add-on's GitHub source",
         {addon("Hand", {"Hand"})},
         {},
         {},
         {},
         {github("Other", "https://example.org/elsewhere"), github("Hand", kRelease)},
         {"Hand interface=false profile=false warning=- installed=- repository=true"}},
        {"of two sources of one id the first decides, even one without a repository",
         {addon("Hand", {"Hand"})},
         {},
         {},
         {},
         {github("Hand", "https://example.org/elsewhere"), github("Hand", kRelease)},
         {"Hand" + none}},
    };
    // Comparing whole vectors checks the number and order of rows too, and a failing case does not
    // stop the ones after it.
    for (const Case& c : cases) EXPECT_EQ(rows_of(c), c.rows) << c.what;
}

}  // namespace
