// The install view end to end: the command harness against the local catalog program, serving
// a copy of the demo catalog (changed where a case needs it) with keys made for the test, and a
// game folder holding real add-on folders and an installed record.

#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "addons.hpp"
#include "json.hpp"
#include "paths.hpp"
#include "support.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "macos.hpp"
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace json = veskarn_core::json;
namespace addons = veskarn_core::addons;
using veskarn_app_test::Harness;

struct Program : veskarn_test::Child {
    Program(const char* program, std::vector<std::string> args)
        : veskarn_test::Child(with(program, std::move(args))) {}
    static std::vector<std::string> with(const char* program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return args;
    }
};

json::Value* member(json::Value& v, std::string_view name) { return v.get(name); }

class InstallViewEndToEnd : public ::testing::Test {
protected:
    // The demo catalog with a retired add-on in Retail's first pack and no stable release of
    // Forever, made into the data folder the catalog program serves.
    void make_catalog() {
        const fs::path source = temp / "demo";
        fs::copy(VESKARN_DEMO_SOURCE, source, fs::copy_options::recursive);
        auto doc = *json::parse(veskarn_test::read_file(source / "catalog.json"));
        auto& retail = *member(*member(doc, "flavors"), "retail");
        auto& pack = *member(*member((*member(retail, "releases")->as_array())[0], "document"), "pack");
        json::Object retired_addon;
        retired_addon.push_back({"id", json::Value("oldbars")});
        retired_addon.push_back({"folders", json::Value(json::Array{json::Value("OldBars")})});
        retired_addon.push_back({"title", json::Value("Old Bars")});
        pack.as_object()->push_back({"retired", json::Value(json::Array{json::Value(std::move(retired_addon))})});
        auto& forever = *member(*member(doc, "flavors"), "forever");
        auto& channels = *member(forever, "channels")->as_object();
        std::erase_if(channels, [](const json::Member& m) { return m.name == "stable"; });
        veskarn_test::write_file(source / "catalog.json", json::canonical(doc));
        Program generate(VESKARN_DEMO_PROGRAM, {source.string(), (temp / "data-catalog").string()});
        ASSERT_EQ(generate.wait(), 0);
    }

    void serve() {
        make_catalog();
        {
            Program keys(VESKARN_CATALOG_PROGRAM, {"make-keys", (temp / "keys").string()});
            ASSERT_EQ(keys.wait(), 0);
        }
        catalog = std::make_unique<Program>(
            VESKARN_CATALOG_PROGRAM,
            std::vector<std::string>{"serve", "--data", (temp / "data-catalog").string(), "--keys",
                                     (temp / "keys").string(), "--site-port", "0", "--catalog-port", "0",
                                     "--approve", "ana"});
        site = catalog->line();
        catalog_address = catalog->line();
        ASSERT_TRUE(site.starts_with("site ")) << site;
        ASSERT_TRUE(catalog_address.starts_with("catalog ")) << catalog_address;
        site = site.substr(5);
        catalog_address = catalog_address.substr(8);
        drain = std::thread([this] {
            for (std::string line; !(line = catalog->line()).empty();) {
                std::lock_guard lock(log_mutex);
                log.push_back(line);
            }
        });
        fs::create_directories(temp / "proc");
        harness = std::make_unique<Harness>(std::vector<std::string>{
            "--data", (temp / "data").string(), "--root", (temp / "games").string(), "--site", site, "--catalog",
            catalog_address, "--keys", (temp / "keys" / "trusted-keys.json").string(), "--proc",
            (temp / "proc").string()});
    }

    ~InstallViewEndToEnd() override {
        if (harness) harness->finish();
        harness.reset();
        catalog.reset();
        if (drain.joinable()) drain.join();
    }

    void sign_in() {
        ASSERT_NE(harness->ok("sign_in_start"), "");
        std::string link;
        for (const auto& e : harness->events()) {
            auto v = json::parse(e);
            if (v && v->get("event") && v->get("event")->as_str() == "open") link = std::string(*v->get("link")->as_str());
        }
        EXPECT_NE(veskarn_catalog_test::browse(link).find("signed in"), std::string::npos);
        for (int i = 0; i < 200; ++i) {
            if (harness->ok("session_state").find(R"("state":"supporter")") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "never signed in";
    }

    fs::path game(std::string_view folder_name, std::string_view product) {
        const fs::path folder = temp / "games" / folder_name;
        veskarn_test::write_file(folder / ".flavor.info", "Product Flavor!STRING:0\n" + std::string(product) + "\n");
        fs::create_directories(folder / "Interface" / "AddOns");
        return folder;
    }

    std::vector<std::string> catalog_log() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(log_mutex);
        return log;
    }

    veskarn_test::TempDir temp;
    std::unique_ptr<Program> catalog;
    std::unique_ptr<Harness> harness;
    std::string site;
    std::string catalog_address;
    std::thread drain;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

std::string field(const json::Value& v, std::string_view name) {
    const auto* m = v.get(name);
    if (!m) return "<absent>";
    if (auto s = m->as_str()) return std::string(*s);
    std::ostringstream out;
    out << *m;
    return out.str();
}

// The record of add-on folders already in the AddOns folder.
addons::Owned recorded(const fs::path& game_folder, std::uint64_t project, std::uint64_t file,
                       std::vector<std::string> folders, std::string version) {
    const fs::path dir = game_folder / "Interface" / "AddOns";
    auto walked = addons::walk(dir, folders);
    EXPECT_TRUE(walked);
    auto entries = addons::manifest(*walked);
    EXPECT_TRUE(entries);
    return addons::Owned{project, file, std::string(64, 'a'), 1, folders, *entries, version};
}

// The folders of a demo release file copied into the AddOns folder, and their record.
addons::Owned installed(const fs::path& game_folder, const fs::path& files, std::uint64_t project, std::uint64_t file,
                        std::vector<std::string> folders, std::string version) {
    for (const auto& f : folders)
        fs::copy(files / f, game_folder / "Interface" / "AddOns" / f, fs::copy_options::recursive);
    return recorded(game_folder, project, file, std::move(folders), std::move(version));
}

TEST_F(InstallViewEndToEnd, SignedOutAndWithoutAFolder) {
    serve();
    Harness& h = *harness;
    // No game folder: the view says so without asking the catalog for anything it needs.
    const auto view = *json::parse(h.ok("install_state", R"({"rescan":false})"));
    EXPECT_EQ(field(view, "state"), "not_found");
    EXPECT_EQ(field(view, "pack"), "null");
    EXPECT_EQ(field(view, "veskarn"), "installed");
    // A folder but signed out: the catalog refuses the plan and there is nothing to show.
    game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    EXPECT_EQ(h.refused("install_refresh"), "signed_out");
}

TEST_F(InstallViewEndToEnd, AnEmptyFolderThenTheCachedView) {
    serve();
    sign_in();
    Harness& h = *harness;
    game("_retail_", "wow");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    const auto view = *json::parse(h.ok("install_state", R"({"rescan":false})"));
    EXPECT_EQ(field(view, "state"), "ready_install");
    EXPECT_EQ(field(view, "veskarn"), "missing");
    EXPECT_EQ(field(view, "veskarnBuild"), "12");
    EXPECT_EQ(field(*view.get("release"), "number"), "1");
    const auto& rows = *view.get("pack")->get("addons")->as_array();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(field(rows[0], "key"), "tidemark");
    EXPECT_EQ(field(rows[0], "status"), "missing");
    EXPECT_EQ(field(rows[0], "latestVersion"), "2.4.0");

    // Within 15 minutes the view comes from memory: no request reaches the catalog.
    const auto before = catalog_log().size();
    const auto again = *json::parse(h.ok("install_state", R"({"rescan":true})"));
    EXPECT_EQ(field(again, "state"), "ready_install");
    EXPECT_EQ(field(again, "refreshDue"), "false");
    EXPECT_EQ(catalog_log().size(), before);
    // install_refresh asks again.
    EXPECT_EQ(field(*json::parse(h.ok("install_refresh")), "state"), "ready_install");
    EXPECT_GT(catalog_log().size(), before);
    EXPECT_EQ(h.ok("install_progress"), "null");
}

TEST_F(InstallViewEndToEnd, NoReleaseOnTheChannelShowsNoPack) {
    serve();
    sign_in();
    Harness& h = *harness;
    game("_classic_era_", "wowf");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"forever"})").substr(0, 1), "{");
    const auto view = *json::parse(h.ok("install_state", R"({"rescan":false})"));
    EXPECT_EQ(field(view, "state"), "no_pack");
    EXPECT_EQ(field(view, "pack"), "null");
    EXPECT_EQ(field(view, "release"), "null");
}

// Reviewed by hand: Tidemark 2.3.0 installed by us with 2.4.0 offered, its library current,
// Lanterns without a CurseForge project, Waystone whose author allows no download, the
// retired Old Bars still on disk, and a record of an add-on the pack dropped.
constexpr std::string_view kRealisticView =
    R"({"game":"retail","state":"ready_install","pack":{"id":"7ee49b6e7e69d0d1","savedAt":1795195800000,"addons":[{"key":"tidemark","name":"Tidemark","profile":false,"interface":false,"selected":true,"new":false,"status":"update_available","manual":false,"distributionOff":false,"installedVersion":"2.3.0","latestVersion":"2.4.0","beta":false,"hasPage":true,"onDisk":true,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[]})"
    R"(,{"key":"tidemark-lib","name":"Tidemark Lib","profile":false,"interface":false,"selected":true,"new":false,"status":"up_to_date","manual":false,"distributionOff":false,"installedVersion":"1.1.0","latestVersion":"1.1.0","beta":false,"hasPage":true,"onDisk":true,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[]})"
    R"(,{"key":"lanterns","name":"Lanterns","profile":false,"interface":false,"selected":true,"new":false,"status":"manual_install","manual":true,"distributionOff":false,"installedVersion":null,"latestVersion":null,"beta":false,"hasPage":false,"onDisk":false,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[]})"
    R"(,{"key":"waystone","name":"Waystone","profile":false,"interface":false,"selected":true,"new":false,"status":"manual_install","manual":true,"distributionOff":true,"installedVersion":null,"latestVersion":null,"beta":false,"hasPage":true,"onDisk":false,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[]})"
    R"(,{"key":"removed:977001","name":"Old Map","profile":false,"interface":false,"selected":true,"new":false,"status":"will_remove","manual":false,"distributionOff":false,"installedVersion":"0.9","latestVersion":null,"beta":false,"hasPage":false,"onDisk":false,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[]})"
    R"(,{"key":"retired:oldbars","name":"Old Bars","profile":false,"interface":false,"selected":true,"new":false,"status":"retired","manual":false,"distributionOff":false,"installedVersion":null,"latestVersion":null,"beta":false,"hasPage":false,"onDisk":true,"failure":null,"profileWarning":null,"updatedBy":null,"able":[],"neededBy":[]}]})"
    R"(,"installedAt":null,"updater":null,"updaters":[],"progress":null,"release":{"number":1,"publishedAt":1795197600000},"checkedAt":0,"drive":null,"automatic":false,"veskarn":"missing","veskarnVersion":null,"veskarnBuild":12,"toLoad":null,"apply":false,"gameOpen":false,"unchecked":false,"setup":false,"refreshDue":false,"newSetup":false,"tools":null})";

TEST_F(InstallViewEndToEnd, TheViewOfARealisticFolderByteForByte) {
    serve();
    sign_in();
    Harness& h = *harness;
    const fs::path folder = game("_retail_", "wow");
    const fs::path files = temp / "demo" / "files";
    std::vector<addons::Owned> record;
    record.push_back(installed(folder, files / "tidemark-2.3.0", 910001, 5100011, {"Tidemark", "Tidemark_Options"},
                               "2.3.0"));
    record.push_back(installed(folder, files / "tidemark-lib-1.1.0", 910002, 5100021, {"TidemarkLib"}, "1.1.0"));
    veskarn_test::write_file(folder / "Interface" / "AddOns" / "OldMap" / "OldMap.toc",
                             "## Title: Old Map\n## Version: 0.9\n");
    record.push_back(recorded(folder, 977001, 6000001, {"OldMap"}, "0.9"));
    veskarn_test::write_file(folder / "Interface" / "AddOns" / "OldBars" / "OldBars.toc", "## Title: Old Bars\n");
    fs::create_directories(folder / ".veskarn-ui");
    veskarn_platform::macos::path_policy::MacPathPolicy policy;
    ASSERT_TRUE(addons::write_record(folder, record, policy));
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");

    std::string text = h.ok("install_state", R"({"rescan":false})");
    text = std::regex_replace(text, std::regex(R"("checkedAt":\d+)"), R"("checkedAt":0)");
    EXPECT_EQ(text, kRealisticView);
}

}  // namespace
