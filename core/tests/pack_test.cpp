/*
 * Checks the rules a pack's parts must meet and the small functions that work on them in memory:
 * which texts are accepted as names, versions, macros and layouts, how profile and setup ids are
 * derived, how setups are ordered and merged, and how folders lead to add-ons. Many checks sit on
 * both sides of a limit, so a limit moved by one fails a test. Expected ids are hashed here from
 * written-out seeds, which fixes the seed format as well as the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "hash.hpp"
#include "json.hpp"
#include "pack.hpp"

namespace pack = veskarn_core::pack;
namespace json = veskarn_core::json;
namespace game = veskarn_core::game;
using pack::AddOn;
using pack::Macro;
using pack::Pack;
using pack::Resolution;

namespace {

// The first 8 hex digits of the SHA-256 of a seed. Since the tests spell the seed out, changing a
// separator or the order of its parts in the code breaks them, as it would change ids already
// stored in packs.
std::string sha8(std::string_view seed) { return veskarn_core::hash::sha256_hex(seed).substr(0, 8); }

TEST(PackRules, FolderNames) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"Details", true},
        {"My Tweaks!", true},
        {" ", true},
        {std::string(64, 'a'), true},
        {"~`'#$%&()+,;=@[]^{}", true},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {std::string(65, 'a'), false},
        {"a/b", false}, {"a\\b", false}, {"a:b", false}, {"a*b", false}, {"a?b", false},
        {"a\"b", false}, {"a<b", false}, {"a>b", false}, {"a|b", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pack::is_folder_name(c.text), c.ok) << c.text;
}

// is_name takes 1 to 200 characters and is_short 0 to 200, counted as characters and not bytes:
// 200 times the two-byte e acute is 400 bytes and passes, one more "a" makes 201 and fails.
TEST(PackRules, NamesCountCharactersAndRefuseControls) {
    std::string e_acute = "\xc3\xa9";
    std::string two_hundred;
    for (int i = 0; i < 200; ++i) two_hundred += e_acute;   // 400 bytes, 200 characters
    EXPECT_TRUE(pack::is_name(two_hundred));
    EXPECT_FALSE(pack::is_name(two_hundred + "a"));
    EXPECT_FALSE(pack::is_name(""));
    EXPECT_TRUE(pack::is_short(""));
    EXPECT_FALSE(pack::is_short(two_hundred + "a"));
    EXPECT_FALSE(pack::is_name("a\nb"));
    EXPECT_FALSE(pack::is_name("a\x7f"));
    EXPECT_FALSE(pack::is_name("a\xc2\x85"));    // U+0085 is a control character
    EXPECT_TRUE(pack::is_name("a\xc2\xa0"));     // U+00A0 is not
    EXPECT_FALSE(pack::is_name("a\xff"));        // not UTF-8
    EXPECT_FALSE(pack::is_name("\xed\xa0\x80")); // an encoded surrogate
}

// A version has 1 to 32 printable ASCII characters. A space inside is fine, one at the start is
// not.
TEST(PackRules, Versions) {
    EXPECT_TRUE(pack::is_version("1"));
    EXPECT_TRUE(pack::is_version("v1.2 beta"));
    EXPECT_TRUE(pack::is_version(std::string(32, '9')));
    EXPECT_FALSE(pack::is_version(std::string(33, '9')));
    EXPECT_FALSE(pack::is_version(""));
    EXPECT_FALSE(pack::is_version(" 1.0"));
    EXPECT_FALSE(pack::is_version("1.0\t"));
    EXPECT_FALSE(pack::is_version("1.0\x7f"));
    EXPECT_FALSE(pack::is_version("1.0\xc3\xa9"));
}

TEST(PackRules, Macros) {
    // A key is "m_" and exactly eight lowercase hex digits; seven, nine or capitals are refused.
    EXPECT_TRUE(pack::is_macro_key("m_0123abcd"));
    EXPECT_FALSE(pack::is_macro_key("m_0123ABCD"));
    EXPECT_FALSE(pack::is_macro_key("m_0123abc"));
    EXPECT_FALSE(pack::is_macro_key("n_0123abcd"));
    EXPECT_FALSE(pack::is_macro_key("m_0123abcde"));

    // Names have 1 to 16 characters, no white space at the start or end, and neither a double
    // quote nor a pipe. White space goes beyond ASCII, as the ideographic space below shows.
    EXPECT_TRUE(pack::is_macro_name("Burst"));
    EXPECT_TRUE(pack::is_macro_name("a b"));
    EXPECT_TRUE(pack::is_macro_name(std::string(16, 'x')));
    EXPECT_FALSE(pack::is_macro_name(std::string(17, 'x')));
    EXPECT_FALSE(pack::is_macro_name(""));
    EXPECT_FALSE(pack::is_macro_name(" a"));
    EXPECT_FALSE(pack::is_macro_name("a\xe3\x80\x80"));   // ideographic space at the end
    EXPECT_FALSE(pack::is_macro_name("a\"b"));
    EXPECT_FALSE(pack::is_macro_name("a|b"));

    // A body may be empty and holds up to 255 characters. Line feeds are allowed, carriage returns
    // are not, so text with CRLF line ends has to be converted first.
    EXPECT_TRUE(pack::is_macro_body(""));
    EXPECT_TRUE(pack::is_macro_body(std::string(255, 'x')));
    EXPECT_FALSE(pack::is_macro_body(std::string(256, 'x')));
    EXPECT_TRUE(pack::is_macro_body("/cast A\n/cast B"));
    EXPECT_FALSE(pack::is_macro_body("/cast A\r\n/cast B"));

    // The members are preview, key, name, body, scope and icon. installs_as leaves the preview
    // out, while eq compares it too; a different icon makes two macros differ for both the player
    // and installs_as.
    Macro a{1, "m_00000001", "Burst", "/x", "WARRIOR", 5};
    Macro b = a;
    b.preview = 2;
    EXPECT_TRUE(Macro::installs_as(a, b));
    EXPECT_FALSE(Macro::eq(a, b));
    // With both previews gone the two are equal again, which shows that the preview was the sole
    // difference.
    b.preview.reset();
    a.preview.reset();
    EXPECT_TRUE(Macro::eq(a, b));
    b.icon = 6;
    EXPECT_FALSE(Macro::installs_as(a, b));
}

// Keys must be unique over the whole list. Names must be unique within a scope, and a "general"
// macro shares its name space with each class: "A" may be in WARRIOR and MAGE at once, but not in
// general and MAGE.
TEST(PackRules, MacrosFit) {
    auto m = [](std::string key, std::string name, std::string scope) { return Macro{{}, key, name, "", scope, 1}; };
    EXPECT_TRUE(pack::macros_fit({}));
    EXPECT_TRUE(pack::macros_fit({m("m_00000001", "A", "WARRIOR"), m("m_00000002", "A", "MAGE")}));
    EXPECT_FALSE(pack::macros_fit({m("m_00000001", "A", "WARRIOR"), m("m_00000002", "A", "WARRIOR")}));
    EXPECT_FALSE(pack::macros_fit({m("m_00000001", "A", "general"), m("m_00000002", "A", "MAGE")}));
    EXPECT_FALSE(pack::macros_fit({m("m_00000001", "A", "MAGE"), m("m_00000001", "B", "MAGE")}));
    std::vector<Macro> many;
    // 510 macros are the most that fit. Keys and names are distinct here, so the list can fail on
    // its length alone.
    for (int i = 0; i < 510; ++i) {
        // A key takes 11 bytes with its final zero, so 16 are enough.
        char key[16];
        std::snprintf(key, sizeof key, "m_%08x", i);
        many.push_back(m(key, std::to_string(i), "general"));
    }
    EXPECT_TRUE(pack::macros_fit(many));
    // The 511th has a key and a name of its own; the loop's keys end at m_000001fd.
    many.push_back(m("m_ffffffff", "last", "general"));
    EXPECT_FALSE(pack::macros_fit(many));
}

// A layout name is the class's display name, optionally followed by a space and a label in
// parentheses. With spec set the label is required, so plain "Warrior" passes only without it. The
// label may not be empty, start or end with a space, or hold parentheses, a pipe or non-ASCII
// text.
TEST(PackRules, LayoutNames) {
    const auto& g = game::RETAIL;
    struct Case {
        std::string name;
        bool spec;
        bool ok;
    };
    const Case cases[] = {
        {"Warrior", false, true},
        {"Warrior", true, false},
        {"Warrior (Raid)", false, true},
        {"Warrior (Raid)", true, true},
        {"Warrior (Two words)", true, true},
        {"Warrior ()", false, false},
        {"Warrior ( Raid)", false, false},
        {"Warrior (Raid )", false, false},
        {"Warrior (R(a)id)", false, false},
        {"Warrior(Raid)", false, false},
        {"Warrior (Raid", false, false},
        {"Mage (Raid)", false, false},
        {"Warrior (" + std::string(20, 'x') + ")", false, true},   // 30 bytes
        {"Warrior (" + std::string(21, 'x') + ")", false, false},  // 31 bytes
        {"Warrior (a|b)", false, false},
        {"Veskarn UI - Warrior", false, false},
        {"Warrior (\xc3\xa9)", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pack::is_layout_name(g, "WARRIOR", c.spec, c.name), c.ok) << c.name << " spec " << c.spec;
    }
    // The name is checked against the display name, "Death Knight", and not against the token.
    EXPECT_TRUE(pack::is_layout_name(g, "DEATHKNIGHT", false, "Death Knight"));
}

// Names are matched exactly, without trimming or folding case. The rank is an order of its own and
// does not follow the pixel height: 1440p comes before 1080p, and ultrawide is last.
TEST(PackRules, Resolutions) {
    EXPECT_EQ(pack::resolution("1440p"), Resolution::P1440);
    EXPECT_EQ(pack::resolution("1080p"), Resolution::P1080);
    EXPECT_EQ(pack::resolution("ultrawide"), Resolution::Ultrawide);
    EXPECT_EQ(pack::resolution("1440P"), std::nullopt);
    EXPECT_EQ(pack::resolution(" 1440p"), std::nullopt);
    EXPECT_EQ(pack::rank(std::nullopt), 0);
    EXPECT_LT(pack::rank(Resolution::P1440), pack::rank(Resolution::P1080));
    EXPECT_LT(pack::rank(Resolution::P1080), pack::rank(Resolution::Ultrawide));
    EXPECT_EQ(pack::resolution_name(Resolution::Ultrawide), "ultrawide");
}

// 1440p gives the same id as no resolution; another one is appended to the seed. FOREVER_BETA
// hashes as "forever".
TEST(PackIds, CapturedProfileIds) {
    const auto& r = game::RETAIL;
    EXPECT_EQ(pack::captured_profile_id(r, "Details", std::nullopt), "p-" + sha8("profile:retail:Details"));
    EXPECT_EQ(pack::captured_profile_id(r, "Details", Resolution::P1440), "p-" + sha8("profile:retail:Details"));
    EXPECT_EQ(pack::captured_profile_id(r, "Details", Resolution::P1080), "p-" + sha8("profile:retail:Details:1080p"));
    EXPECT_EQ(pack::captured_profile_id(game::FOREVER_BETA, "Details", std::nullopt),
              "p-" + sha8("profile:forever:Details"));
}

TEST(PackIds, Setups) {
    const auto& r = game::RETAIL;
    const auto& f = game::FOREVER;
    EXPECT_EQ(pack::default_layout_name(r, "WARRIOR", std::nullopt), "Warrior");
    EXPECT_EQ(pack::default_layout_name(r, "WARRIOR", 71), "Warrior (Arms)");
    // A specialisation the game does not know is named by its number.
    EXPECT_EQ(pack::default_layout_name(r, "WARRIOR", 999), "Warrior (999)");

    // The readable id, class and specialisation, is given when the name is the default one for
    // that pair. With another name the id becomes "c_" and a hash over game, class, specialisation
    // and name, so several setups of one specialisation can stand side by side.
    pack::Setup arms = pack::Setup::make(r, "WARRIOR", 71, "Warrior (Arms)");
    EXPECT_EQ(arms.id, "WARRIOR_71");
    EXPECT_EQ(arms.name, "Warrior (Arms)");
    EXPECT_EQ(arms.class_token, "WARRIOR");
    EXPECT_EQ(arms.spec, 71);
    EXPECT_EQ(pack::Setup::make(r, "WARRIOR", std::nullopt, "Warrior").id, "WARRIOR");
    EXPECT_EQ(pack::Setup::make(r, "WARRIOR", 71, "Raid").id, "c_" + sha8("cooldown:retail:WARRIOR:71:Raid"));
    // Without a specialisation its place in the seed stays empty, which leaves two colons in a
    // row.
    EXPECT_EQ(pack::Setup::make(f, "MAGE", std::nullopt, "Raid").id, "c_" + sha8("cooldown:forever:MAGE::Raid"));
    // The default name of another specialisation is a custom name here.
    EXPECT_EQ(pack::Setup::make(r, "WARRIOR", 72, "Warrior (Arms)").id, "c_" + sha8("cooldown:retail:WARRIOR:72:Warrior (Arms)"));
}

TEST(PackIds, SetupOrder) {
    const auto& r = game::RETAIL;
    // The revisions 1 to 6 just mark the input positions, so the sorted order can be read off
    // them.
    std::vector<pack::SetupRevision> list = {
        {pack::Setup::make(r, "PALADIN", std::nullopt, "Paladin"), 1},
        {pack::Setup::make(r, "WARRIOR", 71, "Warrior (B)"), 2},
        {pack::Setup::make(r, "UNKNOWN", std::nullopt, "Zed"), 3},
        {pack::Setup::make(r, "WARRIOR", 71, "Warrior (A)"), 4},
        {pack::Setup::make(r, "WARRIOR", 72, "Warrior (A)"), 5},
        {pack::Setup::make(r, "WARRIOR", std::nullopt, "Warrior"), 6},
    };
    pack::sort_ordered(r, list);
    std::vector<std::int64_t> order;
    for (const auto& s : list) order.push_back(s.revision);
    // Classes come in the game's order, not the alphabet's (Warrior before Paladin), with an
    // unknown class last. Within a class the setup without a specialisation leads, then 71 before
    // 72, and names decide within one specialisation: 6, then 4 and 2, then 5.
    EXPECT_EQ(order, (std::vector<std::int64_t>{6, 4, 2, 5, 1, 3}));
}

TEST(PackIds, SetupsOfPrefersTheCapture) {
    const auto& r = game::RETAIL;
    pack::Capture cap;
    cap.game = &r;
    pack::Setup mine = pack::Setup::make(r, "MAGE", std::nullopt, "Mage");
    cap.setups = {{mine, {"new", 1, {}}}};
    Pack earlier;
    earlier.capture.game = &r;
    // Same id but another name, so the result shows which of the two copies was kept.
    pack::Setup same_id = mine;
    same_id.name = "stale copy";
    earlier.setups = {{pack::Setup::make(r, "WARRIOR", std::nullopt, "Warrior"), 3}, {same_id, 2}};
    auto all = pack::setups_of(cap, {earlier});
    ASSERT_EQ(all.size(), 2u);
    // The result is sorted as a whole: the earlier pack's Warrior comes before the captured Mage.
    EXPECT_EQ(all[0].id, "WARRIOR");
    EXPECT_EQ(all[1], mine);
}

TEST(PackModel, Grouped) {
    // Folders with the same project join at the place of the first one, which also gives the id: C
    // moves up to A, ahead of B. A folder without a pair becomes an add-on of its own with no
    // project.
    auto got = Pack::grouped({"A", "B", "C"}, {{"A", 7}, {"C", 7}});
    EXPECT_EQ(got, (std::vector<AddOn>{AddOn{7, "A", {"A", "C"}, {}, false}, AddOn{{}, "B", {"B"}, {}, false}}));
    // Only the first pair of a name counts.
    auto first = Pack::grouped({"A", "B"}, {{"A", 1}, {"A", 2}, {"B", 2}});
    // Had {"A", 2} replaced the first pair, A and B would share project 2 and come out as one
    // add-on.
    EXPECT_EQ(first, (std::vector<AddOn>{AddOn{1, "A", {"A"}, {}, false}, AddOn{2, "B", {"B"}, {}, false}}));
}

// A good list comes back sorted. One bad entry refuses the whole list instead of being dropped: a
// duplicate, "OrvenUI", a name with a slash or a value that is not a string. An empty list is
// valid and differs from a refused one.
TEST(PackModel, ModuleList) {
    auto values = [](std::vector<std::string> names) {
        std::vector<json::Value> out;
        for (auto& n : names) out.emplace_back(n);
        return out;
    };
    EXPECT_EQ(pack::module_list(values({"b", "a"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pack::module_list({}), std::vector<std::string>{});
    EXPECT_EQ(pack::module_list(values({"a", "a"})), std::nullopt);
    EXPECT_EQ(pack::module_list(values({"OrvenUI"})), std::nullopt);
    EXPECT_EQ(pack::module_list(values({"a/b"})), std::nullopt);
    EXPECT_EQ(pack::module_list({json::Value(5)}), std::nullopt);
    std::vector<std::string> names;
    // 65 names are one too many; after pop_back the remaining 64 pass.
    for (int i = 0; i < 65; ++i) names.push_back("m" + std::to_string(i));
    EXPECT_EQ(pack::module_list(values(names)), std::nullopt);
    names.pop_back();
    EXPECT_TRUE(pack::module_list(values(names)).has_value());
}

TEST(PackModel, Lookups) {
    Pack p;
    p.capture.game = &game::RETAIL;
    // A2 is listed by both add-ons, and the first in pack order answers for it.
    p.addons = {AddOn{{}, "A", {"A1", "A2"}, {}, false}, AddOn{{}, "B", {"B1", "A2"}, {}, false}};
    EXPECT_EQ(p.addon_of("A2")->id, "A");
    EXPECT_EQ(p.addon_of("B1")->id, "B");
    EXPECT_EQ(p.addon_of("C"), nullptr);
    pack::Profile pr;
    pr.id = "stored";
    pr.folder = "B1";
    EXPECT_EQ(p.profile_addon_of(pr)->id, "B");

    // In a version 5 pack the profile's id is derived from its folder and the stored one is
    // ignored; from version 6 on the stored id counts.
    p.version = 5;
    EXPECT_EQ(p.profile_id(pr), pack::captured_profile_id(game::RETAIL, "B1", std::nullopt));
    p.version = 6;
    EXPECT_EQ(p.profile_id(pr), "stored");

    Pack copy = p.clone();
    // Folders added to the clone must not reach the original, so it still has its two.
    copy.addons[0].folders.push_back("X");
    EXPECT_EQ(p.addons[0].folders.size(), 2u);
}

// Found at once, a folder's add-on is the one a pass over the pack finds: the first in pack order
// that lists it, the name compared exactly.
TEST(PackModel, FolderOwnersAnswerAsAddonOf) {
    Pack p;
    p.capture.game = &game::RETAIL;
    p.addons = {AddOn{{}, "A", {"A1", "Shared"}, {}, false}, AddOn{{}, "B", {"B1", "Shared", "A1"}, {}, true},
                AddOn{{}, "C", {}, {}, false}, AddOn{{}, "D", {"B1"}, {}, false}};
    struct Case {
        const char* folder;
        const char* owner;  // "-": none
    };
    const Case cases[] = {
        {"A1", "A"},      // listed again by a later add-on
        {"Shared", "A"},  // the second folder of two add-ons
        {"B1", "B"},      // the first folder of one, the only folder of a later one
        {"shared", "-"},
        {"Shared ", "-"},
        {"", "-"},
        {"C", "-"},  // an add-on's id is no folder
    };
    const pack::FolderOwners owners(p);
    for (const Case& c : cases) {
        const AddOn* found = owners.of(c.folder);
        // Pointers are compared, so both ways must give the very same object in the pack, not an
        // equal copy.
        EXPECT_EQ(found, p.addon_of(c.folder)) << c.folder;
        EXPECT_EQ(found ? found->id : "-", c.owner) << c.folder;
    }
    // The unnamed pack lives until the end of this statement, long enough for the lookup.
    EXPECT_EQ(pack::FolderOwners(Pack{}).of("A1"), nullptr);
}

TEST(PackModel, LinkIsAPlainValue) {
    pack::Link a{"Details", 61284, std::nullopt};
    pack::Link b = a;
    // kept_over takes part in comparing links.
    b.kept_over = 5;
    EXPECT_NE(a, b);
    b.kept_over.reset();
    EXPECT_EQ(a, b);
}

}  // namespace
