// The window "main": its web view over the two schemes and the bridge, its size, where it may
// navigate, bringing it forward, and its badge.

#include "desktop_impl.hpp"

namespace veskarn_ui::desktop {

GdkPixbuf* pixbuf_of(const icon::Image& image) {
    auto* copy = new std::vector<std::uint8_t>(image.rgba);
    return gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width * 4), [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        copy);
}

bool Desktop::Impl::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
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

void Desktop::Impl::bring_forward() {
    if (!window) return;
    gtk_window_deiconify(gtk_window());
    gtk_widget_show_all(window.get());
    gtk_window_present(gtk_window());
}

// The web view shows the words its engine found at the pointer's last move. When the page changes
// under a still pointer, the words of what was there stay up until it moves again: the game's name
// over the menu its button opened (a hair of movement while the button is down asks for them
// again), Close over the window brought back where it was closed. So after a press, and each time
// the window is mapped, no tooltip shows until the pointer moves with no button down, which makes
// the engine look again at what is under it.
void Desktop::Impl::hold_tooltips_for_the_pointer() {
    tips_held = true;
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(view));  // takes down one already up
}

// Linux desktops show no badge on a window; their launchers (KDE Plasma's task manager, Dash to
// Dock, Plank) show a count on the program's entry, announced on the session bus for its
// .desktop file. The label is "1" when an update is ready: a count of 1 shown, else none shown.
void Desktop::Impl::show_badge() {
    if (!bus) return;
    const std::string entry = "application://" + context.package.package_name + ".desktop";
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (badge_label) g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(1));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(badge_label.has_value()));
    const std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(entry.c_str()));
    g_dbus_connection_emit_signal(bus.get(), nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", entry.c_str(), &properties), nullptr);
}

std::optional<Monitor> Desktop::Impl::primary_monitor() {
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
    return Monitor{static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale),
                   static_cast<double>(scale)};
}

bool Desktop::Impl::build_window(std::string& error) {
    g_autoptr(WebKitWebContext) web_context = nullptr;
    if (options.data_folder) {
        std::filesystem::path base = *options.data_folder;
        g_autoptr(WebKitWebsiteDataManager) data =
            webkit_website_data_manager_new("base-data-directory", (base / "webview").c_str(), "base-cache-directory",
                                            (base / "webview-cache").c_str(), nullptr);
        web_context = webkit_web_context_new_with_website_data_manager(data);
    } else {
        web_context = webkit_web_context_new_ephemeral();
    }
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_schemes(web_context);

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    if (!install_bridge(content, error)) return false;

    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer self) -> gboolean { return static_cast<Impl*>(self)->decide(d, t); }),
                     this);
    g_signal_connect(view, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer self) -> gboolean {
                         if (!static_cast<Impl*>(self)->tips_held) return FALSE;
                         g_signal_stop_emission_by_name(widget, "query-tooltip");  // the engine is not asked
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<Impl*>(self)->hold_tooltips_for_the_pointer();
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventMotion* motion, gpointer self) -> gboolean {
                         constexpr auto buttons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK |
                                                  GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
                         if (!(motion->state & buttons)) static_cast<Impl*>(self)->tips_held = false;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);

    window.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(gtk_window(), context.product_name.c_str());
    gtk_window_set_decorated(gtk_window(), FALSE);
    gtk_window_set_position(gtk_window(), GTK_WIN_POS_CENTER);
    Size size = opening_size(primary_monitor());
    gtk_window_set_default_size(gtk_window(), static_cast<int>(size.width), static_cast<int>(size.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(min_width);
    hints.min_height = static_cast<int>(min_height);
    gtk_window_set_geometry_hints(gtk_window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (context.default_icon) {
        g_autoptr(GdkPixbuf) pixbuf = pixbuf_of(*context.default_icon);
        gtk_window_set_icon(gtk_window(), pixbuf);
    }
    gtk_window_set_focus_on_map(gtk_window(), !options.reopened);
    gtk_window_set_accept_focus(gtk_window(), TRUE);
    gtk_container_add(GTK_CONTAINER(window.get()), GTK_WIDGET(view));
    g_signal_connect(window.get(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* impl = static_cast<Impl*>(self);
                         if (impl->hooks.close_requested) impl->hooks.close_requested();
                         return TRUE;  // the close policy decides; the window never closes itself
                     }),
                     this);
    g_signal_connect(window.get(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<Impl*>(self)->hold_tooltips_for_the_pointer();
                         return FALSE;
                     }),
                     this);
    webkit_web_view_load_uri(view, std::string(start_address).c_str());
    if (options.reopened) {
        gtk_widget_realize(window.get());
        gtk_widget_show(GTK_WIDGET(view));
    } else {
        gtk_widget_show_all(window.get());
        gtk_window_present(gtk_window());
    }
    return true;
}

}  // namespace veskarn_ui::desktop
