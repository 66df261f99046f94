// The desktop program's command layer: Core built from the Linux services, the command table
// with its worker pool, and the GTK layer's hooks onto them.

#include "wiring.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "commands.hpp"
#include "common.hpp"
#include "config.hpp"
#include "core.hpp"
#include "linux.hpp"
#include "macos.hpp"
#include "net.hpp"
#include "services.hpp"
#include "sign_in.hpp"
#include "window.hpp"

namespace veskarn_ui::wiring {

namespace {

namespace core = veskarn_core;

// The command layer's view of the window, carried to the GTK layer once it exists.
class GtkShell final : public Shell {
public:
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
    std::optional<bool> is_maximised() override {
        auto* d = desktop_.load();
        return d ? d->is_maximised() : std::nullopt;
    }
    void exit(int code) override {
        if (auto* d = desktop_.load()) d->exit(code);
        else std::_Exit(code);
    }
    Picked pick_folder(std::string_view title) override {
        auto* d = desktop_.load();
        if (!d) return {};
        bool cancelled = true;
        auto folder = d->pick_folder(std::string(title), cancelled);
        if (cancelled) return {};
        if (!folder) return {Picked::Kind::NotLocal, {}};
        return {Picked::Kind::Folder, *folder};
    }

private:
    template <class F>
    bool with(F f) {
        auto* d = desktop_.load();
        return d ? f(*d) : false;
    }
    std::atomic<desktop::Desktop*> desktop_{nullptr};
};

class Wired final : public Application {
public:
    explicit Wired(const Started& s) : shell_(std::make_shared<GtkShell>()) {
        core::addresses::Addresses addresses;
        addresses.site = std::string(core::config::site);
        addresses.client_id = std::string(core::config::client_id);
        if (!core::config::catalog.empty()) addresses.catalog = std::string(core::config::catalog);
        addresses.environment = core::addresses::built_environment();

        CoreParts parts;
        parts.keys = s.keys;
        parts.addresses = addresses;
        parts.transport = std::make_unique<core::net::Http>(addresses, s.user_agent);
        parts.credentials = veskarn_platform::linux_os::sign_in_store(
            s.context->product_name, std::string(core::config::site_host) + " sign-in", s.context->identifier);
        parts.clock = std::make_unique<services::SystemClock>();
        parts.app_paths = std::make_unique<veskarn_platform::linux_os::DataFolder>(s.context->identifier);
        parts.locator = std::make_unique<veskarn_platform::linux_os::Locator>(veskarn_platform::macos::Roots::of_system(),
                                                                               std::vector<std::filesystem::path>{});
        parts.processes = std::make_unique<veskarn_platform::linux_os::Processes>();
        parts.programs = std::make_unique<veskarn_platform::macos::Programs>();
        parts.opener = std::make_unique<veskarn_platform::common::Browser>();
        parts.policy = std::make_unique<veskarn_platform::macos::path_policy::MacPathPolicy>();
        parts.shell = shell_;
        parts.version = s.context->version;
        parts.free_site = std::string(core::config::site) + "/";
        core_ = Core::make(std::move(parts));

        // Resumes the stored sign-in beside the start; the page polls the session meanwhile.
        try {
            std::thread([c = core_] { c->session->resume(); }).detach();
        } catch (...) {
            std::cerr << "failed to spawn thread" << std::endl;
            std::_Exit(101);
        }
        Table table;
        register_all(table);
        invoker_ = std::make_unique<Invoker>(core_, std::move(table), pool_);
#ifdef VESKARN_SHELL_TEST_SEAMS
        // The window tests' stand-in for a long install: the work lock held for the whole run.
        if (std::getenv("VESKARN_UI_TEST_HOLD_WORK_LOCK")) {
            std::promise<void> taken;
            auto held = taken.get_future();
            std::thread([c = core_, taken = std::move(taken)]() mutable {
                auto lock = c->addons->work.wait();
                taken.set_value();
                std::promise<void>().get_future().wait();
            }).detach();
            held.wait();
            std::cerr << "veskarn-ui: work lock held for the test" << std::endl;
        }
#endif
    }

    desktop::Hooks hooks() override {
        desktop::Hooks h;
        h.invoke = [this](std::string name, core::json::Value args, desktop::Resolve resolve) {
            Call call;
            call.name = std::move(name);
            call.args = std::move(args);
            call.resolve = [resolve = std::move(resolve)](Answer answer) {
                switch (answer.kind) {
                    case Answer::Kind::Ok: resolve(desktop::AnswerKind::ok, std::move(answer.body)); break;
                    case Answer::Kind::Refused: resolve(desktop::AnswerKind::refused, std::move(answer.body)); break;
                    case Answer::Kind::ArgumentError: resolve(desktop::AnswerKind::rejected, std::move(answer.body)); break;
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

    void started(desktop::Desktop& d) override { shell_->attach(d); }

    const std::shared_ptr<Core>& core() const { return core_; }

private:
    std::shared_ptr<GtkShell> shell_;
    std::shared_ptr<Core> core_;
    WorkerPool pool_;
    std::unique_ptr<Invoker> invoker_;
};

}  // namespace

std::unique_ptr<Application> build(const Started& started) { return std::make_unique<Wired>(started); }

}  // namespace veskarn_ui::wiring
