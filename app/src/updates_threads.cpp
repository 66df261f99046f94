// The update threads: the start-up watchdog, which notices a page that never came up, and the
// periodic update thread, which checks, installs when the policy allows, keeps the badge in step
// and sleeps until the next check is due or asked for.

#include <thread>

#include "core.hpp"
#include "settings.hpp"
#include "linux.hpp"
#include "updates_self.hpp"

namespace veskarn_ui::updates {

namespace {

template <class F>
void spawn(F f) {
    try {
        std::thread(std::move(f)).detach();
    } catch (...) {
        veskarn_platform::linux_os::say("failed to spawn thread");
        std::_Exit(101);
    }
}

// The cell's lock in the form a condition variable waits with.
struct Relockable {
    commands::Cell<bool>& cell;
    std::optional<veskarn_core::sync::PoisonableMutex::Guard> held;
    void lock() { held.emplace(cell.lock()); }
    void unlock() {
        if (held) held->release();
        held.reset();
    }
};

void periodic(std::shared_ptr<Core> core, bool reopened, bool first_start, ThreadHooks hooks, ThreadTiming timing) {
    const auto data = core->data_folder();
    for (bool first_pass = true;; first_pass = false) {
        check(*core);
        const bool stalled = core->updates.stalled.get();
        bool hidden = reopened;
        if (hooks.visible) {
            auto answer = hooks.visible();
            if (answer) hidden = answer->has_value() ? !**answer : reopened;
            else hidden = false;  // the question failed: the window counts as shown
        }
        if (!hidden) {
            if (first_pass || stalled) {
                bool holding = core->updates.ready.with([](auto& v) { return v.has_value(); });
                core->updates.updating.set(holding);
                restart(*core, false);
                core->updates.updating.set(false);
            }
        } else {
            bool automatic = data && veskarn_core::settings::app_auto_update(*data);
            if (first_pass || stalled || automatic) {
                core->updates.updating.set(false);
                restart(*core, true);
                core->updates.updating.set(false);
            }
        }
        if (first_start && data) (void)veskarn_core::settings::remember_started(*data, core->version);
        first_start = false;
        const bool ready = core->updates.ready.with([](auto& v) { return v.has_value(); });
        if (hooks.mark_update) hooks.mark_update(ready);

        // The flag is tested under its lock before and after every wait, so a request made before
        // the wait is not lost and a spurious wake-up does not end it early.
        Relockable guard{core->updates.check_requested, {}};
        guard.lock();
        const auto deadline = std::chrono::steady_clock::now() + timing.period;
        while (!core->updates.check_requested.locked_value() && std::chrono::steady_clock::now() < deadline)
            core->updates.check_signal.wait_until(guard, deadline);
        core->updates.check_requested.locked_value() = false;
        guard.unlock();
    }
}

}  // namespace

void start(std::shared_ptr<Core> core, bool reopened, ThreadHooks hooks, ThreadTiming timing) {
    const auto data = core->data_folder();
    bool first_start = false;
    if (data) {
        auto started = veskarn_core::settings::started(*data);
        first_start = !started || *started != core->version;
    }
    core->updates.updating.set(first_start);
    spawn([core, delay = timing.watchdog] {
        std::this_thread::sleep_for(delay);
        if (core->updates.page_started.get()) return;
        core->updates.stalled.set(true);
        check_now(*core);
    });
    spawn([core, reopened, first_start, hooks = std::move(hooks), timing] {
        periodic(core, reopened, first_start, hooks, timing);
    });
}

}  // namespace veskarn_ui::updates
