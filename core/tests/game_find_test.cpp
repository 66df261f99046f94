/*
 * Checks how game folders are recognised and searched, using real files, links and a FIFO in a
 * temporary directory. A folder counts as a game when its .flavor.info holds a known product code;
 * read_small() covers bounded reading and product() the parsing of that marker. On top of these,
 * installs(), installs_at(), find() and chosen() each look at a folder, its children or both, and
 * differ in how they treat links and unknown codes. Order matters in most results, so the tests
 * compare whole lists.
 */
#include "game.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

namespace game = veskarn_core::game;
namespace fs = std::filesystem;
using veskarn_test::TempDir;
using veskarn_test::write_file;

TEST(GameReadSmall, ReadsOnlyRegularFilesWithinTheLimit) {
    TempDir dir;
    write_file(dir / "ok", "12345");
    EXPECT_EQ(game::read_small(dir / "ok", 5), "12345");
    // The limit is inclusive: five bytes fit a limit of 5, while a limit of 4 gives nothing rather
    // than the first four bytes.
    EXPECT_FALSE(game::read_small(dir / "ok", 4));
    fs::create_symlink(dir / "ok", dir / "link");
    // The limit of 100 is far above the five bytes behind the link, so it is the link itself that
    // is refused.
    EXPECT_FALSE(game::read_small(dir / "link", 100));
    EXPECT_FALSE(game::read_small(dir.path(), 100));
    EXPECT_FALSE(game::read_small(dir / "missing", 100));
}

TEST(GameReadSmall, FifoNeitherBlocksNorReads) {
    TempDir dir;
    // A plain blocking open of a FIFO for reading waits until a writer appears, so a regression
    // here would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(game::read_small(dir / "fifo", 100));  // returns at once: no writer needed
}

TEST(GameReadSmall, ContentBeyondWhatTheSizeSaidIsRefusedNotCut) {
    // A /proc file reports size 0 and then yields more: like a file growing between the size
    // check and the read.
    EXPECT_FALSE(game::read_small("/proc/self/status", 16));
    // With a generous limit the same file is read in full, which shows that the refusal above came
    // from the limit and not from the reported size of 0.
    auto whole = game::read_small("/proc/self/status", 1 << 20);
    ASSERT_TRUE(whole);
    EXPECT_GT(whole->size(), 16u);
}

TEST(GameProduct, ReadsTheCodeAfterTheHeader) {
    TempDir dir;
    // The first line that is not blank must be the header, matched with its case; the next such
    // line, trimmed, is the code, and later lines are ignored. The header and "wow" lines take 24
    // + 4 = 28 bytes, so the padding makes files of exactly 4097 and 4096 bytes, one on each side
    // of the limit.
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> code;
    } cases[] = {
        {"blank lines and spaces", "\n  \r\nProduct Flavor!STRING:0\r\n\n\t wow_classic_beta  \r\n", "wow_classic_beta"},
        {"header in other case", "product flavor!STRING:0\nwow\n", std::nullopt},
        {"header only", "Product Flavor!STRING:0\n\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "Product Flavor!STRING:0\nwo\xffw\n", std::nullopt},
        {"any code", "Product Flavor!STRING:0\nsomething else\nwow\n", "something else"},
        {"too large", "Product Flavor!STRING:0\nwow\n" + std::string(4097 - 28, ' '), std::nullopt},
        {"at the limit", "Product Flavor!STRING:0\nwow\n" + std::string(4096 - 28, ' '), "wow"},
    };
    for (const auto& c : cases) {
        write_file(dir / ".flavor.info", c.text);
        EXPECT_EQ(game::product(dir.path()), c.code) << c.name;
    }
    // The name must be free before the link is made, since create_symlink fails on an existing
    // entry.
    fs::remove(dir / ".flavor.info");
    write_file(dir / "elsewhere", "Product Flavor!STRING:0\nwow\n");
    fs::create_symlink(dir / "elsewhere", dir / ".flavor.info");
    EXPECT_FALSE(game::product(dir.path()));
}

TEST(GameSamePath, InodesWhenReadableElseComponents) {
    TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory_symlink(dir / "a", dir / "link");
    EXPECT_TRUE(game::same_path(dir / "a", dir / "link"));
    EXPECT_TRUE(game::same_path(dir / "a", dir.path().string() + "//a/./"));
    // Neither path exists, so there are no inodes to compare; the components are compared instead,
    // with repeated slashes, "." and a trailing slash ignored.
    EXPECT_TRUE(game::same_path("/no/such//x/", "/no/such/./x"));
    EXPECT_FALSE(game::same_path("/no/such/X", "/no/such/x"));
    // ".." is not folded away: if "such" were a link, its parent could be a different folder.
    EXPECT_FALSE(game::same_path("/no/such/../x", "/no/x"));
}

TEST(GameExisting, KeepsRealFoldersInOrder) {
    TempDir dir;
    fs::create_directory(dir / "b");
    fs::create_directory(dir / "a");
    write_file(dir / "f", "");
    fs::create_directory_symlink(dir / "a", dir / "link");
    auto got = game::existing({dir / "b", dir / "f", dir / "missing", dir / "link", dir / "a"});
    // "b" stays ahead of "a" because the caller's order is a preference and must not be sorted.
    EXPECT_EQ(got, (std::vector<fs::path>{dir / "b", dir / "a"}));
}

TEST(GameLauncherRoots, CleansDropsRelativeAndRepeats) {
    TempDir dir;
    fs::create_directories(dir / "Games" / "WoW");
    fs::create_directory_symlink(dir / "Games", dir / "link");
    // Surrounding blanks and trailing slashes must be stripped, or this would not equal the plain
    // Games/WoW path expected first.
    const std::string second = "  " + (dir / "Games" / "WoW").string() + "//\t";
    auto got = game::launcher_roots(std::nullopt, second,
                                    {dir / "Games", "relative/path", dir / "link" / "WoW", dir / "Other"});
    // The configured path comes before the defaults. link/WoW is dropped as the same folder as
    // Games/WoW, while Other stays although it does not exist: checking for existence is not part
    // of this step.
    EXPECT_EQ(got, (std::vector<fs::path>{dir / "Games" / "WoW", dir / "Games", dir / "Other"}));
    // The file system root is refused, even when it is given explicitly.
    EXPECT_TRUE(game::launcher_roots(" / ", std::nullopt, {}).empty());
    EXPECT_EQ(game::launcher_roots("/x\\", std::nullopt, {}), (std::vector<fs::path>{"/x"}));
}

TEST(GamePlayedAndInstalledAt, ReadWithoutFollowingLinks) {
    TempDir dir;
    EXPECT_FALSE(game::played(dir.path()));
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "WTF");
    EXPECT_FALSE(game::played(dir.path()));
    // Removes the link and not its target, which frees the name for a real folder.
    fs::remove(dir / "WTF");
    fs::create_directory(dir / "WTF");
    EXPECT_TRUE(game::played(dir.path()));

    const fs::path pack = dir / "Interface" / "AddOns" / "VeskarnUI" / "Pack.lua";
    EXPECT_FALSE(game::installed_at(dir.path()));
    write_file(dir / "real.lua", "x");
    fs::create_directories(pack.parent_path());
    fs::create_symlink(dir / "real.lua", pack);
    EXPECT_FALSE(game::installed_at(dir.path()));
    // The link has to go first, or the write below could pass through it into real.lua.
    fs::remove(pack);
    write_file(pack, "x");
    struct timespec times[2] = {{1'700'000'000, 987'654'321}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, pack.c_str(), times, 0), 0);
    // Milliseconds since the epoch, cut and not rounded: 1,700,000,000 s gives 1,700,000,000,000
    // ms, and 987,654,321 ns adds 987.
    EXPECT_EQ(game::installed_at(dir.path()), 1'700'000'000'987LL);
    struct timespec before[2] = {{-5, 0}, {-5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, pack.c_str(), before, 0), 0);
    // A modification time before the epoch gives no value instead of a negative number.
    EXPECT_FALSE(game::installed_at(dir.path()));
}

namespace {

void game_folder(const fs::path& folder, const std::string& code) {
    write_file(folder / ".flavor.info", "Product Flavor!STRING:0\n" + code + "\n");
}

// Joins folder name, game id and label, so one comparison covers the order, the matched game and
// the label of its product code.
std::vector<std::string> described(const std::vector<game::Install>& list) {
    std::vector<std::string> out;
    for (const auto& i : list)
        out.push_back(i.folder.filename().string() + ":" + std::string(i.game->id) + ":" + std::string(i.label));
    return out;
}

}  // namespace

TEST(GameInstalls, GameOrderThenOrderFoundAndNoRepeats) {
    TempDir dir;
    const fs::path root = dir / "root";
    game_folder(root / "A-retail", "wow");
    game_folder(root / "B-forever", "wowf");
    game_folder(root / "C-beta", "wow_classic_beta");
    game_folder(root / "D-other", "agent");
    fs::create_directories(root / "E-plain");
    // Lies outside the roots, so it can be reached only through F-link and would show up if that
    // link were followed.
    game_folder(dir / "elsewhere", "wowf");
    fs::create_directory_symlink(dir / "elsewhere", root / "F-link");
    game_folder(dir / "second" / "A-forever", "wowf");
    game_folder(root, "wow");  // a root is never itself a game folder
    fs::create_directory_symlink(root, dir / "root-link");
    fs::create_directory_symlink(root / "B-forever", dir / "second" / "Z-link-to-forever");

    auto got = game::installs({root, dir / "root-link", dir / "second", dir / "missing"});
    // B-forever comes before A-forever because its root was given first; names do not decide
    // between roots. root-link adds nothing, and the agent and unmarked folders are left out.
    EXPECT_EQ(described(got), (std::vector<std::string>{"B-forever:forever:Forever", "A-forever:forever:Forever",
                                                        "C-beta:forever-beta:Forever Beta", "A-retail:retail:Retail"}));
}

TEST(GameInstalls, PickedFolder) {
    TempDir dir;
    game_folder(dir / "game", "wow");
    EXPECT_EQ(described(game::installs_at(dir / "game")), (std::vector<std::string>{"game:retail:Retail"}));
    game_folder(dir / "agent", "agent");
    // The outer marker names no known game, and that still stops the search: the valid game inside
    // is not offered.
    game_folder(dir / "agent" / "inside", "wow");
    EXPECT_TRUE(game::installs_at(dir / "agent").empty());
    fs::create_directories(dir / "parent");
    game_folder(dir / "parent" / "r", "wow");
    game_folder(dir / "parent" / "f", "wowf");
    EXPECT_EQ(described(game::installs_at(dir / "parent")),
              (std::vector<std::string>{"f:forever:Forever", "r:retail:Retail"}));
    write_file(dir / "file", "");
    EXPECT_TRUE(game::installs_at(dir / "file").empty());
    EXPECT_TRUE(game::installs_at(dir / "missing").empty());
}

TEST(GameFind, FirstMatchingChildOfTheFirstRootThatHasOne) {
    TempDir dir;
    game_folder(dir / "one" / "b", "wow");
    game_folder(dir / "one" / "a", "wowf");
    game_folder(dir / "two" / "a", "wow");
    // "a" comes first by name but holds another game, so the search goes on to "b" within the same
    // root before trying the next one.
    EXPECT_EQ(game::find({dir / "missing", dir / "one", dir / "two"}, game::RETAIL), dir / "one" / "b");
    EXPECT_EQ(game::find({dir / "two", dir / "one"}, game::RETAIL), dir / "two" / "a");
    EXPECT_FALSE(game::find({dir / "one", dir / "two"}, game::FOREVER_BETA));
}

TEST(GameChosen, TheFolderItselfOrAMatchingChild) {
    TempDir dir;
    game_folder(dir / "beta", "wow_classic_beta");
    EXPECT_EQ(game::chosen(dir / "beta", game::FOREVER_BETA), dir / "beta");
    EXPECT_FALSE(game::chosen(dir / "beta", game::FOREVER));
    // Unlike installs_at(), a marker for a different game does not stop chosen() from looking at
    // the children.
    game_folder(dir / "beta" / "inner", "wowf");
    EXPECT_EQ(game::chosen(dir / "beta", game::FOREVER), dir / "beta" / "inner");
    fs::create_directory_symlink(dir / "beta", dir / "link");
    EXPECT_EQ(game::chosen(dir / "link", game::FOREVER), dir / "link" / "inner");  // listed through the link
    // The link leads to a beta folder, but a link is not accepted as the game folder itself; it
    // serves just for listing children.
    EXPECT_FALSE(game::chosen(dir / "link", game::FOREVER_BETA));
}

TEST(GameToOffer, OnlyAnEarlierGameOfTheSameKey) {
    const std::vector<const game::Game*> all{&game::FOREVER, &game::FOREVER_BETA, &game::RETAIL};
    // FOREVER qualifies because it shares the game key and comes earlier in game order. An id in
    // the second argument rules that game out, and the third limits which games can be offered.
    EXPECT_EQ(game::to_offer(game::FOREVER_BETA, {}, all), &game::FOREVER);
    EXPECT_EQ(game::to_offer(game::FOREVER_BETA, {"forever"}, all), nullptr);
    EXPECT_EQ(game::to_offer(game::FOREVER_BETA, {"retail"}, all), &game::FOREVER);
    EXPECT_EQ(game::to_offer(game::FOREVER, {}, all), nullptr);
    EXPECT_EQ(game::to_offer(game::RETAIL, {}, all), nullptr);
    EXPECT_EQ(game::to_offer(game::FOREVER_BETA, {}, {&game::RETAIL}), nullptr);
}
