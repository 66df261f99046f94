#pragma once

// The tray's decisions, without a display: the menu, what an activated item does, which of a
// tray host's calls bring the window forward, and the tooltip for the update state.

#include <array>
#include <string_view>

namespace veskarn_ui::tray {

struct Item {
    std::string_view id;    // empty for the separator
    std::string_view text;
};

inline constexpr std::array<Item, 4> menu = {{
    {"open", "Open Veskarn UI"},
    {"check", "Check for updates"},
    {"", ""},
    {"quit", "Quit"},
}};

inline constexpr std::string_view icon_id = "main";
inline constexpr std::string_view tooltip_plain = "Veskarn UI";
inline constexpr std::string_view tooltip_ready = "Veskarn UI \u00b7 Update ready";

enum class Action { none, bring_forward, ask_check, quit };
Action on_menu(std::string_view id);

// Whether a tray host's call on the item brings the window forward: Activate, the host's left
// click once released. The middle click (SecondaryActivate), the menu, scrolling and anything
// else: no.
bool brings_forward(std::string_view method);

std::string_view tooltip(bool ready);

// What the Quit item and the quit paths do with a tried work lock.
enum class QuitDecision { exit, busy };
// `acquired`: the try got the lock; `poisoned`: it was poisoned. A poisoned lock counts as held.
QuitDecision on_quit(bool acquired, bool poisoned);

}  // namespace veskarn_ui::tray
