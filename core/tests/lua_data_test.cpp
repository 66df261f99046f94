#include "lua_data.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace lua = veskarn_core::lua_data;
using lua::Data;
using lua::Entry;

namespace {

std::string written(const Data& data, std::size_t depth) {
    std::string out;
    auto r = lua::write(out, data, depth);
    EXPECT_TRUE(r.has_value());
    return out;
}

struct LuaRun {
    int status = -1;  // exit status, -1 when it did not run or did not exit
    std::string output;
};

// Runs the Lua 5.1 interpreter on a script file with arguments; no shell in between.
LuaRun run_lua(const veskarn_test::TempDir& dir, const std::string& script, const std::vector<std::string>& args) {
    const auto script_path = dir / "check.lua";
    const auto output_path = dir / "out.txt";
    veskarn_test::write_file(script_path, script);
    std::vector<std::string> argv_text{"lua5.1", script_path.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "lua5.1", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    LuaRun run;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start lua5.1 (scripts/setup.sh installs it): error " << rc;
        return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.output = veskarn_test::read_file(output_path);
    return run;
}

// Loads the file the way the game does (with the add-on name and a namespace table) and
// prints the table it defines in a sorted, byte-exact form.
constexpr const char* kLoader = R"LUA(
local path, addon = arg[1], arg[2]
local chunk = assert(loadfile(path))

local function key_text(k)
  if type(k) == "string" then
    return "s" .. (k:gsub(".", function(c) return string.format("%02x", c:byte()) end))
  end
  return "n" .. string.format("%.17g", k)
end
local function dump(v)
  local t = type(v)
  if t == "string" then return "\"" .. key_text(v):sub(2) .. "\"" end
  if t == "number" then return string.format("%.17g", v) end
  if t == "boolean" then return tostring(v) end
  assert(t == "table", "unexpected " .. t)
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  local texts = {}
  for i, k in ipairs(keys) do texts[i] = { key_text(k), k } end
  table.sort(texts, function(a, b) return a[1] < b[1] end)
  local parts = {}
  for _, e in ipairs(texts) do parts[#parts + 1] = e[1] .. "=" .. dump(v[e[2]]) end
  return "{" .. table.concat(parts, ";") .. "}"
end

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

std::string hex_of(std::string_view s) {
    std::string out;
    char buf[3];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// The same sorted form, made from the data on this side.
std::string dump(const Data& d) {
    switch (d.kind()) {
        case Data::Kind::Text: return "\"" + hex_of(std::get<std::string>(d.value)) + "\"";
        case Data::Kind::Integer: return std::to_string(std::get<std::int64_t>(d.value));
        case Data::Kind::Bool: return std::get<bool>(d.value) ? "true" : "false";
        default: break;
    }
    std::vector<std::pair<std::string, std::string>> parts;  // sorted by key alone, as on the Lua side
    if (d.kind() == Data::Kind::List) {
        const auto& items = std::get<lua::List>(d.value).items;
        for (std::size_t i = 0; i < items.size(); ++i) parts.emplace_back("n" + std::to_string(i + 1), dump(items[i]));
    } else {
        const auto& entries = d.kind() == Data::Kind::Map ? std::get<lua::Map>(d.value).entries
                                                           : std::get<lua::Fields>(d.value).entries;
        for (const auto& e : entries) parts.emplace_back("s" + hex_of(e.key), dump(e.value));
    }
    std::sort(parts.begin(), parts.end());
    std::string out = "{";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i].first + "=" + parts[i].second;
    return out + "}";
}

}  // namespace

TEST(SetupFile, ExactText) {
    const Data data = Data::fields({{"version", Data::integer(6)}, {"name", Data::text("x")}});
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
    EXPECT_EQ(written(Data::list({}), 1), "{\n  }");
    EXPECT_EQ(written(Data::map({}), 2), "{\n    }");
}

TEST(Write, Scalars) {
    EXPECT_EQ(written(Data::integer(-5), 0), "-5");
    EXPECT_EQ(written(Data::integer(0), 0), "0");
    EXPECT_EQ(written(Data::integer(INT64_MIN), 0), "-9223372036854775808");
    EXPECT_EQ(written(Data::integer(INT64_MAX), 3), "9223372036854775807");
    EXPECT_EQ(written(Data::boolean(true), 0), "true");
    EXPECT_EQ(written(Data::text("x"), 5), "\"x\"");
}

TEST(Write, MapKeysMustBeIdentifiers) {
    for (const char* key : {"end", "nil", "while", "1x", "a-b", "", "é", "a b", "x.y"}) {
        std::string out = "kept";
        const Data data = Data::fields({{"outer", Data::map({{"fine", Data::integer(1)}, {key, Data::integer(2)}})}});
        const auto r = lua::write(out, data, 0);
        ASSERT_FALSE(r.has_value()) << key;
        EXPECT_EQ(r.error().text, "a key the app made is no identifier");
        EXPECT_EQ(out, "kept") << "a failed write leaves the text as it was";
        EXPECT_FALSE(lua::setup_file("h", "a", "G", "l", data).has_value());
    }
    for (const char* key : {"_x1", "goto", "_", "Z9", "endx", "End"}) {
        std::string out;
        EXPECT_TRUE(lua::write(out, Data::map({{key, Data::integer(1)}}), 0).has_value()) << key;
    }
}

TEST(StringLiteral, Escapes) {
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
    for (int b = 0; b < 256; ++b) {
        all_bytes.push_back(static_cast<char>(b));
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

    const LuaRun run = run_lua(dir, kLoader, {data_path.string(), "Demo_Data"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, dump(data));
}
