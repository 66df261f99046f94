/*
 * Checks how installed add-on managers are recognised from a list of Windows uninstall entries.
 * The early tests cover the building blocks: ids, display names, and the parsing of an icon text
 * into a local path. The later ones pass whole entry lists to found, which returns at most one
 * result per manager, in a fixed order and not in list order. CurseForge has two forms, a program
 * of its own and an app inside Overwolf, and the second is started through a launcher whose path
 * is derived from the uninstall command.
 */
#include "managers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mg = veskarn_core::managers;
using mg::Found;
using mg::Manager;
using mg::UninstallEntry;

namespace {

const std::string app_id(mg::curseforge_app_id);

// The parameters are not in the order of the entry's fields: the publisher comes second in the
// entry but last here, so that most callers can leave it out. The uninstall command stays empty.
UninstallEntry named(std::string name, std::string icon, std::string publisher = "") {
    return {std::move(name), std::move(publisher), std::move(icon), ""};
}

// An entry in the form of an Overwolf app: the display name and publisher are fixed, and the
// command decides whether the launcher can be derived.
UninstallEntry overwolf(std::string command, std::string icon = R"(C:\Users\u\AppData\Local\Overwolf\ProgramData\OverwolfIcons\curseforge.ico)") {
    return {"CurseForge", "Overwolf app", std::move(icon), std::move(command)};
}

const std::string ow_uninstaller = R"(C:\Program Files (x86)\Overwolf\OWUninstaller.exe)";
// Same folder as the uninstaller, with only the file name changed. That is the step found has to
// make.
const std::string ow_launcher = R"(C:\Program Files (x86)\Overwolf\OverwolfLauncher.exe)";

}  // namespace

TEST(Managers, IdsAndNames) {
    // The round trip goes over the whole list, so a manager added there with a missing or
    // duplicate id fails here.
    for (Manager m : mg::all) EXPECT_EQ(mg::by_id(mg::id_of(m)), m);
    EXPECT_EQ(mg::by_id("wowup_cf"), Manager::WowUpCf);
    // Ids are matched exactly: the display spelling, an unknown word, a leading blank and an empty
    // text all give no manager.
    EXPECT_FALSE(mg::by_id("WowUp"));
    EXPECT_FALSE(mg::by_id("veskarn"));
    EXPECT_FALSE(mg::by_id(" wago"));
    EXPECT_FALSE(mg::by_id(""));
    EXPECT_EQ(mg::display_name(Manager::Wago), "Wago App");
    EXPECT_EQ(mg::display_name(Manager::WowUpCf), "WowUp-CF");
}

TEST(Managers, DisplayNameRecognition) {
    struct Case {
        Manager manager;
        const char* display;
        bool expected;
    };
    // The rows expect blanks around the text to be trimmed and case to be ignored. What is left
    // must be the name itself, or the name followed by a space and more text. So "WowUp 2.9.3"
    // fits, while "WowUp-CF" is not taken for WowUp, and a tab after the name does not count as
    // the space.
    const std::vector<Case> cases = {
        {Manager::WowUp, "WowUp", true},
        {Manager::WowUp, "WowUp 2.9.3", true},
        {Manager::WowUp, "WowUp-CF", false},
        {Manager::WowUp, "WowUp-CF 2.9", false},
        {Manager::WowUpCf, "WowUp-CF 2.9", true},
        {Manager::Wago, "  wago app  ", true},
        {Manager::Wago, "\xE2\x80\x83Wago App\t", true},  // an em space before it
        {Manager::Wago, "Wago Apps", false},
        {Manager::Wago, "Wago", false},
        {Manager::CurseForge, "CURSEFORGE", true},
        {Manager::CurseForge, "CurseForge\tWindows", false},
        {Manager::CurseForge, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mg::is(c.manager, c.display), c.expected) << c.display;
}

TEST(Managers, LocalFileTable) {
    struct Case {
        const char* text;
        const char* ext;
        std::optional<std::string> expected;
    };
    // An icon text may end in a comma and an index, which is dropped only if it is a whole number
    // in the 32-bit range. In "C:\Games,Tools\Wago.exe" the part after the comma is no number, so
    // the comma stays in the path. The remaining text must start with a drive letter, a colon and
    // a backslash, which rules out bare names, network shares and forward slashes. The extension
    // is compared without regard to case, but the path comes back as written. A name that is
    // nothing but ".exe" has no extension.
    const std::vector<Case> cases = {
        {R"("C:\Program Files\WowUp\WowUp.exe",0)", "exe", R"(C:\Program Files\WowUp\WowUp.exe)"},
        {R"(  "C:\Program Files\WowUp\WowUp.exe" , -12 )", "exe", R"(C:\Program Files\WowUp\WowUp.exe)"},
        {R"(C:\Apps\WowUp.exe,+3)", "exe", R"(C:\Apps\WowUp.exe)"},
        {R"(C:\Games,Tools\Wago.exe)", "exe", R"(C:\Games,Tools\Wago.exe)"},
        {R"(C:\Apps\Wago.exe,1x)", "exe", std::nullopt},  // the comma stays, so the extension is "exe,1x"
        {R"(C:\Apps\Wago.exe,2147483648)", "exe", std::nullopt},  // past the 32-bit range: not an index
        {R"(C:\Apps\Wago.exe,-2147483648)", "exe", R"(C:\Apps\Wago.exe)"},
        {R"(C:\Apps\Wago.exe,)", "exe", std::nullopt},
        {"WowUp.exe", "exe", std::nullopt},
        {R"(\\server\share\WowUp.exe)", "exe", std::nullopt},
        {"C:/Apps/WowUp.exe", "exe", std::nullopt},
        {R"(C:\APPS\WOWUP.EXE)", "exe", R"(C:\APPS\WOWUP.EXE)"},
        {R"(C:\Apps\icon.ico)", "exe", std::nullopt},
        {R"(C:\Apps\icon.ico)", "ico", R"(C:\Apps\icon.ico)"},
        {R"(C:\Apps.exe\icon)", "exe", std::nullopt},  // the extension is that of the last component
        {R"(C:\.exe)", "exe", std::nullopt},
        {R"(""C:\a.exe"")", "exe", R"(C:\a.exe)"},
        {R"(1:\a.exe)", "exe", std::nullopt},
        {"", "exe", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mg::local_file(c.text, c.ext), c.expected) << c.text;
}

TEST(Managers, EmptyListFindsNothing) { EXPECT_TRUE(mg::found({}).empty()); }

TEST(Managers, SimpleManagersFirstUsableEntryWins) {
    // The first WowUp entry fits by name, but its icon is not a full path, so the search moves on
    // to the second. The third would also fit and is ignored, because a usable one was already
    // found.
    std::vector<UninstallEntry> entries = {
        named("WowUp", "WowUp.exe"),  // unusable icon
        named("WowUp 2.10", R"("C:\Apps\WowUp\WowUp.exe",0)"),
        named("WowUp", R"(C:\Other\WowUp.exe)"),
        named(" wago app ", R"(C:\Wago\Wago App.exe)"),
        named("WowUp-CF", R"(C:\CF\WowUp-CF.exe)"),
    };
    auto result = mg::found(entries);
    // Five entries give three results. Wago comes first although it is fourth in the list, because
    // the results follow the order of the managers.
    ASSERT_EQ(result.size(), 3u);
    // For these managers the path taken from the icon serves as both the program and the icon, and
    // there are no arguments.
    EXPECT_EQ(result[0], (Found{R"(C:\Wago\Wago App.exe)", {}, R"(C:\Wago\Wago App.exe)", Manager::Wago}));
    EXPECT_EQ(result[1], (Found{R"(C:\Apps\WowUp\WowUp.exe)", {}, R"(C:\Apps\WowUp\WowUp.exe)", Manager::WowUp}));
    EXPECT_EQ(result[2], (Found{R"(C:\CF\WowUp-CF.exe)", {}, R"(C:\CF\WowUp-CF.exe)", Manager::WowUpCf}));
}

TEST(Managers, CurseForgeProgramItself) {
    // The publisher is written in lower case and still fits, and the version after the name and
    // the index after the path are both accepted.
    auto result = mg::found({named("CurseForge 1.2", R"(C:\CF\CurseForge.exe,0)", "overwolf")});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], (Found{R"(C:\CF\CurseForge.exe)", {}, R"(C:\CF\CurseForge.exe)", Manager::CurseForge}));

    // The publisher is compared untrimmed.
    EXPECT_TRUE(mg::found({named("CurseForge", R"(C:\CF\CurseForge.exe)", " Overwolf")}).empty());
    // Name and publisher fit but the icon is unusable: passed over, the launcher form is not tried.
    EXPECT_TRUE(mg::found({{"CurseForge", "Overwolf", "CurseForge.ico", "\"" + ow_uninstaller + "\" --uninstall-app=" + app_id}}).empty());
}

TEST(Managers, CurseForgeInsideOverwolf) {
    const std::string icon = R"(C:\OW\curseforge.ico)";
    // The program is the launcher and not the uninstaller named in the entry. The app id is passed
    // as an argument of its own, and the icon is the .ico from the entry, since this form has no
    // program icon to start from.
    const Found expected{ow_launcher, {"-launchapp", app_id}, icon, Manager::CurseForge};
    struct Case {
        const char* what;
        UninstallEntry entry;
        bool matches;
    };
    // The refused rows each depart from the accepted form in one respect: the app id, an
    // additional argument, the program, the icon's extension, the publisher or the display name.
    // The unquoted row has blanks inside the path itself, so the program can't simply end at the
    // first blank.
    const std::vector<Case> cases = {
        {"quoted program", overwolf("\"" + ow_uninstaller + "\" --uninstall-app=" + app_id, icon), true},
        {"unquoted, padded", overwolf("  " + ow_uninstaller + "   --uninstall-app=" + app_id + " ", icon), true},
        {"case of the exe", overwolf(R"(C:\Program Files (x86)\Overwolf\owuninstaller.EXE --uninstall-app=)" + app_id, icon), true},
        {"other app id", overwolf("\"" + ow_uninstaller + "\" --uninstall-app=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", icon), false},
        {"extra argument", overwolf("\"" + ow_uninstaller + "\" --uninstall-app=" + app_id + " --quiet", icon), false},
        {"another uninstaller", overwolf(R"("C:\OW\Uninstall.exe" --uninstall-app=)" + app_id, icon), false},
        {"no exe", overwolf("uninstall everything", icon), false},
        {"exe icon", overwolf("\"" + ow_uninstaller + "\" --uninstall-app=" + app_id, R"(C:\OW\curseforge.exe)"), false},
        {"publisher with more words tried by the launcher form",
         {"CurseForge", "Overwolf app", icon, "\"" + ow_uninstaller + "\" --uninstall-app=" + app_id}, true},
        {"publisher Overwolf Ltd does not fit the launcher form",
         {"CurseForge", "Overwolf Ltd", icon, "\"" + ow_uninstaller + "\" --uninstall-app=" + app_id}, false},
        {"display name with a version", {"CurseForge 1.0", "Overwolf app", icon, "\"" + ow_uninstaller + "\" --uninstall-app=" + app_id}, false},
    };
    for (const auto& c : cases) {
        // Each entry is passed alone, so no other entry can supply the result.
        auto result = mg::found({c.entry});
        if (c.matches) {
            // Has to stop the test on an empty result, because the next line reads element 0.
            ASSERT_EQ(result.size(), 1u) << c.what;
            EXPECT_EQ(result[0], expected) << c.what;
        } else {
            EXPECT_TRUE(result.empty()) << c.what;
        }
    }
    // The uninstaller's name is compared without regard to case; its folder is kept as written.
    auto lower = mg::found({overwolf(R"("D:\ow\owuninstaller.exe" --uninstall-app=)" + app_id, icon)});
    ASSERT_EQ(lower.size(), 1u);
    // The folder comes from the entry, here D:\ow, while the launcher's file name has its own
    // fixed spelling and does not take over the lower case of the uninstaller.
    EXPECT_EQ(lower[0].program, R"(D:\ow\OverwolfLauncher.exe)");
}

TEST(Managers, OneFoundPerManagerInManagerOrder) {
    const std::string icon = R"(C:\OW\curseforge.ico)";
    // CurseForge and Wago appear twice each. For CurseForge the Overwolf form stands before the
    // program itself, so the result shows that list position decides and not the kind of entry.
    std::vector<UninstallEntry> entries = {
        named("WowUp-CF", R"(C:\A\WowUp-CF.exe)"),
        named("WowUp", R"(C:\A\WowUp.exe)"),
        overwolf("\"" + ow_uninstaller + "\" --uninstall-app=" + app_id, icon),
        named("CurseForge", R"(C:\CF\CurseForge.exe)", "Overwolf"),
        named("Wago App", R"(C:\A\Wago.exe)"),
        named("Wago App", R"(C:\B\Wago.exe)"),
    };
    auto result = mg::found(entries);
    // Six entries, two of them second candidates for a manager already found, leave four results.
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0].manager, Manager::CurseForge);
    EXPECT_EQ(result[0].program, ow_launcher);  // the first fitting entry in list order
    EXPECT_EQ(result[1].manager, Manager::Wago);
    EXPECT_EQ(result[1].program, R"(C:\A\Wago.exe)");
    EXPECT_EQ(result[2].manager, Manager::WowUp);
    EXPECT_EQ(result[3].manager, Manager::WowUpCf);
}
