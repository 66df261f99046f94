// A pack of many add-ons end to end: the newest files of its CurseForge projects asked of the local
// catalog program in several requests, every add-on installed, a catalog that refuses one of
// those requests answered as a refusal, not as a finished run, and the install screen read while
// a run works.

#include "install_e2e.hpp"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <thread>

namespace {

using namespace install_e2e;

constexpr int kMany = 1'200;
constexpr std::uint64_t kFirstProject = 9'200'000;

std::string numbered(const char* format, int i) {
    char text[32];
    std::snprintf(text, sizeof text, format, i);
    return text;
}

class InstallManyEndToEnd : public InstallEndToEnd {
protected:
    // The demo catalog with `count` more CurseForge add-ons in Retail's stable pack, each a
    // project with one file of one folder; the project numbered `refused` (none when negative) has
    // its newest-files requests refused.
    void serve_many(int refused, int count = kMany) {
        const fs::path source = temp / "demo";
        fs::copy(VESKARN_DEMO_SOURCE, source, fs::copy_options::recursive);
        auto doc = *json::parse(veskarn_test::read_file(source / "catalog.json"));
        auto& retail = *member(*member(doc, "flavors"), "retail");
        auto& pack = *member(*member((*member(retail, "releases")->as_array())[0], "document"), "pack");
        auto& pack_addons = *member(pack, "addons")->as_array();
        auto& projects = *member(doc, "projects")->as_array();
        for (int i = 0; i < count; ++i) {
            const std::string folder = numbered("Many%04d", i);
            const std::string zip = numbered("many-%04d", i);
            const auto project = static_cast<std::int64_t>(kFirstProject) + i;
            veskarn_test::write_file(source / "files" / zip / folder / (folder + ".toc"),
                                     "## Interface: 110000\n" + folder + ".lua\n");
            veskarn_test::write_file(source / "files" / zip / folder / (folder + ".lua"), "local n = " + std::to_string(i) + "\n");
            json::Object addon;
            addon.push_back({"id", json::Value(zip)});
            addon.push_back({"folders", json::Value(json::Array{json::Value(folder)})});
            addon.push_back({"curseforge", json::Value(json::Object{{"project", json::Value(project)}})});
            addon.push_back({"title", json::Value(folder)});
            pack_addons.push_back(json::Value(std::move(addon)));
            json::Object file;
            file.push_back({"id", json::Value(static_cast<std::int64_t>(6'200'000) + i)});
            file.push_back({"flavors", json::Value(json::Array{json::Value("retail")})});
            file.push_back({"version", json::Value("1.0.0")});
            file.push_back({"requires", json::Value(json::Array{})});
            file.push_back({"$zip", json::Value(zip)});
            file.push_back({"modules", json::Value("$fingerprints")});
            json::Object entry;
            entry.push_back({"id", json::Value(project)});
            entry.push_back({"name", json::Value(folder)});
            entry.push_back({"slug", json::Value(zip)});
            entry.push_back({"files", json::Value(json::Array{json::Value(std::move(file))})});
            if (i == refused) entry.push_back({"refuseLatest", json::Value(true)});
            projects.push_back(json::Value(std::move(entry)));
        }
        veskarn_test::write_file(source / "catalog.json", json::canonical(doc));
        Program generate(VESKARN_DEMO_PROGRAM, {source.string(), (temp / "data-catalog").string()});
        ASSERT_EQ(generate.wait(), 0);
        fs::create_directories(temp / "proc");
        CatalogEndToEnd::serve(temp / "data-catalog", "ana", {"--proc", (temp / "proc").string()});
    }

    // How many requests for Retail's newest files the catalog has answered with that status.
    std::size_t latest_requests(int status) {
        const std::string line = "catalog GET /v1/curseforge/latest/retail " + std::to_string(status);
        const auto log = catalog_log();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
    }
};

TEST_F(InstallManyEndToEnd, EveryAddOnOfALargePackIsInstalled) {
    serve_many(-1);
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    // The page polls the progress while a run works, and so does this test, until the run answers:
    // a run of this size takes minutes on a busy machine. Each progress is null or the run's.
    const auto run = h.send("install_all");
    while (!h.answered(run)) {
        const std::string progress = h.ok("install_progress");
        ASSERT_TRUE(progress == "null" || progress.starts_with("{")) << progress.substr(0, 400);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const auto view = h.value(run);
    ASSERT_TRUE(view);
    EXPECT_EQ(field(*view, "unchecked"), "false");
    const auto rows = statuses(*view);
    for (int i = 0; i < kMany; ++i) EXPECT_EQ(rows.at(numbered("many-%04d", i)), "up_to_date") << i;
    const fs::path dir = folder / "Interface" / "AddOns";
    for (int i = 0; i < kMany; ++i) EXPECT_TRUE(fs::exists(dir / numbered("Many%04d", i) / numbered("Many%04d.lua", i))) << i;
    EXPECT_EQ(addons::record(folder).size(), static_cast<std::size_t>(kMany) + 2);  // and the two Tidemarks
    // The newest files of the pack's 1,203 projects were asked 200 at a time, none refused.
    EXPECT_GE(latest_requests(200), 7u);
    EXPECT_EQ(latest_requests(400), 0u);
}

TEST_F(InstallManyEndToEnd, ACatalogRefusingOneRequestIsARefusal) {
    serve_many(1'000);
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    EXPECT_EQ(h.refused("install_all"), "catalog_unreachable");
    EXPECT_GT(latest_requests(503), 0u);
    EXPECT_GT(latest_requests(200), 0u);
    // None of the refused request's answer was taken for the others: nothing of the pack's
    // CurseForge add-ons was installed, and the view says the newest files are not known.
    const fs::path dir = folder / "Interface" / "AddOns";
    EXPECT_FALSE(fs::exists(dir / "Many0000"));
    const auto view = h.value("install_state", R"({"rescan":false})");
    ASSERT_TRUE(view);
    EXPECT_EQ(field(*view, "unchecked"), "true");
    EXPECT_EQ(statuses(*view).at("many-0000"), "missing");
    // Installing one of them is refused the same way.
    EXPECT_EQ(h.refused("install_one", R"({"addon":"many-0000"})"), "catalog_unreachable");
}

// The page polls the install screen while a run works. The run writes its record once, when it
// ends; still, at every poll a row the run has put in place reads as this program's, never as
// installed outside, and a row still to come reads as before the run.
TEST_F(InstallManyEndToEnd, EveryPollDuringARunReadsTheRowsTrue) {
    constexpr int kPolled = 300;
    serve_many(-1, kPolled);
    sign_in();
    Harness& h = *harness;
    game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    const auto run = h.send("install_all");
    // Polled until a view shows the run's add-ons all in place and no progress left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    int working = 0;  // polls that found one of the pack's add-ons at work
    int partway = 0;  // polls that found some of them in place and some still to come
    for (int poll = 0;; ++poll) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "waited 10 minutes for install_state to show every add-on up to date with no run at work";
        const std::string text = h.ok("install_state", R"({"rescan":false})");
        const auto view = json::parse(text);
        ASSERT_TRUE(view && view->get("pack")) << text.substr(0, 400);
        const auto rows = statuses(*view);
        for (const auto& [key, status] : rows.rows)
            EXPECT_TRUE(status != "installed_outside" && status != "outside_current" && status != "outside_behind")
                << "poll " << poll << ": " << key << " reads " << status;
        int in_place = 0;
        for (int i = 0; i < kPolled; ++i) {
            const auto row = rows.rows.find(numbered("many-%04d", i));
            ASSERT_NE(row, rows.rows.end()) << "poll " << poll << ": no row " << i;
            const std::string& status = row->second;
            EXPECT_TRUE(status == "missing" || status == "installing" || status == "up_to_date")
                << "poll " << poll << ": row " << i << " reads " << status;
            in_place += status == "up_to_date";
        }
        if (HasFailure()) break;
        const auto* progress = view->get("progress");
        const bool running = progress && !progress->is_null();
        working += running && field(*progress, "key").starts_with("many-");
        partway += in_place > 0 && in_place < kPolled;
        if (!running && in_place == kPolled) break;
    }
    const std::string answer = h.ok(run);
    ASSERT_EQ(answer.substr(0, 1), "{") << answer.substr(0, 400);
    const auto rows = statuses(answer);
    for (int i = 0; i < kPolled; ++i) EXPECT_EQ(rows.at(numbered("many-%04d", i)), "up_to_date") << i;
    // The polls saw the run at work, part of the way through.
    EXPECT_GT(working, 0);
    EXPECT_GT(partway, 0);
}

}  // namespace
