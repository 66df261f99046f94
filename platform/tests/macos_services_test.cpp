/*
 * Checks the macOS lookups of folders and running programs. Each locator test builds a Machine,
 * creates game folders in it with wow(), and hands its roots() to the functions under test in
 * place of the system's own folders. Results are compared as ordered vectors, so the ranking of
 * the places is checked along with their presence. The launcher's database is encoded by
 * database() and written where roots() points; the other tests pass fixed values and need no
 * Machine.
 */
#include "macos.hpp"

#include "support/temp_dir.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace macos = veskarn_platform::macos;
namespace fs = std::filesystem;
namespace texts = veskarn_core::platform::texts;
using veskarn_core::platform::PlatformError;
using veskarn_test::TempDir;
using veskarn_test::write_file;

TEST(MacApplicationSupport, NeedsAbsoluteHomeAndPlainIdentifier) {
    EXPECT_EQ(macos::application_support("/Users/me", "com.veskarn.ui"),
              fs::path("/Users/me/Library/Application Support/com.veskarn.ui"));
    const PlatformError failed = PlatformError::failed(texts::application_support);
    // A missing, a relative and an empty home give the same error, so no result can depend on the
    // working directory.
    EXPECT_EQ(macos::application_support(std::nullopt, "id").error(), failed);
    EXPECT_EQ(macos::application_support("relative/home", "id").error(), failed);
    EXPECT_EQ(macos::application_support("", "id").error(), failed);
    // Each id breaks one rule: it is empty, starts with a dot, or holds a slash, colon or
    // backslash.
    for (const char* id : {"", ".hidden", "a/b", "a:b", "a\\b"})
        EXPECT_EQ(macos::application_support("/Users/me", id).error(), failed) << id;
}

namespace {

// A temporary machine: /Applications, /Volumes, a home and the launcher's database.
struct Machine {
    TempDir dir;
    // Only names the places and creates none, so each test decides which of them exist.
    macos::Roots roots() const {
        macos::Roots r;
        r.home = dir / "home";
        r.applications = dir / "Applications";
        r.volumes = dir / "Volumes";
        r.product_db = dir / "product.db";
        return r;
    }
    fs::path wow(const fs::path& base) const {
        fs::create_directories(base / "World of Warcraft");
        return base / "World of Warcraft";
    }
};

std::string field(int number, const std::string& payload) {
    return veskarn_test::bytes_field(static_cast<std::uint64_t>(number), payload);
}
// Nests one field 1 per install: field 2 holds the code, and field 3 wraps the path in a field 1
// of its own.
std::string database(const std::vector<std::pair<std::string, std::string>>& installs) {
    std::string out;
    for (const auto& [code, path] : installs) out += field(1, field(2, code) + field(3, field(1, path)));
    return out;
}

}  // namespace

TEST(MacLocator, ScanRootsUsualPlacesThenVolumes) {
    Machine m;
    auto roots = m.roots();
    roots.home.reset();
    EXPECT_TRUE(macos::scan_roots(roots).empty());  // nothing there, no Volumes, no home
    const fs::path apps = m.wow(m.dir / "Applications");
    EXPECT_EQ(macos::scan_roots(roots), (std::vector<fs::path>{apps}));

    const fs::path home = m.wow(m.dir / "home" / "Applications");
    const fs::path vol = m.wow(m.dir / "Volumes" / "Ext" / "Applications");
    const fs::path vol_top = m.wow(m.dir / "Volumes" / "Ext");
    fs::create_directories(m.dir / "Volumes" / "Empty");
    // A fresh roots() brings the home back. The top of a volume comes before its Applications
    // folder, and the volume without a game folder adds nothing.
    EXPECT_EQ(macos::scan_roots(m.roots()), (std::vector<fs::path>{apps, home, vol_top, vol}));
}

TEST(MacLocator, SuggestRootsLauncherFirstThenUsualPlacesOnce) {
    Machine m;
    const fs::path apps = m.wow(m.dir / "Applications");
    const fs::path home = m.wow(m.dir / "home" / "Applications");
    fs::create_directory_symlink(apps, m.dir / "apps-link");
    // Games is never created, yet it is expected below: a launcher path is suggested without
    // having to exist. The "agent" entry is not a game and must be left out.
    write_file(m.dir / "product.db", database({{"wowf", (m.dir / "Games").string()},
                                               {"wow", (m.dir / "apps-link").string()},
                                               {"agent", (m.dir / "Agent").string()}}));
    // The launcher's path to the same folder, written differently, keeps its place.
    EXPECT_EQ(macos::suggest_roots(m.roots()),
              (std::vector<fs::path>{m.dir / "Games", m.dir / "apps-link", home}));

    fs::remove(m.dir / "product.db");
    write_file(m.dir / "real.db", database({{"wow", "/Games"}}));
    // The link leads to a readable database, so the absence of /Games below shows that a symbolic
    // link is not followed.
    fs::create_symlink(m.dir / "real.db", m.dir / "product.db");
    EXPECT_EQ(macos::suggest_roots(m.roots()), (std::vector<fs::path>{apps, home}));

    fs::remove(m.dir / "product.db");
    std::string big = database({{"wow", "/Games"}});
    // The 4 leaves room for the filler's header, a one-byte tag and a three-byte length. With 17
    // bytes of install data the filler is 1,048,556 bytes, and 17 + 4 + 1,048,556 = 1,048,577, one
    // byte over 1 MiB.
    big += field(9, std::string(1'048'577 - big.size() - 4, 'x'));
    ASSERT_GT(big.size(), 1'048'576u);
    write_file(m.dir / "product.db", big);
    EXPECT_EQ(macos::suggest_roots(m.roots()), (std::vector<fs::path>{apps, home}));
}

TEST(MacProcesses, RunsFromComparesWholeComponents) {
    const std::vector<fs::path> exes{"/Apps/WoWx/bin/wow", "/Apps/WoW"};
    // As plain text "/Apps/WoW" is a prefix of "/Apps/WoWx/bin/wow", but the components WoW and
    // WoWx differ.
    EXPECT_FALSE(macos::runs_from("/Apps/WoW", exes));  // a sibling and the folder itself
    EXPECT_TRUE(macos::runs_from("/Apps/WoW/", {"/Apps/WoW/World of Warcraft.app/Contents/MacOS/wow"}));
    // An empty folder must match nothing, although an empty prefix fits every path.
    EXPECT_FALSE(macos::runs_from("", {"/x"}));
}

TEST(MacPrograms, ListsNothingAndStartsNothing) {
    macos::Programs programs;
    EXPECT_TRUE(programs.uninstall_entries().empty());
    auto started = programs.start("/bin/true", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), PlatformError::unsupported(texts::start_on_mac));
}
