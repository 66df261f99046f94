/*
 * Checks pack::changes, which compares a new Capture with what the previous Pack captured, and the
 * add-on lists that newly_latest and manual give. The tests turn the retail fixture into an old
 * pack with Pack::after, alter a copy of the capture and compare the whole Changes value, so an
 * entry reported by mistake fails as well as a missing one. Pack::after also takes earlier packs,
 * from which it carries over setups that are no longer captured. A null old pack stands for the
 * first save.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pack.hpp"
#include "support/captures.hpp"

namespace pack = veskarn_core::pack;
namespace game = veskarn_core::game;
namespace fx = veskarn_test::captures;
using pack::AddOn;
using pack::Capture;
using pack::Changes;
using pack::Pack;

namespace {

// kT2 must stay later than kT1, because the pack made with it follows the one made with kT1.
constexpr std::int64_t kT1 = 1'765'500'000'000;
constexpr std::int64_t kT2 = 1'765'600'000'000;

// ADD_FAILURE marks the test as failed but does not stop it, so a reference still has to be
// returned. The first setup serves for that, which needs a capture with at least one setup. The
// reference is valid only as long as the capture.
const pack::Setup& setup_of(const Capture& c, std::string_view id) {
    for (const auto& cs : c.setups)
        if (cs.setup.id == id) return cs.setup;
    ADD_FAILURE() << "no setup " << id;
    return c.setups.front().setup;
}

// Gives write access to the captured entry, so that a case can change its pasted import, time or
// tree in place.
pack::CapturedSetup& captured(Capture& c, std::string_view id) {
    for (auto& cs : c.setups)
        if (cs.setup.id == id) return cs;
    ADD_FAILURE() << "no setup " << id;
    return c.setups.front();
}

TEST(PackChanges, APackAgainstItselfChangesNothing) {
    const Capture c = fx::retail_expected();
    const Pack old = Pack::after(c, kT1, {});
    // A default Changes value means no difference, and later tests rely on the same meaning.
    EXPECT_EQ(pack::changes(c, &old), Changes{});
    // Read back from its document it is still the same content.
    const Pack read = *Pack::from_json(old.to_json());
    EXPECT_EQ(pack::changes(read.capture, &old), Changes{});
}

TEST(PackChanges, OneChangeEachGivesExactlyThatChange) {
    const Capture base = fx::retail_expected();
    const Pack old = Pack::after(base, kT1, {});
    const auto arms = setup_of(base, "WARRIOR_71");
    const auto paladin = setup_of(base, "PALADIN");
    // The retail fixture has no ROGUE setup, so it is made here. The same value goes into the
    // changed capture and into the expected list.
    const auto rogue = pack::Setup::make(game::RETAIL, "ROGUE", std::nullopt, "Rogue");

    struct Case {
        std::string name;
        std::function<void(Capture&)> change;
        Changes expected;
    };
    // Starts from an empty Changes and sets only what f names, so each case also demands that
    // nothing else is reported.
    auto with = [](std::function<void(Changes&)> f) {
        Changes c;
        f(c);
        return c;
    };
    // The rows fix what counts as a change. A setup's import or tree counts, but its capture time
    // does not. For modules, no list and an empty list are different. For macros, the order counts
    // as well as the content. Profiles and layouts give one flag each, whichever entry changed.
    const std::vector<Case> cases = {
        {"an add-on captured now", [](Capture& c) { c.addons.push_back("Zygor"); },
         with([](Changes& c) { c.addons_added = {"Zygor"}; })},
        {"an add-on no longer captured", [](Capture& c) { std::erase(c.addons, "BigWigs"); },
         with([](Changes& c) { c.addons_removed = {"BigWigs"}; })},
        {"a setup's import", [](Capture& c) { captured(c, "WARRIOR_71").pasted.import = "CDM:arms-2"; },
         with([&](Changes& c) { c.cooldowns_changed = {arms}; })},
        {"a setup's capture time alone", [](Capture& c) { captured(c, "WARRIOR_71").pasted.at += 3600; }, Changes{}},
        {"a setup's tree from none to 2", [](Capture& c) { captured(c, "PALADIN").pasted.tree = 2; },
         with([&](Changes& c) { c.cooldowns_changed = {paladin}; })},
        {"a setup captured now",
         [&](Capture& c) {
             c.setups.push_back({rogue, {"CDM:rogue", 1, std::nullopt}});
             // The new setup was added at the end, while captures keep their setups in the game's
             // order, so the list is sorted again to look like one that was read.
             pack::sort_ordered(game::RETAIL, c.setups);
         },
         with([&](Changes& c) { c.cooldowns_added = {rogue}; })},
        {"a setup no longer captured", [](Capture& c) { std::erase_if(c.setups, [](auto& s) { return s.setup.id == "PALADIN"; }); },
         with([&](Changes& c) { c.cooldowns_removed = {paladin}; })},
        {"a profile's import", [](Capture& c) { c.profiles[0].source.import = "!DETAILS:xyz"; },
         with([](Changes& c) { c.profile = true; })},
        {"a second captured profile",
         [](Capture& c) { c.profiles.insert(c.profiles.begin() + 1, {"Details", pack::Resolution::P1080, {"D", "d"}}); },
         with([](Changes& c) { c.profile = true; })},
        {"a layout's name", [](Capture& c) { c.layouts[1].source.name = "Other"; },
         with([](Changes& c) { c.edit_mode = true; })},
        {"modules from a list to none", [](Capture& c) { c.modules.reset(); }, with([](Changes& c) { c.modules = true; })},
        {"modules to an empty list", [](Capture& c) { c.modules = std::vector<std::string>{}; },
         with([](Changes& c) { c.modules = true; })},
        {"macros in another order", [](Capture& c) { std::swap(c.macros[0], c.macros[1]); },
         with([](Changes& c) { c.macros = true; })},
        {"a macro's preview alone", [](Capture& c) { c.macros[0].preview = 5; }, with([](Changes& c) { c.macros = true; })},
        {"who captured and when", [](Capture& c) { c.character = "Other"; c.at += 99; }, Changes{}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case changes its own copy, since old was made from base and has to match it in all
        // other respects.
        Capture now = base;
        tc.change(now);
        EXPECT_EQ(pack::changes(now, &old), tc.expected);
    }
}

TEST(PackChanges, OnlyCapturedContentCounts) {
    const Capture base = fx::retail_expected();

    // A setup the old pack carried over from an earlier release without capturing it, and
    // that the new capture lacks, is listed nowhere.
    Capture without = base;
    // Without MAGE_63 the new pack has to take it from earliest, which was made from the full
    // capture.
    std::erase_if(without.setups, [](auto& s) { return s.setup.id == "MAGE_63"; });
    const Pack earliest = Pack::after(base, kT1, {});
    const Pack old = Pack::after(without, kT2, {earliest});
    // Without the carry-over the next check would prove nothing, so the test stops here if it did
    // not happen.
    ASSERT_TRUE(old.revision("MAGE_63")) << "carried over";
    EXPECT_EQ(pack::changes(without, &old), Changes{});

    // A profile pasted in the app is not captured: it changes nothing.
    const Pack plain = Pack::after(base, kT1, {});
    // The last argument supplies an id as text. A fixed value keeps the resulting pack the same on
    // every run.
    auto pasted = plain.with_pasted("Details", std::nullopt, {"Mine", "!D:mine"}, std::nullopt, kT2,
                                    [] { return std::optional<std::string>("0badc0de"); });
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pack::changes(base, &*pasted), Changes{});
}

// With no old pack, first is set and all captured content counts as new: the add-ons and setups
// are listed, in the order of the capture, and the other parts set their flags.
TEST(PackChanges, TheFirstSave) {
    Capture c = fx::retail_expected();
    Changes expected;
    expected.first = true;
    expected.addons_added = c.addons;
    for (const auto& cs : c.setups) expected.cooldowns_added.push_back(cs.setup);
    expected.profile = true;
    expected.edit_mode = true;
    expected.modules = true;
    expected.macros = true;
    EXPECT_EQ(pack::changes(c, nullptr), expected);

    // Modules present but empty still count; without profiles, macros and modules only the
    // layouts are new.
    c.modules = std::vector<std::string>{};
    EXPECT_TRUE(pack::changes(c, nullptr).modules);
    c.modules.reset();
    c.profiles.clear();
    c.macros.clear();
    // The layouts are the one flagged part left in place, so edit_mode alone of the four flags
    // stays set.
    const Changes bare = pack::changes(c, nullptr);
    EXPECT_FALSE(bare.modules);
    EXPECT_FALSE(bare.profile);
    EXPECT_FALSE(bare.macros);
    EXPECT_TRUE(bare.edit_mode);
}

// An add-on without a project is one added by hand. The project comes last here, unlike in AddOn,
// so that it can be left out.
AddOn addon(std::string id, std::vector<std::string> folders, std::optional<std::int64_t> project = {}) {
    return AddOn{project, std::move(id), std::move(folders), std::nullopt, false};
}

TEST(PackChanges, ManualAndNewlyLatest) {
    Pack old = Pack::after(fx::retail_expected(), kT1, {});
    // Replaces the add-ons of the pack so that only Plater has a project; the other three count as
    // added by hand.
    old.addons = {addon("Details", {"Details"}), addon("Plater", {"Plater"}, 100547),
                  addon("Tweaks", {"My Tweaks!"}), addon("Old", {"OldA", "OldB"})};
    const std::vector<AddOn> now = {
        addon("Details", {"Details", "Details_Compare"}, 61284),   // was by hand: listed
        addon("Plater", {"Plater"}, 100547),                        // had a project: not listed
        addon("New", {"NewA", "NewB"}, 7),                          // folders changed entirely
        addon("Tweaks", {"My Tweaks!"}),                            // still by hand
        addon("Renamed", {"OldB"}, 8),                              // one folder of an old hand add-on
    };
    // Old and new add-ons are matched by shared folders and not by id. Renamed shares OldB with
    // Old, which had no project, so it is listed although its id is new. New shares no folder with
    // an old add-on, and Tweaks still has no project, so neither is listed.
    EXPECT_EQ(pack::newly_latest(now, &old), (std::vector<std::string>{"Details", "Renamed"}));
    EXPECT_TRUE(pack::newly_latest(now, nullptr).empty());
    // Only the ids of add-ons without a project are returned, and no old pack is needed for that.
    EXPECT_EQ(pack::manual(now), (std::vector<std::string>{"Tweaks"}));
    EXPECT_TRUE(pack::manual({addon("A", {"A"}, 1), addon("B", {"B"}, 2)}).empty());
}

}  // namespace
