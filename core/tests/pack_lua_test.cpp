/*
 * Checks the Lua text that lua_file() gives for a pack, and the add-on list that singles() derives
 * from earlier packs. The pack from fixture_pack() is first compared with a literal text, byte for
 * byte. Later the text is run in Lua, and the table it yields is dumped and compared with a dump
 * of seen_by_game(), which rebuilds the same values from the pack's fields without calling
 * lua_file(). A change to the written entries therefore has to be made both in the literal text
 * and in seen_by_game().
 */
#include "pack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captures.hpp"
#include "support/lua.hpp"
#include "support/temp_dir.hpp"

namespace pack = veskarn_core::pack;
namespace game = veskarn_core::game;
namespace lua = veskarn_core::lua_data;
namespace fx = veskarn_test::captures;
using lua::Data;
using pack::Pack;
using pack::Resolution;

namespace {

// The search goes on after the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty: an empty text is found at every
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A Retail pack with a profile of a two-folder add-on, a profile of no add-on, setups with and
// without a captured companion, modules and macros.
Pack fixture_pack() {
    const auto& g = game::RETAIL;
    Pack p;
    // This is the format of the JSON document. The Lua file has a version of its own, 6, which
    // stays the same here.
    p.version = 13;
    p.created_at = "2026-12-01T10:00:00Z";
    // The pack holds a pointer, so it has to point at the game object that outlives it. The
    // reference makes this the address of game::RETAIL itself and not of a local copy.
    p.capture.game = &g;
    p.capture.character = "V\xc3\xa9skarn";
    p.capture.realm = "Argent Dawn";
    p.capture.at = 1765432100;
    // The Lua entry "addons" is this flat folder list, not the grouped add-ons below, so
    // Plater_Extras has a line of its own there.
    p.capture.addons = {"Details", "OrvenUI", "Plater", "Plater_Extras"};
    p.capture.layouts = {{Resolution::P1440, {"Veskarn", "L1"}}, {Resolution::Ultrawide, {"UW", "L3"}}};
    p.capture.modules = std::vector<std::string>{"OrvenUI_Bags"};
    p.capture.setups = {
        {pack::Setup::make(g, "WARRIOR", 71, "Warrior (Arms)"), {"CDM:arms", 1765429000, std::nullopt}},
        {pack::Setup::make(g, "MAGE", std::nullopt, "Mage"), {"CDM:mage", 5, std::nullopt}},
    };
    // The first body holds a line break and a two-byte UTF-8 letter, which the file must write as
    // the decimal escapes \010 and \195\169 (0xc3 is 195, 0xa9 is 169). Only the first macro has a
    // preview, so only its table may have that entry.
    p.capture.macros = {
        {134401, "m_0a1b2c3d", "Pull", "/pull 10\n/s \xc3\xa9", "general", 134400},
        {std::nullopt, "m_deadbeef", "Charge", "/cast Charge", "WARRIOR", 132337},
    };
    // The setup in the middle has no captured companion, so its table ends after the revision,
    // without "import" and "at". Its id does not follow from class and spec alone, so the tests
    // take it from this list.
    p.setups = {{pack::Setup::make(g, "WARRIOR", 71, "Warrior (Arms)"), 2},
                {pack::Setup::make(g, "WARRIOR", 72, "Warrior (Raid)"), 1},
                {pack::Setup::make(g, "MAGE", std::nullopt, "Mage"), 3}};
    p.addons = {{std::nullopt, "Details", {"Details"}, std::nullopt, false},
                {std::nullopt, "OrvenUI", {"OrvenUI"}, std::nullopt, true},
                {1234, "Plater", {"Plater", "Plater_Extras"}, "Plater Nameplates", true}};
    // The first import holds a quote and a backslash, to be escaped in Lua. The second profile
    // belongs to the second folder of Plater, so its table lists both folders of that add-on. The
    // third names a folder that no add-on holds: it gets that folder alone and no interface flag.
    p.profiles = {
        {std::nullopt, pack::captured_profile_id(g, "Details", std::nullopt), "Details", "Veskarn", "!D\"x\\",
         std::nullopt, std::nullopt},
        {std::nullopt, pack::captured_profile_id(g, "Plater_Extras", Resolution::P1080), "Plater_Extras", "Wide", "!P",
         "v1.0", Resolution::P1080},
        {1765000000, "p-0badcafe", "Gone", "Pasted", "x", std::nullopt, std::nullopt},
    };
    // The other macro has no revision here and is written with revision 1.
    p.macro_revisions = {{"m_0a1b2c3d", 4}};
    // This has to come last, because the content id is a hash over the fields set above.
    p.id = p.content_id();
    return p;
}

TEST(LuaFile, ExactText) {
    const Pack p = fixture_pack();
    const auto file = p.lua_file();
    ASSERT_TRUE(file);
    // The delimiter LUA is needed: the text contains a closing bracket followed by a quote, as in
    // "Warrior (Arms)", which would end a raw string without a delimiter.
    std::string expected = R"LUA(-- Written by the Veskarn UI app. Data only.
local addon, ns = ...
local pack = {
  version = 6,
  id = "@ID@",
  flavor = "retail",
  addons = {
    "Details",
    "OrvenUI",
    "Plater",
    "Plater_Extras",
  },
  profiles = {
    {
      id = "@P1@",
      source = "Veskarn",
      import = "!D\"x\\",
      folders = {
        "Details",
      },
      interface = false,
    },
    {
      id = "@P2@",
      source = "Wide",
      import = "!P",
      folders = {
        "Plater",
        "Plater_Extras",
      },
      interface = true,
      resolution = "1080p",
      madeWith = "v1.0",
    },
    {
      id = "p-0badcafe",
      source = "Pasted",
      import = "x",
      folders = {
        "Gone",
      },
      interface = false,
    },
  },
  layouts = {
    {
      resolution = "1440p",
      import = "L1",
      source = "Veskarn",
    },
    {
      resolution = "ultrawide",
      import = "L3",
      source = "UW",
    },
  },
  cooldowns = {
    WARRIOR_71 = {
      class = "WARRIOR",
      spec = 71,
      name = "Warrior (Arms)",
      revision = 2,
      import = "CDM:arms",
      at = 1765429000,
    },
    @RAID@ = {
      class = "WARRIOR",
      spec = 72,
      name = "Warrior (Raid)",
      revision = 1,
    },
    MAGE = {
      class = "MAGE",
      name = "Mage",
      revision = 3,
      import = "CDM:mage",
      at = 5,
    },
  },
  modulesOff = {
    OrvenUI = {
      "OrvenUI_Bags",
    },
  },
  macros = {
    {
      key = "m_0a1b2c3d",
      scope = "general",
      name = "Pull",
      icon = 134400,
      body = "/pull 10\010/s \195\169",
      revision = 4,
      preview = 134401,
    },
    {
      key = "m_deadbeef",
      scope = "WARRIOR",
      name = "Charge",
      icon = 132337,
      body = "/cast Charge",
      revision = 1,
    },
  },
}
if addon == "VeskarnUI_Data" then
  VeskarnUI_Pack = pack
else
  ns.pack = VeskarnUI_Pack or pack
end
)LUA";
    // The ids that are computed stand as marks in the text and are filled in from the pack, so the
    // comparison covers where they appear and not how they are derived.
    replace_all(expected, "@ID@", p.id);
    replace_all(expected, "@P1@", p.profiles[0].id);
    replace_all(expected, "@P2@", p.profiles[1].id);
    // This mark stands for a table key written without quotes, so the id must be a valid Lua name.
    replace_all(expected, "@RAID@", p.setups[1].setup.id);
    EXPECT_EQ(*file, expected);
    EXPECT_EQ(p.lua_file().value_or(""), *file) << "the same pack gives the same bytes";
}

// The add-ons, profiles and layouts are written even when empty, while cooldowns, modulesOff and
// macros are left out when the pack has none.
TEST(LuaFile, SmallestPackHasSixEntries) {
    Pack p;
    p.capture.game = &game::FOREVER;
    p.created_at = "2026-12-01T10:00:00Z";
    p.id = "0123456789abcdef";
    const auto file = p.lua_file();
    ASSERT_TRUE(file);
    EXPECT_EQ(*file,
              "-- Written by the Veskarn UI app. Data only.\n"
              "local addon, ns = ...\n"
              "local pack = {\n"
              "  version = 6,\n"
              "  id = \"0123456789abcdef\",\n"
              "  flavor = \"forever\",\n"
              "  addons = {\n"
              "  },\n"
              "  profiles = {\n"
              "  },\n"
              "  layouts = {\n"
              "  },\n"
              "}\n"
              "if addon == \"VeskarnUI_Data\" then\n"
              "  VeskarnUI_Pack = pack\n"
              "else\n"
              "  ns.pack = VeskarnUI_Pack or pack\n"
              "end\n");

    // An empty module list still gives the entry.
    p.capture.modules = std::vector<std::string>{};
    // An unset module list and an empty one are different: the first writes no modulesOff at all,
    // the second writes it with an empty table for OrvenUI.
    const auto with_modules = p.lua_file();
    ASSERT_TRUE(with_modules);
    EXPECT_NE(with_modules->find("  modulesOff = {\n    OrvenUI = {\n    },\n  },\n}"), std::string::npos);
}

TEST(LuaFile, OldFormatsWriteComputedProfileIdsAndTreesAppear) {
    Pack p = fixture_pack();
    // For this format the written profile id is computed from the game and the folder, whatever id
    // is stored in the profile.
    p.version = 5;
    p.profiles[0].id = "Details";   // format 5 stores a folder name
    const auto file = p.lua_file();
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("id = \"" + pack::captured_profile_id(game::RETAIL, "Details", std::nullopt) + "\""),
              std::string::npos);
    // The profile captured for 1080p is written with the id of its folder alone.
    EXPECT_NE(file->find("id = \"" + pack::captured_profile_id(game::RETAIL, "Plater_Extras", std::nullopt) + "\""),
              std::string::npos);

    Pack f;
    f.capture.game = &game::FOREVER;
    f.capture.setups = {{pack::Setup::make(game::FOREVER, "MAGE", std::nullopt, "Mage"), {"I", 9, 2}}};
    // The setup is taken from the capture so that both have the same id, which is what joins a
    // revision to its import.
    f.setups = {{f.capture.setups[0].setup, 1}};
    const auto forever = f.lua_file();
    ASSERT_TRUE(forever);
    EXPECT_NE(forever->find("    MAGE = {\n      class = \"MAGE\",\n      name = \"Mage\",\n      revision = 1,\n"
                            "      import = \"I\",\n      at = 9,\n      tree = 2,\n    },\n"),
              std::string::npos)
        << *forever;
}

// Setup ids become bare table keys, and "end" is a reserved word in Lua, so "end = {" would not
// load. No file may be returned in that case.
TEST(LuaFile, ASetupIdThatIsNoIdentifierIsAnInternalError) {
    Pack p = fixture_pack();
    p.setups[0].setup.id = "end";
    EXPECT_FALSE(p.lua_file());
}

// Loads the file as the game does, for the data add-on and for the main add-on, and prints the
// pack table in the sorted form.
const std::string kLoader = std::string(veskarn_test::kLuaDump) + R"LUA(
local chunk = assert(loadfile(arg[1]))
chunk("VeskarnUI_Data", {})
assert(type(VeskarnUI_Pack) == "table", "the data add-on sets no global")
local main = {}
chunk("VeskarnUI", main)
assert(main.pack == VeskarnUI_Pack, "the main add-on does not get the global")
local first = VeskarnUI_Pack
VeskarnUI_Pack = nil
local alone = {}
chunk("VeskarnUI", alone)
assert(VeskarnUI_Pack == nil and type(alone.pack) == "table", "the main add-on alone gets no table")
io.write(dump(first))
)LUA";

Data texts(const std::vector<std::string>& list) {
    std::vector<Data> items;
    for (const auto& t : list) items.push_back(Data::text(t));
    return Data::list(std::move(items));
}

// What the game must see of a pack, written from the pack's own fields.
Data seen_by_game(const Pack& p) {
    // The order of the entries does not matter, since both sides are compared in the sorted form.
    // Here "source" comes before "import" in a layout, for example, while the file writes them the
    // other way round.
    std::vector<lua::Entry> top = {{"version", Data::integer(6)},
                                   {"id", Data::text(p.id)},
                                   {"flavor", Data::text(std::string(p.game().game_key))},
                                   {"addons", texts(p.capture.addons)}};
    std::vector<Data> profiles;
    for (const auto& pr : p.profiles) {
        // The pointer is null for a folder that no add-on holds, such as "Gone". The folder list
        // is then that one name and the interface flag is false.
        const pack::AddOn* a = p.addon_of(pr.folder);
        std::vector<lua::Entry> e = {{"id", Data::text(p.profile_id(pr))},
                                     {"source", Data::text(pr.source)},
                                     {"import", Data::text(pr.import)},
                                     {"folders", texts(a ? a->folders : std::vector<std::string>{pr.folder})},
                                     {"interface", Data::boolean(a && a->interface)}};
        // An optional value that is unset gives no entry at all.
        if (pr.resolution) e.push_back({"resolution", Data::text(std::string(pack::resolution_name(*pr.resolution)))});
        if (pr.made_with) e.push_back({"madeWith", Data::text(*pr.made_with)});
        profiles.push_back(Data::fields(std::move(e)));
    }
    top.push_back({"profiles", Data::list(std::move(profiles))});
    std::vector<Data> layouts;
    for (const auto& l : p.capture.layouts)
        layouts.push_back(Data::fields({{"resolution", Data::text(std::string(pack::resolution_name(l.resolution)))},
                                        {"source", Data::text(l.source.name)},
                                        {"import", Data::text(l.source.import)}}));
    top.push_back({"layouts", Data::list(std::move(layouts))});
    if (!p.setups.empty()) {
        std::vector<lua::Entry> cooldowns;
        for (const auto& sr : p.setups) {
            std::vector<lua::Entry> e = {{"class", Data::text(sr.setup.class_token)},
                                         {"name", Data::text(sr.setup.name)},
                                         {"revision", Data::integer(sr.revision)}};
            if (sr.setup.spec) e.push_back({"spec", Data::integer(*sr.setup.spec)});
            // Captured setups are matched by id and the first match is taken. A setup without a
            // match keeps only its class, name, revision and, if set, spec.
            for (const auto& cs : p.capture.setups) {
                if (cs.setup.id != sr.setup.id) continue;
                e.push_back({"import", Data::text(cs.pasted.import)});
                e.push_back({"at", Data::integer(cs.pasted.at)});
                if (cs.pasted.tree) e.push_back({"tree", Data::integer(*cs.pasted.tree)});
                break;
            }
            cooldowns.push_back({sr.setup.id, Data::fields(std::move(e))});
        }
        top.push_back({"cooldowns", Data::fields(std::move(cooldowns))});
    }
    if (p.capture.modules) top.push_back({"modulesOff", Data::fields({{"OrvenUI", texts(*p.capture.modules)}})});
    if (!p.capture.macros.empty()) {
        std::vector<Data> macros;
        for (const auto& m : p.capture.macros) {
            // The default for a macro without a stored revision. In fixture_pack(), m_0a1b2c3d
            // finds 4 and m_deadbeef stays at 1.
            std::int64_t revision = 1;
            for (const auto& mr : p.macro_revisions)
                if (mr.key == m.key) {
                    revision = mr.revision;
                    break;
                }
            std::vector<lua::Entry> e = {{"key", Data::text(m.key)},   {"scope", Data::text(m.scope)},
                                         {"name", Data::text(m.name)}, {"icon", Data::integer(m.icon)},
                                         {"body", Data::text(m.body)}, {"revision", Data::integer(revision)}};
            if (m.preview) e.push_back({"preview", Data::integer(*m.preview)});
            macros.push_back(Data::fields(std::move(e)));
        }
        top.push_back({"macros", Data::list(std::move(macros))});
    }
    return Data::fields(std::move(top));
}

// Runs once for the hand-built pack and once for a pack built from a capture file, so the values
// also pass through the real reader and Pack::after().
TEST(LuaFile, TheGameLoadsTheSameValues) {
    auto captured = pack::read_capture(fx::creator_file(fx::retail_capture()), game::RETAIL);
    ASSERT_TRUE(captured);
    const Pack built = Pack::after(*captured, 1'765'500'000'000, {});
    for (const Pack& p : {fixture_pack(), built}) {
        veskarn_test::TempDir dir;
        const auto file = p.lua_file();
        ASSERT_TRUE(file);
        veskarn_test::write_file(dir / "Pack.lua", *file);
        // The loader gets the path as arg[1] and runs the chunk three times: as the data add-on,
        // as the main add-on with the global set, and as the main add-on with the global cleared.
        // A failed assert in it gives a nonzero status.
        const auto run = veskarn_test::run_lua(dir, kLoader, {(dir / "Pack.lua").string()});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, veskarn_test::sorted_dump(seen_by_game(p)));
    }
}

// Without earlier packs, each folder becomes an add-on of its own with the flag false.
TEST(Singles, InterfaceFlagFromTheFirstEarlierPack) {
    EXPECT_EQ(pack::singles({"A", "B"}, {}),
              (std::vector<pack::AddOn>{{std::nullopt, "A", {"A"}, std::nullopt, false},
                                        {std::nullopt, "B", {"B"}, std::nullopt, false}}));
    Pack first;
    // Folder A is in two add-ons of this pack with different flags. Group comes first, so its
    // false wins over the true after it and over the true in the second pack.
    first.addons = {{7, "Group", {"X", "A"}, "T", false}, {std::nullopt, "A", {"A"}, std::nullopt, true}};
    Pack second;
    second.addons = {{std::nullopt, "A", {"A"}, std::nullopt, true}, {std::nullopt, "B", {"B"}, std::nullopt, true}};
    const auto got = pack::singles({"A", "B", "C"}, {first, second});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].interface) << "the first earlier pack's first add-on holding the folder wins";
    // B is found only in the second pack, which gives true. C is in neither pack and falls back to
    // false.
    EXPECT_TRUE(got[1].interface);
    EXPECT_FALSE(got[2].interface);
    // Only the flag is carried over: the project 7, the title and the second folder of Group must
    // not appear in the result.
    EXPECT_EQ(got[0], (pack::AddOn{std::nullopt, "A", {"A"}, std::nullopt, false}));
}

}  // namespace
