/*
 * Pairs command names with JSON argument text, so that a test can loop over the whole set or pick
 * one row by position and pass both halves to a call.
 */
#pragma once

// One call of every creator command, with arguments that decode.

#include <string>
#include <utility>
#include <vector>

namespace creator_calls {

// Positions matter as well as names: the command tests read index 9 as creator_interface, so add
// new rows at the end.
inline const std::vector<std::pair<std::string, std::string>> kEveryCommand = {
    {"creator_state", "{}"},
    {"creator_local", "{}"},
    {"creator_save_pack", R"({"capture":0})"},
    {"creator_publish", R"({"number":1})"},
    {"creator_make_stable", R"({"release":1})"},
    {"creator_link", R"({"addon":"Details","link":"61284"})"},
    {"creator_conflict", R"({"addon":"Details","keepLink":true})"},
    {"creator_profile_paste",
     R"({"capture":0,"addon":"Details","replacing":null,"name":"N","import":"I","resolution":null})"},
    {"creator_profile_remove", R"({"capture":0,"profile":"p-00000000"})"},
    {"creator_interface", R"({"capture":0,"addon":"Details","on":true})"},
};

}  // namespace creator_calls
