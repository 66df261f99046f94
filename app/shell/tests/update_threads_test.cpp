// The update threads with a recording self-updater and durations of milliseconds: the install
// policy by window state, the watchdog, the wake-up channel and the badge.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core.hpp"
#include "linux_parts.hpp"
#include "net.hpp"
#include "services.hpp"
#include "settings.hpp"
#include "support/temp_dir.hpp"
#include "updates_self.hpp"

using namespace veskarn_ui;
using namespace std::chrono_literals;

namespace {

// Each check offers a ready update when `offer` is set; each install is recorded, with whether
// updatingSince was in the settings at that moment.
class Recording final : public updates::SelfUpdater {
public:
    explicit Recording(std::filesystem::path data) : data_(std::move(data)) {}
    std::atomic<bool> offer{false};
    std::atomic<int> checks{0};
    std::mutex mutex;
    std::vector<std::string> installs;

    std::atomic<bool> hold{false};  // a check lasts while set
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};

    void check(Core& core) override {
        ++checks;
        const int now = ++running;
        for (int most = most_at_once; now > most && !most_at_once.compare_exchange_weak(most, now);) {
        }
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (offer) core.updates.ready.set(updates::ReadyUpdate{"0.1.74", {1, 2, 3}});
        --running;
    }
    void install_and_restart(Core&, updates::ReadyUpdate update) override {
        bool since = veskarn_core::settings::load(data_).updating_since.has_value();
        std::lock_guard lock(mutex);
        installs.push_back(update.version + (since ? " remembered" : ""));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return installs;
    }

private:
    std::filesystem::path data_;
};

struct Threads : ::testing::Test {
    veskarn_test::TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    Recording* updater = nullptr;
    std::shared_ptr<Core> core;
    // Shared with the threads, which outlive the test.
    struct Window {
        std::atomic<int> visible{1};  // 1 shown, 0 hidden, -1 the question fails
        std::mutex mutex;
        std::vector<bool> marks;
    };
    std::shared_ptr<Window> window = std::make_shared<Window>();

    void SetUp() override {
        std::filesystem::create_directories(data);
        // The program's own assembly, with the sign-in kept in memory and the data in the test's folder.
        CoreParts parts;
        parts.credentials = std::make_unique<services::MemoryCredentials>();
        parts.app_paths = std::make_unique<services::FolderPaths>(data);
        auto u = std::make_unique<Recording>(data);
        updater = u.get();
        parts.updater = std::move(u);
        linux_parts::Setup setup;
        setup.addresses.site = "https://site.veskarn.test";
        setup.version = "0.1.73";
        setup.user_agent = "test";
        linux_parts::fill(parts, std::move(setup));
        core = Core::make(std::move(parts));
    }

    void start(updates::ThreadTiming timing = {60'000ms, 60'000ms}, bool reopened = false) {
        updates::ThreadHooks hooks;
        hooks.visible = [w = window]() -> std::optional<std::optional<bool>> {
            int v = w->visible;
            if (v < 0) return std::nullopt;
            return std::optional<bool>(v == 1);
        };
        hooks.mark_update = [w = window](bool ready) {
            std::lock_guard lock(w->mutex);
            w->marks.push_back(ready);
        };
        updates::start(core, reopened, hooks, timing);
    }

    template <class F>
    bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (f()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return f();
    }
    // Starts the threads, lets the first pass end with nothing on offer, then offers an update
    // and asks for a check.
    void offer_after_the_first_pass() {
        start();
        ASSERT_TRUE(eventually([&] { return mark_count() >= 1; }));
        updater->offer = true;
        updates::check_now(*core);
    }

    std::size_t mark_count() {
        std::lock_guard lock(window->mutex);
        return window->marks.size();
    }
};

}  // namespace

TEST_F(Threads, TheFirstPassInstallsAReadyUpdateWithTheWindowShown) {
    updater->offer = true;
    start();
    ASSERT_TRUE(eventually([&] { return !updater->seen().empty(); }));
    EXPECT_EQ(updater->seen(), std::vector<std::string>{"0.1.74"}) << "shown: nothing remembered";
    EXPECT_TRUE(eventually([&] { return mark_count() >= 1; }));
    EXPECT_FALSE(core->updates.updating.get());
    // startedVersion is recorded after the first pass.
    EXPECT_TRUE(eventually([&] { return veskarn_core::settings::started(data) == "0.1.73"; }));
}

TEST_F(Threads, LaterPassesWithTheWindowShownOnlyMarkTheBadge) {
    offer_after_the_first_pass();
    ASSERT_TRUE(eventually([&] { return mark_count() >= 2; }));
    EXPECT_TRUE(updater->seen().empty());
    std::lock_guard lock(window->mutex);
    EXPECT_EQ(window->marks, (std::vector<bool>{false, true}));
    EXPECT_EQ(updates::view(*core).ready, "0.1.74");
}

TEST_F(Threads, HiddenWithAutomaticUpdatesInstallsAndRemembersTheStart) {
    ASSERT_TRUE(veskarn_core::settings::remember_app_auto_update(data, true));
    window->visible = 0;
    offer_after_the_first_pass();
    ASSERT_TRUE(eventually([&] { return !updater->seen().empty(); }));
    EXPECT_EQ(updater->seen(), std::vector<std::string>{"0.1.74 remembered"});
    // The install "failed" (the recorder returned): the remembered start is cleared again.
    EXPECT_TRUE(eventually([&] { return !veskarn_core::settings::load(data).updating_since; }));
}

TEST_F(Threads, HiddenWithoutAutomaticUpdatesWaitsAfterTheFirstPass) {
    window->visible = 0;
    offer_after_the_first_pass();
    ASSERT_TRUE(eventually([&] { return mark_count() >= 2; }));
    EXPECT_TRUE(updater->seen().empty());
}

TEST_F(Threads, APageThatNeverStartsIsStalledAndGetsTheUpdateAtOnce) {
    // Offered from the first check: a loaded machine may run the watchdog's check before the
    // test gets to set it, and the window, shown and not stalled, keeps the first offer waiting.
    updater->offer = true;
    start({50ms, 60'000ms});
    ASSERT_TRUE(eventually([&] { return mark_count() >= 1; }));
    ASSERT_TRUE(eventually([&] { return core->updates.stalled.get(); }));
    ASSERT_TRUE(eventually([&] { return !updater->seen().empty(); })) << "the watchdog asked for a check";
    // The page reports: the normal policy again.
    updates::window_started(*core);
    EXPECT_FALSE(core->updates.stalled.get());
}

TEST_F(Threads, APageThatStartsInTimeIsNotStalled) {
    updates::window_started(*core);
    start({30ms, 60'000ms});
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(core->updates.stalled.get());
    EXPECT_EQ(updater->checks, 1) << "no extra check";
}

TEST_F(Threads, TwoRequestsBeforeTheWaitMakeOnePass) {
    start();
    ASSERT_TRUE(eventually([&] { return mark_count() >= 1; }));
    ASSERT_TRUE(eventually([&] { return updater->checks == 1; }));
    std::this_thread::sleep_for(50ms);
    // Taken together under the flag: one more pass, not two.
    updates::check_now(*core);
    updates::check_now(*core);
    ASSERT_TRUE(eventually([&] { return mark_count() >= 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(updater->checks, 3);
    EXPECT_GE(updater->checks, 2);
}

TEST_F(Threads, TheFirstStartOfAVersionShowsUpdatingUntilTheFirstPass) {
    ASSERT_TRUE(veskarn_core::settings::remember_started(data, "0.1.72"));
    // A check that lasts until released, so the flag is seen while it runs (an instant one left
    // a moment between the flag's end and the version's record in which neither showed).
    updater->hold = true;
    start({60'000ms, 60'000ms});
    ASSERT_TRUE(eventually([&] { return updater->checks == 1; }));
    EXPECT_TRUE(core->updates.updating.get());
    EXPECT_EQ(veskarn_core::settings::started(data), "0.1.72");
    updater->hold = false;
    ASSERT_TRUE(eventually([&] { return veskarn_core::settings::started(data) == "0.1.73"; }));
    EXPECT_FALSE(core->updates.updating.get());
}

// 64 pages asking at once (check_for_updates, app_update_restart) download the update once: the
// callers that come while a check runs wait for it and share what it found.
TEST_F(Threads, CallersDuringACheckShareIt) {
    updater->offer = true;
    updater->hold = true;
    std::vector<std::thread> callers;
    callers.emplace_back([c = core] { updates::check(*c); });
    ASSERT_TRUE(eventually([&] { return updater->checks == 1; }));
    for (int i = 0; i < 63; ++i) callers.emplace_back([c = core] { updates::check(*c); });
    auto waiting = [&] {
        std::lock_guard lock(core->updates.flight.mutex);
        return core->updates.flight.waiting;
    };
    ASSERT_TRUE(eventually([&] { return waiting() == 63; }));
    updater->hold = false;
    for (auto& t : callers) t.join();
    EXPECT_EQ(updater->checks, 1);
    EXPECT_EQ(updater->most_at_once, 1);
    EXPECT_TRUE(core->updates.ready.get().has_value());
    // The next caller starts a check of its own.
    updates::check(*core);
    EXPECT_EQ(updater->checks, 2);
}
