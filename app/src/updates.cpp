/*
 * Reports the program's own update state and drives its self-updater. A check starts in one of two
 * ways: check_now raises a flag and signals the update thread, while check runs the updater on the
 * calling thread or joins a run in progress. Results travel through the cells in Core, which view
 * gathers for the page and restart draws the ready update from.
 */
#include "updates.hpp"

#include "core.hpp"
#include "reply.hpp"
#include "settings.hpp"

namespace veskarn_ui::updates {

void UpdateView::write(Writer& w) const {
    w.begin_object();
    w.key("ready").opt_str(ready);
    w.key("last").opt_str(last);
    w.key("checkedAt").opt_i64(checked_at);
    w.key("protected").opt_str(protected_version);
    w.field("updating", updating);
    w.end_object();
}

UpdateView view(Core& core) {
    auto& u = core.updates;
    UpdateView v;
    auto g1 = u.ready.lock();
    if (const auto& r = u.ready.locked_value()) v.ready = r->version;
    auto g2 = u.last.lock();
    if (const auto& l = u.last.locked_value()) v.last = std::string(*l);
    auto g3 = u.checked_at.lock();
    v.checked_at = u.checked_at.locked_value();
    auto g4 = u.protected_update.lock();
    if (const auto& p = u.protected_update.locked_value()) v.protected_version = p->version;
    auto g5 = u.updating.lock();
    v.updating = u.updating.locked_value();
    g5.release();
    g4.release();
    g3.release();
    g2.release();
    g1.release();
    return v;
}

void window_started(Core& core) {
    core.updates.page_started.set(true);
    core.updates.stalled.set(false);
}

std::optional<std::string> installer(Core& core) {
    auto p = core.updates.protected_update.get();
    if (!p || p->installer.empty()) return std::nullopt;
    return p->installer;
}

void check_now(Core& core) {
    if (!core.updater_configured) return;
    // The flag is set before the signal, so a thread woken by it finds the request.
    core.updates.check_requested.set(true);
    core.updates.check_signal.notify_all();
}

void check(Core& core) {
    if (!core.updater) return;
    auto& flight = core.updates.flight;
    std::unique_lock lock(flight.mutex);
    if (flight.running) {
        // Waiting for the count to change, not for running to turn false, keeps a waiter from
        // missing its check. If finished was 4, it leaves at 5 even when another check has already
        // started.
        const auto seen = flight.finished;
        ++flight.waiting;
        flight.done.wait(lock, [&] { return flight.finished != seen; });
        --flight.waiting;
        return;
    }
    flight.running = true;
    lock.unlock();
    // Ends the flight from a destructor, so waiters are woken even if the check throws.
    struct Landing {
        CheckFlight& flight;
        ~Landing() {
            {
                std::lock_guard lock(flight.mutex);
                flight.running = false;
                ++flight.finished;
            }
            flight.done.notify_all();
        }
    } landing{flight};
    core.updater->check(core);
}

bool restart(Core& core, bool remember) {
    auto held = core.addons->work.wait();
    auto update = core.updates.ready.take();
    if (!update) return false;
    const auto data = core.data_folder();
    // Recorded before installing because a successful install does not come back here.
    if (remember && data) (void)veskarn_core::settings::remember_updating(*data, core.now());
    if (core.updater) core.updater->install_and_restart(core, std::move(*update));
    if (remember && data) (void)veskarn_core::settings::remember_updating(*data, std::nullopt);
    return false;
}

}  // namespace veskarn_ui::updates
