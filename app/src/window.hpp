#pragma once

// The close policy: closing keeps the program in the tray, quits it, or asks; quitting never cuts
// running work in half. Questions that arise outside the page wait in WindowMemory until the page
// takes them with window_asks.

#include "memory.hpp"

#include <atomic>
#include <expected>
#include <optional>
#include <string_view>

namespace veskarn_ui {
class Core;
struct RefusalView;
}

namespace veskarn_ui::window {

inline constexpr std::string_view ask_close = "close";
inline constexpr std::string_view ask_quit_busy = "quit_busy";
inline constexpr std::string_view ask_check = "check";

struct WindowMemory {
    commands::Cell<std::optional<std::string_view>> question;
    // Whether a quit already waits for the work lock: one waiter however often it is asked.
    std::atomic<bool> quit_waiting{false};
};

// Answers "ask", "hidden", "quitting" or "busy".
std::string_view close(Core& core);
// The main window's own close button (the shell has prevented the close).
void close_requested(Core& core);
// An exit request of the event loop that carries no exit code: true lets it go ahead, false
// prevents it (the window comes forward and the page is asked).
bool exit_requested(Core& core);
// The tray's Quit item.
void tray_quit(Core& core);
std::expected<std::string_view, RefusalView> window_close_choose(Core& core, std::string_view choice, bool remember);
std::expected<void, RefusalView> on_close_set(Core& core, std::string_view choice);
void quit_when_done(Core& core);
void hide(Core& core);
void bring_forward(Core& core);
std::optional<std::string_view> window_asks(Core& core);
void ask(Core& core, std::string_view question);

}  // namespace veskarn_ui::window
