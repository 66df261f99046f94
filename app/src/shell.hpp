#pragma once

// What the command layer asks of the desktop shell: the one main window and the application
// itself. The desktop program implements it over its window toolkit; tests and the command
// harness use recording stand-ins. Every call may come from any thread; the shell hands window
// messages to its event loop.

#include <filesystem>
#include <optional>
#include <string_view>

namespace veskarn_ui {

// What the native folder picker gave back.
struct Picked {
    enum class Kind {
        Cancelled,  // the user closed the picker without a choice
        NotLocal,   // a location that is not a local folder path
        Folder,
    };
    Kind kind = Kind::Cancelled;
    std::filesystem::path folder;  // Kind::Folder only
};

class Shell {
public:
    virtual ~Shell() = default;

    // Window messages to the main window. False when the message could not be handed to the
    // event loop (no such window, the loop is gone); callers that do not care ignore it.
    virtual bool hide() = 0;
    virtual bool show() = 0;
    virtual bool focus() = 0;
    virtual bool unminimise() = 0;
    virtual bool minimise() = 0;
    virtual bool maximise() = 0;
    virtual bool unmaximise() = 0;
    virtual bool begin_drag() = 0;
    // A close request, exactly as from the window's own close button: the shell's window-event
    // handler turns it over to the close policy.
    virtual bool request_close() = 0;
    // Nothing when the shell cannot say.
    virtual std::optional<bool> is_maximised() = 0;

    // Whether a tray icon is shown that can bring a hidden window back (a StatusNotifier host
    // took it). Without one, hiding the window would leave the program out of reach.
    virtual bool has_tray() { return true; }

    // Asks the application to end with the exit code; returns at once.
    virtual void exit(int code) = 0;

    // Shows the native folder picker over the main window and blocks the calling thread (a
    // worker, never the event loop) until the user answers.
    virtual Picked pick_folder(std::string_view title) = 0;
};

// A shell whose window messages all go through one call, for stand-ins that record or report
// them by name ("hide", "show", "focus", "unminimise", "minimise", "maximise", "unmaximise",
// "drag", "close").
class NamedActsShell : public Shell {
public:
    bool hide() override { return act("hide"); }
    bool show() override { return act("show"); }
    bool focus() override { return act("focus"); }
    bool unminimise() override { return act("unminimise"); }
    bool minimise() override { return act("minimise"); }
    bool maximise() override { return act("maximise"); }
    bool unmaximise() override { return act("unmaximise"); }
    bool begin_drag() override { return act("drag"); }
    bool request_close() override { return act("close"); }

protected:
    virtual bool act(std::string_view name) = 0;
};

}  // namespace veskarn_ui
