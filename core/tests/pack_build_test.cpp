/*
 * Builds packs from captured add-on data and checks how they change from one save to the next.
 * Pack::after turns a capture and the earlier packs, newest first, into a new pack with revisions,
 * profile ids and carried-over data. The edit methods leave their pack alone and return a changed
 * copy. expect_fresh then confirms that such a copy has the current format, a matching content id
 * and an unchanged round trip through JSON. The last tests read packs out of release documents and
 * compare the part of a Lua file that remains once volatile lines are removed.
 */
#include "pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/captures.hpp"
#include "time.hpp"

namespace pack = veskarn_core::pack;
namespace game = veskarn_core::game;
namespace json = veskarn_core::json;
namespace fx = veskarn_test::captures;
using pack::Capture;
using pack::Pack;
using pack::PackError;
using pack::Resolution;

namespace {

// Both times are in milliseconds with a remainder, so code that keeps seconds has to drop the 123
// or 456 and a mix-up of units shows.
constexpr std::int64_t kT1 = 1'765'500'000'123;
constexpr std::int64_t kT2 = 1'765'600'000'456;

// A helper that returns a value cannot use ASSERT, so a failed read is recorded by EXPECT and an
// empty capture is returned in place of dereferencing an error.
Capture retail() {
    auto c = pack::read_capture(fx::creator_file(fx::retail_capture()), game::RETAIL);
    EXPECT_TRUE(c);
    return c ? *c : Capture{};
}

// Every pack made here has the newest format, its content id, and reads back equal.
void expect_fresh(const Pack& p, const char* what) {
    EXPECT_EQ(p.version, 13) << what;
    EXPECT_EQ(p.id, p.content_id()) << what;
    // The parts are compared before the whole, so a failure says which of them was lost on the way
    // through JSON. The last comparison covers the remaining fields.
    const auto back = Pack::from_json(p.to_json());
    ASSERT_TRUE(back) << what << ": " << back.error().item;
    EXPECT_TRUE(back->capture == p.capture) << what << ": the capture differs";
    EXPECT_TRUE(back->addons == p.addons) << what << ": the add-ons differ";
    EXPECT_TRUE(back->profiles == p.profiles) << what << ": the profiles differ";
    EXPECT_TRUE(*back == p) << what;
}

// Revisions start at 1, so -1 cannot be confused with a real one when the setup is missing.
std::int64_t setup_revision(const Pack& p, std::string_view id) { return p.revision(id).value_or(-1); }

std::int64_t macro_revision(const Pack& p, std::string_view key) {
    for (const auto& mr : p.macro_revisions)
        if (mr.key == key) return mr.revision;
    return -1;
}

// Returns a pointer into c.setups so that a test can edit the capture in place. It is valid until
// that vector changes.
pack::CapturedSetup* captured(Capture& c, std::string_view id) {
    for (auto& cs : c.setups)
        if (cs.setup.id == id) return &cs;
    return nullptr;
}

// Finds captured profiles only: a pasted one has pasted_at set and is passed over. The resolution
// must be equal, so asking for none does not find a 1440p profile. The pointer belongs to p.
const pack::Profile* profile(const Pack& p, std::string_view folder, std::optional<Resolution> res) {
    for (const auto& pr : p.profiles)
        if (pr.folder == folder && pr.resolution == res && !pr.pasted_at) return &pr;
    return nullptr;
}

// With no earlier packs every revision starts at 1, and the add-ons begin without project, title
// or interface flag.
TEST(After, FirstSave) {
    Capture c = retail();
    // Set on the input to show that the new pack does not keep it.
    c.folder_version = pack::FolderVersion{"Details", "1.0"};
    const Pack p = Pack::after(c, kT1, {});
    expect_fresh(p, "first save");
    EXPECT_EQ(p.created_at, veskarn_core::time::format_utc(kT1));
    EXPECT_FALSE(p.capture.folder_version);
    EXPECT_TRUE(p.retired.empty());
    ASSERT_EQ(p.setups.size(), 4u);
    for (const auto& sr : p.setups) EXPECT_EQ(sr.revision, 1) << sr.setup.id;
    ASSERT_EQ(p.macro_revisions.size(), 3u);
    for (const auto& mr : p.macro_revisions) EXPECT_EQ(mr.revision, 1) << mr.key;
    EXPECT_EQ(p.macro_revisions[0].key, "m_0a1b2c3d") << "in capture order";
    ASSERT_EQ(p.addons.size(), c.addons.size());
    for (std::size_t i = 0; i < p.addons.size(); ++i) {
        // Without grouping information each captured folder becomes an add-on of its own, with the
        // folder name as its id and as its single folder.
        EXPECT_EQ(p.addons[i], (pack::AddOn{std::nullopt, c.addons[i], {c.addons[i]}, std::nullopt, false}));
    }
    ASSERT_EQ(p.profiles.size(), 5u);
    const auto* plater = profile(p, "Plater", Resolution::P1440);
    ASSERT_TRUE(plater);
    // The id is derived from game, folder and resolution, so a later save of the same profile
    // arrives at the same id.
    EXPECT_EQ(plater->id, pack::captured_profile_id(game::RETAIL, "Plater", Resolution::P1440));
    EXPECT_EQ(plater->made_with, "Plater-v600.0");
    EXPECT_EQ(profile(p, "My Tweaks!", std::nullopt)->made_with, "1.0 beta");
    EXPECT_FALSE(profile(p, "Plater", Resolution::P1080)->made_with) << "its version text was unusable";
    EXPECT_EQ(p.capture.setups, c.setups);
}

// A version counts for a profile only when folder and resolution both match. The 1080p entry for
// Plater says nothing about its 1440p profile, and the 1440p entry for Details does not reach a
// profile that has no resolution.
TEST(After, MadeWithNeedsTheSameResolution) {
    Capture c = retail();
    c.versions = {{"Plater", Resolution::P1080, "9.9"}, {"Details", Resolution::P1440, "1.1"}};
    const Pack p = Pack::after(c, kT1, {});
    EXPECT_FALSE(profile(p, "Plater", Resolution::P1440)->made_with);
    EXPECT_EQ(profile(p, "Plater", Resolution::P1080)->made_with, "9.9");
    EXPECT_FALSE(profile(p, "Details", std::nullopt)->made_with) << "1440p is not the same as no resolution";
}

TEST(After, RevisionsStayUntilTheContentChanges) {
    Capture c = retail();
    const Pack first = Pack::after(c, kT1, {});
    // The second save differs only in its time. Revisions stay, but the id changes because the
    // creation time is part of what it is computed from.
    const Pack again = Pack::after(c, kT2, {first});
    expect_fresh(again, "same capture");
    EXPECT_EQ(again.setups, first.setups);
    EXPECT_EQ(again.macro_revisions, first.macro_revisions);
    EXPECT_NE(again.id, first.id) << "a new creation time is a new id";

    const std::string arms = "WARRIOR_71";
    captured(c, arms)->pasted.import = "CDM:arms-v2";
    // The paste time moves together with the text, as in a real new paste.
    captured(c, arms)->pasted.at += 50;
    c.macros[0].preview = 999;             // the preview alone: same revision
    c.macros[1].body = "/cast Charge\n/yell Go";   // the body: next revision
    // Earlier packs are given newest first. Only the Arms setup and the m_deadbeef macro differ in
    // content, so those two go from 1 to 2 and the rest stay at 1.
    const Pack changed = Pack::after(c, kT2, {again, first});
    expect_fresh(changed, "changed capture");
    for (const auto& sr : changed.setups) EXPECT_EQ(sr.revision, sr.setup.id == arms ? 2 : 1) << sr.setup.id;
    EXPECT_EQ(macro_revision(changed, "m_0a1b2c3d"), 1);
    EXPECT_EQ(macro_revision(changed, "m_deadbeef"), 2);
    EXPECT_EQ(macro_revision(changed, "m_00000001"), 1);

    // Saved again: the raised revisions are kept, and a text going back counts as a change.
    const Pack stable = Pack::after(c, kT2, {changed, again});
    EXPECT_EQ(setup_revision(stable, arms), 2);
    EXPECT_EQ(macro_revision(stable, "m_deadbeef"), 2);
    captured(c, arms)->pasted.import = "CDM:arms";
    // The highest known revision is 2 and belongs to the other text, so the next one is 3. That an
    // older pack is in the list as well does not bring its revision back.
    EXPECT_EQ(setup_revision(Pack::after(c, kT2, {stable, first}), arms), 3);
}

// A revision is reused only if the pack holding the highest one captured the same text; otherwise
// the result is that highest plus one. This keeps one number from standing for two different
// texts.
TEST(After, HighestRevisionMustConfirmTheText) {
    const auto& g = game::RETAIL;
    const pack::Setup s = pack::Setup::make(g, "PRIEST", 258, "Priest (Shadow)");
    // Builds the least a pack needs here: one captured text and the revision recorded for it.
    auto earlier = [&](std::int64_t revision, const char* import) {
        Pack p;
        p.capture.game = &g;
        p.capture.setups = {{s, {import, 1, std::nullopt}}};
        p.setups = {{s, revision}};
        return p;
    };
    Capture c;
    c.game = &g;
    c.layouts = {{Resolution::P1440, {"L", "l"}}};
    c.setups = {{s, {"old", 2, std::nullopt}}};
    // The text equals that of revision 3, but the highest is 5 with another text, so the result is
    // 6 and not 3 or 4.
    EXPECT_EQ(setup_revision(Pack::after(c, kT1, {earlier(3, "old"), earlier(5, "newer")}), s.id), 6);
    c.setups[0].pasted.import = "newer";
    // Now the text is the one captured with revision 5, so 5 is confirmed and kept.
    EXPECT_EQ(setup_revision(Pack::after(c, kT1, {earlier(3, "old"), earlier(5, "newer")}), s.id), 5);
    // A highest pack that has the revision but did not capture the setup confirms nothing.
    Pack carried = earlier(5, "newer");
    // The revision entry stays while the captured text goes, which is how a pack looks after
    // carrying over a setup it no longer captured.
    carried.capture.setups.clear();
    EXPECT_EQ(setup_revision(Pack::after(c, kT1, {carried}), s.id), 6);
    // Gone from the capture: carried over with its highest revision.
    c.setups.clear();
    const Pack kept = Pack::after(c, kT1, {earlier(3, "old"), earlier(5, "newer")});
    // There is no new text to compare, so the number is not raised. Keeping it lets a later
    // capture of this setup continue from 5.
    EXPECT_EQ(setup_revision(kept, s.id), 5);
    expect_fresh(kept, "carried setup");
}

// Pasted profiles exist only in packs, not in a capture, so they have to be copied from the latest
// pack. Looking further back would revive profiles the user has since removed.
TEST(After, PastedProfilesComeFromTheFirstEarlierPackOnly) {
    Capture c = retail();
    Pack first = Pack::after(c, kT1, {});
    first.profiles.push_back({1765000000, "p-00000001", "Details", "Mine", "m", std::nullopt, std::nullopt});
    // Bartender4 is not among the captured add-ons, so this profile has nothing to belong to and
    // is left out of the new pack.
    first.profiles.push_back({1765000001, "p-00000002", "Bartender4", "Gone", "g", std::nullopt, std::nullopt});
    first.addons[0].interface = true;   // BigWigs
    Pack second = first;
    second.profiles.push_back({1765000002, "p-00000003", "Plater", "Other", "o", std::nullopt, std::nullopt});
    const Pack p = Pack::after(c, kT2, {first, second});
    expect_fresh(p, "with pasted profiles");
    // Five captured profiles and p-00000001. p-00000002 lost its add-on, and p-00000003 is in the
    // second pack, which is not consulted.
    ASSERT_EQ(p.profiles.size(), 6u);
    EXPECT_EQ(p.profiles.back().id, "p-00000001");
    EXPECT_EQ(p.profiles.back().pasted_at, 1765000000);
    EXPECT_TRUE(p.addons[0].interface) << "the flag comes over from the earlier pack";
    // With the order reversed, the Plater profile comes along too: five captured and two pasted
    // make seven.
    EXPECT_EQ(Pack::after(c, kT2, {second, first}).profiles.size(), 7u);
}

TEST(Edits, InterfaceFlag) {
    const Pack base = Pack::after(retail(), kT1, {});
    const Pack p = base.with_interface("Plater", true, kT2);
    expect_fresh(p, "interface");
    EXPECT_TRUE(p.addon_of("Plater")->interface);
    EXPECT_EQ(p.created_at, veskarn_core::time::format_utc(kT2));
    EXPECT_NE(p.id, base.id);
    // An unknown folder is no error; the add-ons stay as they are. The time passed is the base's
    // own, so even the id comes out the same.
    const Pack none = base.with_interface("Nothing", true, kT1);
    EXPECT_EQ(none.addons, base.addons);
    EXPECT_EQ(none.id, base.id) << "same content, same time: same id";
}

TEST(Edits, PastedProfiles) {
    const Pack base = Pack::after(retail(), kT1, {});
    const pack::Source good{"Pasted \xc3\xa9", "!IMPORT"};
    // No id to replace means a new profile is added at the end of the list.
    const auto added = base.with_pasted("Details", std::nullopt, good, Resolution::P1080, kT2);
    ASSERT_TRUE(added);
    expect_fresh(*added, "pasted");
    const pack::Profile& pasted = added->profiles.back();
    // Stored in whole seconds: 1765600000456 ms becomes 1765600000.
    EXPECT_EQ(pasted.pasted_at, kT2 / 1000);
    EXPECT_EQ(pasted.folder, "Details");
    EXPECT_EQ(pasted.resolution, Resolution::P1080);
    // "p-" followed by eight characters.
    ASSERT_EQ(pasted.id.size(), 10u);
    EXPECT_EQ(pasted.id.substr(0, 2), "p-");

    // Replacing keeps the id and folder and forgets the made-with version.
    Pack with_made_with = *added;
    with_made_with.profiles.back().made_with = "1.0";
    // The id decides which profile is replaced. Plater is passed on purpose: the profile stays
    // with Details, while name, import, resolution and time are taken from the call.
    const auto replaced = with_made_with.with_pasted("Plater", pasted.id, {"New", "!NEW"}, std::nullopt, kT2 + 5000);
    ASSERT_TRUE(replaced);
    expect_fresh(*replaced, "replaced");
    EXPECT_EQ(replaced->profiles.size(), added->profiles.size());
    const pack::Profile& now = replaced->profiles.back();
    EXPECT_EQ(now.id, pasted.id);
    EXPECT_EQ(now.folder, "Details");
    EXPECT_EQ(now.source, "New");
    EXPECT_FALSE(now.made_with);
    EXPECT_FALSE(now.resolution);
    EXPECT_EQ(now.pasted_at, (kT2 + 5000) / 1000);

    const std::string captured_id = base.profiles[0].id;
    struct Case {
        const char* what;
        const char* addon;
        std::optional<std::string> replaced;
        pack::Source source;
    };
    // Each case spoils one argument and leaves the others valid, so a refusal can be put down to
    // that argument. The bytes c2 85 are UTF-8 for U+0085, a control character outside ASCII.
    const Case refused[] = {
        {"unknown add-on", "Nope", std::nullopt, good},
        {"name of 201 characters", "Details", std::nullopt, {std::string(201, 'n'), "x"}},
        {"name of three blanks", "Details", std::nullopt, {"   ", "x"}},
        {"empty name", "Details", std::nullopt, {"", "x"}},
        {"name with a control character", "Details", std::nullopt, {"a\xc2\x85", "x"}},
        {"empty import", "Details", std::nullopt, {"n", ""}},
        {"import of 1,000,001 characters", "Details", std::nullopt, {"n", std::string(1'000'001, 'i')}},
        {"replacing a captured profile", "Details", captured_id, good},
        {"replacing an unknown profile", "Details", std::string("p-ffffffff"), good},
    };
    for (const auto& c : refused) {
        std::optional<std::string_view> r;
        // The view points into the case's own string, which lives through the whole loop.
        if (c.replaced) r = *c.replaced;
        EXPECT_FALSE(base.with_pasted(c.addon, r, c.source, std::nullopt, kT2)) << c.what;
    }
    // Exactly at both limits, 200 characters of name and 1,000,000 of import, the paste is
    // accepted.
    EXPECT_TRUE(base.with_pasted("Details", std::nullopt, {std::string(200, 'n'), std::string(1'000'000, 'i')},
                                  std::nullopt, kT2));

    // Removing: only a pasted profile.
    EXPECT_FALSE(added->without_pasted(captured_id, kT2));
    const auto removed = added->without_pasted(pasted.id, kT2);
    ASSERT_TRUE(removed);
    expect_fresh(*removed, "removed");
    EXPECT_EQ(removed->profiles, base.profiles);
}

TEST(Edits, FreshIdsAreDrawnUntilUnused) {
    Pack base = Pack::after(retail(), kT1, {});
    base.profiles.push_back({1, "p-00000001", "Details", "Mine", "m", std::nullopt, std::nullopt});
    int draws = 0;
    auto sequence = [&](std::vector<std::optional<std::string>> answers) {
        draws = 0;
        return [&draws, answers] {
            const auto& a = answers[static_cast<std::size_t>(std::min(draws, static_cast<int>(answers.size()) - 1))];
            ++draws;
            return a;
        };
    };
    const pack::Source s{"n", "i"};
    // The first draw yields nothing, the second is an id already in use and the third is free, so
    // three draws are needed.
    auto p = base.with_pasted("Details", std::nullopt, s, std::nullopt, kT2,
                               sequence({std::nullopt, "00000001", "0000abcd"}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->profiles.back().id, "p-0000abcd");
    EXPECT_EQ(draws, 3);
    EXPECT_FALSE(base.with_pasted("Details", std::nullopt, s, std::nullopt, kT2, sequence({"00000001"})));
    // The source never gives a free id, so the edit stops after eight draws and fails instead of
    // looping forever. A source that yields nothing uses up the same eight.
    EXPECT_EQ(draws, 8);
    EXPECT_FALSE(base.with_pasted("Details", std::nullopt, s, std::nullopt, kT2, sequence({std::nullopt})));
    EXPECT_EQ(draws, 8);
}

// A format-5 pack as the reader gives it: profiles carry folder names as ids.
Pack format5() {
    Pack p = Pack::after(retail(), kT1, {});
    p.version = 5;
    p.capture.modules.reset();
    p.capture.macros.clear();
    p.macro_revisions.clear();
    p.capture.layouts.resize(1);
    p.setups.clear();
    p.capture.setups.clear();
    p.profiles = {{std::nullopt, "Details", "Details", "D", "d", std::nullopt, std::nullopt}};
    p.capture.profiles = {{"Details", std::nullopt, {"D", "d"}}};
    p.capture.versions.clear();
    // Computed last, since the id depends on all the content changed above and a reader rejects a
    // pack whose id does not match.
    p.id = p.content_id();
    return p;
}

TEST(Edits, OldFormatsGetProfileIds) {
    const Pack old = format5();
    ASSERT_TRUE(Pack::from_json(old.to_json())) << "the fixture is a readable format-5 pack";
    // Any edit writes the newest format, so an old pack is converted on the way and the folder
    // name used as id becomes a derived profile id.
    const Pack p = old.remade(kT2);
    expect_fresh(p, "remade format 5");
    EXPECT_EQ(p.profiles[0].id, pack::captured_profile_id(game::RETAIL, "Details", std::nullopt));

    const Pack v13 = Pack::after(retail(), kT1, {});
    Pack v6 = v13;
    v6.version = 6;
    v6.profiles[0].id = "p-12345678";
    // Version 6 already has real profile ids. They must survive, or references to them would
    // break; only the folder-name ids of format 5 are replaced.
    EXPECT_EQ(v6.remade(kT2).profiles[0].id, "p-12345678");

    // A profile pasted into an old pack keeps the id it was drawn, so it can be replaced or
    // removed by that id later.
    const auto pasted = old.with_pasted("Details", std::nullopt, {"Mine", "m"}, std::nullopt, kT2,
                                          [] { return std::optional<std::string>("cafe0001"); });
    ASSERT_TRUE(pasted);
    expect_fresh(*pasted, "pasted into format 5");
    ASSERT_EQ(pasted->profiles.size(), 2u);
    // The conversion must tell this new profile from the old ones, whose ids are folder names, and
    // leave its id alone.
    EXPECT_EQ(pasted->profiles[1].id, "p-cafe0001");
    EXPECT_TRUE(pasted->without_pasted("p-cafe0001", kT2));
}

TEST(Edits, TitlesFromTocs) {
    Pack base = Pack::after(retail(), kT1, {});
    // Details and BigWigs come with more folders, as the CurseForge grouping makes them.
    base.addons[1].folders = {"Details", "Details_Streamer", "Details_Tiny"};
    base.addons[0].folders = {"BigWigs", "BigWigs_Core"};
    // The grouped folders are entered in the capture as well, so that the add-ons name no folder
    // the capture lacks, and the list is put back in order.
    for (const char* folder : {"Details_Streamer", "Details_Tiny", "BigWigs_Core"}) base.capture.addons.push_back(folder);
    std::sort(base.capture.addons.begin(), base.capture.addons.end());
    std::vector<std::string> asked;
    std::map<std::string, std::optional<std::string>> tocs = {
        {"BigWigs", std::string("")},   // an empty title: no title, other folders not asked
        {"Details_Streamer", std::string("Details! Streamer")},
        {"Details_Tiny", std::string("Tiny")},
        {"Plater", std::string(201, 't')},
        {"OrvenUI", std::string("Orven UI")},
    };
    tocs["BigWigs_Core"] = std::string("Core");
    base.addons[2].title = "stale";   // My Tweaks!: no toc gives a title
    // Folders are asked in turn until one answers. Details has no entry, Details_Streamer gives
    // the title and Details_Tiny is never reached. An empty text also counts as an answer, so
    // BigWigs ends without a title and BigWigs_Core is not asked.
    const Pack p = base.with_titles([&](std::string_view folder) -> std::optional<std::string> {
        asked.emplace_back(folder);
        auto it = tocs.find(std::string(folder));
        return it == tocs.end() ? std::nullopt : it->second;
    });
    expect_fresh(p, "titles");
    // Titles are a display detail, so this edit keeps the creation time, unlike the ones that take
    // a time argument.
    EXPECT_EQ(p.created_at, base.created_at);
    EXPECT_FALSE(p.addons[0].title);
    EXPECT_EQ(p.addons[1].title, "Details! Streamer");
    // Titles are worked out afresh: with no answer the old one is cleared, not kept.
    EXPECT_FALSE(p.addons[2].title);
    EXPECT_EQ(p.addon_of("OrvenUI")->title, "Orven UI");
    EXPECT_FALSE(p.addon_of("Plater")->title) << "a title that is too long is none";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "BigWigs_Core"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "Details_Tiny"), 0);

    // CurseForge names win over toc titles when they are valid names.
    Pack named = p;
    named.addons[1].project = 61284;
    named.addons[3].project = 100;   // OrvenUI
    // Names are matched by project number. 61284 replaces the toc title, 100 has a name of 201
    // characters and so keeps Orven UI, and 5 belongs to no add-on and is ignored.
    const Pack q = named.with_names({{61284, "Details! Damage Meter"}, {100, std::string(201, 'x')}, {5, "Z"}});
    expect_fresh(q, "names");
    EXPECT_EQ(q.addons[1].title, "Details! Damage Meter");
    EXPECT_EQ(q.addons[3].title, "Orven UI");
    EXPECT_EQ(q.created_at, base.created_at);
}

// Add-ons of earlier packs are remembered once they are gone. One counts as still present if its
// id or one of its folders is current, which rules out Plater and OldDetails here.
TEST(Edits, RetiredAddOns) {
    const Pack now = Pack::after(retail(), kT2, {});
    Pack older;
    older.addons = {{std::nullopt, "Zygor", {"Zygor"}, "Zygor Guides", true},
                    {std::nullopt, "OldDetails", {"Details"}, std::nullopt, false},   // a folder still there
                    {std::nullopt, "Bartender4", {"Bartender4"}, std::nullopt, true}};
    // Entries already retired in an earlier pack are taken over too, otherwise they would be
    // forgotten after one more save.
    older.retired = {{77, "Ace", {"Ace3"}, std::nullopt, false}};
    Pack oldest;
    oldest.addons = {{std::nullopt, "Bartender4", {"Bartender4"}, std::nullopt, false},
                     {77, "AceAgain", {"AceOther"}, std::nullopt, false},   // same project as Ace
                     {std::nullopt, "Plater", {"Plater_Old"}, std::nullopt, false}};   // same id as a current one
    const Pack p = now.with_retired({older, oldest});
    expect_fresh(p, "retired");
    EXPECT_EQ(p.created_at, now.created_at);
    // Each add-on appears once: Bartender4 is in both packs, and AceAgain shares project 77 with
    // Ace, which the newer pack supplies. The interface flag is cleared, as Zygor shows, while its
    // title stays.
    EXPECT_EQ(p.retired, (std::vector<pack::AddOn>{{77, "Ace", {"Ace3"}, std::nullopt, false},
                                                   {std::nullopt, "Bartender4", {"Bartender4"}, std::nullopt, false},
                                                   {std::nullopt, "Zygor", {"Zygor"}, "Zygor Guides", false}}));
}

// The smallest release document the reader accepts. The order of the members matters to the tests,
// which erase them by position.
json::Value release_of(const Pack& p, const char* flavor) {
    return json::Value(json::Object{{"pack", p.json_value(true)},
                                    {"flavor", json::Value(json::Object{{"id", json::Value(flavor)}})},
                                    {"release", json::Value(json::Object{})}});
}

TEST(FromRelease, ReadsThePackOfItsFlavour) {
    const Pack p = Pack::after(retail(), kT1, {});
    const auto read = Pack::from_release(release_of(p, "retail"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, p);

    // Success maps to -1, so a pack that was read by mistake cannot pass for one of the error
    // kinds.
    auto kind = [](const std::expected<Pack, PackError>& r) { return r ? -1 : static_cast<int>(r.error().kind); };
    const int malformed = static_cast<int>(PackError::Kind::Malformed);
    // The pack itself is intact, but its game does not match the release's flavour.
    EXPECT_EQ(kind(Pack::from_release(release_of(p, "forever"))), malformed);
    json::Value no_flavor = release_of(p, "retail");
    // The second member is the flavor.
    no_flavor.as_object()->erase(no_flavor.as_object()->begin() + 1);
    EXPECT_EQ(kind(Pack::from_release(no_flavor)), malformed);
    json::Value flavor_text = release_of(p, "retail");
    *flavor_text.get("flavor") = json::Value("retail");
    EXPECT_EQ(kind(Pack::from_release(flavor_text)), malformed);
    json::Value no_pack = release_of(p, "retail");
    no_pack.as_object()->erase(no_pack.as_object()->begin());
    EXPECT_EQ(kind(Pack::from_release(no_pack)), malformed);
    EXPECT_EQ(kind(Pack::from_release(json::Value(json::Array{}))), malformed);
    json::Value newer = release_of(p, "retail");
    *newer.get("pack")->get("pack") = json::Value(14);
    // 14 is one above the newest known format, and gets its own kind so that a caller can tell a
    // newer pack from a broken one.
    EXPECT_EQ(kind(Pack::from_release(newer)), static_cast<int>(PackError::Kind::NewerFormat));
    json::Value tampered = release_of(p, "retail");
    *tampered.get("pack")->get("createdAt") = json::Value("2020-01-01T00:00:00Z");
    EXPECT_EQ(kind(Pack::from_release(tampered)), malformed) << "the id no longer matches";
}

TEST(AppliedPart, IgnoresIdAddOnsMadeWithAndPreview) {
    Pack p = Pack::after(retail(), kT1, {});
    const std::string a = *p.lua_file();
    Pack other = p;
    other.capture.addons.push_back("ZZZ");
    other.addons.push_back({std::nullopt, "ZZZ", {"ZZZ"}, std::nullopt, false});
    for (auto& pr : other.profiles) pr.made_with = "other";
    other.capture.macros[0].preview = 5;
    other.id = other.content_id();
    const std::string b = *other.lua_file();
    // Makes sure the files really differ; otherwise the equality below would prove nothing.
    ASSERT_NE(a, b);
    EXPECT_EQ(pack::applied_part(a), pack::applied_part(b));
    // Indentation tells the ids apart: the pack's own id has two spaces and is removed, while a
    // profile's has six and stays.
    EXPECT_EQ(pack::applied_part(a).find("\n  id = "), std::string::npos);
    EXPECT_NE(pack::applied_part(a).find("      id = \"p-"), std::string::npos) << "profile ids stay";

    Pack changed = p;
    changed.profiles[0].import = "changed";
    EXPECT_NE(pack::applied_part(*changed.lua_file()), pack::applied_part(a));

    // Line ends are normalised and a missing last one is added, so files that differ only in these
    // compare equal.
    EXPECT_EQ(pack::applied_part("a\r\nb"), "a\nb\n");
    // A carriage return counts as part of a line end only directly before a newline. This one
    // stands at the end of the text and is kept.
    EXPECT_EQ(pack::applied_part("x\r"), "x\r\n");
    EXPECT_EQ(pack::applied_part(""), "");
    EXPECT_EQ(pack::applied_part("\n"), "\n");
    // The block is dropped from its opening line through the closing brace at the same two-space
    // indentation.
    EXPECT_EQ(pack::applied_part("k\n  addons = {\n    \"A\",\n  },\nz\n"), "k\nz\n");
    EXPECT_EQ(pack::applied_part("k\n  addons = {\n    \"A\",\n"), "k\n") << "an unclosed block runs to the end";
    // madeWith and preview lines go whatever their indentation, here a tab or three spaces. An id
    // line goes only with exactly two spaces, so those with three and four remain.
    EXPECT_EQ(pack::applied_part("\t madeWith = 1\n   preview = 2\n    id = 3\n  id = 4\n   id = 5\n"),
              "    id = 3\n   id = 5\n");
}

}  // namespace
