// The desktop program's command layer: Core built from the Linux services, the command table
// with its worker pool, and the GTK layer's hooks onto them.

#include "wiring.hpp"

#ifdef VESKARN_SHELL_TEST_SEAMS
#include <glib-unix.h>

#include <csignal>
#endif

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "commands.hpp"
#include "config.hpp"
#include "core.hpp"
#include "linux.hpp"
#include "linux_parts.hpp"
#include "updates_self.hpp"
#include "window.hpp"

namespace veskarn_ui::wiring {

namespace {

namespace core = veskarn_core;

// Game folders' roots the user configures at start: VESKARN_GAME_ROOTS, absolute folders separated
// by ':' (relative entries are left out, so the roots never depend on where the program started).
std::vector<std::filesystem::path> configured_roots() {
    std::vector<std::filesystem::path> roots;
    const char* v = std::getenv("VESKARN_GAME_ROOTS");
    // Splits on ':' by eating the front of rest. With "/a:games::/b", "/a" is kept, "games" is
    // relative and dropped, the empty piece between the two colons is not absolute either, and
    // "/b" is kept. An unset variable leaves rest empty, so the loop does not run and no roots
    // come back. Repeated folders are kept as given.
    for (std::string_view rest = v ? v : ""; !rest.empty();) {
        const auto colon = rest.find(':');
        const std::filesystem::path root(rest.substr(0, colon));
        if (root.is_absolute()) roots.push_back(root);
        // Without a colon the last piece has been read, and the empty view ends the loop. A
        // trailing ':' gives substr at the very end, which is valid and also empty.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return roots;
}

// The command layer's view of the window, carried to the GTK layer once it exists.
class GtkShell final : public Shell {
public:
    // Keeps a plain pointer, so the Desktop must outlive this shell; main holds it in a static.
    // Until this call the window commands answer false.
    void attach(desktop::Desktop& d) { desktop_.store(&d); }

    bool hide() override { return with([](auto& d) { return d.hide(); }); }
    bool show() override { return with([](auto& d) { return d.show(); }); }
    bool focus() override { return with([](auto& d) { return d.focus(); }); }
    bool unminimise() override { return with([](auto& d) { return d.unminimise(); }); }
    bool minimise() override { return with([](auto& d) { return d.minimise(); }); }
    bool maximise() override { return with([](auto& d) { return d.maximise(); }); }
    bool unmaximise() override { return with([](auto& d) { return d.unmaximise(); }); }
    bool begin_drag() override { return with([](auto& d) { return d.begin_drag(); }); }
    bool request_close() override { return with([](auto& d) { return d.request_close(); }); }
    bool has_tray() override {
        auto* d = desktop_.load();
        return d && d->has_tray();
    }
    std::optional<bool> is_maximised() override {
        auto* d = desktop_.load();
        return d ? d->is_maximised() : std::nullopt;
    }
    // Before a window is attached there is no event loop to leave, so the process ends at once,
    // without running static destructors.
    void exit(int code) override {
        if (auto* d = desktop_.load()) d->exit(code);
        else std::_Exit(code);
    }
    Picked pick_folder(std::string_view title) override {
        auto* d = desktop_.load();
        if (!d) return {};
        // Starts as true, so a picker that returns without touching it counts as cancelled. Not
        // cancelled but without a folder means the choice has no local path, and the caller is
        // told so instead of seeing a cancel.
        bool cancelled = true;
        auto folder = d->pick_folder(std::string(title), cancelled);
        if (cancelled) return {};
        if (!folder) return {Picked::Kind::NotLocal, {}};
        return {Picked::Kind::Folder, *folder};
    }

private:
    // Loads the pointer once and uses that copy for both the null test and the call. False
    // therefore means either that no window is attached yet or that the window's own method
    // returned false.
    template <class F>
    bool with(F f) {
        auto* d = desktop_.load();
        return d ? f(*d) : false;
    }
    // Atomic because Core holds this shell and is already shared with a running thread before
    // attach stores the window.
    std::atomic<desktop::Desktop*> desktop_{nullptr};
};

// Joins Core and the window, which need each other, in three steps: the constructor builds Core
// around a shell with no window, hooks() supplies the callbacks the Desktop is made with, and
// started() attaches that Desktop and starts the update thread. The callbacks capture this, so the
// object must live as long as the Desktop does.
class Wired final : public Application {
public:
    explicit Wired(const Started& s) : shell_(std::make_shared<GtkShell>()) {
        linux_parts::Setup setup;
        setup.addresses.site = std::string(core::config::site);
        setup.addresses.client_id = std::string(core::config::client_id);
        if (!core::config::catalog.empty()) setup.addresses.catalog = std::string(core::config::catalog);
        setup.addresses.environment = core::addresses::built_environment();
        setup.keys = s.keys;
        setup.version = s.context->version;
        setup.user_agent = s.user_agent;
        setup.identifier = s.context->identifier;
        setup.product_name = s.context->product_name;
        setup.game_roots = configured_roots();
        setup.wine = veskarn_platform::linux_os::WinePlaces::of_system();

        CoreParts parts;
        parts.shell = shell_;
        if (s.updater_configured) parts.updater = self_updater(s);
        linux_parts::fill(parts, std::move(setup));
        // Kept because started() needs it after the Started passed to the constructor may no
        // longer be at hand.
        reopened_ = s.reopened;
        core_ = Core::make(std::move(parts));

        // Resumes the stored sign-in beside the start; the page polls the session meanwhile.
        try {
            // The thread is detached and owns a share of Core, so Core stays alive until resume
            // returns. Creating a std::thread throws when the system refuses one, which ends the
            // start here.
            std::thread([c = core_] { c->session->resume(); }).detach();
        } catch (...) {
            veskarn_platform::linux_os::say("failed to spawn thread");
            std::_Exit(101);
        }
        Table table;
        register_all(table);
        invoker_ = std::make_unique<Invoker>(core_, std::move(table), pool_);
#ifdef VESKARN_SHELL_TEST_SEAMS
        // The window tests' stand-in for a long install: the work lock held for the whole run.
        if (std::getenv("VESKARN_UI_TEST_HOLD_WORK_LOCK")) {
            // The promise makes the constructor wait until the other thread really has the lock,
            // so no command can take it first.
            std::promise<void> taken;
            auto held = taken.get_future();
            std::thread([c = core_, taken = std::move(taken)]() mutable {
                auto lock = c->addons->work.wait();
                taken.set_value();
                // Waits on a promise nobody fulfils, so the lock is held until the process ends.
                std::promise<void>().get_future().wait();
            }).detach();
            held.wait();
            veskarn_platform::linux_os::say("veskarn-ui: work lock held for the test");
        }
#endif
    }

    desktop::Hooks hooks() override {
        desktop::Hooks h;
        h.invoke = [this](std::string name, core::json::Value args, desktop::Resolve resolve) {
            Call call;
            call.name = std::move(name);
            call.args = std::move(args);
            // Translates the command layer's answer kinds into the window's; an ArgumentError
            // reaches the page side as Rejected.
            call.resolve = [resolve = std::move(resolve)](Answer answer) {
                switch (answer.kind) {
                    case Answer::Kind::Ok: resolve(desktop::AnswerKind::Ok, std::move(answer.body)); break;
                    case Answer::Kind::Refused: resolve(desktop::AnswerKind::Refused, std::move(answer.body)); break;
                    case Answer::Kind::ArgumentError: resolve(desktop::AnswerKind::Rejected, std::move(answer.body)); break;
                }
            };
            return invoker_->on_invoke(std::move(call));
        };
        h.close_requested = [this] { window::close_requested(*core_); };
        h.exit_requested = [this] { return window::exit_requested(*core_); };
        h.tray_check = [this] {
            window::bring_forward(*core_);
            window::ask(*core_, window::ask_check);
        };
        h.tray_quit = [this] { window::tray_quit(*core_); };
        return h;
    }

    void started(desktop::Desktop& d) override {
        // Comes before the early return below, so window commands work in a build without an
        // updater too.
        shell_->attach(d);
#ifdef VESKARN_SHELL_TEST_SEAMS
        // The tray tests' stand-in for the update thread's verdicts: SIGUSR1 an update is ready,
        // SIGUSR2 none, each marked as the thread marks it.
        if (std::getenv("VESKARN_UI_TEST_MARK_UPDATE_ON_SIGNAL")) {
            // GLib runs this callback from the main loop, not inside the signal handler, so it may
            // call into the window. G_SOURCE_CONTINUE keeps it installed for repeated signals.
            g_unix_signal_add(SIGUSR1, [](gpointer shell) -> gboolean {
                static_cast<desktop::Desktop*>(shell)->mark_update(true);
                return G_SOURCE_CONTINUE;
            }, &d);
            g_unix_signal_add(SIGUSR2, [](gpointer shell) -> gboolean {
                static_cast<desktop::Desktop*>(shell)->mark_update(false);
                return G_SOURCE_CONTINUE;
            }, &d);
            veskarn_platform::linux_os::say("veskarn-ui: update marks on signals");
        }
#endif
        if (!core_->updater_configured) return;
        updates::ThreadHooks hooks;
        // The outer optional is empty when the question failed. Returning visible itself in that
        // case would give a filled outer optional around an empty inner one, a different answer.
        hooks.visible = [&d]() -> std::optional<std::optional<bool>> {
            auto visible = d.is_visible();
            if (!visible) return std::nullopt;  // the question failed: counts as shown
            return std::optional<bool>(*visible);
        };
        hooks.mark_update = [&d](bool ready) { d.mark_update(ready); };
        updates::start(core_, reopened_, std::move(hooks));
    }

    const std::shared_ptr<Core>& core() const { return core_; }

private:
    // The self-updater of the context's "updater" section; the program replaces the folder it runs from.
    static std::unique_ptr<updates::SelfUpdater> self_updater(const Started& s) {
        const auto* section = s.context->plugins.get("updater");
        auto config = section ? updates::config_of(core::json::canonical(*section)) : std::nullopt;
        if (!config) return nullptr;
        updates::UpdaterEnvironment e;
        e.running_version = s.context->version;
        std::error_code ec;
        // The link names the running program itself, whatever argv[0] says: for /opt/app/prog the
        // install root becomes /opt/app. If it cannot be read there is no updater.
        e.program = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return nullptr;
        e.install_root = e.program.parent_path();
        e.argv = s.argv;
        e.fetch.user_agent = s.user_agent;
        // Copies the pointer, since the callback outlives s; the guard itself must still exist at
        // restart.
        instance::Guard* guard = s.guard;
        // The guard must be let go before the new process starts, or that start would find this
        // one still holding it and could forward to it and end.
        e.before_restart = [guard] {
            if (guard) guard->release();
        };
        // What the last update left beside the install root goes once this version runs.
        updates::clean_previous(e.install_root);
#ifdef VESKARN_SHELL_TEST_SEAMS
        // The update tests point the program at their own server, key and certificate authority.
        if (const char* v = std::getenv("VESKARN_UI_TEST_UPDATER_ENDPOINT")) config->endpoints = {v};
        if (const char* v = std::getenv("VESKARN_UI_TEST_UPDATER_PUBKEY")) config->pubkey = v;
        if (const char* v = std::getenv("VESKARN_UI_TEST_UPDATER_CA")) e.fetch.ca_file = std::filesystem::path(v);
        if (const char* v = std::getenv("VESKARN_UI_TEST_UPDATER_RESOLVE")) e.fetch.resolve = {v};
#endif
        return std::make_unique<updates::LinuxUpdater>(std::move(*config), std::move(e));
    }

    bool reopened_ = false;
    std::shared_ptr<GtkShell> shell_;
    std::shared_ptr<Core> core_;
    // Declared before invoker_, so it is built first and destroyed after the invoker that was
    // given it.
    WorkerPool pool_;
    std::unique_ptr<Invoker> invoker_;
};

}  // namespace

std::unique_ptr<Application> build(const Started& started) { return std::make_unique<Wired>(started); }

}  // namespace veskarn_ui::wiring
