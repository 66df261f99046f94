/*
 * Feeds rendered saved-variable files to pack::read_capture and checks either the Capture it
 * returns or the item named in its PackError. The table tests start from a valid fixture tree,
 * change one copy per case, render it through read and reduce the result with key_of to one
 * string, so accepted and refused cases fit in the same table. The tests cover a full realistic
 * file, where in a file the capture is looked for, single broken members, and the rules of older
 * capture versions. The fixture trees are built anew or copied for each table case, so no case
 * depends on the one before it.
 */
#include "pack.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/captures.hpp"

namespace pack = veskarn_core::pack;
namespace game = veskarn_core::game;
namespace fx = veskarn_test::captures;
using pack::PackError;
using pack::Resolution;

namespace {

// Renders the tree as a whole creator file first, so every call goes through the text parser as
// well as the member checks. Tests about raw text or about other top-level variables call
// pack::read_capture directly instead.
std::expected<pack::Capture, PackError> read(const fx::Node& capture, const game::Game& g = game::RETAIL) {
    return pack::read_capture(fx::creator_file(capture), g);
}

// Turns a result into one comparable string: "(read)" on success, the member's name for a Key
// error and "(kind N)" for the other kinds. The brackets keep a parse failure from passing for a
// refused member, since no expected member name has them.
std::string key_of(const std::expected<pack::Capture, PackError>& r) {
    if (r) return "(read)";
    if (r.error().kind != PackError::Kind::Key) return "(kind " + std::to_string(static_cast<int>(r.error().kind)) + ")";
    return r.error().item;
}

// The name and import pair that profiles, layouts and the old editMode member share, which is why
// one helper serves all three.
fx::Node source(const char* name, const char* import) {
    return fx::table({{"name", fx::text(name)}, {"import", fx::text(import)}});
}

TEST(ReadCapture, RealisticFileReadsWhole) {
    const std::string file = fx::creator_file(fx::retail_capture());
    // Checked before reading, because a fixture without the index comments would still read and
    // the test would no longer show that the parser skips them.
    ASSERT_NE(file.find("-- [1]"), std::string::npos) << "the fixture is written the way the game writes";
    const auto capture = pack::read_capture(file, game::RETAIL);
    ASSERT_TRUE(capture) << static_cast<int>(capture.error().kind) << " " << capture.error().item;
    const pack::Capture expected = fx::retail_expected();
    // The fields are compared one by one before the whole, so a failure names the field that
    // differs. The comparison of the whole then covers the members not listed here, such as the
    // character and the realm.
    EXPECT_EQ(capture->addons, expected.addons);
    EXPECT_EQ(capture->profiles, expected.profiles);
    EXPECT_EQ(capture->versions, expected.versions);
    EXPECT_EQ(capture->layouts, expected.layouts);
    EXPECT_EQ(capture->setups, expected.setups);
    EXPECT_EQ(capture->macros, expected.macros);
    EXPECT_EQ(capture->modules, expected.modules);
    EXPECT_EQ(*capture, expected);
    EXPECT_FALSE(capture->folder_version);
}

TEST(ReadCapture, ContentGameOfTheFolder) {
    const auto forever = read(fx::forever_capture("Alt"), game::FOREVER_BETA);
    ASSERT_TRUE(forever) << key_of(forever);
    // The capture is read for the beta but carries the address of game::FOREVER. The comparison is
    // by pointer, so the result must refer to the shared game object and not to a copy.
    EXPECT_EQ(forever->game, &game::FOREVER);
    ASSERT_EQ(forever->setups.size(), 2u);
    EXPECT_EQ(forever->setups[0].setup.class_token, "WARRIOR");   // class list order
    EXPECT_EQ(forever->setups[0].pasted.tree, 1);
    EXPECT_EQ(forever->setups[1].setup.id, "MAGE");
    EXPECT_EQ(forever->setups[1].pasted.tree, 2);
    EXPECT_FALSE(forever->modules) << "OrvenUI is captured but no module list was saved";
    // A tree is refused in the game with specialisations.
    EXPECT_EQ(key_of(read(fx::forever_capture("Alt"), game::RETAIL)), "cooldowns");
}

// Three outcomes are kept apart here: a capture found under either variable, a file that parses
// but holds no capture, and a text that does not parse.
TEST(ReadCapture, WhereTheCaptureIs) {
    const fx::Node capture = fx::forever_capture("Main");
    const fx::Node no_capture = fx::table({{"settings", fx::table({{"x", fx::number(1)}})}});
    const fx::Node with_capture = fx::table({{"capture", capture}});

    // A VeskarnCreatorDB table without a capture member does not end the search: the capture in
    // VeskarnUIDB is still found.
    auto both = fx::render_file({{"VeskarnCreatorDB", no_capture}, {"VeskarnUIDB", with_capture}});
    auto r = pack::read_capture(both, game::FOREVER);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->character, "Main");

    // Each of these texts parses: other settings only, an empty table beside a variable that is a
    // number, a capture under an unknown variable, and an empty file. They must give NoCapture and
    // not Parse, so the number must not be treated as a broken table.
    for (const std::string& text : {fx::render_file({{"VeskarnCreatorDB", no_capture}}),
                                    fx::render_file({{"VeskarnCreatorDB", fx::table()}, {"VeskarnUIDB", fx::number(1)}}),
                                    fx::render_file({{"OtherDB", with_capture}}), std::string()}) {
        auto none = pack::read_capture(text, game::FOREVER);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, PackError::Kind::NoCapture) << text;
    }

    // One text for each refusal by the parser: a table left open, a block comment, a variable
    // assigned twice and a string with the decimal escape for byte 255, which cannot occur in
    // UTF-8. The second one does hold a capture member, but the parse failure wins.
    for (const std::string text : {"VeskarnCreatorDB = {", "VeskarnCreatorDB = { capture = {} } --[[ long ]]",
                                   "VeskarnCreatorDB = 1 VeskarnCreatorDB = 2", "VeskarnCreatorDB = \"\\255\""}) {
        auto bad = pack::read_capture(text, game::FOREVER);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, PackError::Kind::Parse) << text;
        // Parse errors fill item too, which is why key_of looks at the kind before it returns the
        // item.
        EXPECT_FALSE(bad.error().item.empty());
    }

    // A capture member that is no table counts as a capture whose version is missing.
    EXPECT_EQ(key_of(pack::read_capture(fx::render_file({{"VeskarnUIDB", fx::table({{"capture", fx::number(5)}})}}),
                                        game::FOREVER)),
              "version");
}

// One row of the table below: change edits a fresh retail capture in place, and key is the string
// key_of must then give.
struct BrokenCase {
    const char* what;
    std::function<void(fx::Node&)> change;
    const char* key;   // "(read)" when the change is accepted
};

// The reported name depends on where the fault lies. A fault inside a profile or layout source is
// named by its own member, "name" or "import", while a fault inside one setup or one macro is
// reported for the whole table, as "cooldowns" or "macros".
TEST(ReadCapture, EachBrokenMemberIsNamed) {
    // These return references into the capture's tree. The explicit return type matters: without
    // it the lambdas would return copies and the changes would be lost. They dereference the find
    // result unchecked, so the retail fixture has to keep profiles, WARRIOR_71 and at least one
    // macro.
    auto profiles = [](fx::Node& c) -> fx::Node& { return *c.find("profiles"); };
    auto setup = [](fx::Node& c) -> fx::Node& { return *c.find("cooldowns")->find("WARRIOR_71"); };
    auto macro = [](fx::Node& c) -> fx::Node& { return c.find("macros")->members[0].value; };
    // Plain, distinct names, so only their count can be refused. The set also lacks Details, which
    // has a profile, but that fault would be reported as "profiles"; getting "addons" shows that
    // the count was checked first.
    std::vector<std::string> many;
    for (int i = 0; i < 201; ++i) many.push_back("Addon" + std::to_string(i));
    // Goes into the off set of OrvenUI, again with plain, distinct names so that the count of 65
    // is what fails.
    std::vector<std::string> modules65;
    for (int i = 0; i < 65; ++i) modules65.push_back("Module" + std::to_string(i));

    // The retail fixture is version 6: version 5 ignores macros, version 7 is refused, and its
    // macros are read. The text "6" is thus refused for its type alone. The macro body is tested
    // on both sides of its limit, 255 characters being read and 256 refused. A new row needs a
    // change that leaves the rest of the capture valid, or an earlier check may answer in its
    // place.
    const BrokenCase cases[] = {
        {"no version", [](fx::Node& c) { c.erase("version"); }, "version"},
        {"version 7", [](fx::Node& c) { c.set("version", fx::number(7)); }, "version"},
        {"version 1", [](fx::Node& c) { c.set("version", fx::number(1)); }, "version"},
        {"version 5.5", [](fx::Node& c) { c.set("version", fx::literal("5.5")); }, "version"},
        {"version as text", [](fx::Node& c) { c.set("version", fx::text("6")); }, "version"},
        {"screen height ignored from 4", [](fx::Node& c) { c.set("screenHeight", fx::number(1080)); }, "(read)"},
        {"no addons", [](fx::Node& c) { c.erase("addons"); }, "addons"},
        {"201 addons", [&](fx::Node& c) { c.set("addons", fx::set_of(many)); }, "addons"},
        {"addon false", [](fx::Node& c) { c.find("addons")->set("Details", fx::boolean(false)); }, "addons"},
        {"addon as a list", [](fx::Node& c) { c.set("addons", fx::list({fx::text("Details")})); }, "addons"},
        {"addon name with a slash", [](fx::Node& c) { c.find("addons")->set("a/b", fx::boolean(true)); }, "addons"},
        {"old single profile", [](fx::Node& c) { c.set("profile", source("x", "y")); }, "profiles"},
        {"profiles not a table", [](fx::Node& c) { c.set("profiles", fx::text("x")); }, "profiles"},
        {"profile not a table", [&](fx::Node& c) { profiles(c).set("Details", fx::text("x")); }, "profiles"},
        {"all beside a resolution",
         [&](fx::Node& c) { profiles(c).find("Details")->set("1440p", source("a", "b")); }, "profiles"},
        {"unknown resolution", [&](fx::Node& c) { profiles(c).find("Plater")->set("4k", source("a", "b")); }, "profiles"},
        {"profile of the own add-on",
         [&](fx::Node& c) { profiles(c).set("VeskarnUI", fx::table({{"all", source("a", "b")}})); }, "profiles"},
        {"profile of an add-on not captured",
         [&](fx::Node& c) { profiles(c).set("Bartender4", fx::table({{"all", source("a", "b")}})); }, "profiles"},
        {"profile without name",
         [&](fx::Node& c) { profiles(c).find("Details")->find("all")->erase("name"); }, "name"},
        {"profile name of 201 characters",
         [&](fx::Node& c) { profiles(c).find("Details")->find("all")->set("name", fx::text(std::string(201, 'n'))); },
         "name"},
        {"profile name with a tab",
         [&](fx::Node& c) { profiles(c).find("Details")->find("all")->set("name", fx::text("a\tb")); }, "name"},
        {"profile source not a table",
         [&](fx::Node& c) { profiles(c).find("Details")->set("all", fx::number(1)); }, "name"},
        {"empty import", [&](fx::Node& c) { profiles(c).find("Details")->find("all")->set("import", fx::text("")); },
         "import"},
        {"no layouts", [](fx::Node& c) { c.erase("layouts"); }, "layouts"},
        {"empty layouts", [](fx::Node& c) { c.set("layouts", fx::table()); }, "layouts"},
        {"layout for 4k", [](fx::Node& c) { c.find("layouts")->set("4k", source("a", "b")); }, "layouts"},
        {"layout under a number",
         [](fx::Node& c) { c.set("layouts", fx::numbered({{"1440", source("a", "b")}})); }, "layouts"},
        {"layout with empty import", [](fx::Node& c) { c.find("layouts")->set("1080p", source("a", "")); }, "import"},
        {"no character", [](fx::Node& c) { c.erase("character"); }, "character"},
        {"empty realm", [](fx::Node& c) { c.set("realm", fx::text("")); }, "realm"},
        {"time with a fraction", [](fx::Node& c) { c.set("at", fx::literal("1765432100.5")); }, "at"},
        {"modules not a table", [](fx::Node& c) { c.set("modules", fx::boolean(true)); }, "modules"},
        {"modules of another add-on",
         [](fx::Node& c) { c.set("modules", fx::table({{"ElvUI", fx::table({{"off", fx::set_of({"A"})}})}})); }, "modules"},
        {"modules without off", [](fx::Node& c) { c.set("modules", fx::table({{"OrvenUI", fx::table()}})); }, "modules"},
        {"module OrvenUI itself",
         [](fx::Node& c) { c.set("modules", fx::table({{"OrvenUI", fx::table({{"off", fx::set_of({"OrvenUI"})}})}})); },
         "modules"},
        {"65 modules",
         [&](fx::Node& c) { c.set("modules", fx::table({{"OrvenUI", fx::table({{"off", fx::set_of(modules65)}})}})); },
         "modules"},
        {"cooldowns not a table", [](fx::Node& c) { c.set("cooldowns", fx::text("x")); }, "cooldowns"},
        {"setup key not its id",
         [](fx::Node& c) {
             // Copied before the erase, because find gives access to the node inside the tree and
             // the erase removes that node.
             fx::Node s = *c.find("cooldowns")->find("WARRIOR_71");
             c.find("cooldowns")->erase("WARRIOR_71");
             // The copied setup still describes class WARRIOR with spec 71, so its id is
             // WARRIOR_71. The key WARRIOR_071 has the same number with a leading zero and is
             // refused, because key and id must agree as text and not just in value.
             c.find("cooldowns")->set("WARRIOR_071", s);
         },
         "cooldowns"},
        {"unknown class", [&](fx::Node& c) { setup(c).set("class", fx::text("PIRATE")); }, "cooldowns"},
        {"spec zero", [&](fx::Node& c) { setup(c).set("spec", fx::number(0)); }, "cooldowns"},
        {"layout name not of the class", [&](fx::Node& c) { setup(c).set("name", fx::text("Mage (Arms)")); }, "cooldowns"},
        {"setup without import", [&](fx::Node& c) { setup(c).erase("import"); }, "cooldowns"},
        {"setup without time", [&](fx::Node& c) { setup(c).erase("at"); }, "cooldowns"},
        {"tree in Retail", [&](fx::Node& c) { setup(c).set("tree", fx::number(1)); }, "cooldowns"},
        {"macros not a table", [](fx::Node& c) { c.set("macros", fx::number(1)); }, "macros"},
        {"macros keyed 1, 3",
         [](fx::Node& c) {
             // m refers to the node that is being replaced. The new table is built in full from
             // the old members before the assignment overwrites them, so reading m on the right
             // side is fine.
             fx::Node& m = *c.find("macros");
             // Keys 1 and 3 leave out 2, and macros must be a list without gaps.
             m = fx::numbered({{"1", m.members[0].value}, {"3", m.members[1].value}});
         },
         "macros"},
        {"macros keyed by text",
         [](fx::Node& c) { c.set("macros", fx::table({{"first", c.find("macros")->members[0].value}})); }, "macros"},
        {"empty macro", [](fx::Node& c) { c.find("macros")->members[2].value = fx::table(); }, "macros"},
        {"macro of a class not in the game", [&](fx::Node& c) { macro(c).set("scope", fx::text("TINKER")); }, "macros"},
        {"macro icon 0", [&](fx::Node& c) { macro(c).set("icon", fx::number(0)); }, "macros"},
        {"macro preview 0", [&](fx::Node& c) { macro(c).set("preview", fx::number(0)); }, "macros"},
        {"macro key in upper case", [&](fx::Node& c) { macro(c).set("key", fx::text("m_0A1B2C3D")); }, "macros"},
        {"macro name of 17 characters", [&](fx::Node& c) { macro(c).set("name", fx::text("abcdefghijklmnopq")); }, "macros"},
        {"macro body of 256 characters",
         [&](fx::Node& c) { macro(c).set("body", fx::text(std::string(256, 'b'))); }, "macros"},
        {"macro body of 255 characters",
         [&](fx::Node& c) { macro(c).set("body", fx::text(std::string(255, 'b'))); }, "(read)"},
        {"a general macro sharing a class macro's name",
         [&](fx::Node& c) { macro(c).set("name", fx::text("Charge!")); }, "macros"},
        {"same key twice",
         [&](fx::Node& c) { c.find("macros")->members[1].value.set("key", fx::text("m_0a1b2c3d")); }, "macros"},
        // The first failure in reading order is the one reported.
        {"addons and layouts both broken",
         [](fx::Node& c) {
             // The layouts are removed first, yet "addons" is expected: the order in which the
             // reader checks members decides, not the order of the changes.
             c.erase("layouts");
             c.erase("addons");
         },
         "addons"},
        {"character and macros both broken",
         [](fx::Node& c) {
             // Reversed in the same way: macros is broken first, but character is checked before
             // it.
             c.set("macros", fx::number(1));
             c.erase("character");
         },
         "character"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one change cannot leak into the next.
        fx::Node capture = fx::retail_capture();
        c.change(capture);
        // An EXPECT and not an ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(key_of(read(capture)), c.key) << c.what;
    }
}

// One capture tree is changed step by step, so each step keeps what the earlier ones set. The
// order of the steps matters, above all for modules, which depend on OrvenUI being among the
// add-ons.
TEST(ReadCapture, AddOnsAndModules) {
    fx::Node capture = fx::retail_capture();
    // The two own add-ons are left out of the result, VeskarnUI even when written in capitals.
    // VeskarnUI_Data stays, so the whole name must match and not just its beginning. The result is
    // sorted, although the set is given in another order.
    capture.set("addons", fx::set_of({"VESKARNUI", "VeskarnCreator", "VeskarnUI_Data", "zeta", "Alpha", "OrvenUI"}));
    // The new set has neither Details nor Plater, and a profile of an add-on that is not captured
    // is refused. Without this erase the read would fail on "profiles". It also shows that a
    // capture may have no profiles member at all.
    capture.erase("profiles");
    auto r = read(capture);
    ASSERT_TRUE(r) << key_of(r);
    EXPECT_EQ(r->addons, (std::vector<std::string>{"Alpha", "OrvenUI", "VeskarnUI_Data", "zeta"}));
    EXPECT_TRUE(r->profiles.empty());

    // modules is an optional list. An empty off set gives a list with no entries, which means that
    // the list was saved and nothing is off.
    capture.set("modules", fx::table({{"OrvenUI", fx::table({{"off", fx::table()}})}}));
    r = read(capture);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->modules, std::vector<std::string>{}) << "an empty set is an empty list, not none";

    // A modules table without an OrvenUI entry gives no list at all. That differs from an OrvenUI
    // entry without off, which is refused in the table above.
    capture.set("modules", fx::table());
    r = read(capture);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->modules);

    // The modules value is valid, but the next line drops OrvenUI from the add-ons. The read
    // succeeds and ignores the list instead of refusing the capture.
    capture.set("modules", fx::table({{"OrvenUI", fx::table({{"off", fx::set_of({"Bags"})}})}}));
    capture.set("addons", fx::set_of({"Details"}));
    r = read(capture);
    ASSERT_TRUE(r) << key_of(r);
    EXPECT_FALSE(r->modules) << "modules count only when OrvenUI is captured";

    // A text key "1" and the positional key 1 are different keys.
    capture.set("addons", fx::set_of({"1"}));
    // The add-on named "1" is accepted because its key is text. The "addon as a list" case above
    // has a positional key and is refused.
    r = read(capture);
    ASSERT_TRUE(r) << key_of(r);
    EXPECT_EQ(r->addons, std::vector<std::string>{"1"});
}

TEST(ReadCapture, VersionsBeforeMacrosIgnoreThem) {
    fx::Node capture = fx::retail_capture();
    // The rest of the retail capture is valid in version 5 as well, so the version alone decides
    // that macros is not looked at. In version 6 a macros member that is no table is refused.
    capture.set("version", fx::number(5));
    capture.set("macros", fx::text("not even a table"));
    auto r = read(capture);
    ASSERT_TRUE(r) << key_of(r);
    EXPECT_TRUE(r->macros.empty());
}

// In version 4 an entry holds only its import and time. Class and specialisation come from the
// key, and the setup's name is made from them, so the key has to be parsed strictly.
TEST(ReadCapture, VersionFourSetupKeys) {
    // A small valid version 4 capture in which only cooldowns varies, so an error named
    // "cooldowns" comes from the entries under test. It has no screenHeight, which is required
    // only in versions before 4.
    auto capture_with = [](const fx::Node& cooldowns) {
        return fx::table({{"version", fx::number(4)},
                          {"addons", fx::set_of({"Details"})},
                          {"layouts", fx::table({{"1440p", source("L", "l")}})},
                          {"character", fx::text("A")},
                          {"realm", fx::text("R")},
                          {"at", fx::number(1)},
                          {"cooldowns", cooldowns}});
    };
    // The tree is left out unless given, because in version 4 its mere presence makes an entry
    // invalid.
    auto entry = [](std::optional<std::int64_t> tree = std::nullopt) {
        fx::Node n = fx::table({{"import", fx::text("CDM")}, {"at", fx::number(5)}});
        if (tree) n.set("tree", fx::number(*tree));
        return n;
    };
    // Two good entries stand beside the bad one: a single bad key refuses the whole capture, it is
    // not skipped.
    auto ok = read(capture_with(fx::table({{"WARRIOR", entry()}, {"WARRIOR_71", entry()}, {"WARRIOR_+71", entry()}})));
    EXPECT_EQ(key_of(ok), "cooldowns") << "WARRIOR_+71 parses but is not the setup's id";

    // The entry with a specialisation is given first, but the one for the class alone comes first
    // in the result, so setups are ordered and do not keep the file's order.
    ok = read(capture_with(fx::table({{"WARRIOR_71", entry()}, {"WARRIOR", entry()}})));
    ASSERT_TRUE(ok) << key_of(ok);
    ASSERT_EQ(ok->setups.size(), 2u);
    EXPECT_EQ(ok->setups[0].setup.id, "WARRIOR");
    EXPECT_EQ(ok->setups[0].setup.name, "Warrior");
    EXPECT_EQ(ok->setups[1].setup.id, "WARRIOR_71");
    EXPECT_EQ(ok->setups[1].setup.name, "Warrior (Arms)");
    EXPECT_EQ(ok->setups[1].setup.spec, 71);

    // The suffix must be a positive whole number with nothing after it. 99999999999999999999 does
    // not fit in 64 bits. 9007199254740992 is 2^53 and fits, but is refused as well, and the last
    // key uses 2^53 - 1, the number just below it.
    for (const char* key : {"WARRIOR_0", "WARRIOR_", "WARRIOR_+", "WARRIOR_-1", "WARRIOR_7x", "PIRATE",
                            "WARRIOR_99999999999999999999", "WARRIOR_9007199254740992",
                            // a name of 31 bytes: no layout name, so no pack could hold it
                            "DEATHKNIGHT_9007199254740991"}) {
        EXPECT_EQ(key_of(read(capture_with(fx::table({{key, entry()}})))), "cooldowns") << key;
    }
    // The same key reads in Retail above, so the game alone makes the difference.
    EXPECT_EQ(key_of(read(capture_with(fx::table({{"WARRIOR_71", entry()}})), game::FOREVER)), "cooldowns")
        << "a specialisation in the game without them";
    // Tree 2 is accepted for this game in the forever fixture, so it is the capture's version that
    // refuses it here.
    EXPECT_EQ(key_of(read(capture_with(fx::table({{"WARRIOR", entry(2)}})), game::FOREVER)), "cooldowns")
        << "no tree before version 5";
    // An entry that is text and not a table is reported like any other bad setup.
    EXPECT_EQ(key_of(read(capture_with(fx::table({{"WARRIOR", fx::text("x")}})))), "cooldowns");
}

TEST(ReadCapture, TreesInForever) {
    // The trees are written as literals so that 2.5 can be tried too. 1 and 3 are the ends of the
    // accepted range, 0 and 4 lie just outside it, and 2.5 lies inside but is not whole.
    for (const auto& [tree, key] : std::vector<std::pair<const char*, const char*>>{
             {"1", "(read)"}, {"3", "(read)"}, {"0", "cooldowns"}, {"4", "cooldowns"}, {"2.5", "cooldowns"}}) {
        fx::Node capture = fx::forever_capture("A");
        capture.find("cooldowns")->find("MAGE")->set("tree", fx::literal(tree));
        EXPECT_EQ(key_of(read(capture, game::FOREVER)), key) << tree;
    }
}

// Versions 2 and 3 give the same Capture as newer ones. Version 2 has one profile member that
// names its add-on, version 3 has profiles keyed by add-on with no resolution level, and both have
// editMode in place of layouts.
TEST(ReadCapture, OlderFormats) {
    // Version 2: one profile and the one Edit Mode layout; the screen must have been 1440 high.
    fx::Node v2 = fx::table({{"version", fx::number(2)},
                             {"screenHeight", fx::number(1440)},
                             {"addons", fx::set_of({"Details", "Plater"})},
                             {"profile", fx::table({{"addon", fx::text("Plater")}, {"name", fx::text("P")},
                                                    {"import", fx::text("p")}})},
                             {"editMode", source("E", "e")},
                             {"character", fx::text("A")},
                             {"realm", fx::text("R")},
                             {"at", fx::number(7)}});
    auto r = read(v2, game::FOREVER);
    ASSERT_TRUE(r) << key_of(r);
    ASSERT_EQ(r->profiles.size(), 1u);
    // The old profile says nothing about a resolution, so it is read with none. The layout below
    // gets P1440, which holds because the screen height must be 1440.
    EXPECT_EQ(r->profiles[0], (pack::CapturedProfile{"Plater", std::nullopt, {"P", "p"}}));
    ASSERT_EQ(r->layouts.size(), 1u);
    EXPECT_EQ(r->layouts[0], (pack::Layout{Resolution::P1440, {"E", "e"}}));

    struct Case {
        const char* what;
        std::function<void(fx::Node&)> change;
        const char* key;
    };
    // A profile member of the wrong format is refused and not ignored: profiles in version 2, even
    // when empty, and profile in version 3. A stray layouts member is ignored in version 2,
    // whatever it holds.
    const Case cases[] = {
        {"screen 1080 high", [](fx::Node& c) { c.set("screenHeight", fx::number(1080)); }, "screenHeight"},
        {"no screen height", [](fx::Node& c) { c.erase("screenHeight"); }, "screenHeight"},
        {"profiles in version 2", [](fx::Node& c) { c.set("profiles", fx::table()); }, "profiles"},
        {"profile without add-on", [](fx::Node& c) { c.find("profile")->erase("addon"); }, "addon"},
        {"no edit mode", [](fx::Node& c) { c.erase("editMode"); }, "editMode"},
        {"layouts are not read before 4", [](fx::Node& c) { c.set("layouts", fx::text("x")); }, "(read)"},
        {"version 3 with the old profile",
         [](fx::Node& c) { c.set("version", fx::number(3)); }, "profiles"},
        {"version 3 with profiles by add-on",
         [](fx::Node& c) {
             // The three changes belong together. Raising the version alone fails on "profiles",
             // as the case above shows. editMode and screenHeight stay, since version 3 still uses
             // them.
             c.set("version", fx::number(3));
             c.erase("profile");
             c.set("profiles", fx::table({{"Details", source("D", "d")}, {"Plater", source("P", "p")}}));
         },
         "(read)"},
        {"version 3 profile of another add-on",
         [](fx::Node& c) {
             c.set("version", fx::number(3));
             c.erase("profile");
             // Other is not among the captured add-ons, which are Details and Plater.
             c.set("profiles", fx::table({{"Other", source("D", "d")}}));
         },
         "profiles"},
        {"version 3 profile keyed by a number",
         [](fx::Node& c) {
             c.set("version", fx::number(3));
             c.erase("profile");
             // The list gives its source the positional key 1, which is no add-on name.
             c.set("profiles", fx::list({source("D", "d")}));
         },
         "profiles"},
    };
    for (const auto& c : cases) {
        // A copy of v2, so the base stays valid for the next case.
        fx::Node capture = v2;
        c.change(capture);
        EXPECT_EQ(key_of(read(capture, game::FOREVER)), c.key) << c.what;
    }
}

TEST(ReadCapture, ProfilesSortAndVersionsPair) {
    fx::Node capture = fx::retail_capture();
    // Given in the reverse of the expected order. Details must come before Plater, and 1440p
    // before 1080p. The second is not the order of the texts, in which "1080p" would come first,
    // so sorting by the key as written would fail here.
    capture.set("profiles",
                fx::table({{"Plater", fx::table({{"1080p", source("b", "2")}, {"1440p", source("a", "1")}})},
                           {"Details", fx::table({{"all", source("c", "3")}})}}));
    auto r = read(capture);
    ASSERT_TRUE(r) << key_of(r);
    ASSERT_EQ(r->profiles.size(), 3u);
    EXPECT_EQ(r->profiles[0].folder, "Details");
    EXPECT_EQ(r->profiles[1].resolution, Resolution::P1440);
    EXPECT_EQ(r->profiles[2].resolution, Resolution::P1080);
    // The id ignores the resolution: a profile for all screens and one for 1440p of the same
    // add-on share it.
    EXPECT_EQ(pack::captured_profile_id(game::RETAIL, "Details", std::nullopt),
              pack::captured_profile_id(game::RETAIL, "Details", Resolution::P1440));
    EXPECT_TRUE(r->versions.empty());
}

}  // namespace
