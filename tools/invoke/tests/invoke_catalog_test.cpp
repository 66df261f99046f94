// The harness against the local catalog: signing in through the browser's part, the admin's
// session and application release lines, following beta, signing out.

#include "support.hpp"  // the catalog's test server
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using veskarn_app_test::Harness;

std::string state_of(Harness& h) {
    const auto v = h.answer(h.send("session_state"));
    const auto* ok = v.get("ok");
    return ok && ok->get("state") ? std::string(*ok->get("state")->as_str()) : "<none>";
}

TEST(InvokeWithCatalog, SignInAsAdminReadTheReleaseLinesAndSignOut) {
    veskarn_catalog_test::Running running("mira");
    veskarn_test::TempDir temp;
    veskarn_test::write_file(temp / "keys.json", running.keys.trusted_keys_document());
    std::filesystem::create_directories(temp / "games");
    Harness h({"--data", (temp / "data").string(), "--root", (temp / "games").string(), "--site",
               running.server->site(), "--catalog", running.server->catalog(), "--keys", (temp / "keys.json").string()});

    EXPECT_EQ(state_of(h), "signed_out");
    EXPECT_EQ(h.refused("app_release_state"), "no_access");
    EXPECT_NE(h.ok("app_info").find(R"("verification":{"available":true,"message":"Trusted keys: 1 release, 1 attestation"})"),
              std::string::npos);

    EXPECT_NE(h.ok("sign_in_start").find(R"("state":"signing_in")"), std::string::npos);
    std::string link;
    for (const auto& e : h.events()) {
        auto v = veskarn_core::json::parse(e);
        if (const auto* l = v ? v->get("link") : nullptr; l && l->as_str()) link = std::string(*l->as_str());
    }
    ASSERT_FALSE(link.empty());
    const std::string page = veskarn_catalog_test::browse(link);
    EXPECT_FALSE(page.empty());
    // The harness finishes the sign-in on its own thread: follow its state, as the page does, while
    // it is on its way (the harness's bound catches one that never ends).
    std::string state;
    while ((state = state_of(h)) == "signing_in" || state == "checking")
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(state, "admin");
    // The wait thread brought the window forward.
    bool forward = false;
    for (const auto& e : h.events()) forward = forward || e.find(R"("act":"focus")") != std::string::npos;
    EXPECT_TRUE(forward);

    const std::string session = h.ok("session_state");
    EXPECT_NE(session.find(R"("account":{"login":"mira")"), std::string::npos) << session;
    EXPECT_NE(session.find(R"("channels":["stable","beta"])"), std::string::npos) << session;
    EXPECT_NE(session.find(R"("beta":false)"), std::string::npos);
    EXPECT_EQ(h.ok("beta_set", R"({"on":true})"), "null");
    EXPECT_NE(h.ok("session_state").find(R"("beta":true)"), std::string::npos);

    // An admin reads the release lines; what waits depends on the demo data, the answer is a view or null.
    const auto lines = h.answer(h.send("app_release_state"));
    ASSERT_TRUE(lines.get("ok")) << lines;
    EXPECT_TRUE(lines.get("ok")->is_null() || lines.get("ok")->get("version")) << lines;

    EXPECT_EQ(h.ok("sign_out"), R"({"warning":null})");
    EXPECT_EQ(state_of(h), "signed_out");
    EXPECT_EQ(h.refused("app_release_state"), "no_access");
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
