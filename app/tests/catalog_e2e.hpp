#pragma once

// The fixture of the end-to-end tests: the local catalog program serving a catalog's data with
// keys made for the test, the command harness program pointed at it, the sign-in through the
// catalog's real OAuth pages (the catalog approves every sign-in as one demo account), game
// folders under a temporary root, and the catalog's request log.

#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "support.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace catalog_e2e {

// A program of the build with its standard output on a pipe.
struct Program : veskarn_test::Child {
    Program(const char* program, std::vector<std::string> args)
        : veskarn_test::Child(with(program, std::move(args))) {}
    static std::vector<std::string> with(const char* program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return args;
    }
};

class CatalogEndToEnd : public ::testing::Test {
protected:
    // How long the catalog may take to start listening, or to log a request it answered.
    static constexpr std::chrono::milliseconds kStartBound = std::chrono::minutes(3);

    // The catalog serving `data` and approving every sign-in as `login`, and the harness over a
    // data folder and the games root in the temporary folder (with `more` arguments), signed out.
    // A fixture that could not start ends the test here, reported, rather than leaving it to
    // reach for a harness that is not there.
    void serve(const std::filesystem::path& data, const std::string& login, std::vector<std::string> more = {}) {
        start_catalog_and_harness(data, login, std::move(more));
        if (HasFatalFailure() || !harness) throw std::runtime_error("the catalog or the harness did not start");
    }

    ~CatalogEndToEnd() override {
        if (harness) harness->finish();
        harness.reset();
        // The drain reads through the catalog until its output ends: the catalog is stopped, the
        // drain joined, and only then the catalog let go (the drain may still be reading a last
        // line when the catalog is stopped).
        if (catalog && catalog->pid > 0) ::kill(catalog->pid, SIGTERM);
        if (drain.joinable()) drain.join();
        catalog.reset();
    }

    // The browser's part (the site approves on its own and sends the browser to the harness's
    // loopback listener), then the harness's own wait for the sign-in to finish. A sign-in that
    // fails ends the test here.
    void sign_in() {
        sign_in_once();
        if (HasFatalFailure()) throw std::runtime_error("the sign-in failed");
    }

    // The catalog stops answering: nothing listens on its ports until it starts again.
    void stop_catalog() {
        if (catalog && catalog->pid > 0) ::kill(catalog->pid, SIGTERM);
        if (drain.joinable()) drain.join();
        if (catalog) (void)catalog->wait();
        catalog.reset();
    }

    // The catalog as it was before it stopped: its data, keys and sign-ins, on the same ports.
    void start_catalog_again() {
        ASSERT_FALSE(catalog) << "the catalog still runs";
        start_catalog(port_of(site_address), port_of(catalog_address));
    }

    // Another harness over the same folders and catalog, with `more` arguments; the one before
    // ends first.
    void start_harness(std::vector<std::string> more) {
        if (harness) harness->finish();
        harness.reset();
        std::vector<std::string> args{"--data", (temp / "data").string(), "--root", (temp / "games").string(),
                                      "--site", site_address, "--catalog", catalog_address,
                                      "--keys", (temp / "keys" / "trusted-keys.json").string()};
        args.insert(args.end(), more.begin(), more.end());
        harness = std::make_unique<veskarn_app_test::Harness>(std::move(args));
    }

private:
    static std::string port_of(const std::string& address) { return address.substr(address.rfind(':') + 1); }

    void start_catalog_and_harness(const std::filesystem::path& data, const std::string& login,
                                   std::vector<std::string> more) {
        {
            Program keys(VESKARN_CATALOG_PROGRAM, {"make-keys", (temp / "keys").string()});
            ASSERT_EQ(keys.wait(), 0);
        }
        served = data;
        approved = login;
        start_catalog("0", "0");
        if (HasFatalFailure()) return;
        start_harness(std::move(more));
    }

    void start_catalog(const std::string& site_port, const std::string& catalog_port) {
        catalog = std::make_unique<Program>(
            VESKARN_CATALOG_PROGRAM,
            std::vector<std::string>{"serve", "--data", served.string(), "--keys", (temp / "keys").string(),
                                     "--site-port", site_port, "--catalog-port", catalog_port, "--approve", approved});
        // Its addresses once it listens; loading a large catalog takes a while on a busy machine.
        std::string site = catalog->line(kStartBound);
        std::string catalog_at = catalog->line(kStartBound);
        ASSERT_TRUE(site.starts_with("site ")) << site;
        ASSERT_TRUE(catalog_at.starts_with("catalog ")) << catalog_at;
        site_address = site.substr(5);
        catalog_address = catalog_at.substr(8);
        // The catalog logs every request it serves: drain the pipe until the catalog ends, however
        // long it stays quiet, so that it never blocks on a full pipe.
        drain = std::thread([this] {
            for (std::string line; !(line = catalog->line(veskarn_test::Child::kNoLimit)).empty();) {
                std::lock_guard lock(log_mutex);
                log.push_back(line);
                logged.notify_all();
            }
        });
    }

    void sign_in_once() {
        namespace json = veskarn_core::json;
        ASSERT_NE(harness->ok("sign_in_start"), "");
        std::string link;
        for (const auto& e : harness->events()) {
            auto v = json::parse(e);
            if (!v || !v->get("event") || v->get("event")->as_str() != "open") continue;
            if (const auto* l = v->get("link"); l && l->as_str()) link = std::string(*l->as_str());
        }
        ASSERT_FALSE(link.empty()) << "no link opened for the sign-in";
        EXPECT_NE(veskarn_catalog_test::browse(link).find("signed in"), std::string::npos);
        // The harness finishes the sign-in on its own thread: follow its state, as the page does,
        // while it is on its way ("signing_in", then "checking" the account); the harness's
        // bound catches a sign-in that never ends.
        for (;;) {
            const std::string state = harness->ok("session_state");
            if (state.empty()) FAIL() << "never signed in";
            if (state.find(R"("state":"admin")") != std::string::npos ||
                state.find(R"("state":"supporter")") != std::string::npos) {
                return;
            }
            if (state.find(R"("state":"signing_in")") == std::string::npos &&
                state.find(R"("state":"checking")") == std::string::npos)
                FAIL() << "the sign-in ended as " << state;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

protected:
    // A game folder under the games root: its product code, and an empty AddOns folder.
    std::filesystem::path game(std::string_view folder_name, std::string_view product) {
        const std::filesystem::path folder = temp / "games" / folder_name;
        veskarn_test::write_file(folder / ".flavor.info", "Product Flavor!STRING:0\n" + std::string(product) + "\n");
        std::filesystem::create_directories(folder / "Interface" / "AddOns");
        return folder;
    }

    // The catalog's request log, holding every request it answered before this call: the test
    // asks the catalog for a mark of its own and waits until the log shows it. The marks are left
    // out of what this answers.
    std::vector<std::string> catalog_log() {
        const std::string path = "/test-log-mark/" + std::to_string(++marks);
        httplib::Client client(catalog_address);
        client.set_read_timeout(std::chrono::minutes(2));
        (void)client.Get(path);
        const std::string seen = "catalog GET " + path + " ";
        std::unique_lock lock(log_mutex);
        const bool marked = logged.wait_for(lock, kStartBound, [&] {
            return std::any_of(log.rbegin(), log.rend(), [&](const std::string& l) { return l.starts_with(seen); });
        });
        EXPECT_TRUE(marked) << "the catalog's log did not show " << path << " within "
                            << std::chrono::duration_cast<std::chrono::seconds>(kStartBound).count() << " s";
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.find(" /test-log-mark/") == std::string::npos) out.push_back(l);
        return out;
    }

    veskarn_test::TempDir temp;
    std::unique_ptr<Program> catalog;
    std::unique_ptr<veskarn_app_test::Harness> harness;
    std::string site_address;
    std::string catalog_address;
    std::filesystem::path served;  // the catalog's data
    std::string approved;          // the account it approves
    std::thread drain;
    std::mutex log_mutex;
    std::condition_variable logged;
    std::vector<std::string> log;
    int marks = 0;
};

}  // namespace catalog_e2e
