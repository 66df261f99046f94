/*
 * Turns menu ids, tray-host method names, the update state and the outcome of a lock attempt into
 * plain values for a caller to act on, without side effects.
 */
#include "tray.hpp"

namespace veskarn_ui::tray {

Action on_menu(std::string_view id) {
    if (id == "open") return Action::bring_forward;
    if (id == "check") return Action::ask_check;
    if (id == "quit") return Action::quit;
    // Ids without an action, the separator's among them, end here.
    return Action::none;
}

bool brings_forward(std::string_view method) { return method == "Activate"; }

std::string_view tooltip(bool ready) { return ready ? tooltip_ready : tooltip_plain; }

QuitDecision on_quit(bool acquired, bool poisoned) {
    return acquired && !poisoned ? QuitDecision::exit : QuitDecision::busy;
}

}  // namespace veskarn_ui::tray
