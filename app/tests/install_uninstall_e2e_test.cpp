// Uninstalling a row that the system refuses to move, end to end against the local catalog
// program: nothing changes (the folders, the installed record, the user's choice of the add-on),
// the row says the uninstall failed and in which folder, and the game does not read up to date
// while it stands. Once the folder can be moved, the uninstall asked again is done.

#include "install_e2e.hpp"

#include "support/files.hpp"

#include <cerrno>
#include <cstring>

namespace {

using namespace install_e2e;
using UninstallEndToEnd = InstallEndToEnd;

std::string text_of(const fs::path& file) { return fs::exists(file) ? veskarn_test::read_file(file) : "<none>"; }

TEST_F(UninstallEndToEnd, ARefusedUninstallChangesNothingAndItsRowSaysSoUntilItIsDone) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = with_tidemark_230();
    ASSERT_FALSE(HasFailure());
    const fs::path dir = folder / "Interface" / "AddOns";
    ASSERT_EQ(field(h.ok("install_all"), "state"), "up_to_date");
    const fs::path record = folder / ".veskarn-ui" / "installed.json";
    const fs::path settings = temp / "data" / "settings.json";
    const std::string record_before = text_of(record);
    const std::string settings_before = text_of(settings);
    const auto tidemark_before = veskarn_test::tree(dir / "Tidemark");
    {
        // Tidemark's second folder cannot be moved: its first, moved aside already, comes back.
        const veskarn_test::Immutable stuck(dir / "Tidemark_Options");
        if (!stuck.set)
            GTEST_SKIP() << "cannot set a folder immutable here (needs root and a file system that keeps the flag): "
                         << std::strerror(errno);
        EXPECT_EQ(h.refused("install_uninstall", R"({"addon":"tidemark"})"), "write_denied");
        EXPECT_EQ(veskarn_test::tree(dir / "Tidemark"), tidemark_before);
        EXPECT_TRUE(fs::is_directory(dir / "Tidemark_Options"));
        EXPECT_EQ(text_of(record), record_before);
        EXPECT_EQ(text_of(settings), settings_before) << "the add-on is still chosen";

        // Every read says so, and so does a whole run, which leaves the add-on as it is.
        for (const char* command : {"install_state", "install_all"}) {
            const std::string text = h.ok(command, std::string_view(command) == "install_state" ? R"({"rescan":false})" : "{}");
            const auto view = json::parse(text);
            ASSERT_TRUE(view) << text;
            EXPECT_EQ(field(*view, "state"), "install_failed") << command;
            const json::Value* row = row_of(*view, "tidemark");
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(field(*row, "status"), "couldnt_uninstall") << command;
            EXPECT_EQ(field(*row, "selected"), "true") << command;
            EXPECT_NE(text.find(R"("failure":{"cause":"denied","code":0,"kept":true,"folder":"Tidemark_Options","refused":"addon"})"),
                      std::string::npos)
                << command << ": " << text;
        }
        EXPECT_EQ(text_of(record), record_before);
    }

    // The folder can be moved again: the row's Try again, the uninstall once more, is done.
    const std::string text = h.ok("install_uninstall", R"({"addon":"tidemark"})");
    const auto view = json::parse(text);
    ASSERT_TRUE(view) << text;
    EXPECT_FALSE(fs::exists(dir / "Tidemark"));
    EXPECT_FALSE(fs::exists(dir / "Tidemark_Options"));
    EXPECT_EQ(field(*view, "state"), "up_to_date");
    const json::Value* row = row_of(*view, "tidemark");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(field(*row, "status"), "not_managed");
    EXPECT_EQ(field(*row, "selected"), "false");
    for (const auto& r : addons::record(folder)) EXPECT_NE(r.project, 910001u) << "Tidemark is forgotten";
}

}  // namespace
