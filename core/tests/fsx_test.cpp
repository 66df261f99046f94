#include "fsx.hpp"

#include "support/files.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fsx = veskarn_core::fsx;
namespace paths = veskarn_core::paths;
using fsx::Dir;
using fsx::Step;
using veskarn_test::read_file;
using veskarn_test::TempDir;
using veskarn_test::write_file;

Dir open(const fs::path& path) {
    auto dir = Dir::open(path);
    EXPECT_TRUE(dir) << path;
    return dir ? std::move(*dir) : Dir();
}

paths::RelPath rel(std::string_view text) { return *paths::RelPath::parse(text); }

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// A policy that allows every name and refuses on disk the entries of chosen inodes.
class InodePolicy final : public paths::PathPolicy {
public:
    ino_t refused = 0;
    std::string_view name() const override { return "inode"; }
    std::optional<std::string> check(const paths::RelPath&) const override { return std::nullopt; }
    std::string same_file_key(std::string_view path) const override { return std::string(path); }
    bool refuses_on_disk(const struct stat& st) const override { return st.st_ino == refused; }
};

TEST(Walk, OneLevelAtATimeAndNeverThroughALink) {
    TempDir tmp;
    write_file(tmp / "root" / "a" / "b" / "file", "x");
    write_file(tmp / "outside" / "secret", "s");
    fs::create_directory_symlink(tmp / "outside", tmp / "root" / "a" / "link");
    fs::create_directory_symlink(tmp / "root" / "a", tmp / "root-link");
    const Dir root = open(tmp / "root");

    auto b = root.walk(rel("a/b"));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b->read("file", 10), "x");

    const struct {
        std::string_view path;
        int code;
    } refused[] = {
        {"a/link", ELOOP},      // the last level a link
        {"a/link/x", ELOOP},    // a link on the way
        {"a/b/file", ENOTDIR},  // a file where a folder must be
        {"a/none", ENOENT},
    };
    for (const auto& row : refused) {
        auto got = root.walk(rel(row.path));
        ASSERT_FALSE(got) << row.path;
        EXPECT_EQ(got.error().code, row.code) << row.path;
    }

    // The root itself is the caller's choice and may be reached through a link.
    EXPECT_TRUE(Dir::open(tmp / "root-link"));
    // A name of more than one entry is refused by every single-entry operation.
    EXPECT_EQ(root.dir("a/b").error().code, EINVAL);
    EXPECT_EQ(root.open_file("..", O_RDONLY).error().code, EINVAL);

    // An entry the policy refuses on disk counts as a link.
    InodePolicy policy;
    struct stat b_stat {};
    ASSERT_EQ(::lstat((tmp / "root" / "a" / "b").c_str(), &b_stat), 0);
    policy.refused = b_stat.st_ino;
    EXPECT_EQ(root.walk(rel("a/b"), &policy).error().code, ELOOP);
    EXPECT_TRUE(root.walk(rel("a"), &policy));
}

TEST(Walk, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
    TempDir tmp;
    write_file(tmp / "game" / "Interface" / "AddOns" / "keep", "k");
    fs::create_directories(tmp / "outside");
    const Dir game = open(tmp / "game");
    auto addons = game.walk(rel("Interface/AddOns"));
    ASSERT_TRUE(addons);
    // Between the check and the use, the folder on the way becomes a link to somewhere else.
    fs::rename(tmp / "game" / "Interface", tmp / "game" / "moved");
    fs::create_directory_symlink(tmp / "outside", tmp / "game" / "Interface");
    // The handle still denotes the folder that was checked; nothing lands outside.
    ASSERT_TRUE(addons->save("new", "n"));
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    EXPECT_EQ(read_file(tmp / "game" / "moved" / "AddOns" / "new"), "n");
    // And a new walk refuses the link.
    EXPECT_EQ(game.walk(rel("Interface/AddOns")).error().code, ELOOP);
}

TEST(Save, EachFailureLeavesTheOldFileWholeAndNoPartFile) {
    const struct {
        Step step;
        std::string_view op;
    } faults[] = {
        {Step::Create, "open"}, {Step::Write, "write"}, {Step::Fsync, "fsync"}, {Step::Rename, "rename"},
    };
    for (const auto& fault : faults) {
        TempDir tmp;
        write_file(tmp / "data.json", "old contents");
        const Dir dir = open(tmp.path());
        fsx::ScopedFault injected([&](Step step, std::string_view) { return step == fault.step ? EIO : 0; });
        auto saved = dir.save("data.json", "new contents that are longer");
        ASSERT_FALSE(saved) << fault.op;
        EXPECT_EQ(saved.error(), (fsx::Error{fault.op, EIO}));
        EXPECT_EQ(read_file(tmp / "data.json"), "old contents") << fault.op;
        EXPECT_FALSE(fs::exists(tmp / "data.json.part")) << fault.op;
    }
}

// A hook that takes a descriptor is given, for each step, the open file or folder the step works
// on, or the folder that holds the entry it opens, makes or renames; and what it answers fails
// the step as the plain hook's answer does.
TEST(Fault, AHookIsGivenTheDescriptorEachStepWorksOn) {
    TempDir tmp;
    write_file(tmp / "sub" / "old", "old");
    const Dir top = open(tmp.path());
    auto sub = top.dir("sub");
    ASSERT_TRUE(sub);
    auto identity = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? std::pair{st.st_dev, st.st_ino} : std::pair<dev_t, ino_t>{};
    };
    auto identity_at = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? std::pair{st.st_dev, st.st_ino} : std::pair<dev_t, ino_t>{};
    };
    std::vector<std::pair<Step, std::pair<dev_t, ino_t>>> seen;
    {
        fsx::ScopedFault watch([&](Step step, std::string_view, int fd) {
            seen.emplace_back(step, identity(fd));
            return 0;
        });
        ASSERT_TRUE(top.dir("sub"));
        ASSERT_TRUE(sub->save("data", "new"));
        ASSERT_TRUE(sub->list());
        ASSERT_TRUE(sub->read("data", 100));
    }
    const auto folder = identity_at(tmp / "sub"), file = identity_at(tmp / "sub" / "data");
    const decltype(seen) expected = {
        {Step::OpenDir, identity_at(tmp.path())},
        {Step::Create, folder}, {Step::Write, file}, {Step::Fsync, file}, {Step::Rename, folder},
        {Step::DirFsync, folder},
        {Step::List, folder},
        {Step::OpenFile, folder}, {Step::Read, file},
    };
    EXPECT_EQ(seen, expected);

    // Only the flush of that one folder fails.
    fsx::ScopedFault refuse([&](Step step, std::string_view, int fd) {
        return step == Step::DirFsync && identity(fd) == folder ? EIO : 0;
    });
    EXPECT_TRUE(top.sync());
    EXPECT_EQ(sub->sync().error(), (fsx::Error{"fsync", EIO}));
}

TEST(Save, AFailedFolderSyncIsReportedAndTheFileIsWhole) {
    TempDir tmp;
    write_file(tmp / "data.json", "old contents");
    const Dir dir = open(tmp.path());
    fsx::ScopedFault injected([](Step step, std::string_view) { return step == Step::DirFsync ? EIO : 0; });
    auto saved = dir.save("data.json", "new contents");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), (fsx::Error{"fsync", EIO}));
    // The rename was made: the name holds one whole version, never a mix or an empty file.
    const std::string now = read_file(tmp / "data.json");
    EXPECT_TRUE(now == "old contents" || now == "new contents") << now;
    EXPECT_FALSE(fs::exists(tmp / "data.json.part"));
}

TEST(Save, ReplacesCreatesAndIsNotFooledByWhatLiesAtThePartName) {
    TempDir tmp;
    const Dir dir = open(tmp.path());
    ASSERT_TRUE(dir.save("a", "1", 0600));
    EXPECT_EQ(read_file(tmp / "a"), "1");
    EXPECT_EQ(fs::status(tmp / "a").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A part file left by a stopped run is replaced.
    write_file(tmp / "a.part", "left over, longer than the new text");
    ASSERT_TRUE(dir.save("a", "2"));
    EXPECT_EQ(read_file(tmp / "a"), "2");

    // A link at the part name is dropped, never followed; a folder there is not ours: the save
    // fails and the file stays.
    write_file(tmp / "outside", "outside");
    fs::create_symlink(tmp / "outside", tmp / "a.part");
    ASSERT_TRUE(dir.save("a", "3"));
    EXPECT_EQ(read_file(tmp / "a"), "3");
    EXPECT_EQ(read_file(tmp / "outside"), "outside");
    fs::create_directory(tmp / "a.part");
    EXPECT_EQ(dir.save("a", "4").error(), (fsx::Error{"open", EEXIST}));
    EXPECT_EQ(read_file(tmp / "a"), "3");

    // A link at the name itself is replaced by the file, its target untouched.
    fs::create_symlink(tmp / "outside", tmp / "b");
    ASSERT_TRUE(dir.save("b", "b", 0644, fsx::Durability::Plain));
    EXPECT_FALSE(fs::is_symlink(tmp / "b"));
    EXPECT_EQ(read_file(tmp / "outside"), "outside");
}

TEST(Rename, RefusedReplaceIsOneStep) {
    TempDir tmp;
    write_file(tmp / "from" / "x", "x");
    write_file(tmp / "to" / "y", "y");
    write_file(tmp / "file", "f");
    write_file(tmp / "other", "o");
    const Dir dir = open(tmp.path());
    auto taken = dir.rename("from", dir, "to", fsx::Replace::Refused);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), (fsx::Error{"rename", EEXIST}));
    EXPECT_EQ(read_file(tmp / "to" / "y"), "y");
    EXPECT_FALSE(dir.rename("file", dir, "other", fsx::Replace::Refused));
    EXPECT_EQ(read_file(tmp / "other"), "o");

    ASSERT_TRUE(dir.rename("from", dir, "new", fsx::Replace::Refused));
    EXPECT_EQ(read_file(tmp / "new" / "x"), "x");
    ASSERT_TRUE(dir.rename("file", dir, "other"));
    EXPECT_EQ(read_file(tmp / "other"), "f");
}

TEST(List, NamesAndAFailureIsNeverAShortList) {
    TempDir tmp;
    write_file(tmp / "a", "");
    write_file(tmp / "b" / "c", "");
    const Dir dir = open(tmp.path());
    EXPECT_EQ(sorted(*dir.list()), (std::vector<std::string>{"a", "b"}));
    fsx::ScopedFault injected([](Step step, std::string_view) { return step == Step::List ? EIO : 0; });
    EXPECT_EQ(dir.list().error(), (fsx::Error{"list", EIO}));
}

TEST(CopyTree, CopiesAndReportsAFailurePartWay) {
    TempDir tmp;
    write_file(tmp / "src" / "a.lua", "a");
    write_file(tmp / "src" / "sub" / "b.lua", "b");
    fs::permissions(tmp / "src" / "a.lua", fs::perms::owner_read | fs::perms::owner_exec);
    const Dir dir = open(tmp.path());
    ASSERT_TRUE(dir.copy_tree("src", dir, "copy", nullptr, true));
    EXPECT_EQ(read_file(tmp / "copy" / "a.lua"), "a");
    EXPECT_EQ(read_file(tmp / "copy" / "sub" / "b.lua"), "b");
    EXPECT_EQ(fs::status(tmp / "copy" / "a.lua").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_exec);

    const struct {
        Step step;
        std::string_view name;  // empty: every entry
        fsx::Error error;
    } faults[] = {
        {Step::List, "", {"list", EIO}},
        {Step::Read, "b.lua", {"read", EIO}},
        {Step::Write, "", {"write", ENOSPC}},
    };
    for (const auto& fault : faults) {
        fs::remove_all(tmp / "copy");
        fsx::ScopedFault injected([&](Step step, std::string_view name) {
            return step == fault.step && (fault.name.empty() || name == fault.name) ? fault.error.code : 0;
        });
        auto copied = dir.copy_tree("src", dir, "copy");
        ASSERT_FALSE(copied) << fault.error.op;
        EXPECT_EQ(copied.error(), fault.error);
    }

    // A link inside the tree is refused, not copied or followed.
    fs::remove_all(tmp / "copy");
    fs::create_symlink("/etc/passwd", tmp / "src" / "sub" / "link");
    EXPECT_EQ(dir.copy_tree("src", dir, "copy").error().code, ELOOP);
}

TEST(RemoveAll, RemovesLinksNotWhatTheyPointAt) {
    TempDir tmp;
    write_file(tmp / "outside" / "keep", "k");
    write_file(tmp / "tree" / "a" / "b", "b");
    fs::create_directory_symlink(tmp / "outside", tmp / "tree" / "a" / "link");
    const Dir dir = open(tmp.path());
    ASSERT_TRUE(dir.remove_all("tree"));
    EXPECT_FALSE(fs::exists(tmp / "tree"));
    EXPECT_EQ(read_file(tmp / "outside" / "keep"), "k");
    EXPECT_TRUE(dir.remove_all("tree"));  // already gone
}

// A tree deeper than the process may hold descriptors for, with branches and files on the way:
// removed whole, as a refused archive's staging must be.
TEST(RemoveAll, ATreeDeeperThanTheDescriptorLimit) {
    TempDir tmp;
    const Dir dir = open(tmp.path());
    constexpr int depth = 2000;
    {
        // Made one level at a time by descriptor: the whole path is longer than a path may be.
        ASSERT_TRUE(dir.mkdir("tree"));
        auto at = dir.dir("tree");
        ASSERT_TRUE(at);
        for (int level = 0; level < depth; ++level) {
            if (level % 100 == 0) {
                ASSERT_TRUE(at->save("file", "x"));
                ASSERT_TRUE(at->mkdir("side"));
                auto side = at->dir("side");
                ASSERT_TRUE(side && side->mkdir("leaf") && side->save("file", "y"));
            }
            ASSERT_TRUE(at->mkdir("d"));
            auto next = at->dir("d");
            ASSERT_TRUE(next) << level;
            at = std::move(next);
        }
    }
    write_file(tmp / "next to it", "kept");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto removed = dir.remove_all("tree");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(removed) << removed.error().op << " " << removed.error().code;
    EXPECT_FALSE(fs::exists(tmp / "tree"));
    EXPECT_EQ(read_file(tmp / "next to it"), "kept");
}

TEST(Read, BoundedAndNeverThroughALink) {
    TempDir tmp;
    write_file(tmp / "small", "12345");
    fs::create_symlink(tmp / "small", tmp / "link");
    ::mkfifo((tmp / "fifo").c_str(), 0600);
    const Dir dir = open(tmp.path());
    EXPECT_EQ(*dir.read("small", 5), "12345");
    EXPECT_EQ(dir.read("small", 4).error(), (fsx::Error{"read", EFBIG}));
    EXPECT_EQ(dir.read("link", 5).error(), (fsx::Error{"open", ELOOP}));
    EXPECT_EQ(dir.read("fifo", 5).error(), (fsx::Error{"read", EINVAL}));
    fsx::ScopedFault injected([](Step step, std::string_view) { return step == Step::OpenFile ? EMFILE : 0; });
    EXPECT_EQ(dir.read("small", 5).error(), (fsx::Error{"open", EMFILE}));
}

TEST(OpenMaking, MakesTheMissingFolders) {
    TempDir tmp;
    auto made = Dir::open_making(tmp / "a" / "b" / "c");
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->save("f", "x"));
    EXPECT_EQ(read_file(tmp / "a" / "b" / "c" / "f"), "x");
    write_file(tmp / "file", "");
    EXPECT_EQ(Dir::open_making(tmp / "file" / "x").error().code, ENOTDIR);
}

// ---- A private folder others could write in

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder of this user's as an earlier version left it, and what others could have put in it:
// the entries its user distrusts, a journal set aside before, this user's record (private) and a
// file of this user's others may write, a link, and (where a second user can own files) an entry
// of another user's.
struct OpenFolder {
    static constexpr std::string_view distrusted[] = {"swap.json", "backups", "staging"};
    TempDir tmp;
    fs::path path = tmp / "w";
    explicit OpenFolder(mode_t mode) {
        write_file(path / "swap.json", "a journal");
        write_file(path / "swap.json.rejected", "one set aside before");
        write_file(path / "backups" / "20260131T090500Z" / "A" / "A.lua", "in a slot");
        fs::create_directories(path / "staging" / "9");
        write_file(path / "installed.json", "the record");
        fs::permissions(path / "installed.json", fs::perms(0600));
        write_file(path / "open.json", "anyone's to write");
        fs::permissions(path / "open.json", fs::perms(0666));
        fs::create_symlink("installed.json", path / "link");
        if (::geteuid() == 0) {
            write_file(path / "theirs", "planted");
            EXPECT_EQ(::lchown((path / "theirs").c_str(), veskarn_test::other_uid(), veskarn_test::other_gid()), 0);
        }
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    }
    fsx::Result<Dir> open_private() const {
        auto top = Dir::open(tmp.path());
        if (!top) return std::unexpected(top.error());
        return top->private_dir("w", nullptr, false, distrusted);
    }
    // What the folder holds once everything another user could have written is set aside.
    std::map<std::string, std::string> set_aside(const std::map<std::string, std::string>& before) const {
        const std::map<std::string, std::string> names = {
            {"swap.json", "swap.json.rejected-1"}, {"backups", "backups.rejected"}, {"staging", "staging.rejected"},
            {"open.json", "open.json.rejected"},   {"link", "link.rejected"},       {"theirs", "theirs.rejected"},
        };
        std::map<std::string, std::string> out;
        for (const auto& [path, content] : before) {
            const std::string top = path.substr(0, path.find('/'));
            const auto it = names.find(top);
            out[it == names.end() ? path : it->second + path.substr(top.size())] = content;
        }
        return out;
    }
};

// A folder of this user's that others could write in (group or other write bits, an ACL's mask,
// sticky open to all) is closed, and everything in it another user could have written is set
// aside untouched under a name the program never reads; this user's own private file stays, and
// so does what was set aside before, never replaced. One others could only read or enter is
// closed with everything it holds.
TEST(PrivateDir, WhatOthersCouldHaveWrittenIsSetAsideOnceClosed) {
    const struct {
        mode_t mode;
        bool others_wrote;
    } cases[] = {{0775, true}, {0757, true}, {01777, true}, {0770, true}, {0755, false}, {0750, false}};
    for (const auto& c : cases) {
        const OpenFolder f(c.mode);
        const auto before = veskarn_test::tree(f.path);
        auto opened = f.open_private();
        ASSERT_TRUE(opened) << std::oct << c.mode << ": " << opened.error().op << " " << opened.error().code;
        EXPECT_EQ(mode_of(f.path), 0700u) << std::oct << c.mode;
        EXPECT_EQ(veskarn_test::tree(f.path), c.others_wrote ? f.set_aside(before) : before) << std::oct << c.mode;
        if (c.others_wrote && ::geteuid() == 0) {
            struct stat st {};
            ASSERT_EQ(::lstat((f.path / "theirs.rejected").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, veskarn_test::other_uid()) << "another user's entry was not moved as it was";
        }
        // The handle is the folder's: made in it, found there.
        ASSERT_TRUE(opened->save("new", "x"));
        EXPECT_EQ(read_file(f.path / "new"), "x");
    }
}

// An open that stops part-way (a setting aside that fails, a flush that fails) leaves the folder
// closed, so no one else can add anything, and marked; the next open finishes it before the
// folder is used. No one else could add anything once the setting aside had begun.
TEST(PrivateDir, AnOpenCutShortIsFinishedByTheNextBeforeTheFolderIsUsed) {
    const std::string missing_user = veskarn_test::other_user_missing();
    const struct {
        const char* what;
        Step step;
        std::string_view name;
        std::string_view op;
    } cases[] = {
        {"staging could not be set aside", Step::Rename, "staging", "rename"},
        {"what was set aside could not be flushed", Step::DirFsync, {}, "fsync"},
    };
    for (const auto& c : cases) {
        OpenFolder f(0777);
        if (missing_user.empty()) {
            ASSERT_EQ(::chmod(f.tmp.path().c_str(), 0755), 0);
            ASSERT_EQ(veskarn_test::as_other_user({"mkdir", (f.path / "early").string()}), 0) << "the folder is not open";
            ASSERT_EQ(::rmdir((f.path / "early").c_str()), 0);
        }
        const auto before = veskarn_test::tree(f.path);
        std::optional<int> other_added;
        {
            fsx::ScopedFault fault([&](Step step, std::string_view name) {
                if (step == Step::Rename && !other_added && missing_user.empty())
                    other_added = veskarn_test::as_other_user({"mkdir", (f.path / "meanwhile").string()});
                return step == c.step && name == c.name ? EIO : 0;
            });
            auto cut = f.open_private();
            ASSERT_FALSE(cut) << c.what;
            EXPECT_EQ(cut.error(), (fsx::Error{c.op, EIO})) << c.what;
        }
        EXPECT_EQ(mode_of(f.path), 01700u) << c.what << ": not closed and marked";
        if (other_added) {
            EXPECT_NE(*other_added, 0) << c.what << ": another user added an entry meanwhile";
        }
        EXPECT_FALSE(fs::exists(f.path / "meanwhile")) << c.what;

        ASSERT_TRUE(f.open_private()) << c.what;
        EXPECT_EQ(mode_of(f.path), 0700u) << c.what;
        EXPECT_EQ(veskarn_test::tree(f.path), f.set_aside(before)) << c.what;
        // Finished: the next open changes nothing.
        ASSERT_TRUE(f.open_private()) << c.what;
        EXPECT_EQ(veskarn_test::tree(f.path), f.set_aside(before)) << c.what;
    }
}

// An entry is set aside under a name with ".rejected", a number added while that is taken, never
// over anything; a name too long for the suffix is cut first.
TEST(SetAside, NeverOverAnythingEvenALongName) {
    TempDir tmp;
    for (const char* name : {"x", "x.rejected", "x.rejected-1"}) write_file(tmp / name, name);
    const std::string long_name(250, 'a');
    write_file(tmp / long_name, "long");
    const Dir dir = open(tmp.path());
    EXPECT_EQ(dir.set_aside("x"), "x.rejected-2");
    for (const char* name : {"x.rejected", "x.rejected-1"}) EXPECT_EQ(read_file(tmp / name), name);
    EXPECT_EQ(read_file(tmp / "x.rejected-2"), "x");
    auto cut = dir.set_aside(long_name);
    ASSERT_TRUE(cut) << cut.error().code;
    EXPECT_EQ(*cut, std::string(200, 'a') + ".rejected");
    EXPECT_EQ(read_file(tmp / *cut), "long");
    EXPECT_EQ(dir.set_aside("gone").error().code, ENOENT);
}

}  // namespace

namespace {

// The entries a private folder may hold, in the shapes another user could have left them in.
// Only this user's, open to no one else's writes, is used; the folder's own privacy does not
// make an entry in it trusted.
TEST(Own, OnlyThisUsersEntriesClosedToOthersWritesAreUsed) {
    const std::string missing_user = veskarn_test::other_user_missing();
    if (!missing_user.empty()) GTEST_SKIP() << missing_user;
    const struct {
        const char* name;
        bool folder;
        mode_t mode;
        bool theirs;
        bool used;
    } cases[] = {
        {"file0600", false, 0600, false, true},  {"file0644", false, 0644, false, true},
        {"file0664", false, 0664, false, false}, {"file0646", false, 0646, false, false},
        {"theirs0600", false, 0600, true, false}, {"dir0700", true, 0700, false, true},
        {"dir0755", true, 0755, false, true},    {"dir0775", true, 0775, false, false},
        {"dir1777", true, 01777, false, false},  {"dir0757", true, 0757, false, false},
        {"theirdir0700", true, 0700, true, false},
    };
    TempDir tmp;
    const fs::path work = tmp / "w";
    fs::create_directory(work);
    ::chmod(work.c_str(), 0700);
    for (const auto& c : cases) {
        const fs::path at = work / c.name;
        if (c.folder) fs::create_directory(at);
        else write_file(at, "x");
        ASSERT_EQ(::chmod(at.c_str(), c.mode), 0);
        if (c.theirs) {
            ASSERT_EQ(::lchown(at.c_str(), veskarn_test::other_uid(), veskarn_test::other_gid()), 0);
        }
    }
    const Dir dir = open(work);
    for (const auto& c : cases) {
        if (c.folder) {
            auto got = dir.own_dir(c.name);
            EXPECT_EQ(static_cast<bool>(got), c.used) << c.name;
            if (!got) {
                EXPECT_TRUE(fsx::is_not_own(got.error())) << c.name << ": " << got.error().op;
            }
        } else {
            auto got = dir.open_own(c.name, O_RDONLY);
            EXPECT_EQ(static_cast<bool>(got), c.used) << c.name;
            if (!got) {
                EXPECT_TRUE(fsx::is_not_own(got.error())) << c.name << ": " << got.error().op;
            }
        }
    }
    // A link is never opened, whatever it points at; a missing entry is no refusal of trust.
    fs::create_symlink("dir0700", work / "link");
    auto link = dir.own_dir("link");
    ASSERT_FALSE(link);
    EXPECT_FALSE(fsx::is_not_own(link.error()));
    auto missing = dir.open_own("missing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
