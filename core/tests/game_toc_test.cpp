/*
 * Checks how the game module finds and reads an addon's toc files, using real files in temporary
 * folders. The first tests pin which file names count, their order and the stripping of escapes;
 * the title and version tests build on that order, because the value comes from the first file
 * that yields one. tocs_in and has_toc are given the folder that holds the addon folders, while
 * addon_title, addon_version and wago_project are given the game folder above Interface/AddOns.
 * The last test edits files between calls and sets their times by hand, so that kept results are
 * checked as well.
 */
#include "game.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace game = veskarn_core::game;
namespace fs = std::filesystem;
using veskarn_test::TempDir;
using veskarn_test::write_file;

TEST(GameToc, OwnTocByName) {
    // The folder name matches without regard to case and must be followed by ".toc" or by a '-' or
    // '_' suffix. "MyAddonExtra.toc" fails because 'E' follows the name, while "MyAddon-.toc"
    // passes with nothing after the dash.
    const struct {
        const char* file;
        bool own;
    } cases[] = {
        {"MyAddon.toc", true},          {"myaddon.TOC", true},     {"MyAddon-Mainline.TOC", true},
        {"myaddon_Vanilla.toc", true},  {"MyAddonExtra.toc", false}, {"Other.toc", false},
        {"MyAddon.toc.bak", false},     {"MyAddon", false},        {"MyAdd.toc", false},
        {"MyAddon-.toc", true},
    };
    for (const auto& c : cases) EXPECT_EQ(game::own_toc("MyAddon", c.file), c.own) << c.file;
}

TEST(GameToc, ListsOwnTocsExactNameFirstThenByteOrder) {
    TempDir dir;
    const fs::path addon = dir / "MyAddon";
    for (const char* name : {"myaddon_Vanilla.toc", "MyAddon-Mainline.TOC", "MyAddon.toc", "MyAddonExtra.toc",
                             "Other.toc", "MyAddon.toc.bak"})
        write_file(addon / name, "## Title: x\n");
    // Its name would pass as a toc of MyAddon, so only the check for a regular file keeps the
    // count at three.
    fs::create_directory(addon / "MyAddon_Folder.toc");
    auto got = game::tocs_in(dir.path(), "MyAddon");
    ASSERT_EQ(got.size(), 3u);
    // Plain byte order would put "MyAddon-Mainline.TOC" first, since '-' (0x2D) sorts before '.'
    // (0x2E); the exact name has to be moved ahead of it.
    EXPECT_EQ(got[0].filename(), "MyAddon.toc");
    EXPECT_EQ(got[1].filename(), "MyAddon-Mainline.TOC");
    // 'm' (0x6D) sorts after 'M' (0x4D), so the lower-case name comes last.
    EXPECT_EQ(got[2].filename(), "myaddon_Vanilla.toc");
}

TEST(GameToc, LinksAreNeverOwnTocsOrAddonFolders) {
    TempDir dir;
    write_file(dir / "real" / "Linked.toc", "## Title: Real\n");
    write_file(dir / "target.toc", "## Title: T\n");
    fs::create_directory(dir / "MyAddon");
    // The name is right and the target is a readable file, so being a link is the sole reason to
    // leave it out.
    fs::create_symlink(dir / "target.toc", dir / "MyAddon" / "MyAddon.toc");
    EXPECT_TRUE(game::tocs_in(dir.path(), "MyAddon").empty());
    // The target holds Linked.toc, which would fit the link's name if the link were followed.
    fs::create_directory_symlink(dir / "real", dir / "Linked");
    EXPECT_FALSE(game::has_toc(dir.path(), "Linked"));
    EXPECT_FALSE(game::has_toc(dir.path(), "real"));  // "Linked.toc" is not its own toc
    EXPECT_FALSE(game::has_toc(dir.path(), "Missing"));
}

TEST(GameToc, StripEscapes) {
    // "|c" takes the next eight bytes as its colour: "|cff00ff00Green|r" leaves "Green", but
    // "|cshort" has only five bytes after it and loses just the bar. In these rows a coloured run
    // at the start keeps its text, while one after other text is dropped whole. An unclosed "|T"
    // swallows the rest.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Plain", "Plain"},
        {"|cff00ff00Green|r", "Green"},
        {"Name |cffff0000v1.2|r", "Name "},
        {"|TInterface\\Icons\\x:16|tName", "Name"},
        {"Name|Tno close", "Name"},
        {"|Aatlas:1|aName", "Name"},
        {"A || B", "A | B"},
        {"|xName", "xName"},
        {"|cshort", "cshort"},
        {"Trail|", "Trail"},
        {"|cff00ff00Lead|r plain |cffffffffgone|r", "Lead plain "},
        {"|cff00ff0\xc3\xa9x", "c\x66\x66\x30\x30\x66\x66\x30\xc3\xa9x"},  // 8th byte is mid-character
        {"|cff00ff\xc3\xa9x", "x"},  // 8 bytes ending a character
    };
    for (const auto& c : cases) EXPECT_EQ(game::strip_escapes(c.in), c.out) << c.in;
}

namespace {

struct GameFolder {
    TempDir dir;
    fs::path addons() const { return dir.path() / "Interface" / "AddOns"; }
    void toc(const std::string& addon, const std::string& file, const std::string& text) const {
        write_file(addons() / addon / file, text);
    }
};

}  // namespace

TEST(GameToc, TitleComesFromFirstTitleLineOfEachFileInOrder) {
    GameFolder g;
    // Blanks before the marks and around the value are dropped, as is the carriage return.
    g.toc("A", "A.toc", "## Interface: 1\n  \t## Title:   My Add-on  \r\n## Title: later\n");
    EXPECT_EQ(game::addon_title(g.dir.path(), "A"), "My Add-on");

    // A first title that cleans to nothing passes to the next file, not to a later line.
    g.toc("B", "B.toc", "## Title: |TTex|t\n## Title: Not this\n");
    // Read second, because B.toc has the exact name.
    g.toc("B", "B-Mainline.toc", "## Title: |cff112233Coloured|r\n");
    EXPECT_EQ(game::addon_title(g.dir.path(), "B"), "Coloured");

    // A missing space after the marks or a lower-case key does not count as a title, so addon_name
    // falls back to the folder name.
    g.toc("C", "C.toc", "##Title: no\n## title: no\n## Version: 1\n");
    EXPECT_FALSE(game::addon_title(g.dir.path(), "C"));
    EXPECT_EQ(game::addon_name(g.dir.path(), "C"), "C");

    g.toc("D", "D.toc", std::string("## Title: Caf\xe9\n"));  // invalid UTF-8 is replaced
    EXPECT_EQ(game::addon_title(g.dir.path(), "D"), "Caf\xef\xbf\xbd");

    g.toc("E", "E.toc", "## Title: " + std::string(70000, 'x'));  // too large: no lines
    EXPECT_EQ(game::addon_name(g.dir.path(), "E"), "E");
}

TEST(GameToc, VersionAndWago) {
    GameFolder g;
    // The blank first line settles this file: 9 is not taken and the search moves on to
    // A_Vanilla.toc.
    g.toc("A", "A.toc", "## Version:   \n## Version: 9\n");
    g.toc("A", "A_Vanilla.toc", "## Version: 1.2.3 \n");
    EXPECT_EQ(game::addon_version(g.dir.path(), "A"), "1.2.3");
    g.toc("B", "B.toc", "## Title: B\n");
    // An addon without a version gives an empty text, whereas a missing addon gives no value at
    // all.
    EXPECT_EQ(game::addon_version(g.dir.path(), "B"), "");
    EXPECT_FALSE(game::addon_version(g.dir.path(), "Missing"));

    // Unlike a version, a blank first line here does not hide a filled one below it.
    g.toc("W", "W.toc", "## X-Wago-ID:   \n## X-Wago-ID: abc\n");
    EXPECT_TRUE(game::wago_project(g.dir.path(), "W"));
    g.toc("V", "V.toc", "## X-Wago-ID:\t \n");
    EXPECT_FALSE(game::wago_project(g.dir.path(), "V"));
    EXPECT_FALSE(game::wago_project(g.dir.path(), "Missing"));
}

namespace {
// Sets a file's or folder's modification time to `ago` seconds before now: old enough for what
// was read from it to be kept.
void age(const fs::path& path, int ago) {
    const timespec when{::time(nullptr) - ago, 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}
}  // namespace

// What was read is kept while the file or folder is unchanged; a changed one is read again,
// including a same-size edit that only the modification time shows, a replaced file, and a new
// toc file in the folder.
TEST(GameToc, AChangedTocOrFolderIsReadAgain) {
    GameFolder g;
    const fs::path folder = g.dir / "Interface" / "AddOns" / "A";
    g.toc("A", "A.toc", "## Title: Alpha\n## Version: 1.0\n");
    age(folder / "A.toc", 3600);
    // Set after the file, since creating a file in the folder renews the folder's own time.
    age(folder, 3600);
    EXPECT_EQ(game::addon_title(g.dir.path(), "A"), "Alpha");
    EXPECT_EQ(game::addon_version(g.dir.path(), "A"), "1.0");

    write_file(folder / "A.toc", "## Title: Bravo\n## Version: 1.0\n");  // same size, in place
    age(folder / "A.toc", 1800);
    EXPECT_EQ(game::addon_title(g.dir.path(), "A"), "Bravo");

    write_file(folder / "A.toc.new", "## Title: Charlie Longer\n");  // replaced through a rename
    fs::rename(folder / "A.toc.new", folder / "A.toc");
    age(folder / "A.toc", 1800);
    age(folder, 1800);
    EXPECT_EQ(game::addon_title(g.dir.path(), "A"), "Charlie Longer");
    // The replacement has no version line, so "1.0" here would be a stale answer.
    EXPECT_EQ(game::addon_version(g.dir.path(), "A"), "");

    g.toc("A", "A-Mainline.toc", "## Version: 2.0\n");
    age(folder / "A-Mainline.toc", 900);
    age(folder, 900);
    EXPECT_EQ(game::tocs_in(folder.parent_path(), "A").size(), 2u);
    EXPECT_EQ(game::addon_version(g.dir.path(), "A"), "2.0");

    fs::remove(folder / "A.toc");
    age(folder, 600);
    // Only A-Mainline.toc is left, and it has a version but no title.
    EXPECT_EQ(game::addon_title(g.dir.path(), "A"), std::nullopt);
    fs::remove_all(folder);
    EXPECT_FALSE(game::has_toc(folder.parent_path(), "A"));
}
