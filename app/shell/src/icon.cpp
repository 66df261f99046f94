/*
 * Computes pictures pixel by pixel from geometry, with no image files. The default icon comes from
 * one function that names the shape at a point; flat areas take a single colour and edge pixels
 * average sixteen samples. The badge is instead blended over existing pixels, its soft edge taken
 * from the distance to its centre. The tray path copies an image first, so the shared default icon
 * is never drawn on, and the byte reordering for the tray is a separate step.
 */
#include "icon.hpp"

#include <algorithm>
#include <cmath>

namespace veskarn_ui::icon {

namespace {

// Channels run from 0 to 255 but are floats, so that samples can be summed and averaged before
// rounding.
struct Rgb {
    float r, g, b;
};

constexpr Rgb ink{0x0E, 0x11, 0x18};
constexpr Rgb slate{0x36, 0x3E, 0x4F};
constexpr Rgb accent{0x00, 0xF5, 0x8B};
constexpr Rgb off_white{0xF2, 0xF1, 0xEC};

// Distance from p to the segment a-b.
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
    float dx = bx - ax, dy = by - ay;
    // The nearest point is clamped to the segment, which gives bars drawn from this distance round
    // ends. The ends a and b must differ, or this divides by zero.
    float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    float ex = px - (ax + t * dx), ey = py - (ay + t * dy);
    return std::sqrt(ex * ex + ey * ey);
}

// The square outline with its top right corner cut along a 45-degree line.
bool in_outline(float x, float y) {
    auto inside = [&](float lo, float hi, float cut) { return x >= lo && x <= hi && y >= lo && y <= hi && x - y <= cut; };
    constexpr float stroke = 16, lo = 40, hi = 472;
    const float cut = (hi - 100) - lo;  // through (372, 40) and (472, 140)
    // The outline is the outer shape less a smaller one. Moving the cut line inwards by 16 pixels
    // lowers its x - y limit by 16 times the root of 2, from 332 to about 309.4, so the slanted
    // side is as thick as the others.
    return inside(lo, hi, cut) && !inside(lo + stroke, hi - stroke, cut - stroke * std::sqrt(2.0f));
}

// 0 background, 1 outline, 2 green bar, 3 off-white pieces.
int shape_at(float x, float y) {
    constexpr float half = 20, gap = 14;
    constexpr float a = 172, b = 340;  // the mark's box is about 216 pixels, centred
    // Tested first, so the green bar wins where the two bars cross.
    if (segment_distance(x, y, a, a, b, b) <= half) return 2;
    if (segment_distance(x, y, b, a, a, b) <= half) {
        // Broken around the green bar: keep only what lies clear of it.
        float across = std::fabs((x - y)) / std::sqrt(2.0f);
        // The distance from the green bar's centre line must exceed 34. At (275, 237) it is about
        // 27, so the gap shows background; at (290, 222) it is about 48, so the piece is drawn.
        if (across > half + gap) return 3;
        return 0;
    }
    if (in_outline(x, y)) return 1;
    return 0;
}

Rgb colour_of(int shape) {
    switch (shape) {
        case 1: return slate;
        case 2: return accent;
        case 3: return off_white;
        default: return ink;
    }
}

Image draw_default() {
    constexpr std::uint32_t n = default_size;
    Image img{n, n, std::vector<std::uint8_t>(n * n * 4)};
    // The shape at every pixel corner first: a pixel whose four corners agree lies inside one
    // shape (none is thinner than a pixel) and takes its colour; only edge pixels are sampled.
    std::vector<std::uint8_t> corner((n + 1) * (n + 1));
    for (std::uint32_t y = 0; y <= n; ++y)
        for (std::uint32_t x = 0; x <= n; ++x)
            corner[y * (n + 1) + x] = static_cast<std::uint8_t>(shape_at(static_cast<float>(x), static_cast<float>(y)));
    constexpr int samples = 4;
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t x = 0; x < n; ++x) {
            const std::uint8_t c = corner[y * (n + 1) + x];
            float r, g, b;
            // The centre is checked too, for a shape that crosses the pixel without reaching a
            // corner.
            if (c == corner[y * (n + 1) + x + 1] && c == corner[(y + 1) * (n + 1) + x] &&
                c == corner[(y + 1) * (n + 1) + x + 1] && shape_at(x + 0.5f, y + 0.5f) == c) {
                Rgb solid = colour_of(c);
                r = solid.r, g = solid.g, b = solid.b;
            } else {
                r = g = b = 0;
                for (int sy = 0; sy < samples; ++sy) {
                    for (int sx = 0; sx < samples; ++sx) {
                        Rgb k = colour_of(shape_at(x + (sx + 0.5f) / samples, y + (sy + 0.5f) / samples));
                        r += k.r, g += k.g, b += k.b;
                    }
                }
                // With 4 samples of slate and 12 of ink, red is (4 * 54 + 12 * 14) / 16 = 24.
                constexpr float count = samples * samples;
                r /= count, g /= count, b /= count;
            }
            std::size_t i = (static_cast<std::size_t>(y) * n + x) * 4;
            img.rgba[i] = static_cast<std::uint8_t>(std::lround(r));
            img.rgba[i + 1] = static_cast<std::uint8_t>(std::lround(g));
            img.rgba[i + 2] = static_cast<std::uint8_t>(std::lround(b));
            img.rgba[i + 3] = 255;
        }
    }
    return img;
}

std::uint8_t to_byte(float v) {
    // Halves away from zero, as std::round does.
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

}  // namespace

// The first call draws the image; the reference stays valid until the program ends.
const Image& default_icon() {
    static const Image image = draw_default();
    return image;
}

void draw_badge(Image& image) {
    const std::uint32_t w = image.width, h = image.height;
    if (w == 0 || h == 0) return;
    const float s = static_cast<float>(std::min(w, h));
    const float rd = 0.24f * s;
    const float ro = rd + 0.07f * s;
    // The centre lies one outer radius from the right and bottom edges: for 512 x 512 the outer
    // radius is 158.72 and the centre 353.28 on both axes.
    const float cx = static_cast<float>(w) - ro, cy = static_cast<float>(h) - ro;
    const float ring[3] = {9, 11, 17}, disc[3] = {0, 245, 139};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            float dx = (static_cast<float>(x) + 0.5f) - cx, dy = (static_cast<float>(y) + 0.5f) - cy;
            float d = std::sqrt(dx * dx + dy * dy);
            // Coverage falls from 1 to 0 over one pixel around the radius, which smooths the edge;
            // pixels at 0 keep their bytes.
            float ao = std::clamp(ro + 0.5f - d, 0.0f, 1.0f);
            if (ao == 0.0f) continue;
            float ai = std::clamp(rd + 0.5f - d, 0.0f, 1.0f);
            std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            float a = p[3] / 255.0f;
            for (int k = 0; k < 3; ++k) {
                float c = (1 - ai) * ring[k] + ai * disc[k];
                // On an opaque pixel this is a plain mix: ring red 9 at half coverage over 14
                // gives 11.5, stored as 12.
                p[k] = to_byte(ao * c + (1 - ao) * a * p[k]);
            }
            p[3] = to_byte(255.0f * (ao + a * (1 - ao)));
        }
    }
}

Image tray_image(const Image& base, bool ready) {
    Image copy = base;
    if (ready) draw_badge(copy);
    return copy;
}

std::vector<std::uint8_t> argb(const Image& image) {
    std::vector<std::uint8_t> out(image.rgba.size());
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        // Bytes 14, 17, 24, 255 become 255, 14, 17, 24.
        out[i] = image.rgba[i + 3];
        out[i + 1] = image.rgba[i];
        out[i + 2] = image.rgba[i + 1];
        out[i + 3] = image.rgba[i + 2];
    }
    return out;
}

}  // namespace veskarn_ui::icon
