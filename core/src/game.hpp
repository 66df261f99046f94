#pragma once

// The three games the program manages, fixed at build time, with their look-ups and the display
// names of class tokens and specialisation ids.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veskarn_core::game {

namespace detail {
inline constexpr std::array<std::string_view, 9> kNineClasses = {
    "WARRIOR", "PALADIN", "HUNTER", "ROGUE", "PRIEST", "SHAMAN", "MAGE", "WARLOCK", "DRUID",
};
inline constexpr std::array<std::string_view, 13> kThirteenClasses = {
    "WARRIOR", "PALADIN", "HUNTER",  "ROGUE", "PRIEST",      "DEATHKNIGHT", "SHAMAN",
    "MAGE",    "WARLOCK", "MONK",    "DRUID", "DEMONHUNTER", "EVOKER",
};
inline constexpr std::array<std::string_view, 1> kForeverCodes = {"wowf"};
inline constexpr std::array<std::string_view, 1> kForeverLabels = {"Forever"};
inline constexpr std::array<std::string_view, 1> kForeverBetaCodes = {"wow_classic_beta"};
inline constexpr std::array<std::string_view, 1> kForeverBetaLabels = {"Forever Beta"};
inline constexpr std::array<std::string_view, 1> kRetailCodes = {"wow"};
inline constexpr std::array<std::string_view, 1> kRetailLabels = {"Retail"};
}  // namespace detail

// One game. Only the three constants below exist; code passes references to them.
struct Game {
    std::string_view id;            // keys per-game settings, memories and page caches
    std::string_view display_name;  // shown to the user
    std::string_view game_key;      // keys the creator's saved pack, kept releases and captured ids
    std::span<const std::string_view> product_codes;   // the launcher's codes, in the order tried
    std::span<const std::string_view> product_labels;  // one label per product code
    std::span<const std::string_view> class_tokens;    // the classes valid in this game, in order
    bool has_specialisations;  // cooldown setups may name a specialisation id (else a talent tree)

    // The game whose content this one uses: Retail for the game key "retail", else Forever.
    const Game& content() const;
    // The class token's display name; a token not in the table comes back unchanged.
    std::string class_name(std::string_view token) const;
    // The specialisation's display name; an id not in the table gives its decimal digits.
    std::string spec_name(std::uint64_t spec_id) const;

    friend bool operator==(const Game& a, const Game& b);
};

// Every game, in game order: Forever, Forever Beta, Retail.
inline constexpr std::array<Game, 3> ALL = {{
    {"forever", "Forever", "forever", detail::kForeverCodes, detail::kForeverLabels, detail::kNineClasses, false},
    {"forever-beta", "Forever Beta", "forever", detail::kForeverBetaCodes, detail::kForeverBetaLabels,
     detail::kNineClasses, false},
    {"retail", "Retail", "retail", detail::kRetailCodes, detail::kRetailLabels, detail::kThirteenClasses, true},
}};
inline constexpr const Game& FOREVER = ALL[0];
inline constexpr const Game& FOREVER_BETA = ALL[1];
inline constexpr const Game& RETAIL = ALL[2];

// The game whose id is exactly the text, or nullptr.
const Game* by_id(std::string_view id);
// The game of a pack's flavour: "forever" or "retail"; nullptr for anything else.
const Game* by_flavor(std::string_view flavor);

}  // namespace veskarn_core::game
