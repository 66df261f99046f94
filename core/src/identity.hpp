#pragma once

// Our side of the OAuth 2 authorization-code grant with PKCE (S256) against the maker's site:
// one sign-in attempt, the address the browser opens, the check of the returned state, the
// code exchange and the revocation of a token. Every request goes through the program's own
// transport, so its address policy and its size and time limits hold for sign-in too.

#include "net.hpp"
#include "secret.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veskarn_core::identity {

// Fixed at build time: the site address (an origin without a trailing "/") and the OAuth
// client id. The client is public: there is no client secret.
struct Settings {
    std::string site;
    std::string client_id;
};

// The outcome of a code exchange. `token` is present exactly for Kind::Token.
struct Exchanged {
    enum class Kind : std::uint8_t { Token, Invalid, NotAllowed, RateLimited, Unreachable, Other };
    Kind kind = Kind::Other;
    std::optional<secret::Secret> token;
};

// The loopback address the site sends the browser back to.
std::string redirect_uri(std::uint16_t port);

// The application/x-www-form-urlencoded serializer: ASCII letters and digits and "*-._" kept,
// a space as "+", every other byte as "%" and two upper-case hexadecimal digits.
void form_encode(secret::SecretBuffer& out, std::string_view value);

// The S256 challenge of a verifier: URL-safe base64 without padding of its SHA-256.
std::string challenge_of(std::string_view verifier);

// One sign-in attempt. Its secrets are wiped when it is dropped; `exchange` consumes it.
class Attempt {
public:
    // Draws the state, then the verifier. Nothing when the random source fails.
    static std::optional<Attempt> make(std::uint16_t port);

    // The authorization address the browser opens; it holds the state, so it is kept in a
    // wiped buffer. Nothing when the site address does not form a URL.
    std::optional<secret::SecretBuffer> authorization_url(const Settings& settings) const;

    // Whether `text` is this attempt's state. Compared through the digests of both texts, so
    // the time taken does not tell where they differ.
    bool state_matches(std::string_view text) const;

    // Exchanges the code for an access token. Consumes the attempt and the code; both are
    // wiped before it returns.
    Exchanged exchange(net::Transport& transport, const Settings& settings, secret::Secret code) &&;

    std::uint16_t port() const { return port_; }

private:
    Attempt(secret::Secret state, secret::Secret verifier, std::uint16_t port)
        : state_(std::move(state)), verifier_(std::move(verifier)), port_(port) {}
    secret::Secret state_;
    secret::Secret verifier_;
    std::uint16_t port_;
};

// Asks the site to revoke an access token (5-second limit): true only for status 200.
bool revoke(net::Transport& transport, const Settings& settings, const secret::Secret& token);

// ---- the HTTP adapter every OAuth request passes through ----

struct Header {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;
    std::string uri;
    std::vector<Header> headers;
    secret::SecretBuffer body;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    secret::SecretBuffer body;
};

// The answer could not be turned into a response (a status outside 100 to 999, or a content
// type that is not a valid header value).
struct BadResponse {};
using ClientError = std::variant<net::NetError, BadResponse>;

class Client {
public:
    Client(net::Transport& transport, std::optional<std::chrono::milliseconds> time_limit)
        : transport_(&transport), time_limit_(time_limit) {}
    // Only a form POST without an Authorization header leaves; anything else is Refused
    // before a byte is sent.
    std::expected<HttpResponse, ClientError> execute(HttpRequest request) const;

private:
    net::Transport* transport_;
    std::optional<std::chrono::milliseconds> time_limit_;
};

// The adapter for one request: absent limit for the exchange (the site profile's limit
// applies), 5 seconds for revocation.
Client client_of(net::Transport& transport, std::optional<std::chrono::milliseconds> time_limit);

// Whether a site address forms a URL that paths can be appended to.
bool forms_url(std::string_view address);

}  // namespace veskarn_core::identity
