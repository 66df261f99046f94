/*
 * Signs a user in by the OAuth authorization-code flow with PKCE, and can revoke the token later.
 * Attempt::make creates the state and the verifier; authorization_url puts the state and a hash of
 * the verifier into the address to open; state_matches checks the state that comes back; exchange
 * then trades the code and the verifier for a token and uses the attempt up. Both exchange and
 * revoke send their form through post_form and Client::execute, which checks the request before
 * the transport sees it.
 */
#include "identity.hpp"
#include "text.hpp"

#include "hash.hpp"
#include "json.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace veskarn_core::identity {

namespace {

constexpr std::string_view form_type = "application/x-www-form-urlencoded";
constexpr std::uint64_t answer_limit = 65'536;
// Only revoke sets a time limit here; exchange passes none of its own.
constexpr std::chrono::milliseconds revoke_limit{5'000};

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

void append_pair(secret::SecretBuffer& out, std::string_view name, std::string_view value) {
    if (!out.empty()) out.push_back('&');
    form_encode(out, name);
    out.push_back('=');
    form_encode(out, value);
}

bool printable_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

bool valid_header_value(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Zeroes every text of a parsed answer (member names included) before the tree is released:
// a token answer holds the access token as one of them.
void wipe_texts(json::Value& root) {
    // An explicit stack replaces recursion, so a deeply nested answer does not deepen the call
    // stack. Numbers, booleans and nulls match no branch and are just popped.
    std::vector<json::Value*> work{&root};
    while (!work.empty()) {
        json::Value* v = work.back();
        work.pop_back();
        if (auto s = v->as_str()) {
            // The value owns its text; the view only hides that it is writable.
            if (!s->empty()) sodium_memzero(const_cast<char*>(s->data()), s->size());
        } else if (auto* a = v->as_array()) {
            for (auto& e : *a) work.push_back(&e);
        } else if (auto* o = v->as_object()) {
            for (auto& m : *o) {
                secret::wipe(m.name);
                work.push_back(&m.value);
            }
        }
    }
}

Exchanged::Kind kind_of_error(std::string_view error) {
    if (error == "invalid_grant") return Exchanged::Kind::Invalid;
    if (error == "invalid_client" || error == "unauthorized_client") return Exchanged::Kind::NotAllowed;
    if (error == "too_many_requests") return Exchanged::Kind::RateLimited;
    return Exchanged::Kind::Other;
}

Exchanged read_token_answer(HttpResponse& response) {
    Exchanged other;
    // A missing content type is accepted. One that is present must begin with application/json, in
    // upper or lower case, so "application/json; charset=utf-8" passes and "text/html" ends here
    // with the default Exchanged.
    if (response.content_type) {
        std::string_view type = *response.content_type;
        if (!printable_ascii(type)) return other;
        std::string lower(type);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!lower.starts_with("application/json")) return other;
    }
    if (response.body.empty()) return other;
    auto parsed = json::parse(response.body.expose());
    if (!parsed) return other;
    Exchanged result;
    const json::Value* access = parsed->get("access_token");
    const json::Value* type = parsed->get("token_type");
    if (parsed->is_object() && access && access->is_string() && type && type->is_string() &&
        iequals(*type->as_str(), "bearer")) {
        if (auto token = secret::Secret::parse(secret::SecretBuffer(*access->as_str()))) {
            result.kind = Exchanged::Kind::Token;
            result.token = std::move(token);
        }
    }
    // access and type point into the tree, so the wipe has to wait until both are done with. It
    // runs whether or not a token was found.
    wipe_texts(*parsed);
    return result;
}

// Handles an answer whose status is not 200. A body that is not a JSON object with a text "error"
// gives the default Exchanged.
Exchanged read_error_answer(const HttpResponse& response) {
    auto parsed = json::parse(response.body.expose());
    if (!parsed || !parsed->is_object()) return {};
    const json::Value* error = parsed->get("error");
    if (!error || !error->is_string()) return {};
    return Exchanged{kind_of_error(*error->as_str()), std::nullopt};
}

std::expected<HttpResponse, ClientError> post_form(net::Transport& transport,
                                                   std::optional<std::chrono::milliseconds> limit,
                                                   std::string url, secret::SecretBuffer body) {
    HttpRequest request;
    request.method = "POST";
    request.uri = std::move(url);
    // Client::execute checks the headers but does not copy them into the net::Request, so a header
    // added here would not reach the transport by itself.
    request.headers.push_back({"Content-Type", std::string(form_type)});
    request.headers.push_back({"Accept", "application/json"});
    request.body = std::move(body);
    return client_of(transport, limit).execute(std::move(request));
}

}  // namespace

bool forms_url(std::string_view address) {
    std::size_t colon = address.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!is_alpha(static_cast<unsigned char>(address[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(address[i]);
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (unsigned char c : address)
        if (c <= 0x20 || c >= 0x7f) return false;
    std::string_view rest = address.substr(colon + 3);
    // An address without a host is refused: if rest starts with '/', '?' or '#', end is 0. An
    // empty rest gives npos, not 0, and so needs its own test.
    std::size_t end = rest.find_first_of("/?#");
    return end != 0 && !rest.empty();
}

// Used for both the authorization URL and the exchange, because OAuth requires the two values to
// be identical.
std::string redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

// Works byte by byte, so a character outside ASCII becomes several escapes: é, in UTF-8 the bytes
// C3 A9, gives %C3%A9. A space becomes '+', and '+' itself becomes %2B.
void form_encode(secret::SecretBuffer& out, std::string_view value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            const char escaped[3] = {'%', digits[c >> 4], digits[c & 0x0f]};
            out.append(std::string_view(escaped, 3));
        }
    }
}

std::string challenge_of(std::string_view verifier) {
    hash::Digest digest = hash::sha256(verifier);
    // 32 bytes make 43 characters without padding; the macro adds one for the closing zero that
    // the std::string constructor relies on.
    char encoded[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(encoded, sizeof encoded, digest.data(), digest.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return std::string(encoded);
}

std::optional<Attempt> Attempt::make(std::uint16_t port) {
    auto state = secret::Secret::generate();
    if (!state) return std::nullopt;
    auto verifier = secret::Secret::generate();
    if (!verifier) return std::nullopt;
    return Attempt(std::move(*state), std::move(*verifier), port);
}

std::optional<secret::SecretBuffer> Attempt::authorization_url(const Settings& settings) const {
    if (!forms_url(settings.site)) return std::nullopt;
    secret::SecretBuffer query;
    append_pair(query, "response_type", "code");
    append_pair(query, "client_id", settings.client_id);
    append_pair(query, "state", state_.expose());
    // Only the hash of the verifier goes into the URL. exchange sends the verifier itself, from
    // which the server can tell that both requests belong to the same attempt.
    append_pair(query, "code_challenge", challenge_of(verifier_.expose()));
    append_pair(query, "code_challenge_method", "S256");
    append_pair(query, "redirect_uri", redirect_uri(port_));
    secret::SecretBuffer url;
    // The 17 is the length of "/oauth/authorize?", so the reserve covers the whole URL before its
    // parts are appended.
    url.reserve(settings.site.size() + 17 + query.size());
    url.append(settings.site);
    url.append("/oauth/authorize?");
    url.append(query.expose());
    return url;
}

bool Attempt::state_matches(std::string_view text) const {
    // Hashing first gives two values of 32 bytes whatever the length of text, so the constant-time
    // comparison needs no separate length check that could show how long the state is.
    hash::Digest mine = hash::sha256(state_.expose());
    hash::Digest theirs = hash::sha256(text);
    bool equal = sodium_memcmp(mine.data(), theirs.data(), mine.size()) == 0;
    sodium_memzero(mine.data(), mine.size());
    sodium_memzero(theirs.data(), theirs.size());
    return equal;
}

Exchanged Attempt::exchange(net::Transport& transport, const Settings& settings, secret::Secret code) && {
    // Both secrets leave with this object and the code whatever happens below.
    Attempt spent = std::move(*this);
    secret::Secret spent_code = std::move(code);
    if (!forms_url(settings.site)) return {};
    secret::SecretBuffer body;
    append_pair(body, "grant_type", "authorization_code");
    append_pair(body, "code", spent_code.expose());
    append_pair(body, "code_verifier", spent.verifier_.expose());
    append_pair(body, "client_id", settings.client_id);
    append_pair(body, "redirect_uri", redirect_uri(spent.port_));
    auto response = post_form(transport, std::nullopt, settings.site + "/oauth/token", std::move(body));
    if (!response) {
        // Only NetError::Failed is reported as Unreachable; another NetError or a BadResponse
        // gives the default Exchanged.
        if (auto* e = std::get_if<net::NetError>(&response.error()); e && *e == net::NetError::Failed)
            return {Exchanged::Kind::Unreachable, std::nullopt};
        return {};
    }
    if (response->status == 200) return read_token_answer(*response);
    return read_error_answer(*response);
}

// True only when the server answered 200; a failed send or another status gives false. The token
// is only borrowed, so the caller still holds it afterwards.
bool revoke(net::Transport& transport, const Settings& settings, const secret::Secret& token) {
    if (!forms_url(settings.site)) return false;
    secret::SecretBuffer body;
    append_pair(body, "token", token.expose());
    append_pair(body, "token_type_hint", "access_token");
    append_pair(body, "client_id", settings.client_id);
    auto response = post_form(transport, revoke_limit, settings.site + "/oauth/revoke", std::move(body));
    return response && response->status == 200;
}

Client client_of(net::Transport& transport, std::optional<std::chrono::milliseconds> time_limit) {
    return Client(transport, time_limit);
}

// Only a POST form in valid UTF-8 and without an Authorization header goes on to the transport;
// other requests get Refused before anything is sent.
std::expected<HttpResponse, ClientError> Client::execute(HttpRequest request) const {
    if (!text::valid_utf8(request.body.expose())) {
        request.body.clear();
        return std::unexpected(net::NetError::Refused);
    }
    bool form = false;
    for (const Header& h : request.headers) {
        if (iequals(h.name, "Authorization")) return std::unexpected(net::NetError::Refused);
        // Header names match in any case, but the value must equal form_type exactly, so one with
        // a charset suffix is refused. With several Content-Type headers the last one decides.
        if (iequals(h.name, "Content-Type")) form = h.value == form_type;
    }
    if (request.method != "POST" || !form) return std::unexpected(net::NetError::Refused);

    net::Request out;
    out.kind = net::kind_form;
    out.to_catalog = false;
    out.url = std::move(request.uri);
    out.body = std::move(request.body);
    out.time_limit = time_limit_;
    out.limit = answer_limit;
    auto sent = transport_->send(out);
    // The body holds the secrets of the form, so it is dropped as soon as send returns, before the
    // answer is looked at.
    out.body.reset();
    if (!sent) return std::unexpected(sent.error());

    net::Answer& answer = *sent;
    // A status must have three digits; any other number gives BadResponse, and the callers never
    // see it.
    if (answer.status < 100 || answer.status > 999) return std::unexpected(BadResponse{});
    HttpResponse response;
    response.status = answer.status;
    if (answer.content_type) {
        if (!valid_header_value(*answer.content_type)) return std::unexpected(BadResponse{});
        response.content_type = *answer.content_type;
    }
    response.body = std::move(answer.body);
    return response;
}

}  // namespace veskarn_core::identity
