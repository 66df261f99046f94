/*
 * Checks how addon folders are listed, hashed and compared. The tests that need files each build a
 * small tree in their own temporary folder, so they share no state. walk turns a root and some
 * folder names into sorted entries, and manifest takes those entries and adds digests, so it has
 * to run after walk. Both give a result that tests false on failure, while tocs and
 * installed_folders answer a missing folder with an empty result. to_load compares two sets of toc
 * paths and touches no files.
 */
#include "addons.hpp"
#include "hash.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

namespace addons = veskarn_core::addons;
namespace fs = std::filesystem;
using veskarn_test::TempDir;
using veskarn_test::write_file;

namespace {

std::vector<std::string> relatives(const std::vector<addons::WalkEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.relative);
    return out;
}

// Sets access and modification time alike; lutimes would change a link itself, not its target. A
// failed ASSERT here leaves only this helper, and the calling test runs on.
void set_mtime(const fs::path& p, long sec, long usec) {
    const timeval times[2] = {{sec, usec}, {sec, usec}};
    ASSERT_EQ(::lutimes(p.c_str(), times), 0);
}

TEST(Walk, SortedAcrossFoldersInByteOrder) {
    TempDir dir;
    write_file(dir / "B/x.lua", "x");
    write_file(dir / "a/y.lua", "yy");
    write_file(dir / "B/a.lua", "");
    fs::create_directories(dir / "B/empty/emptier");
    fs::create_directories(dir / "Empty");
    const std::vector<std::string> names = {"a", "B", "Empty"};
    auto list = addons::walk(dir.path(), names);
    ASSERT_TRUE(list);
    // 'B' is 0x42 and 'a' is 0x61, so B's files come first although "a" was named first. Folders
    // without files add no entry.
    EXPECT_EQ(relatives(*list), (std::vector<std::string>{"B/a.lua", "B/x.lua", "a/y.lua"}));
    EXPECT_EQ((*list)[2].size, 2u);
    EXPECT_EQ((*list)[2].full, dir / "a/y.lua");
    // No names is a success with an empty list, not a failure.
    EXPECT_EQ(addons::walk(dir.path(), {}), std::vector<addons::WalkEntry>{});
}

TEST(Walk, ModificationTimes) {
    TempDir dir;
    write_file(dir / "A/t.lua", "");
    // 1 s and 500,000 µs make 1000 + 500 = 1500 milliseconds, the unit of `modified`.
    set_mtime(dir / "A/t.lua", 1, 500'000);
    auto list = addons::walk(dir.path(), std::vector<std::string>{"A"});
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].modified, 1500);
    // A time before 1970 fails the whole walk instead of giving a negative or clamped value.
    set_mtime(dir / "A/t.lua", -10, 0);
    EXPECT_FALSE(addons::walk(dir.path(), std::vector<std::string>{"A"}));
}

TEST(Walk, FailsOnLinksSpecialFilesAndMissingFolders) {
    TempDir dir;
    write_file(dir / "outside/secret.lua", "s");
    const std::vector<std::string> a = {"A"};
    write_file(dir / "A/ok.lua", "");
    // The tree walks before anything is added, so each failure below comes from the one obstacle
    // just placed; each obstacle inside A is removed again before the next.
    ASSERT_TRUE(addons::walk(dir.path(), a));

    fs::create_symlink(dir / "outside/secret.lua", dir / "A/file-link");
    EXPECT_FALSE(addons::walk(dir.path(), a));
    fs::remove(dir / "A/file-link");

    fs::create_directories(dir / "A/deeper");
    // Two levels down, to show that links are refused below the named folder's own entries too.
    fs::create_directory_symlink(dir / "outside", dir / "A/deeper/dir-link");
    EXPECT_FALSE(addons::walk(dir.path(), a));
    fs::remove(dir / "A/deeper/dir-link");

    ASSERT_EQ(::mkfifo((dir / "A/pipe").c_str(), 0600), 0);
    EXPECT_FALSE(addons::walk(dir.path(), a));
    fs::remove(dir / "A/pipe");

    // Here the named folder is itself the link, not something inside it.
    fs::create_directory_symlink(dir / "outside", dir / "Linked");
    EXPECT_FALSE(addons::walk(dir.path(), std::vector<std::string>{"Linked"}));
    EXPECT_FALSE(addons::walk(dir.path(), std::vector<std::string>{"Absent"}));
    write_file(dir / "NotAFolder", "");
    EXPECT_FALSE(addons::walk(dir.path(), std::vector<std::string>{"NotAFolder"}));
    EXPECT_TRUE(addons::walk(dir.path(), a));
}

TEST(Walk, DeepTreesNeedNoDeepCalls) {
    TempDir dir;
    fs::path p = dir / "Deep";
    // Adds 400 nested folders, with the only file at the very bottom.
    for (int i = 0; i < 400; ++i) p /= "d";
    write_file(p / "bottom.lua", "b");
    auto list = addons::walk(dir.path(), std::vector<std::string>{"Deep"});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().full, p / "bottom.lua");
}

TEST(Manifest, HashesEachFileAndFailsWhenOneIsGone) {
    TempDir dir;
    write_file(dir / "A/one.lua", "abc");
    write_file(dir / "A/two.lua", "");
    auto list = addons::walk(dir.path(), std::vector<std::string>{"A"});
    ASSERT_TRUE(list);
    auto files = addons::manifest(*list);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].path, "A/one.lua");
    EXPECT_EQ((*files)[0].sha256, veskarn_core::hash::sha256_hex(std::string_view("abc")));
    EXPECT_EQ((*files)[0].size, 3u);
    EXPECT_EQ((*files)[0].modified, (*list)[0].modified);
    EXPECT_EQ((*files)[1].sha256, veskarn_core::hash::sha256_hex(std::string_view("")));
    // The list still holds two.lua, so the manifest fails as a whole instead of coming back one
    // file short.
    fs::remove(dir / "A/two.lua");
    EXPECT_FALSE(addons::manifest(*list));
}

// A digest known for a file's present size is taken as it is; a size that no longer agrees, or a
// file not listed, is read and hashed.
TEST(Manifest, KnownDigestsStandForTheirSizeOnly) {
    TempDir dir;
    write_file(dir / "A/one.lua", "abc");
    write_file(dir / "A/two.lua", "defg");
    write_file(dir / "A/three.lua", "h");
    auto list = addons::walk(dir.path(), std::vector<std::string>{"A"});
    ASSERT_TRUE(list);
    // one.lua has 3 bytes as listed, so its digest is used; "known-one" is no real SHA-256, which
    // shows that nothing was hashed. two.lua has 4 bytes, not 99, and three.lua is not listed.
    const addons::KnownDigests known{{"A/one.lua", {3, "known-one"}}, {"A/two.lua", {99, "stale"}}};
    auto files = addons::manifest(*list, &known);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].sha256, "known-one");
    // Byte order puts three.lua before two.lua ('h' before 'w').
    EXPECT_EQ((*files)[1].sha256, veskarn_core::hash::sha256_hex(std::string_view("h")));
    EXPECT_EQ((*files)[2].sha256, veskarn_core::hash::sha256_hex(std::string_view("defg")));
}

TEST(Tocs, OneLevelIntoEachFolder) {
    TempDir dir;
    const fs::path addons_dir = dir / "AddOns";
    // The ending matches in any case, and the result is in lower case throughout.
    write_file(addons_dir / "MyAddon/MyAddon.TOC", "");
    write_file(addons_dir / "MyAddon/MyAddon_Vanilla.toc", "");
    write_file(addons_dir / "MyAddon/Sub/Deep.toc", "");
    write_file(addons_dir / "MyAddon/readme.toc.txt", "");
    write_file(addons_dir / "MyAddon/.toc", "");
    // A toc lying directly in the AddOns folder belongs to no addon folder and is left out.
    write_file(addons_dir / "Plain.toc", "");
    write_file(dir / "Elsewhere/Linked.toc", "");
    // tocs looks through a linked folder, but installed_folders leaves it out.
    fs::create_directory_symlink(dir / "Elsewhere", addons_dir / "Linked");
    fs::create_directories(addons_dir / "Empty");
    EXPECT_EQ(addons::tocs(addons_dir),
              (std::set<std::string>{"linked/linked.toc", "myaddon/.toc", "myaddon/myaddon.toc",
                                     "myaddon/myaddon_vanilla.toc"}));
    // Sorted here so that the comparison does not depend on the order in which the folders are
    // returned.
    auto folders = addons::installed_folders(addons_dir);
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"Empty", "MyAddon"}));
    EXPECT_TRUE(addons::tocs(dir / "Absent").empty());
    EXPECT_TRUE(addons::installed_folders(dir / "Absent").empty());
}

TEST(ToLoad, AddingReloadsRemovingRestarts) {
    const std::set<std::string> before = {"a/a.toc", "b/b.toc"};
    EXPECT_EQ(addons::to_load(before, {"a/a.toc", "b/b.toc", "c/c.toc"}), "reload");
    EXPECT_EQ(addons::to_load(before, before), "reload");
    // b/b.toc has gone, which a reload does not cover.
    EXPECT_EQ(addons::to_load(before, {"a/a.toc"}), "restart");
    EXPECT_EQ(addons::to_load({}, {}), "reload");
}

}  // namespace
