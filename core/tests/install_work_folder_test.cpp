// The work folder .veskarn-ui of a game folder other users may write in (a shared Wine prefix,
// a library on a second disk): what the program makes there is this user's alone; this user's
// own left open by an earlier version is closed and used; another user's is refused at every way
// in, with nothing in it read or moved. On a drive shared with Windows (NTFS through ntfs-3g),
// which keeps no owners or modes, it is used as the game folder is.

#include "addons.hpp"
#include "install.hpp"
#include "macos.hpp"
#include "support/files.hpp"
#include "support/ntfs.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace install = veskarn_core::install;
namespace addons = veskarn_core::addons;
namespace fsx = veskarn_core::fsx;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::TempDir;
using veskarn_test::write_file;

constexpr std::int64_t kJan31 = 1769850300000;  // 2026-01-31T09:05:00Z
const MacPathPolicy policy;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Sets the process's umask for the life of the object: under 0, a mode the program leaves to the
// system shows as 0777 or 0666, so only what it asks for itself reads as private.
struct Umask {
    explicit Umask(mode_t mask) : before(::umask(mask)) {}
    ~Umask() { ::umask(before); }
    mode_t before;
};

// A game folder whose AddOns holds the user's own MyAddon.
struct Game {
    TempDir tmp;
    fs::path folder = tmp / "game";
    fs::path addons = folder / "Interface" / "AddOns";
    fs::path work = folder / ".veskarn-ui";
    Game() {
        write_file(addons / "MyAddon" / "MyAddon.toc", "## Title: Mine\n## Version: 3\n");
        write_file(addons / "MyAddon" / "core.lua", "print('mine')\n");
    }
};

// What a planted work folder holds, in this program's own shapes: a journal of a swap that
// brought MyAddon in from staging (so recovery would take it out of AddOns), with no record, and a
// record that claims MyAddon.
struct Planted {
    std::string journal;
    std::string record;
};

Planted planted_files() {
    Planted out;
    TempDir scratch;
    // One line of a swap that brought MyAddon in, as a run's first line with no record is written.
    out.journal = R"({"aside":[],"incoming":[{"from":".veskarn-ui/staging/MyAddon","name":"MyAddon"}],"slot":""})" "\n";
    {
        const fs::path game = scratch / "game";
        fs::create_directories(game / ".veskarn-ui");
        const addons::Owned mine{1, 2, std::string(64, 'a'), 10, {"MyAddon"}, {}, "3"};
        EXPECT_TRUE(addons::write_record(game, std::span(&mine, 1), policy));
        out.record = veskarn_test::read_file(game / ".veskarn-ui" / "installed.json");
        EXPECT_EQ(addons::record(game).size(), 1u);
    }
    return out;
}

// Every way the program enters its work folder, each answering the error it stopped at.
struct Way {
    const char* name;
    std::function<std::optional<install::InstallError>(const fs::path&)> enter;
};

template <class T>
std::optional<install::InstallError> error_of(const std::expected<T, install::InstallError>& r) {
    if (r) return std::nullopt;
    return r.error();
}

std::vector<Way> ways_in() {
    return {
        {"lock",
         [](const fs::path& game) -> std::optional<install::InstallError> {
             auto held = install::GameLock::take(game, policy, std::chrono::milliseconds(0));
             if (held) return std::nullopt;
             if (held.error().busy()) return install::InstallError::io_failure({install::Cause::in_use, 0});
             return held.error().error;
         }},
        {"recover", [](const fs::path& game) { return error_of(install::recover(game, policy)); }},
        {"staging", [](const fs::path& game) { return error_of(install::staging(game, policy)); }},
        {"swap",
         [](const fs::path& game) {
             const std::vector<std::string> aside{"MyAddon"};
             return error_of(install::swap(game, {}, aside, policy, kJan31));
         }},
        {"work_folder",
         [](const fs::path& game) { return error_of(install::work_folder(game, ".veskarn-ui/backups", policy)); }},
        {"write_record", [](const fs::path& game) { return error_of(addons::write_record(game, {}, policy)); }},
    };
}

// Each way in is refused as a folder the system refuses is (its owner, its permissions), the
// record reads as none, and the game folder is left exactly as it was, the work folder's mode
// included.
void expect_refused_untouched(const Game& g, const std::string& shape) {
    const auto before = veskarn_test::tree(g.folder);
    const mode_t mode = mode_of(g.work);
    const uid_t owner = owner_of(g.work);
    for (const Way& way : ways_in()) {
        const auto error = way.enter(g.folder);
        ASSERT_TRUE(error) << shape << ": " << way.name << " went into the work folder";
        EXPECT_EQ(error->cause().refusal_code(), "write_denied") << shape << ": " << way.name;
    }
    EXPECT_TRUE(addons::record(g.folder).empty()) << shape << ": the record was read";
    EXPECT_EQ(veskarn_test::tree(g.folder), before) << shape;
    EXPECT_EQ(mode_of(g.work), mode) << shape;
    EXPECT_EQ(owner_of(g.work), owner) << shape;
}

// A work folder an earlier version made under the user's umask (0775 under 002, 0777 under 0), or
// one opened since: this user's, so closed to others at whichever way in comes first and used,
// its record read as it was.
TEST(WorkFolder, ThisUsersFolderLeftOpenIsClosedAndUsed) {
    const Planted planted = planted_files();
    const struct {
        mode_t mode;
        const char* shape;
    } cases[] = {
        {0775, "the group may write (made under umask 002)"},
        {0770, "the group may write"},
        {0707, "others may write"},
        {0777, "everyone may write (made under umask 0)"},
        {01777, "everyone may write, sticky"},
    };
    for (const auto& c : cases) {
        for (const Way& way : ways_in()) {
            Game g;
            write_file(g.work / "installed.json", planted.record);
            ASSERT_EQ(::chmod(g.work.c_str(), c.mode), 0);
            const auto error = way.enter(g.folder);
            EXPECT_FALSE(error) << c.shape << ": " << way.name << " was refused, "
                                << error->cause().refusal_code();
            EXPECT_EQ(mode_of(g.work), 0700u) << c.shape << ": " << way.name;
        }
        Game g;
        write_file(g.work / "installed.json", planted.record);
        ASSERT_EQ(::chmod(g.work.c_str(), c.mode), 0);
        EXPECT_EQ(addons::record(g.folder).size(), 1u) << c.shape << ": the record was not read";
        EXPECT_EQ(mode_of(g.work), 0700u) << c.shape;
    }
}

// The bytes of a POSIX access ACL as the kernel keeps them in system.posix_acl_access: version 2,
// then (tag, permissions, id) entries, little-endian, in tag order.
std::string acl_bytes(uid_t named_user) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t undefined = 0xffffffff;
    const Entry entries[] = {
        {0x01, 07, undefined},   // the owner
        {0x02, 07, named_user},  // the named user: rwx
        {0x04, 00, undefined},   // the owning group
        {0x10, 07, undefined},   // the mask
        {0x20, 00, undefined},   // others
    };
    std::string out;
    auto put = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(2, 4);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

// This user's work folder, private by its mode bits but with an ACL that lets another user write
// in it: open to others all the same, and closed (the ACL's mask emptied) at the first way in.
TEST(WorkFolder, AnAclLettingAnotherUserWriteIsClosed) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    Game g;
    ASSERT_EQ(::chmod(g.tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(g.folder.c_str(), 0755), 0);
    fs::create_directories(g.work);
    ASSERT_EQ(::chmod(g.work.c_str(), 0700), 0);
    const std::string acl = acl_bytes(veskarn_test::other_uid());
    if (::setxattr(g.work.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no POSIX ACLs: " << std::strerror(errno);
    using veskarn_test::as_other_user;
    // The ACL does let the other user in: the mode shows its mask.
    ASSERT_EQ(mode_of(g.work), 0770u);
    ASSERT_EQ(as_other_user({"mkdir", (g.work / "planted").string()}), 0) << "the ACL let no one in";
    ASSERT_EQ(::rmdir((g.work / "planted").c_str()), 0);

    auto held = install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    EXPECT_EQ(mode_of(g.work), 0700u);
    EXPECT_NE(as_other_user({"mkdir", (g.work / "planted").string()}), 0) << "the other user still may write";
    EXPECT_FALSE(fs::exists(g.work / "planted"));
}

// A change the system refused says which folder of the game refused it: the add-on folder the
// failure was on, the AddOns folder that every add-on goes through, or the work folder (itself,
// its staging or its backups), in that order; none when nothing refuses, or for another cause.
TEST(WorkFolder, ARefusedChangeNamesTheFolderThatRefusedIt) {
    using Place = install::Place;
    struct Case {
        const char* what;
        std::string immutable;  // relative to the game folder; empty: none
        install::Failure failure;
        std::optional<Place> want;
    };
    const install::Failure on_options{install::Cause::denied, EPERM, "Tidemark_Options"};
    const install::Failure in_work{install::Cause::denied, EPERM};
    const Case cases[] = {
        {"the add-on folder", "Interface/AddOns/Tidemark_Options", on_options, Place::add_on},
        {"the AddOns folder, the step on an add-on folder", "Interface/AddOns", on_options, Place::add_ons},
        {"the AddOns folder, the step in the work folder", "Interface/AddOns", in_work, Place::add_ons},
        {"the work folder, the step on an add-on folder", ".veskarn-ui", on_options, Place::work_folder},
        {"the work folder", ".veskarn-ui", in_work, Place::work_folder},
        {"the backups folder", ".veskarn-ui/backups", in_work, Place::work_folder},
        {"the staging folder", ".veskarn-ui/staging", in_work, Place::work_folder},
        {"nothing refuses", "", on_options, std::nullopt},
        {"not a refusal", "Interface/AddOns", {install::Cause::in_use, EBUSY, "Tidemark_Options"}, std::nullopt},
    };
    for (const Case& c : cases) {
        veskarn_test::TempDir dir;
        const fs::path game = dir.path();
        for (const char* f : {"Interface/AddOns/Tidemark", "Interface/AddOns/Tidemark_Options", ".veskarn-ui/backups",
                              ".veskarn-ui/staging"})
            fs::create_directories(game / f);
        std::optional<veskarn_test::Immutable> immutable;
        if (!c.immutable.empty()) {
            immutable.emplace(game / c.immutable);
            if (!immutable->set)
                GTEST_SKIP() << "cannot set a folder immutable here (needs root and a file system that keeps the flag): "
                             << std::strerror(errno);
        }
        EXPECT_EQ(install::refusing(game, c.failure), c.want) << c.what;
        install::Failure placed = c.failure;
        placed.place = c.want;
        EXPECT_EQ(install::placed(game, c.failure), placed) << c.what;
    }
}

// This user's folder left open that cannot be closed (set immutable): refused, saying the system
// refused it, with nothing in it read or moved.
TEST(WorkFolder, ThisUsersOpenFolderThatCannotBeClosedIsRefused) {
    const Planted planted = planted_files();
    Game g;
    write_file(g.work / "swap.json", planted.journal);
    write_file(g.work / "installed.json", planted.record);
    ASSERT_EQ(::chmod(g.work.c_str(), 0775), 0);
    const veskarn_test::Immutable immutable(g.work);
    if (!immutable.set)
        GTEST_SKIP() << "cannot set a folder immutable here (needs root and a file system that keeps the flag): "
                     << std::strerror(errno);
    expect_refused_untouched(g, "immutable, the group may write");
}

// This user's folder that cannot be closed, but that no one else can write in all the same: on a
// read-only mount (what an earlier version made under umask 022, on a drive or share mounted
// read-only since), whatever its modes; set immutable, where its modes close it to others' writes.
// It is used as it is: its record reads as a closed one's would, and nothing in it changes.
TEST(WorkFolder, AFolderNoOneElseCanWriteIsUsedAsItIsWhereItCannotBeClosed) {
    if (const std::string missing = veskarn_test::bind_missing(); !missing.empty()) GTEST_SKIP() << missing;
    const Planted planted = planted_files();
    enum class Held { ReadOnly, Immutable };
    const struct {
        const char* what;
        mode_t mode;
        Held held;
    } cases[] = {
        {"readable by others, on a read-only mount", 0755, Held::ReadOnly},
        {"the group may write, on a read-only mount", 0775, Held::ReadOnly},
        {"readable by others, immutable", 0755, Held::Immutable},
    };
    std::string not_run;
    for (const auto& c : cases) {
        Game g;
        write_file(g.work / "installed.json", planted.record);
        ASSERT_EQ(::chmod(g.work.c_str(), c.mode), 0);
        const auto before = veskarn_test::tree(g.folder);
        std::optional<veskarn_test::ReadOnlyBind> bind;
        std::optional<veskarn_test::Immutable> immutable;
        if (c.held == Held::ReadOnly) {
            bind.emplace(g.folder);
            ASSERT_EQ(bind->failure(), "") << c.what;
        } else {
            immutable.emplace(g.work);
            if (!immutable->set) {
                not_run = std::string("cannot set a folder immutable here: ") + std::strerror(errno);
                continue;
            }
        }
        EXPECT_EQ(addons::record(g.folder).size(), 1u) << c.what << ": the record was not read";
        const auto recovered = install::recover(g.folder, policy);
        EXPECT_TRUE(recovered) << c.what << ": " << recovered.error().cause().refusal_code();
        EXPECT_EQ(mode_of(g.work), c.mode) << c.what;
        EXPECT_EQ(veskarn_test::tree(g.folder), before) << c.what;
    }
    if (!not_run.empty()) GTEST_SKIP() << not_run;
}

// This user's work folder left open to another user's writes (through the group, through the
// others' bits, or sticky and open to all before the first backup), and another user's journal,
// backups and staging planted in it, which would swap its own MyAddon in for the user's. Whatever
// the way in, what the other user planted is set aside unread (the journal kept as
// swap.json.rejected), the user's MyAddon is whole and in no folder of the other user's, and
// nothing of theirs is in AddOns.
TEST(WorkFolder, WhatAnotherUserPlantedInThisUsersOpenFolderMovesNothing) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    const Planted planted = planted_files();
    const struct {
        const char* what;
        mode_t mode;
        bool their_group;     // the folder's group is the other user's
        bool backups_before;  // the user has backups (the other user renames it away)
    } cases[] = {
        {"the group may write", 0775, true, true},
        {"others may write", 0757, false, true},
        {"sticky, open to all, before the first backup", 01777, false, false},
    };
    for (const auto& c : cases) {
        for (const Way& way : ways_in()) {
            const std::string what = std::string(c.what) + ": " + way.name;
            Game g;
            ASSERT_EQ(::chmod(g.tmp.path().c_str(), 0755), 0);
            ASSERT_EQ(::chmod(g.folder.c_str(), 0755), 0);
            const auto mine = veskarn_test::tree(g.addons / "MyAddon");
            write_file(g.work / "installed.json", planted.record);
            ASSERT_EQ(::chmod((g.work / "installed.json").c_str(), 0600), 0);
            if (c.backups_before) write_file(g.work / "backups" / "20250101T000000Z" / "Old" / "Old.toc", "old\n");
            if (c.their_group) {
                ASSERT_EQ(::chown(g.work.c_str(), static_cast<uid_t>(-1), veskarn_test::other_gid()), 0);
            }
            ASSERT_EQ(::chmod(g.work.c_str(), c.mode), 0);
            const std::string journal =
                veskarn_test::plant_swap_as_other_user(g.tmp.path(), g.work, "MyAddon", c.backups_before);
            if (HasFailure()) return;

            const auto error = way.enter(g.folder);
            EXPECT_FALSE(error) << what << ": refused, " << error->cause().refusal_code();
            EXPECT_EQ(mode_of(g.work), 0700u) << what;
            EXPECT_FALSE(fs::exists(g.work / "swap.json")) << what;
            EXPECT_EQ(veskarn_test::read_file(g.work / "swap.json.rejected"), journal) << what;
            EXPECT_EQ(veskarn_test::owned_by_other_user(g.addons), std::vector<fs::path>{}) << what;
            EXPECT_EQ(veskarn_test::mine_in_other_users_folders(g.folder), std::vector<fs::path>{}) << what;
            // The swap way sets the user's MyAddon aside, into a backup slot of the user's own.
            const fs::path slots = g.work / "backups";
            const auto kept = install::slots(slots, "", policy);
            const fs::path at = std::string(way.name) == "swap" && !kept.empty() ? kept.front() : g.addons;
            EXPECT_EQ(veskarn_test::tree(at / "MyAddon"), mine) << what << ": the user's MyAddon is not in " << at;
            if (fs::exists(slots)) {
                EXPECT_EQ(owner_of(slots), ::geteuid()) << what << ": the backups in use are not the user's";
            }
        }
    }
}

// Another user, in a game folder everyone may write, plants a work folder with a journal that
// names the user's MyAddon as a folder it brought in. No way in acts on it, and MyAddon stays
// byte for byte; the same journal in the user's own work folder is acted on, so it is the
// refusal that kept the add-on.
TEST(WorkFolder, AnotherUsersIsRefusedWithNothingReadOrMoved) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    const Planted planted = planted_files();
    for (const char* mode : {"0755", "0700"}) {
        Game g;
        // The way down to the game folder open to the other user, the game folder writable by
        // all, AddOns and MyAddon the user's own.
        ASSERT_EQ(::chmod(g.tmp.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(g.folder.c_str(), 0777), 0);
        const fs::path source = g.tmp / "from-elsewhere";
        write_file(source / "swap.json", planted.journal);
        write_file(source / "installed.json", planted.record);
        fs::permissions(source, fs::perms(0755));
        fs::permissions(source / "swap.json", fs::perms(0644));
        fs::permissions(source / "installed.json", fs::perms(0644));
        const auto mine = veskarn_test::tree(g.addons);

        using veskarn_test::as_other_user;
        ASSERT_EQ(as_other_user({"mkdir", "-p", (g.work / "staging").string()}), 0);
        ASSERT_EQ(as_other_user({"cp", (source / "swap.json").string(), (g.work / "swap.json").string()}), 0);
        ASSERT_EQ(as_other_user({"cp", (source / "installed.json").string(), (g.work / "installed.json").string()}), 0);
        ASSERT_EQ(as_other_user({"chmod", mode, g.work.string()}), 0);
        ASSERT_EQ(owner_of(g.work), veskarn_test::other_uid());

        expect_refused_untouched(g, std::string("another user's, ") + mode);
        EXPECT_EQ(veskarn_test::tree(g.addons), mine);

        // The same folder made the user's own: the journal is one this program acts on.
        for (const auto& entry : fs::recursive_directory_iterator(g.work))
            ASSERT_EQ(::lchown(entry.path().c_str(), ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chown(g.work.c_str(), ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chmod(g.work.c_str(), 0700), 0);
        ASSERT_TRUE(install::recover(g.folder, policy)) << mode;
        EXPECT_FALSE(fs::exists(g.work / "swap.json")) << mode << ": the journal was not acted on";
        EXPECT_FALSE(fs::exists(g.work / "swap.json.rejected")) << mode << ": the journal is not of the program's shape";
    }
}

// Under a umask of 0, everything the program makes in its work folder is still this user's
// alone: the folder and every folder in it 0700, its files 0600.
TEST(WorkFolder, WhatTheProgramMakesIsPrivate) {
    const Umask open_umask(0);
    Game g;
    auto held = install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    EXPECT_EQ(mode_of(g.work), 0700u);
    EXPECT_EQ(mode_of(g.work / "lock"), 0600u);

    auto staged = install::staging(g.folder, policy);
    ASSERT_TRUE(staged);
    EXPECT_EQ(mode_of(*staged), 0700u);
    write_file(*staged / "MyAddon" / "MyAddon.toc", "## Title: Mine\n## Version: 4\n");
    const std::vector<install::NewFolder> incoming{{"MyAddon", *staged / "MyAddon"}};
    const std::vector<std::string> aside{"MyAddon"};
    // Within a run the journal stays until the record names the swap.
    install::SwapRun run{"installed.json"};
    ASSERT_TRUE(install::swap(g.folder, incoming, aside, policy, kJan31, install::system_ops(), &run));
    EXPECT_EQ(mode_of(g.work / "swap.json"), 0600u);
    const auto slots = install::slots(install::backups(g.folder), "", policy);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(mode_of(install::backups(g.folder)), 0700u);
    EXPECT_EQ(mode_of(slots.front()), 0700u);
    // The add-on folders keep their own modes: the game reads them.
    EXPECT_EQ(mode_of(g.addons / "MyAddon"), 0777u);

    const addons::Owned mine{1, 2, std::string(64, 'a'), 10, {"MyAddon"}, {}, "4"};
    ASSERT_TRUE(run.record(g.folder, policy, [&] { return addons::write_record(g.folder, std::span(&mine, 1), policy); }));
    EXPECT_EQ(mode_of(g.work / "installed.json"), 0600u);

    // Made by the path entry point too.
    fs::remove_all(g.work / "backups");
    ASSERT_TRUE(install::work_folder(g.folder, ".veskarn-ui/backups", policy));
    EXPECT_EQ(mode_of(g.work / "backups"), 0700u);
    // Nothing else in the work folder is left open.
    for (const auto& entry : fs::directory_iterator(g.work)) EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << entry.path();
}

// A work folder an earlier version made readable by others (0755, this user's): nobody else could
// write in it, so it is used as before, and closed to others from then on.
TEST(WorkFolder, ThisUsersReadableFolderIsUsedAndClosed) {
    const Planted planted = planted_files();
    Game g;
    fs::create_directories(g.work / "backups");
    write_file(g.work / "installed.json", planted.record);
    ASSERT_EQ(::chmod(g.work.c_str(), 0755), 0);
    EXPECT_EQ(addons::record(g.folder).size(), 1u);
    EXPECT_EQ(mode_of(g.work), 0700u);
    ASSERT_EQ(::chmod(g.work.c_str(), 0755), 0);
    auto held = install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    EXPECT_EQ(mode_of(g.work), 0700u);
}

// The lock another user would hold to keep every install waiting: with the work folder private
// they cannot even open it, though they can lock a file beside it.
TEST(WorkFolder, AnotherUserCannotHoldTheLock) {
    if (const std::string missing = veskarn_test::other_user_missing(); !missing.empty()) GTEST_SKIP() << missing;
    Game g;
    ASSERT_EQ(::chmod(g.tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(g.folder.c_str(), 0777), 0);
    {
        auto held = install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0));
        ASSERT_TRUE(held);
    }
    write_file(g.folder / "beside", "");
    fs::permissions(g.folder / "beside", fs::perms(0644));
    EXPECT_EQ(veskarn_test::as_other_user({"flock", "-n", (g.folder / "beside").string(), "true"}), 0)
        << "the other user cannot lock even a file they may read";
    EXPECT_NE(veskarn_test::as_other_user({"flock", "-n", (g.work / "lock").string(), "true"}), 0)
        << "the other user could hold the game folder's lock";
    auto again = install::GameLock::take(g.folder, policy, std::chrono::milliseconds(0));
    EXPECT_TRUE(again);
}

// A game on a drive shared with Windows, mounted by ntfs-3g with every file open to all and owned by
// the mount's user (this one, or another): the work folder there cannot be more private than the
// game folder, and is used by every way in, its record written and read back.
TEST(WorkFolder, OnAFileSystemWithoutModesItIsUsed) {
    if (const std::string missing = veskarn_test::ntfs_missing(); !missing.empty()) GTEST_SKIP() << missing;
    const std::string other = std::to_string(veskarn_test::other_uid());
    const struct {
        std::string options;
        uid_t owner;
    } cases[] = {
        {"umask=000", ::geteuid()},
        {"umask=000,uid=" + other, veskarn_test::other_uid()},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path game = tmp / "game";
        veskarn_test::NtfsMount mount(tmp / "ntfs.img", game, c.options);
        ASSERT_EQ(mount.failure(), "");
        write_file(game / "Interface" / "AddOns" / "MyAddon" / "MyAddon.toc", "## Title: Mine\n## Version: 3\n");
        for (const Way& way : ways_in()) {
            const auto error = way.enter(game);
            EXPECT_FALSE(error) << c.options << ": " << way.name << " was refused, " << error->cause().refusal_code();
        }
        // What the file system shows of the work folder: open to all, the mount's user's.
        EXPECT_EQ(mode_of(game / ".veskarn-ui") & 0777, 0777u) << c.options;
        EXPECT_EQ(owner_of(game / ".veskarn-ui"), c.owner) << c.options;
        const addons::Owned mine{1, 2, std::string(64, 'a'), 10, {"MyAddon"}, {}, "3"};
        EXPECT_TRUE(addons::write_record(game, std::span(&mine, 1), policy)) << c.options;
        EXPECT_EQ(addons::record(game).size(), 1u) << c.options;
        // Nothing left beside the work folder by the look at the file system.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(game)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".veskarn-ui", "Interface"})) << c.options;
        EXPECT_TRUE(mount.unmount()) << c.options;
    }
}

}  // namespace
