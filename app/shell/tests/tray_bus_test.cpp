// The tray as a tray host meets it, on a private session bus: a StatusNotifier watcher of the
// test's own takes the item, calls it as a host's clicks do, reads its menu through dbusmenu, and
// reads its picture, its tooltip and the launcher badge as the update state changes. The real
// program under Xvfb; the badged picture goes into the build folder for a person to look at.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "icon.hpp"
#include "xsession.hpp"

using namespace veskarn_shell_test;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path program = VESKARN_SHELL_PROGRAM;
const std::filesystem::path build_dir = VESKARN_BUILD_DIR;

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";

constexpr const char* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// The page hides the window with "Keep running" once the program says it has a tray, tells each
// change of that answer, then tells every question the back end leaves for it.
constexpr const char* page_script = R"((async () => {
  const trace = (text) => window.webkit.messageHandlers.veskarnTrace.postMessage(text);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  while (typeof window.__veskarnIpc !== 'function') await sleep(50);
  const ipc = async (name, args = {}) => JSON.parse(await window.__veskarnIpc(name, args)).value;
  let tray;
  for (;;) {
    const now = (await ipc('session_state')).trayAvailable;
    if (now !== tray) trace('tray ' + (tray = now));
    if (tray) break;
    await sleep(100);
  }
  trace('closed ' + await ipc('window_close_choose', { choice: 'keep', remember: false }));
  for (;;) {
    const asks = await ipc('window_asks');
    if (asks !== null) trace('asks ' + asks);
    await sleep(100);
  }
})();)";

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string text_of(GVariant* v) { return g_variant_get_string(v, nullptr); }

// The test's side of the bus: a connection of its own, dispatched on a context the test turns, that
// can claim the watcher's name, call the item and record what it announces.
class Host {
public:
    explicit Host(const std::string& address) {
        g_main_context_push_thread_default(context_);
        g_autoptr(GError) error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) {
            ADD_FAILURE() << "no connection to the test's bus: " << error->message;
            return;
        }
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, nullptr, item_interface, nullptr, item_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer self) {
                static_cast<Host*>(self)->item_signals.emplace_back(signal);
            },
            this, nullptr));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer self) { static_cast<Host*>(self)->launcher.emplace_back(g_variant_ref(parameters)); },
            this, nullptr));
    }

    ~Host() {
        if (bus_) {
            for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
            if (object_) g_dbus_connection_unregister_object(bus_, object_);
            if (owner_) g_bus_unown_name(owner_);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        if (node_) g_dbus_node_info_unref(node_);
    }

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Turns the context until `done` holds; false when it does not in time.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            while (g_main_context_iteration(context_, FALSE)) {
            }
            if (!done()) std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Claims org.kde.StatusNotifierWatcher with a watcher that takes every item; true once owned.
    bool watch() {
        node_ = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    static_cast<Host*>(self)->registered.push_back({service, sender});
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer self) -> GVariant* {
                const std::string_view p = property;
                if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (p == "ProtocolVersion") return g_variant_new_int32(0);
                GVariantBuilder items;
                g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
                for (const auto& r : static_cast<Host*>(self)->registered)
                    g_variant_builder_add(&items, "s", r.service.c_str());
                return g_variant_builder_end(&items);
            },
            nullptr,
            {}};
        object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Host*>(self)->owned_ = true; }, nullptr,
            this, nullptr);
        return object_ && until([&] { return owned_; });
    }

    // A method call; none with the error's text in `error` when it fails.
    Variant call(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* parameters, std::string* error = nullptr) {
        g_autoptr(GError) e = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, service.c_str(), path.c_str(), interface.c_str(),
                                                      method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      10000, nullptr, &e);
        if (!reply && error) *error = e->message;
        return Variant(reply);
    }

    // A property of the item, unwrapped.
    Variant property(const std::string& service, const char* name) {
        auto reply = call(service, item_path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", item_interface, name));
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return Variant(value);
    }

    std::string owner_of(const std::string& name) {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                          g_variant_new("(s)", name.c_str()));
        if (!reply) return {};
        const gchar* owner = nullptr;
        g_variant_get(reply.get(), "(&s)", &owner);
        return owner;
    }

    struct Registered {
        std::string service, sender;
    };
    std::vector<Registered> registered;
    std::vector<std::string> item_signals;
    std::vector<Variant> launcher;

private:
    GMainContext* context_ = g_main_context_new();
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::vector<guint> subscriptions_;
    guint object_ = 0, owner_ = 0;
    bool owned_ = false;
};

// One start of the program on the test's bus under the test's X server.
struct Started {
    XServer x{1280, 800};
    SessionBus bus;
    Home home;
    std::unique_ptr<Host> host;
    std::unique_ptr<Program> app;
    std::string item;  // the service name the item registered

    // `watcher_first`: the watcher is on the bus before the program starts; otherwise it comes
    // once the program runs without one.
    void start(bool watcher_first, std::vector<std::string> env = {}) {
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(bus.ok());
        host = std::make_unique<Host>(bus.address());
        if (watcher_first) {
            ASSERT_TRUE(host->watch());
        }
        const auto script = home.dir.path() / "tray.js";
        std::ofstream(script) << page_script;
        env.insert(env.end(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "VESKARN_UI_TEST_PAGE_SCRIPT=" + script.string(),
                               "VESKARN_UI_TEST_MARK_UPDATE_ON_SIGNAL=1"});
        app = std::make_unique<Program>(x, home, program, env);
        if (!watcher_first) {
            // Without a watcher there is no tray: the page hears so, and nothing registers.
            ASSERT_TRUE(app->wait_for("page: tray false")) << app->trace();
            ASSERT_TRUE(host->watch());
        }
        ASSERT_TRUE(host->until([&] { return !host->registered.empty(); })) << app->trace();
        ASSERT_EQ(host->registered.size(), 1u);
        item = host->registered[0].service;
        EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1");
        EXPECT_EQ(host->owner_of(item), host->registered[0].sender);
        ASSERT_TRUE(app->wait_for("page: tray true")) << app->trace();
        ASSERT_TRUE(app->wait_for("page: closed hidden")) << app->trace();
    }

    bool window_comes_forward() const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!find_window(x)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
};

struct Pixmap {
    int width = 0, height = 0;
    std::vector<std::uint8_t> argb;
};

// The item's pictures: a(iiay).
std::vector<Pixmap> pixmaps(GVariant* v) {
    std::vector<Pixmap> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, v);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
        gsize n = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        out.push_back({w, h, std::vector<std::uint8_t>(data, data + n)});
        g_variant_unref(bytes);
    }
    return out;
}

std::string tooltip_title(GVariant* v) {
    const gchar* title = nullptr;
    g_variant_get_child(v, 2, "&s", &title);
    return title;
}

void save_png(const Pixmap& p, const std::filesystem::path& file) {
    std::vector<std::uint8_t> rgba(p.argb.size());
    for (std::size_t i = 0; i + 3 < p.argb.size(); i += 4) {
        rgba[i] = p.argb[i + 1];
        rgba[i + 1] = p.argb[i + 2];
        rgba[i + 2] = p.argb[i + 3];
        rgba[i + 3] = p.argb[i];
    }
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, p.width, p.height,
                                                           p.width * 4, nullptr, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr));
}

// The menu as the hosts read it: each child's properties, in order.
std::vector<std::pair<gint32, std::map<std::string, Variant>>> menu_layout(Host& host, const std::string& service) {
    std::vector<std::pair<gint32, std::map<std::string, Variant>>> children;
    const gchar* none[] = {nullptr};
    auto reply = host.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none));
    if (!reply) return children;
    guint32 revision = 0;
    g_autoptr(GVariant) root = nullptr;
    g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &root);
    g_autoptr(GVariant) list = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
        g_autoptr(GVariant) boxed = g_variant_get_child_value(list, i);
        g_autoptr(GVariant) child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_autoptr(GVariant) properties = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        properties = g_variant_get_child_value(child, 1);
        std::map<std::string, Variant> props;
        GVariantIter iter;
        g_variant_iter_init(&iter, properties);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) props.emplace(key, Variant(value));
        children.emplace_back(id, std::move(props));
    }
    return children;
}

std::string prop_text(const std::map<std::string, Variant>& props, const char* key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : text_of(it->second.get());
}

}  // namespace

// A host's left click is Activate: it brings the window forward from the tray. Its middle click,
// SecondaryActivate, leaves the hidden window hidden. The item registers whether the watcher was
// there first or came later; the host reads an item that is no menu of its own, with the plain
// picture and tooltip.
TEST(TrayOnTheSessionBus, TheItemRegistersAndALeftClickBringsTheHiddenWindowForward) {
    for (const bool watcher_first : {true, false}) {
        SCOPED_TRACE(watcher_first ? "the watcher first" : "the watcher later");
        Started s;
        s.start(watcher_first);
        if (HasFatalFailure()) return;
        EXPECT_FALSE(find_window(s.x)) << "hidden in the tray";

        auto is_menu = s.host->property(s.item, "ItemIsMenu");
        ASSERT_TRUE(is_menu);
        EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
        EXPECT_EQ(text_of(s.host->property(s.item, "Status").get()), "Active");
        EXPECT_EQ(text_of(s.host->property(s.item, "Title").get()), "Veskarn UI");
        EXPECT_EQ(text_of(s.host->property(s.item, "Menu").get()), "/MenuBar");
        EXPECT_EQ(tooltip_title(s.host->property(s.item, "ToolTip").get()), "Veskarn UI");
        auto icons = pixmaps(s.host->property(s.item, "IconPixmap").get());
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].width, 512);
        EXPECT_EQ(icons[0].height, 512);
        EXPECT_TRUE(icons[0].argb == veskarn_ui::icon::argb(veskarn_ui::icon::default_icon())) << "the plain icon";

        std::string error;
        EXPECT_TRUE(s.host->call(s.item, item_path, item_interface, "SecondaryActivate", g_variant_new("(ii)", 0, 0),
                                 &error))
            << error;
        // A later call is handled on the program's loop after the middle click was, and its
        // window requests have reached the X server by then: the window would be up.
        EXPECT_TRUE(s.host->property(s.item, "Status"));
        EXPECT_FALSE(find_window(s.x)) << "a middle click leaves the window in the tray\n" << s.app->trace();

        EXPECT_TRUE(s.host->call(s.item, item_path, item_interface, "Activate", g_variant_new("(ii)", 0, 0), &error))
            << error;
        EXPECT_TRUE(s.window_comes_forward()) << s.app->trace();
        EXPECT_TRUE(s.app->running());
    }
}

// The menu the hosts show is the tray's table; "Check for updates" brings the window forward and
// leaves "check" for the page; "Quit" answers the host's call and then ends the program, or
// during work brings the window forward and leaves "quit_busy".
TEST(TrayOnTheSessionBus, TheMenuIsTheTraysTableAndItsItemsDoWhatTheySay) {
    struct Case {
        const char* label;
        bool work_running;
        const char* asks;  // null: the program ends
    };
    for (const Case c : {Case{"Check for updates", false, "check"}, Case{"Quit", true, "quit_busy"},
                         Case{"Quit", false, nullptr}}) {
        SCOPED_TRACE(std::string(c.label) + (c.work_running ? " during work" : ""));
        Started s;
        std::vector<std::string> env;
        if (c.work_running) env.push_back("VESKARN_UI_TEST_HOLD_WORK_LOCK=1");
        s.start(true, env);
        if (HasFatalFailure()) return;

        auto menu = menu_layout(*s.host, s.item);
        ASSERT_EQ(menu.size(), 4u);
        const char* labels[] = {"Open Veskarn UI", "Check for updates", nullptr, "Quit"};
        gint32 target = -1;
        for (std::size_t i = 0; i < menu.size(); ++i) {
            const auto& props = menu[i].second;
            if (!labels[i]) {
                EXPECT_EQ(prop_text(props, "type"), "separator");
                continue;
            }
            EXPECT_EQ(prop_text(props, "label"), labels[i]);
            EXPECT_FALSE(props.contains("type") && prop_text(props, "type") != "standard");
            // Enabled, shown and without a shortcut: the protocol's defaults, or said so.
            for (const char* flag : {"enabled", "visible"}) {
                if (props.contains(flag)) {
                    EXPECT_TRUE(g_variant_get_boolean(props.at(flag).get())) << flag;
                }
            }
            EXPECT_FALSE(props.contains("shortcut"));
            if (std::string_view(labels[i]) == c.label) target = menu[i].first;
        }
        ASSERT_GE(target, 0);

        std::string error;
        EXPECT_TRUE(s.host->call(s.item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", target, "clicked", g_variant_new_int32(0), 0u), &error))
            << error;
        if (!c.asks) {
            EXPECT_EQ(s.app->wait_exit(60s), 0) << s.app->trace();
            continue;
        }
        EXPECT_TRUE(s.app->wait_for(std::string("page: asks ") + c.asks)) << s.app->trace();
        EXPECT_TRUE(s.window_comes_forward()) << s.app->trace();
        EXPECT_TRUE(s.app->running());
    }
}

// A ready update: the item announces a new picture and tooltip, the picture is the icon with the
// badge drawn on it, and the launcher shows a count of 1; no update ready restores all three.
TEST(TrayOnTheSessionBus, AReadyUpdateBadgesTheIconTheTooltipAndTheLauncher) {
    Started s;
    // The update thread marks its verdict after each check: its first one, against a server that
    // is not there, marks none ready before the test's own marks begin.
    s.start(true, {"VESKARN_UI_TEST_UPDATER_ENDPOINT=https://127.0.0.1:9/v1/app/{{target}}/latest.json"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.app->wait_for("update marks on signals")) << s.app->trace();
    ASSERT_TRUE(s.app->wait_for("update marked: none ready")) << s.app->trace();
    // Its announcements, the launcher's last, are taken before the test's own.
    ASSERT_TRUE(s.host->until([&] { return !s.host->launcher.empty(); })) << s.app->trace();

    struct Case {
        bool ready;
        const char* tooltip;
    };
    for (const Case c : {Case{true, "Veskarn UI \u00b7 Update ready"}, Case{false, "Veskarn UI"},
                         Case{true, "Veskarn UI \u00b7 Update ready"}}) {
        SCOPED_TRACE(c.ready ? "ready" : "none ready");
        s.host->item_signals.clear();
        s.host->launcher.clear();
        s.app->signal(c.ready ? SIGUSR1 : SIGUSR2);
        auto seen = [&](const char* name) {
            return std::find(s.host->item_signals.begin(), s.host->item_signals.end(), name) != s.host->item_signals.end();
        };
        ASSERT_TRUE(s.host->until([&] { return seen("NewIcon") && seen("NewToolTip") && !s.host->launcher.empty(); }))
            << s.app->trace();

        EXPECT_EQ(tooltip_title(s.host->property(s.item, "ToolTip").get()), c.tooltip);
        auto icons = pixmaps(s.host->property(s.item, "IconPixmap").get());
        ASSERT_EQ(icons.size(), 1u);
        const auto expected = veskarn_ui::icon::tray_image(veskarn_ui::icon::default_icon(), c.ready);
        ASSERT_EQ(icons[0].width, 512);
        ASSERT_EQ(icons[0].height, 512);
        EXPECT_TRUE(icons[0].argb == veskarn_ui::icon::argb(expected));
        // Byte order as the hosts read it: alpha first. The top left corner is the icon's ink
        // #0E1118; so is (413, 413) inside the badge's disc, which is green when ready.
        auto pixel = [&](int x, int y) {
            const auto* p = &icons[0].argb[(static_cast<std::size_t>(y) * 512 + x) * 4];
            return std::vector<int>{p[0], p[1], p[2], p[3]};
        };
        const std::vector<int> ink{255, 0x0E, 0x11, 0x18}, green{255, 0, 245, 139};
        EXPECT_EQ(pixel(0, 0), ink);
        EXPECT_EQ(pixel(413, 413), c.ready ? green : ink);
        if (c.ready) save_png(icons[0], build_dir / "shell-tray-icon-ready.png");

        ASSERT_EQ(s.host->launcher.size(), 1u);
        GVariant* update = s.host->launcher[0].get();
        const gchar* entry = nullptr;
        g_autoptr(GVariant) properties = nullptr;
        g_variant_get(update, "(&s@a{sv})", &entry, &properties);
        EXPECT_STREQ(entry, "application://veskarn-ui.desktop");
        gboolean visible = !c.ready;
        EXPECT_TRUE(g_variant_lookup(properties, "count-visible", "b", &visible));
        EXPECT_EQ(static_cast<bool>(visible), c.ready);
        if (c.ready) {
            gint64 count = 0;
            EXPECT_TRUE(g_variant_lookup(properties, "count", "x", &count));
            EXPECT_EQ(count, 1);
        }
    }

    // A host that asks the item for its menu gets it where it says.
    std::string error;
    EXPECT_TRUE(s.host->call(s.item, item_path, item_interface, "ContextMenu", g_variant_new("(ii)", 400, 300), &error))
        << error;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(s.x.screenshot(build_dir / "shell-tray-context-menu.png"));
}
