/*
 * Turns another program's file into a base64 data address holding an icon. A path ending in .ico
 * is read whole and checked only by its size and first four bytes; for another path `icon_of`
 * walks the executable from its DOS header to the PE header, the section table and the .rsrc
 * section, then lets `Resources` find the icon group and the image it names. `Resources` and the
 * spans it returns are views into the section buffer, which must stay alive until the new .ico is
 * put together. A failed check ends the attempt with nothing, so a damaged file looks like one
 * without an icon.
 */
#include "program_icon.hpp"
#include "paths.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace veskarn_core::program_icon {
namespace {

using paths::Fd;

// Another program's file: never through a link, never a device or pipe that could block.
int open_regular(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before its type can
    // be checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // The type is asked of the open descriptor, not the path, so the file tested is the file that
    // gets read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Does no bounds check: the caller must know that `at + 1` lies inside the span.
std::uint16_t u16(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Little-endian like `u16`, with the caller vouching for four bytes. Each byte is widened before
// its shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t u32(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}

bool ends_with_ico(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() != 4 || ext[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "xico"[i]) return false;
    }
    return true;
}

std::optional<Bytes> read_ico_file(const std::filesystem::path& path) {
    Fd fd(open_regular(path));
    if (fd.get() < 0) return std::nullopt;
    // One bounded read: at most one byte past the limit, which tells an oversized file apart.
    Bytes bytes(max_ico_bytes + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // At least four bytes are needed for the signature test below; a count above the limit means
    // the extra byte was filled.
    if (got < 4 || got > max_ico_bytes) return std::nullopt;
    bytes.resize(got);
    if (bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1 || bytes[3] != 0) return std::nullopt;
    return bytes;
}

std::string base64(const Bytes& bytes) {
    // The encoded length counts the closing NUL, so 3 bytes ask for 5 characters, and the resize
    // below cuts the text back to 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

std::optional<Bytes> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
    constexpr std::uint64_t max_off = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // Subtracting keeps the test from wrapping, and once it passes, `offset + length` fits both 64
    // bits and `off_t`.
    if (offset > max_off || length > max_off - offset) return std::nullopt;
    // The file must hold the whole range; checking first spares a large zero-filled buffer for a
    // small hostile file that claims a big section.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    if (offset + length > static_cast<std::uint64_t>(st.st_size)) return std::nullopt;
    if (length > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    Bytes out(static_cast<std::size_t>(length));
    std::uint64_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, out.data() + got, static_cast<std::size_t>(length - got),
                            static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return std::nullopt;
        got += static_cast<std::uint64_t>(n);
    }
    return out;
}

std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> Resources::entries(std::uint64_t offset) const {
    const std::uint64_t size = section_.size();
    if (offset > size || size - offset < 16) return std::nullopt;
    // Named and numbered entries are counted apart but lie in one table, so the sum is its length.
    const std::uint64_t count = static_cast<std::uint64_t>(u16(section_, offset + 12)) + u16(section_, offset + 14);
    if (count > max_directory_entries) return std::nullopt;
    const std::uint64_t table = offset + 16;
    if (count * 8 > size - table) return std::nullopt;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = table + i * 8;
        out.emplace_back(u32(section_, at), u32(section_, at + 4));
    }
    return out;
}

std::optional<std::span<const std::uint8_t>> Resources::first(std::uint32_t type, std::optional<std::uint32_t> id) const {
    // With this bit set an offset leads to another directory, without it to a data entry. The tree
    // is read as type, then name or id, then language; the fixed three steps mean that offsets
    // pointing back at an earlier directory cannot cause a loop.
    constexpr std::uint32_t subdir = 0x8000'0000u;
    auto root = entries(0);
    if (!root) return std::nullopt;
    // Named entries carry the high bit in their name field, so they never equal an integer id.
    auto type_it = std::find_if(root->begin(), root->end(), [&](const auto& e) { return e.first == type; });
    if (type_it == root->end() || (type_it->second & subdir) == 0) return std::nullopt;

    auto names = entries(type_it->second & ~subdir);
    if (!names || names->empty()) return std::nullopt;
    auto name_it = names->begin();
    if (id) {
        name_it = std::find_if(names->begin(), names->end(), [&](const auto& e) { return e.first == *id; });
        if (name_it == names->end()) return std::nullopt;
    }
    if ((name_it->second & subdir) == 0) return std::nullopt;

    auto languages = entries(name_it->second & ~subdir);
    if (!languages || languages->empty()) return std::nullopt;
    const std::uint32_t data_entry = languages->front().second;
    if ((data_entry & subdir) != 0) return std::nullopt;
    const std::uint64_t size = section_.size();
    if (data_entry > size || size - data_entry < 8) return std::nullopt;

    const std::uint32_t address = u32(section_, data_entry);
    const std::uint64_t length = u32(section_, data_entry + 4);
    if (address < virtual_address_) return std::nullopt;
    // Data addresses are virtual, not section offsets: with the section at 0x3000, address 0x3120
    // means byte 0x120 of it.
    const std::uint64_t start = static_cast<std::uint64_t>(address) - virtual_address_;
    if (start > size || length > size - start) return std::nullopt;
    return section_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

std::optional<Bytes> icon_of(const std::filesystem::path& path) {
    Fd fd(open_regular(path));
    if (fd.get() < 0) return std::nullopt;

    auto dos = read_at(fd.get(), 0, 64);
    if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') return std::nullopt;
    const std::uint64_t pe_offset = u32(*dos, 60);

    auto pe = read_at(fd.get(), pe_offset, 24);
    if (!pe || (*pe)[0] != 'P' || (*pe)[1] != 'E' || (*pe)[2] != 0 || (*pe)[3] != 0) return std::nullopt;
    const std::uint64_t section_count = u16(*pe, 6);
    if (section_count > max_sections) return std::nullopt;
    const std::uint64_t optional_size = u16(*pe, 20);

    // The section table follows the 24 bytes of signature and file header and the optional header.
    // With the PE header at 128 and an optional header of 240 bytes it starts at 392, in rows of
    // 40 bytes.
    auto table = read_at(fd.get(), pe_offset + 24 + optional_size, 40 * section_count);
    if (!table) return std::nullopt;
    static constexpr std::uint8_t rsrc_name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
    std::optional<std::uint64_t> rsrc;
    for (std::uint64_t i = 0; i < section_count; ++i) {
        if (std::memcmp(table->data() + i * 40, rsrc_name, 8) == 0) {
            rsrc = i * 40;
            break;
        }
    }
    if (!rsrc) return std::nullopt;
    const std::uint32_t virtual_address = u32(*table, *rsrc + 12);
    const std::uint64_t raw_size = u32(*table, *rsrc + 16);
    const std::uint64_t raw_offset = u32(*table, *rsrc + 20);
    if (raw_size > max_resource_section) return std::nullopt;
    auto section = read_at(fd.get(), raw_offset, raw_size);
    if (!section) return std::nullopt;

    Resources resources(*section, virtual_address);
    auto group = resources.first(rt_group_icon, std::nullopt);
    if (!group || group->size() < 6 || u16(*group, 2) != 1) return std::nullopt;
    // The count in the group is capped by the 14-byte entries that fit: 34 bytes hold (34 - 6) /
    // 14 = 2, whatever the header claims.
    const std::uint64_t count = std::min<std::uint64_t>(u16(*group, 4), (group->size() - 6) / 14);
    if (count == 0) return std::nullopt;

    // Prefer the largest icon up to 64 pixels (then the deepest colour, the later one on a tie);
    // with none that small, the smallest of the large ones (the earlier one on a tie).
    std::optional<std::uint64_t> best_small;
    std::optional<std::uint64_t> best_large;
    auto entry_at = [&](std::uint64_t i) { return 6 + i * 14; };
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = entry_at(i);
        const unsigned width = (*group)[at];
        if (width >= 1 && width <= 64) {
            if (!best_small) {
                best_small = i;
                continue;
            }
            const std::uint64_t b = entry_at(*best_small);
            const unsigned best_width = (*group)[b];
            const unsigned bits = u16(*group, at + 6);
            const unsigned best_bits = u16(*group, b + 6);
            // Width decides before colour depth, so 48 pixels at 8 bits beat 32 pixels at 32 bits.
            if (std::pair(width, bits) >= std::pair(best_width, best_bits)) best_small = i;
        } else {
            // A width byte of 0 stands for 256, which does not fit in one byte.
            const unsigned w = width == 0 ? 256 : width;
            if (!best_large) {
                best_large = i;
                continue;
            }
            const unsigned best_w = (*group)[entry_at(*best_large)] == 0 ? 256 : (*group)[entry_at(*best_large)];
            if (w < best_w) best_large = i;
        }
    }
    // `count` is at least 1 and the loop puts each entry in one of the two classes, so one of them
    // is set.
    const std::uint64_t chosen = entry_at(best_small ? *best_small : *best_large);

    // The last two bytes of a group entry are the id of the image resource, where an .ico file has
    // an offset.
    auto image = resources.first(rt_icon, u16(*group, chosen + 12));
    if (!image) return std::nullopt;

    Bytes out;
    out.reserve(22 + image->size());
    put_u16(out, 0);
    put_u16(out, 1);
    put_u16(out, 1);
    // The first 8 bytes of an entry are laid out alike in both formats; the size and offset that
    // follow are written anew.
    out.insert(out.end(), group->begin() + static_cast<std::ptrdiff_t>(chosen),
               group->begin() + static_cast<std::ptrdiff_t>(chosen + 8));
    put_u32(out, static_cast<std::uint32_t>(image->size()));
    // The image starts right after the 6-byte header and the one 16-byte entry, 6 + 16 = 22.
    put_u32(out, 22);
    out.insert(out.end(), image->begin(), image->end());
    return out;
}

std::optional<std::string> icon_address(const std::filesystem::path& path) {
    std::optional<Bytes> icon = ends_with_ico(path) ? read_ico_file(path) : icon_of(path);
    if (!icon) return std::nullopt;
    return "data:image/x-icon;base64," + base64(*icon);
}

}  // namespace veskarn_core::program_icon
