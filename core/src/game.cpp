/*
 * Answers look-ups on the fixed set of games: a game by its id or by a pack's flavour, and display
 * names for class tokens and specialisation ids. The name tables are scanned from the top, and a
 * miss hands the input back as text. Pointers and references returned refer to elements of ALL,
 * which lasts for the whole run, so callers must not free them.
 */
#include "game.hpp"

#include <algorithm>
#include <utility>

namespace veskarn_core::game {

namespace {

constexpr std::pair<std::string_view, std::string_view> kClassNames[] = {
    {"WARRIOR", "Warrior"}, {"PALADIN", "Paladin"},          {"HUNTER", "Hunter"}, {"ROGUE", "Rogue"},
    {"PRIEST", "Priest"},   {"DEATHKNIGHT", "Death Knight"}, {"SHAMAN", "Shaman"}, {"MAGE", "Mage"},
    {"WARLOCK", "Warlock"}, {"MONK", "Monk"},                {"DRUID", "Druid"},   {"DEMONHUNTER", "Demon Hunter"},
    {"EVOKER", "Evoker"},
};

// Names repeat across ids, such as Holy for 65 and 257, so a name cannot be turned back into an
// id.
constexpr std::pair<std::uint64_t, std::string_view> kSpecNames[] = {
    {71, "Arms"},           {72, "Fury"},          {73, "Protection"},     {65, "Holy"},
    {66, "Protection"},     {70, "Retribution"},   {253, "Beast Mastery"}, {254, "Marksmanship"},
    {255, "Survival"},      {259, "Assassination"}, {260, "Outlaw"},       {261, "Subtlety"},
    {256, "Discipline"},    {257, "Holy"},         {258, "Shadow"},        {250, "Blood"},
    {251, "Frost"},         {252, "Unholy"},       {262, "Elemental"},     {263, "Enhancement"},
    {264, "Restoration"},   {62, "Arcane"},        {63, "Fire"},           {64, "Frost"},
    {265, "Affliction"},    {266, "Demonology"},   {267, "Destruction"},   {268, "Brewmaster"},
    {270, "Mistweaver"},    {269, "Windwalker"},   {102, "Balance"},       {103, "Feral"},
    {104, "Guardian"},      {105, "Restoration"},  {577, "Havoc"},         {581, "Vengeance"},
    {1480, "Devourer"},     {1467, "Devastation"}, {1468, "Preservation"}, {1473, "Augmentation"},
};

}  // namespace

// Forever Beta has the game key "forever", so this gives FOREVER for it, not the beta itself.
const Game& Game::content() const { return game_key == "retail" ? RETAIL : FOREVER; }

std::string Game::class_name(std::string_view token) const {
    for (const auto& [t, name] : kClassNames)
        if (t == token) return std::string(name);
    return std::string(token);
}

std::string Game::spec_name(std::uint64_t spec_id) const {
    for (const auto& [id, name] : kSpecNames)
        if (id == spec_id) return std::string(name);
    return std::to_string(spec_id);
}

// Spans have no equality of their own, so their elements are compared; a copy of a game equals its
// original.
bool operator==(const Game& a, const Game& b) {
    return a.id == b.id && a.display_name == b.display_name && a.game_key == b.game_key &&
           std::ranges::equal(a.product_codes, b.product_codes) &&
           std::ranges::equal(a.product_labels, b.product_labels) &&
           std::ranges::equal(a.class_tokens, b.class_tokens) && a.has_specialisations == b.has_specialisations;
}

const Game* by_id(std::string_view id) {
    for (const Game& g : ALL)
        if (g.id == id) return &g;
    return nullptr;
}

// Forever Beta cannot come from here: "forever-beta" gives nullptr, though by_id finds it.
const Game* by_flavor(std::string_view flavor) {
    if (flavor == "forever") return &FOREVER;
    if (flavor == "retail") return &RETAIL;
    return nullptr;
}

}  // namespace veskarn_core::game
