#include "instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace veskarn_ui::instance {

namespace fs = std::filesystem;
using veskarn_core::paths::Fd;

namespace {
constexpr std::string_view request = "forward\n";

// The socket's address through the folder's descriptor, so that a data folder of any length fits
// in the address and the socket is the one in the folder that was checked.
bool address_in(int folder_fd, std::string_view name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + std::string(name);
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Sends the request to the holder; true once it was written whole.
bool forward(int folder_fd, std::string_view socket_name) {
    sockaddr_un addr;
    if (!address_in(folder_fd, socket_name, addr)) return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// The folder opened without following a link, when it is a folder of this user that no one else
// may write into (a name in it cannot then be put there or taken away by anyone else).
Fd own_folder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0)
        return Fd();
    return fd;
}
}  // namespace

std::string_view describe(GuardError error) {
    switch (error) {
        case GuardError::folder: return "the data folder is not this user's own";
        case GuardError::lock: return "the instance lock cannot be opened";
        case GuardError::socket: return "the instance socket cannot be opened";
        case GuardError::no_answer: return "the running program does not answer";
    }
    return "unknown";
}

std::expected<std::pair<Outcome, Guard>, GuardError> Guard::acquire(const fs::path& folder, std::string_view name,
                                                                     std::chrono::milliseconds patience) {
    Guard g;
    g.folder_ = own_folder(folder);
    if (!g.folder_) return std::unexpected(GuardError::folder);
    const int at = g.folder_.get();
    g.lock_ = Fd(::openat(at, (std::string(name) + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!g.lock_) return std::unexpected(GuardError::lock);
    const std::string socket_name = std::string(name) + ".sock";
    if (::flock(g.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(GuardError::lock);
        // The holder may still be starting: its socket appears shortly after its lock.
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            if (forward(at, socket_name)) return std::pair{Outcome::forwarded, Guard()};
            if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(GuardError::no_answer);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The holder may have ended meanwhile; then this start becomes the first.
            if (::flock(g.lock_.get(), LOCK_EX | LOCK_NB) == 0) break;
        }
    }
    sockaddr_un addr;
    if (!address_in(at, socket_name, addr)) return std::unexpected(GuardError::socket);
    ::unlinkat(at, socket_name.c_str(), 0);  // left by a holder that ended abnormally; we hold the lock
    g.listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!g.listener_) return std::unexpected(GuardError::socket);
    if (::bind(g.listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(g.listener_.get(), 8) != 0)
        return std::unexpected(GuardError::socket);
    g.socket_name_ = socket_name;
    return std::pair{Outcome::first, std::move(g)};
}

bool Guard::accept_one() {
    if (!listener_) return false;
    Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return false;
    // Only a connection from this same user counts.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return false;
    pollfd p{conn.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    char buffer[16];
    ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
    return n == static_cast<ssize_t>(request.size()) && std::string_view(buffer, static_cast<std::size_t>(n)) == request;
}

void Guard::release() {
    if (listener_) {
        listener_.reset();
        if (folder_ && !socket_name_.empty()) ::unlinkat(folder_.get(), socket_name_.c_str(), 0);
    }
    lock_.reset();  // closing the descriptor drops the lock
    folder_.reset();
}

}  // namespace veskarn_ui::instance
