/*
 * Builds Windows programs and icon files byte by byte and checks which icon the reader takes from
 * them, if any. The helpers stack up: group and image data go into a resource section, the section
 * goes into a program, and the program is written to a temporary folder. Each image has its own
 * byte pattern, so a test can tell from the output which entry was chosen. Later tests call the
 * resource reader and the file reader directly with offsets and sizes at their limits. The last
 * one feeds truncated and randomly damaged programs.
 */
#include "program_icon.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace pi = veskarn_core::program_icon;
using veskarn_test::TempDir;
using veskarn_test::write_file;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writes little-endian and lengthens the buffer with zeros if it is too short, so callers can fill
// fields at any offset.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    // Lowest byte first: 0x4000 becomes 00 40 00 00.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One resource: type, id, data.
struct Res {
    std::uint32_t type;
    std::uint32_t id;
    Bytes data;
};

// A resource section with one language per resource, laid out as a linker would: directories,
// then data entries, then the data. Data addresses count from `va`.
Bytes resource_section(const std::vector<Res>& resources, std::uint32_t va) {
    // A map, so that types come out in ascending order; resources of one type keep the order
    // given. The lists hold indexes into resources.
    std::map<std::uint32_t, std::vector<std::size_t>> by_type;
    for (std::size_t i = 0; i < resources.size(); ++i) by_type[resources[i].type].push_back(i);

    // The first pass only assigns offsets, because each table points to one written later. A
    // directory takes 16 bytes plus 8 for each entry. With one group and one image, the root ends
    // at 32, the type directories lie at 32 and 56, the language directories at 80 and 104, the
    // data entries at 128 and 144, and the data starts at 160.
    std::size_t at = 16 + 8 * by_type.size();
    std::map<std::uint32_t, std::size_t> type_dir;
    for (auto& [type, list] : by_type) {
        type_dir[type] = at;
        at += 16 + 8 * list.size();
    }
    std::vector<std::size_t> lang_dir(resources.size());
    for (std::size_t i = 0; i < resources.size(); ++i) {
        lang_dir[i] = at;
        at += 16 + 8;
    }
    std::vector<std::size_t> data_entry(resources.size());
    for (std::size_t i = 0; i < resources.size(); ++i) {
        data_entry[i] = at;
        at += 16;
    }
    std::vector<std::size_t> data(resources.size());
    for (std::size_t i = 0; i < resources.size(); ++i) {
        data[i] = at;
        at += resources[i].data.size();
    }

    Bytes s(at, 0);
    // The count at offset 14 is that of entries with a number. The count of named entries at
    // offset 12 stays zero.
    put16(s, 14, static_cast<std::uint16_t>(by_type.size()));
    std::size_t e = 16;
    for (auto& [type, list] : by_type) {
        put32(s, e, type);
        // The high bit says that the offset leads to another directory and not to a data entry.
        put32(s, e + 4, 0x8000'0000u | static_cast<std::uint32_t>(type_dir[type]));
        e += 8;
        std::size_t d = type_dir[type];
        put16(s, d + 14, static_cast<std::uint16_t>(list.size()));
        std::size_t f = d + 16;
        for (std::size_t i : list) {
            put32(s, f, resources[i].id);
            put32(s, f + 4, 0x8000'0000u | static_cast<std::uint32_t>(lang_dir[i]));
            f += 8;
        }
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        put16(s, lang_dir[i] + 14, 1);
        put32(s, lang_dir[i] + 16, 1033);
        // No high bit here: the language level is the last one and points to the data entry.
        put32(s, lang_dir[i] + 20, static_cast<std::uint32_t>(data_entry[i]));
        // The table offsets count from the start of the section, but this field is an address in
        // the loaded program, so va is added. The reader has to subtract it again.
        put32(s, data_entry[i], va + static_cast<std::uint32_t>(data[i]));
        put32(s, data_entry[i] + 4, static_cast<std::uint32_t>(resources[i].data.size()));
        std::copy(resources[i].data.begin(), resources[i].data.end(), s.begin() + data[i]);
    }
    return s;
}

// width is a single byte, in which 0 stands for 256, as in icon files.
struct GroupEntry {
    std::uint8_t width;
    std::uint16_t bits;
    std::uint16_t id;
};

// claimed replaces the true count in the header, for groups that promise more entries than they
// hold.
Bytes group_icon(const std::vector<GroupEntry>& entries, std::optional<std::uint16_t> claimed = std::nullopt) {
    Bytes g(6, 0);
    put16(g, 2, 1);
    put16(g, 4, claimed ? *claimed : static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        std::size_t at = g.size();
        // An entry in a program is 14 bytes: the same first 12 as in an icon file, then a two-byte
        // image id in place of the four-byte file offset.
        g.resize(at + 14);
        g[at] = e.width;
        g[at + 1] = e.width;
        g[at + 2] = 0;
        g[at + 3] = 0;
        put16(g, at + 4, 1);
        put16(g, at + 6, e.bits);
        // A fixed size, whatever the image's real length. image(9) has 42 bytes, so a reader that
        // copied this field into its output would give a wrong length.
        put32(g, at + 8, 40);
        put16(g, at + 12, e.id);
    }
    return g;
}

Bytes image(std::uint16_t id) {
    // Distinct bytes per image so the test can tell which one was cut out.
    Bytes b(40 + id % 7, 0);
    // image(1) has 41 bytes and starts with 31, image(2) has 42 and starts with 62.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(id * 31 + i);
    return b;
}

// The defaults give a well-formed program; a test overrides a single field or two to bend one part
// of it.
struct PeOptions {
    std::uint16_t sections_before = 1;  // sections named ".text" before the resource section
    bool with_rsrc = true;
    std::uint16_t claimed_sections = 0;  // 0: the real count
    std::uint32_t va = 0x4000;
    std::optional<std::uint32_t> claimed_raw_size = std::nullopt;
    // Size of the optional header. The section table starts right behind it, so a large value
    // moves the table far into the file.
    std::uint16_t optional_header = 0xE0;
};

Bytes pe_file(const Bytes& rsrc, const PeOptions& o = {}) {
    const std::size_t pe_at = 0x80;
    const std::size_t count = o.sections_before + (o.with_rsrc ? 1 : 0);
    // 24 is the four-byte signature plus the 20-byte file header.
    const std::size_t table_at = pe_at + 24 + o.optional_header;
    // Rounded up to the next multiple of 0x200. By default the table starts at 0x178 and its two
    // entries end at 0x1C8, so the resource section lies at 0x200.
    const std::size_t rsrc_at = (table_at + 40 * count + 0x1FF) & ~std::size_t{0x1FF};
    Bytes f(rsrc_at, 0);
    f[0] = 'M';
    f[1] = 'Z';
    put32(f, 60, pe_at);
    f[pe_at] = 'P';
    f[pe_at + 1] = 'E';
    put16(f, pe_at + 4, 0x14c);
    put16(f, pe_at + 6, o.claimed_sections ? o.claimed_sections : static_cast<std::uint16_t>(count));
    put16(f, pe_at + 20, o.optional_header);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = table_at + 40 * i;
        // The resource section is the last one, so the reader has to go through the whole table to
        // find it.
        const bool is_rsrc = o.with_rsrc && i == count - 1;
        const char* name = is_rsrc ? ".rsrc" : ".text";
        for (int c = 0; name[c]; ++c) f[at + c] = static_cast<std::uint8_t>(name[c]);
        if (is_rsrc) {
            put32(f, at + 12, o.va);
            // The claimed size changes only the header; the bytes in the file stay the same.
            put32(f, at + 16, o.claimed_raw_size ? *o.claimed_raw_size : static_cast<std::uint32_t>(rsrc.size()));
            put32(f, at + 20, static_cast<std::uint32_t>(rsrc_at));
        }
    }
    // The buffer ends exactly at rsrc_at, so appending puts the section where its header says it
    // is.
    f.insert(f.end(), rsrc.begin(), rsrc.end());
    return f;
}

// A program with one icon group over the given entries, and an RT_ICON image for each id.
Bytes program(const std::vector<GroupEntry>& entries, const PeOptions& o = {}) {
    std::vector<Res> res;
    res.push_back({14, 1, group_icon(entries)});
    // The ids should differ, since they tie each entry to its image and tell the images apart
    // afterwards.
    for (const auto& e : entries) res.push_back({3, e.id, image(e.id)});
    return pe_file(resource_section(res, o.va), o);
}

std::filesystem::path put(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    auto path = dir / name;
    write_file(path, text(bytes));
    return path;
}

// The image id whose bytes the produced icon carries.
std::optional<std::uint16_t> chosen_id(const std::optional<Bytes>& icon, const std::vector<GroupEntry>& entries) {
    if (!icon) return std::nullopt;
    // The image follows 22 bytes of header: 6 for the file and 16 for its single entry. The icon
    // must be at least that long.
    Bytes data(icon->begin() + 22, icon->end());
    for (const auto& e : entries)
        if (image(e.id) == data) return e.id;
    return std::nullopt;
}

}  // namespace

TEST(ProgramIcon, IcoFilesAreTakenWholeWithinTheirBounds) {
    TempDir dir;
    EXPECT_FALSE(pi::icon_address(put(dir, "three.ico", {0, 0, 1})));
    // The four leading bytes are all that is checked, so a file of just those passes and one of
    // three bytes does not. 00 00 01 gives AAAB, and the last 00 gives AA==.
    EXPECT_EQ(pi::icon_address(put(dir, "four.ico", {0, 0, 1, 0})), "data:image/x-icon;base64,AAABAA==");
    EXPECT_FALSE(pi::icon_address(put(dir, "notico.ico", {0, 0, 2, 0, 9})));

    Bytes at_limit(524'288, 0x41);
    at_limit[0] = 0, at_limit[1] = 0, at_limit[2] = 1, at_limit[3] = 0;
    auto addr = pi::icon_address(put(dir, "limit.ico", at_limit));
    ASSERT_TRUE(addr);
    // Base64 turns each started group of three bytes into four characters: 524288 bytes make
    // 174763 groups, so 699052 characters.
    EXPECT_EQ(addr->size(), std::string("data:image/x-icon;base64,").size() + (524'288 + 2) / 3 * 4);
    Bytes over = at_limit;
    over.push_back(0x41);
    EXPECT_FALSE(pi::icon_address(put(dir, "over.ico", over)));
}

// The extension picks the format whatever its case. The same bytes give an icon as .exe and
// nothing as .ICO, because they do not start like an icon file.
TEST(ProgramIcon, IcoExtensionInCapitalsIsNeverParsedAsAProgram) {
    TempDir dir;
    Bytes exe = program({{32, 32, 1}});
    EXPECT_TRUE(pi::icon_address(put(dir, "Tool.exe", exe)));
    EXPECT_FALSE(pi::icon_address(put(dir, "Tool.ICO", exe)));
    auto ico = pi::icon_address(put(dir, "Tool.Ico", {0, 0, 1, 0, 7}));
    EXPECT_EQ(ico, "data:image/x-icon;base64,AAABAAc=");
}

TEST(ProgramIcon, LinksFoldersAndMissingFilesGiveNothing) {
    TempDir dir;
    auto real = put(dir, "real.ico", {0, 0, 1, 0});
    std::filesystem::create_symlink(real, dir / "link.ico");
    std::filesystem::create_symlink(put(dir, "real.exe", program({{32, 32, 1}})), dir / "link.exe");
    std::filesystem::create_directory(dir / "folder.ico");
    EXPECT_FALSE(pi::icon_address(dir / "link.ico"));
    EXPECT_FALSE(pi::icon_address(dir / "link.exe"));
    EXPECT_FALSE(pi::icon_address(dir / "folder.ico"));
    EXPECT_FALSE(pi::icon_address(dir / "missing.exe"));
    // The link's target itself gives an icon, so the refusal above is due to the link and not to
    // the content.
    EXPECT_TRUE(pi::icon_address(dir / "real.exe"));
}

// Widths up to 64 form the small group, from which the widest wins. Only when there is none does
// the narrowest large one win: 128 beats a width byte of 0, which counts as 256. Colour depth
// matters between equal widths alone, so 48 pixels at 8 bits beat 32 pixels at 32 bits.
TEST(ProgramIcon, ChoosesTheBestEntry) {
    struct Case {
        const char* what;
        std::vector<GroupEntry> entries;
        // The id of the winning entry, not its position in the list.
        std::uint16_t expected;
    };
    const std::vector<Case> cases = {
        {"largest up to 64 wins over 256", {{16, 32, 1}, {32, 32, 2}, {48, 32, 3}, {0, 32, 4}}, 3},
        {"only large: the smallest", {{0, 32, 1}, {128, 32, 2}}, 2},
        {"same width: deeper colour", {{32, 8, 1}, {32, 32, 2}}, 2},
        {"same width, deeper colour first", {{32, 32, 1}, {32, 8, 2}}, 1},
        {"full tie among small: the later", {{32, 32, 1}, {32, 32, 2}}, 2},
        {"full tie among large: the earlier", {{0, 32, 1}, {0, 32, 2}}, 1},
        {"64 counts as small", {{64, 8, 1}, {65, 32, 2}}, 1},
        {"width before depth", {{48, 8, 1}, {32, 32, 2}}, 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto icon = pi::icon_of(put(dir, "p.exe", program(c.entries)));
        EXPECT_EQ(chosen_id(icon, c.entries), c.expected) << c.what;
    }
}

TEST(ProgramIcon, OutputIsAOneImageIcoOfTheChosenEntry) {
    TempDir dir;
    std::vector<GroupEntry> entries = {{16, 4, 7}, {32, 32, 9}};
    Bytes exe = program(entries);
    auto icon = pi::icon_of(put(dir, "p.exe", exe));
    ASSERT_TRUE(icon);
    Bytes group = group_icon(entries);
    Bytes expected = {0, 0, 1, 0, 1, 0};
    // Skips the group's 6-byte header and its first 14-byte entry, then takes the 8 bytes from
    // width to colour depth of the second one, which must appear unchanged in the output.
    expected.insert(expected.end(), group.begin() + 6 + 14, group.begin() + 6 + 14 + 8);
    Bytes img = image(9);
    Bytes len(4);
    // The image's real length, 42, and not the 40 written in the group entry.
    put32(len, 0, static_cast<std::uint32_t>(img.size()));
    expected.insert(expected.end(), len.begin(), len.end());
    // The offset of the image in the output, directly after the 6 + 16 bytes of header.
    expected.insert(expected.end(), {22, 0, 0, 0});
    expected.insert(expected.end(), img.begin(), img.end());
    EXPECT_EQ(*icon, expected);

    // And the address form of the same program is that icon in base64.
    auto addr = pi::icon_address(dir / "p.exe");
    ASSERT_TRUE(addr);
    // The six header bytes 00 00 01 00 01 00 fill two whole base64 groups, so this prefix does not
    // depend on the bytes that follow.
    EXPECT_EQ(addr->rfind("data:image/x-icon;base64,AAABAAEA", 0), 0u);
}

TEST(ProgramIcon, SectionTableLimits) {
    TempDir dir;
    std::vector<GroupEntry> entries = {{32, 32, 1}};
    std::vector<Res> res = {{14, 1, group_icon(entries)}, {3, 1, image(1)}};
    // The address must equal the default va in PeOptions; otherwise the data would seem to lie
    // outside the section and no program here would give an icon.
    Bytes rsrc = resource_section(res, 0x4000);

    // 95 sections plus the resource section make 96, the largest table accepted; one more is
    // refused.
    EXPECT_TRUE(pi::icon_of(put(dir, "96.exe", pe_file(rsrc, {.sections_before = 95}))));
    EXPECT_FALSE(pi::icon_of(put(dir, "97.exe", pe_file(rsrc, {.sections_before = 96}))));
    EXPECT_FALSE(pi::icon_of(put(dir, "none.exe", pe_file(rsrc, {.with_rsrc = false}))));
    EXPECT_FALSE(pi::icon_of(put(dir, "big.exe", pe_file(rsrc, {.claimed_raw_size = 16'777'217}))));
    // A claimed section count beyond the table in the file: the table read runs past the end.
    EXPECT_FALSE(pi::icon_of(put(dir, "claims.exe", pe_file(rsrc, {.claimed_sections = 90, .optional_header = 0xFFF0}))));
}

TEST(ProgramIcon, MalformedGroupsAndResources) {
    TempDir dir;
    // Claims 10 entries, holds 3: the 3 are used.
    std::vector<GroupEntry> three = {{16, 32, 1}, {48, 32, 2}, {32, 32, 3}};
    std::vector<Res> res = {{14, 1, group_icon(three, 10)}};
    for (auto& e : three) res.push_back({3, e.id, image(e.id)});
    auto icon = pi::icon_of(put(dir, "claims.exe", pe_file(resource_section(res, 0x4000))));
    // Among widths 16, 48 and 32 the widest small one wins, so the excess count does not disturb
    // the choice.
    EXPECT_EQ(chosen_id(icon, three), 2);

    // The chosen entry's image is missing.
    std::vector<Res> missing = {{14, 1, group_icon({{32, 32, 5}})}, {3, 6, image(6)}};
    EXPECT_FALSE(pi::icon_of(put(dir, "missing.exe", pe_file(resource_section(missing, 0x4000)))));

    // A group that is not of icon type, and one too short to hold a count.
    Bytes cursor = group_icon({{32, 32, 1}});
    // Changes the type in the group header from 1 to 2; the entries and the image stay valid.
    put16(cursor, 2, 2);
    EXPECT_FALSE(pi::icon_of(put(dir, "cursor.exe", pe_file(resource_section({{14, 1, cursor}, {3, 1, image(1)}}, 0x4000)))));
    EXPECT_FALSE(pi::icon_of(put(dir, "short.exe", pe_file(resource_section({{14, 1, {0, 0, 1, 0, 1}}}, 0x4000)))));
    EXPECT_FALSE(pi::icon_of(put(dir, "empty.exe", pe_file(resource_section({{14, 1, group_icon({})}}, 0x4000)))));
    // No group at all.
    EXPECT_FALSE(pi::icon_of(put(dir, "nogroup.exe", pe_file(resource_section({{3, 1, image(1)}}, 0x4000)))));
}

TEST(ProgramIcon, DataAddressesOutsideTheSection) {
    const std::uint32_t va = 0x4000;
    Bytes section = resource_section({{3, 1, image(1)}}, va);
    // The data entry is the 16 bytes before the data; find it through the reader's own tables.
    pi::Resources ok(section, va);
    // The undamaged section is read first, so each refusal below is due to the one field changed
    // there.
    auto data = ok.first(3, 1);
    ASSERT_TRUE(data);
    EXPECT_EQ(Bytes(data->begin(), data->end()), image(1));
    // With one resource the data is the last thing in the section: 129 bytes in all, less 41 of
    // image and 16 of entry, puts the entry at 72.
    const std::size_t entry = section.size() - image(1).size() - 16;

    Bytes below = section;
    // One byte before the section. Subtracting va without a check would wrap round to a huge
    // offset.
    put32(below, entry, va - 1);
    EXPECT_FALSE(pi::Resources(below, va).first(3, 1));

    Bytes past = section;
    // One byte more than the section has left.
    put32(past, entry + 4, static_cast<std::uint32_t>(image(1).size() + 1));
    EXPECT_FALSE(pi::Resources(past, va).first(3, 1));

    Bytes wrapping = section;
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, so the end would seem to lie before the start.
    put32(wrapping, entry, 0xFFFF'FFF0u);
    put32(wrapping, entry + 4, 0x20);
    EXPECT_FALSE(pi::Resources(wrapping, va).first(3, 1));
}

TEST(ProgramIcon, DirectoryEntriesStayInsideTheSection) {
    Bytes section(16 + 8 * 2, 0);
    put16(section, 12, 1);  // one named
    put16(section, 14, 1);  // one id
    put32(section, 16, 0x8000'000Eu);  // a name whose string offset happens to look like type 14
    // Offset 0 with the directory bit set: both entries lead back to the root.
    put32(section, 20, 0x8000'0000u);
    put32(section, 24, 14);
    put32(section, 28, 0x8000'0000u);
    pi::Resources r(section, 0);
    auto list = r.entries(0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The high bit is kept in the listed value, so a named entry cannot be mistaken for the
    // numeric type 14.
    EXPECT_EQ((*list)[0].first, 0x8000'000Eu);
    EXPECT_EQ((*list)[1].first, 14u);

    // Leaves 15 bytes, one less than a directory header needs. The offsets below lie far outside,
    // and the last would wrap if the header size were added to it.
    EXPECT_FALSE(r.entries(section.size() - 15));
    EXPECT_FALSE(r.entries(0xFFFF'FFFFu));
    EXPECT_FALSE(r.entries(UINT64_MAX - 4));
    Bytes claims = section;
    // Three entries need 16 + 24 = 40 bytes, and the section has 32.
    put16(claims, 14, 2);  // three entries claimed, two present
    EXPECT_FALSE(pi::Resources(claims, 0).entries(0));
    // Room for all 4097 entries, so it is the limit on their number that refuses them and not the
    // end of the section. With 4096 the same buffer is accepted.
    Bytes many(16 + 8 * 4097, 0);
    put16(many, 14, 4097);
    EXPECT_FALSE(pi::Resources(many, 0).entries(0));
    put16(many, 14, 4096);
    EXPECT_TRUE(pi::Resources(many, 0).entries(0));
    // A type directory that points back at the root loops into itself only once per step.
    EXPECT_FALSE(r.first(14, std::nullopt));
    EXPECT_FALSE(pi::Resources({}, 0).first(14, std::nullopt));
}

TEST(ProgramIcon, ReadAtNeedsTheWholeRange) {
    TempDir dir;
    auto path = put(dir, "f.bin", {1, 2, 3, 4, 5});
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pi::read_at(fd, 1, 3), (Bytes{2, 3, 4}));
    // Reading nothing at the very end succeeds with an empty result, so it is distinct from a
    // failure.
    EXPECT_EQ(pi::read_at(fd, 5, 0), Bytes{});
    // Only two bytes remain from offset 3. A short read is refused and not returned in part.
    EXPECT_FALSE(pi::read_at(fd, 3, 3));
    // Offset plus length wraps to 1 in this check and in the next, which would look like a range
    // inside the file.
    EXPECT_FALSE(pi::read_at(fd, UINT64_MAX, 2));
    EXPECT_FALSE(pi::read_at(fd, 2, UINT64_MAX));
    ::close(fd);
}

// Truncated and corrupted programs: whatever the bytes, the reader stays inside them (the
// sanitizer build turns any stray read into a failure) and answers something or nothing.
TEST(ProgramIcon, TruncatedAndCorruptedProgramsStayInBounds) {
    TempDir dir;
    std::vector<GroupEntry> entries = {{16, 8, 1}, {32, 32, 2}, {0, 32, 3}};
    Bytes exe = program(entries);
    auto path = dir / "t.exe";
    // Single steps up to 0x300 cover the headers and all the resource tables, since the first
    // image or group byte of this program lies there; beyond it, wider steps save time. Each cut
    // must fail, because the section header still claims the full size.
    for (std::size_t len = 0; len < exe.size(); len += (len < 0x300 ? 1 : 7)) {
        write_file(path, text(Bytes(exe.begin(), exe.begin() + len)));
        EXPECT_FALSE(pi::icon_of(path)) << len;
    }
    // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 1500; ++round) {
        Bytes mutated = exe;
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < flips; ++i) {
            // Mostly the headers and the resource tables, where offsets live.
            std::size_t at = (rng() % 4 == 0) ? rng() % exe.size() : rng() % std::min<std::size_t>(exe.size(), 0x400);
            // About a quarter of the changes write 0xFF, which tends to make sizes and offsets
            // very large.
            mutated[at] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
        }
        write_file(path, text(mutated));
        auto icon = pi::icon_of(path);
        // Damage may miss everything that matters, so an icon is a valid answer, as is none. If
        // there is one, it must at least have a full header.
        if (icon) {
            ASSERT_GE(icon->size(), 22u);
            EXPECT_EQ((*icon)[0], 0);
            EXPECT_EQ((*icon)[2], 1);
        }
    }
}
