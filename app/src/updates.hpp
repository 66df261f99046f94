#pragma once

// The application's own update state: what is downloaded and verified, what could not be taken
// because the program cannot replace itself, the last check's verdict and time, and the flags
// through which the update threads, the page and the commands talk. Each cell has its own lock.

#include "memory.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veskarn_ui {
class Core;
class Writer;
}

namespace veskarn_ui::updates {

// A downloaded update whose signature verified: its version and the bytes to install.
struct ReadyUpdate {
    std::string version;
    std::vector<std::uint8_t> bytes;
};

// A newer version the program could not download because its own folder cannot be written: the
// version on offer and the installer address (possibly empty).
struct ProtectedUpdate {
    std::string version;
    std::string installer;
};

// One check of the manifest at a time: whoever asks while one runs waits for it and reads its
// outcome from the cells, instead of downloading the same update again.
struct CheckFlight {
    std::mutex mutex;
    std::condition_variable done;
    bool running = false;
    std::uint64_t finished = 0;  // checks ended so far
    std::size_t waiting = 0;     // callers sharing the running check
};

struct Updates {
    commands::Cell<std::optional<ReadyUpdate>> ready;
    commands::Cell<std::optional<std::string_view>> last;  // "ready", "protected", "up_to_date", "not_trusted", "unreachable"
    commands::Cell<std::optional<std::int64_t>> checked_at;
    commands::Cell<std::optional<ProtectedUpdate>> protected_update;
    commands::Cell<bool> check_requested;
    std::condition_variable_any check_signal;  // paired with check_requested
    commands::Cell<bool> updating;
    commands::Cell<bool> page_started;
    commands::Cell<bool> stalled;
    CheckFlight flight;
};

// The self-updater of a build that configures one: checking the manifest, and installing a ready
// update and restarting into it. A build without one leaves Core's updater empty.
class SelfUpdater {
public:
    virtual ~SelfUpdater() = default;
    // Checks, downloads and verifies, and records the outcome in the update cells; never fails.
    virtual void check(Core& core) = 0;
    // Installs the update and restarts into it; returns only when installing failed.
    virtual void install_and_restart(Core& core, ReadyUpdate update) = 0;
};

struct UpdateView {
    std::optional<std::string> ready;
    std::optional<std::string> last;
    std::optional<std::int64_t> checked_at;
    std::optional<std::string> protected_version;
    bool updating = false;

    void write(Writer& w) const;
    friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

// The five cells the page shows, read together as one picture.
UpdateView view(Core& core);
// The page's window is up: no longer stalled.
void window_started(Core& core);
// The installer address kept with a protected update; nothing when none or empty.
std::optional<std::string> installer(Core& core);
// Asks the periodic update thread for a check at once; nothing without a self-updater.
void check_now(Core& core);
// Runs the self-updater's check when the build configures one; while a check runs, waits for it
// and shares its outcome instead.
void check(Core& core);
// Waits for the work lock, takes the ready update, installs it and restarts (no return). False
// when nothing is ready or installing failed. With remember, updatingSince is recorded first
// (and cleared again when installing fails).
bool restart(Core& core, bool remember);

}  // namespace veskarn_ui::updates
