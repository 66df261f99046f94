/*
 * Builds packs in memory and checks what the creator views report when one is compared with a base
 * pack. pack_changes condenses the differences into flags and lists of names, while
 * ContentView::of turns them into rows marked new, updated or removed, or left without a mark when
 * nothing changed. Both take the pack, a pointer to the base (null for a first save) and a
 * function that gives display names. Each test edits its own copies, so no state passes from one
 * to another.
 */
#include "commands_creator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captures.hpp"

namespace pk = veskarn_core::pack;
namespace game = veskarn_core::game;
namespace fx = veskarn_test::captures;
using veskarn_ui::Writer;
using veskarn_ui::creator::ChangesView;
using veskarn_ui::creator::ContentView;
using veskarn_ui::creator::DisplayName;
using veskarn_ui::creator::ItemView;
using pk::AddOn;
using pk::Pack;

namespace {

constexpr std::int64_t kT1 = 1'765'500'000'000;
constexpr std::int64_t kT2 = 1'765'600'000'000;

// Display names as the game folder would give them: a title for one add-on, else the folder.
const DisplayName kName = [](std::string_view folder) -> std::string {
    // The one folder whose shown name differs from its own, which lets the tests tell a display
    // name from a folder: a Plater profile has the owner "Plater Nameplates" but the addon
    // "Plater".
    if (folder == "Plater") return "Plater Nameplates";
    return std::string(folder);
};

template <class V>
std::string json(const V& view) {
    Writer w;
    view.write(w);
    return std::move(w).text();
}

Pack retail() { return Pack::after(fx::retail_expected(), kT1, {}); }

// Left without a project, the add-on is one the views list as manual, whatever its interface flag
// says.
AddOn addon(std::string id, std::vector<std::string> folders, std::optional<std::int64_t> project = {},
            bool interface = false) {
    return AddOn{project, std::move(id), std::move(folders), std::nullopt, interface};
}

// Finds a row by its shown name and returns the first match, or null. The pointer leads into the
// given vector and holds only while that vector lives unchanged.
const ItemView* row(const std::vector<ItemView>& rows, std::string_view name) {
    for (const auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}

// A missing row gives the same empty mark as an unchanged one, so the failed expectation is what
// tells them apart. It has to be EXPECT, because gtest's ASSERT macros return without a value and
// would not compile here.
std::optional<std::string_view> mark_of(const std::vector<ItemView>& rows, std::string_view name) {
    const ItemView* r = row(rows, name);
    EXPECT_TRUE(r) << "no row " << name;
    return r ? r->mark : std::nullopt;
}

TEST(CreatorViews, WithoutABaseEverythingIsNew) {
    const Pack p = retail();
    const ChangesView changes = veskarn_ui::creator::pack_changes(p, nullptr, {}, kName);
    EXPECT_TRUE(changes.first);
    EXPECT_FALSE(changes.retired);
    EXPECT_TRUE(changes.addons_latest.empty());
    EXPECT_TRUE(changes.edit_mode);
    EXPECT_EQ(changes.addons_added.front(), "BigWigs");
    EXPECT_NE(std::find(changes.addons_added.begin(), changes.addons_added.end(), "Plater Nameplates"),
              changes.addons_added.end()) << "shown by display name";
    EXPECT_EQ(changes.manual.size(), p.addons.size()) << "no add-on has a project yet";

    const ContentView content = ContentView::of(p, nullptr, pk::manual(p.addons), kName);
    for (const auto* list : {&content.addons, &content.cooldowns, &content.profiles, &content.edit_mode,
                             &content.modules, &content.macros}) {
        // An empty list would pass the loop below without checking a single mark.
        EXPECT_FALSE(list->empty());
        for (const auto& r : *list) EXPECT_EQ(r.mark, std::optional<std::string_view>("new")) << r.name;
    }
    // Without an edit mode change the flag would still be set: a first save always has one.
    Pack bare = p;
    bare.capture.layouts.clear();
    EXPECT_TRUE(veskarn_ui::creator::pack_changes(bare, nullptr, {}, kName).edit_mode);
}

TEST(CreatorViews, TheJsonShapes) {
    const Pack p = retail();
    // The pack is its own base, so no difference may show. Details is passed as an add-on to leave
    // out, which is why the manual list lacks it although it has no project either.
    const ChangesView changes = veskarn_ui::creator::pack_changes(p, &p, {"Details"}, kName);
    EXPECT_EQ(json(changes),
              R"({"first":false,"addonsAdded":[],"addonsRemoved":[],"profile":false,"editMode":false,"modules":false,)"
              R"("macros":false,"cooldownsAdded":[],"cooldownsChanged":[],"cooldownsRemoved":[],"addonsLatest":[],)"
              R"("manual":["BigWigs","My Tweaks!","OrvenUI","Plater Nameplates","VeskarnUI_Data","WeakAuras"],)"
              R"("retired":false})");

    // The list of manual add-ons is empty here, so BigWigs gets "manual":false even though it has
    // no project: the flag follows the list handed in, not the add-on.
    const ContentView content = ContentView::of(p, &p, {}, kName);
    // Unchanged rows have a null mark; a row without detail has no "detail" key at all.
    EXPECT_EQ(json(content.addons.front()),
              R"({"name":"BigWigs","setup":null,"mark":null,"key":"BigWigs","owner":null,"addon":null,)"
              R"("manual":false,"interface":false,"pasted":false,"resolution":null})");
    // The raw string needs the delimiter x because "Warrior (Arms)" puts a closing parenthesis
    // right before a quote, which would end a literal without one.
    EXPECT_EQ(json(content.cooldowns.front()),
              R"x({"name":"","setup":{"class":"WARRIOR","spec":71,"name":"Warrior (Arms)"},"mark":null,"key":"",)x"
              R"("owner":null,"addon":null,"manual":false,"interface":false,"pasted":false,"resolution":null})");
    EXPECT_EQ(json(*row(content.macros, "Charge!")),
              R"({"name":"Charge!","setup":null,"mark":null,"key":"m_deadbeef","owner":null,"addon":null,)"
              R"("manual":false,"interface":false,"pasted":false,"resolution":null,"detail":"Warrior"})");
    const std::string modules = json(content.modules.front());
    EXPECT_TRUE(modules.ends_with(R"("detail":"Off: OrvenUI_Bags, OrvenUI_Chat"})")) << modules;
    const auto* plater = row(content.profiles, "Veskarn");
    ASSERT_TRUE(plater);
    EXPECT_EQ(plater->owner, "Plater Nameplates");
    EXPECT_EQ(plater->addon, "Plater");
    EXPECT_EQ(plater->resolution, std::optional<std::string_view>("1440p"));
    EXPECT_EQ(json(content).substr(0, 11), R"({"addons":[)");
}

TEST(CreatorViews, AddOnRowsAgainstTheBase) {
    Pack base = retail();
    // Add-ons of the two packs are matched by the folders they share, not by id: "Weak" and
    // "WeakAuras" both hold the folder WeakAuras, so they are one add-on and the new id alone is
    // no update.
    base.addons = {addon("BigWigs", {"BigWigs", "BigWigs_Core"}), addon("Details", {"Details"}),
                   addon("Weak", {"WeakAuras"}, 65387), addon("Old", {"OldAddOn"}), addon("Tweaks", {"My Tweaks!"}),
                   addon("Second", {"Plater"})};
    Pack now = retail();
    now.addons = {addon("BigWigs", {"BigWigs_Core", "BigWigs"}),    // same folders, another order
                  addon("Details", {"Details"}, 61284),             // gained a project
                  addon("WeakAuras", {"WeakAuras"}, 65387),         // unchanged apart from its id
                  addon("Tweaks", {"My Tweaks!"}, std::nullopt, true),  // interface flag
                  addon("New", {"Fresh"})};
    const ContentView c = ContentView::of(now, &base, pk::manual(now.addons), kName);
    // The first folder names the row, so the swapped order turns BigWigs into BigWigs_Core and
    // counts as an update.
    EXPECT_EQ(mark_of(c.addons, "BigWigs_Core"), "updated");
    EXPECT_EQ(mark_of(c.addons, "Details"), "updated");
    EXPECT_EQ(mark_of(c.addons, "WeakAuras"), std::nullopt);
    EXPECT_EQ(mark_of(c.addons, "My Tweaks!"), "updated");
    EXPECT_EQ(mark_of(c.addons, "Fresh"), "new");
    EXPECT_TRUE(row(c.addons, "Fresh")->manual);
    EXPECT_FALSE(row(c.addons, "Details")->manual);
    // Base add-ons none of whose folders the pack has: removed rows with an empty key.
    ASSERT_EQ(c.addons.size(), 7u);
    // The pack's five add-ons fill rows 0 to 4. The removed ones follow in the base's order, Old
    // and then Second, named by folder and not by id.
    EXPECT_EQ(c.addons[5].name, "OldAddOn");
    EXPECT_EQ(c.addons[5].mark, "removed");
    EXPECT_EQ(c.addons[5].key, "");
    EXPECT_EQ(c.addons[6].name, "Plater Nameplates");

    const ChangesView changes = veskarn_ui::creator::pack_changes(now, &base, {"New"}, kName);
    // Details went from no project to 61284. WeakAuras has 65387 on both sides, so it is not
    // listed.
    EXPECT_EQ(changes.addons_latest, (std::vector<std::string>{"Details"}));
    // Here an add-on is named from its id, "Tweaks", while its row above is named from its folder,
    // "My Tweaks!".
    EXPECT_EQ(changes.manual, (std::vector<std::string>{"BigWigs", "Tweaks"})) << "the left-out id is not listed";
}

TEST(CreatorViews, ProfilesLayoutsModulesMacrosAndRetired) {
    const Pack base = retail();
    pk::Capture cap = fx::retail_expected();
    cap.profiles[0].source.import = "!DETAILS:new";                // Details: updated
    cap.profiles.erase(cap.profiles.begin() + 1);                   // My Tweaks!: removed
    // A layout's name is part of its content, not what it is matched by: the renamed one becomes
    // an updated row, not a new one.
    cap.layouts[1].source.name = "Other";                           // 1080p: updated
    cap.layouts.pop_back();                                         // ultrawide: removed
    // An empty list is not the same as none: it means that no module is off and gives an "All on"
    // row, while a missing list gives a removed row.
    cap.modules = std::vector<std::string>{};                       // updated, "All on"
    cap.macros[0].preview = 1;                                      // any field: updated
    cap.macros.pop_back();                                          // m_00000001: removed
    Pack now = Pack::after(cap, kT2, {base});
    now.retired = {addon("Gone", {"Gone"})};

    const ContentView c = ContentView::of(now, &base, {}, kName);
    EXPECT_EQ(mark_of(c.profiles, "Veskarn - Details"), "updated");
    EXPECT_EQ(mark_of(c.profiles, "Veskarn"), std::nullopt);
    // The escapes are the UTF-8 bytes of é, so the name reads "Tweaks été". The t can follow \xa9
    // directly because it is not a hex digit and so ends the escape.
    const auto* removed = row(c.profiles, "Tweaks \xc3\xa9t\xc3\xa9");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->mark, "removed");
    EXPECT_EQ(removed->key, "");
    EXPECT_EQ(removed->owner, "My Tweaks!");
    EXPECT_EQ(removed->addon, std::nullopt);

    EXPECT_EQ(mark_of(c.edit_mode, "Veskarn"), std::nullopt);
    EXPECT_EQ(mark_of(c.edit_mode, "Other"), "updated");
    EXPECT_EQ(mark_of(c.edit_mode, "Veskarn UW"), "removed");
    for (const auto& r : c.edit_mode) EXPECT_EQ(r.key, "");

    ASSERT_EQ(c.modules.size(), 1u);
    EXPECT_EQ(c.modules[0].mark, "updated");
    EXPECT_EQ(c.modules[0].detail, "All on");

    EXPECT_EQ(mark_of(c.macros, "Pull"), "updated");
    const auto& last = c.macros.back();
    EXPECT_EQ(last.mark, "removed");
    EXPECT_EQ(last.key, "m_00000001") << "removed macro rows keep their key";
    EXPECT_EQ(last.detail, "Mage");

    ASSERT_EQ(c.retired.size(), 1u);
    EXPECT_EQ(c.retired[0].mark, "new");
    EXPECT_EQ(c.retired[0].key, "Gone");

    // Only the base had a module list: a removed row built from it.
    Pack without = now;
    without.capture.modules.reset();
    const ContentView w = ContentView::of(without, &base, {}, kName);
    ASSERT_EQ(w.modules.size(), 1u);
    EXPECT_EQ(w.modules[0].mark, "removed");
    EXPECT_EQ(w.modules[0].detail, "Off: OrvenUI_Bags, OrvenUI_Chat");
}

TEST(CreatorViews, OldBases) {
    // A base in format 5 has no stored profile ids: its profiles match by the id the pack
    // model computes from the folder; and its retired list always counts as changed.
    Pack base;
    base.version = 5;
    base.capture.game = &game::RETAIL;
    base.capture.layouts = {{pk::Resolution::P1440, {"Main", "E1"}}};
    base.addons = {addon("Plater", {"Plater"})};
    pk::Profile old;
    old.id = "Plater";
    old.folder = "Plater";
    old.source = "Old";
    old.import = "P1";
    base.profiles = {old};

    Pack now = base;
    now.profiles[0].source = "New";
    // The remade pack gives its profile the computed id checked below. What differs from the base
    // is the source, "New" against "Old", hence an updated row.
    now = now.remade(kT1);
    const ContentView c = ContentView::of(now, &base, {}, kName);
    ASSERT_EQ(c.profiles.size(), 1u) << "matched, so no removed row";
    EXPECT_EQ(c.profiles[0].mark, "updated");
    EXPECT_EQ(c.profiles[0].key, pk::captured_profile_id(game::RETAIL, "Plater", std::nullopt));
    // Neither pack was given a retired add-on, yet against the format 5 base the flag is set.
    // Against itself the remade pack gives false, so it no longer counts as an old base.
    EXPECT_TRUE(veskarn_ui::creator::pack_changes(now, &base, {}, kName).retired);
    EXPECT_FALSE(veskarn_ui::creator::pack_changes(now, &now, {}, kName).retired);
}

}  // namespace
