/*
 * Fakes that note what Core's commands ask of the desktop, the network and the process list, and a
 * real Core assembled over them in a temporary folder. A test calls a command by name. The invoker
 * hands it on with a promise, and the answer comes back through a future, so a test can block on
 * it or go on while it is pending. The shell and the opener guard their records with a mutex,
 * since commands may reach them from other threads. TestCore gives most fakes away to Core and
 * keeps raw pointers to them, which are good only while Core lives.
 */
#include "support/app_fakes.hpp"

#include "services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace veskarn_app_test {

namespace fs = std::filesystem;
namespace core = veskarn_core;
using core::platform::PlatformError;

bool RecordingShell::act(std::string_view what) {
    std::lock_guard lock(mutex);
    acts_.emplace_back(what);
    // The act is recorded before this check, so a test still sees what was asked when delivery is
    // set to fail.
    if (!deliver) return false;
    // `maximised` is an optional, so this tests that the shell can tell its state, not that the
    // state is true. With false, "maximise" makes it true; with no value it stays without one.
    if (maximised && what == "maximise") maximised = true;
    if (maximised && what == "unmaximise") maximised = false;
    return true;
}

std::optional<bool> RecordingShell::is_maximised() {
    std::lock_guard lock(mutex);
    return maximised;
}

void RecordingShell::exit(int code) {
    {
        std::lock_guard lock(mutex);
        exits_.push_back(code);
    }
    // The code was stored under the lock, so a woken waiter finds it. Notifying after the unlock
    // spares that waiter from blocking on the mutex at once.
    exited_.notify_all();
}

veskarn_ui::Picked RecordingShell::pick_folder(std::string_view) {
    std::lock_guard lock(mutex);
    return picked;
}

std::vector<std::string> RecordingShell::acts() {
    std::lock_guard lock(mutex);
    return acts_;
}

std::vector<int> RecordingShell::exits() {
    std::lock_guard lock(mutex);
    return exits_;
}

std::vector<int> RecordingShell::exits_once_asked() {
    constexpr auto bound = std::chrono::minutes(2);
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping and after each wake, so an exit asked before this
    // call returns at once and a spurious wake does not end the wait.
    if (!exited_.wait_for(lock, bound, [&] { return !exits_.empty(); }))
        ADD_FAILURE() << "no exit asked of the shell within " << bound.count() << " min";
    return exits_;
}

std::expected<void, PlatformError> RecordingOpener::open(std::string_view link) const {
    // The wait comes before the lock, so `seen` can still be read while an opening is held. The
    // link is therefore listed only once `hold` is set, unlike in `open_then`, which lists it
    // straight away.
    if (hold.valid()) hold.wait();
    std::lock_guard lock(mutex_);
    seen_.emplace_back(link);
    if (fail) return std::unexpected(PlatformError::failed(core::platform::texts::browser));
    return {};
}

void RecordingOpener::open_then(std::string_view link, Told told) const {
    Outcome outcome;
    {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(link);
        // The outcome is settled now: changing `fail` while the verdict is held does not alter it.
        if (fail) outcome = std::unexpected(PlatformError::failed(core::platform::texts::browser));
    }
    // With no `hold`, `told` runs on the caller's thread before this returns. It is called after
    // the lock is released, so it may use the opener itself.
    if (!hold.valid()) return told(outcome);
    // The verdict comes later, from a thread of the opener's own, as the desktop's watcher tells it.
    std::thread([held = hold, told = std::move(told), outcome] {
        // The thread works on its own copies and touches no member, so it does not depend on the
        // opener outliving it.
        held.wait();
        told(outcome);
    }).detach();
}

std::expected<void, PlatformError> RecordingOpener::show_folder(const fs::path& folder) const {
    std::lock_guard lock(mutex_);
    // The prefix tells folders from links in the one shared list: /tmp/a is seen as
    // "folder:/tmp/a". This call does not wait for `hold`.
    seen_.push_back("folder:" + folder.string());
    if (fail) return std::unexpected(PlatformError::failed(core::platform::texts::file_browser));
    return {};
}

std::vector<std::string> RecordingOpener::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::expected<bool, PlatformError> FakeProcesses::running_from(const fs::path& folder) const {
    if (fail) return std::unexpected(PlatformError::failed("the process list"));
    // Matches the exact path only: a folder inside or above a listed one does not count as
    // running.
    return running.contains(folder);
}

std::expected<core::net::Answer, core::net::NetError> CountingTransport::send(const core::net::Request&) {
    // Counted before the refusal, so a test can tell a command that tried the network from one
    // that did not.
    ++requests;
    return std::unexpected(core::net::NetError::Failed);
}

std::expected<core::net::Answer, core::net::NetError> CountingTransport::download(const core::net::Request&,
                                                                                  core::net::Sink&) {
    ++requests;
    return std::unexpected(core::net::NetError::Failed);
}

std::expected<core::net::Answer, core::net::NetError> CountingTransport::upload(const core::net::Request&,
                                                                                std::span<const std::uint8_t>) {
    ++requests;
    return std::unexpected(core::net::NetError::Failed);
}

veskarn_ui::linux_parts::Setup test_setup() {
    veskarn_ui::linux_parts::Setup s;
    s.keys.environment = core::addresses::Environment::Local;
    s.addresses.site = "https://site.example";
    s.addresses.client_id = "test-client";
    s.addresses.catalog = "https://catalog.example";
    s.addresses.environment = core::addresses::Environment::Local;
    s.version = "1.5.0";
    s.free_site = "https://free.example/";
    return s;
}

// `data_` and `root_` are built from `temp_`, which has to stay declared before them. The parts
// set below are in place before `fill` is called, and Core takes them all at the end.
TestCore::TestCore(Options options, std::optional<DesktopOpener> desktop) : data_(temp_ / "data"), root_(temp_ / "games") {
    fs::create_directories(data_);
    fs::create_directories(root_);
    veskarn_ui::CoreParts parts;
    auto t = std::make_unique<CountingTransport>();
    // The pointer is taken before the move, as the unique_ptr is empty afterwards. The clock,
    // locator, processes and opener follow the same pattern.
    transport = t.get();
    parts.transport = std::move(t);
    parts.credentials = std::make_unique<veskarn_ui::services::MemoryCredentials>();
    auto c = std::make_unique<FixedClock>();
    clock = c.get();
    parts.clock = std::move(c);
    // Without a data folder the paths are given no value, though the directory itself still exists
    // under `temp_`.
    parts.app_paths = std::make_unique<veskarn_ui::services::FolderPaths>(
        options.data_folder ? std::optional<fs::path>(data_) : std::nullopt);
    auto l = std::make_unique<ListLocator>();
    l->suggest = {root_};
    l->scan = {root_};
    locator = l.get();
    parts.locator = std::move(l);
    auto p = std::make_unique<FakeProcesses>();
    processes = p.get();
    parts.processes = std::move(p);
    // With the desktop's opener asked for, `parts.opener` is left unset for `fill`, and `opener`
    // stays null, so tests must not use it then.
    if (!desktop) {
        auto o = std::make_unique<RecordingOpener>();
        opener = o.get();
        parts.opener = std::move(o);
    }
    // The shell is shared rather than handed over, so its records stay readable for as long as the
    // test holds it.
    shell = std::make_shared<RecordingShell>();
    parts.shell = shell;
    auto setup = test_setup();
    if (desktop && desktop->site) setup.addresses.site = *desktop->site;
    veskarn_ui::linux_parts::fill(parts, std::move(setup));
    core_ = veskarn_ui::Core::make(std::move(parts));
    pool_ = std::make_unique<veskarn_ui::WorkerPool>();
    veskarn_ui::Table table;
    if (options.extra_rows) options.extra_rows(table);
    veskarn_ui::register_all(table);
    invoker_ = std::make_unique<veskarn_ui::Invoker>(core_, std::move(table), *pool_);
}

TestCore::~TestCore() {
    // The invoker was built over `*pool_`, so it goes first. Core and then the temporary folder
    // follow as members, in reverse order of declaration.
    invoker_.reset();
    pool_.reset();
}

std::shared_future<veskarn_ui::Answer> TestCore::send(std::string_view name, std::string_view args_json) {
    // Shared with the resolve callback, so the promise outlives this function when the answer
    // comes later.
    auto promise = std::make_shared<std::promise<veskarn_ui::Answer>>();
    std::shared_future<veskarn_ui::Answer> answer = promise->get_future().share();
    veskarn_ui::Call call;
    call.name = std::string(name);
    auto parsed = core::json::parse(args_json);
    // Text that does not parse is still sent, as a JSON string, so a test can see how a command
    // answers arguments of the wrong kind.
    call.args = parsed ? std::move(*parsed) : core::json::Value("not json");
    call.resolve = [promise](veskarn_ui::Answer a) { promise->set_value(std::move(a)); };
    // Without this a call nobody handles would leave `call` waiting for ever. It relies on a false
    // return meaning that resolve was not called, since a promise set twice throws.
    if (!invoker_->on_invoke(std::move(call))) promise->set_value(veskarn_ui::Answer::argument_error("<not handled>"));
    return answer;
}

veskarn_ui::Answer TestCore::call(std::string_view name, std::string_view args_json) { return send(name, args_json).get(); }

bool TestCore::handled(std::string_view name) {
    veskarn_ui::Call call;
    call.name = std::string(name);
    call.args = core::json::Value(core::json::Object{});
    call.resolve = [](veskarn_ui::Answer) {};
    // This passes on a real call with an empty object as arguments and drops its answer, so asking
    // about a command may also run it.
    return invoker_->on_invoke(std::move(call));
}

fs::path TestCore::make_game(std::string_view name, std::string_view product, bool played) {
    const fs::path folder = root_ / name;
    // A header line, then the product code on a line of its own.
    veskarn_test::write_file(folder / ".flavor.info", "Product Flavor!STRING:0\n" + std::string(product) + "\n");
    if (played) fs::create_directories(folder / "WTF");
    return folder;
}

void TestCore::make_account(const fs::path& game, std::string_view account, std::string_view binds,
                            std::string_view options) {
    const fs::path folder = game / "WTF" / "Account" / account;
    // Creates the whole path, "WTF" included, so it also works on a game made with `played` false.
    fs::create_directories(folder / "Realm" / "Hero");
    // Empty text means no file at all, not an empty one.
    if (!binds.empty()) veskarn_test::write_file(folder / "bindings-cache.wtf", binds);
    if (!options.empty()) veskarn_test::write_file(folder / "config-cache.wtf", options);
}

}  // namespace veskarn_app_test
