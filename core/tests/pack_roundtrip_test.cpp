// Every edit of a pack remakes it in the newest format before it is saved. A document that the
// reader takes must therefore survive read, remade, write, read unchanged: otherwise an edit of
// such a pack can never be saved, or a profile silently moves to another folder.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "json.hpp"
#include "pack.hpp"
#include "pack_docs.hpp"

namespace pack = veskarn_core::pack;
namespace json = veskarn_core::json;
using pack::Pack;
using namespace pack_docs;

namespace {

constexpr std::int64_t kNow = 1'770'000'000'000;

// The property, for a document the reader took: the remade pack's own document reads back as
// that same pack.
::testing::AssertionResult round_trips(const Pack& read) {
    const Pack remade = read.remade(kNow);
    const auto back = Pack::from_json(remade.to_json());
    if (!back) return ::testing::AssertionFailure() << "the remade pack is refused: " << back.error().item;
    if (*back != remade) {
        return ::testing::AssertionFailure() << "the remade pack reads back as another pack: "
                                             << (back->capture != remade.capture ? "capture " : "")
                                             << (back->addons != remade.addons ? "addons " : "")
                                             << (back->profiles != remade.profiles ? "profiles " : "")
                                             << (back->setups != remade.setups ? "setups " : "");
    }
    return ::testing::AssertionSuccess();
}

TEST(PackRoundTrip, EveryFormatFixture) {
    for (const auto& name : fixture_names()) {
        SCOPED_TRACE(name);
        const auto read = Pack::from_json(fixture(name));
        ASSERT_TRUE(read.has_value()) << read.error().item;
        EXPECT_TRUE(round_trips(*read));
    }
}

struct Case {
    std::string name;
    std::string file;
    std::function<void(json::Value&)> change;
    std::string refused;   // the reader's phrase for the rule that refuses it; empty: it reads
};

json::Value old_addon(std::string folder) { return object({{"folder", std::move(folder)}}); }
json::Value old_profile(std::string addon, std::string source, std::string import) {
    return object({{"addon", std::move(addon)}, {"import", std::move(import)}, {"source", std::move(source)}});
}

// The documents on which the round trip failed before the reader and the remaking were mended.
std::vector<Case> found_by_fuzzing() {
    return {
        // Formats 2 and 3 take a folder by the same rule as the later formats.
        {"format 2 folder with a slash", "v02.json", [](auto& d) { set(addon_at(d, 1), "folder", "a/b"); },
         "an addon's folder"},
        {"format 3 folder ..", "v03.json", [](auto& d) { set(addon_at(d, 2), "folder", ".."); }, "an addon's folder"},
        {"format 2 folder with a control character", "v02.json",
         [](auto& d) { set(addon_at(d, 2), "folder", "Det\x01ils"); }, "an addon's folder"},
        {"format 3 folder of 65 bytes", "v03.json",
         [](auto& d) { set(addon_at(d, 2), "folder", std::string(65, 'a')); }, "an addon's folder"},
        {"format 2 folder listed twice", "v02.json",
         [](auto& d) { at(d, "addons").as_array()->push_back(old_addon("Details")); }, "an addon's folder"},
        // The old single profile: three empty texts are no profile; anything else is a whole one.
        {"format 2 empty profile is no profile", "v02.json",
         [](auto& d) { set(d, "profile", old_profile("", "", "")); }, ""},
        {"format 4 profile of an empty add-on", "v04.json",
         [](auto& d) { set(d, "profile", old_profile("", "BT", "B1")); }, "a profile's addon"},
        {"format 4 profile of no add-on of the pack", "v04.json",
         [](auto& d) { set(d, "profile", old_profile("Gone", "BT", "B1")); }, "a profile's addon"},
        {"format 2 profile without source", "v02.json",
         [](auto& d) { set(d, "profile", old_profile("Details", "", "D1")); }, "a profile's source"},
        {"format 3 profile without import", "v03.json",
         [](auto& d) { set(d, "profile", old_profile("Details", "Details", "")); }, "a profile's import"},
        {"format 4 profile of a second folder", "v04.json",
         [](auto& d) { set(d, "profile", old_profile("Bartender4_Options", "BT", "B1")); }, ""},
        {"format 3 profile of a grouped folder", "v03.json",
         [](auto& d) { set(d, "profile", old_profile("Bartender4_Options", "BT", "B1")); }, ""},
        // An Edit Mode layout with empty texts is none, and every pack has one.
        {"format 7 empty editMode", "v07.json",
         [](auto& d) { set(d, "editMode", object({{"import", ""}, {"source", ""}})); }, "editMode"},
        {"format 2 editMode without import", "v02.json",
         [](auto& d) { set(at(d, "editMode"), "import", ""); }, "editMode"},
        {"format 5 editMode without source", "v05.json",
         [](auto& d) { set(at(d, "editMode"), "source", ""); }, "editMode"},
        // A format 4 profile naming an add-on by its id: the add-on's first folder, as later.
        {"format 4 profile named by an add-on id", "v04.json",
         [](auto& d) {
             set(addon_at(d, 2), "id", "Tweaks");
             set(d, "profile", old_profile("Tweaks", "T", "T1"));
         }, ""},
        // Format 5: two profiles of one folder would share the id their folder gives.
        {"format 5 two profiles of one folder", "v05.json",
         [](auto& d) {
             at(d, "profiles").as_array()->push_back(
                 object({{"addon", "ElvUI"}, {"id", "Another"}, {"import", "P4"}, {"source", "Elv3"}}));
         }, "a profile's folder"},
        {"format 5 profiles of two folders of one add-on", "v05.json", [](auto&) {}, ""},
        // Before names were stored, a setup was named after its class and specialisation; an
        // unknown specialisation's digits can make that longer than a layout name may be.
        {"format 5 setup of an unknown specialisation", "v05.json",
         [](auto& d) {
             set(d, "cooldowns", object({{"DEATHKNIGHT_9007199254740991",
                                          object({{"class", "DEATHKNIGHT"}, {"revision", 1}, {"spec", 9007199254740991}})}}));
         }, "a cooldown's name"},
        {"format 8 setup of a known specialisation", "v08.json",
         [](auto& d) {
             set(d, "cooldowns", object({{"DEATHKNIGHT_250",
                                          object({{"class", "DEATHKNIGHT"}, {"revision", 1}, {"spec", 250}})}}));
         }, ""},
        // Formats 2 and 3 list the folders in document order, not sorted.
        {"format 2 folders out of order", "v02.json",
         [](auto& d) { std::swap(addon_at(d, 1), addon_at(d, 2)); }, ""},
    };
}

TEST(PackRoundTrip, DocumentsFoundByFuzzing) {
    for (const auto& c : found_by_fuzzing()) {
        SCOPED_TRACE(c.name);
        json::Value doc = parsed(fixture(c.file));
        c.change(doc);
        const auto read = Pack::from_json(with_fresh_id(std::move(doc)));
        if (!c.refused.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().item, c.refused);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().item;
        EXPECT_TRUE(round_trips(*read));
    }
}

TEST(PackRoundTrip, WhatTheMendedDocumentsBecome) {
    auto read = [](const std::string& file, const std::function<void(json::Value&)>& change) {
        json::Value doc = parsed(fixture(file));
        change(doc);
        auto p = Pack::from_json(with_fresh_id(std::move(doc)));
        EXPECT_TRUE(p.has_value());
        return p ? *p : Pack{};
    };

    // The empty old profile reads as none, and a pack without profile writes it back so.
    const Pack v3 = *Pack::from_json(fixture("v03.json"));
    EXPECT_TRUE(v3.profiles.empty());
    EXPECT_TRUE(v3.remade(kNow).profiles.empty());

    // A profile named by its add-on's id keeps the stored text while the pack stays in its
    // format, and belongs to the add-on's first folder once remade.
    const Pack by_id = read("v04.json", [](auto& d) {
        set(addon_at(d, 2), "id", "Tweaks");
        set(d, "profile", old_profile("Tweaks", "T", "T1"));
    });
    ASSERT_EQ(by_id.profiles.size(), 1u);
    EXPECT_EQ(by_id.profiles[0].folder, "Tweaks");
    const Pack remade = by_id.remade(kNow);
    EXPECT_EQ(remade.profiles[0].folder, "My Tweaks!");
    EXPECT_EQ(remade.profiles[0].id, pack::captured_profile_id(veskarn_core::game::FOREVER, "My Tweaks!", std::nullopt));
    EXPECT_EQ(remade.capture.profiles[0].folder, "My Tweaks!");

    // Formats 2 and 3 keep their document order while they stay in their format; remade, the
    // folders come in byte order like every later format's, and the old folder version is gone.
    EXPECT_EQ(v3.capture.addons, (std::vector<std::string>{"Bartender4", "Details", "Bartender4_Options"}));
    EXPECT_EQ(v3.remade(kNow).capture.addons,
              (std::vector<std::string>{"Bartender4", "Bartender4_Options", "Details"}));
    EXPECT_FALSE(v3.remade(kNow).capture.folder_version);

    // The other edits remake the pack the same way.
    const Pack flagged = v3.with_interface("Details", true, kNow);
    EXPECT_EQ(flagged.capture.addons, v3.remade(kNow).capture.addons);
    EXPECT_TRUE(Pack::from_json(flagged.to_json()).has_value());
}

// A small mutator over the fixtures: values are swapped for texts and numbers the rules care
// about (or for other texts of the same document), members dropped, list elements repeated,
// removed or swapped, and the format moved. Every mutant the reader takes must round trip.
class Mutator {
public:
    explicit Mutator(unsigned seed) : rng_(seed) {}

    void mutate(json::Value& doc) {
        const int steps = 1 + pick(3);
        for (int i = 0; i < steps; ++i) step(doc);
    }

private:
    std::mt19937 rng_;
    std::vector<std::string> texts_;

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    void collect(const json::Value& v) {
        if (auto s = v.as_str()) texts_.emplace_back(*s);
        if (auto a = v.as_array()) for (const auto& e : *a) collect(e);
        if (auto o = v.as_object()) {
            for (const auto& m : *o) {
                texts_.push_back(m.name);
                collect(m.value);
            }
        }
    }

    // Every value of the tree, depth first.
    static void nodes(json::Value& v, std::vector<json::Value*>& out) {
        out.push_back(&v);
        if (auto a = v.as_array()) for (auto& e : *a) nodes(e, out);
        if (auto o = v.as_object()) for (auto& m : *o) nodes(m.value, out);
    }

    json::Value some_text() {
        static const std::vector<std::string> special = {
            "", " ", "a/b", "..", ".", "\x01", "Gone", "ElvUI", "Plater", "Details", "Bartender4_Options",
            "1440p", "1080p", "ultrawide", "WARRIOR", "MAGE", "general", "p-00000000", "Mage (Raid)", "OrvenUI"};
        if (!texts_.empty() && pick(2) == 0) return json::Value(texts_[static_cast<std::size_t>(pick(static_cast<int>(texts_.size())))]);
        return json::Value(special[static_cast<std::size_t>(pick(static_cast<int>(special.size())))]);
    }

    json::Value some_number() {
        static const std::vector<std::int64_t> numbers = {0, 1, 2, 3, 4, 5, 13, 71, 13501, -1};
        return json::Value(numbers[static_cast<std::size_t>(pick(static_cast<int>(numbers.size())))]);
    }

    void step(json::Value& doc) {
        texts_.clear();
        collect(doc);
        if (pick(6) == 0) {
            set(doc, "pack", json::Value(2 + pick(12)));
            return;
        }
        std::vector<json::Value*> all;
        nodes(doc, all);
        json::Value& v = *all[static_cast<std::size_t>(pick(static_cast<int>(all.size())))];
        if (v.is_string()) {
            v = some_text();
        } else if (v.is_number()) {
            v = some_number();
        } else if (auto a = v.as_array(); a && !a->empty()) {
            const auto i = static_cast<std::size_t>(pick(static_cast<int>(a->size())));
            const auto j = static_cast<std::size_t>(pick(static_cast<int>(a->size())));
            switch (pick(3)) {
                case 0: a->push_back((*a)[i]); break;
                case 1: a->erase(a->begin() + static_cast<std::ptrdiff_t>(i)); break;
                default: std::swap((*a)[i], (*a)[j]); break;
            }
        } else if (auto o = v.as_object(); o && !o->empty()) {
            const auto i = static_cast<std::size_t>(pick(static_cast<int>(o->size())));
            if (pick(2) == 0) {
                o->erase(o->begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                (*o)[i].value = some_text();
            }
        }
    }
};

TEST(PackRoundTrip, MutantsThatReadRoundTrip) {
    Mutator mutator(20260131);
    int read = 0;
    for (int round = 0; round < 400; ++round) {
        for (const auto& name : fixture_names()) {
            json::Value doc = parsed(fixture(name));
            mutator.mutate(doc);
            const std::string text = with_fresh_id(std::move(doc));
            const auto p = Pack::from_json(text);
            if (!p) continue;
            ++read;
            ASSERT_TRUE(round_trips(*p)) << text;
        }
    }
    // Not a vacuous pass: a fair share of the mutants are packs the reader takes.
    EXPECT_GT(read, 200);
}

}  // namespace
