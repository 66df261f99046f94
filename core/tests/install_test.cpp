/*
 * Tests the install primitives against actual folders in a fresh temporary directory, from error
 * classification and retried renames up to a complete swap of add-on folders. A swap moves the
 * named old folders out of AddOns into a dated backup slot, then moves staged folders in, and on
 * failure undoes the moves already made. Most swap tests follow one pattern: build a small tree,
 * take a snapshot, provoke a failure, and compare the tree with the snapshot. Failures enter in
 * two ways: FakeOps answers for a rename attempt by its paths, while fsx::ScopedFault answers for
 * lower-level steps such as opening, listing or flushing. Time is passed in as a fixed number of
 * milliseconds, so the expected slot names are constants.
 */
#include "install.hpp"
#include "fsx.hpp"

#include "macos.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace install = veskarn_core::install;
namespace paths = veskarn_core::paths;
namespace fsx = veskarn_core::fsx;
using install::Cause;
using install::Failure;
using install::InstallError;
using install::NewFolder;
using paths::PathErrorKind;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::TempDir;
using veskarn_test::write_file;

// Has no milliseconds part, so adding up to 999 stays within the same second and gives the same
// slot stamp; the slot naming tests depend on that.
constexpr std::int64_t kJan31 = 1769850300000;  // 2026-01-31T09:05:00Z
constexpr std::int64_t kDay = 86400000;

// A policy that refuses on disk the entries whose inode it was told about.
class InodePolicy final : public paths::PathPolicy {
public:
    // Matched by inode number alone, without the device, which is enough while the entries of a
    // test lie in one temporary folder. Fill it after the entry exists, since the number comes
    // from lstat.
    std::set<ino_t> refused;
    std::string_view name() const override { return "inodes"; }
    // Accepts every name, so a refusal seen with this policy can come only from refuses_on_disk or
    // from the code under test itself.
    std::optional<std::string> check(const paths::RelPath&) const override { return std::nullopt; }
    std::string same_file_key(std::string_view path) const override { return std::string(path); }
    // This is the hook through which a policy can reject an entry that looks like an ordinary file
    // or folder; the tests use it to check that such an entry is treated like a link.
    bool refuses_on_disk(const struct stat& st) const override { return refused.count(st.st_ino) != 0; }
};

// Uses lstat, so a link gives its own inode and not its target's. EXPECT is used because ASSERT
// cannot appear in a function that returns a value; if lstat fails, the zeroed struct makes this
// return 0 and the test is marked failed.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// Everything under a folder, links not followed: relative path to a description of the entry.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The keys are sorted, and two snapshots are equal when the same paths have the same kind,
    // file contents and link targets. Permissions, owners and times are not part of the
    // description, so tests that care about modes compare them separately.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // symlink_status does not follow a link at the root, and a missing root gives an empty map
    // instead of an exception. An absent folder and an empty one therefore look the same here.
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        const auto status = it->symlink_status();
        // The link test has to come first for links to be described by their target text; the
        // status was read without following, so a link to a folder is recorded as a link and not
        // as a folder.
        if (fs::is_symlink(status)) {
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            out[rel] = "dir";
        } else if (fs::is_regular_file(status)) {
            out[rel] = "file:" + veskarn_test::read_file(it->path());
        } else {
            // Named pipes, for example, end up here. They are not opened, since reading a pipe
            // without a writer would block.
            out[rel] = "other";
        }
    }
    return out;
}

// Two error codes are equal only if both value and category match, so a test that compares a raw
// std::error_code with err(...) also requires the generic category.
std::error_code err(int e) { return std::error_code(e, std::generic_category()); }

// Renames through the real call unless the test says the attempt fails; counts the waits.
struct FakeOps {
    // Returning an empty error code means "let this attempt go on". The function is looked up at
    // each attempt, and it may also change the disk first, which lets a test slip something in
    // just before a move.
    std::function<std::error_code(const fs::path&, const fs::path&)> fail = [](const fs::path&, const fs::path&) {
        return std::error_code();
    };
    std::vector<std::pair<fs::path, fs::path>> attempts;
    std::vector<std::chrono::milliseconds> waits;

    // The lambdas hold a pointer to this object, so the FakeOps must outlive the Ops it gives out
    // and must not be moved meanwhile.
    install::Ops ops() {
        return install::Ops{
            [this](const fs::path& from, const fs::path& to) {
                // Recorded before the outcome is known, so refused attempts count too. A move that
                // fails twice and then succeeds leaves three entries here and two in waits.
                attempts.emplace_back(from, to);
                if (auto e = fail(from, to)) return e;
                return install::system_ops().rename(from, to);
            },
            [this](std::chrono::milliseconds wait) { waits.push_back(wait); },
        };
    }
};

// Runs fn in a child process as an unprivileged user and gives its exit status.
int as_nobody(const std::function<int()>& fn) {
    // The change of user happens in a child because a process that gives up root this way cannot
    // take it back, and the remaining tests still need their own rights.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group must be dropped first: once the user is no longer root, setgid would be
        // refused. Exit status 99 marks a failed drop, so it cannot be confused with the small
        // numbers the callers return. Without root nothing is dropped and fn runs as the current
        // user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
        ::_exit(fn());
    }
    // Stays 0 until waitpid fills it in. A child ended by a signal has no exit status and is
    // reported as 98, so a crash inside fn does not look like success.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Fixes the outward words and refusal codes of each cause, then the mapping from errno values. The
// word and the code differ for several causes, for example in_use against write_in_use, so neither
// can be derived from the other.
TEST(Cause, WordsCodesAndClassification) {
    const struct {
        Cause cause;
        std::string_view word, code;
    } table[] = {
        {Cause::in_use, "in_use", "write_in_use"},  {Cause::denied, "denied", "write_denied"},
        {Cause::disk_full, "disk_full", "disk_full"}, {Cause::read_only, "read_only", "read_only"},
        {Cause::missing, "missing", "addons_missing"}, {Cause::link, "link", "folder_link"},
        {Cause::unknown, "unknown", "write_failed"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.cause.word(), row.word);
        EXPECT_EQ(row.cause.refusal_code(), row.code);
    }
    // The first and last numeric values are pinned, so adding a cause in front or in between, or
    // reordering the ends, shows up here and not in whatever uses the numbers.
    EXPECT_EQ(static_cast<int>(Cause::in_use), 0);
    EXPECT_EQ(static_cast<int>(Cause::unknown), 6);

    const struct {
        int error;
        Cause cause;
    } kinds[] = {
        {ENOENT, Cause::missing},  {EPERM, Cause::denied},    {EACCES, Cause::denied},
        {EROFS, Cause::read_only}, {ENOSPC, Cause::disk_full}, {EDQUOT, Cause::disk_full},
        {EBUSY, Cause::in_use},    {ETXTBSY, Cause::in_use},  {EEXIST, Cause::unknown},
        {ENOTDIR, Cause::unknown}, {EXDEV, Cause::unknown},
    };
    for (const auto& k : kinds) {
        // The errno is kept beside the cause even when the cause is unknown: EXDEV becomes
        // {unknown, EXDEV}. Causes merge several errors, as EPERM and EACCES both become denied,
        // so the number is what still tells them apart.
        EXPECT_EQ(Cause::of(err(k.error)), (Failure{k.cause, k.error})) << k.error;
        // The same number in the system category must classify alike, because library calls and
        // hand-made codes may use either category.
        EXPECT_EQ(Cause::of(std::error_code(k.error, std::system_category())), (Failure{k.cause, k.error}));
    }
    // An error that did not come from the operating system carries no number.
    EXPECT_EQ(Cause::of(std::make_error_code(std::io_errc::stream)), (Failure{Cause::unknown, 0}));
    EXPECT_EQ(install::io(err(ENOSPC)), InstallError::io_failure({Cause::disk_full, ENOSPC}));
}

TEST(InstallErrorCause, ByKind) {
    // Shows which kinds carry a cause of their own. Among the path errors here only LinkOnPath
    // gets one; even a path error built from ENOENT gives unknown with code 0, not missing. The
    // two I/O kinds pass on both the cause and the number they were given.
    const struct {
        InstallError error;
        Cause cause;
        std::int32_t code;
    } table[] = {
        {InstallError::from_path(paths::PathError::of(PathErrorKind::LinkOnPath)), Cause::link, 0},
        {InstallError::from_path(paths::PathError::of(PathErrorKind::SameFile)), Cause::unknown, 0},
        {InstallError::from_path(paths::PathError::policy_refused("macOS", "x")), Cause::unknown, 0},
        {InstallError::from_path(paths::io(err(ENOENT))), Cause::unknown, 0},
        {InstallError::not_ours(), Cause::unknown, 0},
        {InstallError::addons_missing(), Cause::missing, 0},
        {InstallError::main_addon_missing(), Cause::unknown, 0},
        {InstallError::io_failure({Cause::denied, EACCES}), Cause::denied, EACCES},
        {InstallError::not_restored({Cause::in_use, EBUSY}), Cause::in_use, EBUSY},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.error.cause(), row.cause) << static_cast<int>(row.error.kind);
        EXPECT_EQ(row.error.code(), row.code);
    }
}

TEST(RenameRetrying, WaitsBetweenAttemptsAndGivesTheLastError) {
    TempDir tmp;
    write_file(tmp / "a", "x");
    FakeOps fake;
    int failures = 2;
    // Counts down across attempts: 2 and 1 are above zero and give EBUSY, 0 lets the third attempt
    // through. That makes three attempts with two waits of 250 ms between them.
    fake.fail = [&](const fs::path&, const fs::path&) { return failures-- > 0 ? err(EBUSY) : std::error_code(); };
    auto ops = fake.ops();
    ASSERT_TRUE(install::rename_retrying(tmp / "a", tmp / "b", ops));
    EXPECT_EQ(fake.attempts.size(), 3u);
    EXPECT_EQ(fake.waits, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(250))));
    EXPECT_TRUE(fs::exists(tmp / "b"));

    FakeOps always;
    int attempt = 0;
    // Changes the error on the last attempt, so the test can tell whether the first or the last
    // one is returned: attempts 1 to 8 give EBUSY and attempt 9 gives EACCES.
    always.fail = [&](const fs::path&, const fs::path&) { return ++attempt < 9 ? err(EBUSY) : err(EACCES); };
    auto always_ops = always.ops();
    auto failed = install::rename_retrying(tmp / "b", tmp / "c", always_ops);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), err(EACCES));  // the ninth attempt's error
    EXPECT_EQ(always.attempts.size(), 9u);
    // One fewer than the attempts: there is no wait after the ninth, since nothing would follow
    // it.
    EXPECT_EQ(always.waits.size(), 8u);

    // The real call, with its real error.
    auto missing = install::rename_retrying(tmp / "nope", tmp / "c", ops);
    ASSERT_FALSE(missing);
    EXPECT_EQ(Cause::of(missing.error()).cause, Cause::missing);
}

// Only errors that can pass are tried again; the others fail at once, without a wait.
TEST(RenameRetrying, ErrorsThatCannotPassAreNotRetried) {
    TempDir tmp;
    write_file(tmp / "a", "x");
    // None of these clears up by waiting a moment. The two "target exists" errors matter most:
    // retrying them would delay a refusal that the swap must report at once.
    for (int error : {ENOENT, EXDEV, ENOTEMPTY, EEXIST, EROFS, ENOSPC}) {
        FakeOps fake;
        fake.fail = [&](const fs::path&, const fs::path&) { return err(error); };
        auto ops = fake.ops();
        auto failed = install::rename_retrying(tmp / "a", tmp / "b", ops);
        ASSERT_FALSE(failed) << error;
        EXPECT_EQ(failed.error(), err(error));
        EXPECT_EQ(fake.attempts.size(), 1u) << error;
        EXPECT_TRUE(fake.waits.empty()) << error;
    }
    // Busy and permission errors can be caused by another program holding the folder briefly, so
    // they get the full nine attempts. EACCES and EPERM are classed as denied, not in_use, yet
    // they are retried all the same.
    for (int error : {EBUSY, ETXTBSY, EACCES, EPERM}) {
        FakeOps fake;
        fake.fail = [&](const fs::path&, const fs::path&) { return err(error); };
        auto ops = fake.ops();
        EXPECT_FALSE(install::rename_retrying(tmp / "a", tmp / "b", ops));
        EXPECT_EQ(fake.attempts.size(), 9u) << error;
    }
}

TEST(Natural, KeyOfASlotName) {
    using K = std::pair<std::string, std::uint32_t>;
    // The key splits a name at its first dash and reads the rest as an unsigned 32-bit number,
    // with 0 for no number or an unusable one. Sorting by this pair puts -10 after -9, where plain
    // text order would put it before.
    EXPECT_EQ(install::natural("20260131T090500Z"), K("20260131T090500Z", 0));
    EXPECT_EQ(install::natural("20260131T090500Z-2"), K("20260131T090500Z", 2));
    EXPECT_EQ(install::natural("20260131T090500Z-x"), K("20260131T090500Z", 0));
    EXPECT_EQ(install::natural(""), K("", 0));
    EXPECT_EQ(install::natural("a-"), K("a", 0));
    // A leading plus is accepted by the number parser, while a minus sign or a space is not, as
    // the cases below show.
    EXPECT_EQ(install::natural("a-+5"), K("a", 5));
    EXPECT_EQ(install::natural("a-+"), K("a", 0));
    EXPECT_EQ(install::natural("a--5"), K("a", 0));
    // The first dash decides: the rest is "1-2", which is not a number, so the key is ("a", 0) and
    // not ("a-1", 2).
    EXPECT_EQ(install::natural("a-1-2"), K("a", 0));
    EXPECT_EQ(install::natural("a-4294967295"), K("a", 4294967295u));
    // One above the 32-bit maximum. It falls back to 0 instead of wrapping or being cut to the
    // maximum.
    EXPECT_EQ(install::natural("a-4294967296"), K("a", 0));
    EXPECT_EQ(install::natural("a- 5"), K("a", 0));
}

class Folders : public ::testing::Test {
protected:
    TempDir tmp;
    MacPathPolicy mac;
    fs::path game() const { return tmp / "game"; }
    fs::path addons() const { return game() / "Interface" / "AddOns"; }
    // Only names the path; the folder exists once a test or the code under test creates it.
    fs::path backups() const { return game() / ".veskarn-ui" / "backups"; }
    // Makes the game folder and nothing below it, so each test decides whether Interface, AddOns
    // and the work folder exist.
    void SetUp() override { fs::create_directory(game()); }
};

TEST_F(Folders, BackupSlotNames) {
    fs::create_directories(backups());
    EXPECT_EQ(install::backup_slot(backups(), "settings-", kJan31), backups() / "settings-20260131T090500Z");
    // The extra 999 ms are cut off, not rounded up, so the stamp still reads 090500Z.
    EXPECT_EQ(install::backup_slot(backups(), "", kJan31 + 999), backups() / "20260131T090500Z");
    write_file(backups() / "20260131T090500Z", "a file takes the name too");
    fs::create_symlink(tmp / "nowhere", backups() / "20260131T090500Z-1");  // so does a dangling link
    fs::create_directory(backups() / "20260131T090500Z-3");
    // The first free number is taken, not one past the highest: the plain name and -1 are
    // occupied, -2 is free, and the existing -3 does not matter.
    EXPECT_EQ(install::backup_slot(backups(), "", kJan31), backups() / "20260131T090500Z-2");
    // backup_slot only picks a name; making the folder is left to the caller.
    EXPECT_FALSE(fs::exists(backups() / "20260131T090500Z-2"));
}

TEST_F(Folders, SlotsNewestFirstAndOnlyRealSlots) {
    // A missing backups folder means no slots and is not an error.
    EXPECT_TRUE(install::slots(tmp / "missing", "", mac).empty());
    const fs::path b = backups();
    // The last three names have the same length as a proper stamp but a letter or digit in the
    // wrong position, so a check of length alone would let them in. Of the ten folders, five are
    // slots for the empty prefix.
    for (const char* name : {"20260131T090500Z", "20260131T090500Z-10", "20260131T090500Z-9", "20260201T000000Z",
                             "20260131T090500Z-x", "settings-20260131T090500Z", "notes", "2026013T090500ZZ",
                             "20260131X090500Z", "2026013109050000"})
        fs::create_directories(b / name);
    write_file(b / "20260301T000000Z", "a file is no slot");
    fs::create_directory(tmp / "elsewhere");
    // The name is well formed and sorts newest, so if links were followed it would come first in
    // the list.
    fs::create_directory_symlink(tmp / "elsewhere", b / "20260401T000000Z");
    // The stamp is proper up to the extra byte, which is not valid UTF-8 on its own; the count of
    // five below requires this entry to be left out.
    fs::create_directory(b / "20260501T000000Z\xff");

    std::vector<std::string> names;
    for (const auto& p : install::slots(b, "", mac)) names.push_back(p.filename().string());
    // -x reads as number 0 and keeps the listing order against the plain name (stable sort).
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"20260201T000000Z", "20260131T090500Z-10", "20260131T090500Z-9"}));
    EXPECT_EQ(std::set<std::string>(names.begin() + 3, names.end()),
              (std::set<std::string>{"20260131T090500Z", "20260131T090500Z-x"}));

    std::vector<std::string> settings;
    // The prefix separates two families of slots in one folder. With "settings-" the plain stamps
    // are not listed, and with the empty prefix the settings slot is not.
    for (const auto& p : install::slots(b, "settings-", mac)) settings.push_back(p.filename().string());
    EXPECT_EQ(settings, (std::vector<std::string>{"settings-20260131T090500Z"}));

    InodePolicy refusing;
    refusing.refused.insert(inode_of(b / "20260201T000000Z"));
    for (const auto& p : install::slots(b, "", refusing)) EXPECT_NE(p.filename(), "20260201T000000Z");
}

TEST_F(Folders, WorkFolder) {
    auto made = install::work_folder(game(), ".veskarn-ui", mac);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, game() / ".veskarn-ui");
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_EQ(install::work_folder(game(), ".veskarn-ui", mac), made);  // an existing folder is the answer

    // One level only: a missing parent is an I/O failure.
    auto deep = install::work_folder(game(), "x/y", mac);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), install::io(err(ENOENT)));

    write_file(game() / "file", "x");
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", game() / "link");
    const struct {
        const char* rel;
        PathErrorKind kind;
        Cause cause;
    } refusals[] = {
        {"file", PathErrorKind::NotFolder, Cause::unknown},
        {"file/x", PathErrorKind::NotFolder, Cause::unknown},
        {"link", PathErrorKind::LinkOnPath, Cause::link},
        {"link/x", PathErrorKind::LinkOnPath, Cause::link},
        {"a/../b", PathErrorKind::ParentSegment, Cause::unknown},
        {"CON", PathErrorKind::PolicyRefused, Cause::unknown},
    };
    // For names with a further segment, the error is about the first part that cannot be walked
    // through: "link/x" is refused at the link. "a/../b" is refused for its parent segment
    // although neither a nor b exists.
    for (const auto& r : refusals) {
        auto got = install::work_folder(game(), r.rel, mac);
        ASSERT_FALSE(got) << r.rel;
        ASSERT_EQ(got.error().kind, InstallError::Kind::Path) << r.rel;
        EXPECT_EQ(got.error().path->kind, r.kind) << r.rel;
        EXPECT_EQ(got.error().cause(), r.cause) << r.rel;
    }
    // Proves that "link/x" was refused before anything was made; following the link would have
    // left a folder x here.
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
    EXPECT_EQ(install::work_folder(game(), "CON", mac).error().path->policy, "macOS");

    InodePolicy refusing;
    refusing.refused.insert(inode_of(game() / ".veskarn-ui"));
    // The folder exists and is not a link, but the policy refuses it on disk, and that is reported
    // with the same kind as a link on the path.
    EXPECT_EQ(install::work_folder(game(), ".veskarn-ui", refusing).error().path->kind, PathErrorKind::LinkOnPath);
}

TEST_F(Folders, AddonFolder) {
    fs::create_directories(addons() / "There");
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", addons() / "Linked");
    EXPECT_EQ(install::addon_folder(addons(), "There", mac), addons() / "There");
    // A missing add-on folder is an answer and not an error, since a new add-on has none yet.
    // Whether it exists is left for the caller to find out.
    EXPECT_EQ(install::addon_folder(addons(), "Missing", mac), addons() / "Missing");
    // An add-on name must be a single segment. "a/b" is refused for its form; neither part exists
    // on disk.
    EXPECT_EQ(install::addon_folder(addons(), "a/b", mac).error().path->kind, PathErrorKind::NotFolder);
    EXPECT_EQ(install::addon_folder(addons(), "..", mac).error().path->kind, PathErrorKind::ParentSegment);
    EXPECT_EQ(install::addon_folder(addons(), "aux", mac).error().path->kind, PathErrorKind::PolicyRefused);
    EXPECT_EQ(install::addon_folder(addons(), "Linked", mac).error().cause(), Cause::link);
}

TEST_F(Folders, AddOnsFolderWhenThereAndWhenMade) {
    auto absent = install::add_ons_there(game(), mac);
    ASSERT_TRUE(absent);
    // The result has three outcomes: an error, success with no folder, and success with the path.
    // Callers need to test both layers, because a successful result can still hold nothing.
    EXPECT_EQ(*absent, std::nullopt);
    EXPECT_TRUE(fs::is_empty(game()));  // makes nothing

    EXPECT_EQ(install::add_ons(game(), mac), addons());
    EXPECT_TRUE(fs::is_directory(addons()));
    auto there = install::add_ons_there(game(), mac);
    ASSERT_TRUE(there);
    EXPECT_EQ(*there, std::optional<fs::path>(addons()));
    EXPECT_EQ(install::add_ons(game(), mac), addons());
}

TEST_F(Folders, AddOnsFolderRefusals) {
    struct Case {
        const char* what;
        // Puts the obstacle into a fresh game folder. Each case uses its own temporary directory,
        // so the obstacles cannot affect one another.
        std::function<void(const fs::path&)> plant;
        InstallError::Kind kind;
        Cause cause;
    };
    const Case cases[] = {
        {"a file where AddOns should be", [](const fs::path& g) { write_file(g / "Interface" / "AddOns", "x"); },
         InstallError::Kind::AddOnsMissing, Cause::missing},
        {"a file where Interface should be", [](const fs::path& g) { write_file(g / "Interface", "x"); },
         InstallError::Kind::Path, Cause::unknown},
        {"a link to a folder as AddOns",
         [](const fs::path& g) {
             fs::create_directories(g / "Interface");
             fs::create_directories(g / "real");
             fs::create_directory_symlink(g / "real", g / "Interface" / "AddOns");
         },
         InstallError::Kind::Path, Cause::link},
        {"a link as Interface",
         [](const fs::path& g) {
             fs::create_directories(g / "real" / "AddOns");
             fs::create_directory_symlink(g / "real", g / "Interface");
         },
         InstallError::Kind::Path, Cause::link},
        {"a named pipe as AddOns",
         [](const fs::path& g) {
             fs::create_directories(g / "Interface");
             // Creating the pipe is checked because without it AddOns would simply be absent,
             // which is a success for add_ons_there, and the case would test something else.
             ASSERT_EQ(::mkfifo((g / "Interface" / "AddOns").c_str(), 0600), 0);
         },
         InstallError::Kind::Path, Cause::unknown},
    };
    for (const Case& c : cases) {
        TempDir fresh;
        const fs::path g = fresh / "game";
        fs::create_directory(g);
        c.plant(g);
        const auto before = snapshot(fresh.path());
        auto there = install::add_ons_there(g, mac);
        ASSERT_FALSE(there) << c.what;
        EXPECT_EQ(there.error().kind, c.kind) << c.what;
        EXPECT_EQ(there.error().cause(), c.cause) << c.what;
        auto made = install::add_ons(g, mac);
        ASSERT_FALSE(made) << c.what;
        EXPECT_EQ(made.error(), there.error()) << c.what;
        // Even a swap with nothing to move resolves the AddOns folder first, so it must report the
        // same error as the other two calls.
        auto swapped = install::swap(g, {}, {}, mac, kJan31);
        ASSERT_FALSE(swapped) << c.what;
        EXPECT_EQ(swapped.error(), there.error()) << c.what;
        // Covers all three calls above at once: none may repair, replace or add anything, neither
        // under the game folder nor at the target of a link.
        EXPECT_EQ(snapshot(fresh.path()), before) << c.what;
    }
}

TEST_F(Folders, AddOnsThatCannotBeMadeIsMissing) {
    // An Interface folder the user may not write to: making AddOns fails with an I/O error,
    // which is reported as AddOns missing.
    fs::create_directory(game() / "Interface");
    // The unprivileged user needs search permission on every folder above the one being tested,
    // and a temporary directory is often closed to others.
    fs::permissions(tmp.path(), fs::perms::all);
    fs::permissions(game(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(game() / "Interface", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    // Without root, as_nobody keeps the current user, who owns Interface. The owner's own write
    // permission must go then, or AddOns could be made after all.
    if (::geteuid() != 0) fs::permissions(game() / "Interface", fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path g = game();
    // Tries the path as the other user before the test proper. Any result but 0, including the 98
    // and 99 of as_nobody, skips the test, since a failure further up the path would say nothing
    // about making AddOns.
    if (as_nobody([&] { return ::access(g.c_str(), X_OK) == 0 ? 0 : 1; }) != 0)
        GTEST_SKIP() << "the temporary folder lies where an unprivileged user cannot reach it";
    // The assertions of a child process do not reach the parent, so the outcome travels as the
    // exit status: 0 for the expected error, 1 if the folder was made, 2 for a different error.
    const int status = as_nobody([&] {
        MacPathPolicy policy;
        auto made = install::add_ons(g, policy);
        if (made) return 1;
        return made.error() == InstallError::addons_missing() ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(addons()));
}

TEST_F(Folders, StagingIsFreshAndNeverFollowsALink) {
    auto first = install::staging(game(), mac);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, game() / ".veskarn-ui" / "staging");
    // Asking for staging also makes AddOns, so a missing or refused add-ons folder comes to light
    // before anything is staged.
    EXPECT_TRUE(fs::is_directory(addons()));
    write_file(*first / "Left" / "over.lua", "x");
    auto second = install::staging(game(), mac);
    ASSERT_TRUE(second);
    // The second call must clear what an earlier run left behind; otherwise Left/over.lua could
    // end up among the folders to install.
    EXPECT_TRUE(fs::is_empty(*second));

    fs::remove_all(*second);
    fs::create_directory(tmp / "precious");
    write_file(tmp / "precious" / "keep.txt", "keep");
    // Because staging empties the folder it finds, following this link would delete the user's
    // files in the target. The refusal has to come before the clearing.
    fs::create_directory_symlink(tmp / "precious", *second);
    auto linked = install::staging(game(), mac);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().cause(), Cause::link);
    EXPECT_EQ(veskarn_test::read_file(tmp / "precious" / "keep.txt"), "keep");
}

TEST_F(Folders, CopyFolder) {
    const fs::path from = tmp / "from";
    write_file(from / "a.lua", "alpha");
    write_file(from / "sub" / "deeper" / "b.lua", "beta");
    write_file(from / "tool.sh", "#!/bin/sh\n");
    // Two different modes, 0750 here and 0600 on the next line, so a copy that gave all files the
    // same default mode would fail at least one of the comparisons. The snapshot does not record
    // modes.
    fs::permissions(from / "tool.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::permissions(from / "a.lua", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(install::copy_folder(from, tmp / "to", mac));
    EXPECT_EQ(snapshot(tmp / "to"), snapshot(from));
    EXPECT_EQ(fs::status(tmp / "to" / "tool.sh").permissions(), fs::status(from / "tool.sh").permissions());
    EXPECT_EQ(fs::status(tmp / "to" / "a.lua").permissions(), fs::status(from / "a.lua").permissions());

    // An existing target is not merged into.
    EXPECT_EQ(install::copy_folder(from, tmp / "to", mac), std::unexpected(install::io(err(EEXIST))));

    fs::create_directory_symlink(tmp / "to", from / "sub" / "link");
    auto linked = install::copy_folder(from, tmp / "to2", mac);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().cause(), Cause::link);
    fs::remove(from / "sub" / "link");

    // A named pipe holds no contents: refused, without waiting for a writer.
    ASSERT_EQ(::mkfifo((from / "pipe").c_str(), 0600), 0);
    auto piped = install::copy_folder(from, tmp / "to3", mac);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().kind, InstallError::Kind::Io);
    // The refusal must come before an entry of that name is made in the target.
    EXPECT_FALSE(fs::exists(tmp / "to3" / "pipe"));
    fs::remove(from / "pipe");

    // A listing or a read that fails part-way is reported, never a success with files missing.
    const struct {
        fsx::Step step;
        std::string_view name;
        int error;
    } faults[] = {{fsx::Step::List, "", EIO}, {fsx::Step::Read, "b.lua", EIO}, {fsx::Step::Write, "", ENOSPC}};
    int n = 0;
    for (const auto& fault : faults) {
        fsx::ScopedFault injected([&](fsx::Step step, std::string_view name) {
            // Returning 0 lets the step go on; any other number is used as its error. An empty
            // name in the table matches every entry, so the first listing and the first write
            // fail, while the read fails just for b.lua, deep in the tree.
            return step == fault.step && (fault.name.empty() || name == fault.name) ? fault.error : 0;
        });
        // Each round needs a target name of its own, part0, part1 and part2. A failed copy may
        // leave a partial folder, and an existing target would give EEXIST instead of the injected
        // error.
        auto copied = install::copy_folder(from, tmp / ("part" + std::to_string(n++)), mac);
        ASSERT_FALSE(copied) << fault.error;
        EXPECT_EQ(copied.error(), install::io(err(fault.error)));
    }
}

TEST_F(Folders, RealEntries) {
    write_file(tmp / "f", "x");
    fs::create_symlink(tmp / "f", tmp / "l");
    // real() accepts a plain file too. It asks whether the entry itself is there and is neither a
    // link nor refused by the policy, not whether it is a folder.
    EXPECT_TRUE(install::real(tmp / "f", mac));
    EXPECT_FALSE(install::real(tmp / "l", mac));
    EXPECT_FALSE(install::real(tmp / "missing", mac));
    InodePolicy refusing;
    refusing.refused.insert(inode_of(tmp / "f"));
    EXPECT_FALSE(install::real(tmp / "f", refusing));
    EXPECT_EQ(install::backups(game()), game() / ".veskarn-ui" / "backups");
}

class Swap : public Folders {
protected:
    fs::path stage() const { return game() / ".veskarn-ui" / "staging"; }
    // Builds staged content by hand, without install::staging, so the swap tests control the exact
    // state of the work folder. The file is named after the folder, which makes it easy to see in
    // a snapshot which one landed where.
    void stage_folder(const std::string& name, const std::string& content) {
        write_file(stage() / name / (name + ".toc"), content);
    }
    std::vector<std::string> slot_names() const {
        std::vector<std::string> out;
        std::error_code ec;
        // With an error code passed in, a missing backups folder gives an empty list instead of an
        // exception. The order of a directory listing is unspecified, hence the sort below.
        for (const auto& e : fs::directory_iterator(backups(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Swap, NothingToDoOnlyMakesAddOns) {
    ASSERT_TRUE(install::swap(game(), {}, {}, mac, kJan31));
    EXPECT_TRUE(fs::is_directory(addons()));
    // With no old folder to keep, there is no slot to make, and the work folder is not created as
    // a by-product.
    EXPECT_FALSE(fs::exists(game() / ".veskarn-ui"));
}

TEST_F(Swap, ReplacesAndKeepsTheOldInASlot) {
    write_file(addons() / "Old" / "Old.toc", "old");
    write_file(addons() / "Kept" / "Kept.toc", "kept");
    stage_folder("Old", "new old");
    stage_folder("Fresh", "fresh");
    // Each entry pairs the name to be given in AddOns with the place the folder is moved from.
    // "Old" replaces an existing folder, "Fresh" has no predecessor, and "Kept" appears in neither
    // list and must stay untouched.
    const std::vector<NewFolder> news = {{"Old", stage() / "Old"}, {"Fresh", stage() / "Fresh"}};
    const std::vector<std::string> olds = {"Old", "Gone"};  // "Gone" is not there: skipped
    ASSERT_TRUE(install::swap(game(), news, olds, mac, kJan31));
    EXPECT_EQ(snapshot(addons()), (std::map<std::string, std::string>{
                                      {"Fresh", "dir"}, {"Fresh/Fresh.toc", "file:fresh"},
                                      {"Kept", "dir"},  {"Kept/Kept.toc", "file:kept"},
                                      {"Old", "dir"},   {"Old/Old.toc", "file:new old"}}));
    EXPECT_EQ(snapshot(backups()), (std::map<std::string, std::string>{{"20260131T090500Z", "dir"},
                                                                       {"20260131T090500Z/Old", "dir"},
                                                                       {"20260131T090500Z/Old/Old.toc", "file:old"}}));
    // Staged folders are moved and not copied, so nothing remains in staging after success.
    EXPECT_TRUE(fs::is_empty(stage()));
}

TEST_F(Swap, NoExistingOldFoldersMakesNoSlot) {
    stage_folder("Fresh", "fresh");
    const std::vector<NewFolder> news = {{"Fresh", stage() / "Fresh"}};
    const std::vector<std::string> olds = {"Gone"};
    ASSERT_TRUE(install::swap(game(), news, olds, mac, kJan31));
    EXPECT_TRUE(fs::exists(addons() / "Fresh" / "Fresh.toc"));
    // The slot depends on the old folders that exist, not on the length of the list: "Gone" is
    // skipped, so neither a slot nor the backups folder is made.
    EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(Swap, OldFileIsMovedAsideToo) {
    write_file(addons() / "Stray", "a file");
    const std::vector<std::string> olds = {"Stray"};
    ASSERT_TRUE(install::swap(game(), {}, olds, mac, kJan31));
    EXPECT_FALSE(fs::exists(addons() / "Stray"));
    EXPECT_EQ(veskarn_test::read_file(backups() / "20260131T090500Z" / "Stray"), "a file");
}

TEST_F(Swap, RefusedOldNameStopsBeforeAnythingMoves) {
    write_file(addons() / "A" / "A.toc", "a");
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", addons() / "Linked");
    stage_folder("A", "new a");
    const auto before = snapshot(game());
    const std::vector<NewFolder> news = {{"A", stage() / "A"}};
    // The valid "A" comes first in each list. If names were checked one at a time as they were
    // moved, A would already be in a slot when the bad name was reached; the snapshot of the whole
    // game folder shows that all are checked first.
    for (std::string bad : {"A/B", "..", "nul.lua", "Linked"}) {
        const std::vector<std::string> olds = {"A", bad};
        auto swapped = install::swap(game(), news, olds, mac, kJan31);
        ASSERT_FALSE(swapped) << bad;
        EXPECT_EQ(swapped.error().kind, InstallError::Kind::Path) << bad;
        EXPECT_EQ(snapshot(game()), before) << bad;
    }
}

// The "target must not exist" rule is the rename itself: an empty folder that appears at the
// target just before the move (through the seam) is neither replaced nor merged into.
TEST_F(Swap, TargetAppearingJustBeforeTheMoveIsNotReplaced) {
    stage_folder("New", "new");
    FakeOps fake;
    fake.fail = [&](const fs::path& from, const fs::path&) {
        // Runs inside the attempt, after the checks made earlier by the swap. An empty folder is
        // the telling case, because the plain POSIX rename would silently replace it.
        if (from == stage() / "New") fs::create_directory(addons() / "New");
        return std::error_code();
    };
    auto ops = fake.ops();
    const std::vector<NewFolder> news = {{"New", stage() / "New"}};
    auto swapped = install::swap(game(), news, {}, mac, kJan31, ops);
    ASSERT_FALSE(swapped);
    // in_folder attaches the add-on's name to the error, and errors compare equal only with that
    // name included, so a test that leaves it out would not match.
    EXPECT_EQ(swapped.error(), InstallError::from_path(paths::PathError::of(PathErrorKind::SameFile)).in_folder("New"));
    EXPECT_EQ(fake.attempts.size(), 1u);  // refused at once, not retried
    EXPECT_TRUE(fs::is_empty(addons() / "New"));
    EXPECT_EQ(veskarn_test::read_file(stage() / "New" / "New.toc"), "new");
}

TEST_F(Swap, TargetAlreadyThereRollsEverythingBack) {
    write_file(addons() / "A" / "A.toc", "a");
    write_file(addons() / "B" / "B.toc", "b");
    stage_folder("A", "new a");
    stage_folder("B", "new b");
    const auto addons_before = snapshot(addons());
    // Staging is compared as well, because a failed swap must leave it usable for another try: new
    // A went into AddOns before B failed and has to come back.
    const auto staged_before = snapshot(stage());
    // B is replaced but was not named as old.
    const std::vector<NewFolder> news = {{"A", stage() / "A"}, {"B", stage() / "B"}};
    const std::vector<std::string> olds = {"A"};
    auto swapped = install::swap(game(), news, olds, mac, kJan31);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), InstallError::from_path(paths::PathError::of(PathErrorKind::SameFile)).in_folder("B"));
    // A target in the way has no cause of its own, so it ends up with the general write_failed
    // code.
    EXPECT_EQ(swapped.error().cause().refusal_code(), "write_failed");
    EXPECT_EQ(snapshot(addons()), addons_before);
    EXPECT_EQ(snapshot(stage()), staged_before);
    // The slot stays, empty, until a later pruning.
    EXPECT_EQ(slot_names(), (std::vector<std::string>{"20260131T090500Z"}));
    EXPECT_TRUE(fs::is_empty(backups() / "20260131T090500Z"));
}

TEST_F(Swap, NewNameRefusedByThePolicyStaysStaged) {
    stage_folder("Fine", "x");
    // The name for AddOns and the staged folder's own name may differ. Here the target name ends
    // in a dot, which the policy refuses, while the staged folder "Fine" is acceptable.
    const std::vector<NewFolder> news = {{"Fine.", stage() / "Fine"}};
    auto swapped = install::swap(game(), news, {}, mac, kJan31);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().path->kind, PathErrorKind::PolicyRefused);
    EXPECT_TRUE(fs::exists(stage() / "Fine"));
}

// Each move of a swap fails in turn (all nine attempts): the add-ons folder and staging come
// back exactly as they were.
TEST_F(Swap, FailureAtEachMoveLeavesAddOnsAsItWas) {
    struct Fixture {
        TempDir dir;
        fs::path g() const { return dir / "game"; }
        fs::path a() const { return g() / "Interface" / "AddOns"; }
        fs::path s() const { return g() / ".veskarn-ui" / "staging"; }
        // A and B are replaced, C is only taken out, D is only added, and Other must not be
        // touched. That gives three old folders and three new ones, so six moves.
        Fixture() {
            for (const char* n : {"A", "B", "C", "Other"}) write_file(a() / n / "old.lua", n);
            for (const char* n : {"A", "B", "D"}) write_file(s() / n / "new.lua", std::string("new ") + n);
        }
    };
    const std::vector<std::string> olds = {"A", "B", "C"};
    for (std::size_t failing = 0; failing < 6; ++failing) {
        // Built anew for every round, so a roll-back that went wrong in one round cannot disturb
        // the next.
        Fixture f;
        const std::vector<NewFolder> news = {{"A", f.s() / "A"}, {"B", f.s() / "B"}, {"D", f.s() / "D"}};
        const auto addons_before = snapshot(f.a());
        const auto staged_before = snapshot(f.s());
        // The sources of the six moves, in the order the swap makes them.
        const std::vector<fs::path> moves = {f.a() / "A", f.a() / "B", f.a() / "C",
                                             f.s() / "A", f.s() / "B", f.s() / "D"};
        const std::string folder = moves[failing].filename().string();
        FakeOps fake;
        fake.fail = [&](const fs::path& from, const fs::path&) {
            // Matches on the source alone. An undo move starts from the slot or from AddOns and
            // does not meet the failing source in these rounds, so the roll-back itself is not
            // disturbed.
            return from == moves[failing] ? err(EBUSY) : std::error_code();
        };
        auto ops = fake.ops();
        auto swapped = install::swap(f.g(), news, olds, mac, kJan31, ops);
        ASSERT_FALSE(swapped) << "failing move " << failing;
        // The error names the folder whose move failed.
        EXPECT_EQ(swapped.error(), InstallError::io_failure({Cause::in_use, EBUSY, folder})) << failing;
        EXPECT_EQ(swapped.error().cause().refusal_code(), "write_in_use");
        EXPECT_EQ(snapshot(f.a()), addons_before) << "failing move " << failing;
        EXPECT_EQ(snapshot(f.s()), staged_before) << "failing move " << failing;
        // Only the failing move waits. With failing = 2, A and B move out once each, C is tried
        // nine times with eight waits, and A and B are moved back once each, which makes 2 + 9 + 2
        // = 13 attempts.
        EXPECT_EQ(fake.waits.size(), 8u) << failing;
        // The failed move was tried nine times, each earlier one once, and each undone once.
        EXPECT_EQ(fake.attempts.size(), failing + 9 + failing) << failing;
    }
}

TEST_F(Swap, RollBackThatFailsReportsNotRestoredWithTheFirstCause) {
    for (const char* n : {"A", "B"}) write_file(addons() / n / "old.lua", n);
    for (const char* n : {"A", "B"}) write_file(stage() / n / "new.lua", std::string("new ") + n);
    const std::vector<NewFolder> news = {{"A", stage() / "A"}, {"B", stage() / "B"}};
    const std::vector<std::string> olds = {"A", "B"};
    const fs::path slot = backups() / "20260131T090500Z";
    FakeOps fake;
    fake.fail = [&](const fs::path& from, const fs::path& to) {
        // ENOSPC is not retried, so the forward failure is final at once. The EACCES on the next
        // line is retried and fails every time.
        if (from == stage() / "B") return err(ENOSPC);                        // moving B in fails
        if (from == slot / "A" && to == addons() / "A") return err(EACCES);  // putting old A back fails
        return std::error_code();
    };
    auto ops = fake.ops();
    auto swapped = install::swap(game(), news, olds, mac, kJan31, ops);
    ASSERT_FALSE(swapped);
    // Reports why the swap failed, with the folder B, and not the later EACCES for A. The kind
    // not_restored is what tells the caller that AddOns is not as it was.
    EXPECT_EQ(swapped.error(), InstallError::not_restored({Cause::disk_full, ENOSPC, "B"}));
    // The other moves were still undone; old A stays in the slot, new A was taken back to staging.
    EXPECT_EQ(veskarn_test::read_file(addons() / "B" / "old.lua"), "B");
    // One failed undo must not stop the others. New A has left AddOns and old A could not return,
    // so there is no A at all, and the user's copy is found only in the slot.
    EXPECT_FALSE(fs::exists(addons() / "A"));
    EXPECT_EQ(veskarn_test::read_file(slot / "A" / "old.lua"), "A");
    EXPECT_EQ(veskarn_test::read_file(stage() / "A" / "new.lua"), "new A");
    EXPECT_EQ(veskarn_test::read_file(stage() / "B" / "new.lua"), "new B");
}

// Putting an old folder back is retried like the forward moves: a folder briefly in use must
// not leave the user's add-on in the slot.
TEST_F(Swap, RollBackMovesAreRetried) {
    write_file(addons() / "A" / "old.lua", "old");
    write_file(stage() / "A" / "new.lua", "new");
    write_file(stage() / "B" / "new.lua", "new");
    write_file(addons() / "B" / "in the way", "b");  // B is not named as old: the swap rolls back
    const std::vector<NewFolder> news = {{"A", stage() / "A"}, {"B", stage() / "B"}};
    const std::vector<std::string> olds = {"A"};
    const fs::path slot = backups() / "20260131T090500Z";
    FakeOps fake;
    // Three refusals, then success on the fourth attempt, which accounts for the three waits
    // below. The failure of B adds no wait, since an occupied target is not retried.
    int busy = 3;
    fake.fail = [&](const fs::path& from, const fs::path& to) {
        return from == slot / "A" && to == addons() / "A" && busy-- > 0 ? err(EBUSY) : std::error_code();
    };
    auto ops = fake.ops();
    auto swapped = install::swap(game(), news, olds, mac, kJan31, ops);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), InstallError::from_path(paths::PathError::of(PathErrorKind::SameFile)).in_folder("B"));
    EXPECT_EQ(veskarn_test::read_file(addons() / "A" / "old.lua"), "old");
    EXPECT_EQ(veskarn_test::read_file(stage() / "A" / "new.lua"), "new");
    EXPECT_EQ(fake.waits.size(), 3u);
}

// A clock set back makes the new slot's name sort oldest; its copies are what the user had a
// moment ago and are kept, and the oldest copies by time go instead.
TEST_F(Swap, PruningNeverTakesTheSlotJustMade) {
    // Two older copies plus the one made now exceed the two that are kept. By name the new slot,
    // 20260131, sorts oldest and would be dropped; instead the March copy goes, and its emptied
    // slot with it.
    write_file(backups() / "20260301T000000Z" / "A" / "v", "march");
    write_file(backups() / "20260401T000000Z" / "A" / "v", "april");
    write_file(addons() / "A" / "v", "now");
    const std::vector<std::string> olds = {"A"};
    ASSERT_TRUE(install::swap(game(), {}, olds, mac, kJan31));
    EXPECT_EQ(veskarn_test::read_file(backups() / "20260131T090500Z" / "A" / "v"), "now");
    EXPECT_EQ(veskarn_test::read_file(backups() / "20260401T000000Z" / "A" / "v"), "april");
    EXPECT_EQ(slot_names(), (std::vector<std::string>{"20260131T090500Z", "20260401T000000Z"}));
}

TEST_F(Swap, BriefFailuresAreRetried) {
    write_file(addons() / "A" / "old.lua", "old");
    stage_folder("A", "new");
    const std::vector<NewFolder> news = {{"A", stage() / "A"}};
    const std::vector<std::string> olds = {"A"};
    FakeOps fake;
    int busy = 2;
    fake.fail = [&](const fs::path& from, const fs::path&) {
        // The condition on the path is tested first, so busy is not used up by the move of the old
        // folder. Two refusals give two waits, and the third attempt succeeds.
        return from == stage() / "A" && busy-- > 0 ? err(EBUSY) : std::error_code();
    };
    auto ops = fake.ops();
    ASSERT_TRUE(install::swap(game(), news, olds, mac, kJan31, ops));
    EXPECT_EQ(fake.waits.size(), 2u);
    EXPECT_EQ(veskarn_test::read_file(addons() / "A" / "A.toc"), "new");
}

TEST_F(Swap, WorkFolderInTheWayStopsBeforeMoving) {
    write_file(addons() / "A" / "old.lua", "old");
    write_file(game() / ".veskarn-ui", "a file");
    const auto before = snapshot(game());
    const std::vector<std::string> olds = {"A"};
    auto swapped = install::swap(game(), {}, olds, mac, kJan31);
    ASSERT_FALSE(swapped);
    // The slot needs the work folder, so this is found out before A leaves AddOns; the snapshot
    // comparison below relies on that order.
    EXPECT_EQ(swapped.error().path->kind, PathErrorKind::NotFolder);
    EXPECT_EQ(snapshot(game()), before);
}

TEST_F(Swap, SlotsInTheSameSecondAndPruningToTwoCopies) {
    const std::vector<std::string> olds = {"A"};
    for (int round = 0; round < 3; ++round) {
        write_file(addons() / "A" / "round.lua", std::to_string(round));
        // The times are 0, 300 and 600 ms into the same second, so the slots are named with no
        // suffix, -1 and -2. The third round makes a third copy of A, and the one in the slot
        // without a suffix is dropped.
        ASSERT_TRUE(install::swap(game(), {}, olds, mac, kJan31 + round * 300));
    }
    // Three slots of one second were made; the oldest copy of A was pruned with its slot.
    EXPECT_EQ(slot_names(), (std::vector<std::string>{"20260131T090500Z-1", "20260131T090500Z-2"}));
    // The contents show which copies survived: round 1 and round 2, with round 0 gone. Checking
    // the slot names alone would not prove that.
    EXPECT_EQ(veskarn_test::read_file(backups() / "20260131T090500Z-1" / "A" / "round.lua"), "1");
    EXPECT_EQ(veskarn_test::read_file(backups() / "20260131T090500Z-2" / "A" / "round.lua"), "2");
}

TEST_F(Swap, PruningIgnoresCaseAndLeavesOtherThingsAlone) {
    const fs::path b = backups();
    write_file(b / "20260101T000000Z" / "MyAddon" / "v1", "1");
    write_file(b / "20260102T000000Z" / "MyAddon" / "v2", "2");
    write_file(b / "20260102T000000Z" / "Unrelated" / "u", "u");
    write_file(b / "20260103T000000Z" / "MyAddon" / "v3", "3");
    write_file(b / "20260104T000000Z" / "myaddon" / "v4", "4");
    // Stands for the oldest copy of the add-on in a proper slot, but it is a file. Pruning removes
    // folders, so both the file and the slot that holds it remain.
    write_file(b / "20251201T000000Z" / "MYADDON", "a file is counted, never removed");
    write_file(b / "settings-20251201T000000Z" / "MyAddon" / "s", "s");
    write_file(b / "notes" / "MyAddon" / "n", "n");
    write_file(tmp / "elsewhere" / "MyAddon" / "e", "e");
    fs::create_directory_symlink(tmp / "elsewhere", b / "20251101T000000Z");
    fs::create_directory(b / "20251001T000000Z");  // an empty slot left by a roll-back

    write_file(addons() / "Other" / "o", "o");
    // MyAddon is not part of this swap, yet its old copies are pruned below: pruning goes over the
    // whole backups folder, not just the names that were moved.
    const std::vector<std::string> olds = {"Other"};
    ASSERT_TRUE(install::swap(game(), {}, olds, mac, kJan31));

    // Newest first, the copies of MyAddon are in 20260104 and 20260103, which stay, then 20260102
    // and 20260101, which go. Slot 20260101 is then empty and is removed, as is the empty
    // 20251001, while 20260102 remains because of Unrelated.
    EXPECT_EQ(slot_names(), (std::vector<std::string>{"20251101T000000Z", "20251201T000000Z", "20260102T000000Z",
                                                      "20260103T000000Z", "20260104T000000Z", "20260131T090500Z",
                                                      "notes", "settings-20251201T000000Z"}));
    EXPECT_TRUE(fs::exists(b / "20260104T000000Z" / "myaddon" / "v4"));
    EXPECT_TRUE(fs::exists(b / "20260103T000000Z" / "MyAddon" / "v3"));
    // v4 lies under "myaddon" and counts as a copy of the same add-on. If case mattered, MyAddon
    // would have one copy fewer and v2 would be kept.
    EXPECT_FALSE(fs::exists(b / "20260102T000000Z" / "MyAddon"));
    EXPECT_TRUE(fs::exists(b / "20260102T000000Z" / "Unrelated" / "u"));
    EXPECT_TRUE(fs::is_regular_file(b / "20251201T000000Z" / "MYADDON"));
    EXPECT_TRUE(fs::exists(b / "settings-20251201T000000Z" / "MyAddon" / "s"));
    EXPECT_TRUE(fs::exists(b / "notes" / "MyAddon" / "n"));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "MyAddon" / "e"));
    EXPECT_TRUE(fs::exists(b / "20260131T090500Z" / "Other" / "o"));
}

TEST_F(Swap, LinkAsAddOnsFolderIsRefusedUntouched) {
    fs::create_directories(game() / "Interface");
    write_file(tmp / "real-addons" / "A" / "a.lua", "a");
    fs::create_directory_symlink(tmp / "real-addons", addons());
    stage_folder("A", "new");
    // The new name differs from the staged folder's name. Neither the move out of A nor the move
    // in of B may reach the link's target, which is compared in full below.
    const std::vector<NewFolder> news = {{"B", stage() / "A"}};
    const std::vector<std::string> olds = {"A"};
    auto swapped = install::swap(game(), news, olds, mac, kJan31);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().cause(), Cause::link);
    EXPECT_EQ(snapshot(tmp / "real-addons"),
              (std::map<std::string, std::string>{{"A", "dir"}, {"A/a.lua", "file:a"}}));
}

// A folder on the way becomes a link between the check and the use: a step that still has to
// open it refuses the link, and nothing is written outside the game folder.
TEST_F(Swap, FolderSwappedForALinkAfterTheCheckIsRefused) {
    write_file(addons() / "A" / "a.lua", "old");
    stage_folder("A", "new");
    // The backups folder must already exist, so that the swap finds an ordinary folder when it
    // checks and there is something to exchange for a link afterwards.
    write_file(game() / ".veskarn-ui" / "backups" / "keep", "k");
    fs::create_directories(tmp / "outside");
    const auto addons_before = snapshot(addons());
    fsx::ScopedFault swapped_in([&](fsx::Step step, std::string_view name) {
        // The hook runs before the folder is opened. The last condition makes the exchange happen
        // once; without it a second opening would try to move the link over "moved".
        if (step == fsx::Step::OpenDir && name == "backups" && !fs::is_symlink(game() / ".veskarn-ui" / "backups")) {
            fs::rename(game() / ".veskarn-ui" / "backups", game() / ".veskarn-ui" / "moved");
            fs::create_directory_symlink(tmp / "outside", game() / ".veskarn-ui" / "backups");
        }
        // Injects no error of its own, so the refusal has to come from opening the link.
        return 0;
    });
    const std::vector<NewFolder> news = {{"A", stage() / "A"}};
    const std::vector<std::string> olds = {"A"};
    auto swapped = install::swap(game(), news, olds, mac, kJan31);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().cause(), Cause::link);
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    EXPECT_EQ(snapshot(addons()), addons_before);
}

// The add-ons folder is moved and a link put in its place after it was opened: the moves still
// land in the folder that was checked, never through the link.
TEST_F(Swap, MovesStayInTheFolderThatWasChecked) {
    write_file(addons() / "A" / "a.lua", "old");
    stage_folder("A", "new");
    write_file(tmp / "outside" / "AddOns" / "keep", "k");
    bool done = false;
    // This operation moves nothing itself and reports success, yet the test expects the new A in
    // place. The swap must therefore not take success from here as proof that the folder has
    // moved.
    install::Ops ops{[&](const fs::path&, const fs::path&) {
                         if (!done) {
                             done = true;
                             // Happens at the first attempt, when the swap has already opened its
                             // folders. The link leads to a folder that has an AddOns of its own,
                             // so a move that looked the path up again would succeed in the wrong
                             // place instead of failing.
                             fs::rename(game() / "Interface", game() / "Interface.real");
                             fs::create_directory_symlink(tmp / "outside", game() / "Interface");
                         }
                         return std::error_code();
                     },
                     [](std::chrono::milliseconds) {}};
    const std::vector<NewFolder> news = {{"A", stage() / "A"}};
    const std::vector<std::string> olds = {"A"};
    ASSERT_TRUE(install::swap(game(), news, olds, mac, kJan31, ops));
    EXPECT_EQ(snapshot(tmp / "outside"),
              (std::map<std::string, std::string>{{"AddOns", "dir"}, {"AddOns/keep", "file:k"}}));
    EXPECT_EQ(veskarn_test::read_file(game() / "Interface.real" / "AddOns" / "A" / "A.toc"), "new");
}

// The file or folder at the path (links not followed), or of an open descriptor.
using Identity = std::optional<std::pair<dev_t, ino_t>>;
// Device and inode together identify an entry whatever path leads to it, so an open descriptor can
// be compared with a path. A missing entry gives nullopt, and two nullopts compare equal, so a
// caller should make sure that one side exists.
Identity identity_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}
Identity identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// Everything a swap needs on the disk before its first move is flushed, and a flush that cannot
// open what it must flush, or fails, stops the swap with nothing moved: the staged folder and
// everything in it, the folders that hold it down from the work folder, the backups folder that
// gets the new slot, and the journal.
TEST_F(Swap, NothingMovesUntilEverythingItNeedsIsFlushed) {
    // The staged folder sits one level deeper than in the other tests, so there is a group folder
    // between it and staging, whose flush can be tested separately.
    const fs::path group = stage() / "1", staged = group / "Old";
    const struct {
        const char* what;
        fsx::Step step;
        std::string name;  // of the entry the step opens; empty for a flush
        fs::path of;       // the folder the step opens in, or the file or folder it flushes
        int error;
    } cases[] = {
        {"the staged folder cannot be opened", fsx::Step::OpenDir, "Old", group, EACCES},
        {"a folder in it cannot be opened", fsx::Step::OpenDir, "Lib", staged, EACCES},
        {"a file in it cannot be opened", fsx::Step::OpenFile, "lib.lua", staged / "Lib", EACCES},
        {"a file in it", fsx::Step::Fsync, "", staged / "Lib/lib.lua", EIO},
        {"the staged folder", fsx::Step::DirFsync, "", staged, EIO},
        {"its group's folder", fsx::Step::DirFsync, "", group, EIO},
        {"the staging folder", fsx::Step::DirFsync, "", stage(), EIO},
        {"the backups folder", fsx::Step::DirFsync, "", backups(), EIO},
        {"the journal", fsx::Step::Fsync, "", game() / ".veskarn-ui" / install::journal_name, EIO},
    };
    for (const auto& c : cases) {
        // Starts each case from the same tree, as an earlier one may have left a slot or other
        // parts of the work folder behind.
        fs::remove_all(game());
        write_file(addons() / "Old" / "old.lua", "old");
        write_file(staged / "Old.toc", "new");
        write_file(staged / "Lib" / "lib.lua", "lib");
        fs::create_directories(backups());
        const auto addons_before = snapshot(addons());
        const auto staged_before = snapshot(stage());
        int refused = 0;
        // Declared outside the block so the result outlives the fault, which stops acting at the
        // closing brace, before the tree is examined.
        std::expected<void, InstallError> swapped;
        {
            fsx::ScopedFault refuse([&](fsx::Step step, std::string_view name, int fd) {
                // For an opening step fd is the folder it opens in; for a flush it is the thing
                // being flushed. The path is looked up at each call and not once in advance,
                // because the journal does not exist until the swap writes it.
                if (step != c.step || name != c.name || identity_of(fd) != identity_of(c.of)) return 0;
                ++refused;
                return c.error;
            });
            const std::vector<NewFolder> news = {{"Old", staged}};
            const std::vector<std::string> olds = {"Old"};
            swapped = install::swap(game(), news, olds, mac, kJan31);
        }
        // Shows that the intended step was reached, and reached once. With 0 the case would have
        // tested nothing, and more than 1 would mean the swap went on or tried again after the
        // failure.
        EXPECT_EQ(refused, 1) << c.what;
        ASSERT_FALSE(swapped) << c.what;
        EXPECT_EQ(swapped.error().code(), c.error) << c.what;
        EXPECT_EQ(snapshot(addons()), addons_before) << c.what;
        EXPECT_EQ(snapshot(stage()), staged_before) << c.what;
        // A swap that moved nothing must not leave a journal, including the case in which flushing
        // the journal itself is what failed.
        EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_name)) << c.what;
    }
}

// Taking a run's last swap back flushes every folder it moved a folder out of or into: AddOns,
// the staging folder the new one goes back to and the slot the old one comes back from.
TEST_F(Swap, TakingASwapBackFlushesTheFoldersItMovedBetween) {
    const fs::path group = stage() / "1";
    write_file(addons() / "A" / "a.lua", "old");
    write_file(group / "A" / "a.lua", "new");
    // The run keeps what the swap did, so undo_last needs no list of folders. It is passed by
    // pointer and has to stay alive until after the undo.
    install::SwapRun run{"installed.json"};
    ASSERT_TRUE(install::swap(game(), std::vector<NewFolder>{{"A", group / "A"}}, std::vector<std::string>{"A"}, mac,
                              kJan31, install::system_ops(), &run));
    const fs::path slot = backups() / "20260131T090500Z";
    // Identities are taken before the undo, while all three folders are known to exist, and they
    // stay valid even if the undo removes one of them.
    const std::map<std::string, Identity> moved_between = {
        {"AddOns", identity_of(addons())}, {"the staging folder", identity_of(group)}, {"the slot", identity_of(slot)}};
    std::set<Identity> flushed;
    {
        fsx::ScopedFault watch([&](fsx::Step step, std::string_view, int fd) {
            // Observes without interfering: the hook returns 0 for every step and notes which
            // folders get a directory flush.
            if (step == fsx::Step::DirFsync) flushed.insert(identity_of(fd));
            return 0;
        });
        ASSERT_TRUE(run.undo_last(game(), mac));
    }
    EXPECT_EQ(veskarn_test::read_file(addons() / "A" / "a.lua"), "old");
    EXPECT_EQ(veskarn_test::read_file(group / "A" / "a.lua"), "new");
    for (const auto& [what, folder] : moved_between) {
        // A missing folder would have an empty identity, which could match a descriptor that could
        // not be examined, so existence is required before looking in the set.
        ASSERT_TRUE(folder) << what;
        EXPECT_TRUE(flushed.contains(folder)) << what << " was not flushed";
    }
}

}  // namespace
