/*
 * Takes the answer of a browser sign-in on a loopback port. Socket hands out a Connection for each
 * accepted stream; hear() adds what one read brings to that connection's buffer and has
 * read_head() judge the whole buffer afresh, so no parser state is kept between reads. A complete
 * head for the right path goes on to callback(), which yields the code or error with its state;
 * other outcomes name a page, which answer() sends while using up the connection. A mutex guards
 * the listening descriptor, and a pipe tells wait() that close() has run.
 */
#include "listener.hpp"

#include "text.hpp"

#include <sodium.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>
#include <utility>

namespace veskarn_core::listener {

namespace {

// A negative number stands for no descriptor, so moved-from, released and failed ones can be
// passed here.
void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Marks a new descriptor close-on-exec and, when asked, non-blocking (the step Linux does in
// the call that makes it, for the systems without those flags); closes it when that fails.
[[maybe_unused]] int with_flags(int fd, bool nonblocking) {
    if (fd < 0) return fd;
    const int fd_flags = ::fcntl(fd, F_GETFD);
    bool ok = fd_flags >= 0 && ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0;
    if (ok && nonblocking) {
        const int flags = ::fcntl(fd, F_GETFL);
        ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    }
    if (ok) return fd;
    close_fd(fd);
    return -1;
}

// Where the flag exists it is set in the same call, so a child process started by another thread
// cannot inherit the descriptor in between.
int stream_socket() {
#ifdef SOCK_CLOEXEC
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    return with_flags(::socket(AF_INET, SOCK_STREAM, 0), false);
#endif
}

// The new stream does not take O_NONBLOCK from the listener on Linux, so make_nonblocking() has to
// run before reads that must not block.
int accept_stream(int listening) {
#ifdef __linux__
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#else
    return with_flags(::accept(listening, nullptr, nullptr), false);
#endif
}

// A non-blocking, close-on-exec pipe: the waiter's wake-up.
bool wake_pipe(int (&fds)[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
    if (::pipe(fds) != 0) return false;
    fds[0] = with_flags(fds[0], true);
    fds[1] = with_flags(fds[1], true);
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    // with_flags has already closed an end it failed on and given -1, so this closes just the end
    // that is left.
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
#endif
}

// A plain memset on memory that is not read again may be dropped by the compiler; sodium_memzero
// is not.
void wipe_bytes(void* p, std::size_t n) {
    if (p != nullptr && n > 0) sodium_memzero(p, n);
}

}  // namespace

// ---- the socket ----------------------------------------------------------------------------

std::expected<std::shared_ptr<Socket>, std::error_code> Socket::bind() {
    int fd = stream_socket();
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    // errno is saved first because closing the descriptor may overwrite it.
    auto fail = [fd] {
        int e = errno;
        close_fd(fd);
        return std::unexpected(std::error_code(e, std::generic_category()));
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail();
    if (::listen(fd, 16) != 0) return fail();
    // The listener must not block: accept() calls the system with the mutex held, and a blocking
    // call there would keep close() waiting for the lock.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail();
    int wake[2];
    if (!wake_pipe(wake)) return fail();
    // The constructor is private, out of reach of std::make_shared, hence the plain new. The port
    // arrives in network byte order.
    return std::shared_ptr<Socket>(new Socket(fd, ntohs(bound.sin_port), wake[0], wake[1]));
}

// close() writes to the pipe, so the pipe's ends may go only after it.
Socket::~Socket() {
    close();
    close_fd(wake_read_);
    close_fd(wake_write_);
}

// The lock is held through the system call so that close() cannot close the descriptor, and let
// its number be reused, in the middle of it. Each failed call gives Nothing, whatever its errno;
// Closed comes only from an emptied fd_.
Accepted Socket::accept() {
    auto guard = mutex_.lock();
    if (!fd_) return Closed{};
    int fd = accept_stream(*fd_);
    if (fd < 0) return Nothing{};
    return Connection(fd, std::chrono::steady_clock::now());
}

void Socket::close() {
    auto guard = mutex_.lock();
    if (!fd_) return;
    // Emptying fd_ in the same step makes a second close() return above, so a number the system
    // has since given to something else is not closed.
    close_fd(*std::exchange(fd_, std::nullopt));
    // Wakes a waiter in wait() at once; the pipe stays until the socket goes.
    const char byte = 1;
    // The byte is not read back, so the pipe stays readable and later polls return at once too.
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Nothing tells the caller which descriptor woke it; it has to try accept() and the connections'
// reads itself.
void Socket::wait(std::span<const int> streams, std::chrono::milliseconds limit) {
    std::vector<pollfd> watched;
    watched.reserve(streams.size() + 2);
    // Closing a descriptor in one thread does not reliably end a poll on it in another, so the
    // pipe is watched as well.
    watched.push_back({wake_read_, POLLIN, 0});
    {
        // The lock covers only the copying of the descriptor. Held through the poll, it would stop
        // close() from running until the limit passed. If close() comes between this block and the
        // poll, its byte is already in the pipe and the poll returns at once.
        auto guard = mutex_.lock();
        if (!fd_) return;
        watched.push_back({*fd_, POLLIN, 0});
    }
    for (int fd : streams) watched.push_back({fd, POLLIN, 0});
    // poll takes a negative time as no limit at all, so the value is held between 0 and one
    // minute, which also fits an int: -5 becomes 0 and 90,000 becomes 60,000.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 60'000);
    // A descriptor closed meanwhile only makes this return early; the caller looks again.
    while (::poll(watched.data(), watched.size(), static_cast<int>(ms)) < 0 && errno == EINTR) {
    }
}

// The answer can be out of date once the lock is released; accept() tests again for itself.
bool Socket::is_open() {
    auto guard = mutex_.lock();
    return fd_.has_value();
}

// ---- connections ---------------------------------------------------------------------------

Connection::Connection(int fd, std::chrono::steady_clock::time_point accepted)
    : fd_(fd), accepted_(accepted) {
    // A buffer that grew would move its bytes and could leave a copy of the code behind. hear()
    // keeps the total within head_limit, so this one reservation is enough.
    bytes_.reserve(head_limit);
}

Connection::~Connection() { close_fd(fd_); }

// The source is left with -1, so just one of the two destructors closes the stream.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), accepted_(other.accepted_), bytes_(std::move(other.bytes_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test, moving a connection onto itself would close its own stream.
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
        accepted_ = other.accepted_;
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

bool Connection::make_nonblocking() {
    if (fd_ < 0) return false;
    int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The caller becomes the owner and must close the descriptor; the destructor then finds -1 and
// closes nothing.
int Connection::release_fd() { return std::exchange(fd_, -1); }

// Drop means the stream is of no more use: released, closed by the peer or failed. Nothing means
// no bytes this time, and Progress that bytes came but the head is still unfinished.
Heard Connection::hear(std::uint16_t port) {
    if (fd_ < 0) return Drop{};
    std::array<char, read_chunk> scratch;
    // Reads no more than still fits: with 7,900 bytes held, 292 are left of 8,192, so 292 are
    // asked for and not 1,024. The inner min keeps the unsigned subtraction from wrapping round.
    std::size_t want = std::min(read_chunk, head_limit - std::min(head_limit, bytes_.size()));
    if (want == 0) {
        // Cannot happen through read_head (a full buffer is always judged), kept as a guard.
        return Answer{Page::BadRequest, false};
    }
    ssize_t n = ::recv(fd_, scratch.data(), want, 0);
    if (n < 0) {
        // Saved before the wipe, so that no later call can change it before it is tested.
        int e = errno;
        wipe_bytes(scratch.data(), scratch.size());
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return Nothing{};
        return Drop{};
    }
    if (n == 0) return Drop{};
    bytes_.append(std::string_view(scratch.data(), static_cast<std::size_t>(n)));
    // The bytes may hold the code and state, so the stack copy is cleared as soon as the
    // connection's buffer has them.
    wipe_bytes(scratch.data(), scratch.size());
    Judged judged = read_head(bytes_.expose(), port);
    if (auto* cb = std::get_if<Callback>(&judged)) return std::move(*cb);
    if (auto* a = std::get_if<Answer>(&judged)) return *a;
    return Progress{};
}

// ---- judging a request head ----------------------------------------------------------------

namespace {

bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the string's closing zero byte, so zero has to be ruled out separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// Only visible ASCII passes. Spaces, control bytes and raw non-ASCII bytes have to be
// percent-encoded in a request target.
bool is_target(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// Bytes from 0x80 up are let through, so a value need not be valid UTF-8; french_of() checks that
// for itself.
bool is_field_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Only the first language listed counts, and weights are ignored: "fr-CA,fr;q=0.9" is cut to
// "fr-CA" and gives true, while "en;q=0.1,fr" is cut to "en" and gives false.
bool french_of(std::string_view value) {
    if (!text::valid_utf8(value)) return false;
    std::size_t cut = value.find_first_of(";,");
    if (cut != std::string_view::npos) value = value.substr(0, cut);
    value = trim_ows(value);
    std::string lower(value);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The hyphen keeps out other codes that begin with the same letters, such as "frr".
    return lower == "fr" || lower.starts_with("fr-");
}

struct Field {
    std::string_view name;
    std::string_view value;
};

// The views point into the bytes given to parse_head, so a Head must not outlive them. Only the
// first count entries of fields are filled.
struct Head {
    std::string_view method;
    std::string_view target;
    std::array<Field, header_limit> fields;
    std::size_t count = 0;
    std::size_t end = 0;  // bytes of the head, the final empty line included
};

// Incomplete can still turn into either of the others as bytes arrive; Malformed is final.
enum class Parse { Complete, Incomplete, Malformed };

// A request head as RFC 9112 writes it, with CRLF line ends only and at most 32 fields.
Parse parse_head(std::string_view bytes, Head& head) {
    // Start of the line being read, just past the last line end. It stays within the size of
    // bytes, as substr requires.
    std::size_t pos = 0;
    // A robust server skips empty lines before the request line (RFC 9112, section 2.2).
    while (bytes.substr(pos, 2) == "\r\n") pos += 2;
    bool request_line = true;
    for (;;) {
        std::size_t lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) {
            std::string_view partial = bytes.substr(pos);
            std::size_t cr = partial.find('\r');
            // A CR may stand only as the very last byte, where its LF can still follow. With
            // "GET\rX" the line is already lost, and there is no need to wait for more.
            if (cr != std::string_view::npos && cr + 1 != partial.size()) return Parse::Malformed;
            return Parse::Incomplete;
        }
        // The first test guards the second: with the LF at pos, the byte before it belongs to the
        // previous line or does not exist.
        if (lf == pos || bytes[lf - 1] != '\r') return Parse::Malformed;
        std::string_view line = bytes.substr(pos, lf - 1 - pos);
        if (line.find('\r') != std::string_view::npos) return Parse::Malformed;
        pos = lf + 1;
        if (request_line) {
            request_line = false;
            // The line is split at its first two spaces, and extra ones fail later: "GET  /
            // HTTP/1.1" gives an empty target, and a third space ends up in the version, which
            // then matches neither string.
            std::size_t sp1 = line.find(' ');
            if (sp1 == std::string_view::npos) return Parse::Malformed;
            std::size_t sp2 = line.find(' ', sp1 + 1);
            if (sp2 == std::string_view::npos) return Parse::Malformed;
            std::string_view method = line.substr(0, sp1);
            std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::string_view version = line.substr(sp2 + 1);
            if (!is_token(method) || !is_target(target)) return Parse::Malformed;
            if (version != "HTTP/1.1" && version != "HTTP/1.0") return Parse::Malformed;
            head.method = method;
            head.target = target;
            continue;
        }
        if (line.empty()) {
            // Whatever follows the empty line is not looked at here; read_head() compares this
            // offset with the number of bytes received.
            head.end = pos;
            return Parse::Complete;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Parse::Malformed;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        if (!is_token(name)) return Parse::Malformed;  // also refuses folded lines
        for (unsigned char c : value)
            if (!is_field_byte(c)) return Parse::Malformed;
        // Tested before the store, since a 33rd field would be written past the end of the array.
        if (head.count == header_limit) return Parse::Malformed;
        head.fields[head.count++] = Field{name, trim_ows(value)};
    }
}

// These are the characters of unpadded base64url, so a percent-encoded state is refused.
bool is_state_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

bool judge(std::string_view name, std::string_view wanted) {
    // Equal lengths let one index serve both views in the loop.
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(name[i]);
        unsigned char b = static_cast<unsigned char>(wanted[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// A malformed head is answered in English because its fields cannot be relied on for a language.
// An unknown path gets its 404 before the method, host and body are looked at.
Judged read_head(std::string_view bytes, std::uint16_t port) {
    Head head;
    switch (parse_head(bytes, head)) {
        case Parse::Malformed:
            return Answer{Page::BadRequest, false};
        case Parse::Incomplete:
            // A full buffer can take no more bytes, so a head still unfinished at this size will
            // not be completed.
            if (bytes.size() >= head_limit) return Answer{Page::BadRequest, false};
            return Incomplete{};
        case Parse::Complete:
            break;
    }
    bool french = false;
    for (std::size_t i = 0; i < head.count; ++i) {
        if (judge(head.fields[i].name, "Accept-Language")) {
            french = french_of(head.fields[i].value);
            break;
        }
    }
    std::string_view target = head.target;
    // In "/callback?code=a&state=b" the mark is at 9, giving the path "/callback" and the query
    // "code=a&state=b". With no mark the path is the whole target and the query is empty, which
    // callback() refuses.
    std::size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    if (path != "/callback") return Answer{Page::NotFound, french};

    // The match is exact: a request made under another name for this machine, even localhost,
    // carries that name in Host and is refused.
    const std::string expected_host = "127.0.0.1:" + std::to_string(port);
    std::size_t hosts = 0;
    bool host_ok = false;
    bool has_body = false;
    for (std::size_t i = 0; i < head.count; ++i) {
        const Field& f = head.fields[i];
        if (judge(f.name, "Content-Length") || judge(f.name, "Transfer-Encoding")) has_body = true;
        if (judge(f.name, "Host")) {
            ++hosts;
            // A later Host overwrites the result of an earlier one, which does no harm because
            // more than one is refused below.
            host_ok = f.value == expected_host;
        }
    }
    // The last test refuses a request that already has bytes after its head, such as a body sent
    // without a length or a second request.
    if (head.method != "GET" || has_body || hosts != 1 || !host_ok || head.end != bytes.size())
        return Answer{Page::BadRequest, french};

    auto cb = callback(query, french);
    if (!cb) return Answer{Page::BadRequest, french};
    return std::move(*cb);
}

// The query must consist of known names, each at most once and with a value; one unknown name
// refuses it whole. Values are kept as received, with no percent-decoding.
std::optional<Callback> callback(std::string_view query, bool french) {
    std::optional<std::string_view> code, state, error, description;
    std::size_t start = 0;
    for (;;) {
        std::size_t amp = query.find('&', start);
        // For "state=ab&code=x" amp is 8, so the first piece is "state=ab"; the next starts at 9,
        // finds no further '&' and runs to the end.
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::size_t eq = piece.find('=');
        // This also catches an empty query, a doubled '&' and one at the end, since each leaves an
        // empty piece.
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = piece.substr(0, eq);
        // Only the first '=' divides, so "code=a==" gives the value "a==".
        std::string_view value = piece.substr(eq + 1);
        if (value.empty()) return std::nullopt;
        std::optional<std::string_view>* slot = nullptr;
        if (name == "code") slot = &code;
        else if (name == "state") slot = &state;
        else if (name == "error") slot = &error;
        else if (name == "error_description") slot = &description;
        else return std::nullopt;
        if (slot->has_value()) return std::nullopt;
        *slot = value;
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // A state of 1 to 128 bytes is required with a code and with an error alike. Only its form is
    // tested here, not whether it is the expected one.
    if (!state || state->size() > 128) return std::nullopt;
    for (unsigned char c : *state)
        if (!is_state_byte(c)) return std::nullopt;
    if (code) {
        if (error || description) return std::nullopt;
        return Callback{Code{secret::SecretBuffer(*code)}, secret::SecretBuffer(*state), french};
    }
    // With no code there must be an error, in lower-case letters and underscores such as
    // "access_denied". A description is accepted beside it but not passed on.
    if (!error || error->size() > 64) return std::nullopt;
    for (unsigned char c : *error)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
    return Callback{Error{std::string(*error)}, secret::SecretBuffer(*state), french};
}

// ---- answering -----------------------------------------------------------------------------

namespace {

// policy() hashes exactly these bytes, so response() must put them between the style tags
// unchanged; one added space would make the browser ignore the style.
constexpr std::string_view style =
    "body{margin:0;font:16px/1.5 system-ui,sans-serif;background:#f6f6f7;color:#1b1b1f}"
    "main{max-width:32rem;margin:15vh auto;padding:0 1.5rem}h1{font-size:1.25rem}"
    "@media (prefers-color-scheme:dark){body{background:#17171a;color:#ececf1}}";

struct PageText {
    std::string_view status;
    std::string_view english;
    std::string_view french;
};

PageText text_of(Page page) {
    switch (page) {
        case Page::SignedIn:
            return {"200 OK", "You're signed in. You can return to Veskarn UI.",
                    "Vous êtes connecté. Vous pouvez retourner dans Veskarn UI."};
        case Page::Cancelled:
            return {"200 OK", "Sign-in cancelled. You can return to Veskarn UI.",
                    "Connexion annulée. Vous pouvez retourner dans Veskarn UI."};
        case Page::NotFinished:
            return {"200 OK", "Sign-in couldn't finish. Return to Veskarn UI to try again.",
                    "La connexion n'a pas pu aboutir. Retournez dans Veskarn UI pour réessayer."};
        case Page::NotFromThisApp:
            return {"400 Bad Request", "This sign-in isn't from this app.",
                    "Cette connexion ne vient pas de cette application."};
        case Page::NotFound:
            return {"404 Not Found", "Nothing is here.", "Il n'y a rien ici."};
        case Page::BadRequest:
            // Leaves the switch for the shared return below, which also serves a value outside the
            // enum.
            break;
    }
    return {"400 Bad Request", "This request can't be used.", "Cette requête ne peut pas être utilisée."};
}

// The policy allows exactly the inline style, by its digest, and nothing else.
const std::string& policy() {
    // Built once, on the first call; the language makes that initialisation safe between threads.
    static const std::string text = [] {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(style.data()), style.size());
        // The length includes the closing zero: 32 digest bytes become 44 characters plus one. The
        // std::string below relies on that zero to find the end.
        char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        return "default-src 'none'; style-src 'sha256-" + std::string(encoded) +
               "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    }();
    return text;
}

}  // namespace

// Only fixed texts go into the page and nothing from the request, so no HTML escaping is needed.
// The body is built first because the head states its length.
std::string response(Page page, bool french) {
    PageText t = text_of(page);
    std::string body;
    body += "<!doctype html><html lang=\"";
    body += french ? "fr" : "en";
    body += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
            "initial-scale=1\"><title>Veskarn UI</title><style>";
    body += style;
    body += "</style></head><body><main><h1>Veskarn UI</h1><p>";
    body += french ? t.french : t.english;
    body += "</p></main></body></html>";

    std::string out;
    out += "HTTP/1.1 ";
    out += t.status;
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    // size() counts bytes, as Content-Length requires; an accented letter in the French texts
    // takes two.
    out += std::to_string(body.size());
    // The address of a callback page carries the code and state, so the page is kept out of caches
    // and its address out of the Referer header.
    out += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: ";
    out += policy();
    out += "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

void answer(Connection connection, Page page, bool french) {
    // From here on this function owns the stream and must close it itself.
    int fd = connection.release_fd();
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFL);
    // On a non-blocking stream a full send buffer would fail the send at once, and the page would
    // be cut short.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{};
    // The limit applies to each send; one that runs out of time fails and ends the loop below.
    limit.tv_sec = 2;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // A browser that went away must not end the program with SIGPIPE.
#ifdef MSG_NOSIGNAL
    constexpr int no_signal = MSG_NOSIGNAL;
#else
    // Without the per-call flag, the socket option below suppresses the signal instead.
    constexpr int no_signal = 0;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    const std::string bytes = response(page, french);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // One call may take only part of the bytes, so the next goes on from sent.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, no_signal);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace veskarn_core::listener
