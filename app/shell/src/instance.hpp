#pragma once

// One running program per user: a lock file and a socket in the program's own data folder, a
// folder only this user can write that every start of this user finds whatever its runtime or
// temporary folders (a name in a shared temporary folder could be taken by anyone first). The
// first start holds the lock and listens; a later start finds the lock taken, asks the first one
// to come forward through the socket and ends. The socket carries nothing but that request.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "paths.hpp"

namespace veskarn_ui::instance {

enum class Outcome { first, forwarded };

enum class GuardError { folder, lock, socket, no_answer };
std::string_view describe(GuardError error);

class Guard {
public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard() { release(); }

    // Takes the lock or hands a "bring forward" to the holder. With `forwarded` the guard holds
    // nothing and the caller ends; with `first` the guard listens. The folder must be a real
    // folder (no link) of this user that no one else can write into, else `folder`; its path may
    // be of any length.
    static std::expected<std::pair<Outcome, Guard>, GuardError> acquire(
        const std::filesystem::path& folder, std::string_view name,
        std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

    // The listening socket, for the event loop to watch; -1 when released.
    int listen_fd() const { return listener_.get(); }
    // Accepts one waiting connection; true when it asked to bring the window forward.
    bool accept_one();
    // Gives up the socket and the lock (before the program restarts into an update).
    void release();

private:
    veskarn_core::paths::Fd folder_;
    veskarn_core::paths::Fd lock_;
    veskarn_core::paths::Fd listener_;
    std::string socket_name_;
};

}  // namespace veskarn_ui::instance
