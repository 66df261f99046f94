#include "desktop.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "bridge.hpp"
#include "serving.hpp"
#include "tray.hpp"
#include "window_policy.hpp"

namespace veskarn_ui::desktop {

namespace {

const auto process_start = std::chrono::steady_clock::now();

long long since_start_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - process_start)
        .count();
}

// Runs the function on the GTK thread (at once when called there).
void on_loop(std::function<void()> f) {
    auto* boxed = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_loop_thread() { return g_main_context_is_owner(g_main_context_default()); }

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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string base64(const unsigned char* bytes, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

const char* const bridge_script =
#include "bridge.js.inc"
    ;

const char* const freeze_script = "Object.freeze(Object.prototype);";

const char* const drawn_script =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.veskarnTrace.postMessage('drawn')));";

GdkPixbuf* pixbuf_of(const icon::Image& image) {
    auto* copy = new std::vector<std::uint8_t>(image.rgba);
    return gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width * 4), [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        copy);
}

}  // namespace

struct Desktop::Impl {
    Context& context;
    Hooks hooks;
    Options options;
    std::string frame_origin;  // the isolation scheme's origin
    const std::string main_origin = std::string(asset_scheme) + "://localhost";
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppIndicator* indicator = nullptr;
    std::filesystem::path tray_folder;
    int tray_generation = 0;
    std::optional<std::string> badge_label;
    int exit_code = 0;
    bool exiting = false;
    instance::Guard* guard = nullptr;

    Impl(Context& c, Hooks h, Options o) : context(c), hooks(std::move(h)), options(std::move(o)) {
        frame_origin = context.pattern.scheme + "://localhost";
    }

    void trace(const std::string& line) const {
        if (options.trace_ipc) std::fprintf(stderr, "veskarn-ui: [%lld ms] %s\n", since_start_ms(), line.c_str());
    }

    // ---- asset schemes ----

    static void finish(WebKitURISchemeRequest* request, std::string body, const std::string& type,
                       const std::string& policy) {
        auto* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static void missing(WebKitURISchemeRequest* request) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    void serve_page(WebKitURISchemeRequest* request) {
        auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
        if (!url || url->host != "localhost") return missing(request);
        std::string path = url->path.substr(0, url->path.find_first_of("?#"));
        auto body = context.main_assets.get(path);
        if (!body) return missing(request);
        finish(request, std::move(*body), serving::content_type(path),
               serving::main_page_policy(context.content_policy, context.main_assets, path, frame_origin));
    }

    void serve_frame(WebKitURISchemeRequest* request) {
        auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
        if (!url || url->host != "localhost") return missing(request);
        std::string path = url->path.substr(0, url->path.find_first_of("?#"));
        auto body = context.pattern.frame.get(path);
        if (!body) return missing(request);
        std::string policy = "default-src 'none'";
        if (path == "/index.html" || path == "index.html") {
            unsigned char nonce_bytes[16];
            randombytes_buf(nonce_bytes, sizeof nonce_bytes);
            std::string nonce = base64(nonce_bytes, sizeof nonce_bytes);
            replace_all(*body, "__VESKARN_NONCE__", nonce);
            replace_all(*body, "__VESKARN_MAIN_ORIGIN__", main_origin);
            replace_all(*body, "__VESKARN_FRAME_KEY__",
                        base64(context.pattern.cipher_key.data(), context.pattern.cipher_key.size()));
            policy = serving::frame_policy(context.pattern.frame, path, nonce, main_origin);
            sodium_memzero(nonce_bytes, sizeof nonce_bytes);
        }
        finish(request, std::move(*body), serving::content_type(path), policy);
    }

    // ---- the IPC bridge ----

    // One script context for every reply value, made once and kept: a virtual machine per reply
    // costs time and its teardown races the web engine's allocator.
    JSCContext* replies = nullptr;

    void reply_with(WebKitScriptMessageReply* reply, const std::string& envelope) {
        if (!replies) replies = jsc_context_new();
        JSCValue* v = jsc_value_new_string(replies, envelope.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }

    void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        char* text = jsc_value_to_json(value, 0);
        std::string message = text ? text : "";
        g_free(text);
        const char* uri = webkit_web_view_get_uri(view);
        auto admitted = bridge::admit(message, uri ? uri : "", "main", context.permissions, context.pattern.cipher_key);
        if (!admitted) {
            auto command = veskarn_core::json::parse_with(message, 8 * 1024 * 1024, 16);
            std::string name = "?";
            if (command && command->get("cmd") && command->get("cmd")->as_str()) name = *command->get("cmd")->as_str();
            trace("ipc " + name + " rejected: " + admitted.error().text);
            webkit_script_message_reply_return_error_message(reply, admitted.error().text.c_str());
            return;
        }
        auto args = veskarn_core::json::parse_with(admitted->args, 8 * 1024 * 1024, 64);
        std::string name = admitted->command;
        webkit_script_message_reply_ref(reply);
        Impl* self = this;
        Resolve resolve = [self, reply, name](AnswerKind kind, std::string body) {
            on_loop([self, reply, name, kind, body = std::move(body)] {
                switch (kind) {
                    case AnswerKind::ok: {
                        self->trace("ipc " + name + " ok");
                        self->reply_with(reply, bridge::answer(body));
                        break;
                    }
                    case AnswerKind::refused: {
                        auto refusal = veskarn_core::json::parse(body);
                        std::string code = "?";
                        if (refusal && refusal->get("code") && refusal->get("code")->as_str())
                            code = *refusal->get("code")->as_str();
                        self->trace("ipc " + name + " refused " + code);
                        self->reply_with(reply, bridge::refusal(body));
                        break;
                    }
                    case AnswerKind::rejected:
                        self->trace("ipc " + name + " rejected: " + body);
                        webkit_script_message_reply_return_error_message(reply, body.c_str());
                        break;
                }
                webkit_script_message_reply_unref(reply);
            });
        };
        bool taken = hooks.invoke && hooks.invoke(name, args ? std::move(*args) : veskarn_core::json::Object{}, resolve);
        if (!taken) resolve(AnswerKind::rejected, "command " + name + " not found");
    }

    // ---- navigation ----

    bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string address = uri ? uri : "";
        auto url = parse_url(address);
        // The isolation frame lives on a scheme of its own, inside the page.
        if (url && url->scheme == context.pattern.scheme && url->host == "localhost" &&
            !webkit_navigation_action_is_redirect(action)) {
            webkit_policy_decision_use(decision);
            return true;
        }
        if (!url || !may_navigate(*url, std::nullopt)) {
            trace("navigation refused: " + address);
            webkit_policy_decision_ignore(decision);
            return true;
        }
        if (url->scheme != asset_scheme) {
            // The asset host over http(s) is never resolved: the same page comes from the scheme.
            webkit_policy_decision_ignore(decision);
            std::string own = std::string(asset_scheme) + "://localhost" + url->path;
            webkit_web_view_load_uri(view, own.c_str());
            return true;
        }
        webkit_policy_decision_use(decision);
        return true;
    }

    // ---- tray ----

    std::string write_tray_icon(bool ready) {
        if (tray_folder.empty()) return {};
        auto image = icon::tray_image(*context.default_icon, ready);
        // A new name each time: the indicator host caches images by name.
        std::string name = "veskarn-ui-tray-" + std::to_string(++tray_generation);
        auto path = tray_folder / (name + ".png");
        GdkPixbuf* pixbuf = pixbuf_of(image);
        GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, 64, 64, GDK_INTERP_BILINEAR);
        bool ok = gdk_pixbuf_save(small, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(small);
        g_object_unref(pixbuf);
        if (tray_generation > 2) {
            std::error_code ec;
            std::filesystem::remove(tray_folder / ("veskarn-ui-tray-" + std::to_string(tray_generation - 2) + ".png"), ec);
        }
        return ok ? name : std::string();
    }

    bool build_tray(std::string& error) {
        // One folder for the tray's pictures, kept by the single running program and emptied
        // at each start (the indicator host reads the icon from a file).
        const char* runtime = g_get_user_runtime_dir();
        std::filesystem::path folder =
            std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / (context.identifier + ".tray");
        ::mkdir(folder.c_str(), 0700);
        struct stat st;
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
            (st.st_mode & 077) == 0) {
            tray_folder = folder;
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
                if (entry.path().extension() == ".png") std::filesystem::remove(entry.path(), ec);
        }
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : tray::menu) {
            GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                                : gtk_menu_item_new_with_label(std::string(item.text).c_str());
            if (!widget) {
                error = "the tray menu cannot be built";
                return false;
            }
            if (!item.id.empty()) {
                g_object_set_data_full(G_OBJECT(widget), "veskarn-id", g_strdup(std::string(item.id).c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                                     auto* impl = static_cast<Impl*>(self);
                                     const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "veskarn-id"));
                                     impl->on_tray_item(id ? id : "");
                                 }),
                                 this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        gtk_widget_show_all(menu);
        std::string name = write_tray_icon(false);
        indicator = app_indicator_new_with_path(std::string(tray::icon_id).c_str(), name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_folder.c_str());
        if (!indicator) {
            error = "the tray icon cannot be built";
            return false;
        }
        app_indicator_set_title(indicator, std::string(tray::tooltip_plain).c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        // The indicator's own activation (a middle click) stands for the left click elsewhere.
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        if (children) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(children->data));
        g_list_free(children);
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        return true;
    }

    void on_tray_item(std::string_view id) {
        switch (tray::on_menu(id)) {
            case tray::Action::bring_forward: bring_forward(); break;
            case tray::Action::ask_check:
                if (hooks.tray_check) hooks.tray_check();
                else bring_forward();
                break;
            case tray::Action::quit:
                if (hooks.tray_quit) hooks.tray_quit();
                break;
            case tray::Action::none: break;
        }
    }

    void bring_forward() {
        if (!window) return;
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
    }

    // ---- the window ----

    std::optional<Monitor> primary_monitor() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // X servers without a primary output (Xvfb) report none; their first one holds the desktop.
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        int scale = gdk_monitor_get_scale_factor(monitor);
        if (scale <= 0) scale = 1;
        return Monitor{static_cast<std::uint32_t>(geometry.width * scale),
                       static_cast<std::uint32_t>(geometry.height * scale), static_cast<double>(scale)};
    }

    bool build_window(std::string& error) {
        WebKitWebContext* web_context = nullptr;
        if (options.data_folder) {
            std::filesystem::path base = *options.data_folder;
            WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
                "base-data-directory", (base / "webview").c_str(), "base-cache-directory",
                (base / "webview-cache").c_str(), nullptr);
            web_context = webkit_web_context_new_with_website_data_manager(data);
            g_object_unref(data);
        } else {
            web_context = webkit_web_context_new_ephemeral();
        }
        webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        for (const std::string& scheme : {std::string(asset_scheme), context.pattern.scheme}) {
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        }
        webkit_web_context_register_uri_scheme(
            web_context, std::string(asset_scheme).c_str(),
            [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_page(r); }, this, nullptr);
        webkit_web_context_register_uri_scheme(
            web_context, context.pattern.scheme.c_str(),
            [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_frame(r); }, this, nullptr);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        std::string bridge = bridge_script;
        replace_all(bridge, "__VESKARN_FRAME_ADDRESS__", frame_origin + "/index.html");
        auto add_script = [&](const std::string& source) {
            WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        };
        add_script(bridge);
        if (context.freeze_prototype) add_script(freeze_script);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                content, std::string(bridge::handler_name).c_str(), nullptr)) {
            error = "the IPC handler cannot be registered";
            return false;
        }
        g_signal_connect(content, "script-message-with-reply-received::veskarn",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) -> gboolean {
                             static_cast<Impl*>(self)->on_message(value, reply);
                             return TRUE;
                         }),
                         this);
        if (options.trace_ipc) {
            add_script(drawn_script);
            webkit_user_content_manager_register_script_message_handler(content, "veskarnTrace");
            g_signal_connect(content, "script-message-received::veskarnTrace",
                             G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
                                 static_cast<Impl*>(self)->trace("drawn");
                             }),
                             this);
        }

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, nullptr));
        g_object_unref(content);
        g_object_unref(web_context);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                        gpointer self) -> gboolean { return static_cast<Impl*>(self)->decide(d, t); }),
                         this);
        g_signal_connect(view, "create",
                         G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                         nullptr);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), context.product_name.c_str());
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        Size size = opening_size(primary_monitor());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(size.width), static_cast<int>(size.height));
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(min_width);
        hints.min_height = static_cast<int>(min_height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (context.default_icon) {
            GdkPixbuf* pixbuf = pixbuf_of(*context.default_icon);
            gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
            g_object_unref(pixbuf);
        }
        gtk_window_set_focus_on_map(GTK_WINDOW(window), !options.reopened);
        gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* impl = static_cast<Impl*>(self);
                             if (impl->hooks.close_requested) impl->hooks.close_requested();
                             return TRUE;  // the close policy decides; the window never closes itself
                         }),
                         this);
        webkit_web_view_load_uri(view, std::string(start_address).c_str());
        if (options.reopened) {
            gtk_widget_realize(window);
            gtk_widget_show(GTK_WIDGET(view));
        } else {
            gtk_widget_show_all(window);
            gtk_window_present(GTK_WINDOW(window));
        }
        return true;
    }
};

Desktop::Desktop(Context& context, Hooks hooks, Options options)
    : impl_(std::make_unique<Impl>(context, std::move(hooks), std::move(options))) {}

Desktop::~Desktop() = default;

bool Desktop::setup(std::string& error) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            sig,
            [](gpointer self) -> gboolean {
                auto* d = static_cast<Desktop*>(self);
                d->impl_->trace("exit requested");
                if (!d->impl_->hooks.exit_requested || d->impl_->hooks.exit_requested()) d->exit(0);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    impl_->trace("setup");
    if (!impl_->build_window(error)) return false;
    impl_->trace("window built");
    bool tray = impl_->build_tray(error);
    impl_->trace("tray built");
    return tray;
}

void Desktop::watch_instance(instance::Guard& guard) {
    impl_->guard = &guard;
    if (guard.listen_fd() < 0) return;
    g_unix_fd_add(
        guard.listen_fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
            auto* impl = static_cast<Impl*>(self);
            if (impl->guard && impl->guard->accept_one()) {
                impl->trace("second start: bring forward");
                impl->bring_forward();
            }
            return impl->guard && impl->guard->listen_fd() >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        impl_.get());
}

int Desktop::run() {
    gtk_main();
    return impl_->exit_code;
}

void Desktop::exit(int code) {
    Impl* impl = impl_.get();
    on_loop([impl, code] {
        if (impl->exiting) return;
        impl->exiting = true;
        impl->exit_code = code;
        gtk_main_quit();
    });
}

#define VESKARN_WINDOW_MESSAGE(name, ...)           \
    bool Desktop::name() {                          \
        Impl* impl = impl_.get();                   \
        if (!impl->window) return false;            \
        on_loop([impl] {                            \
            GtkWindow* w = GTK_WINDOW(impl->window); \
            (void)w;                                \
            __VA_ARGS__;                            \
        });                                         \
        return true;                                \
    }

VESKARN_WINDOW_MESSAGE(hide, gtk_widget_hide(impl->window))
VESKARN_WINDOW_MESSAGE(show, gtk_widget_show_all(impl->window))
VESKARN_WINDOW_MESSAGE(focus, gtk_window_present(w))
VESKARN_WINDOW_MESSAGE(unminimise, gtk_window_deiconify(w))
VESKARN_WINDOW_MESSAGE(minimise, gtk_window_iconify(w))
VESKARN_WINDOW_MESSAGE(maximise, gtk_window_maximize(w))
VESKARN_WINDOW_MESSAGE(unmaximise, gtk_window_unmaximize(w))
VESKARN_WINDOW_MESSAGE(request_close, {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(impl->window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
})
VESKARN_WINDOW_MESSAGE(begin_drag, {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    }
})
#undef VESKARN_WINDOW_MESSAGE

std::optional<bool> Desktop::is_maximised() {
    Impl* impl = impl_.get();
    if (!impl->window) return std::nullopt;
    return ask_loop<bool>([impl] { return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(impl->window))); });
}

std::optional<bool> Desktop::is_visible() {
    Impl* impl = impl_.get();
    if (!impl->window) return std::nullopt;
    return ask_loop<bool>([impl] { return static_cast<bool>(gtk_widget_get_visible(impl->window)); });
}

void Desktop::bring_forward() {
    Impl* impl = impl_.get();
    on_loop([impl] { impl->bring_forward(); });
}

void Desktop::mark_update(bool ready) {
    Impl* impl = impl_.get();
    if (!impl->context.default_icon) return;
    on_loop([impl, ready] {
        if (impl->indicator) {
            std::string name = impl->write_tray_icon(ready);
            if (!name.empty()) app_indicator_set_icon_full(impl->indicator, name.c_str(), std::string(tray::tooltip(ready)).c_str());
            app_indicator_set_title(impl->indicator, std::string(tray::tooltip(ready)).c_str());
        }
        // Linux desktops show no badge on the window; the label is kept for whoever asks.
        impl->badge_label = ready ? std::optional<std::string>("1") : std::nullopt;
    });
}

std::optional<std::string> Desktop::pick_folder(const std::string& title, bool& cancelled) {
    Impl* impl = impl_.get();
    struct Picked {
        bool cancelled = true;
        std::optional<std::string> folder;
    };
    auto picked = ask_loop<Picked>([impl, title]() {
        Picked p;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), impl->window ? GTK_WINDOW(impl->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            "_Choose", "_Cancel");
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            p.cancelled = false;
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            if (name) p.folder = name;
            g_free(name);
        }
        g_object_unref(chooser);
        return p;
    }, true);
    cancelled = !picked || picked->cancelled;
    return picked ? picked->folder : std::nullopt;
}

}  // namespace veskarn_ui::desktop
