/*
 * Checks a small loopback HTTP listener that waits for a browser to bring back a sign-in result,
 * and the pages it answers with. One table of requests is judged twice: first as plain text
 * through read_head, then over real sockets, where a Client sends, take accepts, verdict polls
 * hear, and answer writes the page back. Both routes end in expect_case, which compares the
 * outcome with the row. The remaining tests cover timing and lifetime (split heads, silent peers,
 * oversized heads, closed ports) and compare the responses byte for byte.
 */
#include "listener.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace listener = veskarn_core::listener;
using listener::Page;
using namespace std::chrono_literals;

namespace {

// The browser side; every byte of a request must go out.
class Client : public veskarn_test::LoopbackClient {
public:
    explicit Client(std::uint16_t port) : LoopbackClient(port, 10) {}
    // A failed ASSERT here returns only from send. The test that called it is marked as failed but
    // runs on to its next statement.
    void send(std::string_view bytes) { ASSERT_TRUE(LoopbackClient::send(bytes)); }
};

// Polls accept for up to ten seconds, since a call that finds no connection returns at once. A
// Closed result is recorded as a failure, yet the loop keeps going until the deadline. On timeout
// the caller still gets a Connection, built on descriptor -1, because the function has to return
// one.
listener::Connection take(listener::Socket& socket) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        auto accepted = socket.accept();
        if (auto* c = std::get_if<listener::Connection>(&accepted)) {
            // The loops that call hear count on getting Nothing back when no bytes have arrived,
            // so the connection is switched to nonblocking before it is handed over.
            EXPECT_TRUE(c->make_nonblocking());
            // The connection sits inside the accepted variant, so it has to be moved out before
            // that variant is destroyed.
            return std::move(*c);
        }
        EXPECT_FALSE(std::holds_alternative<listener::Closed>(accepted));
        std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no connection arrived";
    return listener::Connection(-1, {});
}

// Reads until the connection gives a verdict (or the peer goes away).
listener::Heard verdict(listener::Connection& c, std::uint16_t port) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        auto heard = c.hear(port);
        // Progress means bytes came in but the head is not complete, so it is no verdict yet. The
        // loop then reads again at once, because more may be waiting, and sleeps only after
        // Nothing.
        if (!std::holds_alternative<listener::Nothing>(heard) && !std::holds_alternative<listener::Progress>(heard))
            return heard;
        if (std::holds_alternative<listener::Nothing>(heard)) std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no verdict";
    // Drop is neither a Callback nor an Answer, so a caller that expects one of those fails as
    // well.
    return listener::Drop{};
}

// The port the table is written for. The same digits are spelled out in the default host of get
// and in several raw requests, so changing the constant alone would make those rows fail on their
// Host header.
constexpr std::uint16_t kPort = 49152;

std::string get(std::string_view target, std::string_view extra_headers = "", std::string_view host = "127.0.0.1:49152") {
    std::string r = "GET ";
    r += target;
    r += " HTTP/1.1\r\nHost: ";
    r += host;
    r += "\r\n";
    r += extra_headers;
    r += "\r\n";
    return r;
}

// Code and Error both arrive as a Callback and differ only in what it holds. Page stands for an
// Answer, and Incomplete for a head that still lacks its closing blank line.
enum class Want { Code, Error, Page, Incomplete };

// Which fields count depends on want: value and state are compared for Code and Error, page for
// Page, and french for all three. Incomplete uses none of them. The Code and Error rows pass {}
// for page only to reach the fields behind it.
struct Case {
    const char* name;
    std::string request;
    Want want;
    Page page = Page::BadRequest;
    // Because the default is false, each row without a language header also checks that English is
    // the fallback.
    bool french = false;
    std::string value = "";  // the code or the error
    std::string state = "";
};

// Many refused rows change one thing in an accepted request, so a failure points at one rule. Some
// pairs fix an order of checks: POST to /callback is a bad request while POST to /x is not found,
// so the path is judged before the method. The row with a NUL gives its length, 10, explicitly,
// because a plain C string would stop at the NUL and lose the rest of the header.
std::vector<Case> cases() {
    // The two states sit on either side of the limit: 128 bytes are accepted and 129 are refused.
    std::string long_state(129, 'a');
    std::string max_state(128, 'a');
    return {
        {"code callback", get("/callback?code=x&state=abc"), Want::Code, {}, false, "x", "abc"},
        {"parameters in any order", get("/callback?state=s-_9&code=AbC"), Want::Code, {}, false, "AbC", "s-_9"},
        {"HTTP/1.0", "GET /callback?code=x&state=abc HTTP/1.0\r\nHost: 127.0.0.1:49152\r\n\r\n", Want::Code, {}, false, "x", "abc"},
        {"state of 128 bytes", get("/callback?code=x&state=" + max_state), Want::Code, {}, false, "x", max_state},
        {"error callback", get("/callback?error=access_denied&state=abc"), Want::Error, {}, false, "access_denied", "abc"},
        {"error with description", get("/callback?error=server_error&error_description=oops&state=abc"), Want::Error, {}, false, "server_error", "abc"},
        {"host localhost", get("/callback?code=x&state=abc", "", "localhost:49152"), Want::Page, Page::BadRequest},
        {"host other port", get("/callback?code=x&state=abc", "", "127.0.0.1:1"), Want::Page, Page::BadRequest},
        {"host without port", get("/callback?code=x&state=abc", "", "127.0.0.1"), Want::Page, Page::BadRequest},
        {"two hosts", get("/callback?code=x&state=abc", "Host: 127.0.0.1:49152\r\n"), Want::Page, Page::BadRequest},
        {"no host", "GET /callback?code=x&state=abc HTTP/1.1\r\n\r\n", Want::Page, Page::BadRequest},
        {"trailing slash", get("/callback/?code=x&state=abc"), Want::Page, Page::NotFound},
        {"capital path", get("/Callback?code=x&state=abc"), Want::Page, Page::NotFound},
        {"favicon", get("/favicon.ico"), Want::Page, Page::NotFound},
        {"absolute form", get("http://127.0.0.1:49152/callback?code=x&state=abc"), Want::Page, Page::NotFound},
        {"POST", "POST /callback?code=x&state=abc HTTP/1.1\r\nHost: 127.0.0.1:49152\r\n\r\n", Want::Page, Page::BadRequest},
        {"POST elsewhere is not found", "POST /x HTTP/1.1\r\nHost: 127.0.0.1:49152\r\n\r\n", Want::Page, Page::NotFound},
        {"content length", get("/callback?code=x&state=abc", "Content-Length: 0\r\n"), Want::Page, Page::BadRequest},
        {"transfer encoding", get("/callback?code=x&state=abc", "transfer-encoding: chunked\r\n"), Want::Page, Page::BadRequest},
        {"byte after the head", get("/callback?code=x&state=abc") + "x", Want::Page, Page::BadRequest},
        {"second request after the head", get("/callback?code=x&state=abc") + get("/callback?code=y&state=abc"), Want::Page, Page::BadRequest},
        {"code twice", get("/callback?state=abc&code=x&code=y"), Want::Page, Page::BadRequest},
        {"state twice, equal", get("/callback?state=abc&code=x&state=abc"), Want::Page, Page::BadRequest},
        {"empty code", get("/callback?state=abc&code="), Want::Page, Page::BadRequest},
        {"unknown name", get("/callback?state=abc&code=x&foo=1"), Want::Page, Page::BadRequest},
        {"percent in state", get("/callback?state=ab%2Dc&code=x"), Want::Page, Page::BadRequest},
        {"empty piece", get("/callback?state=abc&code=x&"), Want::Page, Page::BadRequest},
        {"piece without =", get("/callback?state=abc&code"), Want::Page, Page::BadRequest},
        {"no query", get("/callback"), Want::Page, Page::BadRequest},
        {"no state", get("/callback?code=x"), Want::Page, Page::BadRequest},
        {"state of 129 bytes", get("/callback?code=x&state=" + long_state), Want::Page, Page::BadRequest},
        {"error in capitals", get("/callback?error=Access_Denied&state=abc"), Want::Page, Page::BadRequest},
        {"code and error", get("/callback?code=x&error=y&state=abc"), Want::Page, Page::BadRequest},
        {"code and description", get("/callback?code=x&error_description=y&state=abc"), Want::Page, Page::BadRequest},
        {"description alone", get("/callback?error_description=y&state=abc"), Want::Page, Page::BadRequest},
        {"error of 65 bytes", get("/callback?error=" + std::string(65, 'e') + "&state=abc"), Want::Page, Page::BadRequest},
        {"french", get("/callback?code=x&state=abc", "Accept-Language: fr-CA,fr;q=0.9\r\n"), Want::Code, {}, true, "x", "abc"},
        {"FR", get("/favicon.ico", "accept-language:  FR \r\n"), Want::Page, Page::NotFound, true},
        {"fr;q", get("/favicon.ico", "Accept-Language: fr;q=1\r\n"), Want::Page, Page::NotFound, true},
        {"en-US first", get("/favicon.ico", "Accept-Language: en-US,fr\r\n"), Want::Page, Page::NotFound, false},
        {"fra", get("/favicon.ico", "Accept-Language: fra\r\n"), Want::Page, Page::NotFound, false},
        {"first language header wins", get("/favicon.ico", "Accept-Language: de\r\nAccept-Language: fr\r\n"), Want::Page, Page::NotFound, false},
        {"language not UTF-8", get("/favicon.ico", "Accept-Language: fr-\xff\r\n"), Want::Page, Page::NotFound, false},
        {"french bad request", get("/callback?code=x", "Accept-Language: fr\r\n"), Want::Page, Page::BadRequest, true},
        {"malformed head answers in English", get("/callback?code=x", "Accept-Language: fr\r\nbad header\r\n"), Want::Page, Page::BadRequest, false},
        {"bare line feeds", "GET /callback?code=x&state=abc HTTP/1.1\nHost: 127.0.0.1:49152\n\n", Want::Page, Page::BadRequest},
        {"folded header", get("/callback?code=x&state=abc", "X-A: 1\r\n  2\r\n"), Want::Page, Page::BadRequest},
        {"space before colon", get("/callback?code=x&state=abc", "X-A : 1\r\n"), Want::Page, Page::BadRequest},
        {"HTTP/2.0", "GET /callback?code=x&state=abc HTTP/2.0\r\nHost: 127.0.0.1:49152\r\n\r\n", Want::Page, Page::BadRequest},
        {"double space in request line", "GET  /callback?code=x&state=abc HTTP/1.1\r\nHost: 127.0.0.1:49152\r\n\r\n", Want::Page, Page::BadRequest},
        {"NUL in a header", get("/callback?code=x&state=abc", std::string("X-A: a\0b\r\n", 10)), Want::Page, Page::BadRequest},
        {"32 headers", get("/callback?code=x&state=abc", [] {
             std::string h;
             // These 31 headers and the Host line written by get make 32, the highest count the
             // table accepts.
             for (int i = 0; i < 31; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h;
         }()), Want::Code, {}, false, "x", "abc"},
        {"33 headers", get("/callback?code=x&state=abc", [] {
             std::string h;
             // One more than the row above: 32 generated headers plus Host make 33, and the
             // request is refused.
             for (int i = 0; i < 32; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h;
         }()), Want::Page, Page::BadRequest},
        {"incomplete", "GET /callback?code=x&state=abc HTTP/1.1\r\nHost: 127.0.0.1:49152\r\n", Want::Incomplete},
    };
}

// Shared by the text test and the socket test. A failed ASSERT leaves only this function, so the
// caller's loop goes on to the next row, and the trace puts the row's name into the failure
// message.
void expect_case(const Case& c, listener::Heard& heard) {
    SCOPED_TRACE(c.name);
    switch (c.want) {
        case Want::Code:
        case Want::Error: {
            auto* cb = std::get_if<listener::Callback>(&heard);
            // cb is dereferenced in the lines below, so a wrong kind of outcome has to stop the
            // check here.
            ASSERT_NE(cb, nullptr);
            EXPECT_EQ(cb->state.expose(), c.state);
            EXPECT_EQ(cb->french, c.french);
            if (c.want == Want::Code) {
                auto* code = std::get_if<listener::Code>(&cb->answered);
                ASSERT_NE(code, nullptr);
                EXPECT_EQ(code->code.expose(), c.value);
            } else {
                auto* error = std::get_if<listener::Error>(&cb->answered);
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->error, c.value);
            }
            break;
        }
        case Want::Page: {
            auto* a = std::get_if<listener::Answer>(&heard);
            ASSERT_NE(a, nullptr);
            // The extra parentheses keep the comma inside the braces from being taken as a
            // separator between macro arguments.
            EXPECT_EQ(*a, (listener::Answer{c.page, c.french}));
            break;
        }
        case Want::Incomplete:
            EXPECT_TRUE(std::holds_alternative<listener::Progress>(heard));
            break;
    }
}

// Brings the result of read_head into the type that hear returns, so one checker serves both
// routes. Anything that is neither a Callback nor an Answer is taken as a head still in progress.
// The parameter is taken by value so that the Callback can be moved out of it.
listener::Heard heard_of(listener::Judged judged) {
    if (auto* cb = std::get_if<listener::Callback>(&judged)) return std::move(*cb);
    if (auto* a = std::get_if<listener::Answer>(&judged)) return *a;
    return listener::Progress{};
}

std::string with_port(std::string text, std::uint16_t port) {
    const std::string from = std::to_string(kPort);
    const std::string to = std::to_string(port);
    // The search resumes behind the text just inserted. If the system happened to bind port 49152
    // itself, searching again from the same position would find the same digits forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// No socket is involved: read_head gets the whole request at once, together with the port its Host
// header must name. This is the only test that judges the Incomplete row.
TEST(ReadHead, JudgesEveryRequestOfTheTable) {
    for (const Case& c : cases()) {
        listener::Heard heard = heard_of(listener::read_head(c.request, kPort));
        expect_case(c, heard);
    }
}

// The same table through real sockets: the browser side gets exactly the page judged.
TEST(ListenerSocket, JudgesAndAnswersOverLoopback) {
    auto bound = listener::Socket::bind();
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    auto socket = *bound;
    // The port is known only after bind, so the requests, written for kPort, have to be rewritten
    // for it below.
    const std::uint16_t port = socket->port();
    ASSERT_NE(port, 0);
    for (const Case& c : cases()) {
        // verdict polls on through Progress, so this row would wait out the full ten seconds and
        // then be reported as a failure.
        if (c.want == Want::Incomplete) continue;
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.connected());
        // Connecting and sending before take works on a single thread, because the system
        // completes the connection and holds the bytes while it waits to be accepted.
        client.send(with_port(c.request, port));
        auto connection = take(*socket);
        auto heard = verdict(connection, port);
        Case local = c;
        // The request had each 49152 replaced, so the expected state gets the same treatment.
        // Otherwise a state containing those digits would no longer match.
        local.state = with_port(c.state, port);
        expect_case(local, heard);
        // A Callback names no page, so the test picks SignedIn in the row's language. An Answer
        // brings its own page and language, which replace both values.
        Page page = Page::SignedIn;
        bool french = c.french;
        if (auto* a = std::get_if<listener::Answer>(&heard)) page = a->page, french = a->french;
        // The connection is moved into answer and must not be used after this line. The client
        // then has to receive exactly the bytes that response builds for the same page and
        // language.
        listener::answer(std::move(connection), page, french);
        EXPECT_EQ(client.read_all(), listener::response(page, french));
    }
}

TEST(ListenerSocket, HeadInPiecesMakesProgressThenACallback) {
    auto socket = *listener::Socket::bind();
    const std::uint16_t port = socket->port();
    Client client(port);
    auto connection = take(*socket);
    const std::string request = with_port(get("/callback?code=x&state=abc"), port);
    std::size_t third = request.size() / 3;
    // The last piece takes whatever the division left over, so no byte is lost. With a five-digit
    // port the request has 66 bytes and splits into 22, 22 and 22.
    std::vector<std::string> pieces = {request.substr(0, third), request.substr(third, third), request.substr(2 * third)};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        client.send(pieces[i]);
        listener::Heard heard = listener::Nothing{};
        // verdict can't be used here, since it reads past Progress, and Progress is what the first
        // two pieces must give. This loop stops at the first result other than Nothing. Each piece
        // is sent only after the one before it was heard, so the pieces can't merge.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::holds_alternative<listener::Nothing>(heard) && std::chrono::steady_clock::now() < until;) {
            heard = connection.hear(port);
            if (std::holds_alternative<listener::Nothing>(heard)) std::this_thread::sleep_for(1ms);
        }
        if (i + 1 < pieces.size()) {
            EXPECT_TRUE(std::holds_alternative<listener::Progress>(heard)) << "piece " << i;
        } else {
            EXPECT_TRUE(std::holds_alternative<listener::Callback>(heard));
        }
    }
    // received counts over all calls to hear, not just the last one.
    EXPECT_EQ(connection.received(), request.size());
}

TEST(ListenerSocket, SilentPeerGivesNothingThenDropWhenItLeaves) {
    auto socket = *listener::Socket::bind();
    Client client(socket->port());
    auto connection = take(*socket);
    // Asking repeatedly shows that silence alone never turns into Drop or Progress in these calls.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::holds_alternative<listener::Nothing>(connection.hear(socket->port())));
        std::this_thread::sleep_for(2ms);
    }
    client.close();
    // verdict also returns Drop when it times out, but it records a failure then, so this can't
    // pass merely by waiting.
    EXPECT_TRUE(std::holds_alternative<listener::Drop>(verdict(connection, socket->port())));
}

TEST(ListenerSocket, OversizedHeadIsRefusedInEnglishAndNeverBufferedPastTheLimit) {
    auto socket = *listener::Socket::bind();
    const std::uint16_t port = socket->port();
    Client client(port);
    auto connection = take(*socket);
    // The head asks for French before the padding starts, yet the expected answer is English: the
    // language is not taken from a head that never completed.
    std::string request = "GET /callback?code=x&state=abc HTTP/1.1\r\nAccept-Language: fr\r\nX-Pad: ";
    // No blank line follows the padding, so the refusal has to come from the size and not from a
    // finished head.
    request += std::string(9000, 'a');
    client.send(request);
    auto heard = verdict(connection, port);
    auto* a = std::get_if<listener::Answer>(&heard);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, (listener::Answer{Page::BadRequest, false}));
    // Exactly the limit, though more bytes were sent: reading stops there instead of taking in the
    // rest.
    EXPECT_EQ(connection.received(), listener::head_limit);
}

TEST(ListenerSocket, ClosingFreesThePortAndAcceptSaysClosed) {
    auto socket = *listener::Socket::bind();
    const std::uint16_t port = socket->port();
    // An open listener with no one waiting says Nothing. The same call after close must say
    // Closed, which lets a polling caller tell "not yet" from "not any more".
    EXPECT_TRUE(std::holds_alternative<listener::Nothing>(socket->accept()));
    socket->close();
    // The second call checks that closing twice does no harm.
    socket->close();
    EXPECT_FALSE(socket->is_open());
    EXPECT_TRUE(std::holds_alternative<listener::Closed>(socket->accept()));
    Client late(port);
    EXPECT_FALSE(late.connected());
}

TEST(ListenerSocket, TwoSocketsGetDifferentPorts) {
    auto a = *listener::Socket::bind();
    auto b = *listener::Socket::bind();
    // Both sockets are still open at this point, so the system can't have given them the same
    // port.
    EXPECT_NE(a->port(), b->port());
}

// The header block is fixed; only the status and the length change from page to page.
TEST(Response, EveryPageInBothLanguagesIsExact) {
    struct Row {
        Page page;
        const char* status;
        const char* english;
        const char* french;
    };
    // One row for each page. The status belongs to the page and not to the language, so it is
    // given once and used for both texts.
    const Row rows[] = {
        {Page::SignedIn, "200 OK", "You're signed in. You can return to Veskarn UI.",
         "Vous êtes connecté. Vous pouvez retourner dans Veskarn UI."},
        {Page::Cancelled, "200 OK", "Sign-in cancelled. You can return to Veskarn UI.",
         "Connexion annulée. Vous pouvez retourner dans Veskarn UI."},
        {Page::NotFinished, "200 OK", "Sign-in couldn't finish. Return to Veskarn UI to try again.",
         "La connexion n'a pas pu aboutir. Retournez dans Veskarn UI pour réessayer."},
        {Page::NotFromThisApp, "400 Bad Request", "This sign-in isn't from this app.",
         "Cette connexion ne vient pas de cette application."},
        {Page::NotFound, "404 Not Found", "Nothing is here.", "Il n'y a rien ici."},
        {Page::BadRequest, "400 Bad Request", "This request can't be used.",
         "Cette requête ne peut pas être utilisée."},
    };
    const std::string style =
        "body{margin:0;font:16px/1.5 system-ui,sans-serif;background:#f6f6f7;color:#1b1b1f}main{max-width:32rem;"
        "margin:15vh auto;padding:0 1.5rem}h1{font-size:1.25rem}@media (prefers-color-scheme:dark){body{"
        "background:#17171a;color:#ececf1}}";
    // Catches a slip in this copy of the style before it shows up as a mismatch in all twelve long
    // comparisons. The digest in the policy covers exactly these bytes, and a browser ignores an
    // inline style whose digest differs, so a change to the style needs a new length and a new
    // digest here.
    ASSERT_EQ(style.size(), 232u);
    // Digest of the style above, computed outside the program.
    const std::string policy =
        "default-src 'none'; style-src 'sha256-pAcZLbbY39yqKdBTwQpdgL9N0qw1Shf8hwG7X4Az7FU='; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'";
    for (const Row& row : rows) {
        for (bool french : {false, true}) {
            // The body is put together first, because its size in bytes goes into the
            // Content-Length header.
            const std::string body = std::string("<!doctype html><html lang=\"") + (french ? "fr" : "en") +
                                     "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                                     "content=\"width=device-width, initial-scale=1\"><title>Veskarn UI</title><style>" +
                                     style + "</style></head><body><main><h1>Veskarn UI</h1><p>" +
                                     (french ? row.french : row.english) + "</p></main></body></html>";
            const std::string expected = std::string("HTTP/1.1 ") + row.status +
                                         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                         std::to_string(body.size()) +
                                         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                                         "Content-Security-Policy: " +
                                         policy + "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" +
                                         body;
            EXPECT_EQ(listener::response(row.page, french), expected) << row.english << " french=" << french;
        }
    }
    // French pages carry multi-byte letters: the length is in bytes, not characters.
    const std::string fr = listener::response(Page::SignedIn, true);
    // The first empty line ends the headers. Adding 4 steps over its two CRLF pairs, so start is
    // the first byte of the body.
    const std::size_t start = fr.find("\r\n\r\n") + 4;
    EXPECT_NE(fr.find("Content-Length: " + std::to_string(fr.size() - start) + "\r\n"), std::string::npos);
}

TEST(Judge, NamesMatchWithoutRegardToAsciiCase) {
    // Equal length is required in both directions: "Hosts" and "Hos" fail, so neither a longer
    // name nor a mere prefix counts as Host. The last line puts a two-byte UTF-8 letter in place
    // of the o, and it must not be folded into it.
    EXPECT_TRUE(listener::judge("hOsT", "Host"));
    EXPECT_FALSE(listener::judge("Hosts", "Host"));
    EXPECT_FALSE(listener::judge("Hos", "Host"));
    EXPECT_FALSE(listener::judge("H\xc3\xb8st", "Host"));
}
