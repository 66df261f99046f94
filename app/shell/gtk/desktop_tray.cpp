// The tray icon: a StatusNotifier item of the program's own on the session bus, its menu through
// the dbusmenu protocol the tray hosts read, the update state it shows, and whether a host's
// watcher has taken it. A left click reaches the item as Activate, which brings the window forward;
// a middle click (SecondaryActivate) does nothing.

#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include "desktop_impl.hpp"
#include "tray.hpp"

namespace veskarn_ui::desktop {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* node) const { g_dbus_node_info_unref(node); }
};

// A menu widget held by us: destroyed (GTK drops its own references), then our reference let go.
struct SunkWidget {
    void operator()(GtkWidget* widget) const {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
};

bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

struct TrayItem {
    explicit TrayItem(Desktop::Impl& i) : impl(i) {}
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;
    ~TrayItem();

    Desktop::Impl& impl;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node;
    Owned<DbusmenuMenuitem> menu;                  // the root of the menu the hosts read
    std::unique_ptr<GtkWidget, SunkWidget> popup;  // the same menu, for a host that asks the item to show it
    Owned<GCancellable> cancel{g_cancellable_new()};
    Owned<DbusmenuServer> server;
    std::string name;  // the well-known name the item registers under
    guint object = 0, owner = 0, watch = 0;
    bool named = false, watched = false;
    // The picture as sent (ARGB), empty without a default window icon, and the tooltip.
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    std::string tooltip = std::string(tray::tooltip_plain);

    bool build_menu();
    void on_bus(GDBusConnection* bus);
    void register_with_watcher();
    void show(const icon::Image& image, std::string_view text);
    void emit(const char* signal);
    GVariant* property(const char* name);
    void call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
};

void TrayItemDelete::operator()(TrayItem* item) const { delete item; }

TrayItem::~TrayItem() {
    g_cancellable_cancel(cancel.get());
    if (watch) g_bus_unwatch_name(watch);
    if (owner) g_bus_unown_name(owner);
    if (object && impl.bus) g_dbus_connection_unregister_object(impl.bus.get(), object);
}

bool TrayItem::build_menu() {
    menu.reset(dbusmenu_menuitem_new());
    GtkWidget* gtk_menu = gtk_menu_new();
    if (!menu || !gtk_menu) return false;
    popup.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu)));
    for (const auto& item : tray::menu) {
        const std::string id(item.id), text(item.text);
        Owned<DbusmenuMenuitem> owned(dbusmenu_menuitem_new());
        DbusmenuMenuitem* entry = owned.get();
        GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(text.c_str());
        if (!entry || !widget) return false;
        gtk_menu_shell_append(GTK_MENU_SHELL(popup.get()), widget);
        if (item.id.empty()) {
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            // Enabled and without a shortcut, the protocol's defaults: neither is sent.
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
            g_object_set_data_full(G_OBJECT(entry), "veskarn-id", g_strdup(id.c_str()), g_free);
            g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(+[](DbusmenuMenuitem* e, guint, gpointer self) {
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(e), "veskarn-id"));
                                 static_cast<Desktop::Impl*>(self)->on_tray_item(id ? id : "");
                             }),
                             &impl);
            g_object_set_data_full(G_OBJECT(widget), "veskarn-id", g_strdup(id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "veskarn-id"));
                                 static_cast<Desktop::Impl*>(self)->on_tray_item(id ? id : "");
                             }),
                             &impl);
        }
        dbusmenu_menuitem_child_append(menu.get(), entry);
    }
    gtk_widget_show_all(popup.get());
    return true;
}

// Properties the hosts read: the item is no menu of its own (a left click is Activate), its
// picture goes as pixels, so no icon file or theme is involved.
GVariant* TrayItem::property(const char* property_name) {
    const std::string_view p = property_name;
    auto text = [](std::string_view s) { return g_variant_new_string(std::string(s).c_str()); };
    auto no_pixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
    if (p == "Category") return text("ApplicationStatus");
    if (p == "Id") return text(impl.context.package.package_name);
    if (p == "Title") return text(impl.context.product_name);
    if (p == "Status") return text("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
        return text("");
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "IconPixmap") {
        if (pixels.empty()) return no_pixmaps();
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1);
        GVariant* one = g_variant_new("(ii@ay)", static_cast<gint32>(width), static_cast<gint32>(height), bytes);
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
    }
    if (p == "ToolTip") {
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
        return g_variant_new("(sa(iiay)ss)", "", &none, tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(menu_path);
    return nullptr;
}

void TrayItem::call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string_view m = method;
    if (tray::brings_forward(m)) {
        impl.bring_forward();
    } else if (m == "ContextMenu") {
        // Hosts read the menu over dbusmenu; one that asks the item instead gets the same menu
        // where it says, on the screen's root window.
        gint x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        GdkWindow* root = gdk_get_default_root_window();
        if (root) {
            GdkRectangle at{x, y, 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(popup.get()), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                                   nullptr);
        }
    }
    // Scroll: nothing to scroll through.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void TrayItem::on_bus(GDBusConnection* bus) {
    impl.bus.reset(bus);
    if (impl.badge_label) impl.show_badge();  // an update marked before the bus was reached
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation,
            gpointer self) { static_cast<TrayItem*>(self)->call(method, parameters, invocation); },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
            gpointer self) -> GVariant* { return static_cast<TrayItem*>(self)->property(property); },
        nullptr,
        {}};
    g_autoptr(GError) error = nullptr;
    object = g_dbus_connection_register_object(bus, item_path, node->interfaces[0], &vtable, this, nullptr, &error);
    if (!object) {
        impl.trace(std::string("tray: the item cannot be exported: ") + error->message);
        return;
    }
    // The menu server reaches the same session bus (the process's one shared connection).
    server.reset(dbusmenu_server_new(menu_path));
    dbusmenu_server_set_root(server.get(), menu.get());

    name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    owner = g_bus_own_name_on_connection(
        bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* item = static_cast<TrayItem*>(self);
            item->named = true;
            item->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* item = static_cast<TrayItem*>(self);
            item->named = false;
            item->impl.tray_shown = false;
        },
        this, nullptr);
    // A host's watcher may come (or come back) at any time: the item registers each time it does.
    watch = g_bus_watch_name_on_connection(
        bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            auto* item = static_cast<TrayItem*>(self);
            item->watched = true;
            item->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* item = static_cast<TrayItem*>(self);
            item->watched = false;
            item->impl.tray_shown = false;
        },
        this, nullptr);
}

void TrayItem::register_with_watcher() {
    if (!named || !watched || !impl.bus) return;
    g_dbus_connection_call(
        impl.bus.get(), watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel.get(),
        +[](GObject* source, GAsyncResult* result, gpointer self) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (cancelled(error)) return;  // the item is gone
            auto* item = static_cast<TrayItem*>(self);
            item->impl.tray_shown = reply != nullptr;
            item->impl.trace(reply ? std::string("tray registered as ") + item->name
                                   : std::string("tray: the watcher refused the item: ") + error->message);
        },
        this);
}

void TrayItem::show(const icon::Image& image, std::string_view text) {
    width = image.width;
    height = image.height;
    pixels = icon::argb(image);
    tooltip = std::string(text);
    emit("NewIcon");
    emit("NewToolTip");
}

void TrayItem::emit(const char* signal) {
    if (!object || !impl.bus) return;
    g_dbus_connection_emit_signal(impl.bus.get(), nullptr, item_path, item_interface, signal, nullptr, nullptr);
}

bool Desktop::Impl::build_tray(std::string& error) {
    tray.reset(new TrayItem(*this));
    tray->node.reset(g_dbus_node_info_new_for_xml(item_xml, nullptr));
    if (!tray->node || !tray->build_menu()) {
        tray.reset();
        error = "the tray menu cannot be built";
        return false;
    }
    if (context.default_icon) {
        tray->width = context.default_icon->width;
        tray->height = context.default_icon->height;
        tray->pixels = icon::argb(*context.default_icon);
    }
    // Without a session bus (or a watcher on it) no host can show the item: the program runs
    // without a tray, as has_tray() tells the close policy.
    g_bus_get(
        G_BUS_TYPE_SESSION, tray->cancel.get(),
        +[](GObject*, GAsyncResult* result, gpointer self) {
            g_autoptr(GError) error = nullptr;
            GDBusConnection* bus = g_bus_get_finish(result, &error);
            if (cancelled(error)) return;  // the item is gone
            auto* item = static_cast<TrayItem*>(self);
            if (!bus) {
                item->impl.trace(std::string("tray: no session bus: ") + error->message);
                return;
            }
            item->on_bus(bus);
        },
        tray.get());
    return true;
}

void Desktop::Impl::show_update(bool ready, icon::Image image) {
    trace(ready ? "update marked: ready" : "update marked: none ready");
    if (tray) tray->show(image, tray::tooltip(ready));
    badge_label = ready ? std::optional<std::string>("1") : std::nullopt;
    show_badge();
}

void Desktop::Impl::on_tray_item(std::string_view id) {
    switch (tray::on_menu(id)) {
        case tray::Action::bring_forward: bring_forward(); break;
        case tray::Action::ask_check:
            if (hooks.tray_check) hooks.tray_check();
            else bring_forward();
            break;
        case tray::Action::quit:
            // The host waits for the reply to the menu's Event call, which goes out only after
            // this handler: the quit comes from an idle after it, once the bus has been flushed,
            // so that the program never ends with the reply still unsent.
            g_idle_add(
                +[](gpointer self) -> gboolean {
                    auto* impl = static_cast<Desktop::Impl*>(self);
                    if (impl->bus) g_dbus_connection_flush_sync(impl->bus.get(), nullptr, nullptr);
                    if (impl->hooks.tray_quit) impl->hooks.tray_quit();
                    return G_SOURCE_REMOVE;
                },
                this);
            break;
        case tray::Action::none: break;
    }
}

}  // namespace veskarn_ui::desktop
