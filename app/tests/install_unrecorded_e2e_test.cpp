// A run whose record could not be written leaves its swaps journalled. A program started later
// does not show that game up to date while the journal stays, and finishes the journal before it
// shows the game, so that the record matches the disk again.

#include "install_e2e.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace install_e2e;

class UnrecordedRun : public InstallEndToEnd {
protected:
    // The program started again over the same data folder and games root, signed in again (the
    // harness keeps its sign-in in memory only).
    void restart() {
        harness->finish();
        harness = std::make_unique<Harness>(std::vector<std::string>{
            "--data", (temp / "data").string(), "--root", (temp / "games").string(), "--site", site_address,
            "--catalog", catalog_address, "--keys", (temp / "keys" / "trusted-keys.json").string(), "--proc",
            (temp / "proc").string()});
        sign_in();
    }
};

json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text.substr(0, 400);
    return v ? *v : json::Value();
}

TEST_F(UnrecordedRun, AStartFinishesTheLeftJournalBeforeItShowsTheGame) {
    serve();
    sign_in();
    const fs::path folder = game("_retail_", "wow");
    const fs::path dir = folder / "Interface" / "AddOns";
    const fs::path work = folder / ".veskarn-ui";
    // Tidemark 2.3.0 installed and recorded; the release has 2.4.0 and Tidemark Lib.
    const std::vector<addons::Owned> before{installed(folder, temp / "demo" / "files" / "tidemark-2.3.0", 910001,
                                                      5100011, {"Tidemark", "Tidemark_Options"}, "2.3.0")};
    fs::create_directories(work);
    veskarn_platform::macos::path_policy::MacPathPolicy policy;
    ASSERT_TRUE(addons::write_record(folder, before, policy));
    ASSERT_EQ(harness->ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    // The record's part file cannot be made (its name is taken by a folder): the run swaps every
    // group in, then fails to record them.
    fs::create_directories(work / "installed.json.part" / "taken");
    const auto failed = parsed(harness->ok("install_all"));
    EXPECT_EQ(field(failed, "state"), "install_failed");
    ASSERT_TRUE(fs::exists(work / "swap.json"));
    ASSERT_TRUE(fs::is_directory(dir / "TidemarkLib"));
    ASSERT_EQ(addons::record(folder).size(), 1u);

    restart();
    // While the folder's lock is held elsewhere the journal cannot be finished, and the swapped-in
    // folders read as they lie: Tidemark's folders (2.4.0 on disk, 2.3.0 in the record) as a
    // recorded add-on changed under a newer file, Tidemark Lib as installed outside and current.
    // No row says anything is to do or failed, so only the journal left makes the screen say the
    // last install did not finish rather than that the game is up to date.
    {
        const int fd = ::open((work / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        const std::string text = harness->ok("install_state", R"({"rescan":false})");
        ::close(fd);
        const auto held = parsed(text);
        EXPECT_EQ(field(held, "state"), "install_failed") << text.substr(0, 400);
        const auto rows = statuses(held);
        EXPECT_EQ(rows.at("tidemark"), "unchecked") << text.substr(0, 400);
        EXPECT_EQ(rows.at("tidemark-lib"), "outside_current") << text.substr(0, 400);
        for (const auto& row : pack_rows(held)) EXPECT_EQ(field(row, "failure"), "null") << text.substr(0, 400);
        EXPECT_EQ(field(held, "veskarn"), "up_to_date");
        EXPECT_EQ(field(held, "newSetup"), "false");
        EXPECT_TRUE(fs::exists(work / "swap.json"));
        EXPECT_TRUE(fs::is_directory(dir / "TidemarkLib"));
        const auto record = addons::record(folder);
        ASSERT_EQ(record.size(), 1u);
        EXPECT_EQ(record[0].file, 5100011u);
    }

    // Let go, the next reading finishes the journal first: the swaps are taken back out, and the
    // record, which still names 2.3.0, matches the disk.
    const std::string text = harness->ok("install_state", R"({"rescan":false})");
    const auto view = parsed(text);
    EXPECT_FALSE(fs::exists(work / "swap.json"));
    EXPECT_FALSE(fs::exists(work / "staging"));
    EXPECT_FALSE(fs::exists(dir / "TidemarkLib"));
    const auto record = addons::record(folder);
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].file, 5100011u);
    EXPECT_EQ(addons::compare(dir, record[0], true), addons::Comparison::Intact);
    const auto rows = statuses(view);
    EXPECT_EQ(rows.at("tidemark"), "update_available") << text.substr(0, 400);
    EXPECT_EQ(rows.at("tidemark-lib"), "missing");
    // Not set to install updates on its own, the game's screen offers the update.
    EXPECT_EQ(field(view, "automatic"), "false");
    EXPECT_EQ(field(view, "state"), "update_available") << text.substr(0, 400);

    // Once the record can be written, an install finishes what the failed one began.
    fs::remove_all(work / "installed.json.part");
    const auto done = parsed(harness->ok("install_all"));
    EXPECT_EQ(field(done, "state"), "up_to_date");
    EXPECT_EQ(addons::record(folder).size(), 2u);
}

// A run that cannot finish a journal left in the folder (here the backups folder is a file, so
// nothing recovery takes out of AddOns can be kept) answers that the game is not up to date, though
// nothing of the release was left to do; so does the reading after it. The run after the folder
// is mended finishes the journal first.
TEST_F(UnrecordedRun, ARunThatCannotFinishALeftJournalIsNotUpToDate) {
    serve();
    sign_in();
    const fs::path folder = game("_retail_", "wow");
    const fs::path dir = folder / "Interface" / "AddOns";
    const fs::path work = folder / ".veskarn-ui";
    ASSERT_EQ(harness->ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    const std::string installed = harness->ok("install_all");
    ASSERT_EQ(field(parsed(installed), "state"), "up_to_date") << installed.substr(0, 400);

    veskarn_test::write_file(dir / "MyAddon" / "MyAddon.toc", "## Title: Brought in\n");
    fs::create_directories(work / "staging" / "x");
    fs::remove_all(work / "backups");
    veskarn_test::write_file(work / "backups", "not a folder\n");
    veskarn_test::write_file(
        work / "swap.json",
        R"({"aside":[],"incoming":[{"from":".veskarn-ui/staging/x/MyAddon","name":"MyAddon"}],"slot":""})" "\n");

    const std::string run = harness->ok("install_all");
    EXPECT_EQ(field(parsed(run), "state"), "install_failed") << run.substr(0, 400);
    EXPECT_TRUE(fs::exists(work / "swap.json"));
    const std::string read = harness->ok("install_state", R"({"rescan":false})");
    EXPECT_EQ(field(parsed(read), "state"), "install_failed") << read.substr(0, 400);
    EXPECT_TRUE(fs::is_directory(dir / "MyAddon"));

    fs::remove(work / "backups");
    const std::string mended = harness->ok("install_all");
    EXPECT_EQ(field(parsed(mended), "state"), "up_to_date") << mended.substr(0, 400);
    EXPECT_FALSE(fs::exists(work / "swap.json"));
    EXPECT_FALSE(fs::exists(dir / "MyAddon"));
    EXPECT_FALSE(fs::exists(work / "swap.json.rejected"));
}

}  // namespace
