/*
 * Checks how a save decides which project each captured folder comes from, and how it rebuilds a
 * pack's add-ons from that decision. pack::link_sources weighs the finder's groups, the links and
 * the earlier packs, and gives groups, conflicts and unidentified folders; Pack::with_sources
 * turns the groups into add-ons with ids and interface flags. Each has a table of cases, and a
 * pack made in the second table must also survive a round trip through its JSON text. The last
 * test runs both in the order of a save.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "pack.hpp"

namespace pack = veskarn_core::pack;
namespace game = veskarn_core::game;
using pack::AddOn;
using pack::Conflict;
using pack::Found;
using pack::Link;
using pack::Pack;
using pack::Sources;

namespace {

// saved() builds its pack at kT1 and the WithSources table rebuilds it at kT2, so a created_at
// taken from the wrong pack would show.
constexpr std::int64_t kT1 = 1'765'500'000'000;
constexpr std::int64_t kT2 = 1'765'600'000'000;

using Names = std::vector<std::string>;

}  // namespace

namespace veskarn_core::pack {
// GoogleTest finds PrintTo through the namespace of its argument, so this has to stand in AddOn's
// own namespace and not in the unnamed one. An add-on "Gone" of project 5 prints as {5 Gone
// [Gone;] -}.
void PrintTo(const AddOn& a, std::ostream* os) {
    *os << "{" << (a.project ? std::to_string(*a.project) : "-") << " " << a.id << " [";
    for (const auto& f : a.folders) *os << f << ";";
    *os << "] " << a.title.value_or("-") << (a.interface ? " interface" : "") << "}";
}
}  // namespace veskarn_core::pack

namespace {

// The title stays empty; an expected add-on with a title has to be written out as an AddOn.
AddOn addon(std::string id, Names folders, std::optional<std::int64_t> project = {}, bool interface = false) {
    return AddOn{project, std::move(id), std::move(folders), std::nullopt, interface};
}

// The pack that saving a capture of these folders gives (no earlier packs).
Pack saved(Names names) {
    pack::Capture c;
    c.game = &game::RETAIL;
    c.character = "Thrall";
    c.realm = "Draenor";
    c.at = 1'765'400'000;
    // Sorting makes "first captured folder" independent of how a case lists its names: {"B", "A"}
    // is captured as A, B, so an add-on holding both falls back to the id "A".
    std::sort(names.begin(), names.end());
    c.addons = std::move(names);
    // The reader refuses a pack without a layout, so expect_reads_back needs this one.
    c.layouts = {{pack::Resolution::P1440, {"Main", "E1"}}};
    return Pack::after(std::move(c), kT1, {});
}

// An earlier pack holding just these add-ons.
Pack earlier_with(std::vector<AddOn> addons) {
    Names names;
    for (const auto& a : addons) names.insert(names.end(), a.folders.begin(), a.folders.end());
    Pack p = saved(names);
    // The id is not computed again after the add-ons are replaced. These packs are input to look
    // things up in; they are not saved or read back here.
    p.addons = std::move(addons);
    return p;
}

// One call of link_sources. A Found is a group of folders with its project; a Link is a folder,
// its project and, if set, the found project it was kept over.
struct LinkCase {
    std::string name;
    Names names;
    std::vector<Found> found;
    std::vector<Link> links;
    std::vector<Pack> earlier;
    // Holds groups, conflicts and unidentified folders, in that order. The conflict {"A", 9, 5}
    // reads: folder A, linked to 9, found as 5.
    Sources expected;
};

// A link beats the finder, and both beat earlier packs, where the first one that knows a project
// for the folder decides: B without a project is passed over, then 7 wins before 8 is reached.
// Projects found come before projects linked, so with B found as 4, C linked to 4 and A linked to
// 2, the group of 4 leads although A was captured first.
std::vector<LinkCase> link_cases() {
    return {
        {"a link over a found project is a conflict", {"A"}, {{{"A"}, 5}}, {{"A", 9, std::nullopt}}, {},
         {{{{"A"}, 9}}, {{"A", 9, 5}}, {}}},
        {"kept over that project: no conflict, still the link", {"A"}, {{{"A"}, 5}}, {{"A", 9, 5}}, {},
         {{{{"A"}, 9}}, {}, {}}},
        {"kept over another project: the conflict stays", {"A"}, {{{"A"}, 5}}, {{"A", 9, 6}}, {},
         {{{{"A"}, 9}}, {{"A", 9, 5}}, {}}},
        {"a link agreeing with the finder", {"A", "B"}, {{{"A", "B"}, 5}}, {{"B", 5, std::nullopt}}, {},
         {{{{"A", "B"}, 5}}, {}, {}}},
        {"a found folder that was not captured stays in its group", {"A"}, {{{"A", "A_Extra"}, 5}}, {}, {},
         {{{{"A", "A_Extra"}, 5}}, {}, {}}},
        {"a conflicting folder that was not captured goes nowhere", {"A"}, {{{"A", "X"}, 5}},
         {{"X", 9, std::nullopt}}, {}, {{{{"A"}, 5}}, {{"X", 9, 5}}, {}}},
        {"an earlier pack's project; one without project is passed over", {"B"}, {}, {},
         {earlier_with({addon("B", {"B"})}), earlier_with({addon("Bee", {"Zed", "B"}, 7)}),
          earlier_with({addon("B", {"B"}, 8)})},
         {{{{"B"}, 7}}, {}, {}}},
        {"a link wins over earlier packs", {"B"}, {}, {{"B", 3, std::nullopt}}, {earlier_with({addon("B", {"B"}, 8)})},
         {{{{"B"}, 3}}, {}, {}}},
        {"nothing known: unidentified in captured order", {"C", "A", "B"}, {{{"B"}, 4}}, {}, {},
         {{{{"B"}, 4}}, {}, {"C", "A"}}},
        {"groups in the order projects first appear", {"A", "B", "C"}, {{{"B"}, 4}},
         {{"C", 4, std::nullopt}, {"A", 2, std::nullopt}}, {},
         {{{{"B", "C"}, 4}, {{"A"}, 2}}, {}, {}}},
    };
}

TEST(LinkSources, Table) {
    for (const auto& c : link_cases()) {
        SCOPED_TRACE(c.name);
        // EXPECT and not ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(pack::link_sources(c.names, c.found, c.links, c.earlier), c.expected);
    }
}

// Every pack that `with_sources` makes is one the reader takes back unchanged.
void expect_reads_back(const Pack& p) {
    EXPECT_EQ(p.version, 13);
    // The id covers the add-ons, so with_sources has to compute it again after changing them.
    EXPECT_EQ(p.id, p.content_id());
    const auto back = Pack::from_json(p.to_json());
    // A failed ASSERT leaves this helper but not the calling test, so a table goes on with its
    // next row. The message names the item the reader refused.
    ASSERT_TRUE(back.has_value()) << back.error().item << "\n" << p.to_json();
    EXPECT_EQ(*back, p);
}

struct SourcesCase {
    std::string name;
    Names captured;
    std::vector<Found> groups;
    std::vector<Pack> earlier;
    std::vector<AddOn> expected;
};

// Ids are looked up by project, not by folder: 3358 gets "DeadlyBossMods" from the second earlier
// pack. In the case where ids must stay unique, project 1 wants "B", but the lone folder B holds
// it, so project 1 takes its first folder, "A"; that displaces project 2, which had "A" from
// before and now takes "C".
std::vector<SourcesCase> sources_cases() {
    return {
        {"two folders of one group are one add-on with the id an earlier pack gave the project",
         {"DBM-Core", "DBM-Raids", "Plater"}, {{{"DBM-Raids", "DBM-Core"}, 3358}},
         {earlier_with({addon("Plater", {"Plater"})}), earlier_with({addon("DeadlyBossMods", {"DBM-Core"}, 3358)})},
         {addon("DeadlyBossMods", {"DBM-Core", "DBM-Raids"}, 3358), addon("Plater", {"Plater"})}},
        {"without an earlier id: the first captured folder", {"B", "A"}, {{{"B", "A"}, 9}}, {},
         {addon("A", {"A", "B"}, 9)}},
        {"a group's folder that was not captured is left out", {"A"}, {{{"A", "A_Options"}, 9}}, {},
         {addon("A", {"A"}, 9)}},
        {"interface flags: the pack's own first, then earlier packs", {"A", "B"}, {{{"B"}, 4}},
         {earlier_with({addon("A", {"A"}, {}, true), addon("Bee", {"B"}, 4, true)})},
         {addon("A", {"A"}, {}, true), addon("Bee", {"B"}, 4, true)}},
        {"an earlier id taken by a single-folder add-on: the project's add-on takes its first folder",
         {"Bars", "Tweaks"}, {{{"Bars"}, 4}}, {earlier_with({addon("Tweaks", {"OldBars"}, 4)})},
         {addon("Bars", {"Bars"}, 4), addon("Tweaks", {"Tweaks"})}},
        // The fault once mended: after the first round of the id rule, the add-on of project 1
        // falls back onto "A", which the add-on of project 2 already took from an earlier pack.
        {"ids stay unique when a fallback lands on another earlier id", {"A", "B", "C"},
         {{{"A"}, 1}, {{"C"}, 2}},
         {earlier_with({addon("B", {"OldA"}, 1), addon("A", {"OldC"}, 2)})},
         {addon("A", {"A"}, 1), addon("B", {"B"}), addon("C", {"C"}, 2)}},
        {"two projects whose earlier packs gave the same id", {"A", "C"}, {{{"A"}, 1}, {{"C"}, 2}},
         {earlier_with({addon("Same", {"OldA"}, 1)}), earlier_with({addon("Same", {"OldC"}, 2)})},
         {addon("A", {"A"}, 1), addon("C", {"C"}, 2)}},
        // Groups that share a folder: the folder stays with the first add-on that placed it.
        {"a folder in two groups", {"A", "B", "C"}, {{{"A", "B"}, 1}, {{"B", "C"}, 2}}, {},
         {addon("A", {"A", "B"}, 1), addon("C", {"C"}, 2)}},
    };
}

TEST(WithSources, Table) {
    for (const auto& c : sources_cases()) {
        SCOPED_TRACE(c.name);
        // As a save calls it: on the pack the capture gives with the same earlier packs.
        const Pack base = Pack::after(saved(c.captured).capture, kT2, c.earlier);
        // The earlier packs are passed twice, to Pack::after and here, because ids and interface
        // flags are looked up in them again once the groups are known.
        const Pack p = base.with_sources(c.groups, c.earlier);
        EXPECT_EQ(p.addons, c.expected);
        EXPECT_EQ(p.created_at, base.created_at);
        expect_reads_back(p);
    }
}

TEST(WithSources, FromLinkSourcesThroughTheSave) {
    // The calling order of a save: the capture's pack, the sources decided for its folders, the
    // add-ons rebuilt from them, and then titles, names and retired add-ons.
    const Names captured = {"BigWigs", "BigWigs_Core", "Details", "My Tweaks!", "Plater", "WeakAuras"};
    // Details is found as 1 but linked to 61284 below, which gives the one conflict. WeakAuras is
    // known only through its link, and "My Tweaks!" through nothing.
    const std::vector<Found> found = {{{"BigWigs", "BigWigs_Core"}, 2382}, {{"Plater"}, 100547}, {{"Details"}, 1}};
    const std::vector<Link> links = {{"Details", 61284, std::nullopt}, {"WeakAuras", 65387, std::nullopt}};
    // BW hands its id and interface flag on to project 2382. Gone was not captured, so it has to
    // end up among the retired add-ons.
    const Pack first = earlier_with({addon("BW", {"BigWigs"}, 2382, true), addon("Gone", {"Gone"}, 5)});

    const Sources sources = pack::link_sources(captured, found, links, {first});
    EXPECT_EQ(sources.conflicts, (std::vector<Conflict>{{"Details", 61284, 1}}));
    EXPECT_EQ(sources.unidentified, (Names{"My Tweaks!"}));

    // with_names is given titles by project number, so the add-ons must have their projects from
    // with_sources first.
    const Pack made = Pack::after(saved(captured).capture, kT2, {first})
                          .with_sources(sources.groups, {first})
                          .with_names({{2382, "BigWigs Bossmods"}})
                          .with_retired({first});
    expect_reads_back(made);
    // The first add-on draws on three sources: id and flag from the earlier pack, the folder
    // BigWigs_Core from the finder, the title from with_names.
    EXPECT_EQ(made.addons, (std::vector<AddOn>{
                               AddOn{2382, "BW", {"BigWigs", "BigWigs_Core"}, "BigWigs Bossmods", true},
                               addon("Details", {"Details"}, 61284),
                               addon("My Tweaks!", {"My Tweaks!"}),
                               addon("Plater", {"Plater"}, 100547),
                               addon("WeakAuras", {"WeakAuras"}, 65387),
                           }));
    EXPECT_EQ(pack::manual(made.addons), (Names{"My Tweaks!"}));
    ASSERT_EQ(made.retired.size(), 1u);
    EXPECT_EQ(made.retired[0].id, "Gone");
}

}  // namespace
