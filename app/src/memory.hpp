#pragma once

// What the command layer keeps between calls about the games: the selected game, the add-on facts
// and the release facts of the selected game (the other games' facts parked until they are
// selected again), the work lock, the install progress and the notice for the running game.
// Each cell has its own lock; a lock left poisoned by a failed holder is used as usual, except the
// work lock, which the tries count as held.

#include "addons.hpp"
#include "builds.hpp"
#include "curseforge.hpp"
#include "game.hpp"
#include "managers.hpp"
#include "pack.hpp"
#include "publishing.hpp"
#include "session.hpp"
#include "sync.hpp"
#include "verify.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskarn_ui {
class Core;
}

namespace veskarn_ui::commands {

// One value behind its own lock.
template <class T>
class Cell {
public:
    Cell() = default;
    explicit Cell(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        auto guard = mutex_.lock();
        return std::forward<F>(f)(value_);
    }
    T get() {
        return with([](T& v) { return v; });
    }
    void set(T value) {
        with([&](T& v) { v = std::move(value); });
    }
    T take() {
        return with([](T& v) { return std::exchange(v, T{}); });
    }

    // For the few operations that hold several cells at once, in their fixed order: the guard,
    // and the value that may be touched while it is held.
    veskarn_core::sync::PoisonableMutex::Guard lock() { return mutex_.lock(); }
    T& locked_value() { return value_; }

private:
    veskarn_core::sync::PoisonableMutex mutex_;
    T value_{};
};

// The lock held by every whole install run, every settings copy and the application's own update
// install; the commands that switch or change games only try it. A holder that leaves by an
// exception marks it poisoned while it unwinds; once unwound the mark is cleared, since the lock
// guards no data in memory (what an install changes on disk is its own transaction), and leaving
// it would refuse every later switch, copy and quit for the rest of the process.
class WorkLock {
public:
    class Held {
    public:
        Held(Held&& other) noexcept
            : lock_(other.lock_), guard_(std::move(other.guard_)), exceptions_(other.exceptions_) {
            other.guard_.reset();
        }
        Held& operator=(Held&&) = delete;
        ~Held();
        // The quitting paths keep the lock until the process ends.
        void keep_until_exit() &&;

    private:
        friend class WorkLock;
        Held(WorkLock& lock, veskarn_core::sync::PoisonableMutex::Guard guard);
        WorkLock* lock_;
        std::optional<veskarn_core::sync::PoisonableMutex::Guard> guard_;
        int exceptions_;
    };

    // Waits until the lock is free; a poisoned lock is taken like a free one.
    Held wait();
    // Without waiting: nothing when another holder has it, or when it is left poisoned (then it
    // is released at once). Never by a thread that holds it already (see held_here).
    std::optional<Held> try_take();
    // Whether the calling thread holds it: work done inside a change of the game folder.
    static bool held_here();

private:
    veskarn_core::sync::PoisonableMutex mutex_;
};

// The running install as install_progress reads it.
struct Progress {
    std::string key;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
    bool updating = false;
};

// What an install run has put in place so far. The run writes installed.json once, when it
// ends; until then the views of its game read the record from here, as the run holds it.
struct RunRecord {
    std::string_view game;  // the game's id
    std::filesystem::path folder;
    std::vector<veskarn_core::addons::Owned> record;
    // The run's groups in order, each with its status when the run began; from `done` on, none
    // is in place yet as far as the record says.
    std::vector<std::pair<std::string, veskarn_core::addons::Status>> groups;
    std::size_t done = 0;
};

// The run cell: the running install's record, and how many runs have published one. A reader
// that found no run tells by the count whether one began (and so may have changed the disk)
// while it looked at the folder.
struct Runs {
    std::optional<RunRecord> now;
    std::uint64_t begun = 0;
};

// A journal left in a game folder that a view could not finish (its recovery failed): not tried
// again at every read, only once the journal changed or the wait is over.
struct LeftJournal {
    std::filesystem::path folder;
    std::array<std::int64_t, 5> stamp{};  // the journal's device, inode, size, modification and change times
    std::int64_t retry_at = 0;            // ms since 1970
};

// The uninstalls of the game's rows that failed, by row key, with why: the add-on is still in
// place, recorded and chosen as before, and its row says so until an uninstall of it is done, the
// user chooses otherwise for it, or the game takes another folder.
using Unremoved = std::map<std::string, veskarn_core::addons::Outcome, std::less<>>;

// The per-game part of AddonsMemory.
struct KeptAddons {
    veskarn_core::addons::OutcomeTable outcomes;
    veskarn_core::addons::ResolvedTable resolved;
    veskarn_core::addons::FoundTable found_files;  // project id -> file id
    bool unchecked = false;
    Unremoved unremoved;
};

class AddonsMemory {
public:
    // The memory at start-up; the fingerprint cache is read from the data folder when there is one.
    static std::unique_ptr<AddonsMemory> on_this_pc(const std::optional<std::filesystem::path>& data_folder);

    // Lock order where both are held: outcomes, then resolved.
    Cell<veskarn_core::addons::OutcomeTable> outcomes;
    Cell<veskarn_core::addons::ResolvedTable> resolved;
    // The fingerprint cache of this computer (fingerprints.txt) and its candidates.
    Cell<veskarn_core::addons::Finder> finder;
    Cell<veskarn_core::addons::FoundTable> found_files;
    Cell<std::optional<std::vector<veskarn_core::managers::Found>>> managers;
    Cell<std::map<std::uint64_t, std::optional<std::string>>> icons;
    Cell<std::map<std::uint64_t, std::string>> names;
    Cell<std::optional<Progress>> progress;
    // The running install's record; taken alone, never with another cell.
    Cell<Runs> run;
    WorkLock work;
    Cell<std::optional<std::string_view>> notice;  // "restart" or "reload"
    Cell<bool> setup_changed;
    Cell<bool> unchecked;
    Cell<Unremoved> unremoved;  // taken alone, never with another cell
    Cell<bool> recheck;
    Cell<std::map<std::string_view, KeptAddons>> kept;
    Cell<std::optional<LeftJournal>> left_journal;

    void put(KeptAddons kept_record);
    void forget() { put(KeptAddons{}); }
    // The selected game took another folder: what was read from the old folder, or done to it,
    // goes; the catalog's answers for the game's add-ons hold for any folder of it and stay.
    void forget_folder();
    void forget_kept(std::string_view game_id);
    void switch_games(std::string_view old_id, std::string_view new_id);

    // A run publishes its record before it changes anything in the folder, and takes it back
    // only after it has written the record to the folder.
    void begin_run(RunRecord record);
    void end_run();
};

// The channel of the last release refresh and when the next is due.
struct Refresh {
    std::optional<veskarn_core::verify::Channel> channel;
    std::int64_t due = 0;
};

// The release of the pack the selected game should have, as read from one signed plan.
struct Held {
    std::optional<std::int64_t> published_at;
    std::shared_ptr<const veskarn_core::pack::Pack> pack;
    std::vector<veskarn_core::builds::Build> builds;  // the own builds that fit (filled by `current`)
    std::int64_t release = 0;
    std::int64_t expires = 0;  // local ms at which its channel attestation stops holding
    veskarn_core::verify::Channel channel = veskarn_core::verify::Channel::Stable;
    // The signed plan's add-on sources (where an add-on fetched from a repository has its page),
    // kept with the release: a sign-out drops the session's plans but not the release held here.
    std::shared_ptr<const std::vector<veskarn_core::sources::Source>> sources;
};

// The program's own add-on builds of the followed channel, shared by all games.
struct OwnBuilds {
    std::vector<veskarn_core::builds::Build> fitting;
    std::vector<veskarn_core::builds::Build> newer;  // need a newer application
    std::optional<veskarn_core::verify::Channel> channel;  // none: never read
};

// The per-game part of ReleaseMemory.
struct KeptRelease {
    std::optional<veskarn_core::verify::Channel> app_update_for;
    Refresh refresh;
    std::optional<std::int64_t> refreshed_at;
    std::optional<Held> held;
    std::map<std::int64_t, std::shared_ptr<const veskarn_core::pack::Pack>> released_packs;  // null: none
    std::map<std::int64_t, veskarn_core::publishing::Signed> signed_releases;
};

class ReleaseMemory {
public:
    Cell<std::optional<veskarn_core::verify::Channel>> app_update_for;
    Cell<Refresh> refresh;
    Cell<std::optional<veskarn_core::session::Refusal>> last_refusal;
    Cell<std::optional<std::int64_t>> refreshed_at;
    Cell<std::optional<Held>> held;
    Cell<OwnBuilds> own_builds;
    Cell<std::map<std::int64_t, std::shared_ptr<const veskarn_core::pack::Pack>>> released_packs;
    Cell<std::map<std::int64_t, veskarn_core::publishing::Signed>> signed_releases;
    Cell<std::map<std::string_view, KeptRelease>> kept;
    // Tried only by install_others, so that one reading of the other games runs at a time.
    veskarn_core::sync::PoisonableMutex others_guard;

    void put(KeptRelease kept_record);
    void forget() { put(KeptRelease{}); }
    // The next refresh is due now, whatever was read last and when.
    void due_now();
    void forget_kept(std::string_view game_id);
    void switch_games(std::string_view old_id, std::string_view new_id);
};

// The selected game; decided on first use and cached in Core.
const veskarn_core::game::Game& selected(Core& core);
// The game folder the game uses now, or nothing. Reads settings.json and the disk every time.
std::optional<std::filesystem::path> game_folder(Core& core, const veskarn_core::game::Game& game);
// The games, in game order, that have a folder in which the game has been run.
std::vector<const veskarn_core::game::Game*> played_now(Core& core);
// The release channel this computer follows.
veskarn_core::verify::Channel followed(Core& core);

}  // namespace veskarn_ui::commands
