/*
 * Follows a browser sign-in from drawing an attempt, through the authorization address and the
 * exchange of the code for a token, to revoking that token. Requests go to FakeSite, which records
 * each send and answers from a queue, so a test scripts the answers first, runs one call and then
 * inspects what was sent. Exchanging uses up the attempt, so anything needed from its address is
 * read beforehand. The last test goes below these calls to the HTTP client adapter and checks
 * which requests it refuses to pass on.
 */
#include "identity.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

namespace identity = veskarn_core::identity;
namespace net = veskarn_core::net;
namespace secret = veskarn_core::secret;
using Kind = identity::Exchanged::Kind;

namespace {

// The addresses and bodies expected below spell out these two values, so a change here has to be
// repeated there.
const identity::Settings settings{"https://veskarn.example", "veskarn-ui"};

// 43 characters is the length of 32 bytes in unpadded base64url. The exchange table shows that a
// token of 42 is turned down.
std::string token_text(char fill = 'T') { return std::string(43, fill); }

// Callers must pass text that Secret::parse accepts, because the result is unwrapped whatever the
// check reports.
secret::Secret make_secret(std::string text) {
    auto s = secret::Secret::parse(std::move(text));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
}

// A plain copy of what a request carried, so that tests can look at it after the request itself is
// gone.
struct Seen {
    std::string url;
    std::string body;
    std::uint8_t kind;
    bool to_catalog;
    // Only whether a token was attached to the request, not its text.
    bool token;
    std::uint64_t limit;
    std::optional<std::chrono::milliseconds> time_limit;
};

// Rows fill this by position: status, content type, body, error. When an error is set, the other
// fields are ignored.
struct Scripted {
    std::uint16_t status = 200;
    std::optional<std::string> content_type;
    std::string body;
    std::optional<net::NetError> error;
};

// The site behind the transport interface: answers from a script and records what was sent.
// It applies the request's byte limit as the real transport does.
class FakeSite : public net::Transport {
public:
    std::vector<Seen> seen;
    std::deque<Scripted> script;

    // The request is recorded before any answer is chosen, so an empty `seen` proves that nothing
    // was sent, even when the script is empty too.
    std::expected<net::Answer, net::NetError> send(const net::Request& r) override {
        seen.push_back({r.url, r.body ? std::string(r.body->expose()) : std::string(), r.kind, r.to_catalog, r.token != nullptr, r.limit, r.time_limit});
        // A send the test did not plan for ends as a network failure instead of reading from an
        // empty queue.
        if (script.empty()) return std::unexpected(net::NetError::Failed);
        Scripted s = std::move(script.front());
        script.pop_front();
        if (s.error) return std::unexpected(*s.error);
        // A body of exactly the limit still passes.
        if (s.body.size() > r.limit) return std::unexpected(net::NetError::TooLarge);
        net::Answer a;
        a.status = s.status;
        a.content_type = s.content_type;
        a.body = secret::SecretBuffer(std::move(s.body));
        return a;
    }
    // Downloads and uploads are refused and not recorded; the calls under test are expected to go
    // through send.
    std::expected<net::Answer, net::NetError> download(const net::Request&, net::Sink&) override {
        return std::unexpected(net::NetError::Refused);
    }
    std::expected<net::Answer, net::NetError> upload(const net::Request&, std::span<const std::uint8_t>) override {
        return std::unexpected(net::NetError::Refused);
    }
};

std::string url_of(const identity::Attempt& a, const identity::Settings& s = settings) {
    auto url = a.authorization_url(s);
    EXPECT_TRUE(url.has_value());
    // On failure the test is already marked as failed, and the empty text lets the caller carry on
    // without touching a missing value.
    return url ? std::string(url->expose()) : std::string();
}

// The value of one query pair of an authorization address.
std::string param(const std::string& url, const std::string& name) {
    // The separator and the '=' are part of the search, so "code_challenge" does not match
    // "code_challenge_method" and "code" does not match either.
    std::size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) at = url.find("?" + name + "=");
    if (at == std::string::npos) return {};
    // Steps over the separator, the name and the '='.
    at += name.size() + 2;
    // For the last pair find gives npos, and substr cuts the oversized length at the end of the
    // text. The value stays percent-encoded.
    return url.substr(at, url.find('&', at) - at);
}

std::string form_encoded(std::string_view text) {
    secret::SecretBuffer out;
    identity::form_encode(out, text);
    return std::string(out.expose());
}

}  // namespace

TEST(Attempt, TwoAttemptsDrawIndependentUrlSafeSecrets) {
    // Both attempts use the same port, so differences between them can only come from what each
    // one draws.
    auto a = identity::Attempt::make(49152);
    auto b = identity::Attempt::make(49152);
    ASSERT_TRUE(a && b);
    const std::string ua = url_of(*a), ub = url_of(*b);
    std::set<std::string> values = {param(ua, "state"), param(ub, "state"), param(ua, "code_challenge"),
                                    param(ub, "code_challenge")};
    // A set drops duplicates, so four entries mean that the states and challenges all differ, also
    // from each other.
    EXPECT_EQ(values.size(), 4u);
    for (const std::string& v : values) {
        EXPECT_EQ(v.size(), 43u);
        // None of these characters may appear, so the values need no escaping in an address; a '%'
        // would show that something had been escaped.
        EXPECT_EQ(v.find_first_of("=+/%"), std::string::npos) << v;
    }
}

TEST(Attempt, AuthorizationUrlHasTheSixPairsInOrderAndNoScope) {
    auto a = identity::Attempt::make(49152);
    ASSERT_TRUE(a);
    const std::string url = url_of(*a);
    const std::string state = param(url, "state");
    const std::string challenge = param(url, "code_challenge");
    // State and challenge are random and are therefore read back from the address; everything
    // around them, including the port given to make, is compared literally.
    EXPECT_EQ(url, "https://veskarn.example/oauth/authorize?response_type=code&client_id=veskarn-ui&state=" + state +
                       "&code_challenge=" + challenge +
                       "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback");
    EXPECT_EQ(url.find("scope"), std::string::npos);
    // Ties the state in the address to the one the attempt keeps for checking the callback.
    EXPECT_TRUE(a->state_matches(state));
}

TEST(Attempt, SiteThatFormsNoUrlGivesNoAddress) {
    auto a = identity::Attempt::make(1);
    ASSERT_TRUE(a);
    // In turn: nothing, no scheme, no host, a blank in the host, and a scheme that starts with a
    // digit.
    for (const char* site : {"", "veskarn.example", "https://", "https:// x", "1https://x"}) {
        EXPECT_FALSE(a->authorization_url({site, "veskarn-ui"}).has_value()) << site;
    }
}

TEST(Pkce, ChallengeIsTheS256TransformOfTheRfcExample) {
    // S256 is the SHA-256 of the verifier's text, written as base64url without padding.
    EXPECT_EQ(identity::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The challenge in the browser's address and the verifier sent at the exchange belong together.
TEST(Pkce, ChallengeSentMatchesVerifierExchanged) {
    auto a = identity::Attempt::make(50000);
    ASSERT_TRUE(a);
    // Read before the exchange, which consumes the attempt.
    const std::string challenge = param(url_of(*a), "code_challenge");
    FakeSite site;
    // The answer does not matter here, only the body of the request that draws it.
    site.script.push_back({400, "application/json", R"({"error":"invalid_grant"})", {}});
    std::move(*a).exchange(site, settings, make_secret(token_text('c')));
    ASSERT_EQ(site.seen.size(), 1u);
    // The added '?' makes the form body look like a query, so param can read it.
    const std::string verifier = param("?" + site.seen[0].body, "code_verifier");
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(identity::challenge_of(verifier), challenge);
}

TEST(Pkce, FormSerializerKeepsOnlyTheUnreservedSet) {
    // These are the marks that form encoding leaves alone. '~' is not among them, although address
    // encoding would keep it, and a blank becomes '+', which is why a real '+' must turn into %2B.
    EXPECT_EQ(form_encoded("aZ09*-._"), "aZ09*-._");
    EXPECT_EQ(form_encoded("a b"), "a+b");
    EXPECT_EQ(form_encoded("~/:?&=+%"), "%7E%2F%3A%3F%26%3D%2B%25");
    // Encoding works byte by byte, so a two-byte character gives two escapes.
    EXPECT_EQ(form_encoded("\xc3\xa9\x01"), "%C3%A9%01");
}

TEST(Attempt, StateMatchesOnlyTheExactState) {
    auto a = identity::Attempt::make(1234);
    ASSERT_TRUE(a);
    const std::string state = param(url_of(*a), "state");
    std::string changed = state;
    // Picks a letter that differs from the present one, so the changed state can never equal the
    // real state by chance.
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    EXPECT_TRUE(a->state_matches(state));
    EXPECT_FALSE(a->state_matches(changed));
    // Neither a longer text that starts with the state nor an empty one may pass.
    EXPECT_FALSE(a->state_matches(state + " "));
    EXPECT_FALSE(a->state_matches(""));
}

TEST(Exchange, SendsOneFormPostToTheSiteWithFieldsInOrder) {
    auto a = identity::Attempt::make(49152);
    ASSERT_TRUE(a);
    FakeSite site;
    site.script.push_back({200, "application/json", R"({"access_token":")" + token_text() + R"(","token_type":"Bearer"})", {}});
    auto out = std::move(*a).exchange(site, settings, make_secret(token_text('c')));
    EXPECT_EQ(out.kind, Kind::Token);
    ASSERT_EQ(site.seen.size(), 1u);
    const Seen& s = site.seen[0];
    EXPECT_EQ(s.url, "https://veskarn.example/oauth/token");
    EXPECT_EQ(s.kind, net::kind_form);
    EXPECT_FALSE(s.to_catalog);
    // The exchange happens before there is a token, so none may be attached.
    EXPECT_FALSE(s.token);
    // 64 KiB, the bound that the oversized row of the outcome table runs into.
    EXPECT_EQ(s.limit, 65536u);
    // The exchange sets no time limit of its own, unlike revoke with its five seconds.
    EXPECT_FALSE(s.time_limit.has_value());
    const std::string verifier = param("?" + s.body, "code_verifier");
    EXPECT_EQ(s.body, "grant_type=authorization_code&code=" + token_text('c') + "&code_verifier=" + verifier +
                          "&client_id=veskarn-ui&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback");
}

TEST(Exchange, EveryAnswerMapsToItsOutcome) {
    const std::string good = token_text();
    // The extra expiry and refresh fields must not disturb the reading of the token.
    auto token_body = [](const std::string& access, const std::string& type) {
        return R"({"access_token":")" + access + R"(","token_type":")" + type + R"(","expires_in":3600,"refresh_token":"r"})";
    };
    struct Row {
        const char* name;
        Scripted answer;
        Kind want;
    };
    // The type "Bearer" is matched in any case, but error codes are matched exactly, so
    // "Invalid_Grant" ends as Other. A missing content type is accepted, a wrong one is not. Rate
    // limiting is told by the error code and not by the status: 429 with another code is Other. Of
    // the transport errors only Failed means Unreachable; Refused and TooLarge end as Other.
    const std::vector<Row> rows = {
        {"Bearer", {200, "application/json", token_body(good, "Bearer"), {}}, Kind::Token},
        {"bearer with charset", {200, "Application/JSON; charset=utf-8", token_body(good, "bearer"), {}}, Kind::Token},
        {"no content type", {200, std::nullopt, token_body(good, "BEARER"), {}}, Kind::Token},
        {"mac token", {200, "application/json", token_body(good, "mac"), {}}, Kind::Other},
        {"42-character token", {200, "application/json", token_body(std::string(42, 'T'), "Bearer"), {}}, Kind::Other},
        {"token with a slash", {200, "application/json", token_body(std::string(42, 'T') + "/", "Bearer"), {}}, Kind::Other},
        {"html content type", {200, "text/html", token_body(good, "Bearer"), {}}, Kind::Other},
        {"empty body", {200, "application/json", "", {}}, Kind::Other},
        {"not JSON", {200, "application/json", "access_token=x", {}}, Kind::Other},
        {"no token type", {200, "application/json", R"({"access_token":")" + good + R"("})", {}}, Kind::Other},
        {"token not a text", {200, "application/json", R"({"access_token":5,"token_type":"Bearer"})", {}}, Kind::Other},
        {"error answer with 200", {200, "application/json", R"({"error":"invalid_grant"})", {}}, Kind::Other},
        {"invalid_grant", {400, "application/json", R"({"error":"invalid_grant"})", {}}, Kind::Invalid},
        {"Invalid_Grant", {400, "application/json", R"({"error":"Invalid_Grant"})", {}}, Kind::Other},
        {"invalid_client", {401, "application/json", R"({"error":"invalid_client"})", {}}, Kind::NotAllowed},
        {"unauthorized_client", {400, std::nullopt, R"({"error":"unauthorized_client","error_description":"x"})", {}}, Kind::NotAllowed},
        {"too_many_requests", {400, "application/json", R"({"error":"too_many_requests"})", {}}, Kind::RateLimited},
        {"429 other error", {429, "application/json", R"({"error":"temporarily_unavailable"})", {}}, Kind::Other},
        {"500 html", {500, "text/html", "<html></html>", {}}, Kind::Other},
        {"error not a text", {400, "application/json", R"({"error":5})", {}}, Kind::Other},
        {"status 99", {99, "application/json", token_body(good, "Bearer"), {}}, Kind::Other},
        {"status 1000", {1000, "application/json", token_body(good, "Bearer"), {}}, Kind::Other},
        {"content type with a control byte", {200, std::string("application/json\x01"), token_body(good, "Bearer"), {}}, Kind::Other},
        {"answer over 64 KiB", {200, "application/json", token_body(good, "Bearer") + std::string(65536, ' '), {}}, Kind::Other},
        {"unreachable", {0, {}, "", net::NetError::Failed}, Kind::Unreachable},
        {"refused by the address policy", {0, {}, "", net::NetError::Refused}, Kind::Other},
        {"too large", {0, {}, "", net::NetError::TooLarge}, Kind::Other},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a fresh attempt, since exchange uses it up.
        auto a = identity::Attempt::make(40000);
        ASSERT_TRUE(a);
        FakeSite site;
        site.script.push_back(row.answer);
        auto out = std::move(*a).exchange(site, settings, make_secret(token_text('c')));
        EXPECT_EQ(out.kind, row.want);
        // A token is present exactly when the outcome is Token, so callers never find one beside
        // an error.
        EXPECT_EQ(out.token.has_value(), row.want == Kind::Token);
        if (out.token) {
            EXPECT_EQ(out.token->expose(), good);
        }
    }
}

TEST(Exchange, SiteThatFormsNoUrlSendsNothing) {
    auto a = identity::Attempt::make(40000);
    ASSERT_TRUE(a);
    FakeSite site;
    auto out = std::move(*a).exchange(site, {"not a site", "veskarn-ui"}, make_secret(token_text('c')));
    // Other and not Unreachable: no network was tried, so the failure must not look like a
    // connection problem.
    EXPECT_EQ(out.kind, Kind::Other);
    EXPECT_TRUE(site.seen.empty());
}

TEST(Revoke, PostsTheTokenWithAFiveSecondLimitAndOnly200Succeeds) {
    struct Row {
        Scripted answer;
        bool want;
    };
    // 204 is a success in HTTP, yet it counts as a failure here, because the call accepts 200
    // alone.
    const std::vector<Row> rows = {
        {{200, std::nullopt, "", {}}, true},
        {{204, std::nullopt, "", {}}, false},
        {{400, "application/json", R"({"error":"invalid_token"})", {}}, false},
        {{0, {}, "", net::NetError::Failed}, false},
    };
    for (const Row& row : rows) {
        FakeSite site;
        site.script.push_back(row.answer);
        EXPECT_EQ(identity::revoke(site, settings, make_secret(token_text())), row.want);
        ASSERT_EQ(site.seen.size(), 1u);
        EXPECT_EQ(site.seen[0].url, "https://veskarn.example/oauth/revoke");
        EXPECT_EQ(site.seen[0].body, "token=" + token_text() + "&token_type_hint=access_token&client_id=veskarn-ui");
        EXPECT_EQ(site.seen[0].time_limit, std::chrono::milliseconds(5000));
        EXPECT_EQ(site.seen[0].kind, net::kind_form);
        // The token to be revoked travels in the form body and is not attached to the request as
        // its credentials.
        EXPECT_FALSE(site.seen[0].token);
    }
    FakeSite none;
    // An address that cannot be formed gives false without a send.
    EXPECT_FALSE(identity::revoke(none, {"", "veskarn-ui"}, make_secret(token_text())));
    EXPECT_TRUE(none.seen.empty());
}

TEST(Client, OnlyFormPostsWithoutAuthorizationLeave) {
    struct Row {
        const char* name;
        std::string method;
        std::vector<identity::Header> headers;
        std::string body;
    };
    // Each row breaks one condition: the method, an authorization header (found in lower case
    // too), the content type or the encoding of the body. The content type must match exactly, so
    // even a charset parameter is refused.
    const std::vector<Row> rows = {
        {"GET", "GET", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b"},
        {"authorization", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}, {"authorization", "Basic x"}}, "a=b"},
        {"json body", "POST", {{"Content-Type", "application/json"}}, "{}"},
        {"form with charset", "POST", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}, "a=b"},
        {"no content type", "POST", {}, "a=b"},
        {"body not UTF-8", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=\xff"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSite site;
        // A good answer is waiting, so a request that slipped through would succeed and fail the
        // test.
        site.script.push_back({200, std::nullopt, "", {}});
        identity::HttpRequest request{row.method, "https://veskarn.example/oauth/token", row.headers,
                                      secret::SecretBuffer(row.body)};
        auto out = identity::client_of(site, std::nullopt).execute(std::move(request));
        ASSERT_FALSE(out.has_value());
        // Checked first because std::get throws when the error holds another type.
        EXPECT_TRUE(std::holds_alternative<net::NetError>(out.error()));
        EXPECT_EQ(std::get<net::NetError>(out.error()), net::NetError::Refused);
        EXPECT_TRUE(site.seen.empty());
    }
}
