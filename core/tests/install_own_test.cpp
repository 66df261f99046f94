/*
 * Runs the install functions against a made-up game folder in a temporary directory and checks the
 * files they leave behind. The first tests feed text and values straight to the toc and version
 * rules. The others share a fixture that lays out an add-on, let a call read or write it, and
 * compare the folder tree from before with the one after. A refused or failed write has to leave
 * that tree as it was, and a write that replaces a folder has to leave the former one in a backup
 * slot. The last test repeats the writes with a fault at each step, followed by a recovery.
 */
#include "install.hpp"
#include "fsx.hpp"

#include "macos.hpp"
#include "pack.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace install = veskarn_core::install;
namespace fs = std::filesystem;
using install::InstallError;
using veskarn_platform::macos::path_policy::MacPathPolicy;

namespace {

// A fixed time handed to the writes, so that runs do not depend on the clock. A second write
// within one test adds to it to stand for a later moment.
constexpr std::int64_t kNow = 1'769'850'300'000;
// The default toc of the main add-on. It carries the marker line that makes the folder count as
// the program's own, and the interface line that the data add-on's toc takes over.
const std::string kMainToc = "## Interface: 110200\r\n## Title: Veskarn UI\r\n## X-VeskarnUI-Install: 1\r\n\r\nCore.lua\r\n";

// Compares the whole text, so a changed line end or a stray blank fails too. In the first case the
// line with 1.0.3 goes from the top and "## Version: 42" appears right under the marker. With no
// marker nothing is added, yet lines of the key are still removed.
TEST(Stamped, ExactlyAsWritten) {
    const std::string m = "## X-VeskarnUI-Install: 1";
    struct Case {
        const char* what;
        // The key includes its colon and blank, so the stamped line is the key with the value put
        // straight after it.
        std::string toc, key, value, expected;
    } cases[] = {
        {"LF toc: the stamp follows the marker, an earlier line of the key goes wherever it stood",
         "## Version: 1.0.3\n## Title: T\n" + m + "\nCore.lua\n", "## Version: ", "42",
         "## Title: T\n" + m + "\n## Version: 42\nCore.lua\n"},
        {"CR LF toc: CR LF stamp lines", "## Title: T\r\n" + m + "\r\nCore.lua\r\n", "## X-Veskarn-Version: ", "7",
         "## Title: T\r\n" + m + "\r\n## X-Veskarn-Version: 7\r\nCore.lua\r\n"},
        {"marker last without a line end", "## Title: T\n" + m, "## Version: ", "42",
         "## Title: T\n" + m + "\n## Version: 42\n"},
        {"marker twice", m + "\nA.lua\n" + m + "\n", "## Version: ", "1",
         m + "\n## Version: 1\nA.lua\n" + m + "\n## Version: 1\n"},
        {"trailing blanks after the marker still count", m + "  \t\nA.lua\n", "## Version: ", "1",
         m + "  \t\n## Version: 1\nA.lua\n"},
        {"a marker with a leading blank is no marker; the key's lines still go",
         " " + m + "\n## Version: 9\n", "## Version: ", "1", " " + m + "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(install::stamped(c.toc, m, c.key, c.value), c.expected) << c.what;
    }
}

// A line whose value is no valid number is passed over and the search goes on: "12a" is skipped
// and the 7 below it is returned. Blanks before the key and around the number are allowed here,
// unlike before the marker. A plus sign is accepted and a minus sign is not. 18446744073709551616
// is one more than 64 bits can hold, so it yields nothing instead of wrapping to 0.
TEST(NumberAfter, FirstValidLine) {
    struct Case {
        std::string toc;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"## X-Veskarn-Version: 12a\n## X-Veskarn-Version: 7\n", 7},
        {"## X-Veskarn-Version: +7\n", 7},
        {"  ## X-Veskarn-Version:   8  \r\n", 8},
        {"## X-Veskarn-Version: 18446744073709551616\n", std::nullopt},
        {"## X-Veskarn-Version: -1\n## Version: 3\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(install::number_after(c.toc, "## X-Veskarn-Version: "), c.expected) << c.toc;
    }
}

// With equal environments the build number decides: 5 gives way to 6, while 7 against 6 stays and
// is reported as newer. With a differing environment the installed copy is replaced even at the
// same build, as the preprod row shows.
TEST(OwnState, ReplacedByAndState) {
    using S = install::OwnState;
    struct Case {
        // Absent and empty are different inputs. Absent against "preprod" at build 5 is current,
        // while both absent and empty give way to "production" at the same build.
        std::optional<std::string> installed_environment;
        std::uint64_t installed;
        std::uint64_t build;
        std::string environment;
        bool replaced;
        S state;
    } cases[] = {
        {std::nullopt, 5, 5, "production", true, S::ToInstall},
        {std::nullopt, 5, 5, "preprod", false, S::Current},
        {"production", 5, 6, "production", true, S::ToInstall},
        {"production", 7, 6, "production", false, S::Newer},
        {"", 5, 5, "production", true, S::ToInstall},
        {"preprod", 5, 5, "production", true, S::ToInstall},
    };
    // Both functions are asked about the same row because they must agree: the state is ToInstall
    // in exactly the rows where the copy is to be replaced.
    for (const Case& c : cases) {
        const install::Present p{"/x", c.installed_environment, c.installed};
        EXPECT_EQ(p.replaced_by(c.build, c.environment), c.replaced) << c.installed << " " << c.build;
        EXPECT_EQ(install::state(p, c.build, c.environment), c.state) << c.installed << " " << c.build;
    }
    // Without an environment to install from, the present copy counts as current even though build
    // 9 is above its 5.
    EXPECT_EQ(install::state(install::Present{"/x", std::nullopt, 5}, 9, std::nullopt), S::Current);
    // With nothing present the answer is NotInstalled, whatever build is on offer.
    EXPECT_EQ(install::state(std::nullopt, 9, "production"), S::NotInstalled);
}

// Gives each test a fresh game folder inside its own temporary directory. The paths are worked out
// on each call and need not exist yet.
class OwnAddOns : public ::testing::Test {
protected:
    fs::path game() const { return tmp.path() / "game"; }
    fs::path addons() const { return game() / "Interface" / "AddOns"; }
    fs::path backups() const { return game() / ".veskarn-ui" / "backups"; }
    // Counts the entries directly under the backup folder. The check comes first because a
    // directory iterator throws on a missing path, and a missing folder has to count as no slots.
    std::size_t slot_count() const {
        if (!fs::exists(backups())) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()));
    }
    // Writes the three files of a plain main add-on, and can be called again in a test to
    // overwrite the toc. Without the icon flag no icon is written, but one written earlier stays.
    void main_addon(const std::string& toc = kMainToc, bool icon = true) {
        veskarn_test::write_file(addons() / "VeskarnUI" / "VeskarnUI.toc", toc);
        veskarn_test::write_file(addons() / "VeskarnUI" / "Core.lua", "print('core')");
        if (icon) veskarn_test::write_file(addons() / "VeskarnUI" / "Media" / "Icons" / "veskarn.tga", "TGA-bytes");
    }
    // Creates the game folder alone. AddOns is left out so that tests can see how a game without
    // it is treated.
    void SetUp() override { fs::create_directories(game()); }
    veskarn_test::TempDir tmp;
    MacPathPolicy policy;
};

TEST_F(OwnAddOns, PresentReadsEnvironmentAndVersion) {
    // The result has two layers: the outer one says whether the lookup succeeded, the inner one
    // whether an add-on was found. This is true only for a lookup that succeeded and found none.
    const auto nothing = [&] {
        auto p = install::present(game(), install::MAIN_ADDON, policy);
        return p.has_value() && !p->has_value();
    };
    // A missing AddOns folder, and after it an empty one, both mean "not installed" and not an
    // error.
    EXPECT_TRUE(nothing());
    fs::create_directories(addons());
    EXPECT_TRUE(nothing());

    main_addon("## X-VeskarnUI-Install: 1\n## X-Veskarn-Environment:\n## X-Veskarn-Version: 12\n");
    auto p = install::present(game(), install::MAIN_ADDON, policy);
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->folder, addons() / "VeskarnUI");
    // The environment line is there with no value, so it reads as an empty string. Further down
    // the line is missing altogether, and the result is no value at all.
    EXPECT_EQ((*p)->environment, "");
    EXPECT_EQ((*p)->version, 12u);
    main_addon("## X-VeskarnUI-Install: 1\n");
    p = install::present(game(), install::MAIN_ADDON, policy);
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->environment, std::nullopt);
    // A toc with no version line reads as version 0, so an add-on without a stamp is still found.
    EXPECT_EQ((*p)->version, 0u);
}

// Each case puts something under the add-on's name that must be refused, both when looked up and
// when written to. The file under the name, the link to a folder and the folder in other letters
// count as taken, not as absent.
TEST_F(OwnAddOns, AnythingElseOfTheNameIsNotOurs) {
    const std::string m = "## X-VeskarnUI-Install: 1";
    struct Case {
        const char* what;
        // Receives the path AddOns/VeskarnUI before anything exists there, so each case decides
        // whether it becomes a folder, a file or a link.
        std::function<void(const fs::path& folder)> make;
    } cases[] = {
        {"marker with a leading blank", [&](const fs::path& f) { veskarn_test::write_file(f / "VeskarnUI.toc", " " + m + "\n"); }},
        {"another marker value",
         [&](const fs::path& f) { veskarn_test::write_file(f / "VeskarnUI.toc", "## X-VeskarnUI-Install: 2\n"); }},
        {"a toc over 64 KiB",
         [&](const fs::path& f) { veskarn_test::write_file(f / "VeskarnUI.toc", m + "\n" + std::string(65'537 - m.size() - 1, '#')); }},
        {"no toc", [&](const fs::path& f) { veskarn_test::write_file(f / "Core.lua", "x"); }},
        {"a toc that is a link", [&](const fs::path& f) {
             // Three steps up from AddOns/VeskarnUI is the game folder. The real file has the
             // right marker, so the link is the only ground for refusal, and it lies outside the
             // tree that is compared.
             veskarn_test::write_file(f.parent_path().parent_path().parent_path() / "real.toc", m + "\n");
             fs::create_directories(f);
             fs::create_symlink(f.parent_path().parent_path().parent_path() / "real.toc", f / "VeskarnUI.toc");
         }},
        {"a link to a real add-on", [&](const fs::path& f) {
             const fs::path real = f.parent_path().parent_path().parent_path() / "RealUI";
             veskarn_test::write_file(real / "VeskarnUI.toc", m + "\n");
             fs::create_symlink(real, f);
         }},
        {"a file", [&](const fs::path& f) { veskarn_test::write_file(f, m + "\n"); }},
        // The game takes a folder named in other letters for the same folder.
        {"a folder in other letters without the marker",
         [&](const fs::path& f) { veskarn_test::write_file(f.parent_path() / "veskarnui/VeskarnUI.toc", "## Title: Mine\n"); }},
        {"ours beside a folder in other letters that is not",
         [&](const fs::path& f) {
             // The first folder would pass by itself; the second, differing only in letter case,
             // is what makes the lookup refuse. Two separate folders arise only on a file system
             // that tells letter case apart.
             veskarn_test::write_file(f / "VeskarnUI.toc", m + "\n");
             veskarn_test::write_file(f.parent_path() / "VESKARNUI/VeskarnUI.toc", "## Title: Mine\n");
         }},
        {"a link in other letters",
         [&](const fs::path& f) {
             const fs::path real = f.parent_path().parent_path().parent_path() / "RealUI";
             veskarn_test::write_file(real / "VeskarnUI.toc", m + "\n");
             fs::create_symlink(real, f.parent_path() / "veskarnUI");
         }},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty game folder, since leftovers of the case before could
        // cause the refusal by themselves.
        fs::remove_all(game());
        fs::remove_all(tmp.path() / "RealUI");
        fs::remove(tmp.path() / "real.toc");
        fs::create_directories(addons());
        c.make(addons() / "VeskarnUI");
        const auto before = veskarn_test::tree(addons());
        auto p = install::present(game(), install::MAIN_ADDON, policy);
        // Stops the test here if the lookup succeeds, because the next line reads the error, which
        // exists only in a failed result.
        ASSERT_FALSE(p.has_value()) << c.what;
        EXPECT_EQ(p.error(), InstallError::not_ours()) << c.what;
        EXPECT_EQ(install::write_pack_lua(game(), "lua", policy, kNow).error(), InstallError::not_ours()) << c.what;
        EXPECT_EQ(veskarn_test::tree(addons()), before) << c.what;
    }
    // A toc of exactly 64 KiB with the marker is ours; trailing blanks after the marker too.
    fs::remove_all(game());
    // The marker, the blank with the line end, and the filler add up to 65,536 bytes. The refused
    // case above comes to 65,537, so the two pin the limit as inclusive.
    veskarn_test::write_file(addons() / "VeskarnUI" / "VeskarnUI.toc", m + " \n" + std::string(65'536 - m.size() - 2, '#'));
    EXPECT_TRUE(install::present(game(), install::MAIN_ADDON, policy).has_value());
}

TEST_F(OwnAddOns, PlaceStampsAndSwapsIn) {
    fs::create_directories(addons());
    // Staged where every swap takes its folders from.
    const fs::path stage = game() / ".veskarn-ui" / "staging";
    // The staged toc has a version line of its own above the marker and no environment line, so
    // the result shows both a line replaced and lines added.
    veskarn_test::write_file(stage / "staged" / "VeskarnUI.toc",
        "## Interface: 110200\n## Version: 1.0.3\n## X-VeskarnUI-Install: 1\nCore.lua\n");
    ASSERT_TRUE(install::place(game(), install::MAIN_ADDON, stage / "staged", install::Stamp{42, "production"},
                               "return {}", policy, kNow));
    // The stamp yields three lines under the marker: the environment, and the build number under
    // two keys. The line with 1.0.3 is gone, and the other lines keep their order.
    EXPECT_EQ(veskarn_test::read_file(addons() / "VeskarnUI" / "VeskarnUI.toc"),
              "## Interface: 110200\n## X-VeskarnUI-Install: 1\n## X-Veskarn-Environment: production\n"
              "## X-Veskarn-Version: 42\n## Version: 42\nCore.lua\n");
    EXPECT_EQ(veskarn_test::read_file(addons() / "VeskarnUI" / "Pack.lua"), "return {}");
    auto p = install::present(game(), install::MAIN_ADDON, policy);
    ASSERT_TRUE(p && *p);
    // Reads the placed folder back: the lookup must find the same environment and number that the
    // stamp wrote.
    EXPECT_EQ(**p, (install::Present{addons() / "VeskarnUI", "production", 42}));
    // The Lua text has to match in full. One blank more or one character less already counts as
    // different.
    EXPECT_TRUE((*p)->holds("return {}", policy));
    EXPECT_FALSE((*p)->holds("return {} ", policy));
    EXPECT_FALSE((*p)->holds("return {", policy));
    // Nothing stood under the name before, so there was nothing to back up.
    EXPECT_EQ(slot_count(), 0u);

    // A staged copy without the marker is refused; nothing moves.
    veskarn_test::write_file(stage / "other" / "VeskarnUI.toc", "## Interface: 110200\n");
    const auto before = veskarn_test::tree(addons());
    EXPECT_EQ(install::place(game(), install::MAIN_ADDON, stage / "other", std::nullopt, std::nullopt, policy,
                             kNow),
              std::unexpected(InstallError::not_ours()));
    EXPECT_EQ(veskarn_test::tree(addons()), before);
    // A refusal leaves the staged folder where it is as well, not just the AddOns tree.
    EXPECT_TRUE(fs::exists(stage / "other" / "VeskarnUI.toc"));
}

// The program's own add-on found in other letters (the game's folder for it all the same) is
// rewritten as it is: what stood there goes to the backup slot, so that the game finds one folder.
TEST_F(OwnAddOns, OursInOtherLettersIsMovedAsideByTheWrite) {
    main_addon();
    fs::rename(addons() / "VeskarnUI", addons() / "veskarnui");
    // Taken after the rename and before the write, so it is the exact content the backup slot must
    // hold later.
    const auto stood = veskarn_test::tree(addons() / "veskarnui");
    auto p = install::present(game(), install::MAIN_ADDON, policy);
    ASSERT_TRUE(p && *p);
    // The lookup reports the folder under the name it has on disk, not under the usual spelling.
    EXPECT_EQ((*p)->folder, addons() / "veskarnui");
    ASSERT_TRUE(install::write_pack_lua(game(), "return {}", policy, kNow));
    EXPECT_EQ(veskarn_test::read_file(addons() / "VeskarnUI" / "Pack.lua"), "return {}");
    // The new folder is a full copy of the old one with Pack.lua added, so the other files have to
    // arrive under the usual spelling too.
    EXPECT_EQ(veskarn_test::read_file(addons() / "VeskarnUI" / "Core.lua"), "print('core')");
    EXPECT_FALSE(fs::exists(addons() / "veskarnui"));
    ASSERT_EQ(slot_count(), 1u);
    // Inside the slot the folder keeps the spelling it was found with.
    EXPECT_EQ(veskarn_test::tree(fs::directory_iterator(backups())->path() / "veskarnui"), stood);
}

TEST_F(OwnAddOns, WriteDataTwiceWritesOnce) {
    main_addon();
    auto first = install::write_data(game(), "VeskarnUI_Pack = {}", policy, kNow);
    ASSERT_TRUE(first.has_value()) << static_cast<int>(first.error().kind);
    EXPECT_TRUE(*first);
    const fs::path data = addons() / "VeskarnUI_Data";
    // The interface number comes from the main add-on's toc; with another number there this line
    // would change with it.
    EXPECT_EQ(veskarn_test::read_file(data / "VeskarnUI_Data.toc"),
              "## Interface: 110200\r\n## Title: Veskarn UI Data\r\n"
              "## Notes: Your setup from Veskarn. Keep it enabled.\r\n## Author: Veskarn UI\r\n"
              "## X-VeskarnUI-Install: 1\r\n## Group: VeskarnUI\r\n"
              "## IconTexture: Interface\\AddOns\\VeskarnUI_Data\\veskarn\r\n\r\nPack.lua\r\n");
    EXPECT_EQ(veskarn_test::read_file(data / "Pack.lua"), "VeskarnUI_Pack = {}");
    // The icon is copied from Media/Icons of the main add-on to the top of the data add-on, where
    // the toc's IconTexture line points.
    EXPECT_EQ(veskarn_test::read_file(data / "veskarn.tga"), "TGA-bytes");
    EXPECT_TRUE(install::data_current(game(), "VeskarnUI_Pack = {}", policy));
    EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / "staging"));

    // Keeps the inode of Pack.lua. A fresh copy with equal text would look the same in the tree
    // comparison, but it would be another file with another inode.
    struct stat before {};
    ASSERT_EQ(::stat((data / "Pack.lua").c_str(), &before), 0);
    const auto files = veskarn_test::tree(game());
    auto second = install::write_data(game(), "VeskarnUI_Pack = {}", policy, kNow + 60'000);
    ASSERT_TRUE(second.has_value());
    // The call succeeds and reports false: the content was already current, so it wrote nothing.
    // The later time passed in makes no difference.
    EXPECT_FALSE(*second);
    EXPECT_EQ(veskarn_test::tree(game()), files);  // no new backup slot, nothing rewritten
    struct stat after {};
    ASSERT_EQ(::stat((data / "Pack.lua").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Another Lua file: written again, the former data add-on kept in a backup slot.
    ASSERT_EQ(install::write_data(game(), "VeskarnUI_Pack = {1}", policy, kNow + 120'000), true);
    EXPECT_EQ(veskarn_test::read_file(data / "Pack.lua"), "VeskarnUI_Pack = {1}");
    // Of three calls only the last replaced a folder, since the first found none and the second
    // wrote nothing. Hence one slot.
    EXPECT_EQ(slot_count(), 1u);
}

TEST_F(OwnAddOns, WriteDataRefusals) {
    // A game without AddOns and one with an empty AddOns give the same error: the data add-on is
    // not written without a main one.
    EXPECT_EQ(install::write_data(game(), "x", policy, kNow), std::unexpected(InstallError::main_addon_missing()));
    fs::create_directories(addons());
    EXPECT_EQ(install::write_data(game(), "x", policy, kNow), std::unexpected(InstallError::main_addon_missing()));

    // A main add-on whose toc declares no interface.
    main_addon("## X-VeskarnUI-Install: 1\r\n## Interface\r\n# Interface: 1\r\n");
    EXPECT_EQ(install::write_data(game(), "x", policy, kNow), std::unexpected(InstallError::not_ours()));

    // A VeskarnUI_Data that is not the program's stays as it was.
    main_addon();
    veskarn_test::write_file(addons() / "VeskarnUI_Data" / "VeskarnUI_Data.toc", "## Title: Someone else's\n");
    const auto before = veskarn_test::tree(game());
    EXPECT_EQ(install::write_data(game(), "x", policy, kNow), std::unexpected(InstallError::not_ours()));
    EXPECT_EQ(veskarn_test::tree(game()), before);
}

TEST_F(OwnAddOns, WriteDataWithoutIconAndAnInterfaceWithSpaces) {
    // The interface line has blanks before the key and around its value, and lists two numbers.
    // The outer blanks are dropped and the list is kept whole. The line ends here are LF, yet the
    // data toc is still written with CR LF.
    main_addon("## X-VeskarnUI-Install: 1\n  ## Interface:  110200, 11507  \n", false);
    ASSERT_EQ(install::write_data(game(), "x", policy, kNow), true);
    // A missing icon is no error; the data add-on is written without one.
    EXPECT_FALSE(fs::exists(addons() / "VeskarnUI_Data" / "veskarn.tga"));
    EXPECT_TRUE(veskarn_test::read_file(addons() / "VeskarnUI_Data" / "VeskarnUI_Data.toc").starts_with("## Interface: 110200, 11507\r\n"));
}

TEST_F(OwnAddOns, IconThatIsALinkIsLeftOut) {
    main_addon(kMainToc, false);
    // The link's target lies outside the game folder. Following the link would carry a foreign
    // file's content into the add-on.
    veskarn_test::write_file(tmp.path() / "secret.tga", "not the add-on's");
    fs::create_directories(addons() / "VeskarnUI" / "Media" / "Icons");
    fs::create_symlink(tmp.path() / "secret.tga", addons() / "VeskarnUI" / "Media" / "Icons" / "veskarn.tga");
    ASSERT_EQ(install::write_data(game(), "x", policy, kNow), true);
    // Asks about the entry itself without following it, so that a link copied as a link would be
    // noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(addons() / "VeskarnUI_Data" / "veskarn.tga")));
}

TEST_F(OwnAddOns, WritePackLuaFailingToCopyChangesNothing) {
    main_addon();
    // A link inside the add-on makes the copying fail. The copy is built before the folder in use
    // is touched, so a failure at this point leaves AddOns, the staging area and the backups
    // without a trace.
    fs::create_symlink("/etc/hostname", addons() / "VeskarnUI" / "link.lua");
    const auto before = veskarn_test::tree(addons());
    EXPECT_FALSE(install::write_pack_lua(game(), "x", policy, kNow).has_value());
    EXPECT_EQ(veskarn_test::tree(addons()), before);
    EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / "staging"));
    EXPECT_EQ(slot_count(), 0u);
}

TEST_F(OwnAddOns, WriteDataFailingAtTheSwapLeavesTheOldCopy) {
    main_addon();
    ASSERT_EQ(install::write_data(game(), "old", policy, kNow), true);
    const auto before = veskarn_test::tree(addons());
    // Stands in for the real operations: the one taking two paths reports "permission denied" on
    // each call, and the one taking a duration returns at once, so no time is spent waiting.
    install::Ops failing{[](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); },
                         [](std::chrono::milliseconds) {}};
    auto failed = install::write_data(game(), "new", policy, kNow + 1000, failing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().cause(), install::Cause::denied);
    // The new copy could not be put in place, so the folder still holds the "old" text and staging
    // is cleared away again.
    EXPECT_EQ(veskarn_test::tree(addons()), before);
    EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / "staging"));
}

TEST_F(OwnAddOns, WritePackLuaSwapsInACopy) {
    EXPECT_EQ(install::write_pack_lua(game(), "x", policy, kNow), std::unexpected(InstallError::main_addon_missing()));
    main_addon();
    const auto before = veskarn_test::tree(addons() / "VeskarnUI");
    ASSERT_TRUE(install::write_pack_lua(game(), "VeskarnUI_Pack = {}", policy, kNow));
    auto now_there = veskarn_test::tree(addons() / "VeskarnUI");
    EXPECT_EQ(now_there["Pack.lua"], "VeskarnUI_Pack = {}");
    // With Pack.lua taken out, the rest must equal the former folder, which shows that the write
    // added one file and altered no other.
    now_there.erase("Pack.lua");
    EXPECT_EQ(now_there, before);
    ASSERT_EQ(slot_count(), 1u);
    const fs::path slot = fs::directory_iterator(backups())->path();
    // The slot holds the folder as it was before the write, so without a Pack.lua.
    EXPECT_EQ(veskarn_test::tree(slot / "VeskarnUI"), before);
    EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / "staging"));
}

TEST_F(OwnAddOns, Applied) {
    // No add-on, an add-on without Pack.lua and, at the end, a Pack.lua that cannot be read as
    // text all give no value instead of an error.
    EXPECT_EQ(install::applied(game(), policy), std::nullopt);
    main_addon();
    EXPECT_EQ(install::applied(game(), policy), std::nullopt);  // no Pack.lua
    const std::string lua = "-- Written by the Veskarn UI app. Data only.\nVeskarnUI_Pack = { x = 1 }\n";
    veskarn_test::write_file(addons() / "VeskarnUI" / "Pack.lua", lua);
    // The expected value is computed from the same text, so this checks that the file is found and
    // handed on, not what the parsing makes of it.
    EXPECT_EQ(install::applied(game(), policy), veskarn_core::pack::applied_part(lua));
    // The byte 0xFF never occurs in valid UTF-8.
    veskarn_test::write_file(addons() / "VeskarnUI" / "Pack.lua", "VeskarnUI_Pack = { \xff }");
    EXPECT_EQ(install::applied(game(), policy), std::nullopt);
}

}  // namespace

namespace {

// Writing the own add-ons (the pack's Lua into VeskarnUI, the data add-on over an older one),
// failing with EIO or ENOSPC at each step in turn, or killed there, then taken up by a recovery:
// each add-on is either as it was, or as written with what it replaced in a backup slot; none is
// ever lost, and no journal is left.
TEST_F(OwnAddOns, WritingFailingOrKilledAtAnyStepLosesNothing) {
    namespace fsx = veskarn_core::fsx;
    struct Case {
        const char* what;
        const char* folder;
        // The result is thrown away on purpose: under a fault the call may fail, and what counts
        // is the state on disk afterwards.
        std::function<void()> write;
    };
    const Case cases[] = {
        {"the pack's Lua", "VeskarnUI", [&] { (void)install::write_pack_lua(game(), "VeskarnUI_Pack = {}", policy, kNow + 1000); }},
        {"the data add-on", "VeskarnUI_Data", [&] { (void)install::write_data(game(), "new", policy, kNow + 1000); }},
    };
    // Builds the same starting point for each round: a main add-on and a data add-on holding
    // "old". The backups are removed last, so a slot found later comes from the write under test.
    const auto prepare = [&] {
        std::error_code ec;
        fs::remove_all(game(), ec);
        fs::create_directories(game());
        main_addon();
        ASSERT_EQ(install::write_data(game(), "old", policy, kNow), true);
        fs::remove_all(backups(), ec);
    };
    for (const Case& c : cases) {
        prepare();
        // A fatal assertion inside the lambda leaves only the lambda, so the test has to ask for
        // it here and stop by itself.
        if (HasFatalFailure()) return;
        const auto before = veskarn_test::tree(addons() / c.folder);
        // One run without a fault gives the finished state. Together with the state before, it
        // forms the two outcomes allowed below.
        c.write();
        const auto after = veskarn_test::tree(addons() / c.folder);
        // If both states were equal, the checks below could not tell a finished write from one
        // undone.
        ASSERT_NE(after, before) << c.what;
        // For each fault the step number rises from 1, with the game folder built anew each time,
        // until the write finishes before reaching that step. The number of steps need not be
        // known, and new steps are covered by themselves.
        for (int fault : {EIO, ENOSPC, veskarn_test::kKill})
            for (int k = 1;; ++k) {
                const std::string what = std::string(c.what) + ", " +
                                         veskarn_test::fault_name(fault) + " at step " +
                                         std::to_string(k);
                prepare();
                if (HasFatalFailure()) return;
                const bool reached = veskarn_test::at_step(k, fault, [&] { c.write(); });
                // Recovery runs after each round, including the last one where no fault struck,
                // and has to succeed with nothing left to repair as well.
                EXPECT_TRUE(install::recover(game(), policy)) << what;
                EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_name)) << what;
                auto now_there = veskarn_test::tree(addons() / c.folder);
                // An unchanged folder needs no further check. A changed one must be the complete
                // new version, since a mix of old and new files would match neither state.
                if (now_there != before) {
                    // An icon that cannot be read is left out, as one that is not there.
                    auto written = after;
                    if (!now_there.contains("veskarn.tga")) written.erase("veskarn.tga");
                    EXPECT_EQ(now_there, written) << what;
                    int kept = 0;
                    if (fs::exists(backups()))
                        for (const auto& slot : fs::directory_iterator(backups()))
                            kept += veskarn_test::tree(slot.path() / c.folder) == before;
                    // Exactly one slot must hold the former folder in full: none would mean it was
                    // lost, two that it was stored twice.
                    EXPECT_EQ(kept, 1) << what << ": what was replaced is in no slot";
                }
                // Leaves only the loop over the steps, so the next fault starts again at step 1.
                // After a failed check it stops early and does not repeat the same failure for
                // each later step.
                if (!reached || HasFailure()) break;
            }
    }
}

}  // namespace
