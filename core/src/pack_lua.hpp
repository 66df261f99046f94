#pragma once

// The data add-on's Lua file: what the in-game add-ons see of a pack.

#include <expected>
#include <string>
#include <vector>

#include "lua_data.hpp"
#include "pack.hpp"

namespace veskarn_core::pack {

// The fixed names the file is written with.
inline constexpr std::string_view lua_header = "Written by the Veskarn UI app. Data only.";
inline constexpr std::string_view lua_addon = "VeskarnUI_Data";
inline constexpr std::string_view lua_global = "VeskarnUI_Pack";
inline constexpr std::string_view lua_local = "pack";

// The whole text of "Pack.lua" for the pack; the same pack always gives the same bytes. The
// only failure is a setup id that is no Lua identifier, which no pack the reader or the
// builders made carries.
std::expected<std::string, lua_data::WriteError> lua_file(const Pack& pack);

// One single-folder add-on per name, in the names' order, without project or title; its
// interface flag comes from the first earlier add-on that lists the folder (false when none).
std::vector<AddOn> singles(const std::vector<std::string>& names, const std::vector<Pack>& earlier);

}  // namespace veskarn_core::pack
