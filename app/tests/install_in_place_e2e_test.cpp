// What the install view says of an add-on before a run against what the run then does, end to end
// against the local catalog program: a row the view calls missing is put in place by the run, and
// a run never answers up to date while an add-on of the pack is not in place. And a failure names
// the folder it happened in.

#include "install_e2e.hpp"

#include "support/files.hpp"

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

using namespace install_e2e;
using InstallInPlaceEndToEnd = InstallEndToEnd;

// Tidemark Lib as the game loads it and as this program installed it: its folder, a real one,
// holding its toc, and a record of its project.
bool lib_in_place(const fs::path& game) {
    const fs::path lib = game / "Interface" / "AddOns" / "TidemarkLib";
    if (!fs::is_directory(fs::symlink_status(lib)) || !fs::is_regular_file(lib / "TidemarkLib.toc")) return false;
    const auto record = addons::record(game);
    return std::any_of(record.begin(), record.end(), [](const addons::Owned& o) { return o.project == 910002; });
}

// Something stands where Tidemark Lib's folder goes before anything is installed. Whatever the
// view calls the row, the run does it: a row called missing is put in place, and a run that leaves
// it out of place never answers up to date (nor, on the page, "Done."). Nothing of the user's is
// touched by the run; using Veskarn's version puts it in place, the user's entry in a backup.
TEST_F(InstallInPlaceEndToEnd, TheViewSaysBeforeTheRunWhatTheRunDoes) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    const fs::path dir = folder / "Interface" / "AddOns";
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    struct Case {
        const char* what;
        std::function<void()> make;
        std::string entry;            // its name on the disk; empty when nothing stands there
        std::string stands = "null";  // what the row says stands there
    };
    const Case cases[] = {
        {"nothing there", [] {}, ""},
        {"a folder holding no toc", [&] { veskarn_test::write_file(dir / "TidemarkLib" / "readme.txt", "my notes\n"); },
         "TidemarkLib", "other"},
        {"a file", [&] { veskarn_test::write_file(dir / "TidemarkLib", "my notes\n"); }, "TidemarkLib", "other"},
        {"a folder in other letters",
         [&] { veskarn_test::write_file(dir / "tidemarklib" / "tidemarklib.toc", "## Title: Mine\n"); }, "tidemarklib",
         "twin"},
        // A link goes to the backup slot as the link it is; what it leads to is never touched.
        {"a link to a folder holding its toc",
         [&] {
             veskarn_test::write_file(temp / "elsewhere" / "TidemarkLib.toc", "## Title: Mine\n");
             fs::create_directory_symlink(temp / "elsewhere", dir / "TidemarkLib");
         },
         "TidemarkLib", "link"},
        {"a link to an empty folder",
         [&] {
             fs::create_directories(temp / "elsewhere");
             fs::create_directory_symlink(temp / "elsewhere", dir / "TidemarkLib");
         },
         "TidemarkLib", "link"},
        {"a dangling link", [&] { fs::create_directory_symlink(temp / "elsewhere" / "gone", dir / "TidemarkLib"); },
         "TidemarkLib", "link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::remove_all(folder / ".veskarn-ui");
        fs::create_directories(dir);
        c.make();
        const auto entry_before = veskarn_test::entry(dir / c.entry);

        const auto before = h.value("install_state", R"({"rescan":true})");
        ASSERT_TRUE(before);
        const json::Value* lib = row_of(*before, "tidemark-lib");
        ASSERT_NE(lib, nullptr);
        const std::string said = field(*lib, "status");
        EXPECT_EQ(said, c.entry.empty() ? "missing" : "installed_separately") << *lib;
        EXPECT_EQ(field(*lib, "stands"), c.stands) << *lib;

        const auto after = h.value("install_all");
        ASSERT_TRUE(after);
        const bool in_place = lib_in_place(folder);
        if (said == "missing") {
            EXPECT_TRUE(in_place) << "called missing, not put in place: " << *after;
        }
        if (field(*after, "state") == "up_to_date") {
            EXPECT_TRUE(in_place) << "up to date, not in place: " << *after;
        }
        EXPECT_EQ(statuses(*after).at("tidemark"), "up_to_date");
        if (c.entry.empty()) {
            EXPECT_EQ(statuses(*after).at("tidemark-lib"), "up_to_date");
            EXPECT_EQ(field(*after, "state"), "up_to_date");
            continue;
        }
        EXPECT_FALSE(in_place);
        EXPECT_EQ(statuses(*after).at("tidemark-lib"), said);
        EXPECT_EQ(field(*after, "state"), "install_failed");
        // The run left the entry as it was, moved nothing aside.
        EXPECT_EQ(veskarn_test::entry(dir / c.entry), entry_before);
        EXPECT_FALSE(fs::exists(folder / ".veskarn-ui" / "backups"));

        const auto there = veskarn_test::tree(temp / "elsewhere");
        const auto taken = h.value("install_use_veskarn", R"({"addon":"tidemark-lib"})");
        ASSERT_TRUE(taken);
        EXPECT_TRUE(lib_in_place(folder)) << *taken;
        EXPECT_EQ(statuses(*taken).at("tidemark-lib"), "up_to_date");
        EXPECT_EQ(field(*taken, "state"), "up_to_date");
        bool kept = false;
        for (const auto& slot : fs::directory_iterator(folder / ".veskarn-ui" / "backups"))
            kept = kept || (fs::exists(fs::symlink_status(slot.path() / c.entry)) && veskarn_test::entry(slot.path() / c.entry) == entry_before);
        EXPECT_TRUE(kept) << c.entry << " is not in a backup as it was";
        EXPECT_EQ(veskarn_test::tree(temp / "elsewhere"), there);
        fs::remove_all(temp / "elsewhere");
    }
}

// The pack lists only Tidemark's first folder; its newest file brings Tidemark_Options too, where
// another add-on's folder of that name stands, holding its own toc. The view says before the run
// what the run does: installed separately, which the run leaves as it is, and "Use Veskarn's
// version" puts Tidemark in place with the other add-on's folder in a backup slot.
TEST_F(InstallInPlaceEndToEnd, TheViewAsksTheInstallOfEveryFolderTheNewestFileBrings) {
    serve([](json::Value& pack) {
        for (auto& addon : *member(pack, "addons")->as_array())
            if (field(addon, "id") == "tidemark") *member(addon, "folders") = json::Value(json::Array{json::Value("Tidemark")});
    });
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    const fs::path dir = folder / "Interface" / "AddOns";
    veskarn_test::write_file(dir / "Tidemark_Options" / "Tidemark_Options.toc", "## Title: Someone else's options\n");
    const auto theirs = veskarn_test::tree(dir / "Tidemark_Options");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    const auto before = h.value("install_state", R"({"rescan":true})");
    ASSERT_TRUE(before);
    EXPECT_EQ(statuses(*before).at("tidemark"), "installed_separately") << *before;
    EXPECT_EQ(field(*row_of(*before, "tidemark"), "stands"), "addon") << *before;

    const auto after = h.value("install_all");
    ASSERT_TRUE(after);
    EXPECT_EQ(statuses(*after).at("tidemark"), "installed_separately") << *after;
    EXPECT_EQ(statuses(*after).at("tidemark-lib"), "up_to_date");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Tidemark")));
    EXPECT_EQ(veskarn_test::tree(dir / "Tidemark_Options"), theirs);
    EXPECT_EQ(field(*after, "state"), "install_failed");
    const auto again = h.value("install_state", R"({"rescan":true})");
    ASSERT_TRUE(again);
    EXPECT_EQ(statuses(*again).at("tidemark"), "installed_separately");

    const auto taken = h.value("install_use_veskarn", R"({"addon":"tidemark"})");
    ASSERT_TRUE(taken);
    EXPECT_EQ(statuses(*taken).at("tidemark"), "up_to_date") << *taken;
    EXPECT_EQ(field(*taken, "state"), "up_to_date");
    EXPECT_TRUE(fs::is_regular_file(dir / "Tidemark" / "Tidemark.toc"));
    std::vector<fs::path> kept;
    for (const auto& slot : fs::directory_iterator(folder / ".veskarn-ui" / "backups"))
        if (fs::exists(slot.path() / "Tidemark_Options")) kept.push_back(slot.path() / "Tidemark_Options");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(veskarn_test::tree(kept.front()), theirs);
}

// Tidemark's second folder cannot be changed: the failure names that folder, not the add-on's
// first, so the player clears the right one.
TEST_F(InstallInPlaceEndToEnd, TheFailureNamesTheFolderThatFailed) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = with_tidemark_230();
    ASSERT_FALSE(HasFailure());

    const veskarn_test::Immutable stuck(folder / "Interface" / "AddOns" / "Tidemark_Options");
    if (!stuck.set)
        GTEST_SKIP() << "cannot set a folder immutable here (needs root and a file system that keeps the flag): "
                     << std::strerror(errno);
    const std::string text = h.ok("install_all");
    const auto view = json::parse(text);
    ASSERT_TRUE(view) << text;
    EXPECT_EQ(field(*view, "state"), "install_failed");
    const json::Value* tidemark = row_of(*view, "tidemark");
    ASSERT_NE(tidemark, nullptr);
    EXPECT_EQ(field(*tidemark, "status"), "couldnt_write");
    // The folder, then which folder refused, are the failure's last members.
    EXPECT_NE(text.find(R"("failure":{"cause":"denied","code":0,"kept":true,"folder":"Tidemark_Options","refused":"addon"})"),
              std::string::npos)
        << text;
    // Kept: both folders of 2.3.0 are in place.
    EXPECT_TRUE(fs::is_regular_file(folder / "Interface" / "AddOns" / "Tidemark" / "Tidemark.toc"));
    EXPECT_EQ(addons::record(folder).front().file, 5100011u);
}

// A folder that every add-on goes through cannot be changed: the failure of an add-on's install,
// and the refusal of a whole run (which changes the program's own add-on first), name that folder
// in its own words, not an add-on's folder.
TEST_F(InstallInPlaceEndToEnd, ARefusedFolderThatEveryAddOnGoesThroughIsNamed) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = with_tidemark_230();
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* what;
        fs::path stuck;
        std::string refused;  // the row failure's "refused"
        std::string words;    // what the refusal of a whole run names
    };
    // The AddOns folder first: its add-on install makes the game folder's lock, which a work folder
    // set immutable afterwards still lets the next one take.
    const Case cases[] = {
        {"the AddOns folder", folder / "Interface" / "AddOns", "addons", "World of Warcraft's AddOns folder."},
        {"the work folder", folder / ".veskarn-ui", "work_folder", "its work folder .veskarn-ui in the game folder."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const veskarn_test::Immutable stuck(c.stuck);
        if (!stuck.set)
            GTEST_SKIP() << "cannot set a folder immutable here (needs root and a file system that keeps the flag): "
                         << std::strerror(errno);
        const auto view = h.value("install_one", R"({"addon":"tidemark"})");
        ASSERT_TRUE(view);
        const json::Value* tidemark = row_of(*view, "tidemark");
        ASSERT_NE(tidemark, nullptr);
        EXPECT_EQ(field(*tidemark, "status"), "couldnt_write") << *view;
        const json::Value* failure = tidemark->get("failure");
        ASSERT_NE(failure, nullptr) << *view;
        EXPECT_EQ(field(*failure, "cause"), "denied") << *view;
        EXPECT_EQ(field(*failure, "refused"), c.refused) << *view;

        const json::Value whole = h.answer(h.send("install_all"));
        const json::Value* refusal = whole.get("refusal");
        ASSERT_NE(refusal, nullptr) << whole;
        EXPECT_EQ(field(*refusal, "code"), "write_denied") << whole;
        const std::string message = field(*refusal, "message");
        EXPECT_NE(message.find(c.words), std::string::npos) << message;
        EXPECT_EQ(message.find("the AddOn's folder"), std::string::npos) << message;
    }
}

}  // namespace
