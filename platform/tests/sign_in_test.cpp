/*
 * Checks where a sign-in token is kept: in a private file, or in the keyring with a marker file
 * beside it. The SignInFile tests work on real temporary folders and look at modes, links, owners
 * and failed writes. The SignInByAccount tests use Store, which joins both places over one folder
 * and a MemoryKeyring. There keep() picks the place by its flag, load() turns to the keyring only
 * while the marker exists, and remove() clears both. Tests plant or delete files and items behind
 * the store's back to see which of them it relies on.
 */
#include "fsx.hpp"
#include "sign_in.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>

namespace fs = std::filesystem;
namespace fsx = veskarn_core::fsx;
namespace file = veskarn_platform::macos::sign_in_file;
namespace texts = veskarn_core::platform::texts;
using veskarn_core::platform::PlatformError;
using veskarn_core::secret::Secret;
using veskarn_core::secret::SecretBuffer;
using veskarn_platform::credentials::CredentialManager;
using veskarn_platform::credentials::Keyring;
using veskarn_platform::sign_in::ByAccount;
using veskarn_test::TempDir;
using veskarn_test::write_file;

namespace {

// An in-memory keyring that counts its calls and can be made unreachable.
class MemoryKeyring final : public Keyring {
public:
    // Keyed by service and account. It is mutable because the Keyring interface makes even store()
    // and clear() const.
    mutable std::map<std::pair<std::string, std::string>, std::string> items;
    // Counts attempts, including those that fail while the keyring is down, so an unchanged count
    // proves that it was not asked.
    mutable int calls = 0;
    // Makes each operation fail but leaves the items in place, so they are back once it is reset.
    bool down = false;

    // Has three outcomes that callers must keep apart: an error when unreachable, an empty
    // optional when there is no such item, and the stored bytes otherwise.
    std::expected<std::optional<SecretBuffer>, std::monostate> lookup(std::string_view s,
                                                                     std::string_view a) const override {
        ++calls;
        if (down) return std::unexpected(std::monostate{});
        auto it = items.find({std::string(s), std::string(a)});
        if (it == items.end()) return std::optional<SecretBuffer>{};
        return std::optional<SecretBuffer>(SecretBuffer(std::string_view(it->second)));
    }
    bool store(std::string_view s, std::string_view a, std::string_view p) const override {
        ++calls;
        if (down) return false;
        items[{std::string(s), std::string(a)}] = std::string(p);
        return true;
    }
    bool clear(std::string_view s, std::string_view a) const override {
        ++calls;
        if (down) return false;
        // Erasing an absent item is a success too, so clearing twice does no harm.
        items.erase({std::string(s), std::string(a)});
        return true;
    }
    // The pair must match the names given to CredentialManager in Store, or every check on it
    // would fail to see the item.
    bool holds() const { return items.count({"Veskarn UI", "example.com sign-in"}) == 1; }
};

// The parse result is dereferenced unchecked, so fill must be a character that is allowed in a
// token.
Secret token(char fill) { return *Secret::parse(std::string(43, fill)); }
std::string text(const std::optional<Secret>& s) { return s ? std::string(s->expose()) : std::string("<none>"); }

// Members are initialised in the order of their declaration: folder needs dir, and store needs
// folder and keyring, so they must not be reordered. The store works on this same keyring object,
// which lets a test change its items or take it down at any time.
struct Store {
    TempDir dir;
    // Only named here, not created. Tests that plant a file must create the folder first.
    fs::path folder = dir / "data";
    MemoryKeyring keyring;
    ByAccount store{file::SignInFile(folder), file::KeychainMarker(folder),
                    CredentialManager("Veskarn UI", "example.com sign-in", keyring)};
    fs::path signin() const { return folder / "sign-in"; }
    fs::path marker() const { return folder / "sign-in.keychain"; }
    // Keeps "no token" and "load failed" apart in its text, and records a failure for the latter.
    std::string load() {
        auto r = store.load();
        EXPECT_TRUE(r);
        return r ? text(*r) : "<error>";
    }
};

// Uses lstat so that a link shows its own mode. The mask drops the file type but keeps the set-id
// bits, so a stray one would show in a comparison.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(SignInFile, SaveWritesAPrivateFileAndLoadReadsIt) {
    TempDir dir;
    const fs::path folder = dir / "a" / "data";
    file::SignInFile f(folder);
    // With an empty mask nothing is filtered from the modes asked for, so 0700 and 0600 below must
    // come from the save itself. The old mask is put back before the first assertion that could
    // leave the test early.
    const mode_t old = ::umask(0);
    auto saved = f.save(token('A'));
    ::umask(old);
    ASSERT_TRUE(saved);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "sign-in"), 0600u);
    EXPECT_EQ(veskarn_test::read_file(folder / "sign-in"), std::string(43, 'A'));
    EXPECT_FALSE(fs::exists(folder / "sign-in.new"));
    EXPECT_EQ(text(*f.load()), std::string(43, 'A'));
}

// The new token is on disk before it replaces the stored one: a failed write, flush or rename
// leaves the earlier sign-in as it was, and no part file.
TEST(SignInFile, AFailedSaveKeepsTheStoredSignIn) {
    TempDir dir;
    file::SignInFile f(dir / "data");
    ASSERT_TRUE(f.save(token('A')));
    for (fsx::Step failing : {fsx::Step::Create, fsx::Step::Write, fsx::Step::Fsync, fsx::Step::Rename}) {
        // Fails just the chosen step with EIO and lets the others through. The fault ends with
        // each loop pass, so the load after the loop runs undisturbed.
        fsx::ScopedFault fault([&](fsx::Step step, std::string_view) { return step == failing ? EIO : 0; });
        EXPECT_FALSE(f.save(token('B')));
        EXPECT_FALSE(fs::exists(dir / "data" / "sign-in.new"));
    }
    EXPECT_EQ(text(*f.load()), std::string(43, 'A'));
}

TEST(SignInFile, UntrustworthyFilesAreDeletedAndNeverRead) {
    const std::string good(43, 'B');
    // The second argument of make is the folder itself, needed by the case that adds another name
    // there.
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& dir)> make;
    };
    // Each case spoils one property. Where the content or link count is at fault, the mode is set
    // to 0600 explicitly, since the mode of a new file depends on the umask. The long file is 43 +
    // 22 = 65 bytes, and 04600 differs from the accepted mode only by the set-user-id bit. The
    // FIFO has no writer, so a plain blocking open for reading would hang the test.
    const Case cases[] = {
        {"mode 0644", [&](const fs::path& p, const fs::path&) { write_file(p, good); fs::permissions(p, fs::perms(0644)); }},
        {"set-user-id bit", [&](const fs::path& p, const fs::path&) { write_file(p, good); ::chmod(p.c_str(), 04600); }},
        {"two links", [&](const fs::path& p, const fs::path& d) {
             write_file(p, good);
             ::chmod(p.c_str(), 0600);
             fs::create_hard_link(p, d / "other-name");
         }},
        {"65 bytes", [&](const fs::path& p, const fs::path&) { write_file(p, good + std::string(22, 'x')); ::chmod(p.c_str(), 0600); }},
        {"line end after the token", [&](const fs::path& p, const fs::path&) { write_file(p, good + "\n"); ::chmod(p.c_str(), 0600); }},
        {"not a token", [&](const fs::path& p, const fs::path&) { write_file(p, std::string(43, '+')); ::chmod(p.c_str(), 0600); }},
        {"a folder", [&](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
        {"a FIFO", [&](const fs::path& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        file::SignInFile f(dir.path());
        c.make(dir / "sign-in", dir.path());
        auto r = f.load();
        // A rejected file is not an error: load succeeds and reports that there is no token.
        ASSERT_TRUE(r) << c.name;
        EXPECT_FALSE(*r) << c.name;
        // For a folder only the empty result is required, not its removal.
        if (std::string_view(c.name) != "a folder") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sign-in"))) << c.name;
        }
    }
}

TEST(SignInFile, LinkIsDeletedButItsTargetIsNeverTouched) {
    TempDir dir;
    // The target has a valid token and mode, so being a link is the only reason to reject it.
    write_file(dir / "target", std::string(43, 'C'));
    ::chmod((dir / "target").c_str(), 0600);
    fs::create_symlink(dir / "target", dir / "sign-in");
    file::SignInFile f(dir.path());
    auto r = f.load();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sign-in")));
    EXPECT_EQ(veskarn_test::read_file(dir / "target"), std::string(43, 'C'));

    // A hard-linked file loses only the name "sign-in"; the other name keeps its content.
    write_file(dir / "kept", std::string(43, 'D'));
    ::chmod((dir / "kept").c_str(), 0600);
    fs::create_hard_link(dir / "kept", dir / "sign-in");
    EXPECT_FALSE(*f.load());
    EXPECT_EQ(veskarn_test::read_file(dir / "kept"), std::string(43, 'D'));
}

TEST(SignInFile, AnotherUsersFileOrFolderIsRefused) {
    // Only root can give files away. Root may also write into other users' folders, so the
    // refusals below come from a check of the owner and not from the system.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    file::SignInFile f(dir / "data");
    ASSERT_TRUE(f.save(token('E')));
    ASSERT_EQ(::chown((dir / "data" / "sign-in").c_str(), 4242, 4242), 0);
    EXPECT_FALSE(*f.load());
    EXPECT_FALSE(fs::exists(dir / "data" / "sign-in"));

    // Now the folder itself belongs to someone else, which blocks saving and setting the marker
    // alike.
    ASSERT_EQ(::chown((dir / "data").c_str(), 4242, 4242), 0);
    EXPECT_EQ(f.save(token('E')).error(), PlatformError::failed(texts::sign_in_file));
    EXPECT_EQ(file::KeychainMarker(dir / "data").set().error(), PlatformError::failed(texts::sign_in_file));
}

TEST(SignInFile, LeftoverPartFileIsDeletedAndNeverRead) {
    TempDir dir;
    file::SignInFile f(dir.path());
    write_file(dir / "sign-in.new", std::string(43, 'F'));
    EXPECT_FALSE(*f.load());
    // Removal succeeds without a stored sign-in and still takes the part file along.
    ASSERT_TRUE(f.remove());
    EXPECT_FALSE(fs::exists(dir / "sign-in.new"));
    write_file(dir / "sign-in.new", "junk");
    ASSERT_TRUE(f.save(token('G')));
    EXPECT_FALSE(fs::exists(dir / "sign-in.new"));
    EXPECT_EQ(text(*f.load()), std::string(43, 'G'));
}

TEST(SignInFile, GroupAndOtherBitsOfTheFolderAreTakenAway) {
    TempDir dir;
    fs::create_directory(dir / "data");
    // The folder exists already with 0755, so setting the marker has to tighten it and not just
    // create it with the right mode.
    fs::permissions(dir / "data", fs::perms(0755));
    ASSERT_TRUE(file::KeychainMarker(dir / "data").set());
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(dir / "data" / "sign-in.keychain"), 0600u);
    EXPECT_TRUE(file::KeychainMarker(dir / "data").is_set());
}

TEST(SignInFile, BackupExclusionValueIsTheBinaryPropertyList) {
    const auto& v = file::backup_exclusion_value;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()), 8), "bplist00");
    // The 17 characters fill bytes 11 to 27, so the next check looks at the byte right after them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()) + 11, 17), "com.apple.backupd");
    EXPECT_EQ(v[28], 0x08);
    EXPECT_EQ(v[60], 0x1C);
}

TEST(SignInByAccount, KeepMovesBetweenTheTwoPlaces) {
    Store s;
    ASSERT_TRUE(s.store.keep(token('A'), false));
    EXPECT_TRUE(fs::exists(s.signin()));
    EXPECT_FALSE(s.keyring.holds());

    // The token is the same but the place differs, so this is a real move and not the shortcut for
    // an unchanged keep.
    ASSERT_TRUE(s.store.keep(token('A'), true));
    EXPECT_FALSE(fs::exists(s.signin()));
    EXPECT_TRUE(fs::exists(s.marker()));
    EXPECT_TRUE(s.keyring.holds());
    EXPECT_EQ(s.load(), std::string(43, 'A'));

    ASSERT_TRUE(s.store.keep(token('B'), false));
    EXPECT_TRUE(fs::exists(s.signin()));
    EXPECT_FALSE(fs::exists(s.marker()));
    EXPECT_FALSE(s.keyring.holds());
    EXPECT_EQ(s.load(), std::string(43, 'B'));
}

TEST(SignInByAccount, SameTokenAndPlaceTouchNothing) {
    Store s;
    ASSERT_TRUE(s.store.keep(token('A'), true));
    const int calls = s.keyring.calls;
    // The store goes by what it remembers from the last keep, so it does not notice that the
    // marker is gone and does not restore it.
    fs::remove(s.marker());  // any disk work would show
    ASSERT_TRUE(s.store.keep(token('A'), true));
    EXPECT_EQ(s.keyring.calls, calls);
    EXPECT_FALSE(fs::exists(s.marker()));
}

// An absent item counts as "not signed in", not as an error, even though the marker promises one.
TEST(SignInByAccount, MarkerWithoutItemLoadsNothing) {
    Store s;
    fs::create_directory(s.folder);
    write_file(s.marker(), "");
    EXPECT_EQ(s.load(), "<none>");
    // Nothing remembered, in the keyring: keeping a token there is real work again.
    ASSERT_TRUE(s.store.keep(token('C'), true));
    EXPECT_TRUE(s.keyring.holds());
}

TEST(SignInByAccount, StaleItemIsReadOnlyWhileTheMarkerExists) {
    Store s;
    // Planted directly, without keep(), so no marker is written. The loads below follow each
    // change, which shows that load() reads the places afresh.
    s.keyring.items[{"Veskarn UI", "example.com sign-in"}] = std::string(43, 'S');
    EXPECT_EQ(s.load(), "<none>");
    fs::create_directory(s.folder);
    write_file(s.marker(), "");
    EXPECT_EQ(s.load(), std::string(43, 'S'));
    s.keyring.items[{"Veskarn UI", "example.com sign-in"}] = "not a token";
    EXPECT_EQ(s.load(), "<none>");
    EXPECT_TRUE(s.keyring.holds());  // an item without a token is left alone
}

TEST(SignInByAccount, SignOutDeletesTheItemMarkerOrNot) {
    Store s;
    ASSERT_TRUE(s.store.keep(token('A'), false));
    s.keyring.items[{"Veskarn UI", "example.com sign-in"}] = std::string(43, 'Z');  // no marker
    // Sign-out clears the keyring even without a marker, so a forgotten item cannot come back when
    // a marker is set later.
    ASSERT_TRUE(s.store.remove());
    EXPECT_FALSE(s.keyring.holds());
    EXPECT_FALSE(fs::exists(s.signin()));

    ASSERT_TRUE(s.store.keep(token('B'), true));
    ASSERT_TRUE(s.store.remove());
    EXPECT_FALSE(s.keyring.holds());
    EXPECT_FALSE(fs::exists(s.marker()));
}

TEST(SignInByAccount, MovingToTheFileDeletesAStaleItemWithoutAMarker) {
    Store s;
    s.keyring.items[{"Veskarn UI", "example.com sign-in"}] = std::string(43, 'Z');
    // Moving to the file clears the keyring without asking the marker, for the same reason as
    // sign-out.
    ASSERT_TRUE(s.store.keep(token('A'), false));
    EXPECT_FALSE(s.keyring.holds());
}

TEST(SignInByAccount, UnreachableKeyring) {
    Store s;
    s.keyring.down = true;
    const PlatformError keychain = PlatformError::failed(texts::keychain);
    // Without a marker nothing is known to be in the keyring: the file side works alone.
    ASSERT_TRUE(s.store.keep(token('A'), false));
    ASSERT_TRUE(s.store.remove());
    // Moving to the keyring needs it reachable, and a failed attempt must leave no marker pointing
    // to an item that was never stored.
    EXPECT_EQ(s.store.keep(token('A'), true).error(), keychain);
    EXPECT_FALSE(fs::exists(s.marker()));

    s.keyring.down = false;
    ASSERT_TRUE(s.store.keep(token('A'), true));
    s.keyring.down = true;
    // With a marker present, an unreachable keyring is an error. Reporting "no token" here would
    // look like a sign-out.
    EXPECT_EQ(s.store.load().error(), keychain);
    // The new place is written first: a failed move leaves the token in the old one.
    EXPECT_EQ(s.store.keep(token('A'), false).error(), keychain);
    // Both exist for now: the file was written, but the marker stays because the item could not be
    // cleared.
    EXPECT_TRUE(fs::exists(s.signin()));
    EXPECT_TRUE(fs::exists(s.marker()));
    // The failed keep remembered nothing, so the next one tries again.
    s.keyring.down = false;
    ASSERT_TRUE(s.store.keep(token('A'), false));
    EXPECT_FALSE(fs::exists(s.marker()));
    EXPECT_FALSE(s.keyring.holds());

    ASSERT_TRUE(s.store.keep(token('B'), true));
    s.keyring.down = true;
    EXPECT_EQ(s.store.remove().error(), keychain);  // the item could not go: the marker stays
    EXPECT_TRUE(fs::exists(s.marker()));
}

TEST(SignInByAccount, SaveIsRefusedAndStoreIsByAccount) {
    Store s;
    EXPECT_TRUE(s.store.by_account());
    // A plain save does not say which place to use, so it is refused before even the folder is
    // created.
    EXPECT_EQ(s.store.save(token('A')).error(), PlatformError::failed(texts::account_unknown));
    EXPECT_FALSE(fs::exists(s.folder));
}

// Without a folder there is nothing to load or remove, so both succeed. Keeping fails for either
// place, because the keyring also needs a folder for its marker.
TEST(SignInByAccount, NoDataFolder) {
    MemoryKeyring keyring;
    ByAccount store{file::SignInFile(std::nullopt), file::KeychainMarker(std::nullopt),
                    CredentialManager("Veskarn UI", "example.com sign-in", keyring)};
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_TRUE(store.remove());
    const PlatformError file_error = PlatformError::failed(texts::sign_in_file);
    EXPECT_EQ(store.keep(token('A'), false).error(), file_error);
    EXPECT_EQ(store.keep(token('A'), true).error(), file_error);
}
