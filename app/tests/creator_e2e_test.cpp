// Creator mode end to end, as a person would drive it: the command harness program signed in
// through the local catalog's real OAuth pages (as the admin "mira" or the supporter "ana"), a
// game folder holding a capture written as the game writes SavedVariables, and the catalog
// program serving the demo releases with keys made for the test.

#include "catalog_e2e.hpp"
#include "creator_calls.hpp"

#include <gtest/gtest.h>

#include "json.hpp"
#include "pack.hpp"
#include "support/captures.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = veskarn_core::json;
namespace fx = veskarn_test::captures;
using veskarn_app_test::Harness;

// The member at the path of names; a null value (which every test below tells from what it
// expects) when one of them is not there.
const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
    static const json::Value none;
    const json::Value* here = &v;
    for (const auto name : path)
        if (!(here = here->get(name))) return none;
    return *here;
}

// How many items the array member holds; 0 when it is no array.
std::size_t count(const json::Value& v, std::string_view name) {
    const auto* m = v.get(name);
    return m && m->as_array() ? m->as_array()->size() : 0;
}

class CreatorEndToEnd : public catalog_e2e::CatalogEndToEnd {
protected:
    // The demo catalog approving every sign-in as `login`, and the harness signed in through it.
    void serve(const std::string& login) {
        CatalogEndToEnd::serve(VESKARN_DEMO_DATA, login);
        sign_in();
    }

    // The Retail game folder with the creator add-on's capture, selected.
    void make_game() {
        const fs::path folder = game("_retail_", "wow");
        veskarn_test::write_file(folder / "WTF" / "Account" / "ACCOUNT1" / "SavedVariables" / "VeskarnCreator.lua",
                                 fx::creator_file(fx::retail_capture()));
        ASSERT_EQ(harness->ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    }
};

TEST_F(CreatorEndToEnd, AnAdminSavesPublishesAndMakesStable) {
    serve("mira");
    make_game();
    Harness& h = *harness;

    const auto local = h.value("creator_local");
    ASSERT_TRUE(local);
    ASSERT_EQ(count(*local, "captures"), 1u) << *local;
    EXPECT_EQ(at(*local, {"pending"}).as_bool(), true);

    const auto state = h.value("creator_state");
    ASSERT_TRUE(state);
    ASSERT_EQ(count(*state, "captures"), 1u) << *state;
    const auto& capture = (*state->get("captures")->as_array())[0];
    EXPECT_EQ(at(capture, {"realm"}).as_str(), "Argent Dawn");
    EXPECT_EQ(at(capture, {"changes", "first"}).as_bool(), true) << "nothing saved yet";
    const auto* publish = state->get("publish");
    ASSERT_TRUE(publish && publish->is_object()) << *state;
    EXPECT_EQ(at(*publish, {"unreachable"}).as_bool(), false);
    const auto next_number = at(*publish, {"next"}).as_safe_integer();
    ASSERT_TRUE(next_number) << *publish;
    const std::int64_t next = *next_number;
    EXPECT_GE(next, 1);

    const auto saved = h.value("creator_save_pack", R"({"capture":0})");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(at(*saved, {"savedAt"}).as_safe_integer().has_value()) << *saved;
    const fs::path pack_file = temp / "data" / "packs" / "retail.json";
    auto pack = veskarn_core::pack::Pack::load(pack_file);
    ASSERT_TRUE(pack) << "the saved pack reads back";
    EXPECT_EQ(pack->capture.realm, "Argent Dawn");

    const auto published = h.value("creator_publish", R"({"number":)" + std::to_string(next) + "}");
    ASSERT_TRUE(published);
    const auto published_number = at(*published, {"number"}).as_safe_integer();
    ASSERT_TRUE(published_number) << *published;
    const std::int64_t number = *published_number;
    EXPECT_EQ(number, next);
    EXPECT_EQ(h.ok("creator_make_stable", R"({"release":)" + std::to_string(number) + "}"), "null");

    // The catalog now lists the release on the stable channel, and the view shows it.
    const auto after = h.value("creator_state");
    ASSERT_TRUE(after);
    const auto& stable = at(*after, {"publish", "stable"});
    ASSERT_TRUE(stable.is_object()) << *after;
    EXPECT_EQ(at(stable, {"number"}).as_safe_integer(), number);
    EXPECT_EQ(at(*after, {"publish", "next"}).as_safe_integer(), number + 1);
    EXPECT_EQ(at(*after, {"publish", "changes", "first"}).as_bool(), false)
        << "the saved pack against the release just published";

    // The capture lists the program's own data add-on: the pack keeps it, but the creator is not
    // asked to link it, and a player of the release gets no row for it.
    EXPECT_TRUE(pack->addon_of("VeskarnUI_Data"));
    const auto creator = h.value("creator_state");
    ASSERT_TRUE(creator);
    ASSERT_EQ(count(*creator, "captures"), 1u) << *creator;
    const auto* unidentified = (*creator->get("captures")->as_array())[0].get("unidentified");
    ASSERT_TRUE(unidentified && unidentified->as_array()) << *creator;
    for (const auto& u : *unidentified->as_array()) EXPECT_NE(at(u, {"key"}).as_str(), "VeskarnUI_Data");
    EXPECT_EQ(h.refused("creator_link", R"({"addon":"VeskarnUI_Data","link":"2382"})"), "invalid_request");
    const std::string rows = h.ok("install_refresh");
    EXPECT_NE(rows.find("Details"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("VeskarnUI_Data"), std::string::npos) << rows;
    EXPECT_EQ(h.refused("install_select_addon", R"({"addon":"VeskarnUI_Data","selected":false})"), "invalid_request");

    // An admin's Update on the own row also installs the creator add-on: the view names its
    // version before and after, so the row tells what the update changed.
    const auto before_tools = json::parse(rows);
    ASSERT_TRUE(before_tools) << rows;
    const auto tools_build = at(*before_tools, {"toolsBuild"}).as_safe_integer();
    ASSERT_TRUE(tools_build) << rows;
    EXPECT_TRUE(before_tools->get("toolsVersion") && before_tools->get("toolsVersion")->is_null()) << rows;
    const auto after_tools = h.value("install_one", R"({"addon":"veskarnui"})");
    ASSERT_TRUE(after_tools);
    EXPECT_EQ(at(*after_tools, {"toolsVersion"}).as_safe_integer(), tools_build) << *after_tools;

    // Bad input: a pasted name of 201 characters, a link for a folder no capture lists.
    EXPECT_EQ(h.refused("creator_profile_paste", R"({"capture":0,"addon":"Details","replacing":null,"name":")" +
                                                     std::string(201, 'n') + R"(","import":"I","resolution":null})"),
              "invalid_request");
    const auto before = catalog_log().size();
    EXPECT_EQ(h.refused("creator_link", R"({"addon":"NotCaptured","link":"https://www.curseforge.com/wow/addons/x"})"),
              "invalid_request");
    EXPECT_EQ(catalog_log().size(), before) << "refused before any request";
}

TEST_F(CreatorEndToEnd, ASupporterGetsNoAccess) {
    serve("ana");
    make_game();
    const auto before = catalog_log().size();
    for (const auto& [name, args] : creator_calls::kEveryCommand) {
        EXPECT_EQ(harness->refused(name, args), "no_access") << name;
    }
    EXPECT_EQ(catalog_log().size(), before) << "no request made";
    EXPECT_FALSE(fs::exists(temp / "data" / "packs"));
}

}  // namespace
