#pragma once

// The loopback end of a browser sign-in: one listening socket on 127.0.0.1 that the sign-in
// waiter polls, strict reading of each request head, and the small pages it answers with.

#include "secret.hpp"
#include "sync.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace veskarn_core::listener {

// Most bytes one connection may make us hold, and most taken by one read.
inline constexpr std::size_t head_limit = 8192;
inline constexpr std::size_t read_chunk = 1024;
inline constexpr std::size_t header_limit = 32;

enum class Page : std::uint8_t { SignedIn, Cancelled, NotFinished, NotFromThisApp, NotFound, BadRequest };

// What the site sent back through the browser.
struct Code {
    secret::SecretBuffer code;
};
struct Error {
    std::string error;
};
using Answered = std::variant<Code, Error>;

struct Callback {
    Answered answered;
    secret::SecretBuffer state;
    bool french = false;
};

// A page to answer with, in English or French.
struct Answer {
    Page page;
    bool french = false;
    bool operator==(const Answer&) const = default;
};

struct Incomplete {};
struct Nothing {};
struct Progress {};
struct Drop {};
struct Closed {};

using Judged = std::variant<Callback, Answer, Incomplete>;
using Heard = std::variant<Callback, Answer, Nothing, Progress, Drop>;

// One accepted connection, owned by the waiter alone. What it received may carry the code and
// the state: the buffer is reserved whole at accept time (never regrown) and zeroed when the
// connection is dropped, which also closes the stream.
class Connection {
public:
    Connection(int fd, std::chrono::steady_clock::time_point accepted);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Switches the stream to non-blocking reads; false when the system refused.
    bool make_nonblocking();
    // One read and, when bytes came, one judgement of everything received so far.
    Heard hear(std::uint16_t port);

    std::chrono::steady_clock::time_point accepted() const { return accepted_; }
    std::size_t received() const { return bytes_.size(); }
    // The stream, for waiting on it; it stays owned by the connection.
    int fd() const { return fd_; }
    int release_fd();

private:
    int fd_ = -1;
    std::chrono::steady_clock::time_point accepted_;
    secret::SecretBuffer bytes_;
};

using Accepted = std::variant<Connection, Nothing, Closed>;

// The listening socket of one sign-in attempt, shared between the session's waiting sign-in
// and the waiter thread; whichever closes it first makes the other's accept give Closed.
class Socket {
public:
    static std::expected<std::shared_ptr<Socket>, std::error_code> bind();

    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    std::uint16_t port() const { return port_; }
    Accepted accept();
    // Takes the listener out and closes it, and wakes a waiter in wait(); the port is free
    // afterwards. Harmless twice.
    void close();
    bool is_open();
    // Blocks until a connection can be accepted, one of the streams can be read (or was closed
    // by its peer), the socket is closed, or the limit has passed; whichever comes first.
    void wait(std::span<const int> streams, std::chrono::milliseconds limit);

private:
    Socket(int fd, std::uint16_t port, int wake_read, int wake_write)
        : fd_(fd), port_(port), wake_read_(wake_read), wake_write_(wake_write) {}
    sync::PoisonableMutex mutex_;
    std::optional<int> fd_;
    std::uint16_t port_;
    int wake_read_;
    int wake_write_;
};

// ASCII case-insensitive comparison of a header name with the wanted one.
bool judge(std::string_view name, std::string_view wanted);

// Judges the bytes received so far on a connection to the listener on `port`.
Judged read_head(std::string_view bytes, std::uint16_t port);

// Reads the query of a callback request; nothing when it is not a well-formed callback.
std::optional<Callback> callback(std::string_view query, bool french);

// The complete HTTP response for a page.
std::string response(Page page, bool french);

// Writes the response (blocking, at most 2 seconds), then shuts down and closes the stream.
void answer(Connection connection, Page page, bool french);

}  // namespace veskarn_core::listener
