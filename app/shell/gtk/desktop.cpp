// The GTK layer's public face: start-up, the event loop, and the window messages carried to it
// from any thread. Its parts live one concern per file (see desktop_impl.hpp).

#include <glib-unix.h>

#include <csignal>

#include "desktop_impl.hpp"
#include "linux.hpp"

namespace veskarn_ui::desktop {

namespace {

// Gives other threads a way onto GTK's default main context and puts the public Desktop calls on
// top of it. Window messages are queued with on_loop and do not wait, while the questions go
// through ask_loop and block a caller on another thread until the loop answers. setup has to come
// before run, because a window message answers false as long as Impl has no window. exit stores
// its code on the loop and then quits it, so run can read the code once gtk_main has returned.
const auto process_start = std::chrono::steady_clock::now();

long long since_start_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - process_start)
        .count();
}

}  // namespace

// The task can only be moved, and GLib passes a plain pointer, so it is boxed on the heap. The
// destroy notify, not the callback, frees the box.
void on_loop(Task f) {
    auto* boxed = new Task(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            // One run per task: its captures may have been moved out by then.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<Task*>(data); });
}

bool on_loop_thread() { return g_main_context_is_owner(g_main_context_default()); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" to "aa" turns "aba" into "aaba", continues at 2 and ends with
    // "aabaa". The pattern must not be empty, since an empty one matches everywhere and the loop
    // would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

Desktop::Impl::Impl(Context& c, Hooks h, Options o) : context(c), hooks(std::move(h)), options(std::move(o)) {
    // No trailing slash: install_bridge appends "/index.html" to it, and serve_frame answers for
    // the host localhost alone.
    frame_origin = context.pattern.scheme + "://localhost";
}

void Desktop::Impl::trace(const std::string& line) const {
    if (options.trace_ipc)
        veskarn_platform::linux_os::say("veskarn-ui: [" + std::to_string(since_start_ms()) + " ms] " + line);
}

Desktop::Desktop(Context& context, Hooks hooks, Options options)
    : impl_(std::make_unique<Impl>(context, std::move(hooks), std::move(options))) {}

Desktop::~Desktop() = default;

bool Desktop::setup(std::string& error) {
    // GLib delivers these signals as ordinary callbacks of the main loop, not in signal context,
    // so the hook is free to allocate and call GTK.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            sig,
            [](gpointer self) -> gboolean {
                auto* d = static_cast<Desktop*>(self);
                d->impl_->trace("exit requested");
                // Without a hook the exit goes ahead; a hook that answers false keeps the program
                // running.
                if (!d->impl_->hooks.exit_requested || d->impl_->hooks.exit_requested()) d->exit(0);
                // The source stays installed, so a signal after a refused one asks again.
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    impl_->trace("setup");
    if (!impl_->build_window(error)) return false;
    impl_->trace("window built");
    // A missing session bus does not fail this step: build_tray only starts the connection, and
    // its result arrives later on the loop.
    bool tray = impl_->build_tray(error);
    impl_->trace("tray built");
    return tray;
}

void Desktop::watch_instance(instance::Guard& guard) {
    Impl* impl = impl_.get();
    impl->guard = &guard;
    // The guard answers on its own thread; the window comes forward on the loop.
    guard.on_forward([impl] {
        on_loop([impl] {
            impl->trace("second start: bring forward");
            impl->bring_forward();
        });
    });
}

int Desktop::run() {
    gtk_main();
    return impl_->exit_code;
}

void Desktop::exit(int code) {
    Impl* impl = impl_.get();
    on_loop([impl, code] {
        // The first request wins: exit(0) followed by exit(3) ends with 0, and the loop is quit
        // once.
        if (impl->exiting) return;
        impl->exiting = true;
        impl->exit_code = code;
        gtk_main_quit();
    });
}

// True means the message was handed to the loop, not that the window has changed yet. The variadic
// parameter lets a body hold commas, and the void cast quiets bodies that do not use w.
#define VESKARN_WINDOW_MESSAGE(name, ...)         \
    bool Desktop::name() {                        \
        Impl* impl = impl_.get();                 \
        if (!impl->window) return false;          \
        on_loop([impl] {                          \
            GtkWindow* w = impl->gtk_window();    \
            (void)w;                              \
            __VA_ARGS__;                          \
        });                                       \
        return true;                              \
    }

VESKARN_WINDOW_MESSAGE(hide, gtk_widget_hide(impl->window.get()))
VESKARN_WINDOW_MESSAGE(show, gtk_widget_show_all(impl->window.get()))
VESKARN_WINDOW_MESSAGE(focus, gtk_window_present(w))
VESKARN_WINDOW_MESSAGE(unminimise, gtk_window_deiconify(w))
VESKARN_WINDOW_MESSAGE(minimise, gtk_window_iconify(w))
VESKARN_WINDOW_MESSAGE(maximise, gtk_window_maximize(w))
VESKARN_WINDOW_MESSAGE(unmaximise, gtk_window_unmaximize(w))
VESKARN_WINDOW_MESSAGE(request_close, {
    g_autoptr(GdkEvent) event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(impl->window.get())));  // the event's own
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
})
VESKARN_WINDOW_MESSAGE(begin_drag, {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
        int x = 0, y = 0;
        // The position comes in root window coordinates, which the move drag expects; the 1 is the
        // primary mouse button.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    }
})
#undef VESKARN_WINDOW_MESSAGE

std::optional<bool> Desktop::is_maximised() {
    Impl* impl = impl_.get();
    // Empty stands for "unknown", either without a window or when the loop has not answered within
    // five seconds, so callers must not read it as false.
    if (!impl->window) return std::nullopt;
    return ask_loop<bool>([impl] { return static_cast<bool>(gtk_window_is_maximized(impl->gtk_window())); });
}

std::optional<bool> Desktop::is_visible() {
    Impl* impl = impl_.get();
    if (!impl->window) return std::nullopt;
    // This is the widget's own visible flag: a minimised or covered window still counts as
    // visible.
    return ask_loop<bool>([impl] { return static_cast<bool>(gtk_widget_get_visible(impl->window.get())); });
}

// False until a watcher has accepted the item, and false again when the watcher leaves the bus.
// The flag is atomic, so no trip to the loop is needed.
bool Desktop::has_tray() const { return impl_->tray_shown; }

void Desktop::bring_forward() {
    Impl* impl = impl_.get();
    on_loop([impl] { impl->bring_forward(); });
}

void Desktop::mark_update(bool ready) {
    Impl* impl = impl_.get();
    // Without a default icon the whole call does nothing: tooltip and badge stay as they are too.
    if (!impl->context.default_icon) return;
    // Drawn on the caller's thread, on a copy: the event loop only hands the pixels on.
    auto image = icon::tray_image(*impl->context.default_icon, ready);
    on_loop([impl, ready, image = std::move(image)]() mutable { impl->show_update(ready, std::move(image)); });
}

std::optional<std::string> Desktop::pick_folder(const std::string& title, bool& cancelled) {
    Impl* impl = impl_.get();
    struct Picked {
        // Starts as true, so any response but accept, such as closing the dialog, counts as
        // cancelled.
        bool cancelled = true;
        std::optional<std::string> folder;
    };
    // The final true makes the wait patient: a user may take longer than the usual five seconds to
    // choose.
    auto picked = ask_loop<Picked>(
        [impl, title]() {
            Picked p;
            Owned<GtkFileChooserNative> chooser(
                gtk_file_chooser_native_new(title.c_str(), impl->window ? impl->gtk_window() : nullptr,
                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel"));
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) == GTK_RESPONSE_ACCEPT) {
                p.cancelled = false;
                g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser.get()));
                // An accepted choice without a local path has no name; the caller then sees
                // cancelled false and no folder.
                if (name) p.folder = name;
            }
            return p;
        },
        true);
    cancelled = !picked || picked->cancelled;
    return picked ? picked->folder : std::nullopt;
}

}  // namespace veskarn_ui::desktop
