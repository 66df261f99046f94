// The server under bad input: each request refused with the status and error word the real
// catalog and site give, and the server still serving afterwards.

#include <gtest/gtest.h>

#include "identity.hpp"
#include "json.hpp"
#include "secret.hpp"
#include "support.hpp"

namespace {

using veskarn_catalog_test::Running;
namespace json = veskarn_core::json;

std::string error_of(const httplib::Result& answer) {
    auto body = json::parse(answer->body);
    if (!body || !body->is_object() || body->get("error") == nullptr) return "(no error word)";
    return std::string(body->get("error")->as_str().value_or("(not a text)"));
}

constexpr const char* kForm = "application/x-www-form-urlencoded";
const std::string kRedirect = "http%3A%2F%2F127.0.0.1%3A9%2Fcallback";

// A code issued for this verifier's challenge.
std::string code_for(httplib::Client& site, const std::string& verifier) {
    auto answer = site.Get("/oauth/authorize?response_type=code&client_id=veskarn-ui-local&state=s1&code_challenge=" +
                           veskarn_core::identity::challenge_of(verifier) +
                           "&code_challenge_method=S256&redirect_uri=" + kRedirect);
    const std::string location = answer->get_header_value("Location");
    return location.substr(location.find("code=") + 5, 43);
}

TEST(Refusals, BadRequestsAreRefusedAndTheServerKeepsServing) {
    Running running("ana");
    const std::string token = running.token();
    ASSERT_FALSE(token.empty());
    auto site = running.site_client();
    auto catalog = running.catalog_client();
    const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
    const std::string verifier(43, 'v');

    struct Case {
        std::string name;
        std::function<httplib::Result()> send;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a token request over the site's body limit",
         [&] { return site.Post("/oauth/token", std::string(70'000, 'a'), kForm); }, 413, "too_large"},
        {"a publish over the catalog's body limit",
         [&] { return catalog.Post("/v1/admin/publish/retail/pack", bearer, std::string(2'200'000, ' '), "application/json"); },
         413, "too_large"},
        {"a form piece without '='",
         [&] { return site.Post("/oauth/token", "grant_type=authorization_code&code", kForm); }, 400, "invalid_request"},
        {"a broken escape",
         [&] { return site.Post("/oauth/token", "grant_type=authorization_code&code=%zz", kForm); }, 400, "invalid_request"},
        {"a field given twice",
         [&] {
             return site.Post("/oauth/token", "client_id=veskarn-ui-local&client_id=veskarn-ui-local&grant_type=x", kForm);
         },
         400, "invalid_request"},
        {"a token request that is not a form",
         [&] { return site.Post("/oauth/token", R"({"grant_type":"authorization_code"})", "application/json"); }, 400,
         "invalid_request"},
        {"a refresh grant",
         [&] { return site.Post("/oauth/token", "grant_type=refresh_token&refresh_token=x&client_id=veskarn-ui-local", kForm); },
         400, "unsupported_grant_type"},
        {"another client",
         [&] { return site.Post("/oauth/token", "grant_type=authorization_code&code=x&client_id=someone-else", kForm); },
         401, "invalid_client"},
        {"a wrong PKCE verifier",
         [&] {
             const std::string code = code_for(site, verifier);
             return site.Post("/oauth/token",
                              "grant_type=authorization_code&code=" + code + "&code_verifier=" + std::string(43, 'w') +
                                  "&client_id=veskarn-ui-local&redirect_uri=" + kRedirect,
                              kForm);
         },
         400, "invalid_grant"},
        {"a code used after a failed exchange",
         [&] {
             const std::string code = code_for(site, verifier);
             site.Post("/oauth/token", "grant_type=authorization_code&code=" + code + "&code_verifier=" +
                                           std::string(43, 'w') + "&client_id=veskarn-ui-local&redirect_uri=" + kRedirect,
                       kForm);
             return site.Post("/oauth/token",
                              "grant_type=authorization_code&code=" + code + "&code_verifier=" + verifier +
                                  "&client_id=veskarn-ui-local&redirect_uri=" + kRedirect,
                              kForm);
         },
         400, "invalid_grant"},
        {"a revocation without a token",
         [&] { return site.Post("/oauth/revoke", "client_id=veskarn-ui-local", kForm); }, 400, "invalid_request"},
        {"an unknown site path", [&] { return site.Get("/oauth/userinfo"); }, 404, "not_found"},
        {"an unknown catalog path", [&] { return catalog.Get("/v1/nothing", bearer); }, 404, "not_found"},
        {"no token", [&] { return catalog.Get("/v1/me"); }, 401, "unauthorized"},
        {"a wrong token",
         [&] { return catalog.Get("/v1/me", {{"Authorization", "Bearer " + std::string(43, 'x')}}); }, 401, "unauthorized"},
        {"an unknown flavour",
         [&] { return catalog.Get("/v1/plan/classic?channel=stable", bearer); }, 404, "unknown_flavor"},
        {"an unknown flavour of CurseForge",
         [&] { return catalog.Get("/v1/curseforge/latest/classic?projects=910001", bearer); }, 404, "unknown_flavor"},
        {"a channel the account may not use",
         [&] { return catalog.Get("/v1/plan/retail?channel=beta", bearer); }, 403, "channel_not_allowed"},
        {"no channel", [&] { return catalog.Get("/v1/addons", bearer); }, 400, "unknown_channel"},
        {"a malformed nonce",
         [&] { return catalog.Get("/v1/plan/retail?channel=stable&nonce=a%20b", bearer); }, 400, "bad_request"},
        {"malformed fingerprints",
         [&] { return catalog.Post("/v1/curseforge/fingerprints", bearer, "values=1,,2", kForm); }, 400, "bad_request"},
        {"too many fingerprints",
         [&] {
             std::string values = "values=1";
             for (int i = 0; i < 2'000; ++i) values += ",1";
             return catalog.Post("/v1/curseforge/fingerprints", bearer, values, kForm);
         },
         400, "bad_request"},
        {"a download its author does not allow",
         [&] { return catalog.Get("/v1/curseforge/files/910003/1?flavor=retail", bearer); }, 409, "manual_only"},
        {"an admin endpoint for a supporter", [&] { return catalog.Get("/v1/admin/app", bearer); }, 403, "forbidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = c.send();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(error_of(answer), c.error);
    }

    // The sign-in page refuses a return address other than the program's loopback listener,
    // without sending the browser there.
    for (const std::string redirect : {"http%3A%2F%2Fevil.example%2Fcallback", "http%3A%2F%2F127.0.0.1%3A9%2Fother",
                                       "http%3A%2F%2Flocalhost%3A9%2Fcallback"}) {
        SCOPED_TRACE(redirect);
        auto answer = site.Get("/oauth/authorize?response_type=code&client_id=veskarn-ui-local&state=s&code_challenge=" +
                               std::string(43, 'c') + "&code_challenge_method=S256&redirect_uri=" + redirect);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        EXPECT_FALSE(answer->has_header("Location"));
    }
    // A request the page can answer is sent back with the error word.
    auto plain = site.Get("/oauth/authorize?response_type=code&client_id=veskarn-ui-local&state=s&code_challenge=" +
                          std::string(43, 'c') + "&code_challenge_method=plain&redirect_uri=" + kRedirect);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 302);
    EXPECT_EQ(plain->get_header_value("Location"), "http://127.0.0.1:9/callback?error=invalid_request&state=s");

    // Still serving, and the account's token still works.
    auto me = catalog.Get("/v1/me", bearer);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_TRUE(me->has_header("Date"));
}

}  // namespace
