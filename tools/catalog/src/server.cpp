/*
 * Runs two HTTP servers on the loopback address, one for sign-in and one for the catalog, and
 * keeps sign-in grants across restarts. open() builds a State, loads its data, replays the grants
 * file and registers the routes; start() binds both ports and gives each server a thread; stop(),
 * which the destructor also calls, ends and joins them. Both servers work on the one State, whose
 * mutex guards what request handlers change. The grants file is a log of appended lines, rewritten
 * from memory when it grows too large.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <sstream>

#include "paths.hpp"
#include "state.hpp"
#include "try.hpp"

namespace veskarn_catalog {

namespace {

// The most a site request may carry (sign-in forms are a few hundred bytes) and the most a
// catalog request may carry (a published pack is read with the usual 2 MiB limit).
constexpr std::size_t kSiteBodyLimit = 65'536;
constexpr std::size_t kCatalogBodyLimit = 2'097'152 + 4'096;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes one form name or value: '+' becomes a space and %XX one byte, so "a%2Bb+c" gives "a+b
// c". A broken or cut-off escape fails the whole text instead of passing through as it stands.
std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Only requests to this computer's loopback names with this server's port are answered: a page
// of another site whose name a DNS answer turned into 127.0.0.1 sends its own name in Host.
bool own_host(std::string_view host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// Every answer carries its date (the client judges a statement's times against it) and is
// never stored by a cache on the way: tokens, statements and account data all pass here.
void common_headers(httplib::Server& server, const Server::State& state, const int& port) {
    // The port is held by reference because open() sets this handler before start() knows the
    // bound port; a copy would keep the early value and the Host check would fail.
    server.set_pre_routing_handler([&port](const httplib::Request& req, httplib::Response& res) {
        if (own_host(req.get_header_value("Host"), port)) return httplib::Server::HandlerResponse::Unhandled;
        answer_error(res, 421, "misdirected_request");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Address reuse for a quick restart, but never a port shared with another listener
    // (httplib's default asks for SO_REUSEPORT, which lets a second server take half the requests).
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_post_routing_handler([&state](const httplib::Request&, httplib::Response& res) {
        res.set_header("Date", http_date(state.now_ms()));
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
    });
    // Answers without a body of their own (no route, a body over the limit) get the error word.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        switch (res.status) {
            case 404: answer_error(res, 404, "not_found"); break;
            case 413: answer_error(res, 413, "too_large"); break;
            case 405: answer_error(res, 405, "method_not_allowed"); break;
            default: answer_error(res, res.status, "bad_request"); break;
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        answer_error(res, 500, "internal");
    });
    // Both values are in seconds: an idle connection or a client that stalls while sending must
    // not hold a worker thread for long.
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(10, 0);
}

}  // namespace

void answer_json(httplib::Response& res, int status, const json::Value& value) {
    res.status = status;
    res.set_content(json::canonical(value), "application/json");
}

void answer_error(httplib::Response& res, int status, std::string_view word) {
    answer_json(res, status, json::Object{{"error", std::string(word)}});
}

// Formats milliseconds since 1970 as an HTTP date, dropping the fraction: 0 gives "Thu, 01 Jan
// 1970 00:00:00 GMT". The names come from fixed tables because HTTP wants English, while strftime
// would follow the process locale.
std::string http_date(std::int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Splits a form body into decoded names and values, or returns nothing if a piece is malformed. An
// empty body is an empty form, but "a=1&" is refused: after the first piece start is 4, equal to
// the size, so the loop runs once more on an empty piece.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body) {
    std::map<std::string, std::string> form;
    if (body.empty()) return form;
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view piece = body.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos || eq == 0) return std::nullopt;
        auto name = form_decode(piece.substr(0, eq));
        auto value = form_decode(piece.substr(eq + 1));
        // Names are compared after decoding, so "a=1&%61=2" is a repeat and refuses the form; no
        // caller has to choose between two values.
        if (!name || !value || !form.emplace(std::move(*name), std::move(*value)).second) return std::nullopt;
        start = end + 1;
    }
    return form;
}

std::optional<std::string> query_one(const httplib::Request& req, const std::string& name) {
    if (req.params.count(name) != 1) return std::nullopt;
    return req.params.find(name)->second;
}

bool flavor_key(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// Both bounds are inclusive. The alphabet is that of base64url without padding, so accepted text
// can stand in a URL query unescaped; redirect() relies on this for the state.
bool url_safe(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// Reads a decimal id from 1 to 2^53 - 1, the range in which a double still holds each integer
// exactly. Signs and spaces are refused, leading zeros are not: "007" is 7.
std::optional<std::uint64_t> id_of(std::string_view text) {
    // Sixteen digits stay far below the 64-bit limit, so the sum below can't overflow before the
    // range check.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > 9'007'199'254'740'991ULL) return std::nullopt;
    return value;
}

// Reads one to `most` ids separated by commas, keeping order and repeats. "5,12" gives 5 (start 0,
// end 1) and 12 (start 2, end 4); then start is 5, past the size of 4, and the loop ends. Empty
// text and "5," contain an empty piece, which id_of refuses.
std::optional<std::vector<std::uint64_t>> id_list(std::string_view text, std::size_t most) {
    std::vector<std::uint64_t> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        auto id = id_of(text.substr(start, end - start));
        if (!id || ids.size() == most) return std::nullopt;
        ids.push_back(*id);
        start = end + 1;
    }
    return ids;
}

// Wall-clock time, not a steady clock: grant expiries are written to disk and must mean the same
// after a restart.
std::int64_t Server::State::now_ms() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

const Account* Server::State::account(std::string_view login) const {
    for (const auto& a : accounts) {
        if (a.login == login) return &a;
    }
    return nullptr;
}

const Project* Server::State::project(std::uint64_t id) const {
    for (const auto& p : projects) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

Server::Server() = default;

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::open(Options options, SigningKeys keys) {
    std::unique_ptr<Server> server(new Server());
    // State lives on the heap, so the references that handlers and threads hold to it and its
    // ports stay good when the owning Server pointer is moved.
    server->state_ = std::make_unique<State>(std::move(options), std::move(keys));
    VESKARN_TRY(loaded, server->state_->load());
    State& s = *server->state_;
    // Must follow load(), because a grant line is kept only if account() finds its login.
    s.read_grants();
    if (!s.options.approve.empty() && s.account(s.options.approve) == nullptr) {
        return std::unexpected("no account " + s.options.approve + " to approve sign-ins for");
    }
    common_headers(s.site, s, s.site_port);
    common_headers(s.catalog, s, s.catalog_port);
    s.site.set_payload_max_length(kSiteBodyLimit);
    s.catalog.set_payload_max_length(kCatalogBodyLimit);
    s.site_routes();
    s.catalog_routes();
    if (s.options.log) {
        // Queries and bodies may carry codes and tokens: only the path is written.
        auto logger = [](const char* which) {
            return [which](const httplib::Request& req, const httplib::Response& res) {
                std::printf("%s %s %s %d\n", which, req.method.c_str(), req.path.c_str(), res.status);
                std::fflush(stdout);
            };
        };
        s.site.set_logger(logger("site"));
        s.catalog.set_logger(logger("catalog"));
    }
    return server;
}

std::expected<void, std::string> Server::start(int site_port, int catalog_port) {
    State& s = *state_;
    auto bind = [](httplib::Server& server, int port) {
        // refused() reads errno later, so an old value is cleared first; otherwise a failure that
        // sets none could be reported as a taken port.
        errno = 0;
        if (port == 0) return server.bind_to_any_port("127.0.0.1");
        return server.bind_to_port("127.0.0.1", port) ? port : -1;
    };
    auto refused = [](int port) {
        const std::string where = "127.0.0.1:" + std::to_string(port);
        if (errno == EADDRINUSE)
            return "cannot listen on " + where + ": the port is taken (another veskarn-catalog, or another " +
                   "program, listens there); stop it or choose other ports";
        return "cannot listen on " + where;
    };
    s.site_port = bind(s.site, site_port);
    if (s.site_port <= 0) return std::unexpected(refused(site_port));
    s.catalog_port = bind(s.catalog, catalog_port);
    if (s.catalog_port <= 0) {
        // Built before stop(), whose own system calls may change the errno that refused() reads.
        const std::string message = refused(catalog_port);
        s.site.stop();
        return std::unexpected(message);
    }
    // Both ports are bound before either thread starts, so a bind failure reaches the caller. The
    // threads use State by reference and must be joined before it is destroyed.
    s.site_thread = std::thread([&s] { s.site.listen_after_bind(); });
    s.catalog_thread = std::thread([&s] { s.catalog.listen_after_bind(); });
    for (int i = 0; i < 1000 && !(s.site.is_running() && s.catalog.is_running()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
}

// May be called twice, since a joined thread is no longer joinable. Never call it from a request
// handler: the joins wait for running handlers to finish.
void Server::stop() {
    if (!state_) return;
    state_->site.stop();
    state_->catalog.stop();
    if (state_->site_thread.joinable()) state_->site_thread.join();
    if (state_->catalog_thread.joinable()) state_->catalog_thread.join();
}

void Server::wait() {
    if (state_->site_thread.joinable()) state_->site_thread.join();
    if (state_->catalog_thread.joinable()) state_->catalog_thread.join();
}

int Server::site_port() const { return state_->site_port; }
int Server::catalog_port() const { return state_->catalog_port; }
std::string Server::site() const { return state_->site_address(); }
std::string Server::catalog() const { return "http://127.0.0.1:" + std::to_string(state_->catalog_port); }

// Returns a copy made under the lock, since the revoke handler appends to the list from a server
// thread.
std::vector<Revoked> Server::revoked() const {
    std::lock_guard lock(state_->mutex);
    return state_->revoked;
}

}  // namespace veskarn_catalog

namespace veskarn_catalog {

namespace {

// Far above what compaction leaves; a file larger still was not written by this server.
constexpr std::size_t kGrantsReadAtMost = 16 * kGrantsCompactAt;

// One write() may take only part of the bytes, so the loop goes on from where it stopped. On
// false, part of the text may already be in the file.
bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool digest_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// Replays the log in order, so a later line wins: a grant line adds or replaces a token, a "-"
// line revokes one seen earlier. Tokens appear only as digests.
void Server::State::read_grants() {
    if (options.grants.empty()) return;
    // Our own file in the keys folder: bounded, never through a link; a line that is not ours is
    // passed over. A file grown past the compaction size is read whole up to a far larger bound,
    // so that sign-ins survive its compaction.
    auto text = veskarn_core::paths::read_bounded(options.grants, kGrantsReadAtMost);
    if (!text) return;
    const std::int64_t now = now_ms();
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string digest = line.substr(0, space);
        std::string what = line.substr(space + 1);
        if (!digest_text(digest)) continue;
        if (what == "-") {
            if (auto it = tokens.find(digest); it != tokens.end()) it->second.revoked = true;
            continue;
        }
        // "<login> <expires ms>"; a line of the older form without a time counts from this start.
        std::int64_t expires = now + kTokenLifetime;
        if (const auto second = what.find(' '); second != std::string::npos) {
            const std::string_view time = std::string_view(what).substr(second + 1);
            auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), expires);
            // from_chars stops at the first character that is no digit, so the end is checked too:
            // "123x" skips the line instead of counting as 123.
            if (ec != std::errc() || end != time.data() + time.size()) continue;
            what.resize(second);
        }
        // Grants of accounts no longer known are dropped here. Expired ones are still loaded;
        // live_grant() refuses them until a compaction removes them.
        if (account(what) != nullptr) tokens[digest] = Grant{what, false, expires};
    }
    // Only after the last line, since compaction rewrites the file from `tokens` and would lose
    // lines not yet read.
    if (text->size() > kGrantsCompactAt) compact_grants();
}

// Returns null for an unknown, revoked or expired grant; one is already dead at the very
// millisecond of `expires`. The pointer leads into `tokens`, so a request handler must hold the
// mutex while using it.
const Grant* Server::State::live_grant(std::string_view digest) const {
    auto it = tokens.find(std::string(digest));
    if (it == tokens.end() || it->second.revoked || it->second.expires <= now_ms()) return nullptr;
    return &it->second;
}

// Shrinks `tokens` and the file together to the live grants that fit in kGrantsCompactAt. It may
// erase entries, so iterators and pointers into `tokens` taken earlier must not be used after it.
void Server::State::compact_grants() {
    const std::int64_t now = now_ms();
    std::erase_if(tokens, [now](const auto& entry) { return entry.second.revoked || entry.second.expires <= now; });
    // The live grants, newest first, as many as the compaction size holds.
    std::vector<std::pair<std::string, const Grant*>> live;
    for (const auto& [digest, grant] : tokens) live.emplace_back(digest, &grant);
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.second->expires > b.second->expires; });
    std::string text;
    std::size_t kept = 0;
    for (const auto& [digest, grant] : live) {
        std::string line = digest + " " + grant->login + " " + std::to_string(grant->expires) + "\n";
        if (text.size() + line.size() > kGrantsCompactAt) break;
        text += line;
        ++kept;
    }
    // Forgets in memory what the file leaves out, so that no sign-in works now and vanishes at the
    // next start.
    for (std::size_t i = kept; i < live.size(); ++i) tokens.erase(live[i].first);
    // Written beside the file and renamed over it: a crash leaves the old file or the new one.
    const std::filesystem::path part = options.grants.string() + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The fsync comes before the rename; otherwise a power cut could leave the final name on a
    // file whose contents never reached the disk.
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(part.c_str(), options.grants.c_str()) != 0) ::unlink(part.c_str());
}

// Appends "<digest> <login> <expires ms>" for a new grant or "<digest> -" for a revocation. The
// caller must change `tokens` first: a compaction started here writes the file from `tokens` and
// would lose a change that stood only in the line.
void Server::State::remember_grant(std::string_view digest, std::string_view what) {
    if (options.grants.empty()) return;
    const int fd = ::open(options.grants.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)write_all(fd, std::string(digest) + " " + std::string(what) + "\n");
    struct stat st {};
    const bool over = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > kGrantsCompactAt;
    ::close(fd);
    if (over) compact_grants();
}

}  // namespace veskarn_catalog
