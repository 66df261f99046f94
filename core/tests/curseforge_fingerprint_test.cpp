#include "curseforge.hpp"
#include "game.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace cf = veskarn_core::curseforge;
namespace fs = std::filesystem;
using veskarn_test::TempDir;
using veskarn_test::write_file;

namespace {

std::vector<std::string> names_of(const cf::Counted& counted) {
    std::vector<std::string> out;
    for (const auto& [name, path] : counted) out.push_back(name);
    return out;
}

TEST(FileHash, PublishedVectors) {
    EXPECT_EQ(cf::file_hash("abc"), 1621425345u);
    EXPECT_EQ(cf::file_hash(" a\tb\r\nc \n"), 1621425345u);
    EXPECT_EQ(cf::file_hash(""), 1540447798u);
    EXPECT_EQ(cf::file_hash(" \t\r\n"), 1540447798u);
    // Form feed is not ignored.
    EXPECT_NE(cf::file_hash("a\fbc"), 1621425345u);
    const std::uint32_t one = cf::file_hash("abc");
    EXPECT_EQ(cf::combine(std::span(&one, 1)), 911833256u);
    EXPECT_EQ(cf::combine({}), 1540447798u);
    // The order of the file hashes does not matter.
    const std::uint32_t ab[] = {7, 1234567}, ba[] = {1234567, 7};
    EXPECT_EQ(cf::combine(ab), cf::combine(ba));
    EXPECT_EQ(cf::combine(ab), cf::file_hash("71234567"));
}

TEST(FileHash, EveryTailLength) {
    // Blocks of four and tails of one to three bytes give different hashes, and white space in
    // any position is the same as none.
    std::vector<std::uint32_t> seen;
    for (std::string s : {"a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg", "abcdefgh"}) {
        std::string spaced;
        for (char c : s) (spaced += ' ') += c;
        EXPECT_EQ(cf::file_hash(s), cf::file_hash(spaced)) << s;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), cf::file_hash(s)), 0) << s;
        seen.push_back(cf::file_hash(s));
    }
}

// The published MurmurHash2 over the bytes without TAB, LF, CR and space, one byte at a time:
// file_hash's vector path and its portable one must agree with it for every length and
// white-space pattern.
std::uint32_t reference_hash(std::string_view bytes) {
    std::string kept;
    for (char c : bytes)
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ') kept += c;
    const std::uint32_t m = 0x5bd1e995;
    std::uint32_t h = 1u ^ static_cast<std::uint32_t>(kept.size());
    std::size_t i = 0;
    for (; i + 4 <= kept.size(); i += 4) {
        std::uint32_t k = 0;
        for (int b = 3; b >= 0; --b) k = (k << 8) | static_cast<unsigned char>(kept[i + b]);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
    }
    switch (kept.size() - i) {
        case 3: h ^= static_cast<std::uint32_t>(static_cast<unsigned char>(kept[i + 2])) << 16; [[fallthrough]];
        case 2: h ^= static_cast<std::uint32_t>(static_cast<unsigned char>(kept[i + 1])) << 8; [[fallthrough]];
        case 1:
            h ^= static_cast<unsigned char>(kept[i]);
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

TEST(FileHash, AgreesWithTheByteByByteHash) {
    std::mt19937 rng(5);
    const char alphabet[] = {' ', '\t', '\n', '\r', '\f', 'a', 'Z', '0', '\x80', '\xff', '='};
    for (std::size_t length = 0; length < 300; ++length) {
        for (int density = 0; density < 3; ++density) {
            std::string s(length, 'x');
            for (char& c : s) c = (rng() % 3 < static_cast<unsigned>(density)) ? alphabet[rng() % 4] : alphabet[rng() % 11];
            ASSERT_EQ(cf::file_hash(s), reference_hash(s)) << length << " " << density;
            ASSERT_EQ(cf::detail::file_hash_portable(s), reference_hash(s)) << length << " " << density;
        }
    }
    // Long texts: many vector blocks, their tail inside and outside a word.
    for (std::size_t length : {8191u, 8192u, 8193u, 8194u, 8195u, 8196u, 16387u, 40'001u}) {
        for (int density = 0; density < 3; ++density) {
            std::string s(length, 'x');
            for (char& c : s) c = (rng() % 3 < static_cast<unsigned>(density)) ? alphabet[rng() % 4] : alphabet[rng() % 11];
            ASSERT_EQ(cf::file_hash(s), reference_hash(s)) << length << " " << density;
            ASSERT_EQ(cf::detail::file_hash_portable(s), reference_hash(s)) << length << " " << density;
        }
    }
}

TEST(TocIncludes, LinesThatCount) {
    const std::string toc =
        "## Interface: 110000\r\n"
        "## Title: Demo\n"
        "# comment.lua\n"
        "  Core.lua  \r\n"
        "Libs\\LibStub\\LibStub.lua\n"
        "UI.XML # trailing comment\n"
        "..\\Other\\Evil.lua\n"
        "a.lua\n"       // only 5 bytes: counts
        ".lua\n"        // 4 bytes: does not
        "readme.txt\n"
        "Last.lua";
    EXPECT_EQ(cf::toc_includes(toc),
              (std::vector<std::string>{"Core.lua", "Libs\\LibStub\\LibStub.lua", "UI.XML", "a.lua", "Last.lua"}));
}

TEST(XmlIncludes, ElementsAndComments) {
    struct Case {
        const char* xml;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"<Ui><Script file=\"a.lua\"/>\n<Include file='b.xml' /></Ui>", {"a.lua", "b.xml"}},
        // The closing quote is the last fitting one of the line, as the catalog's own reading has it.
        {R"(<Ui><Script file="a.lua"/><Include file='b.xml' /></Ui>)", {"a.lua\"/><Include file='b.xml"}},
        {"<SCRIPT\tFILE=\"Up.lua\"\n   />", {"Up.lua"}},
        {R"(<Script file = "spaced.lua"/>)", {}},
        {R"(<Script file="..\up.lua"/>)", {}},
        {R"(<Script file="dots..lua"/>)", {}},  // ".." followed by another byte of the value
        {R"(<Script file="end.."/>)", {"end.."}},
        {R"(<!-- <Script file="hidden.lua"/> --><Script file="shown.lua"/>)", {"shown.lua"}},
        {R"(<Script file="before.lua"/><!-- <Script file="never.lua"/>)", {"before.lua"}},
        {R"(<!-- unterminated <Script file="x.lua"/>)", {}},
        {R"(<Script file="it's.lua"/>)", {"it's.lua"}},  // quotes of either kind inside the value
        {R"(<Scripts file="no.lua"/>)", {}},
        {R"(<Script file="open.lua">)", {}},
        {R"(<Script file=""/>)", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cf::xml_includes(c.xml), c.want) << c.xml;
}

// A folder shaped like a real add-on: tocs for several flavours, a toc line with backslashes in
// another letter case, an XML include chain with a cycle, a top-level bindings file, files that
// nothing names, a climbing include and a symbolic link.
class AddOnFolder : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(addons / "Demo/Demo.toc", "## Title: Demo\nLibs\\LibStub\\LibStub.lua\n./Core.lua\nUI.xml\n"
                                               "Missing.lua\n..\\Other\\Other.lua\n");
        write_file(addons / "Demo/Demo_Vanilla.toc", "Vanilla.lua\n");
        write_file(addons / "Demo/Demo-Cata.toc", "Core.lua\n");
        write_file(addons / "Demo/DemoX.toc", "NotMine.lua\n");
        write_file(addons / "Demo/Sub/Deep.toc", "Deep.lua\n");
        write_file(addons / "Demo/libs/libstub/LibStub.lua", "LibStub = {}\n");
        write_file(addons / "Demo/Core.lua", "print('core')\n");
        write_file(addons / "Demo/Vanilla.lua", "print('vanilla')\n");
        write_file(addons / "Demo/NotMine.lua", "print('x')\n");
        write_file(addons / "Demo/Deep.lua", "print('deep')\n");
        write_file(addons / "Demo/UI.xml", "<Ui><Include file=\"Frames\\Frames.xml\"/>\n<Script file='UI.lua' /></Ui>");
        write_file(addons / "Demo/UI.lua", "ui()\n");
        write_file(addons / "Demo/Frames/Frames.xml", R"(<Ui><Script file="Frames.lua"/><Include file="..\UI.xml"/>
            <Include file="Loop.xml"/></Ui>)");
        write_file(addons / "Demo/Frames/Loop.xml", R"(<Ui><Include file="Frames.xml"/></Ui>)");
        write_file(addons / "Demo/Frames/Frames.lua", "frames()\n");
        write_file(addons / "Demo/Bindings.xml", "<Bindings/>\n");
        write_file(addons / "Demo/Unused.lua", "unused()\n");
        write_file(addons / "Other/Other.lua", "other()\n");
        write_file(dir / "outside.lua", "outside()\n");
        fs::create_symlink(dir / "outside.lua", addons / "Demo/Linked.lua");
        std::ofstream(addons / "Demo/Demo.toc", std::ios::app) << "Linked.lua\n";
    }

    std::uint32_t expected() const {
        std::vector<std::uint32_t> hashes;
        for (const char* f : {"Bindings.xml", "Core.lua", "Demo-Cata.toc", "Demo.toc", "Demo_Vanilla.toc",
                              "Frames/Frames.lua", "Frames/Frames.xml", "Frames/Loop.xml", "libs/libstub/LibStub.lua",
                              "UI.lua", "UI.xml", "Vanilla.lua"})
            hashes.push_back(cf::file_hash(veskarn_test::read_file(addons / "Demo" / f)));
        return cf::combine(hashes);
    }

    TempDir dir;
    fs::path addons = dir / "AddOns";
};

TEST_F(AddOnFolder, CountsWhatTheGameLoads) {
    auto counted = cf::files_loaded_by(addons, "Demo", veskarn_core::game::own_toc);
    ASSERT_TRUE(counted);
    EXPECT_EQ(names_of(*counted),
              (std::vector<std::string>{"demo/bindings.xml", "demo/core.lua", "demo/demo-cata.toc", "demo/demo.toc",
                                        "demo/demo_vanilla.toc", "demo/frames/frames.lua", "demo/frames/frames.xml",
                                        "demo/frames/loop.xml", "demo/libs/libstub/libstub.lua", "demo/ui.lua",
                                        "demo/ui.xml", "demo/vanilla.lua"}));
    EXPECT_EQ(cf::folder_fingerprint(addons, "Demo"), expected());
}

TEST_F(AddOnFolder, UnnamedFilesAndWhiteSpaceLeaveItAlone) {
    const auto before = cf::folder_fingerprint(addons, "Demo");
    write_file(addons / "Demo/Unused.lua", "changed()\n");
    write_file(addons / "Demo/Core.lua", "print('core')\r\n\t \n");
    write_file(dir / "outside.lua", "changed outside\n");
    EXPECT_EQ(cf::folder_fingerprint(addons, "Demo"), before);
    write_file(addons / "Demo/Frames/Frames.lua", "frames(1)\n");
    EXPECT_NE(cf::folder_fingerprint(addons, "Demo"), before);
}

TEST_F(AddOnFolder, TheFolderNameAsGivenStartsTheRelativeNames) {
    // A staging folder holding the same add-on gives the same fingerprint.
    fs::create_directories(dir / "staging");
    fs::copy(addons / "Demo", dir / "staging/Demo", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    EXPECT_EQ(cf::folder_fingerprint(dir / "staging", "Demo"), expected());
}

TEST(FolderFingerprint, NothingCountsAndNothingThere) {
    TempDir dir;
    write_file(dir / "Plain/readme.txt", "hello");
    write_file(dir / "Plain/Sub/Plain.toc", "x.lua\n");
    EXPECT_EQ(cf::folder_fingerprint(dir.path(), "Plain"), 1540447798u);
    write_file(dir / "One/One.toc", "abc");
    EXPECT_EQ(cf::folder_fingerprint(dir.path(), "One"), 911833256u);
    EXPECT_EQ(cf::folder_fingerprint(dir.path(), "Absent"), std::nullopt);
    // The add-on folder itself a link: not followed.
    fs::create_directory_symlink(dir / "One", dir / "Linked");
    EXPECT_EQ(cf::folder_fingerprint(dir.path(), "Linked"), std::nullopt);
}

TEST(FolderFingerprint, Limits) {
    TempDir dir;
    write_file(dir / "Many/Many.toc", "abc");
    for (int i = 0; i < 19'999; ++i) {
        const fs::path p = dir / "Many" / ("f" + std::to_string(i));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(cf::folder_fingerprint(dir.path(), "Many"), 911833256u);  // 20,000 files
    write_file(dir / "Many/sub/one-more", "");
    EXPECT_EQ(cf::folder_fingerprint(dir.path(), "Many"), std::nullopt);

    write_file(dir / "Big/Big.toc", "Big.lua\n");
    {
        const fs::path p = dir / "Big/Big.lua";
        write_file(p, "");
        fs::resize_file(p, cf::fingerprint_max_file_bytes);
    }
    EXPECT_TRUE(cf::folder_fingerprint(dir.path(), "Big"));
    fs::resize_file(dir / "Big/Big.lua", cf::fingerprint_max_file_bytes + 1);
    EXPECT_EQ(cf::folder_fingerprint(dir.path(), "Big"), std::nullopt);
}

// The bound is on the sum of a pass's file sizes, whether one thread reads them all (few files)
// or several share them (many files).
TEST(FolderFingerprint, PassTotal) {
    struct Case {
        const char* folder;
        int files;
        std::uint64_t size;  // 300,000,000 and 270,600,000 bytes in all; one file less passes
    };
    for (const Case c : {Case{"Pass", 5, 60'000'000}, Case{"Heavy", 33, 8'200'000}}) {
        TempDir dir;
        std::string toc;
        for (int i = 0; i < c.files; ++i) {
            const std::string name = "p" + std::to_string(i) + ".lua";
            toc += name + "\n";
            write_file(dir / c.folder / name, "");
            fs::resize_file(dir / c.folder / name, c.size);
        }
        write_file(dir / c.folder / (std::string(c.folder) + ".toc"), toc);
        EXPECT_EQ(cf::folder_fingerprint(dir.path(), c.folder), std::nullopt) << c.folder;
        fs::remove(dir / c.folder / ("p" + std::to_string(c.files - 1) + ".lua"));
        EXPECT_TRUE(cf::folder_fingerprint(dir.path(), c.folder)) << c.folder;
    }
}

// A folder of many files is hashed on several threads: the fingerprint is still the combination of
// each file's byte-by-byte hash, whatever order the files are done in.
TEST(FolderFingerprint, ManyFilesAgreeWithTheByteByByteHash) {
    TempDir dir;
    std::mt19937 rng(9);
    const char alphabet[] = {' ', '\t', '\n', '\r', 'a', 'Z', '0', '\x80', '='};
    std::string toc;
    std::vector<std::uint32_t> hashes;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "f" + std::to_string(i) + ".lua";
        toc += name + "\n";
        std::string body(rng() % 20'000, 'x');
        for (char& c : body) c = alphabet[rng() % 9];
        write_file(dir / "Wide" / name, body);
        hashes.push_back(reference_hash(body));
    }
    write_file(dir / "Wide/Wide.toc", toc);
    hashes.push_back(reference_hash(toc));
    EXPECT_EQ(cf::folder_fingerprint(dir.path(), "Wide"), cf::combine(hashes));
    for (int round = 0; round < 20; ++round) ASSERT_EQ(cf::folder_fingerprint(dir.path(), "Wide"), cf::combine(hashes));
}

// A thread hashes files two at a time, each step of one beside a step of the other: every pairing
// of empty, short, white-space-only and several-step files, whichever of the two ends first, gives
// each file its own hash.
TEST(FolderFingerprint, FilesHashedInPairsAsEachAlone) {
    const std::size_t lengths[] = {0, 1, 3, 4, 15, 16, 17, 8'191, 8'192, 8'193, 20'000, 9'000};
    const char alphabet[] = {' ', '\t', '\n', '\r', 'a', 'Z', '0', '\x80', '\xff', '='};
    std::mt19937 rng(11);
    for (const bool ascending : {true, false}) {
        TempDir dir;
        std::string toc;
        std::vector<std::uint32_t> hashes;
        for (std::size_t i = 0; i < std::size(lengths); ++i) {
            const std::size_t length = lengths[ascending ? i : std::size(lengths) - 1 - i];
            std::string body(length, ' ');
            // The 9,000-byte file is white space alone: nothing of it is hashed.
            if (length != 9'000)
                for (char& c : body) c = alphabet[rng() % std::size(alphabet)];
            const std::string name = "f" + std::to_string(10 + i) + ".lua";
            toc += name + "\n";
            write_file(dir / "Pairs" / name, body);
            hashes.push_back(reference_hash(body));
        }
        write_file(dir / "Pairs/Pairs.toc", toc);
        hashes.push_back(reference_hash(toc));
        EXPECT_EQ(cf::folder_fingerprint(dir.path(), "Pairs"), cf::combine(hashes)) << ascending;
    }
}

TEST(ReadCapped, RefusesLinksAndSpecialFiles) {
    TempDir dir;
    write_file(dir / "file", "abc");
    fs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::uint64_t total = 0;
    EXPECT_EQ(cf::read_capped(dir / "file", total), "abc");
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(cf::read_capped(dir / "link", total), std::nullopt);
    EXPECT_EQ(cf::read_capped(dir / "fifo", total), std::nullopt);
}

}  // namespace

// Several folders at once give what each gives alone, in their order, with none for a folder that
// cannot be fingerprinted. Enough folders that their files are hashed in several batches, with
// folders that fail and folders with nothing to count on either side of the batches' edges.
TEST(FolderFingerprint, SeveralFoldersAsEachAlone) {
    TempDir dir;
    std::mt19937 rng(3);
    std::vector<std::string> names;
    for (int f = 0; f < 90; ++f) {
        const std::string name = "Folder" + std::to_string(f);
        names.push_back(name);
        if (f % 11 == 4) {  // nothing the game loads
            write_file(dir / name / "readme.txt", "hello");
            continue;
        }
        std::string toc;
        for (int i = 0; i < 1 + (f * 7) % 40; ++i) {
            toc += "f" + std::to_string(i) + ".lua\n";
            write_file(dir / name / ("f" + std::to_string(i) + ".lua"), std::string(rng() % 9'000, 'a' + f % 26));
        }
        write_file(dir / name / (name + ".toc"), toc);
        if (f % 13 == 6) {  // one counting file too large to read
            write_file(dir / name / "big.lua", "");
            fs::resize_file(dir / name / "big.lua", cf::fingerprint_max_file_bytes + 1);
            write_file(dir / name / (name + ".toc"), toc + "big.lua\n");
        }
    }
    names.insert(names.begin() + 2, "Missing");
    const auto together = cf::folder_fingerprints(dir.path(), names);
    ASSERT_EQ(together.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(together[i], cf::folder_fingerprint(dir.path(), names[i])) << names[i];
    EXPECT_FALSE(together[2]);
    EXPECT_EQ(std::count(together.begin(), together.end(), std::nullopt), 1 + 7);
    EXPECT_EQ(std::count(together.begin(), together.end(), 1540447798u), 8);
    EXPECT_TRUE(cf::folder_fingerprints(dir.path(), {}).empty());
}

// Folders hashed together each keep the bound of their own pass: two folders of 150,000,000 bytes
// each both have a fingerprint, though they are read in one batch.
TEST(FolderFingerprint, EachFolderItsOwnPassTotal) {
    TempDir dir;
    const std::vector<std::string> names = {"Left", "Right"};
    for (const std::string& name : names) {
        std::string toc;
        for (int i = 0; i < 3; ++i) {
            const std::string file = "p" + std::to_string(i) + ".lua";
            toc += file + "\n";
            write_file(dir / name / file, "");
            fs::resize_file(dir / name / file, 50'000'000);
        }
        write_file(dir / name / (name + ".toc"), toc);
    }
    const auto together = cf::folder_fingerprints(dir.path(), names);
    ASSERT_EQ(together.size(), 2u);
    EXPECT_TRUE(together[0]);
    EXPECT_EQ(together[0], together[1]);
}
