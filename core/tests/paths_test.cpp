/*
 * Checks path handling from text to disk: parsing and policy checks come first, then same-file
 * detection in a set, confinement below a root, bounded reads and the writability probe. The text
 * tests run tables of inputs against the Mac policy and compare the exact error kind. The disk
 * tests build real files, links and pipes in a temporary folder, so the outcome depends on what
 * the file system reports. The Confine tests use a fake policy whose on-disk refusal can be
 * swapped, which separates the walk along the path from the platform's own rules.
 */
#include "paths.hpp"

#include "macos.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using veskarn_core::paths::EntryKind;
using veskarn_core::paths::Kind;
using veskarn_core::paths::PathError;
using veskarn_core::paths::PathErrorKind;
using veskarn_core::paths::PathPolicy;
using veskarn_core::paths::PathSet;
using veskarn_core::paths::RelPath;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::TempDir;
using veskarn_test::write_file;
namespace paths = veskarn_core::paths;

// A policy that allows every name and refuses on disk whatever its predicate says.
class FakePolicy final : public PathPolicy {
public:
    // A test swaps this in to make one chosen entry count as refused. The default refuses nothing,
    // so the other Confine tests see just what the file system reports.
    std::function<bool(const struct stat&)> refuse = [](const struct stat&) { return false; };
    std::string_view name() const override { return "fake"; }
    std::optional<std::string> check(const RelPath& path) const override {
        // A returned text is the reason for a refusal, and nullopt accepts the path.
        if (path.text().find('!') != std::string_view::npos) return std::string("a name holds a bang");
        return std::nullopt;
    }
    // The key is the path unchanged, so under this policy two spellings name one file only when
    // they are equal byte for byte.
    std::string same_file_key(std::string_view path) const override { return std::string(path); }
    bool refuses_on_disk(const struct stat& st) const override { return refuse(st); }
};

// Turns a parse result into a value the table can compare: nullopt means the text was accepted,
// otherwise the kind of the error.
std::optional<PathErrorKind> parse_error(std::string_view text) {
    auto parsed = RelPath::parse(text);
    if (parsed) return std::nullopt;
    return parsed.error().kind;
}

// Rows that break two rules at once pin the order of the checks. "/.." is Absolute and not
// ParentSegment, so the leading slash is judged before the segments, and a NUL further along still
// wins over both.
TEST(RelPathParse, FirstFailingRuleDecides) {
    using K = PathErrorKind;
    const struct {
        // A std::string with an explicit length, because two rows hold a NUL. As a C string the
        // four bytes of "/a\0b" would end after "/a", and the row would test a plain absolute
        // path.
        std::string text;
        std::optional<K> error;
    } cases[] = {
        {"", K::EmptyPath},
        {"/a", K::Absolute},
        {"a//b", K::EmptySegment},
        {"a/", K::EmptySegment},
        {"a/../b", K::ParentSegment},
        {"./a", K::CurrentSegment},
        {"..", K::ParentSegment},
        {std::string("/a\0b", 4), K::NulByte},          // NUL before the leading slash
        {std::string("a\0/..", 5), K::NulByte},         // NUL before the ".." segment
        {"/..", K::Absolute},
        {"a/./..", K::CurrentSegment},                  // leftmost bad segment decides
        {"a//..", K::EmptySegment},
        {".../b", std::nullopt},
        {"..\\..\\x", std::nullopt},                     // backslash is no separator here
        {" a", std::nullopt},
        {"a.", std::nullopt},
        {"CON", std::nullopt},
        {"C:/x", std::nullopt},
        {"a/b/c", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "text: " << c.text;
}

// A parsed path keeps its text byte for byte: no case folding, no change to the accented letter,
// and the backslash stays part of a segment.
TEST(RelPathParse, KeepsTextAndSplits) {
    auto p = RelPath::parse("Ab/é\\x/c");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text(), "Ab/é\\x/c");
    EXPECT_EQ(p->segments(), (std::vector<std::string_view>{"Ab", "é\\x", "c"}));
    // Copied into owned strings, so that the comparison below does not depend on how long the
    // parent paths live.
    std::vector<std::string> parents;
    for (const auto& parent : p->parents()) parents.emplace_back(parent.text());
    // Parents run from the outermost folder inwards and leave out the path itself, which is why
    // the single segment "a" has none.
    EXPECT_EQ(parents, (std::vector<std::string>{"Ab", "Ab/é\\x"}));
    EXPECT_TRUE(RelPath::parse("a")->parents().empty());
}

// check() parses first and then asks the policy, so its error is either a parse kind or a policy
// refusal.
TEST(PathsCheck, PolicyRefusalCarriesNameAndReason) {
    MacPathPolicy mac;
    auto refused = paths::check("fine/na:me", mac);
    ASSERT_FALSE(refused);
    // The whole error is compared, which makes the policy's name and the wording of the reason
    // part of what callers can rely on.
    EXPECT_EQ(refused.error(),
              PathError::policy_refused("macOS", "a name holds a character Windows forbids"));
    EXPECT_EQ(paths::check("a/../b", mac).error().kind, PathErrorKind::ParentSegment);
    EXPECT_EQ(paths::check("Interface/AddOns", mac)->text(), "Interface/AddOns");
}

// A file claims its own path and also the folders above it. Adding "A/x" and then "a/y" fails
// although the files differ, because folder "A" would be spelled in two ways. A folder may be
// repeated in the same spelling, a file may not, and one name cannot be both.
TEST(PathSetAdd, SameFileUnderTheMacRules) {
    MacPathPolicy mac;
    struct Add {
        std::string path;
        Kind kind;
    };
    const struct {
        const char* what;
        std::vector<Add> adds;
        // Verdict on the last entry alone; the entries before it must be accepted. The ß row
        // passes, so the comparison does not expand ß to SS, while the row with the composed and
        // decomposed é clashes.
        bool last_passes;
    } cases[] = {
        {"two files in one folder", {{"A/x", Kind::File}, {"A/y", Kind::File}}, true},
        {"folders differing in case", {{"A/x", Kind::File}, {"a/y", Kind::File}}, false},
        {"case-only clash of files", {{"Addon/a.lua", Kind::File}, {"addon/A.LUA", Kind::File}}, false},
        {"file then something under it", {{"A", Kind::File}, {"A/b", Kind::File}}, false},
        {"something under a file name, then the file", {{"A/b", Kind::File}, {"A", Kind::File}}, false},
        {"one file twice", {{"A/b", Kind::File}, {"A/b", Kind::File}}, false},
        {"folder entry twice", {{"A", Kind::Folder}, {"A", Kind::Folder}}, true},
        {"folder entry after its contents", {{"A/b", Kind::File}, {"A", Kind::Folder}}, true},
        {"folder entry before its contents", {{"A", Kind::Folder}, {"A/b", Kind::File}}, true},
        {"NFC and NFD spellings", {{"caf\u00e9.lua", Kind::File}, {"cafe\u0301.lua", Kind::File}}, false},
        {"ß against SS", {{"Stra\u00dfe", Kind::File}, {"STRASSE", Kind::File}}, true},
    };
    for (const auto& c : cases) {
        PathSet set(mac);
        // Stops one short of the end. The entries added here only set the scene, and a refusal
        // among them ends the test, since the verdict on the last one would then mean nothing.
        for (std::size_t i = 0; i + 1 < c.adds.size(); ++i)
            ASSERT_TRUE(set.add(*RelPath::parse(c.adds[i].path), c.adds[i].kind)) << c.what;
        auto last = set.add(*RelPath::parse(c.adds.back().path), c.adds.back().kind);
        EXPECT_EQ(last.has_value(), c.last_passes) << c.what;
        // Checks the kind too, so that a refusal for some other reason cannot pass as a clash.
        if (!last) {
            EXPECT_EQ(last.error().kind, PathErrorKind::SameFile) << c.what;
        }
    }
}

// add() applies the policy itself, so a path that parsed well can still be turned away here, with
// the policy's name in the error.
TEST(PathSetAdd, PolicyRefusalComesFirst) {
    MacPathPolicy mac;
    PathSet set(mac);
    ASSERT_TRUE(set.add(*RelPath::parse("a/b"), Kind::File));
    auto refused = set.add(*RelPath::parse("a/b|"), Kind::File);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PathErrorKind::PolicyRefused);
    EXPECT_EQ(refused.error().policy, "macOS");
}

// The kind of the entry is judged before its name. A folder entry then loses one trailing slash
// before parsing, so "MyAddon/" becomes "MyAddon", while "dir//" becomes "dir/" and fails on its
// empty last segment.
TEST(ArchiveEntry, GateOfEveryZipName) {
    MacPathPolicy mac;
    using K = PathErrorKind;
    const struct {
        // Raw bytes as an archive may hold them. \xc3 needs a continuation byte and "(" is none.
        // \xc0\xaf is an overlong form of "/", which a lenient decoder could turn into a separator
        // after the checks.
        std::string name;
        EntryKind kind;
        std::optional<K> error;
        std::string text;
    } cases[] = {
        {"MyAddon/", EntryKind::Folder, std::nullopt, "MyAddon"},
        {"MyAddon/x.lua", EntryKind::File, std::nullopt, "MyAddon/x.lua"},
        {"\xff/../x", EntryKind::Link, K::LinkEntry, ""},     // kind decides before the name is read
        {"\xff", EntryKind::Other, K::OtherEntry, ""},
        {"bad\xc3(", EntryKind::File, K::NameNotUtf8, ""},
        {"over\xc0\xaflong", EntryKind::File, K::NameNotUtf8, ""},
        {"dir/", EntryKind::File, K::EmptySegment, ""},       // only folder entries lose the slash
        {"dir//", EntryKind::Folder, K::EmptySegment, ""},    // only one slash is removed
        {"../evil", EntryKind::File, K::ParentSegment, ""},
        {"/etc/passwd", EntryKind::File, K::Absolute, ""},
        {"a/con.lua", EntryKind::File, K::PolicyRefused, ""},
    };
    for (const auto& c : cases) {
        // A new set for each row, so that no row can clash with a name accepted in an earlier one.
        PathSet set(mac);
        auto got = paths::archive_entry(c.name, c.kind, set);
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind, *c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->text(), c.text);
        }
    }
    // One set across three calls shows that accepted entries are remembered: "A/b" fits under the
    // folder "A", and "a/B" then differs from it in case alone.
    PathSet set(mac);
    ASSERT_TRUE(paths::archive_entry("A/", EntryKind::Folder, set));
    ASSERT_TRUE(paths::archive_entry("A/b", EntryKind::File, set));
    EXPECT_EQ(paths::archive_entry("a/B", EntryKind::File, set).error().kind, PathErrorKind::SameFile);
}

// The root is a subfolder of the temporary folder, which leaves room beside it for link targets
// that lie outside the root.
class Confine : public ::testing::Test {
protected:
    TempDir tmp;
    FakePolicy policy;
    fs::path root() const { return tmp / "root"; }
    void SetUp() override { fs::create_directory(root()); }
    // rel must be a text that parse() accepts, because the result is dereferenced unchecked.
    std::expected<fs::path, PathError> confine(std::string_view rel) {
        return paths::confine(root(), *RelPath::parse(rel), policy);
    }
};

// The ban on links holds below the root, not for the root itself.
TEST_F(Confine, RootMustBeAFolderReachedAnyWay) {
    auto missing = paths::confine(tmp / "nope", *RelPath::parse("a"), policy);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PathErrorKind::Io);
    EXPECT_FALSE(missing.error().text.empty());

    write_file(tmp / "file", "x");
    EXPECT_EQ(paths::confine(tmp / "file", *RelPath::parse("a"), policy).error().kind, PathErrorKind::RootNotFolder);

    fs::create_directory_symlink(root(), tmp / "link-root");
    // The result is built on the root as it was given: it keeps "link-root" and is not resolved to
    // the link's target. Neither "a" nor "b" exists, and that is no error.
    EXPECT_EQ(paths::confine(tmp / "link-root", *RelPath::parse("a/b"), policy), tmp / "link-root" / "a" / "b");
}

TEST_F(Confine, ElementsOnTheWay) {
    // A real folder "b" waits behind the link. Following via-link would succeed, so the refusal of
    // "via-link/b" can come only from noticing the link.
    fs::create_directories(tmp / "elsewhere" / "b");
    fs::create_directory_symlink(tmp / "elsewhere", root() / "via-link");
    // A look that follows links would find nothing here and take the element for a missing one,
    // which is allowed. The link has to be seen without following it.
    fs::create_symlink(tmp / "nowhere", root() / "dangling");
    write_file(root() / "file", "x");
    fs::create_directories(root() / "dir");
    ASSERT_EQ(::mkfifo((root() / "dir" / "pipe").c_str(), 0600), 0);
    fs::create_symlink(tmp / "elsewhere", root() / "dir" / "last-link");

    using K = PathErrorKind;
    EXPECT_EQ(confine("via-link/b").error().kind, K::LinkOnPath);
    EXPECT_EQ(confine("via-link").error().kind, K::LinkOnPath);
    EXPECT_EQ(confine("dangling").error().kind, K::LinkOnPath);
    EXPECT_EQ(confine("dir/last-link").error().kind, K::LinkOnPath);
    // The position decides the kind of error: an element with more path after it must be a folder,
    // while the last one may be a file or a folder. The same pipe is therefore NotFileOrFolder at
    // the end and NotFolder in the middle.
    EXPECT_EQ(confine("file/b").error().kind, K::NotFolder);
    EXPECT_EQ(confine("dir/pipe").error().kind, K::NotFileOrFolder);
    EXPECT_EQ(confine("dir/pipe/x").error().kind, K::NotFolder);
    EXPECT_EQ(confine("file"), root() / "file");
    EXPECT_EQ(confine("dir"), root() / "dir");
    // A missing element ends the look: what follows is joined unread.
    EXPECT_EQ(confine("missing/via-link/x"), root() / "missing" / "via-link" / "x");
    // confine() only looks; it creates no folders for the path it returns.
    EXPECT_FALSE(fs::exists(root() / "missing"));
}

// The policy is asked about elements in the middle of the path as well as the last one, and its
// refusal is reported in the same way as a real link.
TEST_F(Confine, EntryRefusedOnDiskCountsAsLink) {
    fs::create_directories(root() / "a" / "b");
    struct stat a {};
    ASSERT_EQ(::lstat((root() / "a").c_str(), &a), 0);
    // The inode number is enough to single out "a", since the entries compared lie on one file
    // system. Only the number is captured, not the whole stat.
    const ino_t refused_ino = a.st_ino;
    policy.refuse = [refused_ino](const struct stat& st) { return st.st_ino == refused_ino; };
    EXPECT_EQ(confine("a/b").error().kind, PathErrorKind::LinkOnPath);
    EXPECT_EQ(confine("a").error().kind, PathErrorKind::LinkOnPath);
}

// Two std::error_code values with different categories are unequal even for the same errno. The
// errors built from them must still be equal, because both mean ENOENT, while EACCES must stay
// different.
TEST(PathsIo, CarriesTheKindNotTheCase) {
    const PathError e = paths::io(std::error_code(ENOENT, std::generic_category()));
    EXPECT_EQ(e.kind, PathErrorKind::Io);
    EXPECT_EQ(e, paths::io(std::error_code(ENOENT, std::system_category())));
    EXPECT_NE(e, paths::io(std::error_code(EACCES, std::generic_category())));
}

// The bound is inclusive: five bytes pass with a bound of 5, and an empty file passes with a bound
// of 0.
TEST(ReadBounded, WholeRegularFilesWithinTheBound) {
    TempDir dir;
    write_file(dir / "ok", "12345");
    write_file(dir / "empty", "");
    EXPECT_EQ(paths::read_bounded(dir / "ok", 5), "12345");
    EXPECT_EQ(paths::read_bounded(dir / "ok", 1000), "12345");
    EXPECT_EQ(paths::read_bounded(dir / "empty", 0), "");
}

TEST(ReadBounded, EachRefusalGivesItsErrno) {
    TempDir dir;
    write_file(dir / "ok", "12345");
    fs::create_symlink(dir / "ok", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        fs::path path;
        std::size_t bound;
        // The plain errno expected. EFBIG stands for more bytes than the bound, as with five bytes
        // against a bound of 4.
        int error;
    } cases[] = {
        {dir / "ok", 4, EFBIG},
        {dir / "link", 100, ELOOP},     // not followed
        {dir.path(), 100, EINVAL},      // not a regular file
        {dir / "fifo", 100, EINVAL},    // returns at once: no writer needed
        {dir / "missing", 100, ENOENT},
        // A /proc file reports size 0 and then yields more: like a file growing between the
        // size check and the read, it is refused, not cut.
        {"/proc/self/status", 16, EFBIG},
    };
    for (const auto& c : cases) {
        const auto got = paths::read_bounded(c.path, c.bound);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error(), c.error) << c.path;
    }
    // The same growing file read whole: the buffer grows with what arrives, not to the bound.
    const auto whole = paths::read_bounded("/proc/self/status", 1 << 20);
    ASSERT_TRUE(whole);
    // More than the 16 bytes that were the bound in the refused row, so the same file passes once
    // the bound has room for it.
    EXPECT_GT(whole->size(), 16u);
    // This line stands well down in the listing, so finding it shows that more than the beginning
    // was read.
    EXPECT_NE(whole->find("VmRSS"), std::string::npos);
    EXPECT_LT(whole->capacity(), std::size_t{1} << 20);
}

// The caller's predicate adds a condition on the file's metadata. False gives EINVAL, the same
// errno as for a file that is not regular, and true lets the read go on.
TEST(ReadBounded, MetadataRefusedByTheCallerIsInvalid) {
    TempDir dir;
    write_file(dir / "ok", "12345");
    const auto refused = paths::read_bounded(dir / "ok", 100, [](const struct stat&) { return false; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EINVAL);
    const auto accepted =
        paths::read_bounded(dir / "ok", 100, [](const struct stat& st) { return st.st_size == 5; });
    EXPECT_EQ(accepted, "12345");
}

// Runs fn in a child process whose user may not write to root-owned folders; when the tests do
// not run as root, fn runs here (the caller's folder modes then refuse by themselves).
bool as_unprivileged(const std::function<bool()>& fn) {
    if (::geteuid() != 0) return fn();
    const pid_t pid = ::fork();
    // The child reports through its exit status alone: 1 for true, 0 for false, 3 when it could
    // not change user. A test failure recorded in the child would not reach the parent, so fn has
    // to return its result. _exit skips the exit handlers and buffers inherited from the parent.
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(fn() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Fails when the child was ended by a signal, in which case its exit status means nothing.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not drop privileges";
    return WEXITSTATUS(status) == 1;
}

class Writable : public ::testing::Test {
protected:
    TempDir tmp;
    // Tests plant entries under this name to occupy the place of the probe, so it has to match the
    // name that writable() tries.
    fs::path probe() const { return tmp / ".veskarn-ui-update-check"; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting makes the lists comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Writable, WritableFolderLeavesNoProbe) {
    EXPECT_TRUE(paths::writable(tmp.path()));
    EXPECT_TRUE(names().empty());
    EXPECT_FALSE(paths::writable(tmp / "missing"));
}

// A taken probe name does not make the folder unwritable, so the answer stays true. The target's
// text shows that nothing was written through the link, and the list of names shows that no second
// probe was left behind.
TEST_F(Writable, PlantedLinkIsNeitherFollowedNorRemoved) {
    write_file(tmp / "target", "precious");
    fs::create_symlink(tmp / "target", probe());
    EXPECT_TRUE(paths::writable(tmp.path()));
    EXPECT_EQ(veskarn_test::read_file(tmp / "target"), "precious");
    EXPECT_TRUE(fs::is_symlink(probe()));
    EXPECT_EQ(names(), (std::vector<std::string>{".veskarn-ui-update-check", "target"}));
}

TEST_F(Writable, ExistingEntriesAreNotTruncatedOrRemoved) {
    write_file(probe(), "someone's file");
    EXPECT_TRUE(paths::writable(tmp.path()));
    EXPECT_EQ(veskarn_test::read_file(probe()), "someone's file");
    // The name must be free again, since mkfifo fails when the entry exists.
    fs::remove(probe());
    ASSERT_EQ(::mkfifo(probe().c_str(), 0600), 0);
    EXPECT_TRUE(paths::writable(tmp.path()));  // no blocking open of the pipe
    EXPECT_TRUE(fs::is_fifo(probe()));
    EXPECT_EQ(names(), (std::vector<std::string>{".veskarn-ui-update-check"}));
}

TEST_F(Writable, FolderWithoutWritePermission) {
    // Others need to search this folder to reach the two below it; without that, both would look
    // unwritable to the unprivileged user.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(tmp / "closed");
    fs::create_directory(tmp / "open");
    // The owner's write bit is off as well, so the folder also refuses when the tests run as its
    // owner and no change of user takes place.
    fs::permissions(tmp / "closed", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(tmp / "open", fs::perms::all);
    const fs::path closed = tmp / "closed", open = tmp / "open";
    // Tries the open folder with a plain access() first. If a folder further up blocks the user,
    // writable() would answer false for both folders and prove nothing.
    if (!as_unprivileged([&] { return ::access(open.c_str(), W_OK | X_OK) == 0; }))
        GTEST_SKIP() << "the temporary folder lies where an unprivileged user cannot reach it";
    EXPECT_FALSE(as_unprivileged([&] { return paths::writable(closed); }));
    // The same user can write elsewhere: the refusal above is the folder's, not the probe's.
    EXPECT_TRUE(as_unprivileged([&] { return paths::writable(open); }));
    EXPECT_TRUE(fs::is_empty(closed));
    EXPECT_TRUE(fs::is_empty(open));
}

// The search runs from the executable upwards and takes the first name ending in ".app"; the
// answer is the folder that holds it. With Inner.app inside Outer.app, that is Outer.app. The
// ending is matched by case, a bare ".app" does not count, and the relative "Solo.app" has no
// folder to name.
TEST(OwnFolder, BundleHolder) {
    using paths::detail::bundle_holder;
    EXPECT_EQ(bundle_holder("/Applications/Veskarn UI.app/Contents/MacOS/veskarn-ui"), fs::path("/Applications"));
    EXPECT_EQ(bundle_holder("/x/Outer.app/Inner.app/Contents/MacOS/bin"), fs::path("/x/Outer.app"));
    EXPECT_EQ(bundle_holder("/x/tool.app"), fs::path("/x"));  // the executable itself counts first
    EXPECT_EQ(bundle_holder("/Root.app/Contents/MacOS/bin"), fs::path("/"));
    EXPECT_EQ(bundle_holder("/x/Thing.APP/bin"), std::nullopt);
    EXPECT_EQ(bundle_holder("/x/.app/bin"), std::nullopt);
    EXPECT_EQ(bundle_holder("/usr/bin/veskarn-ui"), std::nullopt);
    EXPECT_EQ(bundle_holder("Solo.app"), std::nullopt);
    // The test program lies in no bundle.
    EXPECT_FALSE(paths::own_folder_writable());
}

}  // namespace
