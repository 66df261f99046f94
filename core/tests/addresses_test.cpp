/*
 * Pins down which URLs a request may go to, given a site, an optional catalog and the environment
 * of the build. permits picks the base by its first argument, and the URL must continue that base
 * with a slash; the base itself must also be one that admits_base accepts for the environment. The
 * last tests tie the compiled-in addresses to the build configuration and cover the helpers for
 * environment names and hosts.
 */
#include "addresses.hpp"

#include <gtest/gtest.h>

#include "config.hpp"

namespace {

using veskarn_core::addresses::Addresses;
using veskarn_core::addresses::admits_base;
using veskarn_core::addresses::Environment;

// Checks nothing itself, so tests can build an Addresses from bases that permits must then refuse.
Addresses make(std::string site, std::optional<std::string> catalog, Environment env) {
    return Addresses{std::move(site), "client", std::move(catalog), env};
}

TEST(Addresses, SiteAndCatalogPermitOnlyWhatLiesUnderThem) {
    const auto a = make("https://veskarn.example", "https://catalog.veskarn.example", Environment::Production);
    // to_catalog chooses the base the URL is measured against; a URL under the other base is
    // refused.
    struct Case {
        bool to_catalog;
        std::string_view url;
        bool permitted;
    } cases[] = {
        {false, "https://veskarn.example/oauth/token", true},
        {false, "https://veskarn.example/", true},
        {false, "https://veskarn.example", false},         // the base alone
        {false, "https://veskarn.examplex/a", false},      // a host that merely begins with the site's
        {false, "https://veskarn.example.evil.test/a", false},
        {false, "https://veskarn.example?x=/a", false},
        {false, "https://veskarn.example:444/a", false},
        {false, "https://veskarn.example@evil.test/a", false},
        {false, "http://veskarn.example/oauth/token", false},
        {false, "HTTPS://veskarn.example/oauth/token", false},
        {false, "https://catalog.veskarn.example/v1/me", false},  // the catalog is not the site
        {true, "https://catalog.veskarn.example/v1/me", true},
        {true, "https://veskarn.example/oauth/token", false},
        {true, "https://catalog.veskarn.example", false},
        {true, "https://catalog.veskarn.example.", false},
    };
    // The flag and URL are printed because one URL can be right for one base and wrong for the
    // other.
    for (const auto& c : cases) EXPECT_EQ(a.permits(c.to_catalog, c.url), c.permitted) << c.to_catalog << " " << c.url;
}

TEST(Addresses, WithoutCatalogNothingGoesToTheCatalog) {
    const auto a = make("https://veskarn.example", std::nullopt, Environment::Production);
    // A missing catalog does not fall back to the site, even for a URL that lies under the site.
    EXPECT_FALSE(a.permits(true, "https://veskarn.example/v1/me"));
    EXPECT_TRUE(a.permits(false, "https://veskarn.example/v1/me"));
}

TEST(Addresses, ShortOrPlainBasesAreNeverPermitted) {
    for (auto env : {Environment::Production, Environment::Preprod, Environment::Local}) {
        EXPECT_FALSE(make("https:/", std::nullopt, env).permits(false, "https://x"));
        EXPECT_FALSE(make("", std::nullopt, env).permits(false, "/a"));
        EXPECT_FALSE(make("http://veskarn.example", std::nullopt, env).permits(false, "http://veskarn.example/a"));
        EXPECT_FALSE(make("ftp://veskarn.example", std::nullopt, env).permits(false, "ftp://veskarn.example/a"));
    }
}

TEST(Addresses, OnlyALocalBuildAdmitsTheLoopbackServer) {
    const std::string_view loopback = "http://127.0.0.1:8080";
    EXPECT_FALSE(admits_base(loopback, Environment::Production));
    EXPECT_FALSE(admits_base(loopback, Environment::Preprod));
    EXPECT_TRUE(admits_base(loopback, Environment::Local));
    for (auto env : {Environment::Production, Environment::Preprod}) {
        // The loopback base is refused when a URL is checked, not only when admits_base is asked
        // directly.
        const auto a = make(std::string(loopback), std::string(loopback), env);
        EXPECT_FALSE(a.permits(false, "http://127.0.0.1:8080/oauth/token"));
        EXPECT_FALSE(a.permits(true, "http://127.0.0.1:8080/v1/me"));
    }
    // Site and catalog differ only in their port, so a mix-up of the two bases would show.
    const auto local = make(std::string(loopback), "http://127.0.0.1:8081", Environment::Local);
    EXPECT_TRUE(local.permits(false, "http://127.0.0.1:8080/oauth/token"));
    EXPECT_TRUE(local.permits(true, "http://127.0.0.1:8081/v1/me"));
    // The text begins with the catalog base, but the next character is a digit and not a slash:
    // port 80811, not 8081.
    EXPECT_FALSE(local.permits(true, "http://127.0.0.1:80811/v1/me"));
    // Any other plain address stays refused, also in a local build.
    for (std::string_view base : {"http://127.0.0.1:", "http://127.0.0.1:0", "http://127.0.0.1:65536", "http://127.0.0.1:08080",
                                  "http://127.0.0.1:80a", "http://127.0.0.1:8080/", "http://127.0.0.10:8080",
                                  "http://localhost:8080", "http://127.0.0.1", "http://[::1]:8080"}) {
        EXPECT_FALSE(admits_base(base, Environment::Local)) << base;
    }
    // Both ends of the port range are accepted.
    EXPECT_TRUE(admits_base("http://127.0.0.1:65535", Environment::Local));
    EXPECT_TRUE(admits_base("http://127.0.0.1:1", Environment::Local));
}

// Compares with the configuration instead of fixed text, so the test holds for whichever
// environment was built.
TEST(Addresses, TheBuiltAddressesFollowTheBuiltEnvironment) {
    const auto built = Addresses::built();
    EXPECT_EQ(built.site, veskarn_core::config::site);
    EXPECT_EQ(built.client_id, veskarn_core::config::client_id);
    EXPECT_EQ(name(built.environment), veskarn_core::config::environment);
    EXPECT_TRUE(admits_base(built.site, built.environment));
    if (built.catalog) { EXPECT_TRUE(admits_base(*built.catalog, built.environment)); }
    // Only a local build may have a plain http base, so the https check is skipped for it.
    if (built.environment != Environment::Local) {
        EXPECT_TRUE(built.site.starts_with("https://"));
        if (built.catalog) { EXPECT_TRUE(built.catalog->starts_with("https://")); }
    }
}

TEST(Addresses, EnvironmentNamesAndHosts) {
    using veskarn_core::addresses::environment_named;
    using veskarn_core::addresses::host_of;
    for (auto env : {Environment::Production, Environment::Preprod, Environment::Local}) {
        // Turning an environment into its name and back must give the same environment.
        EXPECT_EQ(environment_named(name(env)), env);
    }
    // Names match by exact case, and an unknown name gives no value instead of a default.
    EXPECT_EQ(environment_named("Production"), std::nullopt);
    EXPECT_EQ(environment_named(""), std::nullopt);
    EXPECT_EQ(host_of("https://veskarn.example"), "veskarn.example");
    // The port and the path are cut off.
    EXPECT_EQ(host_of("https://veskarn.example:8443/x"), "veskarn.example");
    EXPECT_EQ(host_of("http://127.0.0.1:8080"), "127.0.0.1");
    // Without a scheme no host is recognised, and the answer is empty.
    EXPECT_EQ(host_of("veskarn.example"), "");
}

}  // namespace
