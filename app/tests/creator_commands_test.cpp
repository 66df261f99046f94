// The creator commands through the command table, as an admin (or not) whose catalog answers
// from the test: a real game folder with a capture written as the game writes SavedVariables,
// the saved pack and the release-list cache in a real data folder, releases signed at test time.

#include "commands.hpp"
#include "commands_creator.hpp"
#include "creator_calls.hpp"
#include "core.hpp"
#include "services.hpp"
#include "support/app_fakes.hpp"
#include "curseforge.hpp"
#include "settings.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <future>

#include "hash.hpp"
#include "json.hpp"
#include "support/captures.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "time.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = veskarn_core::pack;
namespace game = veskarn_core::game;
namespace json = veskarn_core::json;
namespace fx = veskarn_test::captures;
using pk::Pack;
using veskarn_test::CatalogAnswer;
using veskarn_test::SeenRequest;
using veskarn_ui::Answer;
namespace creator = veskarn_ui::creator;

// Time stands still until a test changes `now`, so times in answers and saved files can be
// compared exactly.
class Clock final : public veskarn_core::session::Clock {
public:
    std::int64_t now_ms() const override { return now; }
    std::int64_t now = veskarn_test::kTestNow;
};

using creator_calls::kEveryCommand;
// The JSON decodes and its fields have the right types; "4k" is the one bad value. The refusal
// therefore has to come from the command itself and not from argument decoding.
const std::string kUnknownResolution =
    R"({"capture":0,"addon":"Details","replacing":null,"name":"N","import":"I","resolution":"4k"})";

// Runs creator commands from the Invoker down to a fake catalog. A test calls start(), usually
// make_game() and sometimes save_first(), then sends commands through call(). Requests to the
// catalog end in route(), which answers from the fields at the bottom of the class, so a test
// changes the catalog's behaviour by setting those fields. Files are real and live under `temp`.
class CreatorCommands : public ::testing::Test {
protected:
    // A Core over the fake catalog, signed in with `account` (signed out without one).
    void start(const std::optional<std::string>& account = veskarn_test::kAdminAccount) {
        catalog->me = account.value_or("");
        catalog->handler = [this](const SeenRequest& r) { return route(r); };
        veskarn_ui::linux_parts::Setup setup;
        // Has to agree with the "environment" text that release_of() writes into its documents,
        // just as the release key below has to be the one it signs with.
        setup.keys.environment = veskarn_core::keys::Environment::Production;
        setup.keys.release = {releaser.entry};
        setup.addresses.site = "https://veskarn.example";
        setup.addresses.client_id = "veskarn-ui-test";
        setup.addresses.catalog = veskarn_test::kTestCatalog;
        veskarn_ui::CoreParts parts;
        parts.transport = veskarn_test::catalog_transport(catalog);
        std::optional<veskarn_core::secret::Secret> token;
        // Without an account the credentials hold no token, and the resume step below is skipped,
        // so the core stays signed out.
        if (account) token = veskarn_core::secret::Secret::parse("tok_" + std::string(39, 'T'));
        parts.credentials = std::make_unique<veskarn_ui::services::MemoryCredentials>(std::move(token));
        auto c = std::make_unique<Clock>();
        // The pointer is taken before ownership moves into the parts. It lets a test move time
        // later, and must not be used once the core that received the clock is gone.
        clock = c.get();
        parts.clock = std::move(c);
        parts.app_paths = std::make_unique<veskarn_ui::services::FolderPaths>(data);
        parts.locator = std::make_unique<veskarn_app_test::ListLocator>();
        parts.processes = std::make_unique<veskarn_app_test::FakeProcesses>();
        parts.opener = std::make_unique<veskarn_app_test::RecordingOpener>();
        parts.shell = std::make_shared<veskarn_app_test::RecordingShell>();
        veskarn_ui::linux_parts::fill(parts, std::move(setup));
        core = veskarn_ui::Core::make(std::move(parts));
        if (account) {
            core->session->resume();
            const auto snapshot = core->session->snapshot();
            // Role 2 is the admin account and role 1 a signed-in account without admin rights.
            // Checking it here makes a failed sign-in show up as such, and not as a puzzling
            // no_access in a later call.
            EXPECT_EQ(snapshot.role, account == veskarn_test::kAdminAccount ? 2 : 1) << "signed in";
        }
        // Retail has to match the game whose folder make_game() remembers and whose pack
        // pack_path() names.
        core->selected_game.set(&game::RETAIL);
        veskarn_ui::Table table;
        veskarn_ui::register_all(table);
        pool = std::make_unique<veskarn_ui::WorkerPool>();
        invoker = std::make_unique<veskarn_ui::Invoker>(core, std::move(table), *pool);
    }

    // The invoker was given a reference to the pool, so it goes first. Both must go before the
    // ordinary member destruction starts: the mutex and the answer fields are declared after the
    // pool and would otherwise be destroyed before it, while route() still needs them for a
    // request in progress.
    ~CreatorCommands() override {
        invoker.reset();
        pool.reset();
    }

    // Makes the asynchronous command look synchronous: the resolve callback fulfils a promise and
    // the test thread waits on its future. The promise is held by a shared_ptr because
    // std::promise cannot be copied, while a callback stored in a std::function must be copyable.
    // `args` has to be valid JSON, since the parse result is dereferenced unchecked, and resolve
    // may run once, because a second set_value throws.
    Answer call(std::string_view name, std::string_view args = "{}") {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future();
        veskarn_ui::Call c;
        c.name = std::string(name);
        c.args = *json::parse(args);
        c.resolve = [promise](Answer a) { promise->set_value(std::move(a)); };
        EXPECT_TRUE(invoker->on_invoke(std::move(c))) << name;
        return answer.get();
    }
    static std::string code_of(const Answer& a) {
        // An answer that is no refusal becomes a text that equals no code, so the comparison fails
        // and prints the body. An ArgumentError ends here too, which means that a test expecting
        // "invalid_request" also proves that the arguments were decoded.
        if (a.kind != Answer::Kind::Refused) return "(not refused) " + a.body;
        return std::string(*json::parse(a.body)->get("code")->as_str());
    }

    // The Retail game folder that the game locator would find, with the creator add-on's capture.
    fs::path make_game(bool with_capture = true) {
        const fs::path folder = temp / "games" / "World of Warcraft" / "_retail_";
        veskarn_test::write_file(folder / ".flavor.info", "Product Flavor!STRING:0\nwow\n");
        fs::create_directories(folder / "Interface" / "AddOns");
        fs::create_directories(folder / "WTF" / "Account" / "ACCOUNT1" / "SavedVariables");
        if (with_capture) {
            veskarn_test::write_file(folder / "WTF" / "Account" / "ACCOUNT1" / "SavedVariables" / "VeskarnCreator.lua",
                                     fx::creator_file(fx::retail_capture()));
        }
        // The core finds the folder through this setting: `data` is also the folder given to
        // FolderPaths in start(), while ListLocator is created there without any folders.
        EXPECT_TRUE(veskarn_core::settings::remember_game_folder(data, game::RETAIL, folder));
        return folder;
    }

    // Tests read and write this file directly to set up or check what the commands load and save.
    fs::path pack_path() const { return data / "packs" / "retail.json"; }

    // Saves the pack the capture gives as the creator's saved pack.
    Pack save_first() {
        // Dated one minute before the test clock's start, so a pack saved later by a command has a
        // different creation time.
        Pack p = Pack::after(fx::retail_expected(), veskarn_test::kTestNow - 60'000, {});
        EXPECT_TRUE(p.save(pack_path()));
        return p;
    }

    // A release document signed by the test's release key.
    veskarn_core::publishing::Signed release_of(const Pack& p) const {
        json::Object doc{{"purpose", "veskarn-ui/release/v1"},
                         {"environment", "production"},
                         {"keyId", releaser.entry.key_id},
                         {"schema", 1},
                         {"flavor", json::Object{{"id", "retail"}}},
                         {"pack", p.json_value(true)}};
        // The signature covers this exact text, and the same string is returned as the manifest.
        // Serialising the document a second time for sending could change bytes and break the
        // signature.
        const std::string text = json::canonical(json::Value(doc));
        return {text, releaser.entry.key_id, releaser.sign(text)};
    }

    // Plays the catalog. The order of the checks matters little for exact paths, but each prefix
    // check must not swallow a path that an exact check below it expects. The lock guards the
    // answer fields, since requests come from the program's worker side and not from the test
    // body.
    CatalogAnswer route(const SeenRequest& r) {
        std::lock_guard lock(mutex);
        if (r.path == "/v1/admin/releases/retail") {
            // An unset list stands for a catalog that is down. This differs from the default, a
            // list that is there but empty.
            if (!release_list) return {503, "", std::nullopt, std::nullopt};
            return {200, *release_list, std::nullopt, std::nullopt};
        }
        if (r.path.starts_with("/v1/admin/releases/retail/")) {
            // The prefix is 26 characters long, so "/v1/admin/releases/retail/4" leaves "4". A
            // number that is not in `released` gets a 404, which is what the publish of number 5
            // runs into when it needs release 4.
            const std::int64_t n = std::stoll(r.path.substr(26));
            auto it = released.find(n);
            if (it == released.end()) return {404, "", std::nullopt, std::nullopt};
            const auto s = release_of(it->second);
            json::Object body{{"manifest", s.manifest}, {"keyId", s.key_id}, {"signature", s.signature}};
            return {200, json::canonical(json::Value(body)), std::nullopt, std::nullopt};
        }
        // Answers with `assigned` whatever number the request asked for, so a test can tell
        // whether the program takes over the catalog's number or keeps its own.
        if (r.path == "/v1/admin/publish/retail/pack") return {201, R"({"number":)" + std::to_string(assigned) + "}",
                                                               std::nullopt, std::nullopt};
        if (r.path == "/v1/admin/channels/retail/stable") return {200, "{}", std::nullopt, std::nullopt};
        if (r.path == "/v1/curseforge/fingerprints") {
            if (!fingerprints_answer) return {502, "", std::nullopt, std::nullopt};
            return {200, *fingerprints_answer, std::nullopt, std::nullopt};
        }
        // Both names are returned whichever ids the query lists, so the order of the ids in the
        // query does not matter here.
        if (r.path.starts_with("/v1/curseforge/names?")) {
            return {200, R"({"names":{"61284":"Details! Damage Meter","100547":"Plater Nameplates"}})", std::nullopt,
                    std::nullopt};
        }
        if (r.path == "/v1/curseforge/link/retail?folder=BigWigs&slug=big-wigs")
            return {200, R"({"project":2382})", std::nullopt, std::nullopt};
        // This 404 carries an error word, which the program passes on as the refusal code. The 404
        // at the end has an empty body and comes out as curseforge_unreachable, so the two must
        // stay different.
        if (r.path.starts_with("/v1/curseforge/link/retail?folder=BigWigs&project=1"))
            return {404, R"({"error":"link_not_found"})", std::nullopt, std::nullopt};
        return {404, "", std::nullopt, std::nullopt};
    }

    // Account requests are left out because signing in makes them. An empty result therefore means
    // that the commands themselves asked the catalog for nothing.
    std::vector<SeenRequest> requests() { return catalog->seen_except_account(); }

    // Must stay above `data`, whose initialiser uses it: members are initialised in the order of
    // their declaration.
    veskarn_test::TempDir temp;
    fs::path data = temp / "data";
    std::shared_ptr<veskarn_test::FakeCatalog> catalog = std::make_shared<veskarn_test::FakeCatalog>();
    veskarn_test::Signer releaser{"release"};
    Clock* clock = nullptr;
    std::shared_ptr<veskarn_ui::Core> core;
    std::unique_ptr<veskarn_ui::WorkerPool> pool;
    std::unique_ptr<veskarn_ui::Invoker> invoker;

    std::mutex mutex;
    std::optional<std::string> release_list = R"({"releases":[]})";
    std::map<std::int64_t, Pack> released;
    std::int64_t assigned = 1;
    // Unset makes the fingerprint look-up fail with 502. The text depends on the files of the
    // test's add-ons, so it is set from matches_of() once they are written.
    std::optional<std::string> fingerprints_answer;
};

// The game folder and its capture exist, and all the arguments decode, so nothing but the access
// check can explain the same code for all commands. A command that looked at the game or the saved
// pack first would answer differently, for example with publish_refused for the missing pack.
TEST_F(CreatorCommands, OnlyAnAdminGetsAnyWork) {
    for (const std::optional<std::string>& account : {std::optional<std::string>(veskarn_test::kSupporterAccount),
                                                      std::optional<std::string>()}) {
        SCOPED_TRACE(account ? "supporter" : "signed out");
        // A fresh catalog for each account starts with no recorded requests, so the check at the
        // end of the round does not see those of the round before.
        catalog = std::make_shared<veskarn_test::FakeCatalog>();
        start(account);
        make_game();
        for (const auto& [name, args] : kEveryCommand) {
            EXPECT_EQ(code_of(call(name, args)), "no_access") << name;
        }
        EXPECT_TRUE(requests().empty()) << "no request before the gate";
        EXPECT_FALSE(fs::exists(pack_path()));
    }
}

TEST_F(CreatorCommands, RefusedBeforeAnyWork) {
    start();
    make_game();
    // A resolution the pack model does not know, checked after the gate and before any work.
    EXPECT_EQ(code_of(call("creator_profile_paste", kUnknownResolution)), "invalid_request");
    // Only a captured folder can be linked: refused before the link text is even read.
    EXPECT_EQ(code_of(call("creator_link", R"({"addon":"NotCaptured","link":"not a link"})")), "invalid_request");
    // The same bad link text with a captured add-on gives another code. Together with the case
    // above, this fixes the order: first the add-on, then the link.
    EXPECT_EQ(code_of(call("creator_link", R"({"addon":"Details","link":"not a link"})")), "link_input");
    EXPECT_TRUE(requests().empty());
    // An argument of the wrong type is an argument error, not a refusal.
    EXPECT_EQ(call("creator_save_pack", R"({"capture":"0"})").kind, Answer::Kind::ArgumentError);
}

// A missing game folder is a normal state for the two views, which answer Ok with found false, but
// a refusal for commands that need the folder. The expected text is compared as a whole, so the
// order of the keys counts too.
TEST_F(CreatorCommands, NoGameFolder) {
    start();
    const std::string none = R"({"found":false,"savedAt":null,"captures":[],"unchecked":false,"publish":null,)"
                             R"("pending":false,"unreadable":null})";
    EXPECT_EQ(call("creator_local"), Answer::ok(none));
    EXPECT_EQ(call("creator_state"), Answer::ok(none));
    EXPECT_EQ(code_of(call("creator_save_pack", R"({"capture":0})")), "game_not_found");
    EXPECT_EQ(code_of(call("creator_interface", kEveryCommand[9].second)), "game_not_found");
}

TEST_F(CreatorCommands, TheQuickViewUsesNoNetwork) {
    start();
    make_game();
    const Answer local = call("creator_local");
    ASSERT_EQ(local.kind, Answer::Kind::Ok) << local.body;
    auto v = *json::parse(local.body);
    EXPECT_EQ(v.get("found")->as_bool(), true);
    EXPECT_EQ(v.get("pending")->as_bool(), true);
    EXPECT_TRUE(v.get("publish")->is_null()) << "no kept release list";
    ASSERT_EQ(v.get("captures")->as_array()->size(), 1u);
    const auto& capture = (*v.get("captures")->as_array())[0];
    // The bytes c3 a9 are the UTF-8 form of é, so the name has to pass from the Lua file to the
    // JSON answer unchanged. The escape ends before the "s", which is no hex digit.
    EXPECT_EQ(capture.get("character")->as_str(), "V\xc3\xa9skarn");
    EXPECT_EQ(capture.get("capturedAt")->as_safe_integer(), 1765432100000);
    EXPECT_TRUE(capture.get("content")->is_null());
    EXPECT_EQ(capture.get("changes")->get("first")->as_bool(), true) << "no saved pack";
    EXPECT_TRUE(requests().empty());

    // With a saved pack of the same capture, nothing changes.
    save_first();
    // Assigning to `v` replaces the tree that `capture` above refers into, so `capture` must not
    // be used from here on and the changes are looked up again.
    v = *json::parse(call("creator_local").body);
    const auto& changes = *(*v.get("captures")->as_array())[0].get("changes");
    EXPECT_EQ(changes.get("first")->as_bool(), false);
    EXPECT_EQ(changes.get("addonsAdded")->as_array()->size(), 0u);
    EXPECT_EQ(changes.get("profile")->as_bool(), false);
    EXPECT_NE(v.get("savedAt"), nullptr);
    EXPECT_TRUE(requests().empty());
}

TEST_F(CreatorCommands, ThePublishView) {
    // Releases 7 (beta), 6 (stable), 5 (been on stable, beta) and 4 (been on stable, no channel).
    auto list = veskarn_core::publishing::parse_releases(*json::parse(
        R"({"releases":[{"number":7,"channels":["beta"]},{"number":6,"channels":["stable"],"beenOnStable":true},)"
        R"({"number":5,"channels":["beta"],"beenOnStable":true},{"number":4,"channels":[],"beenOnStable":true}]})"));
    ASSERT_TRUE(list);
    const auto name = [](std::string_view f) { return std::string(f); };
    veskarn_ui::Writer w;
    creator::publish_view_of(*list, std::nullopt, std::nullopt, name).write(w);
    // 7 is the newest, so the next number is 8. Stable is 6 and beta is 7, the higher of the two
    // beta releases. The earlier list holds releases that have been on stable, without the current
    // one: 5 counts although it is on beta now, 4 counts although it is on no channel, and 7 is
    // left out because it has never been on stable.
    EXPECT_EQ(w.text(),
              R"({"savedAt":null,"content":null,"newest":{"number":7,"publishedAt":null},"next":8,"changes":null,)"
              R"("stable":{"number":6,"publishedAt":null},"beta":{"number":7,"publishedAt":null},)"
              R"("earlier":[{"number":5,"publishedAt":null},{"number":4,"publishedAt":null}],"unreachable":false})");

    veskarn_ui::Writer empty;
    creator::publish_view_of({}, std::nullopt, std::nullopt, name).write(empty);
    // With no releases the next number is 1. The unreachable view below says 0, so a catalog
    // without releases and one that gave no answer stay distinct even by this field.
    EXPECT_EQ(empty.text(), R"({"savedAt":null,"content":null,"newest":null,"next":1,"changes":null,"stable":null,)"
                            R"("beta":null,"earlier":[],"unreachable":false})");
    veskarn_ui::Writer unreachable;
    creator::PublishView::unreachable_view().write(unreachable);
    EXPECT_EQ(unreachable.text(), R"({"savedAt":null,"content":null,"newest":null,"next":0,"changes":null,)"
                                  R"("stable":null,"beta":null,"earlier":[],"unreachable":true})");
}

TEST(CreatorPublish, NothingLeavesThatAClientWouldRefuse) {
    Pack good = Pack::after(fx::retail_expected(), veskarn_test::kTestNow, {});
    EXPECT_TRUE(creator::readable(good));
    // A profile whose folder no add-on holds is written under its folder's name, which the
    // reader refuses.
    Pack orphan = good;
    orphan.profiles[0].folder = "Gone";
    // The id is computed again after the change, so an id that no longer fits the content cannot
    // be the cause of the refusal.
    orphan.id = orphan.content_id();
    EXPECT_EQ(creator::readable(orphan).error().code, "publish_refused");
    Pack large = good;
    // This one field already takes the full allowed size, so the document around it goes over the
    // limit. The text is no valid date either, yet the answer must name the size.
    large.created_at = std::string(pk::max_document_bytes, 'x');
    large.id = large.content_id();
    EXPECT_EQ(creator::readable(large).error().code, "release_too_large");
}

TEST_F(CreatorCommands, PublishSendsTheSavedPackAndMovesTheChannel) {
    start();
    make_game();
    EXPECT_EQ(code_of(call("creator_publish", R"({"number":1})")), "publish_refused") << "no saved pack";
    const Pack saved = save_first();

    // Number 5 needs release 4 first: the catalog has none, so nothing is published.
    EXPECT_EQ(code_of(call("creator_publish", R"({"number":5})")), "catalog_unreachable");
    // The refusal alone would not show that nothing was sent, so the recorded paths are searched
    // for a publish request.
    for (const auto& r : requests()) EXPECT_NE(r.path, "/v1/admin/publish/retail/pack");

    // The request asks for 1 and the catalog answers 9, so the 9 expected below can only come from
    // the catalog.
    assigned = 9;
    const Answer published = call("creator_publish", R"({"number":1})");
    ASSERT_EQ(published.kind, Answer::Kind::Ok) << published.body;
    auto v = *json::parse(published.body);
    EXPECT_EQ(v.get("number")->as_safe_integer(), 9) << "the catalog's number";
    EXPECT_EQ(v.get("publishedAt")->as_safe_integer(), veskarn_test::kTestNow);
    EXPECT_EQ(v.get("changes")->get("first")->as_bool(), true);
    // After a publish or a channel move the release facts are refreshed from the catalog, so
    // only the admin requests are looked at here.
    const auto admin = [&] {
        std::vector<std::decay_t<decltype(requests().front())>> kept;
        for (const auto& r : requests())
            if (r.path.starts_with("/v1/admin/")) kept.push_back(r);
        return kept;
    };
    // Copies the request, because admin() returns a new vector that is gone at the end of this
    // statement.
    const auto sent = admin().back();
    EXPECT_EQ(sent.path, "/v1/admin/publish/retail/pack");
    // The body must hold the saved pack exactly as to_json() writes it; any edit or reordering on
    // the way to the catalog fails here.
    EXPECT_EQ(sent.body, R"({"number":1,"pack":)" + saved.to_json() + "}");

    // The published pack is kept under the catalog's number: a publish of 10 compares with it
    // without asking the catalog for release 9.
    const auto before = admin().size();
    assigned = 10;
    v = *json::parse(call("creator_publish", R"({"number":10})").body);
    EXPECT_EQ(v.get("changes")->get("first")->as_bool(), false);
    EXPECT_EQ(v.get("changes")->get("profile")->as_bool(), false);
    // One more admin request is the publish itself. A second one would mean that release 9 was
    // fetched instead of taken from the kept copy.
    EXPECT_EQ(admin().size(), before + 1);

    EXPECT_EQ(call("creator_make_stable", R"({"release":10})"), Answer::ok("null"));
    EXPECT_EQ(admin().back().path, "/v1/admin/channels/retail/stable");
    EXPECT_EQ(admin().back().body, R"({"release":10})");
}

TEST_F(CreatorCommands, EditsOfTheSavedPack) {
    start();
    // Without a capture file no position holds a capture, so the edits below (they use position 3)
    // fall back to the saved pack. That is why they work without the release list.
    make_game(false);
    // No capture at the position and no saved pack.
    EXPECT_EQ(code_of(call("creator_interface", kEveryCommand[9].second)), "no_capture");
    const Pack saved = save_first();
    // Keeps the exact bytes, so a refused edit that rewrote the file with equal content but a new
    // date would still be noticed.
    const std::string before = veskarn_test::read_file(pack_path());

    struct Case {
        std::string name;
        std::string command;
        std::string args;
    };
    // Each row has one fault in otherwise usable arguments. The 201-character name is one over the
    // limit, and the 200-character name further down is the longest taken. The last two rows show
    // that captured profiles can be neither replaced nor removed by hand; only pasted ones can.
    const std::vector<Case> refused = {
        {"an add-on the pack does not hold", "creator_interface", R"({"capture":3,"addon":"Nope","on":true})"},
        {"a name of 201 characters", "creator_profile_paste",
         R"({"capture":3,"addon":"Details","replacing":null,"name":")" + std::string(201, 'n') +
             R"(","import":"I","resolution":null})"},
        {"a name of blanks", "creator_profile_paste",
         R"({"capture":3,"addon":"Details","replacing":null,"name":"   ","import":"I","resolution":null})"},
        {"an empty import", "creator_profile_paste",
         R"({"capture":3,"addon":"Details","replacing":null,"name":"N","import":"  ","resolution":null})"},
        {"replacing a captured profile", "creator_profile_paste",
         R"({"capture":3,"addon":"Details","replacing":")" + saved.profiles[0].id +
             R"(","name":"N","import":"I","resolution":null})"},
        {"removing a captured profile", "creator_profile_remove",
         R"({"capture":3,"profile":")" + saved.profiles[0].id + R"("})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of(call(c.command, c.args)), "invalid_request");
        EXPECT_EQ(veskarn_test::read_file(pack_path()), before) << "the saved pack stays";
    }

    // Moving the clock shows that an edit writes its own time into the pack and does not keep that
    // of the first save.
    clock->now = veskarn_test::kTestNow + 5'000;
    EXPECT_EQ(call("creator_interface", R"({"capture":3,"addon":"Details","on":true})"), Answer::ok("null"));
    auto edited = Pack::load(pack_path());
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->version, 13);
    EXPECT_EQ(edited->created_at, veskarn_core::time::format_utc(veskarn_test::kTestNow + 5'000));
    EXPECT_TRUE(edited->addon_of("Details")->interface);

    // A name with blanks around it is stored without them; a 200-character name is taken.
    EXPECT_EQ(call("creator_profile_paste",
                   R"({"capture":3,"addon":"Details","replacing":null,"name":"  Mine \u00a0","import":" I1 ",)"
                   R"("resolution":"1080p"})"),
              Answer::ok("null"));
    edited = Pack::load(pack_path());
    // A copy and not a reference, because `edited` is loaded again below while the id is still
    // needed.
    const pk::Profile pasted = edited->profiles.back();
    ASSERT_TRUE(pasted.pasted_at);
    EXPECT_EQ(pasted.source, "Mine");
    EXPECT_EQ(pasted.import, "I1");
    EXPECT_EQ(pasted.resolution, pk::Resolution::P1080);
    EXPECT_EQ(call("creator_profile_paste", R"({"capture":3,"addon":"Details","replacing":")" + pasted.id +
                                                R"(","name":")" + std::string(200, 'n') +
                                                R"(","import":"I2","resolution":null})"),
              Answer::ok("null"));
    edited = Pack::load(pack_path());
    EXPECT_EQ(edited->profiles.back().id, pasted.id) << "replacing keeps the id";
    EXPECT_EQ(edited->profiles.back().import, "I2");
    EXPECT_EQ(call("creator_profile_remove", R"({"capture":3,"profile":")" + pasted.id + R"("})"), Answer::ok("null"));
    // Back to the starting count: the paste added one profile, the replacement added none and the
    // removal took one away.
    EXPECT_EQ(Pack::load(pack_path())->profiles.size(), saved.profiles.size());
    EXPECT_TRUE(requests().empty()) << "editing the saved pack needs no catalog";
}

TEST_F(CreatorCommands, SavingACaptureNeedsTheCatalog) {
    start();
    make_game();
    // The game file holds one capture, at position 0, so position 1 is empty. The release list is
    // still available here, so the code cannot come from the catalog.
    EXPECT_EQ(code_of(call("creator_save_pack", R"({"capture":1})")), "no_capture");
    release_list.reset();
    EXPECT_EQ(code_of(call("creator_save_pack", R"({"capture":0})")), "catalog_unreachable");
    EXPECT_FALSE(fs::exists(pack_path()));
    // With a capture at the position, an edit builds the working pack from it and needs the
    // release list as well, even when a saved pack exists.
    save_first();
    const std::string before = veskarn_test::read_file(pack_path());
    // The same command succeeds without a catalog when there is no capture at the position. Here
    // position 0 holds one, so the path through the release list is taken and the saved pack is
    // not used as a way out.
    EXPECT_EQ(code_of(call("creator_interface", kEveryCommand[9].second)), "catalog_unreachable");
    EXPECT_EQ(veskarn_test::read_file(pack_path()), before);
}

// Two add-ons in the AddOns folder that the catalog recognises by their fingerprints.
void add_installed(const fs::path& game_folder) {
    const fs::path addons = game_folder / "Interface" / "AddOns";
    veskarn_test::write_file(addons / "Details" / "Details.toc", "## Title: Details\nDetails.lua\n");
    veskarn_test::write_file(addons / "Details" / "Details.lua", "print('details')\n");
    veskarn_test::write_file(addons / "Plater" / "Plater.toc", "## Title: Plater\nPlater.lua\n");
    veskarn_test::write_file(addons / "Plater" / "Plater.lua", "print('plater')\n");
}

// Call this after add_installed(), since the fingerprints are computed from the files on disk.
// Each fingerprint becomes a key of "matches", and its value names the folder, project and file.
// Changing the add-on files afterwards would leave these keys without a match.
std::string matches_of(const fs::path& game_folder) {
    const fs::path addons = game_folder / "Interface" / "AddOns";
    const auto details = veskarn_core::curseforge::folder_fingerprint(addons, "Details");
    const auto plater = veskarn_core::curseforge::folder_fingerprint(addons, "Plater");
    EXPECT_TRUE(details && plater);
    return R"({"matches":{")" + std::to_string(*details) + R"(":[{"folders":["Details"],"project":61284,"file":11}],")" +
           std::to_string(*plater) + R"(":[{"folders":["Plater"],"project":100547,"file":22}]}})";
}

// The reference points into `view`, so the caller has to keep the view in a variable and must not
// reassign it while using the capture.
const json::Value& first_capture(const json::Value& view) { return (*view.get("captures")->as_array())[0]; }

std::vector<std::string> keys_of(const json::Value& named) {
    std::vector<std::string> out;
    for (const auto& n : *named.as_array()) out.emplace_back(*n.get("key")->as_str());
    return out;
}

// One story in stages that build on each other: a failed look-up, a save, the full view, the quick
// view, then a settled conflict and new links. Later stages rely on files and settings left by
// earlier ones, so the order cannot be changed freely.
TEST_F(CreatorCommands, SaveStateLinksAndConflicts) {
    start();
    const fs::path folder = make_game();
    add_installed(folder);
    // The creator linked WeakAuras by hand, and Plater to a project the finder disagrees with.
    ASSERT_TRUE(veskarn_core::settings::remember_link(data, game::RETAIL, "WeakAuras", pk::Link{"WeakAuras", 65387, {}}));
    ASSERT_TRUE(veskarn_core::settings::remember_link(data, game::RETAIL, "Plater", pk::Link{"Plater", 999, {}}));

    // The catalog's fingerprint look-up fails: the capture is shown unchecked, from itself alone.
    auto state = *json::parse(call("creator_state").body);
    EXPECT_EQ(state.get("unchecked")->as_bool(), true);
    EXPECT_TRUE(first_capture(state).get("content")->is_null());
    // The view can do without the look-up, but saving cannot: the pack would be stored without the
    // projects the look-up should find.
    EXPECT_EQ(code_of(call("creator_save_pack", R"({"capture":0})")), "curseforge_unreachable");
    EXPECT_FALSE(fs::exists(pack_path()));

    fingerprints_answer = matches_of(folder);
    clock->now += 60'000;   // past the pause after a failed look-up
    const Answer saved = call("creator_save_pack", R"({"capture":0})");
    ASSERT_EQ(saved.kind, Answer::Kind::Ok) << saved.body;
    auto view = *json::parse(saved.body);
    // The saved time has whole seconds, so the integer division drops the milliseconds: 5999 would
    // become 5000.
    EXPECT_EQ(view.get("savedAt")->as_safe_integer(), clock->now / 1000 * 1000);
    EXPECT_EQ(view.get("changes")->get("first")->as_bool(), true);
    // Add-ons without a project, less those no source was found for: none is left.
    EXPECT_EQ(view.get("changes")->get("manual")->as_array()->size(), 0u);

    auto pack = Pack::load(pack_path());
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->addon_of("Details")->project, 61284);
    EXPECT_EQ(pack->addon_of("Details")->title, "Details! Damage Meter") << "the CurseForge name wins";
    // The finder reports 100547 for Plater, while the remembered link says 999.
    EXPECT_EQ(pack->addon_of("Plater")->project, 999) << "a link wins over the finder";
    EXPECT_EQ(pack->addon_of("WeakAuras")->project, 65387);
    EXPECT_FALSE(pack->addon_of("BigWigs")->project);

    state = *json::parse(call("creator_state").body);
    EXPECT_EQ(state.get("unchecked")->as_bool(), false);
    EXPECT_EQ(state.get("pending")->as_bool(), false);
    const auto& capture = first_capture(state);
    // The capture lists the program's own data add-on, which the pack keeps but nobody links.
    EXPECT_TRUE(pack->addon_of("VeskarnUI_Data"));
    EXPECT_EQ(keys_of(*capture.get("unidentified")), (std::vector<std::string>{"BigWigs", "My Tweaks!", "OrvenUI"}));
    // The number is a valid link text, so the refusal is about the add-on: it is in the pack but
    // not open to linking.
    EXPECT_EQ(code_of(call("creator_link", R"({"addon":"VeskarnUI_Data","link":"2382"})")), "invalid_request");
    // WeakAuras is linked by hand too, but the look-up returned no project for it, so there is
    // nothing to disagree with.
    EXPECT_EQ(keys_of(*capture.get("conflicts")), (std::vector<std::string>{"Plater"}));
    EXPECT_EQ(capture.get("changes")->get("first")->as_bool(), false);
    ASSERT_TRUE(capture.get("content")->is_object());
    EXPECT_EQ(state.get("publish")->get("next")->as_safe_integer(), 1);
    EXPECT_EQ(state.get("publish")->get("unreachable")->as_bool(), false);
    // The release list was kept for the quick view.
    EXPECT_TRUE(fs::exists(data / "published" / "retail.json"));
    auto local = *json::parse(call("creator_local").body);
    EXPECT_TRUE(local.get("publish")->is_object());
    // The quick view had null content before any look-up. After creator_state has run it can show
    // the content as well.
    EXPECT_TRUE(first_capture(local).get("content")->is_object());

    // Keeping the link over the found project ends the conflict; the link stays.
    EXPECT_EQ(call("creator_conflict", R"({"addon":"Plater","keepLink":true})"), Answer::ok("null"));
    auto links = veskarn_core::settings::curseforge_links(data, game::RETAIL);
    // The third value records the found project that the creator turned down, 100547. This is how
    // the next view knows that the disagreement is settled.
    EXPECT_NE(std::find(links.begin(), links.end(), pk::Link{"Plater", 999, 100547}), links.end());
    state = *json::parse(call("creator_state").body);
    EXPECT_TRUE(first_capture(state).get("conflicts")->as_array()->empty());
    EXPECT_EQ(code_of(call("creator_conflict", R"({"addon":"Plater","keepLink":false})")), "invalid_request")
        << "no longer in conflict";

    // A link by the project's address; the catalog's refusal words pass through.
    EXPECT_EQ(call("creator_link", R"({"addon":"BigWigs","link":"https://www.curseforge.com/wow/addons/big-wigs"})"),
              Answer::ok("null"));
    links = veskarn_core::settings::curseforge_links(data, game::RETAIL);
    // The catalog turned the address's last part, big-wigs, into project 2382. No third value is
    // stored, as no found project was turned down.
    EXPECT_NE(std::find(links.begin(), links.end(), pk::Link{"BigWigs", 2382, std::nullopt}), links.end());
    EXPECT_EQ(code_of(call("creator_link", R"({"addon":"BigWigs","link":"1"})")), "link_not_found");
    // Project 2 matches no answer in route() and gets the 404 with an empty body. Without an error
    // word to pass on, the program reports the service as unreachable.
    EXPECT_EQ(code_of(call("creator_link", R"({"addon":"BigWigs","link":"2"})")), "curseforge_unreachable");
}

}  // namespace
