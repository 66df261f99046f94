// Who updates the pack's add-ons: the updater dialog with and without other managers on this
// computer, single-add-on exceptions, and the take-over back to this application.

#include "support/app_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>

#include "json.hpp"
#include "macos.hpp"
#include "memory.hpp"
#include "pool.hpp"
#include "services.hpp"
#include "settings.hpp"
#include "sync.hpp"
#include "support/temp_dir.hpp"
#include "game.hpp"
#include "pack.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = veskarn_core;
namespace json = veskarn_core::json;
using core::managers::Manager;
using veskarn_app_test::TestCore;
using veskarn_ui::Answer;

std::string code_of(const Answer& a) {
    if (a.kind != Answer::Kind::Refused) return "<not refused: " + a.body + ">";
    auto v = json::parse(a.body);
    return v && v->get("code") ? std::string(*v->get("code")->as_str()) : a.body;
}

constexpr std::string_view empty_view = R"({"options":[],"chosen":"veskarn","mixed":false,"ask":false,"handed":0})";

// The installed programs of a Windows computer with CurseForge and WowUp, recording what was started.
class FakePrograms final : public core::platform::InstalledPrograms {
public:
    std::vector<core::platform::UninstallEntry> uninstall_entries() const override {
        return {{"WowUp 2.10", "", R"("C:\Apps\WowUp\WowUp.exe",0)", ""},
                {"Notepad++", "", R"(C:\Apps\Notepad\notepad++.exe)", ""},
                {"CurseForge", "Overwolf", R"(C:\CF\CurseForge.exe)", ""}};
    }
    std::expected<void, core::platform::PlatformError> start(std::string_view program,
                                                              std::span<const std::string>) const override {
        std::lock_guard lock(mutex);
        started.emplace_back(program);
        if (fail) return std::unexpected(core::platform::PlatformError::failed("the program"));
        return {};
    }
    mutable std::mutex mutex;
    mutable std::vector<std::string> started;
    bool fail = false;
};

// A Core whose computer has other managers, a Retail game folder with add-ons in it, and a held
// release of a pack with four add-ons:
//   Details   CurseForge project, installed      (CurseForge can update it)
//   Plater    CurseForge project with a Wago id  (CurseForge and WowUp can)
//   WagoOnly  no project, with a Wago id         (WowUp can)
//   Missing   CurseForge project, not installed  (nobody can)
class ManagersCore {
public:
    ManagersCore() {
        fs::create_directories(data_);
        game_ = temp_ / "games" / "_retail_";
        veskarn_test::write_file(game_ / ".flavor.info", "Product Flavor!STRING:0\nwow\n");
        fs::create_directories(game_ / "WTF");
        toc("Details", "## Title: Details!\n");
        toc("Plater", "## Title: Plater\n## X-Wago-ID: plater\n");
        toc("WagoOnly", "## Title: Wago Only\n## X-Wago-ID: wo\n");
        veskarn_ui::CoreParts parts;
        parts.transport = std::make_unique<veskarn_app_test::CountingTransport>();
        parts.credentials = std::make_unique<veskarn_ui::services::MemoryCredentials>();
        parts.clock = std::make_unique<veskarn_app_test::FixedClock>();
        parts.app_paths = std::make_unique<veskarn_ui::services::FolderPaths>(data_);
        auto l = std::make_unique<veskarn_app_test::ListLocator>();
        l->suggest = l->scan = {temp_ / "games"};
        parts.locator = std::move(l);
        parts.processes = std::make_unique<veskarn_app_test::FakeProcesses>();
        auto p = std::make_unique<FakePrograms>();
        programs = p.get();
        parts.programs = std::move(p);
        auto o = std::make_unique<veskarn_app_test::RecordingOpener>();
        opener = o.get();
        parts.opener = std::move(o);
        parts.shell = std::make_shared<veskarn_app_test::RecordingShell>();
        veskarn_ui::linux_parts::fill(parts, veskarn_app_test::test_setup());
        core_ = veskarn_ui::Core::make(std::move(parts));
        pool_ = std::make_unique<veskarn_ui::WorkerPool>();
        veskarn_ui::Table table;
        veskarn_ui::register_all(table);
        invoker_ = std::make_unique<veskarn_ui::Invoker>(core_, std::move(table), *pool_);
        EXPECT_EQ(call("game_select", R"({"flavor":"retail"})").kind, Answer::Kind::Ok);
        hold();
    }
    ~ManagersCore() {
        invoker_.reset();
        pool_.reset();
    }

    Answer call(std::string_view name, std::string_view args_json = "{}") {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future();
        veskarn_ui::Call c;
        c.name = std::string(name);
        c.args = *json::parse(args_json);
        c.resolve = [promise](Answer a) { promise->set_value(std::move(a)); };
        if (!invoker_->on_invoke(std::move(c))) return Answer::argument_error("<not handled>");
        return answer.get();
    }

    // The held release of the pack, current for a long time.
    void hold(std::int64_t expires = std::numeric_limits<std::int64_t>::max()) {
        core::pack::Pack p;
        p.id = "pack-1";
        p.capture.game = &core::game::RETAIL;
        p.addons = {{100, "Details", {"Details"}, std::nullopt, false},
                    {200, "Plater", {"Plater"}, "Plater Nameplates", false},
                    {std::nullopt, "WagoOnly", {"WagoOnly"}, std::nullopt, false},
                    {300, "Missing", {"Missing"}, std::nullopt, false}};
        veskarn_ui::commands::Held held;
        held.pack = std::make_shared<const core::pack::Pack>(std::move(p));
        held.release = 7;
        held.expires = expires;
        core_->releases.held.set(std::move(held));
    }
    void drop_release() { core_->releases.held.set(std::nullopt); }

    void toc(const std::string& folder, const std::string& text) {
        veskarn_test::write_file(game_ / "Interface" / "AddOns" / folder / (folder + ".toc"), text + "## Interface: 110000\n");
    }

    const fs::path& data() const { return data_; }
    FakePrograms* programs = nullptr;
    veskarn_app_test::RecordingOpener* opener = nullptr;

private:
    veskarn_test::TempDir temp_;
    fs::path data_ = temp_ / "data";
    fs::path game_;
    std::shared_ptr<veskarn_ui::Core> core_;
    std::unique_ptr<veskarn_ui::WorkerPool> pool_;
    std::unique_ptr<veskarn_ui::Invoker> invoker_;
};

json::Value parsed(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Ok) << a.body;
    auto v = json::parse(a.body);
    return v ? std::move(*v) : json::Value();
}

std::string member(const json::Value& v, std::string_view name) {
    const auto* m = v.get(name);
    if (!m) return "<absent>";
    if (auto s = m->as_str()) return std::string(*s);
    std::ostringstream out;
    out << *m;
    return out.str();
}

using Picks = std::vector<core::settings::Pick>;

TEST(Updaters, DialogWithManagersFound) {
    ManagersCore t;
    EXPECT_EQ(t.call("addon_updates_state").body,
              R"({"options":[{"id":"curseforge","name":"CurseForge","icon":null},)"
              R"({"id":"wowup","name":"WowUp","icon":null}],"chosen":"veskarn","mixed":false,"ask":true,"handed":0})");
    for (const char* who : {"wago", "wowup_cf", "veskarnui", ""})
        EXPECT_EQ(code_of(t.call("addon_updates_choose", std::string(R"({"who":")") + who + "\"}")), "invalid_request")
            << who;
    EXPECT_FALSE(core::settings::updates_asked(t.data()));

    // CurseForge takes the two add-ons with a project that are installed; the one without a
    // project stays with this application, which is also CurseForge's default for it.
    auto view = parsed(t.call("addon_updates_choose", R"({"who":"curseforge"})"));
    EXPECT_EQ(member(view, "chosen"), "curseforge");
    EXPECT_EQ(member(view, "ask"), "false");
    EXPECT_EQ(member(view, "handed"), "2");
    EXPECT_EQ(member(view, "mixed"), "false");
    EXPECT_EQ(core::settings::addon_updates(t.data()), Manager::CurseForge);
    // Add-ons are handed to CurseForge: they come back through the take-over only.
    EXPECT_EQ(code_of(t.call("addon_updates_choose", R"({"who":"veskarn"})")), "invalid_request");

    view = parsed(t.call("addon_set", R"({"addon":"Plater","who":"wowup"})"));
    EXPECT_EQ(member(view, "mixed"), "true");
    EXPECT_EQ(member(view, "handed"), "2");
    EXPECT_EQ(core::settings::addon_picks(t.data(), "retail"), (Picks{{"Plater", Manager::WowUp}}));
    // Back to the general choice: the exception equals it and is not stored.
    view = parsed(t.call("addon_set", R"({"addon":"Plater","who":"curseforge"})"));
    EXPECT_EQ(member(view, "mixed"), "false");
    EXPECT_TRUE(core::settings::addon_picks(t.data(), "retail").empty());

    struct Refused {
        const char* addon;
        const char* who;
    };
    for (const auto& [addon, who] : std::vector<Refused>{{"Details", "wowup"},     // WowUp cannot update it
                                                         {"Missing", "curseforge"},  // not installed: no choice row
                                                         {"Nothing", "curseforge"},  // not in the pack
                                                         {"Plater", "veskarn"},      // given back by take-over only
                                                         {"Plater", "wago"}}) {      // not found
        EXPECT_EQ(code_of(t.call("addon_set", std::string(R"({"addon":")") + addon + R"(","who":")" + who + "\"}")),
                  "invalid_request")
            << addon << ' ' << who;
    }
    EXPECT_EQ(core::settings::addon_updates(t.data()), Manager::CurseForge);

    t.drop_release();
    EXPECT_EQ(code_of(t.call("addon_set", R"({"addon":"Plater","who":"wowup"})")), "invalid_request");

    // A stored choice of a manager that is not found on this computer shows as this application.
    ASSERT_TRUE(core::settings::remember_updaters(t.data(), core::game::RETAIL, Manager::Wago, {}));
    EXPECT_EQ(member(parsed(t.call("addon_updates_state")), "chosen"), "veskarn");
}

TEST(Updaters, UniformExceptionsBecomeTheGeneralChoice) {
    ManagersCore t;
    ASSERT_EQ(t.call("install_select_addon", R"({"addon":"WagoOnly","selected":false})").kind, Answer::Kind::Ok);
    ASSERT_EQ(t.call("addon_updates_choose", R"({"who":"veskarn"})").kind, Answer::Kind::Ok);
    auto view = parsed(t.call("addon_set", R"({"addon":"Details","who":"curseforge"})"));
    EXPECT_EQ(member(view, "mixed"), "true");
    EXPECT_EQ(core::settings::addon_picks(t.data(), "retail"), (Picks{{"Details", Manager::CurseForge}}));
    // Every add-on any manager can update now goes to CurseForge: stored as the general choice.
    view = parsed(t.call("addon_set", R"({"addon":"Plater","who":"curseforge"})"));
    EXPECT_EQ(member(view, "mixed"), "false");
    EXPECT_EQ(member(view, "chosen"), "curseforge");
    EXPECT_EQ(core::settings::addon_updates(t.data()), Manager::CurseForge);
    EXPECT_TRUE(core::settings::addon_picks(t.data(), "retail").empty());
}

TEST(Updaters, MoreThanTwoHundredExceptionsAreNotSaved) {
    ManagersCore t;
    Picks picks;
    for (int i = 0; i < 200; ++i) picks.push_back({"Other" + std::to_string(i), Manager::WowUp});
    ASSERT_TRUE(core::settings::remember_updaters(t.data(), core::game::RETAIL, std::nullopt, picks));
    EXPECT_EQ(code_of(t.call("addon_set", R"({"addon":"Plater","who":"wowup"})")), "write_failed");
    EXPECT_EQ(core::settings::addon_picks(t.data(), "retail").size(), 200u);
    EXPECT_EQ(code_of(t.call("addon_take_over", R"({"addon":"Plater"})")), "invalid_request");
}

TEST(Updaters, OpenStartsTheFoundProgram) {
    ManagersCore t;
    ASSERT_EQ(t.call("addon_updates_state").kind, Answer::Kind::Ok);
    EXPECT_EQ(t.call("addon_updates_open", R"({"who":"wowup"})").body, "null");
    EXPECT_EQ(code_of(t.call("addon_updates_open", R"({"who":"wago"})")), "invalid_request");
    t.programs->fail = true;
    EXPECT_EQ(code_of(t.call("addon_updates_open", R"({"who":"curseforge"})")), "link_unavailable");
    std::lock_guard lock(t.programs->mutex);
    EXPECT_EQ(t.programs->started, (std::vector<std::string>{R"(C:\Apps\WowUp\WowUp.exe)", R"(C:\CF\CurseForge.exe)"}));
}

// A row's page that the browser did not open: the refusal carries the address, for the user to
// open by hand (the page of an add-on to install yourself is the only way to get it).
TEST(Updaters, APageTheBrowserDidNotOpenComesWithItsAddress) {
    ManagersCore t;
    EXPECT_EQ(t.call("install_open_page", R"({"addon":"Details"})").body, "null");
    ASSERT_EQ(t.opener->seen().size(), 1u);
    const std::string page = t.opener->seen().front();
    t.opener->fail = true;
    const Answer refused = t.call("install_open_page", R"({"addon":"Details"})");
    EXPECT_EQ(refused.kind, Answer::Kind::Refused);
    EXPECT_EQ(refused.body, R"({"code":"link_unavailable","message":"The page couldn't be opened in your browser.",)"
                            R"("address":")" + page + R"("})");
    // No page at all: nothing to copy.
    EXPECT_EQ(code_of(t.call("install_open_page", R"({"addon":"WagoOnly"})")), "link_unavailable");
    EXPECT_EQ(t.call("install_open_page", R"({"addon":"WagoOnly"})").body.find("address"), std::string::npos);
}

TEST(TakeOver, Plan) {
    ManagersCore t;
    EXPECT_EQ(code_of(t.call("addon_takeover_plan", R"({"addon":"Details"})")), "invalid_request");
    ASSERT_EQ(t.call("addon_updates_choose", R"({"who":"curseforge"})").kind, Answer::Kind::Ok);
    ASSERT_EQ(t.call("addon_set", R"({"addon":"Plater","who":"wowup"})").kind, Answer::Kind::Ok);
    EXPECT_EQ(t.call("addon_takeover_plan", R"({"addon":"*"})").body,
              R"({"count":2,"current":0,"replaced":2,"by":["CurseForge","WowUp"],"name":null})");
    EXPECT_EQ(t.call("addon_takeover_plan", R"({"addon":"Plater"})").body,
              R"({"count":1,"current":0,"replaced":1,"by":["WowUp"],"name":"Plater Nameplates"})");
    for (const char* addon : {"WagoOnly", "Missing", "plater", ""})
        EXPECT_EQ(code_of(t.call("addon_takeover_plan", std::string(R"({"addon":")") + addon + "\"}")),
                  "invalid_request")
            << addon;
}

// Signed out, nothing can be downloaded: the decision is saved first and stays saved.
TEST(TakeOver, OneAddonStoresAnExceptionFirst) {
    ManagersCore t;
    ASSERT_EQ(t.call("addon_updates_choose", R"({"who":"curseforge"})").kind, Answer::Kind::Ok);
    ASSERT_EQ(t.call("addon_set", R"({"addon":"Plater","who":"wowup"})").kind, Answer::Kind::Ok);
    EXPECT_EQ(code_of(t.call("addon_take_over", R"({"addon":"Details"})")), "signed_out");
    EXPECT_EQ(core::settings::addon_updates(t.data()), Manager::CurseForge);
    EXPECT_EQ(core::settings::addon_picks(t.data(), "retail"),
              (Picks{{"Details", std::nullopt}, {"Plater", Manager::WowUp}}));
    // Details is this application's again; Plater stays with WowUp.
    EXPECT_EQ(member(parsed(t.call("addon_updates_state")), "handed"), "1");
    EXPECT_EQ(code_of(t.call("addon_takeover_plan", R"({"addon":"Details"})")), "invalid_request");
    // One add-on left to take: the plan names it.
    EXPECT_EQ(t.call("addon_takeover_plan", R"({"addon":"*"})").body,
              R"({"count":1,"current":0,"replaced":1,"by":["WowUp"],"name":"Plater Nameplates"})");
}

TEST(TakeOver, EverythingMakesThisApplicationTheGeneralChoice) {
    ManagersCore t;
    ASSERT_EQ(t.call("addon_updates_choose", R"({"who":"curseforge"})").kind, Answer::Kind::Ok);
    ASSERT_EQ(t.call("addon_set", R"({"addon":"Plater","who":"wowup"})").kind, Answer::Kind::Ok);
    // The held release has expired and the catalog cannot be reached: the release to install is
    // refused, and the decision is already saved.
    t.hold(0);
    const Answer refused = t.call("addon_take_over", R"({"addon":"*"})");
    EXPECT_EQ(refused.kind, Answer::Kind::Refused) << refused.body;
    EXPECT_NE(code_of(refused), "invalid_request");
    EXPECT_EQ(core::settings::addon_updates(t.data()), std::nullopt);
    EXPECT_TRUE(core::settings::addon_picks(t.data(), "retail").empty());
    EXPECT_EQ(member(parsed(t.call("addon_updates_state")), "handed"), "0");
    EXPECT_EQ(code_of(t.call("addon_take_over", R"({"addon":"*"})")), "invalid_request");
}

TEST(Updaters, NoManagerFound) {
    TestCore t;
    t.make_game("_retail_", "wow");
    ASSERT_EQ(t.call("game_select", R"({"flavor":"retail"})").kind, Answer::Kind::Ok);
    EXPECT_EQ(t.call("addon_updates_state").body, empty_view);
    EXPECT_FALSE(core::settings::updates_asked(t.data()));

    for (const char* who : {"curseforge", "wago", "wowup", "wowup_cf", "nobody", "CurseForge"}) {
        const std::string args = std::string(R"({"who":")") + who + R"("})";
        EXPECT_EQ(code_of(t.call("addon_updates_choose", args)), "invalid_request") << who;
        EXPECT_EQ(code_of(t.call("addon_updates_open", args)), "invalid_request") << who;
        EXPECT_EQ(code_of(t.call("addon_set", std::string(R"({"addon":"Details",)") + args.substr(1))),
                  "invalid_request")
            << who;
    }
    EXPECT_EQ(code_of(t.call("addon_set", R"({"addon":"Details","who":"veskarn"})")), "invalid_request");
    EXPECT_FALSE(core::settings::updates_asked(t.data()));

    const Answer chose = t.call("addon_updates_choose", R"({"who":"veskarn"})");
    EXPECT_EQ(chose.kind, Answer::Kind::Ok);
    EXPECT_EQ(chose.body, empty_view);
    EXPECT_TRUE(core::settings::updates_asked(t.data()));
    EXPECT_EQ(core::settings::addon_updates(t.data()), std::nullopt);
    EXPECT_TRUE(core::settings::addon_picks(t.data(), "retail").empty());

    // Nothing is handed to another manager, so there is nothing to take over.
    EXPECT_EQ(code_of(t.call("addon_takeover_plan", R"({"addon":"*"})")), "invalid_request");
    EXPECT_EQ(code_of(t.call("addon_take_over", R"({"addon":"*"})")), "invalid_request");
}

TEST(Updaters, DismissStoresTheAnswer) {
    TestCore t;
    EXPECT_EQ(t.call("addon_updates_dismiss").body, empty_view);
    EXPECT_TRUE(core::settings::updates_asked(t.data()));

    TestCore none(TestCore::Options{.data_folder = false, .extra_rows = {}});
    EXPECT_EQ(none.call("addon_updates_state").body, empty_view);
    EXPECT_EQ(code_of(none.call("addon_updates_dismiss")), "write_failed");
    EXPECT_EQ(code_of(none.call("addon_updates_choose", R"({"who":"veskarn"})")), "write_failed");
}

TEST(Updaters, ArgumentsAreChecked) {
    TestCore t;
    for (const char* name : {"addon_updates_choose", "addon_updates_open"}) {
        EXPECT_EQ(t.call(name, "{}").kind, Answer::Kind::ArgumentError) << name;
        EXPECT_EQ(t.call(name, R"({"who":5})").kind, Answer::Kind::ArgumentError) << name;
    }
    EXPECT_EQ(t.call("addon_set", R"({"addon":"x"})").kind, Answer::Kind::ArgumentError);
    EXPECT_EQ(t.call("addon_takeover_plan", R"({"addon":null})").kind, Answer::Kind::ArgumentError);
}

// The other games' release facts are read ahead one reading at a time, only while never read; a
// game whose catalog read fails is left unread so the next call tries it again.
TEST(Updaters, InstallOthersReadsTheOtherGamesAhead) {
    using veskarn_ui::commands::KeptRelease;
    using Guard = core::sync::PoisonableMutex::Guard;
    TestCore t;
    t.make_game("_retail_", "wow");
    t.make_game("_classic_era_", "wowf");
    ASSERT_EQ(t.call("game_select", R"({"flavor":"retail"})").kind, Answer::Kind::Ok);
    auto& releases = t.core().releases;
    auto kept_ids = [&] {
        std::vector<std::string> ids;
        for (const auto& [id, k] : releases.kept.get()) ids.emplace_back(id);
        for (const auto& [id, k] : t.core().addons->kept.get()) ids.emplace_back(std::string(id) + " (add-ons)");
        return ids;
    };

    // A reading already runs: the call answers null at once instead of waiting for it.
    {
        std::optional<Guard> running;
        ASSERT_EQ(releases.others_guard.try_lock(running), core::sync::PoisonableMutex::TryResult::Acquired);
        auto answer = t.send("install_others");
        // A call that waited for the reading would never answer: the bound catches that.
        ASSERT_EQ(answer.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "install_others, waited 2 min";
        EXPECT_EQ(answer.get().body, "null");
    }

    // Free: only Forever has a folder and is not selected; signed out, its release is refused,
    // so nothing is kept for any game and Forever stays due.
    const auto answer = t.call("install_others");
    EXPECT_EQ(answer.kind, Answer::Kind::Ok);
    EXPECT_EQ(answer.body, "null");
    EXPECT_TRUE(kept_ids().empty()) << kept_ids().front();

    // Forever's facts were read before: what is kept stays.
    KeptRelease read;
    read.refreshed_at = 42;
    releases.kept.with([&](auto& kept) { kept.insert_or_assign(core::game::FOREVER.id, read); });
    EXPECT_EQ(t.call("install_others").body, "null");
    EXPECT_EQ(releases.kept.get().at("forever").refreshed_at, 42);
}

}  // namespace
