/*
 * Checks the writer that turns a Data tree into Lua source, from single scalars up to a complete
 * add-on file. Most tests compare the exact text: layout, indentation, key rules and string
 * escapes. The last one writes a file, has a Lua interpreter load it through the kLoader script,
 * and compares the table it gets with the original data. A write that fails must leave the output
 * text as it was.
 */
#include "lua_data.hpp"

#include "support/lua.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lua = veskarn_core::lua_data;
using lua::Data;
using lua::Entry;
using veskarn_test::LuaRun;
using veskarn_test::run_lua;

namespace {

// Starts from an empty string, so the result is only what this write added. It uses EXPECT because
// ASSERT can't be used in a function that returns a value.
std::string written(const Data& data, std::size_t depth) {
    std::string out;
    auto r = lua::write(out, data, depth);
    EXPECT_TRUE(r.has_value());
    return out;
}

// Loads the file the way the game does (with the add-on name and a namespace table) and
// prints the table it defines in a sorted, byte-exact form.
const std::string kLoader = std::string(veskarn_test::kLuaDump) + R"LUA(
local path, addon = arg[1], arg[2]
local chunk = assert(loadfile(path))

-- The named add-on gets the global.
chunk(addon, {})
assert(type(Demo_Table) == "table", "no global")
-- Any other add-on gets the existing global in its namespace...
local other = {}
chunk("Other_Addon", other)
assert(other.data == Demo_Table, "the global is not preferred")
-- ...or its own copy when there is none, and the global stays unset.
local first = Demo_Table
Demo_Table = nil
local fresh = {}
chunk("Other_Addon", fresh)
assert(Demo_Table == nil and type(fresh.data) == "table" and fresh.data ~= first)
io.write(dump(first))
)LUA";

}  // namespace

TEST(SetupFile, ExactText) {
    const Data data = Data::fields({{"version", Data::integer(6)}, {"name", Data::text("x")}});
    // Each argument shows up at its own place below: the first in the comment line, "Demo_Data" in
    // the comparison with addon, "Demo_Table" as the global, and "data" both as the local and as
    // the namespace key. Fields keep the order they were given in, so version stays ahead of name.
    const auto file = lua::setup_file("Generated", "Demo_Data", "Demo_Table", "data", data);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file,
              "-- Generated\n"
              "local addon, ns = ...\n"
              "local data = {\n"
              "  version = 6,\n"
              "  name = \"x\",\n"
              "}\n"
              "if addon == \"Demo_Data\" then\n"
              "  Demo_Table = data\n"
              "else\n"
              "  ns.data = Demo_Table or data\n"
              "end\n");
}

// Each level indents by two spaces, and each element ends in a comma, the last one included.
TEST(Write, NestingAndIndentation) {
    const Data data = Data::fields({
        {"items", Data::list({Data::text("a"), Data::text("b")})},
        {"empty", Data::fields({})},
        {"byName", Data::map({{"_x1", Data::boolean(true)}, {"goto", Data::boolean(false)}})},
        {"nested", Data::list({Data::list({Data::integer(-5), Data::integer(0)})})},
    });
    EXPECT_EQ(written(data, 0),
              "{\n"
              "  items = {\n"
              "    \"a\",\n"
              "    \"b\",\n"
              "  },\n"
              "  empty = {\n"
              "  },\n"
              "  byName = {\n"
              "    _x1 = true,\n"
              "    goto = false,\n"
              "  },\n"
              "  nested = {\n"
              "    {\n"
              "      -5,\n"
              "      0,\n"
              "    },\n"
              "  },\n"
              "}");
    EXPECT_EQ(written(Data::fields({}), 0), "{\n}");
    // The depth moves the closing brace but not the opening one, which follows text already on the
    // line. At depth 1 the brace gets two spaces, at depth 2 four.
    EXPECT_EQ(written(Data::list({}), 1), "{\n  }");
    EXPECT_EQ(written(Data::map({}), 2), "{\n    }");
}

TEST(Write, Scalars) {
    EXPECT_EQ(written(Data::integer(-5), 0), "-5");
    EXPECT_EQ(written(Data::integer(0), 0), "0");
    // The lowest value has no positive counterpart in 64 bits, so a writer that negated it before
    // printing would overflow.
    EXPECT_EQ(written(Data::integer(INT64_MIN), 0), "-9223372036854775808");
    // Depth 3 adds nothing here, nor does depth 5 for the text below: a scalar is written where it
    // stands, without indentation.
    EXPECT_EQ(written(Data::integer(INT64_MAX), 3), "9223372036854775807");
    EXPECT_EQ(written(Data::boolean(true), 0), "true");
    EXPECT_EQ(written(Data::text("x"), 5), "\"x\"");
}

TEST(Write, MapKeysMustBeIdentifiers) {
    // Reserved words, a leading digit, punctuation, blanks, an empty key and a letter outside
    // ASCII.
    for (const char* key : {"end", "nil", "while", "1x", "a-b", "", "é", "a b", "x.y"}) {
        std::string out = "kept";
        // The bad key is nested and comes after a valid one, so the failure arises when part of
        // the tree could already have been written. The text must still read "kept".
        const Data data = Data::fields({{"outer", Data::map({{"fine", Data::integer(1)}, {key, Data::integer(2)}})}});
        const auto r = lua::write(out, data, 0);
        ASSERT_FALSE(r.has_value()) << key;
        EXPECT_EQ(r.error().text, "a key the app made is no identifier");
        EXPECT_EQ(out, "kept") << "a failed write leaves the text as it was";
        EXPECT_FALSE(lua::setup_file("h", "a", "G", "l", data).has_value());
    }
    // Reserved words count only as a whole and in their exact case, so "endx" and "End" pass while
    // "end" above fails.
    for (const char* key : {"_x1", "goto", "_", "Z9", "endx", "End"}) {
        std::string out;
        EXPECT_TRUE(lua::write(out, Data::map({{key, Data::integer(1)}}), 0).has_value()) << key;
    }
}

TEST(StringLiteral, Escapes) {
    // The literals are raw strings, so the backslashes are part of the expected text. Bytes
    // outside printable ASCII become three decimal digits: 0x7f turns into \127, and the two bytes
    // 0xc3 0xa9 into \195\169.
    const struct {
        std::string text;
        const char* literal;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t", R"("\009")"},
        {"\x7f", R"("\127")"},
        {"~", R"("~")"},
        {"", R"("")"},
        {"line\nfeed", R"("line\010feed")"},
        {"\xc3\xa9", R"("\195\169")"},
        {std::string(1, '\0') + "1", R"("\0001")"},  // three digits, so a following digit is safe
        {"'[[]]", R"("'[[]]")"},
    };
    for (const auto& c : cases) EXPECT_EQ(lua::string_literal(c.text), c.literal);
}

TEST(LuaInterpreter, LoadsTheFileAndEveryByteSurvives) {
    veskarn_test::TempDir dir;
    std::string all_bytes;
    std::vector<Data> single_bytes;
    // The counter is an int because an 8-bit one could never reach 256, and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        all_bytes.push_back(static_cast<char>(b));
        // The "9" after each byte exposes an escape that is too short: byte 1 written as \1 would
        // join the digit and be read back as \19.
        single_bytes.push_back(Data::text(std::string(1, static_cast<char>(b)) + "9"));
    }
    const Data data = Data::fields({
        {"version", Data::integer(13)},
        {"all", Data::text(all_bytes)},
        {"each", Data::list(std::move(single_bytes))},
        {"utf8", Data::text("\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80")},
        {"flags", Data::map({{"on", Data::boolean(true)}, {"off", Data::boolean(false)}, {"_n", Data::integer(-42)}})},
        {"big", Data::list({Data::integer(9007199254740991), Data::integer(-9007199254740991), Data::integer(0)})},
        {"empty", Data::list({})},
        {"deep", Data::list({Data::list({Data::fields({{"k", Data::text("v")}})})})},
    });
    const auto file = lua::setup_file("Written by the Veskarn UI app. Data only.", "Demo_Data", "Demo_Table", "data",
                                      data);
    ASSERT_TRUE(file.has_value());
    const auto data_path = dir / "Pack.lua";
    veskarn_test::write_file(data_path, *file);

    // The two arguments become arg[1] and arg[2] in the script, which runs the chunk three times:
    // as the named add-on, as another one while the global exists, and as another one after it was
    // cleared.
    const LuaRun run = run_lua(dir, kLoader, {data_path.string(), "Demo_Data"});
    // If one of the script's own asserts fails, the interpreter ends with a nonzero status, and
    // the output printed here tells which.
    ASSERT_EQ(run.status, 0) << run.output;
    // Lua does not define the order in which it walks a table's keys, so both sides are dumped in
    // sorted form before they are compared.
    EXPECT_EQ(run.output, veskarn_test::sorted_dump(data));
}
