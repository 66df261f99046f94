#pragma once

// One running program per user: a lock file and a socket in the program's own data folder, a
// folder only this user can write that every start of this user finds whatever its runtime or
// temporary folders (a name in a shared temporary folder could be taken by anyone first). The
// first start holds the lock and listens; a later start finds the lock taken, asks the first one
// to come forward through the socket, waits for its answer and ends. The socket carries nothing
// but that request and its answer.
//
// There is no running without the guard: a data folder, lock or socket that cannot be this
// user's own is refused, and the program does not start (two programs would write the same
// settings).

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "paths.hpp"

namespace veskarn_ui::instance {

enum class Outcome { first, forwarded };

struct GuardError {
    enum class Kind {
        unusable,       // the data folder cannot be made or opened (`code` says why)
        not_a_folder,   // a file, a link to nothing or to no folder
        not_own,        // another user's folder, or one that others may write into
        lock,           // the lock is no file of this user's (a link, a folder), or cannot be taken
        socket,         // the socket cannot be made (its name taken by a folder, …)
        no_answer,      // the program holding the lock does not answer in time
    };
    Kind kind;
    std::filesystem::path path;  // what was refused
    int code = 0;                // the system's error number, where one explains it
};

// One sentence for standard error and the dialog: what was found, where.
std::string describe(const GuardError& error);
// What the user can do about it.
std::string_view advice(const GuardError& error);

// How long a later start waits for the holder's answer (its own start included) before it says
// that the running program does not answer.
inline constexpr std::chrono::milliseconds default_patience{5000};

// Silent connections the holder keeps at most; a further one ends the oldest.
inline constexpr std::size_t max_waiting_peers = 16;

class Guard {
public:
    Guard();
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();

    // Takes the lock or hands a "bring forward" to the holder. With `forwarded` the holder has
    // answered, the guard holds nothing and the caller ends; with `first` the guard serves the
    // socket on a thread of its own. The folder's missing levels are made (0700); the folder
    // itself may be a link to a folder of this user's; a folder of this user's open to others is
    // made private (0700), as the sign-in store makes it. Its path may be of any length.
    static std::expected<std::pair<Outcome, Guard>, GuardError> acquire(
        const std::filesystem::path& folder, std::string_view name,
        std::chrono::milliseconds patience = default_patience);

    // Called on the guard's thread for each complete request that was answered, those that came
    // before it was set included. It must not block (post to the event loop).
    void on_forward(std::function<void()> forward);
    // Whether the guard holds the lock and serves the socket.
    bool holding() const;
    // Gives up the socket and the lock (before the program restarts into an update); stops and
    // joins the serving thread.
    void release();

    struct Serving;

private:
    veskarn_core::paths::Fd folder_;
    veskarn_core::paths::Fd lock_;
    std::string socket_name_;
    std::unique_ptr<Serving> serving_;
};

}  // namespace veskarn_ui::instance
