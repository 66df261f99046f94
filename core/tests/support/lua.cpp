/*
 * Runs Lua 5.1 scripts and gives C++ data and Lua values the same canonical text, so that a test
 * can compare them as strings. kLuaDump defines dump() for a script, and sorted_dump mirrors it
 * for Data; a change to the format of one must be made in the other.
 */
#include "support/lua.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

extern char** environ;

namespace veskarn_test {

namespace lua = veskarn_core::lua_data;
using lua::Data;

LuaRun run_lua(const TempDir& dir, const std::string& script, const std::vector<std::string>& args) {
    const auto script_path = dir / "check.lua";
    const auto output_path = dir / "out.txt";
    write_file(script_path, script);
    std::vector<std::string> argv_text{"lua5.1", script_path.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into argv_text, which must not grow or change until the program has been
    // started.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error duplicates the opened output, so both share one file position and neither
    // overwrites the other. The order matters: descriptor 1 must be the file first.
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
    // A signal can interrupt the wait, which is then repeated so that the output is read only
    // after Lua has ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // When a signal ends Lua, status keeps the value LuaRun starts with.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.output = read_file(output_path);
    return run;
}

// Text keys become "s" plus hex and number keys "n" plus the number, so the key "1" (s31) cannot
// be confused with 1 (n1). Hex also keeps quotes, semicolons and line feeds in strings from
// breaking the format.
const char* const kLuaDump = R"LUA(
local function key_text(k)
  if type(k) == "string" then
    return "s" .. (k:gsub(".", function(c) return string.format("%02x", c:byte()) end))
  end
  return "n" .. string.format("%.17g", k)
end
function dump(v)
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
)LUA";

namespace {

std::string hex_of(std::string_view s) {
    std::string out;
    char buf[3];
    // As a signed char, byte 0xE9 would widen to ffffffe9 and be cut to "ff"; unsigned it prints
    // "e9".
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

}  // namespace

// A list of "a" and true gives {n1="61";n2=true}. Empty lists, maps and field sets all give {}, as
// they must, because Lua has only one kind of empty table.
std::string sorted_dump(const Data& d) {
    switch (d.kind()) {
        case Data::Kind::Text: return "\"" + hex_of(std::get<std::string>(d.value)) + "\"";
        case Data::Kind::Integer: return std::to_string(std::get<std::int64_t>(d.value));
        case Data::Kind::Bool: return std::get<bool>(d.value) ? "true" : "false";
        default: break;
    }
    std::vector<std::pair<std::string, std::string>> parts;  // sorted by key alone, as on the Lua side
    if (d.kind() == Data::Kind::List) {
        const auto& items = std::get<lua::List>(d.value).items;
        // Lua positions start at 1, so item 0 gets the key n1.
        for (std::size_t i = 0; i < items.size(); ++i)
            parts.emplace_back("n" + std::to_string(i + 1), sorted_dump(items[i]));
    } else {
        const auto& entries = d.kind() == Data::Kind::Map ? std::get<lua::Map>(d.value).entries
                                                           : std::get<lua::Fields>(d.value).entries;
        for (const auto& e : entries) parts.emplace_back("s" + hex_of(e.key), sorted_dump(e.value));
    }
    // Keys are sorted before "=" is joined on: n1 comes before n10, whereas "n10=" would sort
    // ahead of "n1=" because "0" is below "=". The order is by text, so n10 also precedes n2 on
    // both sides.
    std::sort(parts.begin(), parts.end());
    std::string out = "{";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i].first + "=" + parts[i].second;
    return out + "}";
}

}  // namespace veskarn_test
