/*
 * Checks the context that the shell starts from: identity, content policy, isolation pattern and
 * updater settings. The tests call build_context for the configuration built into the program, or
 * go through built to supply plugin settings of their own, each time with a new asset table. The
 * last test runs two real programs against an X server of its own and judges them by exit status,
 * output and whether a window appears.
 */
#include "context.hpp"

#include <gtest/gtest.h>

#include "config.hpp"
#include "xsession.hpp"

using namespace veskarn_ui;

namespace {
// Builds a context around the given plugins section; the text has to be one that builds, as the
// result is moved out afterwards.
Context built(std::string_view plugins) {
    auto c = build_context_with(assets::Table(assets::generated::main_page), plugins);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return std::move(*c);
}
}  // namespace

TEST(Context, IdentityAndPackage) {
    auto c = build_context(assets::Table(assets::generated::main_page));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->product_name, "Veskarn UI");
    EXPECT_EQ(c->version, "0.1.73");
    EXPECT_EQ(c->identifier, built_identifier());
    EXPECT_EQ(c->package.version, (SemanticVersion{0, 1, 73, ""}));
    EXPECT_EQ(c->package.package_name, "veskarn-ui");
    EXPECT_EQ(c->package.authors, "");
    EXPECT_EQ(c->frontend_dist, "dist");
    EXPECT_EQ(c->bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.icns"}));
    EXPECT_TRUE(c->freeze_prototype);
    // One entry per command granted to the main window, so adding or removing a command changes
    // this number.
    EXPECT_EQ(c->permissions.allowed.size(), 69u);
    // Stops the test when there is no icon, because the next check reads through the pointer.
    ASSERT_NE(c->default_icon, nullptr);
    EXPECT_EQ(c->default_icon->width, 512u);
}

TEST(Context, TheContentPolicyInItsOrder) {
    auto c = build_context(assets::Table(assets::generated::main_page));
    ASSERT_TRUE(c);
    const std::string& p = c->content_policy;
    // The hosts come from the configuration constants, so a changed host does not break the test,
    // while a changed order of directives does.
    EXPECT_TRUE(p.starts_with("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: " +
                              std::string(veskarn_core::config::site) + " "))
        << p;
    EXPECT_TRUE(p.ends_with("; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                            "frame-ancestors 'none'"))
        << p;
    EXPECT_NE(p.find(std::string(veskarn_core::config::image_host) + "; connect-src ipc: http://ipc.localhost;"),
              std::string::npos)
        << p;
    // Nine semicolons separate ten directives, from default-src to frame-ancestors. The checks
    // above match only parts of the text, and this one catches a directive added between them.
    EXPECT_EQ(std::count(p.begin(), p.end(), ';'), 9);
}

TEST(Context, TheFrameKeyIsNewAtEachStartTheSchemeFixed) {
    auto a = build_context(assets::Table(assets::generated::main_page));
    auto b = build_context(assets::Table(assets::generated::main_page));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->pattern.cipher_key, b->pattern.cipher_key);
    EXPECT_EQ(a->pattern.scheme, b->pattern.scheme);
    // "isolation-" takes 10 of the 46 characters, which leaves 36 for the rest of the scheme.
    EXPECT_EQ(a->pattern.scheme.size(), 46u);
    EXPECT_TRUE(a->pattern.scheme.starts_with("isolation-"));
    EXPECT_EQ(a->pattern.key.size(), 36u);
}

TEST(Context, TheUpdaterSectionAndItsEndpoint) {
    auto c = build_context(assets::Table(assets::generated::main_page));
    ASSERT_TRUE(c);
    EXPECT_TRUE(updater_configured(*c));
    auto endpoint = updater_endpoint(*c);
    ASSERT_TRUE(endpoint);
    // The {{target}} placeholder is still in the result: the endpoint is returned as configured,
    // not filled in.
    EXPECT_TRUE(endpoint->ends_with("/v1/app/{{target}}/latest.json"));
    const auto* updater = c->plugins.get("updater");
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->get("requireSignedVersion")->as_bool(), true);
    EXPECT_EQ(updater->get("windows")->get("installMode")->as_str(), "passive");
    auto pubkey = updater->get("pubkey")->as_str();
    ASSERT_TRUE(pubkey);
    EXPECT_EQ(pubkey->size(), 152u);
    EXPECT_EQ(pubkey->find('='), std::string_view::npos);

    // Being configured and having an endpoint are separate answers. A section spelled exactly
    // "updater" is enough for the first, even when empty. The endpoint is the first element of the
    // endpoints array and must be a string: with [7, address] the address in second place is not
    // tried, and a bare string instead of an array gives nothing.
    struct Case {
        const char* plugins;
        bool configured;
        std::optional<std::string> endpoint;
    } cases[] = {
        {"{}", false, std::nullopt},
        {R"({"dialog":{}})", false, std::nullopt},
        {R"({"Updater":{"endpoints":["https://u.example/latest.json"]}})", false, std::nullopt},
        {R"({"updater":{}})", true, std::nullopt},
        {R"({"updater":{"endpoints":[]}})", true, std::nullopt},
        {R"({"updater":{"endpoints":7}})", true, std::nullopt},
        {R"({"updater":{"endpoints":[7,"https://u.example/latest.json"]}})", true, std::nullopt},
        {R"({"updater":{"endpoints":"https://u.example/latest.json"}})", true, std::nullopt},
        {R"({"updater":{"endpoints":["https://u.example/a.json","https://u.example/b.json"]}})", true,
         "https://u.example/a.json"},
    };
    for (const auto& k : cases) {
        auto ctx = built(k.plugins);
        EXPECT_EQ(updater_configured(ctx), k.configured) << k.plugins;
        EXPECT_EQ(updater_endpoint(ctx), k.endpoint) << k.plugins;
    }
}

TEST(Context, VersionsAndTheUserAgent) {
    // The product is one word here, unlike the product name with its space, since a space would
    // end the product token of a user agent.
    EXPECT_EQ(user_agent("0.1.73", "production"), "VeskarnUI/0.1.73 (production)");
}

// A build whose configuration names another product stops at the identity check: status 101, the
// configuration message, and no window although a display is there. The program as configured
// goes past the check (here stopped at once by an X server it cannot reach).
TEST(Context, ABuildConfiguredForAnotherProductDoesNotStart) {
    EXPECT_EQ(built_product_name(), "Veskarn UI");
    EXPECT_EQ(built_identifier(), "example.veskarn.ui");
    veskarn_shell_test::XServer x(800, 600);
    ASSERT_TRUE(x.ok());
    veskarn_shell_test::Home home;
    // DISPLAY has to stay the first entry, because the second run replaces it by index.
    const std::vector<std::string> env{"DISPLAY=" + x.display(), "XDG_RUNTIME_DIR=" + home.runtime().string(),
                                       "XDG_DATA_HOME=" + home.data().string(), "HOME=" + home.dir.path().string()};
    const auto other = veskarn_shell_test::run({VESKARN_SHELL_PROGRAM_OTHER}, env);
    EXPECT_EQ(other.status, 101);
    EXPECT_EQ(other.output, "built without its environment's desktop shell configuration\n");
    // The display can be reached here, so a missing window shows that the program stopped by
    // itself and not for want of a screen.
    EXPECT_FALSE(veskarn_shell_test::find_window(x, false));
    auto no_display = env;
    // A display number with no server behind it ends the second run quickly, without opening a
    // window that the test would have to close.
    no_display[0] = "DISPLAY=:9999";
    const auto same = veskarn_shell_test::run({VESKARN_SHELL_PROGRAM}, no_display);
    EXPECT_EQ(same.status, 101);
    // Both programs end with status 101, so only the message shows that this one got past the
    // identity check and failed at the display.
    EXPECT_NE(same.output.find("Veskarn UI could not start: no display"), std::string::npos) << same.output;
}
