// Writes the program's default icon (the one the window shows) as a square PNG of the given size,
// for the desktop's menu entry:  veskarn-icon-png <file.png> <size>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "icon.hpp"

// Exit status is 2 for bad arguments, 1 when scaling or saving fails and 0 once the file is
// written.
int main(int argc, char** argv) {
    int size = 0;
    const std::string_view text = argc == 3 ? argv[2] : "";
    if (argc != 3 || std::from_chars(text.data(), text.data() + text.size(), size).ec != std::errc() || size < 16 ||
        size > static_cast<int>(veskarn_ui::icon::default_size)) {
        std::fprintf(stderr, "usage: veskarn-icon-png <file.png> <size 16..512>\n");
        return 2;
    }
    const auto& image = veskarn_ui::icon::default_icon();
    // The pixbuf borrows the pixels: nothing is copied and no destroy function is given, so the
    // image must outlive it. Rows are packed at four bytes a pixel, so a row of 512 pixels spans
    // 2,048 bytes.
    GdkPixbuf* full = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                               static_cast<int>(image.height), static_cast<int>(image.width) * 4, nullptr,
                                               nullptr);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER);
    GError* error = nullptr;
    const bool ok = scaled && gdk_pixbuf_save(scaled, argv[1], "png", &error, nullptr);
    // When scaling fails, the save is not tried and error stays null, hence the fixed text.
    if (!ok) std::fprintf(stderr, "veskarn-icon-png: %s\n", error ? error->message : "cannot scale the icon");
    if (error) g_error_free(error);
    if (scaled) g_object_unref(scaled);
    g_object_unref(full);
    return ok ? 0 : 1;
}
