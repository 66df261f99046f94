#pragma once

#include <string>
#include <vector>

#include "lua_data.hpp"
#include "support/temp_dir.hpp"

namespace veskarn_test {

struct LuaRun {
    int status = -1;  // exit status, -1 when it did not run or did not exit
    std::string output;
};

// Runs the Lua 5.1 interpreter on a script (written as "check.lua" in the folder) with
// arguments; no shell in between. Standard output and error go to the run's output.
LuaRun run_lua(const TempDir& dir, const std::string& script, const std::vector<std::string>& args);

// Lua source of `dump(value)`: a value in a sorted, byte-exact form (strings as hexadecimal,
// table entries sorted by key), the form `sorted_dump` gives on this side.
extern const char* const kLuaDump;

// The form `dump` prints for the Lua value the data would load as.
std::string sorted_dump(const veskarn_core::lua_data::Data& data);

}  // namespace veskarn_test
