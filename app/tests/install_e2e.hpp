#pragma once

// The install commands end to end: the command harness against the local catalog program, serving
// a copy of the demo catalog (changed where a case needs it) with keys made for the test, and a
// game folder holding real add-on folders and an installed record.

#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "addons.hpp"
#include "json.hpp"
#include "macos.hpp"
#include "paths.hpp"
#include "support.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace install_e2e {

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

inline json::Value* member(json::Value& v, std::string_view name) { return v.get(name); }

class InstallEndToEnd : public ::testing::Test {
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

    ~InstallEndToEnd() override {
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

inline std::string field(const json::Value& v, std::string_view name) {
    const auto* m = v.get(name);
    if (!m) return "<absent>";
    if (auto s = m->as_str()) return std::string(*s);
    std::ostringstream out;
    out << *m;
    return out.str();
}

// The record of add-on folders already in the AddOns folder.
inline addons::Owned recorded(const fs::path& game_folder, std::uint64_t project, std::uint64_t file,
                       std::vector<std::string> folders, std::string version) {
    const fs::path dir = game_folder / "Interface" / "AddOns";
    auto walked = addons::walk(dir, folders);
    EXPECT_TRUE(walked);
    auto entries = addons::manifest(*walked);
    EXPECT_TRUE(entries);
    return addons::Owned{project, file, std::string(64, 'a'), 1, folders, *entries, version};
}

// The folders of a demo release file copied into the AddOns folder, and their record.
inline addons::Owned installed(const fs::path& game_folder, const fs::path& files, std::uint64_t project, std::uint64_t file,
                        std::vector<std::string> folders, std::string version) {
    for (const auto& f : folders)
        fs::copy(files / f, game_folder / "Interface" / "AddOns" / f, fs::copy_options::recursive);
    return recorded(game_folder, project, file, std::move(folders), std::move(version));
}

}  // namespace install_e2e
