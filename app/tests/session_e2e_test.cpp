// A sign-in whose account could not be read at start, end to end: the harness starts with a
// stored sign-in while the local catalog program is down, then the catalog comes back.

#include "install_e2e.hpp"

namespace {

using namespace install_e2e;

class SessionEndToEnd : public InstallEndToEnd {
protected:
    // The harness started anew with a sign-in stored before the catalog went down.
    void start_signed_in_while_down() {
        serve();
        game("_retail_", "wow");
        httplib::Client site(site_address);
        const std::string token = veskarn_catalog_test::token_from(site);
        ASSERT_FALSE(token.empty()) << "the site gave no token";
        veskarn_test::write_file(temp / "token", token);
        stop_catalog();
        start_harness({"--proc", (temp / "proc").string(), "--token-file", (temp / "token").string()});
    }
};

std::string state_of(Harness& h) { return field(h.ok("session_state"), "state"); }

TEST_F(SessionEndToEnd, TryAgainChecksTheAccountOnceTheCatalogIsBack) {
    start_signed_in_while_down();
    Harness& h = *harness;
    ASSERT_EQ(state_of(h), "cant_reach");

    // While the catalog is down the account is unknown, not gone: no command says the player is
    // signed out, and asking does not change the state.
    const std::vector<std::pair<std::string_view, std::string_view>> calls = {
        {"check_for_updates", "{}"},     {"install_refresh", "{}"}, {"install_state", R"({"rescan":true})"},
        {"install_all", "{}"},           {"install_one", R"({"addon":"tidemark"})"},
        {"addon_updates_state", "{}"},   {"install_others", "{}"},
    };
    for (const auto& [cmd, args] : calls) {
        const auto answer = h.answer(h.send(cmd, args));
        const auto* refusal = answer.get("refusal");
        const std::string code = refusal && refusal->get("code") ? std::string(refusal->get("code")->as_str().value_or("")) : "";
        EXPECT_NE(code, "signed_out") << cmd;
        if (cmd == "check_for_updates") {
            EXPECT_EQ(code, "catalog_unreachable");
        }
    }
    EXPECT_EQ(state_of(h), "cant_reach");

    // The catalog is back: Try again's command checks the account, and the tabs' commands answer.
    start_catalog_again();
    ASSERT_EQ(h.ok("check_for_updates").substr(0, 7), R"({"app":)");
    EXPECT_EQ(state_of(h), "supporter");
    EXPECT_EQ(field(h.ok("install_state", R"({"rescan":true})"), "state"), "ready_install");
    EXPECT_EQ(h.ok("game_list").substr(0, 1), "{");
    EXPECT_EQ(h.ok("addon_updates_state").substr(0, 1), "{");
}

// Signed in and up to date, then the catalog goes: a check for updates the user asks for says it
// could not check, rather than answer the release read before as if it had just been asked.
TEST_F(SessionEndToEnd, ACheckForUpdatesThatCouldNotAskTheCatalogSaysSo) {
    serve();
    game("_retail_", "wow");
    sign_in();
    Harness& h = *harness;
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    ASSERT_EQ(field(*h.value("install_all"), "state"), "up_to_date");
    ASSERT_EQ(h.ok("check_for_updates").substr(0, 7), R"({"app":)");
    stop_catalog();
    const auto answer = h.answer(h.send("check_for_updates", "{}"));
    const auto* refusal = answer.get("refusal");
    ASSERT_NE(refusal, nullptr) << "a check that could not ask the catalog answered a view";
    EXPECT_EQ(refusal->get("code")->as_str().value_or(""), "catalog_unreachable");
    // The tab's own reads still show what is installed.
    EXPECT_EQ(field(*h.value("install_refresh"), "state"), "up_to_date");
    start_catalog_again();
    EXPECT_EQ(h.ok("check_for_updates").substr(0, 7), R"({"app":)");
}

}  // namespace
