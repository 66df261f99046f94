/*
 * Decides what becomes of the program when its window is closed or an exit is asked for: it is
 * hidden, ended, or the page is asked. Every way to end it goes through the work lock, which is
 * then kept until the process is gone, so running work and a quit exclude each other. close
 * answers with a word, and close_requested turns the words that need the user into a stored
 * question.
 */
#include "window.hpp"

#include "commands.hpp"
#include "core.hpp"
#include "settings.hpp"

#include <thread>

namespace veskarn_ui::window {

namespace settings = veskarn_core::settings;

namespace {

// Tries the work lock for a quit: free, the program is asked to end and the lock stays held until
// it does, so no work can start in between; held by work (or left poisoned), false.
bool quit_if_free(Core& core) {
    auto held = core.addons->work.try_take();
    if (!held) return false;
    if (core.shell) core.shell->exit(0);
    std::move(*held).keep_until_exit();
    return true;
}

}  // namespace

void hide(Core& core) {
    if (core.shell) (void)core.shell->hide();
}

namespace {

// "Keep running": into the tray; with no tray to come back from, minimised, so the program can
// always be reached.
void keep_running(Core& core) {
    if (core.shell && !core.shell->has_tray()) {
        (void)core.shell->minimise();
        return;
    }
    hide(core);
}

}  // namespace

void bring_forward(Core& core) {
    if (!core.shell) return;
    (void)core.shell->unminimise();
    (void)core.shell->show();
    (void)core.shell->focus();
}

void ask(Core& core, std::string_view question) { core.window.question.set(question); }

std::optional<std::string_view> window_asks(Core& core) { return core.window.question.take(); }

// A missing data folder and a choice never saved both come out as "ask". After "ask" and "busy"
// nothing has been done to the window.
std::string_view close(Core& core) {
    const auto data = core.data_folder();
    if (!data) return "ask";
    const auto choice = settings::on_close(*data);
    if (!choice) return "ask";
    if (*choice == settings::OnClose::Keep) {
        keep_running(core);
        return "hidden";
    }
    return quit_if_free(core) ? "quitting" : "busy";
}

void close_requested(Core& core) {
    const auto word = close(core);
    if (word == "busy") ask(core, ask_quit_busy);
    else if (word == "ask") ask(core, ask_close);
}

// Takes the lock itself instead of calling quit_if_free, because the exit is already under way:
// true lets it go on, and the shell need not be asked again.
bool exit_requested(Core& core) {
    auto held = core.addons->work.try_take();
    if (held) {
        std::move(*held).keep_until_exit();
        return true;
    }
    bring_forward(core);
    ask(core, ask_quit_busy);
    return false;
}

void tray_quit(Core& core) {
    if (quit_if_free(core)) return;
    bring_forward(core);
    ask(core, ask_quit_busy);
}

namespace {

std::optional<settings::OnClose> choice_of(std::string_view choice) {
    if (choice == "keep") return settings::OnClose::Keep;
    if (choice == "quit") return settings::OnClose::Quit;
    return std::nullopt;
}

std::expected<void, RefusalView> save_choice(Core& core, settings::OnClose choice) {
    const auto data = core.data_folder();
    if (!data) return std::unexpected(RefusalView::internal());
    if (!settings::remember_on_close(*data, choice)) return std::unexpected(RefusalView::internal());
    return {};
}

}  // namespace

// The choice is saved before it is acted on. A failed save therefore leaves the window as it was,
// and a quit answered with "busy" is still remembered.
std::expected<std::string_view, RefusalView> window_close_choose(Core& core, std::string_view choice, bool remember) {
    const auto c = choice_of(choice);
    if (!c) return std::unexpected(RefusalView::invalid_request());
    if (remember)
        if (auto saved = save_choice(core, *c); !saved) return std::unexpected(saved.error());
    if (*c == settings::OnClose::Keep) {
        keep_running(core);
        return "hidden";
    }
    return quit_if_free(core) ? std::string_view("quitting") : std::string_view("busy");
}

std::expected<void, RefusalView> on_close_set(Core& core, std::string_view choice) {
    const auto c = choice_of(choice);
    if (!c) return std::unexpected(RefusalView::invalid_request());
    return save_choice(core, *c);
}

void quit_when_done(Core& core) {
    hide(core);
    // exchange reads and sets in one step, so of two calls at the same moment only one goes on to
    // start the thread.
    if (core.window.quit_waiting.exchange(true)) return;
    // The thread is detached and may wait long after the caller returned; its own shared pointer
    // keeps Core alive until then.
    std::thread([core = core.shared_from_this()] {
        auto held = core->addons->work.wait();
        if (core->shell) core->shell->exit(0);
        std::move(held).keep_until_exit();
    }).detach();
}

}  // namespace veskarn_ui::window
