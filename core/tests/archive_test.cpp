#include "archive.hpp"

#include "macos.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace archive = veskarn_core::archive;
namespace paths = veskarn_core::paths;
namespace fs = std::filesystem;
using archive::ArchiveError;
using paths::PathErrorKind;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::TempDir;
using veskarn_test::write_file;

namespace {

const MacPathPolicy policy;

struct Entry {
    Entry(std::string n, std::string d, bool f = false, std::optional<std::uint32_t> mode = std::nullopt)
        : name(std::move(n)), data(std::move(d)), folder(f), unix_mode(mode) {}
    std::string name;
    std::string data;
    bool folder;
    std::optional<std::uint32_t> unix_mode;  // written into the external attributes
};

// A real archive written by libzip.
void make_zip(const fs::path& path, const std::vector<Entry>& entries, bool deflate = false) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.folder) {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            ASSERT_NE(src, nullptr);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
            if (index >= 0)
                zip_set_file_compression(z, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        }
        ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
        if (e.unix_mode)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
    }
    ASSERT_EQ(zip_close(z), 0);
}

std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A hand-built archive, for entries libzip will not write: a flagged encryption, a wrong CRC,
// a declared size smaller than the data.
class CraftedZip {
public:
    struct Item {
        std::string name;
        std::string compressed;
        std::uint16_t method = 0;  // 0 stored, 8 deflate
        std::uint32_t crc = 0;
        std::uint32_t declared = 0;
        std::uint16_t flags = 0;
        std::string extra;  // extra fields, in the local and the central header alike
    };
    static Item stored(std::string name, std::string data) {
        Item i{std::move(name), data, 0, crc32(data), static_cast<std::uint32_t>(data.size()), 0, {}};
        return i;
    }
    // A Unicode path field naming the entry `path`, made for the header name it stands beside.
    static std::string unicode_path(std::string_view header_name, std::string_view path) {
        std::string field;
        u16(field, 0x7075);
        u16(field, static_cast<std::uint16_t>(5 + path.size()));
        field.push_back(1);
        u32(field, crc32(header_name));
        field += path;
        return field;
    }
    void add(Item item) { items_.push_back(std::move(item)); }
    // The local headers with their data, from the start of the file.
    std::string locals() const {
        std::string out;
        for (const auto& i : items_) {
            u32(out, 0x04034b50);
            u16(out, 20);
            u16(out, i.flags);
            u16(out, i.method);
            u16(out, 0);
            u16(out, 0x21);
            u32(out, i.crc);
            u32(out, static_cast<std::uint32_t>(i.compressed.size()));
            u32(out, i.declared);
            u16(out, static_cast<std::uint16_t>(i.name.size()));
            u16(out, static_cast<std::uint16_t>(i.extra.size()));
            out += i.name;
            out += i.extra;
            out += i.compressed;
        }
        return out;
    }
    // The central directory naming the local headers `locals()` writes.
    std::string central() const {
        std::string central;
        std::uint32_t offset = 0;
        for (const auto& i : items_) {
            u32(central, 0x02014b50);
            u16(central, 0x0314);
            u16(central, 20);
            u16(central, i.flags);
            u16(central, i.method);
            u16(central, 0);
            u16(central, 0x21);
            u32(central, i.crc);
            u32(central, static_cast<std::uint32_t>(i.compressed.size()));
            u32(central, i.declared);
            u16(central, static_cast<std::uint16_t>(i.name.size()));
            u16(central, static_cast<std::uint16_t>(i.extra.size()));
            u16(central, 0);
            u16(central, 0);
            u16(central, 0);
            u32(central, 0100644u << 16);
            u32(central, offset);
            central += i.name;
            central += i.extra;
            offset += static_cast<std::uint32_t>(30 + i.name.size() + i.extra.size() + i.compressed.size());
        }
        return central;
    }
    std::string bytes() const {
        std::string out = locals();
        const std::string directory = central();
        const auto at = static_cast<std::uint32_t>(out.size());
        out += directory;
        out += end_record(items_.size(), directory.size(), at);
        return out;
    }
    std::size_t size() const { return items_.size(); }

    // The end records, each with its values as given (a marker included).
    static std::string end_record(std::uint64_t count, std::uint64_t size, std::uint64_t offset,
                                  std::string_view comment = {}) {
        std::string out;
        u32(out, 0x06054b50);
        u16(out, 0);
        u16(out, 0);
        u16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xffff)));
        u16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xffff)));
        u32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xffffffff)));
        u32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, 0xffffffff)));
        u16(out, static_cast<std::uint16_t>(comment.size()));
        out += comment;
        return out;
    }
    static std::string zip64_end_record(std::uint64_t count, std::uint64_t size, std::uint64_t offset) {
        std::string out;
        u32(out, 0x06064b50);
        u64(out, 44);
        u16(out, 45);
        u16(out, 45);
        u32(out, 0);
        u32(out, 0);
        u64(out, count);
        u64(out, count);
        u64(out, size);
        u64(out, offset);
        return out;
    }
    static std::string zip64_locator(std::uint64_t record_at) {
        std::string out;
        u32(out, 0x07064b50);
        u32(out, 0);
        u64(out, record_at);
        u32(out, 1);
        return out;
    }

private:
    static void u16(std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xff));
        s.push_back(static_cast<char>(v >> 8));
    }
    static void u32(std::string& s, std::uint32_t v) {
        u16(s, static_cast<std::uint16_t>(v & 0xffff));
        u16(s, static_cast<std::uint16_t>(v >> 16));
    }
    static void u64(std::string& s, std::uint64_t v) {
        u32(s, static_cast<std::uint32_t>(v & 0xffffffff));
        u32(s, static_cast<std::uint32_t>(v >> 32));
    }
    std::vector<Item> items_;
};

// A raw deflate stream of `matches` * 258 + 1 zero bytes in about 13 bits per 258 bytes: one
// literal zero, then back-references of length 258 at distance 1, in one fixed-Huffman block.
std::string zero_bomb(std::uint64_t matches) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    auto put = [&](std::uint32_t value, int count) {  // LSB first
        acc |= value << bits;
        bits += count;
        while (bits >= 8) {
            out.push_back(static_cast<char>(acc & 0xff));
            acc >>= 8;
            bits -= 8;
        }
    };
    auto huffman = [&](std::uint32_t code, int count) {  // Huffman codes go most significant bit first
        for (int b = count - 1; b >= 0; --b) put((code >> b) & 1u, 1);
    };
    put(1, 1);  // final block
    put(1, 2);  // fixed Huffman codes
    huffman(0x30, 8);  // literal 0
    for (std::uint64_t i = 0; i < matches; ++i) {
        huffman(0xC5, 8);  // length code 285: 258 bytes
        huffman(0, 5);     // distance code 0: distance 1
    }
    huffman(0, 7);  // end of block
    if (bits > 0) out.push_back(static_cast<char>(acc & 0xff));
    return out;
}

struct Fixture {
    TempDir dir;
    fs::path zip = dir / "a.zip";
    fs::path dest = dir / "dest";
    Fixture() { fs::create_directory(dest); }
    auto extract(std::size_t entries = archive::default_entry_limit,
                 std::uint64_t bytes = archive::default_byte_limit) const {
        return archive::extract_within(zip, dest, policy, entries, bytes);
    }
    // Everything under the temporary folder except the archive: nothing may land outside dest.
    std::vector<std::string> outside() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path() != zip && e.path() != dest) found.push_back(e.path().filename().string());
        return found;
    }
    bool dest_empty() const { return fs::is_empty(dest); }
};

ArchiveError path_error(PathErrorKind kind) { return ArchiveError::from_path(paths::PathError::of(kind)); }

}  // namespace

TEST(ArchiveExtract, UnpacksFoldersAndFilesAndSkipsLooseTopFiles) {
    Fixture f;
    make_zip(f.zip, {{"Addon/", "", true},
                     {"Addon/Addon.toc", "## Title: A\n"},
                     {"Addon/Core/x.lua", "print(1)"},
                     {"readme.txt", "loose"},
                     {"Other/Other-Mainline.toc", std::string(100000, 'z')}},
             true);
    auto got = f.extract();
    ASSERT_TRUE(got) << static_cast<int>(got.error().kind);
    EXPECT_EQ(*got, (std::vector<std::string>{"Addon", "Other"}));
    EXPECT_EQ(veskarn_test::read_file(f.dest / "Addon" / "Core" / "x.lua"), "print(1)");
    EXPECT_EQ(fs::file_size(f.dest / "Other" / "Other-Mainline.toc"), 100000u);
    EXPECT_FALSE(fs::exists(f.dest / "readme.txt"));
    EXPECT_TRUE(f.outside().empty());
}

// The watcher sees each written file once, under the path it has below the destination, with
// exactly the bytes that landed on disk (an empty file and one of several chunks included).
TEST(ArchiveExtract, WatcherSeesTheBytesWritten) {
    struct Seen final : archive::Watcher {
        std::mutex mutex;
        std::map<std::string, std::string> files;
        struct One final : File {
            std::string* bytes_;
            explicit One(std::string* b) : bytes_(b) {}
            void bytes(std::string_view chunk) override { bytes_->append(chunk); }
        };
        std::unique_ptr<File> file(std::string_view path) override {
            std::lock_guard lock(mutex);
            auto [it, fresh] = files.emplace(std::string(path), "");
            EXPECT_TRUE(fresh) << path;
            return std::make_unique<One>(&it->second);
        }
    };
    Fixture f;
    std::string big(300'000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
    make_zip(f.zip, {{"Addon/", "", true},
                     {"Addon/Addon.toc", "## Title: A\n"},
                     {"Addon/Core/x.lua", big},
                     {"Addon/empty.lua", ""},
                     {"readme.txt", "loose"}},
             true);
    Seen seen;
    auto got = archive::extract_within(f.zip, f.dest, policy, 100, 1'000'000, &seen);
    ASSERT_TRUE(got) << static_cast<int>(got.error().kind);
    EXPECT_EQ(seen.files.size(), 3u);
    for (const auto& [path, bytes] : seen.files) EXPECT_EQ(veskarn_test::read_file(f.dest / path), bytes) << path;
    EXPECT_EQ(seen.files["Addon/Core/x.lua"], big);
    EXPECT_EQ(seen.files["Addon/empty.lua"], "");
}

// An archive of many files is unpacked on several threads: every file whole, each seen once by
// the watcher, and of two failing entries the one first in the archive is the failure reported,
// however the threads met them.
TEST(ArchiveExtract, ManyFilesAndTheFirstFailureInOrder) {
    auto items = [](bool bad_crc) {
        std::vector<CraftedZip::Item> out{CraftedZip::stored("Many/Many.toc", "## Title: M\n")};
        for (int i = 1; i < 24; ++i) {
            std::string data(20'000 + i * 977, static_cast<char>('a' + i));
            out.push_back(CraftedZip::stored("Many/" + std::string(i % 2 ? "odd/" : "") + "f" + std::to_string(i) + ".lua", data));
        }
        if (bad_crc) out[6].crc ^= 1;
        return out;
    };
    {
        Fixture f;
        CraftedZip z;
        for (auto& i : items(false)) z.add(i);
        write_file(f.zip, z.bytes());
        struct Count final : archive::Watcher {
            std::mutex mutex;
            std::map<std::string, std::size_t> sizes;
            struct One final : File {
                Count& all;
                std::string path;
                std::size_t size = 0;
                One(Count& a, std::string_view p) : all(a), path(p) {}
                ~One() override {
                    std::lock_guard lock(all.mutex);
                    EXPECT_TRUE(all.sizes.emplace(path, size).second) << path;
                }
                void bytes(std::string_view chunk) override { size += chunk.size(); }
            };
            std::unique_ptr<File> file(std::string_view path) override { return std::make_unique<One>(*this, path); }
        } seen;
        auto got = archive::extract_within(f.zip, f.dest, policy, 100, 10'000'000, &seen);
        ASSERT_TRUE(got);
        EXPECT_EQ(seen.sizes.size(), 24u);
        for (const auto& i : items(false)) {
            const std::string path = i.name;
            EXPECT_EQ(veskarn_test::read_file(f.dest / path), i.compressed) << path;
            EXPECT_EQ(seen.sizes[path], i.compressed.size()) << path;
        }
    }
    for (int round = 0; round < 10; ++round) {
        for (const bool bad_crc : {true, false}) {
            Fixture f;
            CraftedZip z;
            for (auto& i : items(bad_crc)) z.add(i);
            write_file(f.zip, z.bytes());
            // A link where the seventeenth file goes.
            fs::create_directories(f.dest / "Many/odd");
            fs::create_symlink(f.dir / "elsewhere", f.dest / "Many/odd/f17.lua");
            auto got = f.extract();
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), bad_crc ? ArchiveError::of(ArchiveError::Kind::Unreadable)
                                           : path_error(PathErrorKind::LinkOnPath))
                << "round " << round;
            EXPECT_FALSE(fs::exists(f.dir / "elsewhere"));
        }
    }
}

TEST(ArchiveExtract, RefusedEntriesStopBeforeAnythingIsWritten) {
    const std::string toc = "Addon/Addon.toc";
    const struct {
        const char* name;
        std::vector<Entry> entries;
        ArchiveError expected;
    } cases[] = {
        {"parent segment", {{toc, "t"}, {"../x", "evil"}}, path_error(PathErrorKind::ParentSegment)},
        {"parent inside", {{toc, "t"}, {"Addon/../../x", "evil"}}, path_error(PathErrorKind::ParentSegment)},
        {"absolute", {{toc, "t"}, {"/tmp/veskarn-absolute-entry", "evil"}}, path_error(PathErrorKind::Absolute)},
        {"backslashes", {{toc, "t"}, {"Addon\\..\\..\\x", "evil"}},
         ArchiveError::from_path(paths::PathError::policy_refused("macOS", "a name holds a character Windows forbids"))},
        {"folder ending in a backslash", {{toc, "t"}, {"Addon\\", "", true}},
         ArchiveError::from_path(paths::PathError::policy_refused("macOS", "a name holds a character Windows forbids"))},
        {"colon", {{toc, "t"}, {"Addon/a:b", "x"}},
         ArchiveError::from_path(paths::PathError::policy_refused("macOS", "a name holds a character Windows forbids"))},
        {"symbolic link", {{toc, "t"}, {"Addon/link", "../../outside", false, 0120777}},
         path_error(PathErrorKind::LinkEntry)},
        {"case-only clash", {{toc, "t"}, {"Addon/a.lua", "1"}, {"ADDON/b.lua", "2"}}, path_error(PathErrorKind::SameFile)},
        {"file and folder of one name", {{toc, "t"}, {"Addon/x", "1"}, {"Addon/X/y", "2"}},
         path_error(PathErrorKind::SameFile)},
        {"name not UTF-8", {{toc, "t"}, {"Addon/\xff.lua", "1"}}, path_error(PathErrorKind::NameNotUtf8)},
    };
    for (const auto& c : cases) {
        Fixture f;
        make_zip(f.zip, c.entries);
        auto got = f.extract();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.expected) << c.name;
        EXPECT_TRUE(f.dest_empty()) << c.name;
        EXPECT_TRUE(f.outside().empty()) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/veskarn-absolute-entry"));
    }
}

// A name with a NUL in it would be handed on changed (libzip reads the NUL as a space, a reader
// stopping at it keeps what comes before), so an entry could land under another name, or two in one
// file; a Unicode path field, which readers may take as the name, is held to the same.
TEST(ArchiveExtract, ANulInANameIsRefusedBeforeAnythingIsWritten) {
    using Item = CraftedZip::Item;
    auto unicode = [](std::string header_name, std::string_view path, std::string data) {
        Item item = CraftedZip::stored(header_name, std::move(data));
        item.extra = CraftedZip::unicode_path(header_name, path);
        return item;
    };
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::vector<Item> items;
    } cases[] = {
        {"in the name", {CraftedZip::stored("Addon/a\0b.lua"s, "1"), CraftedZip::stored("Addon/a\0c.lua"s, "2")}},
        {"in a Unicode path field", {unicode("Addon/axb.lua", "Addon/a\0b.lua"s, "1"), unicode("Addon/axc.lua", "Addon/a\0c.lua"s, "2")}},
        {"in a folder's name", {CraftedZip::stored("Addon/x\0/"s, "")}},
    };
    for (const auto& c : cases) {
        Fixture f;
        CraftedZip z;
        z.add(CraftedZip::stored("Addon/Addon.toc", "## Title: A\n"));
        for (const auto& item : c.items) z.add(item);
        write_file(f.zip, z.bytes());
        auto got = f.extract();
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), path_error(PathErrorKind::NulByte)) << c.what;
        EXPECT_TRUE(f.dest_empty()) << c.what;
    }
    // A Unicode path field without one is read as before.
    Fixture f;
    CraftedZip z;
    z.add(CraftedZip::stored("Addon/Addon.toc", "## Title: A\n"));
    z.add(unicode("Addon/x.lua", "Addon/\xc3\xa9.lua", "1"));
    write_file(f.zip, z.bytes());
    ASSERT_TRUE(f.extract());
    EXPECT_EQ(veskarn_test::read_file(f.dest / "Addon/\xc3\xa9.lua"), "1");
}

// However small the archive, no path goes deeper than the bound: what is unpacked can always be
// walked and removed again, with a descriptor limit as low as the system's default.
TEST(ArchiveExtract, PathsNestedPastTheBoundAreRefused) {
    auto nested = [](std::size_t names, std::string_view last) {
        std::string path = "Addon/";
        for (std::size_t i = 2; i < names; ++i) path += "d/";
        return path + std::string(last);
    };
    const std::string toc = "Addon/Addon.toc";
    const struct {
        const char* what;
        std::vector<Entry> entries;
        bool accepted;
    } cases[] = {
        {"a file at the bound", {{toc, "t"}, {nested(archive::max_path_depth, "x.lua"), "x"}}, true},
        {"a folder at the bound", {{toc, "t"}, {nested(archive::max_path_depth, "e/"), "", true}}, true},
        {"a file one deeper", {{toc, "t"}, {nested(archive::max_path_depth + 1, "x.lua"), "x"}}, false},
        {"a folder one deeper", {{toc, "t"}, {nested(archive::max_path_depth + 1, "e/"), "", true}}, false},
        {"2,000 folders deep", {{toc, "t"}, {nested(2'000, "x.lua"), "x"}}, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        make_zip(f.zip, c.entries, true);
        auto got = f.extract();
        if (c.accepted) {
            EXPECT_TRUE(got) << c.what;
            continue;
        }
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), path_error(PathErrorKind::TooDeep)) << c.what;
        EXPECT_TRUE(f.dest_empty()) << c.what;
        EXPECT_TRUE(f.outside().empty()) << c.what;
    }
}

TEST(ArchiveExtract, EncryptedEntryRefusedInTheListing) {
    Fixture f;
    CraftedZip z;
    z.add(CraftedZip::stored("Addon/Addon.toc", "## Title: A\n"));
    auto secret = CraftedZip::stored("Addon/secret.lua", "scrambled");
    secret.flags = 1;  // traditional PKWARE encryption
    z.add(secret);
    write_file(f.zip, z.bytes());
    auto got = f.extract();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ArchiveError::of(ArchiveError::Kind::Encrypted));
    EXPECT_TRUE(f.dest_empty());
}

TEST(ArchiveExtract, CrcMismatchIsUnreadable) {
    Fixture f;
    CraftedZip z;
    z.add(CraftedZip::stored("Addon/Addon.toc", "## Title: A\n"));
    auto bad = CraftedZip::stored("Addon/x.lua", "print('hello')");
    bad.crc ^= 1;
    z.add(bad);
    write_file(f.zip, z.bytes());
    auto got = f.extract();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ArchiveError::of(ArchiveError::Kind::Unreadable));
}

TEST(ArchiveExtract, BombDeclaredSmallStopsAtItsDeclaredSize) {
    Fixture f;
    // 1 GiB and 255 bytes of zeros, declared as 100 bytes.
    const std::uint64_t matches = (archive::default_byte_limit / 258) + 1;
    CraftedZip z;
    z.add(CraftedZip::stored("Bomb/Bomb.toc", "## Title: B\n"));
    CraftedZip::Item bomb{"Bomb/zeros.bin", zero_bomb(matches), 8, 0, 100, 0, {}};
    z.add(bomb);
    write_file(f.zip, z.bytes());
    auto got = f.extract();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ArchiveError::of(ArchiveError::Kind::LongerThanDeclared));
    EXPECT_LE(fs::file_size(f.dest / "Bomb" / "zeros.bin"), 100u);
    fs::remove_all(f.dest);  // the caller can always discard the staging folder
    EXPECT_FALSE(fs::exists(f.dest));
}

TEST(ArchiveExtract, EntryLimitCountsEveryEntry) {
    // Loose top-level files count as entries but are never written, which keeps this cheap.
    auto entries_of = [](std::size_t count) {
        std::vector<Entry> e{{"Addon/Addon.toc", "t"}};
        for (std::size_t i = 1; i < count; ++i) e.push_back({"loose" + std::to_string(i), ""});
        return e;
    };
    {
        Fixture f;
        make_zip(f.zip, entries_of(20'000));
        auto got = f.extract();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (std::vector<std::string>{"Addon"}));
    }
    {
        Fixture f;
        make_zip(f.zip, entries_of(20'001));
        auto got = f.extract();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), path_error(PathErrorKind::TooManyEntries));
        EXPECT_TRUE(f.dest_empty());
    }
}

TEST(ArchiveExtract, ByteLimitOnBytesProducedLeavesEarlierFiles) {
    const std::vector<Entry> exact{{"A/A.toc", std::string(400, 't')},
                                   {"A/b.lua", std::string(600, 'b')},
                                   {"loose.txt", std::string(5000, 'x')}};
    {
        Fixture f;
        make_zip(f.zip, exact, true);
        EXPECT_TRUE(f.extract(100, 1000));
    }
    {
        Fixture f;
        auto over = exact;
        over[1].data.push_back('b');
        make_zip(f.zip, over, true);
        auto got = f.extract(100, 1000);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), path_error(PathErrorKind::TooManyBytes));
        EXPECT_EQ(fs::file_size(f.dest / "A" / "A.toc"), 400u);
    }
}

TEST(ArchiveExtract, TopFoldersWithoutTheirTocs) {
    Fixture f;
    make_zip(f.zip, {{"Zed/Zed.toc", "t"}, {"Beta/Other.toc", "t"}, {"Alpha/", "", true}, {"Alpha/x.lua", "x"}});
    auto got = f.extract();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ArchiveError::no_toc("Alpha"));
    EXPECT_TRUE(fs::exists(f.dest / "Zed" / "Zed.toc"));  // written before the toc test
}

TEST(ArchiveExtract, NoFolderNotZipAndMissing) {
    {
        Fixture f;
        make_zip(f.zip, {{"a.txt", "x"}, {"b.txt", "y"}});
        EXPECT_EQ(f.extract().error(), ArchiveError::of(ArchiveError::Kind::NoFolder));
    }
    {
        Fixture f;
        write_file(f.zip, CraftedZip().bytes());  // no entries at all
        EXPECT_EQ(f.extract().error(), ArchiveError::of(ArchiveError::Kind::NoFolder));
    }
    {
        Fixture f;
        write_file(f.zip, "not a zip archive at all");
        EXPECT_EQ(f.extract().error(), ArchiveError::of(ArchiveError::Kind::Unreadable));
    }
    {
        Fixture f;
        ASSERT_EQ(::mkfifo(f.zip.c_str(), 0600), 0);  // returns at once instead of waiting for a writer
        EXPECT_EQ(f.extract().error(), ArchiveError::of(ArchiveError::Kind::Unreadable));
    }
    {
        Fixture f;
        fs::remove(f.zip);
        auto got = f.extract();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ArchiveError::Kind::IoCause);
        EXPECT_EQ(got.error().failure.cause, veskarn_core::install::Cause::missing);
    }
}

TEST(ArchiveExtract, LinksAlreadyInTheDestinationAreNeverFollowed) {
    Fixture f;
    fs::create_directory(f.dir / "outside");
    fs::create_directory_symlink(f.dir / "outside", f.dest / "Addon");
    make_zip(f.zip, {{"Addon/Addon.toc", "t"}});
    auto got = f.extract();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), path_error(PathErrorKind::LinkOnPath));
    EXPECT_TRUE(fs::is_empty(f.dir / "outside"));

    Fixture g;
    fs::create_directory(g.dest / "Addon");
    write_file(g.dir / "target", "keep");
    fs::create_symlink(g.dir / "target", g.dest / "Addon" / "Addon.toc");
    make_zip(g.zip, {{"Addon/Addon.toc", "overwrite"}});
    auto again = g.extract();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), path_error(PathErrorKind::LinkOnPath));
    EXPECT_EQ(veskarn_test::read_file(g.dir / "target"), "keep");
}

namespace {

using namespace std::string_literals;

// The raw names libzip lists for an archive: the names it would extract. Empty when it cannot
// open the archive.
std::vector<std::string> libzip_names(const fs::path& zip) {
    int error = 0;
    zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &error);
    if (!z) return {};
    std::vector<std::string> out;
    for (zip_int64_t i = 0, n = zip_get_num_entries(z, 0); i < n; ++i)
        if (const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)) out.emplace_back(name);
    zip_discard(z);
    return out;
}

// What libzip makes of the entry name "Addon/core.lua\0.bak".
const std::string nul_as_libzip_writes_it = "Addon/core.lua .bak";

// Two central directories of one size over the same local entries: the first names the last
// entry with a NUL, the second with "_" in its place. Each hostile shape below puts both in one
// archive so that a reader that settles on the wrong one sees only harmless names.
struct TwoDirectories {
    std::string locals, with_nul, without;
    TwoDirectories() {
        CraftedZip hostile, harmless;
        // Empty files: what is unpacked again and again frees no blocks.
        hostile.add(CraftedZip::stored("Addon/Addon.toc", ""));
        harmless.add(CraftedZip::stored("Addon/Addon.toc", ""));
        hostile.add(CraftedZip::stored("Addon/core.lua\0.bak"s, ""));
        harmless.add(CraftedZip::stored("Addon/core.lua_.bak", ""));
        locals = hostile.locals();
        with_nul = hostile.central();
        without = harmless.central();
    }
    std::uint64_t at() const { return locals.size(); }  // where a directory after the locals starts
    std::uint64_t size() const { return with_nul.size(); }
};

struct Shape {
    const char* what;
    std::string bytes;
    ArchiveError expected;
};

std::vector<Shape> hostile_shapes() {
    using Z = CraftedZip;
    const TwoDirectories d;
    const auto L = d.locals, A = d.with_nul, B = d.without;
    const auto unreadable = ArchiveError::of(ArchiveError::Kind::Unreadable);
    const auto nul = path_error(PathErrorKind::NulByte);
    const std::uint64_t a = d.at(), b = d.at() + d.size(), n = 2, size = d.size();
    return {
        {"plain", L + A + Z::end_record(n, size, a), nul},
        {"in a Zip64 archive", L + A + Z::zip64_end_record(n, size, a) + Z::zip64_locator(b) + Z::end_record(n, 0xffffffff, 0xffffffff), nul},
        // libzip follows the locator; the end record's own values, not markers, name the other one.
        {"behind a Zip64 locator",
         L + A + B + Z::zip64_end_record(n, size, a) + Z::zip64_locator(b + size) + Z::end_record(n, size, b), unreadable},
        // libzip reads both end records and keeps the first; the last reaches the end of the file.
        {"behind a second end record", L + A + Z::end_record(n, size, a) + B + Z::end_record(n, size, b + 22), unreadable},
        {"behind an end record in the comment of another",
         L + A + Z::end_record(n, size, a, B + Z::end_record(n, size, b + 22)), unreadable},
        // A directory that stops short of its end record, with room for another one in between.
        {"before a gap", L + A + B + Z::end_record(n, size, a), unreadable},
    };
}

}  // namespace

// The NUL refusal holds for the directory libzip lists, however the archive's tail is laid out:
// each shape is checked against libzip itself to show it would extract the renamed entry.
TEST(ArchiveExtract, TheNulRefusalHoldsForTheDirectoryLibzipReads) {
    // Each shape as it is and padded as a zip written to a pipe is: libzip reads past neither.
    for (const std::string& padding : {std::string(), std::string(82, '\0')})
        for (const auto& shape : hostile_shapes()) {
            const std::string what = shape.what + std::string(padding.empty() ? "" : ", padded");
            Fixture f;
            write_file(f.zip, shape.bytes + padding);
            const auto listed = libzip_names(f.zip);
            EXPECT_NE(std::find(listed.begin(), listed.end(), nul_as_libzip_writes_it), listed.end())
                << what << ": libzip would not extract the renamed entry, so the case shows nothing";
            auto got = f.extract();
            EXPECT_FALSE(got) << what << ": unpacked";
            if (!got) {
                EXPECT_EQ(got.error(), shape.expected) << what;
            }
            EXPECT_TRUE(f.dest_empty()) << what;
        }
}

// Archives as writers make them still unpack: libzip's, with and without a comment, and Zip64
// archives in the two forms writers give their 32-bit values (markers, or the same values).
TEST(ArchiveExtract, OrdinaryArchivesStillUnpack) {
    using Z = CraftedZip;
    CraftedZip z;
    z.add(Z::stored("Addon/Addon.toc", "## Title: A\n"));
    z.add(Z::stored("Addon/core.lua", "print(1)"));
    const std::string L = z.locals(), A = z.central();
    const std::uint64_t a = L.size(), size = A.size(), end64 = a + size, n = z.size();
    const struct {
        const char* what;
        std::string bytes;  // empty: libzip writes it
        std::string comment;
    } cases[] = {
        {"libzip", {}, {}},
        {"libzip with a comment", {}, "made for a test"},
        {"Zip64 with markers", L + A + Z::zip64_end_record(n, size, a) + Z::zip64_locator(end64) + Z::end_record(0xffff, 0xffffffff, 0xffffffff), {}},
        {"Zip64 with the same values", L + A + Z::zip64_end_record(n, size, a) + Z::zip64_locator(end64) + Z::end_record(n, size, a), {}},
        {"Zip64 with a comment", L + A + Z::zip64_end_record(n, size, a) + Z::zip64_locator(end64) + Z::end_record(n, size, 0xffffffff, "PK\x05\x06 in a comment"), {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.bytes.empty()) {
            make_zip(f.zip, {{"Addon/Addon.toc", "## Title: A\n"}, {"Addon/core.lua", "print(1)"}}, true);
            if (!c.comment.empty()) {
                int error = 0;
                zip_t* again = zip_open(f.zip.c_str(), 0, &error);
                ASSERT_NE(again, nullptr);
                ASSERT_EQ(zip_set_archive_comment(again, c.comment.data(), static_cast<zip_uint16_t>(c.comment.size())), 0);
                ASSERT_EQ(zip_close(again), 0);
            }
        } else {
            write_file(f.zip, c.bytes);
        }
        ASSERT_EQ(libzip_names(f.zip).size(), 2u) << c.what;
        auto got = f.extract();
        ASSERT_TRUE(got) << c.what << ": " << static_cast<int>(got.error().kind);
        EXPECT_EQ(veskarn_test::read_file(f.dest / "Addon/core.lua"), "print(1)") << c.what;
    }
}

// Archives made by Info-ZIP's `zip`, plain, Zip64 (forced) and with a comment, unpack as they are.
TEST(ArchiveExtract, ArchivesMadeByZipUnpack) {
    const fs::path zip_program = "/usr/bin/zip";
    if (!fs::exists(zip_program)) GTEST_SKIP() << "Info-ZIP's zip is not installed (Debian package zip)";
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string comment;  // set afterwards in the end record, as `zip -z` does
    } cases[] = {
        {"plain", {}, {}},
        {"Zip64", {"-fz"}, {}},
        {"with a comment", {}, "a comment"},
        {"Zip64 with a comment", {"-fz"}, "a comment"},
    };
    for (const auto& c : cases) {
        Fixture f;
        const fs::path source = f.dir / "source";
        write_file(source / "Addon/Addon.toc", "## Title: A\n");
        write_file(source / "Addon/Core/core.lua", std::string(5'000, 'x'));
        std::vector<std::string> args{"/usr/bin/env", "-C", source.string(), zip_program.string(), "-q", "-r"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {f.zip.string(), "Addon"});
        veskarn_test::Child zip(args);
        ASSERT_GT(zip.pid, 0) << c.what;
        ASSERT_EQ(zip.wait(), 0) << c.what;
        if (!c.comment.empty()) {
            std::string bytes = veskarn_test::read_file(f.zip);
            ASSERT_EQ(bytes.substr(bytes.size() - 22, 4), "PK\x05\x06") << c.what;
            bytes[bytes.size() - 2] = static_cast<char>(c.comment.size());
            write_file(f.zip, bytes + c.comment);
        }
        ASSERT_EQ(libzip_names(f.zip).size(), 4u) << c.what;
        auto got = f.extract();
        ASSERT_TRUE(got) << c.what << ": " << static_cast<int>(got.error().kind);
        EXPECT_EQ(veskarn_test::read_file(f.dest / "Addon/Core/core.lua"), std::string(5'000, 'x')) << c.what;
    }
}

// An archive with bytes after its end record (and after its comment) unpacks as libzip reads it:
// bsdtar writing a zip to a pipe pads it to a whole block of 10,240 bytes. A comment longer than
// what follows the end record is still no archive, for libzip as here.
TEST(ArchiveExtract, BytesAfterTheEndRecordAreLeftAsLibzipLeavesThem) {
    using Z = CraftedZip;
    CraftedZip z;
    z.add(Z::stored("Addon/Addon.toc", "## Title: A\n"));
    z.add(Z::stored("Addon/core.lua", "print(1)"));
    const std::string L = z.locals(), A = z.central();
    const std::uint64_t a = L.size(), size = A.size(), end64 = a + size, n = z.size();
    const std::string zeros(82, '\0');
    const std::string plain = L + A + Z::end_record(n, size, a);
    const struct {
        const char* what;
        std::string bytes;   // empty: made by bsdtar
        std::size_t listed;  // the entries libzip lists; none when it cannot read the archive
    } cases[] = {
        {"bsdtar to a pipe", {}, 3},  // the folder's own entry too
        {"82 zero bytes", plain + zeros, 2},
        {"other bytes", plain + "written after the archive", 2},
        {"a comment, then zero bytes", L + A + Z::end_record(n, size, a, "a comment") + zeros, 2},
        {"Zip64, then zero bytes",
         L + A + Z::zip64_end_record(n, size, a) + Z::zip64_locator(end64) +
             Z::end_record(0xffff, 0xffffffff, 0xffffffff) + zeros,
         2},
        {"a comment past the end", L + A + Z::end_record(n, size, a, "a comment").substr(0, 22 + 4), 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.bytes.empty()) {
            const fs::path bsdtar = "/usr/bin/bsdtar";
            if (!fs::exists(bsdtar)) {
                ADD_FAILURE() << c.what << ": bsdtar is not installed (Debian package libarchive-tools)";
                continue;
            }
            write_file(f.dir / "source/Addon/Addon.toc", "## Title: A\n");
            write_file(f.dir / "source/Addon/core.lua", "print(1)");
            veskarn_test::Child tar(
                {bsdtar.string(), "--format", "zip", "-cf", "-", "-C", (f.dir / "source").string(), "Addon"});
            ASSERT_GT(tar.pid, 0);
            std::string bytes;
            char buffer[4096];
            for (ssize_t got; (got = ::read(tar.out, buffer, sizeof buffer)) != 0;) {
                if (got < 0 && errno == EINTR) continue;
                ASSERT_GT(got, 0);
                bytes.append(buffer, static_cast<std::size_t>(got));
            }
            ASSERT_EQ(tar.wait(), 0);
            ASSERT_EQ(bytes.size() % 10'240, 0u) << "not padded to a block: the case shows nothing";
            ASSERT_NE(bytes.rfind("PK\x05\x06"), bytes.size() - 22) << "nothing after the end record";
            write_file(f.zip, bytes);
        } else {
            write_file(f.zip, c.bytes);
        }
        ASSERT_EQ(libzip_names(f.zip).size(), c.listed) << c.what;
        auto got = f.extract();
        if (c.listed == 0) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), ArchiveError::of(ArchiveError::Kind::Unreadable)) << c.what;
            EXPECT_TRUE(f.dest_empty()) << c.what;
            continue;
        }
        ASSERT_TRUE(got) << c.what << ": " << static_cast<int>(got.error().kind);
        EXPECT_EQ(*got, std::vector<std::string>{"Addon"}) << c.what;
        EXPECT_EQ(veskarn_test::read_file(f.dest / "Addon/core.lua"), "print(1)") << c.what;
    }
}

// Every truncation and a few changes of each byte after the local entries of the hostile shapes
// (directories and end records): whatever the reader makes of the damage, it never unpacks an
// archive in which libzip lists a renamed name (the fixtures' names hold no space, so a space is
// a NUL that libzip turned into one).
TEST(ArchiveExtract, DamagedTailsNeverUnpackARenamedEntry) {
    Fixture f;
    // The archive is rewritten in place and never emptied, and what is unpacked is left to be
    // unpacked over: freeing blocks costs a device discard on some file systems, thousands of
    // times over. What an earlier round left in the destination cannot hide a renamed entry.
    write_file(f.zip, "");
    const int zip = ::open(f.zip.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(zip, 0);
    std::size_t tried = 0, unpacked = 0;
    for (const auto& shape : hostile_shapes()) {
        auto attempt = [&](const std::string& bytes, std::size_t at, const char* how) {
            ASSERT_EQ(::pwrite(zip, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
            ASSERT_EQ(::ftruncate(zip, static_cast<off_t>(bytes.size())), 0);
            ++tried;
            if (!f.extract()) return;
            ++unpacked;
            for (const auto& name : libzip_names(f.zip))
                EXPECT_EQ(name.find(' '), std::string::npos)
                    << shape.what << ", " << how << " at " << at << ": unpacked while libzip lists " << name;
        };
        for (std::size_t at = TwoDirectories().at(); at < shape.bytes.size(); ++at) {
            attempt(shape.bytes.substr(0, at), at, "cut");
            const auto original = static_cast<unsigned char>(shape.bytes[at]);
            for (const unsigned char changed : {0x00, 0xff, original ^ 0x01, original ^ 0x80}) {
                std::string bytes = shape.bytes;
                bytes[at] = static_cast<char>(changed);
                attempt(bytes, at, "changed");
            }
        }
    }
    ::close(zip);
    // Some damage leaves an archive the reader takes (the harmless directory alone): the check
    // above has met both answers.
    EXPECT_GT(unpacked, 0u) << "of " << tried;
    EXPECT_LT(unpacked, tried);
}
