#pragma once

// The pictures the shell draws in code: the default window icon (the product mark on the page's
// ink colour) and the update badge drawn into a copy of it for the tray.

#include <cstdint>
#include <vector>

namespace veskarn_ui::icon {

// RGBA, 8 bits per channel, rows from top to bottom.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

inline constexpr std::uint32_t default_size = 512;

// The 512 x 512 default window icon; every pixel opaque. Drawn once and kept.
const Image& default_icon();

// Draws the badge (a green disc in a dark ring touching the right and bottom edges) into the
// pixels in place; a zero-sized image is left alone.
void draw_badge(Image& image);

// A copy of the image with the badge when `ready`, the plain copy otherwise.
Image tray_image(const Image& base, bool ready);

// The pixels as a StatusNotifier item sends its icon: alpha, red, green, blue per pixel (a 32-bit
// ARGB value in network byte order), rows from top to bottom.
std::vector<std::uint8_t> argb(const Image& image);

}  // namespace veskarn_ui::icon
