// What keeps the demo catalog safe to leave running: the account-choice form takes only its own
// one-time token, only the loopback names are answered, a long-lived grants file is compacted
// rather than forgotten, and a taken port is refused rather than shared.

#include <gtest/gtest.h>

#include <fstream>

#include "hash.hpp"
#include "identity.hpp"
#include "secret.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace {

using veskarn_catalog_test::Running;

// A sign-in request as the program makes one, for the site's form.
struct Request {
    std::string state = "state-" + std::to_string(std::rand());
    std::string challenge = veskarn_core::identity::challenge_of(veskarn_core::secret::Secret::generate()->expose());
    std::string query() const {
        return "response_type=code&client_id=veskarn-ui-local&state=" + state + "&code_challenge=" + challenge +
               "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback";
    }
};

int posted(const Running& running, const std::string& body) {
    auto answer = running.site_client().Post("/oauth/authorize", body, "application/x-www-form-urlencoded");
    return answer ? answer->status : 0;
}

TEST(Guard, TheAccountChoiceTakesOnlyTheTokenOfTheFormTheSiteShowed) {
    Running running("");
    const Request request;
    // No page shown: a post naming the admin signs nobody in.
    EXPECT_EQ(posted(running, request.query() + "&account=mira"), 403);
    EXPECT_EQ(posted(running, request.query() + "&account=mira&consent=" + std::string(43, 'A')), 403);

    auto page = running.site_client().Get("/oauth/authorize?" + request.query());
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    const std::string token = veskarn_catalog_test::consent_of(page->body);
    ASSERT_EQ(token.size(), 43u) << page->body;
    // The token belongs to its request: another state or challenge cannot use it, and a refused
    // use spends it.
    Request other;
    auto second = running.site_client().Get("/oauth/authorize?" + request.query());
    const std::string token2 = veskarn_catalog_test::consent_of(second->body);
    EXPECT_EQ(posted(running, other.query() + "&account=mira&consent=" + token2), 403);
    EXPECT_EQ(posted(running, request.query() + "&account=mira&consent=" + token2), 403);

    EXPECT_EQ(posted(running, request.query() + "&account=mira&consent=" + token), 302);
    EXPECT_EQ(posted(running, request.query() + "&account=mira&consent=" + token), 403) << "used once only";
}

TEST(Guard, OnlyTheLoopbackNamesWithTheServersPortAreAnswered) {
    Running running("mira");
    for (const bool site : {true, false}) {
        const int port = site ? running.server->site_port() : running.server->catalog_port();
        const std::string path = site ? "/oauth/authorize" : "/v1/me";
        auto client = site ? running.site_client() : running.catalog_client();
        const std::string p = std::to_string(port);
        const std::pair<std::string, bool> hosts[] = {
            {"127.0.0.1:" + p, true},          {"localhost:" + p, true},
            {"rebound.example:" + p, false},   {"127.0.0.1", false},
            {"127.0.0.1:" + std::to_string(port + 1), false}, {"localhost.evil.example:" + p, false},
        };
        for (const auto& [host, answered] : hosts) {
            SCOPED_TRACE(path + " Host: " + host);
            auto answer = client.Get(path, {{"Host", host}});
            ASSERT_TRUE(answer);
            if (answered) EXPECT_NE(answer->status, 421);
            else EXPECT_EQ(answer->status, 421);
        }
    }
}

TEST(Guard, AGrantsFilePastItsSizeIsCompactedKeepingTheLiveSignIns) {
    veskarn_test::TempDir dir;
    const auto grants = dir.path() / "grants.txt";
    std::string live;
    {
        Running first("ana", grants);
        live = first.token();
        ASSERT_FALSE(live.empty());
    }
    // Years of sign-ins: revoked ones, expired ones, and lines of the older form without a time.
    const auto digest = [](int i) { return veskarn_core::hash::sha256_hex("token " + std::to_string(i)); };
    {
        std::ofstream out(grants, std::ios::app);
        int i = 0;
        while (out.tellp() < 4'300'000) {
            out << digest(i) << " ana 1000\n";                                        // expired
            out << digest(i + 1) << " mira 99999999999999\n" << digest(i + 1) << " -\n";  // revoked
            i += 2;
        }
        out << digest(-1) << " mira\n";  // the older form: kept
    }
    const auto me_status = [](const Running& running, const std::string& token) {
        auto me = running.catalog_client().Get("/v1/me", {{"Authorization", "Bearer " + token}});
        return me ? me->status : 0;
    };
    Running second("ana", grants);
    EXPECT_EQ(me_status(second, live), 200) << "the live sign-in outlived the compaction";
    const std::string text = veskarn_test::read_file(grants);
    EXPECT_LT(text.size(), 1000u);
    EXPECT_NE(text.find(veskarn_core::hash::sha256_hex(live) + " ana "), std::string::npos);
    EXPECT_NE(text.find(digest(-1) + " mira "), std::string::npos);
    EXPECT_EQ(text.find(digest(0)), std::string::npos);
    EXPECT_EQ(text.find(digest(1)), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "grants.txt.part"));
    // An expired grant opens nothing.
    {
        std::ofstream(grants, std::ios::app) << veskarn_core::hash::sha256_hex("old") << " ana 1000\n";
    }
    Running third("ana", grants);
    EXPECT_EQ(me_status(third, "old"), 401);
    EXPECT_EQ(me_status(third, live), 200);
}

TEST(Guard, ATakenPortIsRefusedNotShared) {
    Running first("mira");
    veskarn_catalog::Options options;
    options.data = VESKARN_DEMO_DATA;
    auto second = veskarn_catalog::Server::open(options, first.keys);
    ASSERT_TRUE(second.has_value());
    const int taken = first.server->site_port();
    auto started = (*second)->start(taken, 0);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "cannot listen on 127.0.0.1:" + std::to_string(taken) +
                                   ": the port is taken (another veskarn-catalog, or another program, listens "
                                   "there); stop it or choose other ports");
    started = (*second)->start(0, first.server->catalog_port());
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().find("the port is taken"), std::string::npos);
    // The first one still answers every request.
    for (int i = 0; i < 8; ++i) {
        auto me = first.catalog_client().Get("/v1/me");
        ASSERT_TRUE(me);
        EXPECT_EQ(me->status, 401);
    }
}

}  // namespace
