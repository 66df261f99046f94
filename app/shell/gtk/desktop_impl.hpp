#pragma once

// The inside of the GTK layer, shared by its files: the loop helpers, the owners of GObjects, and
// Desktop::Impl, whose parts live one concern per file: desktop_scheme.cpp (the asset and
// isolation schemes), desktop_bridge.cpp (the IPC bridge), desktop_tray.cpp (the tray icon),
// desktop_window.cpp (the window, its web view and navigation), desktop.cpp (the public face).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridge.hpp"
#include "desktop.hpp"
#include "window_policy.hpp"

namespace veskarn_ui::desktop {

using Task = std::move_only_function<void()>;

// Runs the function on the GTK thread (at once when called there).
void on_loop(Task f);
bool on_loop_thread();

// Runs on the GTK thread and waits for the answer; none when it does not come in time.
template <class T>
std::optional<T> ask_loop(std::function<T()> f, bool patient = false) {
    if (on_loop_thread()) return f();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    on_loop([promise, f = std::move(f)] { promise->set_value(f()); });
    if (patient) future.wait();
    else if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

void replace_all(std::string& text, std::string_view from, std::string_view to);

// A picture of the icon for GTK (a new reference).
GdkPixbuf* pixbuf_of(const icon::Image& image);

// The owner of one reference to a GObject kept beyond a function (locals use g_autoptr).
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// The owner of a top-level window: destroying it lets GTK drop its own reference.
struct DestroyWidget {
    void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};

// The tray's item on the session bus (desktop_tray.cpp).
struct TrayItem;
struct TrayItemDelete {
    void operator()(TrayItem* item) const;
};

// The owner of a GBytes kept beyond a function.
struct UnrefBytes {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

// A call waiting for its answer: the page's number for it. The answer goes into the page as text,
// through its bridge's function called with plain arguments (Impl::settle), so that this process
// makes and keeps no script value for any call: a value made in the context a message came in,
// once the main loop has run, is made in a context the engine has moved on from, and corrupts its
// heap.
class Pending {
public:
    Pending(Desktop::Impl* self, std::string number) : self_(self), number_(std::move(number)) {}
    Pending(Pending&& other) noexcept
        : self_(other.self_), number_(std::exchange(other.number_, {})), arrived_(other.arrived_) {}
    Pending& operator=(Pending&&) = delete;
    // A call dropped unanswered is rejected, on the GTK thread.
    ~Pending();

    Desktop::Impl* self() const { return self_; }
    // Since the message came, for the trace.
    long long waited_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - arrived_)
            .count();
    }
    // The envelope as the call's value (a JSON text), or the shell's plain rejection; on the GTK thread.
    void answer(const std::string& envelope);
    void reject(const std::string& text);

private:
    Desktop::Impl* self_;
    std::string number_;  // empty once answered
    std::chrono::steady_clock::time_point arrived_ = std::chrono::steady_clock::now();
};

struct Desktop::Impl {
    Context& context;
    Hooks hooks;
    Options options;
    std::string frame_origin;  // the isolation scheme's origin
    const std::string main_origin = std::string(asset_scheme) + "://localhost";
    std::unique_ptr<GtkWidget, DestroyWidget> window;
    WebKitWebView* view = nullptr;  // the window's child, owned by it
    // The session bus once reached (never without one): the tray item and the launcher badge.
    Owned<GDBusConnection> bus;
    std::unique_ptr<TrayItem, TrayItemDelete> tray;
    std::atomic<bool> tray_shown{false};  // a StatusNotifier watcher took the item
    std::optional<std::string> badge_label;
    int exit_code = 0;
    bool exiting = false;
    instance::Guard* guard = nullptr;
    // Tooltips wait for the pointer to move (desktop_window.cpp).
    bool tips_held = false;
    // Admission (parsing, base64, decryption) runs on a thread of its own, one message at a time,
    // so a large message never holds the window; the messages waiting for it are bounded in bytes.
    bridge::AdmissionQueue admission;

    Impl(Context& c, Hooks h, Options o);
    void trace(const std::string& line) const;

    // desktop_scheme.cpp
    void register_schemes(WebKitWebContext* web_context);
    void serve_page(WebKitURISchemeRequest* request);
    void serve_frame(WebKitURISchemeRequest* request);

    // desktop_bridge.cpp
    bool install_bridge(WebKitUserContentManager* content, std::string& error);
    void on_message(JSCValue* value);
    void dispatch(Pending pending, std::expected<bridge::Call, bridge::Rejection> admitted);
    void settle(const std::string& number, bool answered, const std::string& text);

    // desktop_tray.cpp
    bool build_tray(std::string& error);
    // `image`: the tray's picture for `ready`, drawn by the caller.
    void show_update(bool ready, icon::Image image);
    void on_tray_item(std::string_view id);

    // desktop_window.cpp
    bool build_window(std::string& error);
    bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    std::optional<Monitor> primary_monitor();
    void bring_forward();
    void hold_tooltips_for_the_pointer();
    // The window's badge label on the desktop's launcher entry (nothing without a session bus).
    void show_badge();
    GtkWindow* gtk_window() const { return GTK_WINDOW(window.get()); }
};

}  // namespace veskarn_ui::desktop
