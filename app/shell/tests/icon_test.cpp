/*
 * Checks the default icon and the badge drawn over it by reading single pixels from raw RGBA
 * buffers. The badge tests start from a plain filled image, so a changed pixel can only come from
 * draw_badge. Expected positions follow from the badge's size, which scales with the image's
 * shorter side. The last test writes both tray forms as PNG files for viewing and needs the
 * convert program to be installed.
 */
#include "icon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "xsession.hpp"

using namespace veskarn_ui::icon;

namespace {
// Rows lie one after another with four bytes per pixel, so (5, 5) in a 512-wide image starts at
// byte (5 * 512 + 5) * 4 = 10260. There is no range check: x and y must lie inside the image.
std::array<std::uint8_t, 4> at(const Image& img, std::uint32_t x, std::uint32_t y) {
    const auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}
Image filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
    Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (std::size_t i = 0; i < img.rgba.size(); i += 4)
        for (int k = 0; k < 4; ++k) img.rgba[i + k] = px[k];
    return img;
}
using Px = std::array<std::uint8_t, 4>;
}  // namespace

TEST(DefaultIcon, TheProductMarkOnInk) {
    const Image& icon = default_icon();
    ASSERT_EQ(icon.width, 512u);
    ASSERT_EQ(icon.height, 512u);
    ASSERT_EQ(icon.rgba.size(), 1'048'576u);
    // Starting at 3 and stepping by 4 visits just the alpha bytes, so the icon must be opaque
    // throughout.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255);
    EXPECT_EQ(at(icon, 5, 5), (Px{0x0E, 0x11, 0x18, 255})) << "background";
    EXPECT_EQ(at(icon, 47, 256), (Px{0x36, 0x3E, 0x4F, 255})) << "left side of the outline";
    EXPECT_EQ(at(icon, 470, 45), (Px{0x0E, 0x11, 0x18, 255})) << "the cut corner";
    EXPECT_EQ(at(icon, 256, 256), (Px{0x00, 0xF5, 0x8B, 255})) << "the green bar at the centre";
    EXPECT_EQ(at(icon, 190, 322), (Px{0xF2, 0xF1, 0xEC, 255})) << "the off-white diagonal";
    EXPECT_EQ(at(icon, 240, 272), (Px{0x0E, 0x11, 0x18, 255})) << "the break around the bar";
}

TEST(Badge, TheDefaultIconsNumbers) {
    Image img = filled(512, 512, {10, 20, 30, 255});
    draw_badge(img);
    // Centre (353.28, 353.28); disc radius 122.88; outer radius 158.72.
    EXPECT_EQ(at(img, 353, 353), (Px{0, 245, 139, 255}));
    // The pixel's centre is 139.78 above the badge's centre, between the radii 122.88 and 158.72.
    EXPECT_EQ(at(img, 353, 353 - 140), (Px{9, 11, 17, 255})) << "on the ring";
    EXPECT_EQ(at(img, 511, 511), (Px{10, 20, 30, 255})) << "the corner lies outside the circle";
    EXPECT_EQ(at(img, 100, 100), (Px{10, 20, 30, 255}));
    // The distance here is 157.22, more than half a pixel inside the outer radius, so the ring
    // colour is unblended.
    EXPECT_EQ(at(img, 510, 353), (Px{9, 11, 17, 255})) << "the ring touches the right edge";
}

TEST(Badge, BlendsOnTransparentPixelsAndSoftEdges) {
    Image img = filled(100, 100, {0, 0, 0, 0});
    draw_badge(img);
    // For a side of 100 this gives a disc radius of 24, an outer radius of 31 and a centre at 69
    // on both axes.
    const float s = 100, rd = 0.24f * s, ro = rd + 0.07f * s, c = s - ro;
    bool soft_seen = false;
    for (std::uint32_t y = 0; y < 100; ++y) {
        for (std::uint32_t x = 0; x < 100; ++x) {
            float dx = x + 0.5f - c, dy = y + 0.5f - c, d = std::sqrt(dx * dx + dy * dy);
            // Coverage falls from 1 to 0 across one pixel: full up to a distance of 30.5, none
            // from 31.5 on.
            float ao = std::clamp(ro + 0.5f - d, 0.0f, 1.0f);
            auto px = at(img, x, y);
            if (ao == 0) {
                EXPECT_EQ(px, (Px{0, 0, 0, 0}));
            } else if (ao < 1 && d > rd + 0.5f) {
                // Over transparent black both colour and alpha scale with coverage: at 0.5 red is
                // 4.5, rounded to 5, and alpha 127.5, rounded to 128. Without this flag the test
                // would pass even if no edge pixel had been compared.
                soft_seen = true;
                EXPECT_EQ(px[0], static_cast<std::uint8_t>(std::round(ao * 9)));
                EXPECT_EQ(px[3], static_cast<std::uint8_t>(std::round(255 * ao)));
            } else if (ao == 1 && d >= rd + 0.5f) {
                EXPECT_EQ(px, (Px{9, 11, 17, 255})) << x << "," << y;
            }
        }
    }
    EXPECT_TRUE(soft_seen);
}

TEST(Badge, NonSquareAndEmptyImages) {
    Image wide = filled(200, 100, {255, 255, 255, 255});
    // The shorter side, 100, sets the size, and the badge sits in the bottom right corner with its
    // centre at (169, 69).
    draw_badge(wide);
    // s = 100: the ring touches the right and bottom edges.
    EXPECT_EQ(at(wide, 198, 69), (Px{9, 11, 17, 255}));
    EXPECT_EQ(at(wide, 169, 98), (Px{9, 11, 17, 255}));
    EXPECT_EQ(at(wide, 169, 69), (Px{0, 245, 139, 255}));
    EXPECT_EQ(at(wide, 60, 50), (Px{255, 255, 255, 255}));
    Image empty{0, 0, {}};
    draw_badge(empty);
    EXPECT_TRUE(empty.rgba.empty());
}

TEST(Badge, TrayImagesNeverStack) {
    const Image& base = default_icon();
    Image once = tray_image(base, true);
    Image twice = tray_image(base, true);
    // Equal results show that the first call left no badge behind in the base image for the second
    // to draw over.
    EXPECT_EQ(once.rgba, twice.rgba);
    EXPECT_NE(once.rgba, base.rgba);
    EXPECT_EQ(tray_image(base, false).rgba, base.rgba);
}

TEST(DefaultIcon, PicturesForAPersonToLookAt) {
    // The icon and its badged tray form, written into the build folder as PNG files.
    const std::filesystem::path build = VESKARN_BUILD_DIR;
    for (bool ready : {false, true}) {
        Image image = tray_image(default_icon(), ready);
        std::filesystem::path raw = build / (ready ? "shell-icon-badge.rgba" : "shell-icon.rgba");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before convert reads it.
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.rgba.data()), static_cast<std::streamsize>(image.rgba.size()));
        std::filesystem::path png = raw;
        png.replace_extension(".png");
        // Raw RGBA data has no header, so size and depth must be given and must match the 512 by
        // 512 icon.
        auto made = veskarn_shell_test::run({"convert", "-size", "512x512", "-depth", "8", "rgba:" + raw.string(), png.string()}, {});
        EXPECT_EQ(made.status, 0) << made.output;
        std::filesystem::remove(raw);
    }
}
