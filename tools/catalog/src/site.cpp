// The maker's site as the program meets it: the authorization page, the token endpoint (the
// authorization code grant with PKCE S256, nothing else) and revocation.

#include "hash.hpp"
#include "identity.hpp"
#include "secret.hpp"
#include "state.hpp"

namespace veskarn_catalog {

namespace {

// In milliseconds, so a code must be exchanged within one minute of being issued.
constexpr std::int64_t kCodeLifetime = 60'000;
// How long the account-choice form can be sent back, and how many shown forms are remembered.
constexpr std::int64_t kConsentLifetime = 600'000;
constexpr std::size_t kMostConsents = 256;

// Only the program's own loopback listener may receive a code: http://127.0.0.1:<port>/callback.
bool loopback_redirect(std::string_view uri) {
    constexpr std::string_view head = "http://127.0.0.1:";
    constexpr std::string_view tail = "/callback";
    if (!uri.starts_with(head) || !uri.ends_with(tail)) return false;
    const std::string_view port = uri.substr(head.size(), uri.size() - head.size() - tail.size());
    // Five digits reach at most 99999, so the sum can't overflow before the range check. Refusing
    // a leading zero leaves each port one spelling, which matters because the address is later
    // compared as text.
    if (port.empty() || port.size() > 5 || port[0] == '0') return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Quotes are escaped as well, since the result is also put inside attribute values.
std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The title is escaped here but the body goes in as HTML, so a caller must escape any outside text
// in it, as the account form does.
void page(httplib::Response& res, int status, std::string_view title, std::string_view body) {
    res.status = status;
    std::string html = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
    html += escape_html(title);
    html += "</title></head><body><main><h1>";
    html += escape_html(title);
    html += "</h1>";
    html += body;
    html += "</main></body></html>";
    res.set_content(html, "text/html; charset=utf-8");
    // form-action also names the loopback address because the answer to the posted form redirects
    // to the program's listener, and browsers may apply the rule to that redirect too.
    res.set_header("Content-Security-Policy", "default-src 'none'; form-action 'self' http://127.0.0.1:*; frame-ancestors 'none'");
    res.set_header("Referrer-Policy", "no-referrer");
}

// What an authorization request asks, checked; `error` is the word the redirect carries when
// the request is refused after its return address was found good.
struct Authorization {
    std::string redirect_uri;
    std::string state;
    std::string challenge;
    std::string error;
};

// Nothing when the request cannot even be answered with a redirect (unknown client, a return
// address that is not the program's listener, an unusable state): the page says so instead.
std::optional<Authorization> authorization(const std::map<std::string, std::string>& params,
                                           const std::string& client_id) {
    auto get = [&](const char* name) -> std::optional<std::string> {
        auto it = params.find(name);
        if (it == params.end()) return std::nullopt;
        return it->second;
    };
    const auto client = get("client_id");
    const auto redirect = get("redirect_uri");
    const auto state = get("state");
    // These checks come first because an error may be sent by redirect only to an address already
    // accepted. The state is limited to URL-safe characters as it later goes into Location
    // unescaped.
    if (!client || *client != client_id || !redirect || !loopback_redirect(*redirect) || !state ||
        !url_safe(*state, 1, 128)) {
        return std::nullopt;
    }
    // The challenge may be empty at this point; the length check below then refuses it, because an
    // S256 challenge is 32 bytes in unpadded base64url, exactly 43 characters.
    Authorization a{*redirect, *state, get("code_challenge").value_or(""), {}};
    // get() returns an optional, so a missing parameter differs from "code" and is refused like a
    // wrong one.
    if (get("response_type") != "code") {
        a.error = "unsupported_response_type";
    } else if (get("code_challenge_method") != "S256" || !url_safe(a.challenge, 43, 43) || params.count("scope")) {
        a.error = "invalid_request";
    }
    return a;
}

// httplib keeps repeated names side by side; refusing them here gives a query the same rule as
// parse_form() gives a body.
std::optional<std::map<std::string, std::string>> query_params(const httplib::Request& req) {
    std::map<std::string, std::string> params;
    for (const auto& [name, value] : req.params) {
        if (!params.emplace(name, value).second) return std::nullopt;  // a name given twice
    }
    return params;
}

// Nothing is encoded here, so `query` must already be fit for a URL. The '?' is right because an
// accepted redirect_uri ends in "/callback" and has no query of its own.
void redirect(httplib::Response& res, const Authorization& a, std::string_view query) {
    res.status = 302;
    res.set_header("Location", a.redirect_uri + "?" + std::string(query) + "&state=" + a.state);
    res.set_header("Referrer-Policy", "no-referrer");
}

void token_error(httplib::Response& res, int status, std::string_view word) {
    answer_error(res, status, word);
    res.set_header("Pragma", "no-cache");
}

// Allows parameters after the type, such as "; charset=UTF-8". The callers treat another type like
// a malformed form.
bool form_body(const httplib::Request& req) {
    const std::string type = req.get_header_value("Content-Type");
    return type == "application/x-www-form-urlencoded" || type.starts_with("application/x-www-form-urlencoded;");
}

}  // namespace

void Server::State::site_routes() {
    // The authorization page: approves at once for the configured account, otherwise lets the
    // person choose an account (or cancel) and posts the choice back here.
    auto authorize = [this](httplib::Response& res,
                            const std::map<std::string, std::string>& params, bool chosen) {
        auto a = authorization(params, options.client_id);
        if (!a) {
            page(res, 400, "Sign-in request refused",
                 "<p>This sign-in request can't be used: it does not come from Veskarn UI on this computer.</p>");
            return;
        }
        // Comes before the lock and the consent lookup, so a request with such an error does not
        // use up a shown form.
        if (!a->error.empty()) return redirect(res, *a, "error=" + a->error);
        std::string login = options.approve;
        // Held to the end of the handler, because consents and codes are looked up, erased and
        // added to by requests on several threads.
        std::lock_guard lock(mutex);
        const std::int64_t now = now_ms();
        // Done before the lookup, so a form found below is known not to have expired.
        std::erase_if(consents, [now](const auto& entry) { return entry.second.expires < now; });
        if (chosen) {
            // Only the form this site showed, once: a post made without it (by any program on
            // this computer) signs nobody in.
            auto given = params.find("consent");
            auto it = given == params.end() ? consents.end()
                                            : consents.find(veskarn_core::hash::sha256_hex(given->second));
            // The form is tied to the request it was shown for: the same consent with another
            // return address, state or challenge does not count.
            const bool shown = it != consents.end() && it->second.redirect_uri == a->redirect_uri &&
                               it->second.state == a->state && it->second.challenge == a->challenge;
            // Erased even when the fields do not match, so a consent value gets one try.
            if (it != consents.end()) consents.erase(it);
            if (!shown) {
                page(res, 403, "Sign-in request refused",
                     "<p>This sign-in form was not shown by this site, or was already used. Start signing in again "
                     "from Veskarn UI.</p>");
                return;
            }
            auto decision = params.find("decision");
            if (decision != params.end() && decision->second == "deny") return redirect(res, *a, "error=access_denied");
            auto chosen_login = params.find("account");
            // A post without an account leaves the login empty, and the choice is then shown again
            // with a new consent. The posted choice also replaces options.approve.
            login = chosen_login == params.end() ? "" : chosen_login->second;
        }
        // With options.approve set, a GET skips this block and goes straight to issuing a code.
        if (login.empty()) {
            auto consent = veskarn_core::secret::Secret::generate();
            if (!consent) return redirect(res, *a, "error=server_error");
            // Keeps the map bounded however often the page is opened. All entries get the same
            // lifetime, so the one that expires first is the one shown longest ago.
            while (consents.size() >= kMostConsents) {
                consents.erase(std::min_element(consents.begin(), consents.end(), [](const auto& x, const auto& y) {
                    return x.second.expires < y.second.expires;
                }));
            }
            // Only the digest is kept as the key; the value itself goes out in the form and is
            // hashed again when it comes back.
            consents[veskarn_core::hash::sha256_hex(consent->expose())] =
                Consent{a->redirect_uri, a->state, a->challenge, now + kConsentLifetime};
            std::string form = "<p>Sign in to Veskarn UI as:</p><form method=\"post\" action=\"/oauth/authorize\">";
            for (const char* name : {"response_type", "client_id", "state", "code_challenge", "code_challenge_method",
                                     "redirect_uri"}) {
                // at() can't throw here: authorization() has already required each of these six
                // names, or the error redirect above would have returned.
                form += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
                        escape_html(params.at(name)) + "\">";
            }
            form += "<input type=\"hidden\" name=\"consent\" value=\"" + std::string(consent->expose()) + "\">";
            for (const auto& account : accounts) {
                form += "<p><button name=\"account\" value=\"" + escape_html(account.login) + "\">" +
                        escape_html(account.display_name) + " (" + (account.creator ? "admin" : "supporter") +
                        ")</button></p>";
            }
            form += "<p><button name=\"decision\" value=\"deny\">Cancel</button></p></form>";
            page(res, 200, "Veskarn demo site", form);
            return;
        }
        // Needed for a posted choice, where the login is whatever text the request carried.
        if (account(login) == nullptr) {
            redirect(res, *a, "error=access_denied");
            return;
        }
        // Codes nobody exchanged in time are forgotten.
        std::erase_if(codes, [now](const auto& entry) { return entry.second.expires < now; });
        auto code = veskarn_core::secret::Secret::generate();
        if (!code) return redirect(res, *a, "error=server_error");
        // Stored with the challenge and return address, so that /oauth/token can demand the
        // matching verifier and the same address. Like the consent, the code is kept only as a
        // digest.
        codes[veskarn_core::hash::sha256_hex(code->expose())] =
            Code{login, a->redirect_uri, a->challenge, now + kCodeLifetime};
        redirect(res, *a, "code=" + std::string(code->expose()));
    };

    // The lambda is captured by copy, since the handler is called long after site_routes() has
    // returned.
    site.Get("/oauth/authorize", [authorize](const httplib::Request& req, httplib::Response& res) {
        auto params = query_params(req);
        if (!params) return page(res, 400, "Sign-in request refused", "<p>This sign-in request can't be used.</p>");
        authorize(res, *params, false);
    });
    site.Post("/oauth/authorize", [authorize](const httplib::Request& req, httplib::Response& res) {
        auto params = form_body(req) ? parse_form(req.body) : std::nullopt;
        if (!params) return page(res, 400, "Sign-in request refused", "<p>This sign-in request can't be used.</p>");
        authorize(res, *params, true);
    });

    site.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
        auto form = form_body(req) ? parse_form(req.body) : std::nullopt;
        if (!form) return token_error(res, 400, "invalid_request");
        auto get = [&](const char* name) {
            auto it = form->find(name);
            return it == form->end() ? std::string() : it->second;
        };
        if (get("client_id") != options.client_id) return token_error(res, 401, "invalid_client");
        const std::string grant = get("grant_type");
        if (grant != "authorization_code") {
            // Refresh tokens are never issued, so they are never accepted either.
            return token_error(res, 400, grant.empty() ? "invalid_request" : "unsupported_grant_type");
        }
        std::string code = get("code");
        std::string verifier = get("code_verifier");
        const std::string redirect_uri = get("redirect_uri");
        std::lock_guard lock(mutex);
        auto it = codes.find(veskarn_core::hash::sha256_hex(code));
        // Only the digest is needed from here on, so the plain code is wiped whether or not it was
        // found.
        veskarn_core::secret::wipe(code);
        if (it == codes.end()) {
            veskarn_core::secret::wipe(verifier);
            return token_error(res, 400, "invalid_grant");
        }
        // A code is good for one exchange, whatever its outcome.
        const Code issued = it->second;
        codes.erase(it);
        // The program sent the hash of the verifier when it asked for the code; hashing the
        // verifier now must give the same challenge, which shows that the same program is asking.
        // The bounds of 43 to 128 are those of PKCE.
        const bool verified = url_safe(verifier, 43, 128) &&
                              veskarn_core::identity::challenge_of(verifier) == issued.challenge;
        veskarn_core::secret::wipe(verifier);
        // Wrong verifier, wrong address and late arrival all get the same word, so the answer does
        // not tell which check failed.
        if (!verified || issued.redirect_uri != redirect_uri || now_ms() > issued.expires) {
            return token_error(res, 400, "invalid_grant");
        }
        auto token = veskarn_core::secret::Secret::generate();
        if (!token) return token_error(res, 500, "server_error");
        const std::string digest = veskarn_core::hash::sha256_hex(token->expose());
        const std::int64_t expires = now_ms() + kTokenLifetime;
        // Entered in `tokens` before remember_grant(), which may rewrite the file from that map.
        tokens[digest] = Grant{issued.login, false, expires};
        remember_grant(digest, issued.login + " " + std::to_string(expires));
        // expires_in is in seconds, while kTokenLifetime and the stored expiry are in
        // milliseconds.
        std::string body = json::canonical(json::Object{
            {"access_token", std::string(token->expose())}, {"token_type", "Bearer"}, {"expires_in", kTokenLifetime / 1000}});
        res.status = 200;
        res.set_content(body, "application/json");
        // set_content() has taken its own copy for sending; this wipes the local one.
        veskarn_core::secret::wipe(body);
        res.set_header("Pragma", "no-cache");
    });

    // RFC 7009: an unknown or already revoked token is answered like a known one.
    site.Post("/oauth/revoke", [this](const httplib::Request& req, httplib::Response& res) {
        auto form = form_body(req) ? parse_form(req.body) : std::nullopt;
        if (!form || !form->count("token")) return token_error(res, 400, "invalid_request");
        auto client = form->find("client_id");
        if (client == form->end() || client->second != options.client_id) {
            return token_error(res, 401, "invalid_client");
        }
        std::string& token = (*form)["token"];
        const std::string digest = veskarn_core::hash::sha256_hex(token);
        veskarn_core::secret::wipe(token);
        std::lock_guard lock(mutex);
        // Only the first revocation is recorded, so repeats add neither a second entry to
        // `revoked` nor another line to the file.
        if (auto it = tokens.find(digest); it != tokens.end() && !it->second.revoked) {
            // Marked rather than erased: live_grant() refuses it from now on, and a later
            // compaction removes it.
            it->second.revoked = true;
            revoked.push_back(Revoked{it->second.login, digest});
            // Must stay the last step: with the grant already marked, a compaction in here erases
            // it, and `it` is then no longer usable.
            remember_grant(digest, "-");
        }
        res.status = 200;
    });
}

}  // namespace veskarn_catalog
