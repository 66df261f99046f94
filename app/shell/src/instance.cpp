#include "instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace veskarn_ui::instance {

namespace fs = std::filesystem;
using veskarn_core::paths::Fd;
using Kind = GuardError::Kind;

namespace {
constexpr std::string_view request = "forward\n";
constexpr std::string_view answer = "forwarded\n";

std::unexpected<GuardError> refused(Kind kind, fs::path path, int code = 0) {
    return std::unexpected(GuardError{kind, std::move(path), code});
}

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

enum class Asked { answered, unheard, silent };

// Asks the holder to bring its window forward and waits for its answer until the deadline.
// `unheard`: nobody took the request (no socket yet, its queue full, the holder ending), worth
// asking again; `silent`: the request went in and no answer came.
Asked ask_holder(int folder_fd, std::string_view socket_name, std::chrono::steady_clock::time_point deadline) {
    sockaddr_un addr;
    if (!address_in(folder_fd, socket_name, addr)) return Asked::unheard;
    // Not blocking: a holder that is stopped with a full queue must not hold this start.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Asked::unheard;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Asked::unheard;
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return Asked::unheard;
    std::string got;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Asked::silent;
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Asked::silent;
        char buffer[32];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return Asked::unheard;  // closed without an answer
        got.append(buffer, static_cast<std::size_t>(n));
        if (got == answer) return Asked::answered;
        if (!answer.starts_with(got)) return Asked::unheard;
    }
}

// The data folder, opened: its missing levels made 0700, a link followed. It must be a folder of
// this user's; one that others may read or write is made private, as the sign-in store makes it.
std::expected<Fd, GuardError> open_folder(const fs::path& folder) {
    if (!folder.is_absolute()) return refused(Kind::unusable, folder, EINVAL);
    fs::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return refused(Kind::unusable, built, errno);
    }
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return refused(Kind::not_a_folder, folder, errno);
        return refused(Kind::unusable, folder, errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return refused(Kind::unusable, folder, errno);
    if (!S_ISDIR(st.st_mode)) return refused(Kind::not_a_folder, folder);
    if (st.st_uid != ::geteuid()) return refused(Kind::not_own, folder);
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return refused(Kind::unusable, folder, errno);
    return fd;
}

}  // namespace

std::string describe(const GuardError& error) {
    const std::string path = error.path.string();
    const std::string because = error.code ? std::string(": ") + std::strerror(error.code) : std::string();
    switch (error.kind) {
        case Kind::unusable: return "The data folder " + path + " cannot be used" + because + ".";
        case Kind::not_a_folder: return "The data folder " + path + " is not a folder.";
        case Kind::not_own: return "The data folder " + path + " belongs to another user.";
        case Kind::lock: return "The instance lock " + path + " is not a file of this user's" + because + ".";
        case Kind::socket: return "The instance socket " + path + " cannot be made" + because + ".";
        case Kind::no_answer: return "Veskarn UI is already running but does not answer.";
    }
    return "The single-instance guard cannot be taken.";
}

std::string_view advice(const GuardError& error) {
    if (error.kind == Kind::no_answer) return "Wait until it answers, or end it, then start Veskarn UI again.";
    return "Veskarn UI keeps your settings there and runs only where they are yours alone. Move what is in "
           "the way elsewhere (or give it back to your user), then start Veskarn UI again.";
}

// The holder's side of the socket, on a thread of its own: it reads each peer without waiting on
// it, so a peer that connects and says nothing holds nobody (the window least of all), and hands
// each complete request to the program once it has answered it.
struct Guard::Serving {
    Fd listener;
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex mutex;
    std::function<void()> forward;
    std::size_t waiting = 0;  // requests answered before `forward` was set
    std::thread thread;

    struct Peer {
        Fd fd;
        std::string got;
    };

    void forwarded() {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex);
            if (!forward) {
                ++waiting;
                return;
            }
            call = forward;
        }
        call();
    }

    // Reads what the peer sent so far; false when it is done with (answered, wrong or gone).
    bool read_from(Peer& peer) {
        char buffer[32];
        const ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;
        peer.got.append(buffer, static_cast<std::size_t>(n));
        if (peer.got != request) return request.starts_with(peer.got);
        // A start that gave up no longer hears the answer; its window is not brought forward.
        if (::send(peer.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(answer.size()))
            forwarded();
        return false;
    }

    void run() {
        std::deque<Peer> peers;
        bool listening = true;
        while (true) {
            std::vector<pollfd> fds{{wake.get(), POLLIN, 0}, {listener.get(), static_cast<short>(listening ? POLLIN : 0), 0}};
            for (const auto& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
            // Out of descriptors: the listener is left alone for a moment rather than spun on.
            const int ready = ::poll(fds.data(), fds.size(), listening ? -1 : 100);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            listening = true;
            for (std::size_t i = peers.size(); i-- > 0;)
                if (fds[i + 2].revents && !read_from(peers[i])) peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
            if (!(fds[1].revents & POLLIN)) continue;
            while (true) {
                Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!conn) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        if (!peers.empty()) peers.pop_front();
                        else listening = false;
                    }
                    break;
                }
                // Only a connection from this same user counts.
                ucred cred{};
                socklen_t len = sizeof cred;
                if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
                    continue;
                Peer peer{std::move(conn), {}};
                // The request usually comes with the connection.
                if (!read_from(peer)) continue;
                peers.push_back(std::move(peer));
                if (peers.size() > max_waiting_peers) peers.pop_front();
            }
        }
    }

    void stop() {
        if (!thread.joinable()) return;
        const std::uint64_t one = 1;
        if (::write(wake.get(), &one, sizeof one) != sizeof one) {
            // An eventfd takes a write unless its counter is full, which one writer never makes it.
        }
        thread.join();
    }
};

Guard::Guard() = default;
Guard::Guard(Guard&&) noexcept = default;
Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::move(other.folder_);
        lock_ = std::move(other.lock_);
        socket_name_ = std::move(other.socket_name_);
        serving_ = std::move(other.serving_);
    }
    return *this;
}
Guard::~Guard() { release(); }

std::expected<std::pair<Outcome, Guard>, GuardError> Guard::acquire(const fs::path& folder, std::string_view name,
                                                                     std::chrono::milliseconds patience) {
    Guard g;
    auto opened = open_folder(folder);
    if (!opened) return std::unexpected(opened.error());
    g.folder_ = std::move(*opened);
    const int at = g.folder_.get();
    const std::string lock_name = std::string(name) + ".lock";
    const std::string socket_name = std::string(name) + ".sock";
    // A folder in the socket's place can never be replaced by it: refused before anything is made.
    struct stat st;
    if (::fstatat(at, socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return refused(Kind::socket, folder / socket_name, EISDIR);

    g.lock_ = Fd(::openat(at, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!g.lock_) return refused(Kind::lock, folder / lock_name, errno);
    if (::fstat(g.lock_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return refused(Kind::lock, folder / lock_name);
    if (::flock(g.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return refused(Kind::lock, folder / lock_name, errno);
        // The holder may still be starting (its socket comes shortly after its lock) or ending.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            const Asked asked = ask_holder(at, socket_name, deadline);
            if (asked == Asked::answered) return std::pair{Outcome::forwarded, Guard()};
            if (asked == Asked::silent || std::chrono::steady_clock::now() >= deadline)
                return refused(Kind::no_answer, folder / socket_name);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The holder may have ended meanwhile; then this start becomes the first.
            if (::flock(g.lock_.get(), LOCK_EX | LOCK_NB) == 0) break;
        }
    }

    sockaddr_un addr;
    if (!address_in(at, socket_name, addr)) return refused(Kind::socket, folder / socket_name, ENAMETOOLONG);
    // Left by a holder that ended abnormally; we hold the lock.
    if (::unlinkat(at, socket_name.c_str(), 0) != 0 && errno != ENOENT)
        return refused(Kind::socket, folder / socket_name, errno);
    auto serving = std::make_unique<Serving>();
    serving->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!serving->listener || !serving->wake) return refused(Kind::socket, folder / socket_name, errno);
    if (::bind(serving->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(serving->listener.get(), 16) != 0)
        return refused(Kind::socket, folder / socket_name, errno);
    g.socket_name_ = socket_name;
    Serving* s = serving.get();
    s->thread = std::thread([s] { s->run(); });
    g.serving_ = std::move(serving);
    return std::pair{Outcome::first, std::move(g)};
}

void Guard::on_forward(std::function<void()> forward) {
    if (!serving_) return;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(serving_->mutex);
        serving_->forward = forward;
        waiting = std::exchange(serving_->waiting, 0);
    }
    for (std::size_t i = 0; i < waiting && forward; ++i) forward();
}

bool Guard::holding() const { return serving_ != nullptr; }

void Guard::release() {
    if (serving_) {
        serving_->stop();
        serving_.reset();
        if (folder_ && !socket_name_.empty()) ::unlinkat(folder_.get(), socket_name_.c_str(), 0);
    }
    lock_.reset();  // closing the descriptor drops the lock
    folder_.reset();
}

}  // namespace veskarn_ui::instance
