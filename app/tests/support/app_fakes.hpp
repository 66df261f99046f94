#pragma once

// Stand-ins for the services Core is built from, recording what the commands asked of them, and a
// Core built over a temporary data folder with a synchronous way to call a command.

#include "commands.hpp"
#include "linux_parts.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veskarn_app_test {

class RecordingShell final : public veskarn_ui::NamedActsShell {
public:
    std::optional<bool> is_maximised() override;
    void exit(int code) override;
    veskarn_ui::Picked pick_folder(std::string_view title) override;

    std::vector<std::string> acts();
    std::vector<int> exits();
    // The exits once there is one, for an exit asked from another thread; none (and a failure
    // saying how long it waited) when none came within a bound generous for a busy machine.
    std::vector<int> exits_once_asked();

    std::mutex mutex;
    std::optional<bool> maximised = false;  // nothing: the shell cannot say
    bool deliver = true;                    // false: every window message fails
    bool tray = true;                       // false: no tray host shows the icon
    bool has_tray() override { return tray; }
    veskarn_ui::Picked picked;

private:
    bool act(std::string_view what) override;
    std::vector<std::string> acts_;
    std::vector<int> exits_;
    std::condition_variable exited_;
};

class RecordingOpener final : public veskarn_core::platform::LinkOpener {
public:
    std::expected<void, veskarn_core::platform::PlatformError> open(std::string_view link) const override;
    std::expected<void, veskarn_core::platform::PlatformError> show_folder(const std::filesystem::path& folder) const override;
    void open_then(std::string_view link, Told told) const override;
    std::vector<std::string> seen() const;
    bool fail = false;
    // When set, every opening waits for it (a hand-over tells its outcome once it is set), as a
    // desktop handler watched for its exit does.
    std::shared_future<void> hold;

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> seen_;
};

class ListLocator final : public veskarn_core::platform::WowLocator {
public:
    std::vector<std::filesystem::path> scan_roots() const override { return scan; }
    std::vector<std::filesystem::path> suggest_roots() const override { return suggest; }
    std::vector<std::filesystem::path> scan;
    std::vector<std::filesystem::path> suggest;
};

class FakeProcesses final : public veskarn_core::platform::WowProcesses {
public:
    std::expected<bool, veskarn_core::platform::PlatformError> running_from(const std::filesystem::path& folder) const override;
    std::set<std::filesystem::path> running;
    bool fail = false;
};

class FixedClock final : public veskarn_core::session::Clock {
public:
    std::int64_t now_ms() const override { return now.load(); }
    std::atomic<std::int64_t> now{1'765'000'000'000};
};

// Refuses every request, counting them: what a command asked of the network.
class CountingTransport final : public veskarn_core::net::Transport {
public:
    std::expected<veskarn_core::net::Answer, veskarn_core::net::NetError> send(const veskarn_core::net::Request&) override;
    std::expected<veskarn_core::net::Answer, veskarn_core::net::NetError> download(const veskarn_core::net::Request&,
                                                                                   veskarn_core::net::Sink&) override;
    std::expected<veskarn_core::net::Answer, veskarn_core::net::NetError> upload(const veskarn_core::net::Request&,
                                                                                 std::span<const std::uint8_t>) override;
    std::atomic<int> requests{0};
};

// What every test Core is assembled with: example addresses in the local environment, version
// 1.5.0; the parts a test does not replace are the program's own (linux_parts::fill).
veskarn_ui::linux_parts::Setup test_setup();

// A Core over a temporary data folder (or none) with the fakes above, the full command table and a
// pool; `call` waits for the answer.
class TestCore {
public:
    struct Options {
        bool data_folder = true;
        std::function<void(veskarn_ui::Table&)> extra_rows;
    };
    // The program's own opener (the desktop's handlers) in place of the recording one, with the
    // site address given (a local build's loopback site) in place of https://site.example.
    struct DesktopOpener {
        std::optional<std::string> site;
    };
    TestCore() : TestCore(Options{}) {}
    explicit TestCore(Options options, std::optional<DesktopOpener> desktop = std::nullopt);
    ~TestCore();

    veskarn_ui::Answer call(std::string_view name, std::string_view args_json = "{}");
    // Sends the call and gives a way to wait for its answer.
    std::shared_future<veskarn_ui::Answer> send(std::string_view name, std::string_view args_json = "{}");
    bool handled(std::string_view name);

    veskarn_ui::Core& core() { return *core_; }
    const std::filesystem::path& data() const { return data_; }
    const std::filesystem::path& root() const { return root_; }

    // A game folder under the root: `.flavor.info` for the product code, and "WTF" when played.
    std::filesystem::path make_game(std::string_view name, std::string_view product, bool played = true);
    // An account folder with key bindings and options files.
    void make_account(const std::filesystem::path& game, std::string_view account, std::string_view binds,
                      std::string_view options);

    std::shared_ptr<RecordingShell> shell;
    RecordingOpener* opener = nullptr;  // none with the desktop's opener
    ListLocator* locator = nullptr;
    FakeProcesses* processes = nullptr;
    FixedClock* clock = nullptr;
    CountingTransport* transport = nullptr;

private:
    veskarn_test::TempDir temp_;
    std::filesystem::path data_;
    std::filesystem::path root_;
    std::shared_ptr<veskarn_ui::Core> core_;
    std::unique_ptr<veskarn_ui::WorkerPool> pool_;
    std::unique_ptr<veskarn_ui::Invoker> invoker_;
};

}  // namespace veskarn_app_test

namespace veskarn_ui {
// Answers read as their kind and body in test failures.
inline void PrintTo(const Answer& a, std::ostream* os) {
    static const char* const kinds[] = {"ok", "refused", "argument error"};
    *os << kinds[static_cast<int>(a.kind)] << ' ' << a.body;
}
}  // namespace veskarn_ui
