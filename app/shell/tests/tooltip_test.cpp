// Tooltips in the real window under Xvfb: the words of what was under a still pointer never stay up
// once the page or the window changed under it. The pointer is xdotool's; a tooltip is a visible
// window of the program's own of the tooltip type. The screenshots go into the build folder for a
// person to look at.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "xsession.hpp"

using namespace veskarn_shell_test;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path program = VESKARN_SHELL_PROGRAM;
const std::filesystem::path build_dir = VESKARN_BUILD_DIR;

// One bound for everything a test waits for.
struct Deadline {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + 3min;
    std::chrono::milliseconds left() const {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    bool until(const std::function<bool()>& done) const {
        while (!done()) {
            if (left() == 0ms) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
};

bool tooltip_shown(const XServer& x, const Program& app) {
    const std::vector<std::string> env{"DISPLAY=" + x.display()};
    auto windows = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())}, env);
    std::istringstream ids(windows.output);
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        auto type = run({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}, env);
        if (type.output.find("_NET_WM_WINDOW_TYPE_TOOLTIP") != std::string::npos) return true;
    }
    return false;
}

// Runs xdotool against the main window: "mousemove --window %1 x y" points inside it.
void pointer(const XServer& x, std::vector<std::string> acts) {
    std::vector<std::string> argv{"xdotool", "search", "--onlyvisible", "--name", "^Veskarn UI$"};
    argv.insert(argv.end(), acts.begin(), acts.end());
    run(argv, {"DISPLAY=" + x.display()});
}

// The pointer rests for longer than GTK waits before it shows a tooltip (half a second); answers
// whether one came up meanwhile.
bool tooltip_while_resting(const XServer& x, const Program& app) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        if (tooltip_shown(x, app)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::filesystem::path page_script(const Home& home, const std::string& name, const std::string& text) {
    auto file = home.dir.path() / name;
    std::ofstream(file) << text;
    return file;
}

// A StatusNotifier watcher of the test's own on the bus: the program then has a tray, and "Keep
// running" hides the window instead of minimising it (which no window manager carries out here).
class Watcher {
public:
    explicit Watcher(const std::string& address) : context_(g_main_context_new()) {
        static constexpr const char* xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                GDBusMethodInvocation* invocation, gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
            nullptr, nullptr, {}};
        g_main_context_push_thread_default(context_);
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        if (bus_ && node_) {
            g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, nullptr,
                                              nullptr, nullptr);
            g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                         nullptr, nullptr, nullptr);
        }
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~Watcher() {
        g_main_loop_quit(loop_);
        thread_.join();
        if (bus_) g_object_unref(bus_);
        if (node_) g_dbus_node_info_unref(node_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    bool ok() const { return bus_ && node_; }

private:
    GMainContext* context_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::thread thread_;
};

constexpr const char* page_helpers = R"(
  const trace = (text) => window.webkit.messageHandlers.veskarnTrace.postMessage(text);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const box = document.createElement('div');
  document.body.append(box);
  const control = (text, title, top, click) => {
    const b = document.createElement('button');
    b.textContent = text;
    if (title) b.title = title;
    b.style.cssText = 'position:fixed;left:100px;width:160px;height:40px;z-index:9;top:' + top + 'px';
    if (click) b.addEventListener('click', click);
    return b;
  };
)";

}  // namespace

// As the game picker does: the click draws the button again without its title, and its menu under
// it. A hair of movement while the button is down asks GTK for the tooltip again, before the page
// has changed.
TEST(Tooltip, AMenuOpenedUnderAStillPointerIsNotCoveredByItsButtonsTooltip) {
    Deadline deadline;
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    Home home;
    auto script = page_script(home, "menu.js", std::string("(async () => {") + page_helpers + R"(
  const open = () => {
    box.replaceChildren(control('Forever', null, 100), control('Retail', 'Retail', 140));
    trace('menu open');
  };
  box.replaceChildren(control('Forever', 'Forever', 100, open));
  trace('picker drawn');
})();)");
    Program app(x, home, program, {"VESKARN_UI_TEST_PAGE_SCRIPT=" + script.string()});
    ASSERT_TRUE(app.wait_for("page: picker drawn", deadline.left())) << app.trace();
    pointer(x, {"mousemove", "--window", "%1", "180", "120"});
    ASSERT_TRUE(deadline.until([&] { return tooltip_shown(x, app); })) << "waited for the button's tooltip";
    pointer(x, {"mousedown", "1", "mousemove_relative", "1", "0"});
    pointer(x, {"mouseup", "1"});
    ASSERT_TRUE(app.wait_for("page: menu open", deadline.left())) << app.trace();
    EXPECT_FALSE(tooltip_while_resting(x, app)) << "the button's tooltip came back over its menu";
    EXPECT_TRUE(x.screenshot(build_dir / "shell-tooltip-menu.png"));
    // Tooltips come back once the pointer moves: the menu item's own.
    pointer(x, {"mousemove", "--window", "%1", "180", "160"});
    EXPECT_TRUE(deadline.until([&] { return tooltip_shown(x, app); })) << "waited for the menu item's tooltip";
}

// The window hidden through its close button ("Keep running") and brought back by a second start
// comes back under the pointer that pressed Close.
TEST(Tooltip, AWindowBroughtBackUnderAStillPointerShowsNoTooltipUntilItMoves) {
    Deadline deadline;
    XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    SessionBus bus;
    ASSERT_TRUE(bus.ok());
    Watcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    Home home;
    auto script = page_script(home, "close.js", std::string("(async () => {") + page_helpers + R"(
  while (typeof window.__veskarnIpc !== 'function') await sleep(50);
  const ipc = async (name, args = {}) => JSON.parse(await window.__veskarnIpc(name, args)).value;
  while (!(await ipc('session_state')).trayAvailable) await sleep(100);
  box.replaceChildren(control('Close', 'Close', 100, async () => {
    trace('closed ' + await ipc('window_close_choose', { choice: 'keep', remember: false }));
  }));
  trace('close drawn');
})();)");
    const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                       "VESKARN_UI_TEST_PAGE_SCRIPT=" + script.string()};
    Program app(x, home, program, env);
    ASSERT_TRUE(app.wait_for("page: close drawn", deadline.left())) << app.trace();
    pointer(x, {"mousemove", "--window", "%1", "180", "120"});
    ASSERT_TRUE(deadline.until([&] { return tooltip_shown(x, app); })) << "waited for Close's tooltip";
    pointer(x, {"click", "1"});
    ASSERT_TRUE(app.wait_for("page: closed hidden", deadline.left())) << app.trace();
    ASSERT_TRUE(deadline.until([&] { return !find_window(x) && !tooltip_shown(x, app); }))
        << "waited for the window and its tooltip to go";

    Program second(x, home, program, env);
    EXPECT_EQ(second.wait_exit(deadline.left()), 0) << second.trace();
    ASSERT_TRUE(deadline.until([&] { return find_window(x).has_value(); })) << "waited for the window to come back";
    EXPECT_FALSE(tooltip_while_resting(x, app)) << "Close's tooltip came up over the window brought back";
    EXPECT_TRUE(x.screenshot(build_dir / "shell-tooltip-back.png"));
    pointer(x, {"mousemove_relative", "2", "1"});
    EXPECT_TRUE(deadline.until([&] { return tooltip_shown(x, app); })) << "waited for Close's tooltip once it moved";
}
