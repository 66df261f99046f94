// A run whose record could not be written leaves its swaps journalled, and so does a recorded
// run for a swap it could not take back. A program started later does not show that game up to
// date while the journal stays, and finishes the journal before it shows the game, so that the
// record matches the disk again.

#include "install_e2e.hpp"

#include "fsx.hpp"
#include "install.hpp"
#include "support/files.hpp"
#include "support/releases.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace install_e2e;
namespace fsx = veskarn_core::fsx;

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

    // The install view read while another process holds the game folder's lock.
    std::string read_while_locked(const fs::path& folder) {
        const int fd = ::open((folder / ".veskarn-ui" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        std::string text = harness->ok("install_state", R"({"rescan":false})");
        ::close(fd);
        return text;
    }

    // Retail's game folder with the release installed through the harness, up to date.
    fs::path installed_release() {
        serve();
        sign_in();
        const fs::path folder = game("_retail_", "wow");
        EXPECT_EQ(harness->ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
        const std::string installed = harness->ok("install_all");
        EXPECT_EQ(field(installed, "state"), "up_to_date") << installed.substr(0, 400);
        return folder;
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
        const std::string text = read_while_locked(folder);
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

// Release files of the demo catalog, zipped and announced as the catalog announces them, served
// from memory to an install made in this process.
class DemoFiles final : public addons::Fetch {
public:
    DemoFiles(fs::path source, fs::path scratch) : source_(std::move(source)), scratch_(std::move(scratch)) {}

    addons::Target publish(std::uint64_t project, std::uint64_t file, const std::string& name, const std::string& version) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(source_ / name))
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(source_ / name).generic_string()] =
                    veskarn_test::read_file(entry.path());
        auto release = veskarn_test::release_of(scratch_, project, file, files);
        archives_[{project, file}] = std::move(release.archive);
        release.target.version = version;
        return release.target;
    }

    addons::Fetched fetch(std::uint64_t project, std::uint64_t file, veskarn_core::net::Sink& sink) override {
        const std::string& body = archives_.at({project, file});
        const bool written = sink.write(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        return written ? addons::Fetched::written() : addons::Fetched::failed();
    }

private:
    fs::path source_, scratch_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> archives_;
};

// A run that put Tidemark 2.4.0 in place could not read it back for the record, and taking it
// back out failed as it moved 2.3.0 out of its backup slot; Tidemark Lib, the run's other group,
// was recorded. The next start does not show the game up to date while Tidemark is only in the
// slot, and puts it back in AddOns before it shows the game.
TEST_F(UnrecordedRun, AStartPutsBackTheAddOnOfARunThatCouldNotTakeItBackOut) {
    const fs::path folder = installed_release();
    ASSERT_FALSE(HasFailure());
    const fs::path dir = folder / "Interface" / "AddOns";
    const fs::path work = folder / ".veskarn-ui";
    // The release's add-ons back to Tidemark 2.3.0 alone, as recorded; the program's own add-on
    // stays as installed.
    for (const char* name : {"Tidemark", "Tidemark_Options", "TidemarkLib"}) fs::remove_all(dir / name);
    const std::vector<addons::Owned> before{installed(folder, temp / "demo" / "files" / "tidemark-2.3.0", 910001,
                                                      5100011, {"Tidemark", "Tidemark_Options"}, "2.3.0")};
    const auto tidemark_before = veskarn_test::tree(dir / "Tidemark");
    veskarn_platform::macos::path_policy::MacPathPolicy policy;
    ASSERT_TRUE(addons::write_record(folder, before, policy));

    DemoFiles demo(temp / "demo" / "files", temp / "releases");
    const std::vector<std::optional<addons::Target>> run{demo.publish(910001, 5100012, "tidemark-2.4.0", "2.4.0"),
                                                         demo.publish(910002, 5100021, "tidemark-lib-1.1.0", "1.1.0")};
    {
        // Tidemark's renames: aside, in, back to the staging folder, back out of the slot.
        fsx::ScopedFault failing([renames = 0](fsx::Step step, std::string_view name) mutable {
            if (name != "Tidemark") return 0;
            if (step == fsx::Step::Rename) return ++renames > 3 ? EIO : 0;
            return step == fsx::Step::OpenDir && renames == 2 ? EIO : 0;
        });
        std::vector<addons::Result> results;
        addons::GroupHooks hooks;
        hooks.done = [&](std::size_t, const addons::Result& result) {
            results.push_back(result);
            return true;
        };
        const addons::Context context{folder, temp / "downloads", &policy, 1769850300000};
        EXPECT_EQ(addons::install_groups(context, run, demo, false, hooks), std::nullopt);
        ASSERT_EQ(results.size(), 2u);
        ASSERT_FALSE(results[0]);
        EXPECT_EQ(results[0].error().kind, addons::Outcome::Kind::Unwritten);
        EXPECT_EQ(results[1], addons::Result(addons::Done::Installed));
    }
    ASSERT_FALSE(fs::exists(dir / "Tidemark")) << "only the backup slot holds it";
    ASSERT_EQ(addons::record(folder).size(), 2u) << "Tidemark Lib is recorded";

    restart();
    // While the folder's lock is held elsewhere, Tidemark cannot be put back: the journal that
    // sends the next start to it stays, and the game is not up to date.
    {
        const std::string text = read_while_locked(folder);
        EXPECT_EQ(field(parsed(text), "state"), "install_failed") << text.substr(0, 400);
        EXPECT_TRUE(fs::exists(work / "swap.json"));
        EXPECT_FALSE(fs::exists(dir / "Tidemark"));
    }

    // Let go, the next reading puts Tidemark 2.3.0 back, as the record describes it.
    const std::string text = harness->ok("install_state", R"({"rescan":false})");
    const auto view = parsed(text);
    EXPECT_FALSE(fs::exists(work / "swap.json"));
    EXPECT_FALSE(fs::exists(work / "swap.json.rejected"));
    EXPECT_EQ(veskarn_test::tree(dir / "Tidemark"), tidemark_before);
    for (const auto& r : addons::record(folder))
        EXPECT_EQ(addons::compare(dir, r, true), addons::Comparison::Intact) << r.project;
    const auto rows = statuses(view);
    EXPECT_EQ(rows.at("tidemark"), "update_available") << text.substr(0, 400);
    EXPECT_EQ(rows.at("tidemark-lib"), "up_to_date") << text.substr(0, 400);
    EXPECT_EQ(field(view, "state"), "update_available") << text.substr(0, 400);

    const auto done = parsed(harness->ok("install_all"));
    EXPECT_EQ(field(done, "state"), "up_to_date");
}

// A run that cannot finish a journal left in the folder (here the backups folder is a file, so
// nothing recovery takes out of AddOns can be kept) answers that the game is not up to date, though
// nothing of the release was left to do; so does the reading after it. The run after the folder
// is mended finishes the journal first.
TEST_F(UnrecordedRun, ARunThatCannotFinishALeftJournalIsNotUpToDate) {
    const fs::path folder = installed_release();
    ASSERT_FALSE(HasFailure());
    const fs::path dir = folder / "Interface" / "AddOns";
    const fs::path work = folder / ".veskarn-ui";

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
