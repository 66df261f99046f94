/*
 * Writes a one-colour PNG by hand: icon_png() derives the colour from the project id, lays out and
 * deflates the pixel rows, and wraps the parts with chunk().
 */
#include "icon.hpp"

#include <zlib.h>

#include <string_view>

namespace veskarn_catalog {

namespace {

// Most significant byte first, as PNG stores integers: 32 becomes 00 00 00 20.
void be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers the type and the data but not the length, so those two are joined first.
    std::string body(type);
    body += data;
    out += body;
    be32(out, static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string icon_png(std::uint64_t project) {
    constexpr std::uint32_t side = 32;
    // Each channel stays within 64 to 223; project 1 gives 101, 135, 177.
    const std::uint8_t r = static_cast<std::uint8_t>(64 + (project * 37) % 160);
    const std::uint8_t g = static_cast<std::uint8_t>(64 + (project * 71) % 160);
    const std::uint8_t b = static_cast<std::uint8_t>(64 + (project * 113) % 160);
    std::string raw;
    for (std::uint32_t y = 0; y < side; ++y) {
        raw.push_back('\0');  // no filter
        for (std::uint32_t x = 0; x < side; ++x) {
            raw.push_back(static_cast<char>(r));
            raw.push_back(static_cast<char>(g));
            raw.push_back(static_cast<char>(b));
        }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    // compress() has put the real length into size; the rest of the bound is cut off.
    packed.resize(size);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    be32(header, side);
    be32(header, side);
    // The explicit length keeps the zero bytes.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

}  // namespace veskarn_catalog
