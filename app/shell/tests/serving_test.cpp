/*
 * Checks how files are given a content type and how content security policies are put together for
 * the main page and the isolation frame. extend_policy edits one directive of a policy string and
 * leaves the rest as it was. The two page policies are checked against hashes looked up in the
 * generated asset tables, so those tables must be built before these tests can compile.
 */
#include "serving.hpp"

#include <gtest/gtest.h>

using namespace veskarn_ui;

TEST(Serving, ContentTypes) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},          {"/assets/index-hkdVhLMA.js", "text/javascript"},
        {"/assets/index.css", "text/css"},     {"/assets/Manrope-Bold.ttf", "font/ttf"},
        {"/assets/archivo.woff2", "font/woff2"}, {"/assets/frame-grain.png", "image/png"},
        {"/x.HTML", "application/octet-stream"}, {"/assets/noext", "application/octet-stream"},
    };
    // The extension is matched by case, so .HTML gets the same fallback type as a path without an
    // extension.
    for (const auto& c : cases) EXPECT_EQ(serving::content_type(c.path), c.type) << c.path;
}

TEST(Serving, PoliciesAreExtendedInPlace) {
    const std::string base = "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'";
    // New sources go after those already in the directive, in the order given, and the directive
    // keeps its place.
    EXPECT_EQ(serving::extend_policy(base, "script-src", {"'sha256-a'", "'sha256-b'"}),
              "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(serving::extend_policy(base, "default-src", {"x:"}),
              "default-src 'self' x:; script-src 'self'; style-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(serving::extend_policy(base, "frame-ancestors", {"veskarn://localhost"}),
              "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none' veskarn://localhost");
    // A directive the policy lacks is added at the end.
    EXPECT_EQ(serving::extend_policy(base, "frame-src", {"isolation-1://localhost"}),
              base + "; frame-src isolation-1://localhost");
    // Here "src" must not match the tail of script-src or style-src.
    EXPECT_EQ(serving::extend_policy(base, "src", {"x:"}), base + "; src x:") << "a directive is matched whole";
    EXPECT_EQ(serving::extend_policy(base, "script-src", {}), base);
}

TEST(Serving, TheMainPageAndTheFrameGetTheirOwnHashes) {
    assets::Table main(assets::generated::main_page), frame(assets::generated::isolation_frame);
    const std::string configured = "default-src 'self'; script-src 'self'; style-src 'self'";
    auto page = serving::main_page_policy(configured, main, "/index.html", "isolation-1://localhost");
    auto hashes = main.hashes_for("/index.html");
    // Must stop the test when the list is empty, because hashes[0] is read next.
    ASSERT_FALSE(hashes.empty());
    EXPECT_NE(page.find("script-src 'self' " + std::string(hashes[0].second)), std::string::npos) << page;
    EXPECT_TRUE(page.ends_with("; frame-src isolation-1://localhost")) << page;
    for (const auto& [kind, source] : frame.hashes_for("/index.html")) {
        // Only script hashes are compared. Entries of another kind are skipped, so one shared by
        // both pages would not fail.
        if (kind == assets::HashKind::script) {
            EXPECT_EQ(page.find(source), std::string::npos) << "the frame's hashes stay its own";
        }
    }

    auto framed = serving::frame_policy(frame, "/index.html", "n0nce", "veskarn://localhost");
    // The nonce passed in comes before the script hashes, wrapped as 'nonce-n0nce'.
    EXPECT_TRUE(framed.starts_with("default-src 'none'; script-src 'nonce-n0nce' 'sha256-")) << framed;
    EXPECT_NE(framed.find("style-src 'none' 'sha256-"), std::string::npos) << framed;
    EXPECT_TRUE(framed.ends_with("; frame-ancestors veskarn://localhost")) << framed;
}
