// Signing in end to end: the program's browser sign-in against the real site, the account
// document, and sign-out revoking the token at the site.

#include <gtest/gtest.h>

#include <fstream>

#include "hash.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace {

using veskarn_catalog_test::Running;
namespace session = veskarn_core::session;

struct Role {
    std::string login;
    bool through_page;  // chosen on the site's page rather than approved at once
    std::uint8_t role;
    std::vector<veskarn_core::verify::Channel> channels;
};

TEST(SignIn, TheBrowserSignInGivesTheAccountAndSignOutRevokesTheToken) {
    using veskarn_core::verify::Channel;
    for (const Role& row : {Role{"mira", false, 2, {Channel::Stable, Channel::Beta}},
                            Role{"ana", true, 1, {Channel::Stable}}}) {
        SCOPED_TRACE(row.login);
        Running running(row.through_page ? "" : row.login);
        veskarn_catalog_test::MemoryStore* store = nullptr;
        auto s = veskarn_catalog_test::session_for(running, &store);

        ASSERT_TRUE(veskarn_catalog_test::sign_in(*s, row.through_page ? row.login : ""));
        const session::Snapshot signed_in = s->snapshot();
        EXPECT_EQ(signed_in.phase, session::Phase::Ready);
        ASSERT_TRUE(signed_in.account.has_value());
        EXPECT_EQ(signed_in.account->login, row.login);
        EXPECT_EQ(signed_in.role, row.role);
        EXPECT_EQ(signed_in.channels, row.channels);
        EXPECT_EQ(signed_in.flavors, (std::vector<std::string>{"forever", "retail"}));  // the document's order
        ASSERT_TRUE(store->stored.has_value());
        const std::string token = *store->stored;

        auto out = s->sign_out();
        ASSERT_TRUE(out.revocation.has_value());
        s->revoke(std::move(*out.revocation));
        EXPECT_EQ(s->snapshot().notice->code, "disconnected");
        const auto revoked = running.server->revoked();
        ASSERT_EQ(revoked.size(), 1u);
        EXPECT_EQ(revoked[0].login, row.login);
        EXPECT_EQ(revoked[0].token_sha256, veskarn_core::hash::sha256_hex(token));

        // The revoked token opens nothing any more.
        auto catalog = running.catalog_client();
        auto me = catalog.Get("/v1/me", {{"Authorization", "Bearer " + token}});
        ASSERT_TRUE(me);
        EXPECT_EQ(me->status, 401);
    }
}

TEST(SignIn, AGrantOutlivesARestartUntilItIsRevoked) {
    veskarn_test::TempDir dir;
    const auto grants = dir.path() / "grants.txt";
    const auto me_status = [](const Running& running, const std::string& token) {
        auto me = running.catalog_client().Get("/v1/me", {{"Authorization", "Bearer " + token}});
        return me ? me->status : 0;
    };
    std::string token;
    {
        Running first("ana", grants);
        token = first.token();
        EXPECT_EQ(me_status(first, token), 200);
    }
    // Lines that are not the server's own are passed over.
    {
        std::ofstream(grants, std::ios::app) << "not-a-digest ana\n" << std::string(64, 'a') << " nobody\n";
    }
    {
        Running second("ana", grants);
        EXPECT_EQ(me_status(second, token), 200) << "the restarted server knows the sign-in";
        EXPECT_EQ(me_status(second, std::string(64, 'a')), 401);
        auto revoked = second.site_client().Post(
            "/oauth/revoke", "token=" + token + "&client_id=veskarn-ui-local", "application/x-www-form-urlencoded");
        ASSERT_TRUE(revoked);
        EXPECT_EQ(revoked->status, 200);
        EXPECT_EQ(me_status(second, token), 401);
    }
    Running third("ana", grants);
    EXPECT_EQ(me_status(third, token), 401) << "a revocation outlives a restart too";
    // The file holds digests, never the token itself.
    EXPECT_EQ(veskarn_test::read_file(grants).find(token), std::string::npos);
}

TEST(SignIn, CancellingOnTheSitePageEndsTheAttemptAsDenied) {
    Running running("");
    auto s = veskarn_catalog_test::session_for(running);
    veskarn_catalog_test::RecordingOpener opener;
    auto started = s->sign_in_start(opener);
    ASSERT_TRUE(started.has_value());
    bool signed_in = true;
    std::thread waiter([&] { signed_in = s->sign_in_wait(started->sign_in); });
    const std::string url = opener.last();
    const std::string target = url.substr(url.find("/oauth/"));
    auto site = running.site_client();
    auto page = site.Get(target);
    ASSERT_TRUE(page);
    auto cancelled = site.Post("/oauth/authorize",
                               target.substr(target.find('?') + 1) + "&consent=" +
                                   veskarn_catalog_test::consent_of(page->body) + "&decision=deny",
                               "application/x-www-form-urlencoded");
    ASSERT_TRUE(cancelled);
    ASSERT_EQ(cancelled->status, 302);
    const std::string location = cancelled->get_header_value("Location");
    EXPECT_NE(location.find("error=access_denied&state="), std::string::npos);
    const int port = std::stoi(location.substr(std::string("http://127.0.0.1:").size()));
    httplib::Client browser("127.0.0.1", port);
    auto back = browser.Get(location.substr(location.find("/callback")));
    waiter.join();
    EXPECT_FALSE(signed_in);
    EXPECT_EQ(s->snapshot().notice->code, "sign_in_denied");
}

}  // namespace
