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

bool address_of(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return true;
}

// Sends the request to the holder; true once it was written whole.
bool forward(const fs::path& socket_path) {
    sockaddr_un addr;
    if (!address_of(socket_path, addr)) return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}
}  // namespace

namespace {
// A real folder (not a link) of this user that only this user can enter.
bool private_to_user(const fs::path& folder) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}
}  // namespace

std::optional<fs::path> runtime_folder(std::optional<std::string_view> xdg_runtime_dir) {
    if (!xdg_runtime_dir || xdg_runtime_dir->empty() || !xdg_runtime_dir->starts_with('/')) return std::nullopt;
    fs::path folder(*xdg_runtime_dir);
    if (!private_to_user(folder)) return std::nullopt;
    return folder;
}

std::optional<fs::path> private_folder(std::optional<std::string_view> tmpdir, std::string_view name) {
    fs::path base = tmpdir && tmpdir->starts_with('/') ? fs::path(*tmpdir) : fs::path("/tmp");
    fs::path folder = base / (std::string(name) + "-" + std::to_string(::getuid()));
    // An existing entry is never changed: it is taken as it is, or not at all.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!private_to_user(folder)) return std::nullopt;
    return folder;
}

std::string_view describe(GuardError error) {
    switch (error) {
        case GuardError::folder: return "no private runtime folder";
        case GuardError::lock: return "the instance lock cannot be opened";
        case GuardError::socket: return "the instance socket cannot be opened";
        case GuardError::no_answer: return "the running program does not answer";
    }
    return "unknown";
}

std::expected<std::pair<Outcome, Guard>, GuardError> Guard::acquire(const fs::path& folder, std::string_view name,
                                                                     std::chrono::milliseconds patience) {
    Guard g;
    fs::path lock_path = folder / (std::string(name) + ".lock");
    g.lock_ = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!g.lock_) return std::unexpected(GuardError::lock);
    fs::path socket_path = folder / (std::string(name) + ".sock");
    if (::flock(g.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(GuardError::lock);
        // The holder may still be starting: its socket appears shortly after its lock.
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            if (forward(socket_path)) return std::pair{Outcome::forwarded, Guard()};
            if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(GuardError::no_answer);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The holder may have ended meanwhile; then this start becomes the first.
            if (::flock(g.lock_.get(), LOCK_EX | LOCK_NB) == 0) break;
        }
    }
    sockaddr_un addr;
    if (!address_of(socket_path, addr)) return std::unexpected(GuardError::socket);
    ::unlink(socket_path.c_str());  // left by a holder that ended abnormally; we hold the lock
    g.listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!g.listener_) return std::unexpected(GuardError::socket);
    if (::bind(g.listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(g.listener_.get(), 8) != 0)
        return std::unexpected(GuardError::socket);
    g.socket_path_ = socket_path;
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
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    }
    lock_.reset();  // closing the descriptor drops the lock
}

}  // namespace veskarn_ui::instance
