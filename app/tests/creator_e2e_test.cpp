// Creator mode end to end, as a person would drive it: the command harness program signed in
// through the local catalog's real OAuth pages (as the admin "mira" or the supporter "ana"), a
// game folder holding a capture written as the game writes SavedVariables, and the catalog
// program serving the demo releases with keys made for the test.

#include "creator_calls.hpp"
#include "support/harness.hpp"


#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json.hpp"
#include "pack.hpp"
#include "support.hpp"
#include "support/captures.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = veskarn_core::json;
namespace fx = veskarn_test::captures;
using veskarn_app_test::Harness;

// The catalog program with its standard output on a pipe.
struct Child : veskarn_test::Child {
    explicit Child(std::vector<std::string> args) : veskarn_test::Child(with_program(std::move(args))) {}
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        args.insert(args.begin(), VESKARN_CATALOG_PROGRAM);
        return args;
    }
};

class CreatorEndToEnd : public ::testing::Test {
protected:
    // The catalog approving every sign-in as `login`, and the harness signed in through it.
    void serve(const std::string& login) {
        {
            Child make({"make-keys", (temp / "keys").string()});
            ASSERT_EQ(make.wait(), 0);
        }
        catalog = std::make_unique<Child>(std::vector<std::string>{
            std::string("serve"), "--data", VESKARN_DEMO_DATA,
            "--keys", (temp / "keys").string(), "--site-port", "0",
            "--catalog-port", "0", "--approve", login});
        site_address = catalog->line();
        catalog_address = catalog->line();
        ASSERT_TRUE(site_address.starts_with("site ")) << site_address;
        ASSERT_TRUE(catalog_address.starts_with("catalog ")) << catalog_address;
        site_address = site_address.substr(5);
        catalog_address = catalog_address.substr(8);
        // The catalog logs every request it serves: drain the pipe so it never blocks.
        drain = std::thread([this] {
            for (std::string line; !(line = catalog->line()).empty();) {
                std::lock_guard lock(log_mutex);
                log.push_back(line);
            }
        });
        harness = std::make_unique<Harness>(std::vector<std::string>{
            "--data", (temp / "data").string(), "--root", (temp / "games").string(), "--site", site_address,
            "--catalog", catalog_address, "--keys", (temp / "keys" / "trusted-keys.json").string()});
        sign_in();
    }

    ~CreatorEndToEnd() override {
        if (harness) harness->finish();
        harness.reset();
        catalog.reset();
        if (drain.joinable()) drain.join();
    }

    // The browser's part (the site approves on its own and sends the browser to the harness's
    // loopback listener), then the harness's own wait for the sign-in to finish.
    void sign_in() {
        ASSERT_NE(harness->ok("sign_in_start"), "");
        std::string link;
        for (const auto& e : harness->events()) {
            auto v = json::parse(e);
            if (v && v->get("event") && v->get("event")->as_str() == "open") link = std::string(*v->get("link")->as_str());
        }
        EXPECT_NE(veskarn_catalog_test::browse(link).find("signed in"), std::string::npos);
        for (int i = 0; i < 200; ++i) {
            const std::string state = harness->ok("session_state");
            if (state.find(R"("state":"admin")") != std::string::npos ||
                state.find(R"("state":"supporter")") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "never signed in";
    }

    // The Retail game folder with the creator add-on's capture, selected.
    void make_game() {
        const fs::path folder = temp / "games" / "_retail_";
        veskarn_test::write_file(folder / ".flavor.info", "Product Flavor!STRING:0\nwow\n");
        fs::create_directories(folder / "Interface" / "AddOns");
        veskarn_test::write_file(folder / "WTF" / "Account" / "ACCOUNT1" / "SavedVariables" / "VeskarnCreator.lua",
                                 fx::creator_file(fx::retail_capture()));
        ASSERT_EQ(harness->ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    }

    // The catalog's request log, once what it served before has been written.
    std::vector<std::string> catalog_log() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(log_mutex);
        return log;
    }

    veskarn_test::TempDir temp;
    std::unique_ptr<Child> catalog;
    std::unique_ptr<Harness> harness;
    std::string site_address;
    std::string catalog_address;
    std::thread drain;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

TEST_F(CreatorEndToEnd, AnAdminSavesPublishesAndMakesStable) {
    serve("mira");
    make_game();
    Harness& h = *harness;

    const auto local = *json::parse(h.ok("creator_local"));
    ASSERT_EQ(local.get("captures")->as_array()->size(), 1u) << h.ok("creator_local");
    EXPECT_EQ(local.get("pending")->as_bool(), true);

    const auto state = *json::parse(h.ok("creator_state"));
    ASSERT_EQ(state.get("captures")->as_array()->size(), 1u);
    const auto& capture = (*state.get("captures")->as_array())[0];
    EXPECT_EQ(capture.get("realm")->as_str(), "Argent Dawn");
    EXPECT_EQ(capture.get("changes")->get("first")->as_bool(), true) << "nothing saved yet";
    const auto* publish = state.get("publish");
    ASSERT_TRUE(publish && publish->is_object()) << h.ok("creator_state");
    EXPECT_EQ(publish->get("unreachable")->as_bool(), false);
    const std::int64_t next = *publish->get("next")->as_safe_integer();
    EXPECT_GE(next, 1);

    const auto saved = *json::parse(h.ok("creator_save_pack", R"({"capture":0})"));
    EXPECT_TRUE(saved.get("savedAt")->as_safe_integer().has_value());
    const fs::path pack_file = temp / "data" / "packs" / "retail.json";
    auto pack = veskarn_core::pack::Pack::load(pack_file);
    ASSERT_TRUE(pack) << "the saved pack reads back";
    EXPECT_EQ(pack->capture.realm, "Argent Dawn");

    const auto published =
        *json::parse(h.ok("creator_publish", R"({"number":)" + std::to_string(next) + "}"));
    ASSERT_TRUE(published.get("number")) << h.ok("creator_state");
    const std::int64_t number = *published.get("number")->as_safe_integer();
    EXPECT_EQ(number, next);
    EXPECT_EQ(h.ok("creator_make_stable", R"({"release":)" + std::to_string(number) + "}"), "null");

    // The catalog now lists the release on the stable channel, and the view shows it.
    const auto after = *json::parse(h.ok("creator_state"));
    const auto* stable = after.get("publish")->get("stable");
    ASSERT_TRUE(stable && stable->is_object()) << h.ok("creator_state");
    EXPECT_EQ(stable->get("number")->as_safe_integer(), number);
    EXPECT_EQ(after.get("publish")->get("next")->as_safe_integer(), number + 1);
    EXPECT_EQ(after.get("publish")->get("changes")->get("first")->as_bool(), false)
        << "the saved pack against the release just published";

    // Bad input: a pasted name of 201 characters, a link for a folder no capture lists.
    EXPECT_EQ(h.refused("creator_profile_paste", R"({"capture":0,"addon":"Details","replacing":null,"name":")" +
                                                     std::string(201, 'n') + R"(","import":"I","resolution":null})"),
              "invalid_request");
    const auto before = catalog_log().size();
    EXPECT_EQ(h.refused("creator_link", R"({"addon":"NotCaptured","link":"https://www.curseforge.com/wow/addons/x"})"),
              "invalid_request");
    EXPECT_EQ(catalog_log().size(), before) << "refused before any request";
}

TEST_F(CreatorEndToEnd, ASupporterGetsNoAccess) {
    serve("ana");
    make_game();
    const auto before = catalog_log().size();
    for (const auto& [name, args] : creator_calls::kEveryCommand) {
        EXPECT_EQ(harness->refused(name, args), "no_access") << name;
    }
    EXPECT_EQ(catalog_log().size(), before) << "no request made";
    EXPECT_FALSE(fs::exists(temp / "data" / "packs"));
}

}  // namespace
