/*
 * Keeps the selected game's add-on and release facts in separately locked cells and works out
 * which game, folder and channel apply. On a switch the live cells are emptied into a record,
 * which is parked under the old game's id, and the new game's parked record is put into the cells.
 * Folder and channel are worked out anew at each call, while the selected game is decided once and
 * cached. Holds of the work lock are counted per thread.
 */
#include "memory.hpp"

#include "account.hpp"
#include "core.hpp"
#include "settings.hpp"

#include <mutex>
#include <vector>

namespace veskarn_ui::commands {

namespace game = veskarn_core::game;
namespace settings = veskarn_core::settings;
namespace fs = std::filesystem;

// ---- the work lock ----------------------------------------------------------------------------

namespace {

// How many holds of a work lock the thread has: a lock is never tried by its own holder.
thread_local int work_held_here = 0;

}  // namespace

// The count goes up on the constructing thread and down on the destroying one, so a hold must end
// on the thread that took it.
WorkLock::Held::Held(WorkLock& lock, veskarn_core::sync::PoisonableMutex::Guard guard)
    : lock_(&lock), guard_(std::move(guard)), exceptions_(std::uncaught_exceptions()) {
    ++work_held_here;
}

WorkLock::Held::~Held() {
    if (!guard_) return;
    --work_held_here;
    // Compared with the count at the start: a hold taken while one exception was already unwinding
    // goes from 1 to 1 and ends normally, one going from 0 to 1 is being unwound.
    const bool unwinding = std::uncaught_exceptions() > exceptions_;
    guard_.reset();
    if (unwinding) lock_->mutex_.clear_poison();
}

void WorkLock::Held::keep_until_exit() && {
    // Kept reachable so that the lock is never released; the process is about to end.
    static std::mutex kept_mutex;
    // Never deleted, since a vector destroyed at exit would release the guards in it.
    static std::vector<veskarn_core::sync::PoisonableMutex::Guard>* kept =
        new std::vector<veskarn_core::sync::PoisonableMutex::Guard>();
    std::lock_guard lock(kept_mutex);
    if (guard_) kept->push_back(std::move(*guard_));
    // The destructor now returns early and leaves the thread's count up, so `held_here` stays true
    // on this thread.
    guard_.reset();
}

bool WorkLock::held_here() { return work_held_here > 0; }

WorkLock::Held WorkLock::wait() { return Held(*this, mutex_.lock()); }

std::optional<WorkLock::Held> WorkLock::try_take() {
    std::optional<veskarn_core::sync::PoisonableMutex::Guard> guard;
    if (mutex_.try_lock(guard) != veskarn_core::sync::PoisonableMutex::TryResult::Acquired) return std::nullopt;
    return Held(*this, std::move(*guard));
}

// ---- AddonsMemory -----------------------------------------------------------------------------

std::unique_ptr<AddonsMemory> AddonsMemory::on_this_pc(const std::optional<fs::path>& data_folder) {
    auto memory = std::make_unique<AddonsMemory>();
    if (data_folder) memory->finder.set(veskarn_core::addons::Finder::on_this_pc(*data_folder));
    return memory;
}

// Progress, notice, setup_changed and recheck are not part of the record and start over; the
// running install's record is left alone.
void AddonsMemory::put(KeptAddons k) {
    outcomes.set(std::move(k.outcomes));
    resolved.set(std::move(k.resolved));
    found_files.set(std::move(k.found_files));
    unchecked.set(k.unchecked);
    unremoved.set(std::move(k.unremoved));
    progress.set(std::nullopt);
    notice.set(std::nullopt);
    setup_changed.set(false);
    recheck.set(false);
}

void AddonsMemory::forget_folder() {
    KeptAddons k;
    // A file the catalog allows no download of stays so in any folder; a failure, or what was
    // found installed, was of the old folder.
    k.outcomes = outcomes.get();
    std::erase_if(k.outcomes,
                  [](const auto& e) { return e.second.kind != veskarn_core::addons::Outcome::Kind::ManualOnly; });
    k.resolved = resolved.get();
    k.unchecked = unchecked.get();
    put(std::move(k));
}

void AddonsMemory::begin_run(RunRecord record) {
    // Record and count change under one lock. A reader that found no run and a count of 4, then 5
    // after looking at the folder, knows that a run began meanwhile, even one already ended.
    run.with([&](Runs& r) {
        r.now = std::move(record);
        ++r.begun;
    });
}

void AddonsMemory::end_run() {
    run.with([](Runs& r) { r.now.reset(); });
}

void AddonsMemory::forget_kept(std::string_view game_id) {
    kept.with([&](auto& k) { k.erase(game_id); });
}

// `kept` stores the id as a view, so the characters behind `old_id` must outlive its entry.
void AddonsMemory::switch_games(std::string_view old_id, std::string_view new_id) {
    KeptAddons old;
    {
        auto g1 = outcomes.lock();
        auto g2 = resolved.lock();
        auto g3 = found_files.lock();
        auto g4 = unchecked.lock();
        old.outcomes = std::exchange(outcomes.locked_value(), {});
        old.resolved = std::exchange(resolved.locked_value(), {});
        old.found_files = std::exchange(found_files.locked_value(), {});
        old.unchecked = std::exchange(unchecked.locked_value(), false);
        g4.release();
        g3.release();
        g2.release();
        g1.release();
    }
    old.unremoved = unremoved.take();
    KeptAddons next = kept.with([&](auto& k) {
        // Parked before the lookup, so that with equal ids the record just stored is found again
        // and goes back into the cells. A game never parked starts with an empty record.
        k.insert_or_assign(old_id, std::move(old));
        KeptAddons n;
        if (auto it = k.find(new_id); it != k.end()) {
            n = std::move(it->second);
            k.erase(it);
        }
        return n;
    });
    put(std::move(next));
}

// ---- ReleaseMemory ----------------------------------------------------------------------------

void ReleaseMemory::put(KeptRelease k) {
    app_update_for.set(k.app_update_for);
    refresh.set(k.refresh);
    last_refusal.set(std::nullopt);
    refreshed_at.set(k.refreshed_at);
    held.set(std::move(k.held));
    released_packs.set(std::move(k.released_packs));
    signed_releases.set(std::move(k.signed_releases));
}

void ReleaseMemory::due_now() {
    refresh.with([](Refresh& r) { r.due = 0; });
}

void ReleaseMemory::forget_kept(std::string_view game_id) {
    kept.with([&](auto& k) { k.erase(game_id); });
}

void ReleaseMemory::switch_games(std::string_view old_id, std::string_view new_id) {
    KeptRelease old;
    {
        auto g1 = app_update_for.lock();
        auto g2 = refresh.lock();
        auto g3 = refreshed_at.lock();
        auto g4 = released_packs.lock();
        auto g5 = signed_releases.lock();
        old.app_update_for = std::exchange(app_update_for.locked_value(), std::nullopt);
        old.refresh = std::exchange(refresh.locked_value(), Refresh{});
        old.refreshed_at = std::exchange(refreshed_at.locked_value(), std::nullopt);
        // Locked while the five others are held, so code holding `held` must not go on to lock one
        // of them, or both could wait forever.
        old.held = held.take();
        old.released_packs = std::exchange(released_packs.locked_value(), {});
        old.signed_releases = std::exchange(signed_releases.locked_value(), {});
        g5.release();
        g4.release();
        g3.release();
        g2.release();
        g1.release();
    }
    KeptRelease next = kept.with([&](auto& k) {
        k.insert_or_assign(old_id, std::move(old));
        KeptRelease n;
        if (auto it = k.find(new_id); it != k.end()) {
            n = std::move(it->second);
            k.erase(it);
        }
        return n;
    });
    put(std::move(next));
}

// ---- the selected game, game folders, the followed channel -------------------------------------

std::optional<fs::path> game_folder(Core& core, const game::Game& g) {
    if (auto data = core.data_folder()) {
        // A hidden game has no folder, even if one could be found. A remembered folder that
        // `chosen` turns down falls through to the search below.
        if (settings::hidden(*data, g)) return std::nullopt;
        if (auto remembered = settings::game_folder(*data, g.id))
            if (auto chosen = game::chosen(*remembered, g)) return chosen;
    }
    std::vector<fs::path> roots;
    if (core.locator) roots = core.locator->suggest_roots();
    return game::find(roots, g);
}

std::vector<const game::Game*> played_now(Core& core) {
    std::vector<const game::Game*> out;
    for (const auto& g : game::ALL)
        if (auto folder = game_folder(core, g); folder && game::played(*folder)) out.push_back(&g);
    return out;
}

namespace {

// Tries in order the choice saved in the settings, the first found game that is listed and has
// been played, the first found game, and FOREVER.
const game::Game& decide(Core& core) {
    const auto data = core.data_folder();
    std::optional<std::vector<std::string>> played;
    if (data) {
        (void)settings::move_beta_choice(*data);
        if (const auto* remembered = settings::selected_game(*data)) return *remembered;
        played = settings::played_games(*data);
        if (!played) {
            const auto now = played_now(core);
            (void)settings::remember_played(*data, now);
            played.emplace();
            for (const auto* g : now) played->emplace_back(g->id);
        }
    }
    std::vector<std::pair<const game::Game*, fs::path>> found;
    for (const auto& g : game::ALL)
        if (auto folder = game_folder(core, g)) found.emplace_back(&g, std::move(*folder));
    for (const auto& [g, folder] : found) {
        // Without a data folder there is no list and every found game counts as listed. With A, B
        // and C found, B and C listed and only A and C played, A is skipped as unlisted, B as
        // unplayed, and C is chosen.
        const bool listed = !played || std::find(played->begin(), played->end(), g->id) != played->end();
        if (listed && game::played(folder)) return *g;
    }
    if (!found.empty()) return *found.front().first;
    return game::FOREVER;
}

}  // namespace

// The decision runs inside the cell's lock, so callers arriving together wait and get the same
// game. Nothing reached from `decide` may call `selected`, which would lock the cell again.
const game::Game& selected(Core& core) {
    return *core.selected_game.with([&](const game::Game*& cell) {
        if (!cell) cell = &decide(core);
        return cell;
    });
}

veskarn_core::verify::Channel followed(Core& core) {
    const auto data = core.data_folder();
    const bool beta = data && settings::beta(*data);
    const auto snapshot = core.session->snapshot();
    return veskarn_core::account::followed(beta, snapshot.channels) ? veskarn_core::verify::Channel::Beta
                                                                   : veskarn_core::verify::Channel::Stable;
}

}  // namespace veskarn_ui::commands
