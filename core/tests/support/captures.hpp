#pragma once

// Capture files written the way the game writes SavedVariables (tabs, ["key"] = value, and a
// "-- [n]" comment after every positional entry), built from a small editable tree so tests can
// break one member at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack.hpp"

namespace veskarn_test::captures {

struct Member;

struct Node {
    std::string scalar;   // the Lua literal, when not a table
    bool table = false;
    std::vector<Member> members;

    // The member with that text key (nullptr when none).
    Node* find(std::string_view key);
    // Sets (adds or replaces) the member with that text key.
    Node& set(std::string_view key, Node value);
    // Removes the member with that text key.
    void erase(std::string_view key);
};

struct Member {
    enum class Kind { Text, Number, Positional };
    Kind kind = Kind::Text;
    std::string key;   // the text, or the number's literal
    Node value;
};

Node text(std::string_view s);
Node number(std::int64_t n);
Node literal(std::string lua);   // any literal as written, e.g. "1.5" or "nil"
Node boolean(bool b);
Node table(std::vector<std::pair<std::string, Node>> members = {});
Node list(std::vector<Node> items);
// A set: every name with the value true.
Node set_of(const std::vector<std::string>& names);
Node numbered(std::vector<std::pair<std::string, Node>> members);   // keys given as number literals

// The file text: one top-level assignment per global, in order.
std::string render_file(const std::vector<std::pair<std::string, Node>>& globals);
// The creator add-on's file holding the capture (with the other settings it keeps beside it).
std::string creator_file(const Node& capture);

// A realistic version-6 capture of a Retail character: add-ons with the program's own among
// them, profiles for all resolutions, three layouts out of order, cooldown setups, macros and
// an OrvenUI module list, plus members the reader does not know.
Node retail_capture();
// What the reader must make of it.
veskarn_core::pack::Capture retail_expected();

// A smaller Forever capture (talent trees instead of specialisations), tagged with a character
// name so tests can tell captures apart.
Node forever_capture(std::string_view character);

}  // namespace veskarn_test::captures
