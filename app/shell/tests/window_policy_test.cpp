/*
 * Checks the window's opening size and the rules on page addresses as plain function calls, with
 * no display or running program. The tests share no state, so their order does not matter. Two
 * address questions are kept apart: where the page may navigate, and the narrower one of whether
 * an address is the program's own page.
 */
#include "window_policy.hpp"

#include <gtest/gtest.h>

using namespace veskarn_ui;

// The expected sizes follow from dividing the monitor's pixels by its scale, taking nine tenths
// and clamping to 960 to 1100 wide and 640 to 840 high. For 2560x1600 at scale 2 that is 1280x800,
// then 1152x720, then 1100x720. Without a monitor the upper bounds are used.
TEST(OpeningSize, NinetyPercentWithinTheBounds) {
    struct Case {
        std::optional<Monitor> monitor;
        Size size;
    } cases[] = {
        {std::nullopt, {1100, 840}},
        {Monitor{1920, 1080, 1.0}, {1100, 840}},
        {Monitor{3840, 2160, 2.0}, {1100, 840}},
        {Monitor{1280, 800, 1.0}, {1100, 720}},
        {Monitor{2560, 1600, 2.0}, {1100, 720}},
        {Monitor{800, 600, 1.0}, {960, 640}},
        {Monitor{1066, 711, 1.0}, {960, 640}},
        {Monitor{1200, 760, 1.0}, {1080, 684}},
    };
    for (const auto& c : cases) {
        auto got = opening_size(c.monitor);
        EXPECT_DOUBLE_EQ(got.width, c.size.width);
        EXPECT_DOUBLE_EQ(got.height, c.size.height);
    }
    // Each side is clamped by itself: 921.6 rises to 960, while 691.2 is already within its
    // bounds.
    auto small = opening_size(Monitor{1024, 768, 1.0});
    EXPECT_DOUBLE_EQ(small.width, 960);
    EXPECT_NEAR(small.height, 691.2, 1e-9) << "the fraction is kept";
}

// The host is compared whole and without regard to case, so a longer name on either side is
// refused. Text before an @ is user information, not the host.
TEST(Navigation, OnlyThePagesOwnAddressesGoAhead) {
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {
        {"veskarn://localhost/index.html", true},
        {"veskarn://anything/any/path?x#y", true},
        {"VESKARN://localhost/", true},
        {"http://veskarn.localhost/index.html", true},
        {"https://veskarn.localhost:8443/x", true},
        {"http://VESKARN.localhost/", true},
        {"http://a.veskarn.localhost/", false},
        {"http://veskarn.localhost.evil.example/", false},
        {"http://veskarn.localhostx/", false},
        {"http://user@veskarn.localhost/", true},
        {"http://veskarn.localhost@evil.example/", false},
        {"https://veskarn.example/", false},
        {"https://catalog.veskarn.example/v1/plan", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<b>x</b>", false},
        {"javascript:alert(1)", false},
        {"about:blank", false},
        {"veskarnx://localhost/", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(may_navigate(c.address, std::nullopt), c.allowed) << c.address;
}

// Scheme, host and port must all agree; the path is free.
TEST(Navigation, ADevelopmentOriginMatchesExactly) {
    std::optional<std::string> dev = "http://localhost:5173";
    EXPECT_TRUE(may_navigate("http://localhost:5173/src/main.js", dev));
    EXPECT_FALSE(may_navigate("http://localhost:5174/", dev));
    EXPECT_FALSE(may_navigate("https://localhost:5173/", dev));
    EXPECT_FALSE(may_navigate("http://localhost:5173/", std::nullopt));
    // The default port is not written in an origin.
    EXPECT_TRUE(may_navigate("https://dev.example:443/x", std::optional<std::string>("https://dev.example")));
}

TEST(Navigation, OwnPagesAreTheAssetSchemeOnItsHost) {
    EXPECT_TRUE(is_own_page("veskarn://localhost/index.html"));
    // Navigation accepts any host under this scheme, so the two checks are not interchangeable.
    EXPECT_FALSE(is_own_page("veskarn://elsewhere/index.html"));
    EXPECT_FALSE(is_own_page("http://veskarn.localhost/index.html"));
    EXPECT_FALSE(is_own_page("https://evil.example/"));
    EXPECT_FALSE(is_own_page("isolation-0000://localhost/index.html"));
    EXPECT_FALSE(is_own_page(""));
}
