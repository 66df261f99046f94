#pragma once

// The GTK 3 + WebKitGTK layer of the desktop program: the one window "main" with its web view,
// the asset and isolation schemes, the IPC bridge, the tray icon and the event loop. It decides
// nothing itself: the rules come from the shell's plain functions, the answers from the command
// layer through the hooks main gives it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context.hpp"
#include "icon.hpp"
#include "instance.hpp"
#include "json.hpp"

namespace veskarn_ui::desktop {

// How a command call ended, as the bridge forwards it.
enum class AnswerKind { Ok, Refused, Rejected };
using Resolve = std::function<void(AnswerKind, std::string)>;

// What the command layer supplies. Every hook runs on the GTK thread.
struct Hooks {
    // Dispatches one admitted call; resolve may be called later from any thread, exactly once.
    // False, without resolving, when the name is no command.
    std::function<bool(std::string name, veskarn_core::json::Value args, Resolve resolve)> invoke;
    // The window's own close button, after the shell prevented the close.
    std::function<void()> close_requested;
    // An exit request without a code (a signal, the session ending): true lets it go ahead.
    std::function<bool()> exit_requested;
    // The tray's items.
    std::function<void()> tray_check;
    std::function<void()> tray_quit;
};

struct Options {
    bool reopened = false;                   // start hidden and unfocused
    std::optional<std::string> data_folder;  // the web view's storage lives under it
    bool trace_ipc = false;                  // one line per call on standard error (tests)
    std::string page_script;                 // tests only: a script added to the page after its own
};

class Desktop {
public:
    Desktop(Context& context, Hooks hooks, Options options);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The setup step: builds the window and the tray. False with a message on failure.
    bool setup(std::string& error);
    // Watches the single-instance socket: a second start brings the window forward.
    void watch_instance(instance::Guard& guard);
    // Runs the event loop until exit() was asked for; answers the exit code.
    int run();

    // Window messages; each may be called from any thread and is carried to the event loop.
    bool hide();
    bool show();
    bool focus();
    bool unminimise();
    bool minimise();
    bool maximise();
    bool unmaximise();
    bool begin_drag();
    bool request_close();
    std::optional<bool> is_maximised();
    std::optional<bool> is_visible();
    void exit(int code);
    void bring_forward();
    // Whether a tray host shows the icon (from any thread).
    bool has_tray() const;
    // The tray image, tooltip and window badge label for the update state.
    void mark_update(bool ready);
    // Runs a folder picker over the window on the event loop and waits for it (not on the loop).
    std::optional<std::string> pick_folder(const std::string& title, bool& cancelled);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace veskarn_ui::desktop
