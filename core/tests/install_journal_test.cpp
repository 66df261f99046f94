// A group install killed at every file-system step (a child process that _exits there), then the
// next install work on the game folder: AddOns, the backup slots and installed.json must agree,
// with the old add-on or with the new one, and no folder may be left only in a backup slot.

#include "addons.hpp"
#include "curseforge.hpp"
#include "fsx.hpp"
#include "install.hpp"
#include "macos.hpp"
#include "support/files.hpp"
#include "support/releases.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace addons = veskarn_core::addons;
namespace cf = veskarn_core::curseforge;
namespace fsx = veskarn_core::fsx;
namespace install = veskarn_core::install;
namespace fs = std::filesystem;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::tree;
using Tree = std::map<std::string, std::string>;

namespace {

constexpr std::int64_t kNow = 1769850300000;

// Serves release files from memory, in chunks as a transfer would.
class Served final : public addons::Fetch {
public:
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> files;
    addons::Fetched fetch(std::uint64_t project, std::uint64_t file, veskarn_core::net::Sink& sink) override {
        const std::string& body = files.at({project, file});
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            const std::string_view chunk = std::string_view(body).substr(at, 4096);
            if (!sink.write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())))
                return addons::Fetched::failed();
        }
        return addons::Fetched::written();
    }
};

class Journal : public ::testing::Test {
protected:
    veskarn_test::TempDir dir;
    MacPathPolicy policy;
    Served served;
    addons::Target old_release, new_release, other;

    fs::path game() const { return dir / "game"; }
    fs::path add_ons() const { return game() / "Interface/AddOns"; }
    fs::path backups() const { return game() / ".veskarn-ui/backups"; }
    addons::Context context() const { return {game(), dir / "downloads", &policy, kNow}; }

    addons::Target publish(std::uint64_t project, std::uint64_t file, const Tree& files) {
        auto release = veskarn_test::release_of(dir.path(), project, file, files);
        served.files[{project, file}] = std::move(release.archive);
        return release.target;
    }

    void SetUp() override {
        old_release = publish(7, 1, {{"Tidemark/Tidemark.toc", "## Title: Tidemark\nCore.lua\n"},
                                     {"Tidemark/Core.lua", "tide(1)\n"},
                                     {"Tidemark_Options/Tidemark_Options.toc", "Options.lua\n"},
                                     {"Tidemark_Options/Options.lua", "options(1)\n"}});
        new_release = publish(7, 2, {{"Tidemark/Tidemark.toc", "## Title: Tidemark\nCore.lua\nMore.lua\n"},
                                     {"Tidemark/Core.lua", "tide(2)\n"},
                                     {"Tidemark/More.lua", "more(2)\n"},
                                     {"Tidemark_Options/Tidemark_Options.toc", "Options.lua\n"},
                                     {"Tidemark_Options/Options.lua", "options(2)\n"}});
        other = publish(9, 1, {{"Anchor/Anchor.toc", "Anchor.lua\n"}, {"Anchor/Anchor.lua", "anchor()\n"}});
    }

    // A game folder with the old release and another add-on installed, nothing else.
    void installed_old() {
        std::error_code ec;
        fs::remove_all(game(), ec);
        fs::create_directories(add_ons());
        ASSERT_EQ(addons::install_group(context(), other, served, false), addons::Done::Installed);
        ASSERT_EQ(addons::install_group(context(), old_release, served, false), addons::Done::Installed);
    }

    // The new release installed in a child process that _exits just before the file-system step
    // `kill_at` (1 is the first; 0 never). Answers the steps taken when not killed, else -1.
    int install_new_in_child(int kill_at, const std::function<void()>& work) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            int steps = 0;
            fsx::ScopedFault count([&](fsx::Step, std::string_view) {
                if (++steps == kill_at) ::_exit(9);
                return 0;
            });
            work();
            (void)!::write(fds[1], &steps, sizeof steps);
            ::_exit(0);
        }
        ::close(fds[1]);
        int steps = -1;
        if (::read(fds[0], &steps, sizeof steps) != sizeof steps) steps = -1;
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        return steps;
    }
    void install_new() { (void)addons::install_group(context(), new_release, served, false); }

    // Every file in every backup slot, by path below the slot.
    Tree backed_up() const {
        Tree out;
        std::error_code ec;
        for (const auto& slot : fs::directory_iterator(backups(), ec))
            for (const auto& [path, content] : tree(slot.path())) out[path] = content;
        return out;
    }

    struct State {
        Tree addons;
        std::uint64_t file = 0;  // of project 7 in installed.json
        Tree backups;
        bool operator==(const State&) const = default;
    };
    State state() const {
        State s{tree(add_ons()), 0, backed_up()};
        for (const auto& r : addons::record(game())) {
            if (r.project == 7) s.file = r.file;
            // Every recorded add-on is in AddOns as recorded, byte for byte.
            EXPECT_EQ(addons::compare(add_ons(), r, true), addons::Comparison::Intact) << "project " << r.project;
        }
        return s;
    }
};

TEST_F(Journal, AKillAtAnyStepOfAGroupInstallLeavesTheOldStateOrTheNew) {
    installed_old();
    const State old_state = state();
    const int steps = install_new_in_child(0, [&] { install_new(); });
    ASSERT_GT(steps, 20) << "the install's steps were counted";
    const State new_state = state();
    ASSERT_EQ(new_state.file, 2u);
    ASSERT_NE(new_state.addons, old_state.addons);
    EXPECT_EQ(new_state.backups, (Tree{{"Tidemark", "<dir>"}, {"Tidemark/Tidemark.toc", "## Title: Tidemark\nCore.lua\n"},
                                       {"Tidemark/Core.lua", "tide(1)\n"}, {"Tidemark_Options", "<dir>"},
                                       {"Tidemark_Options/Tidemark_Options.toc", "Options.lua\n"},
                                       {"Tidemark_Options/Options.lua", "options(1)\n"}}));

    int rolled_back = 0;
    for (int k = 1; k <= steps; ++k) {
        installed_old();
        ASSERT_EQ(install_new_in_child(k, [&] { install_new(); }), -1) << k;
        // The next install work on the folder begins with the journal, before the record.
        auto recovered = install::recover(game(), policy);
        ASSERT_TRUE(recovered) << k;
        rolled_back += *recovered;
        const State s = state();
        EXPECT_TRUE(s == old_state || s == new_state) << "killed at step " << k << " of " << steps;
        EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_name)) << k;
        // And the install taken up again ends with the new release.
        const auto again = addons::install_group(context(), new_release, served, false);
        EXPECT_TRUE(again == addons::Done::Installed || again == addons::Done::Unchanged) << k;
        EXPECT_EQ(state(), new_state) << k;
        if (HasFailure()) FAIL() << "killed at step " << k << " of " << steps;
    }
    EXPECT_GE(rolled_back, 4) << "kills inside the swap were undone";
}

// The undoing itself killed at each of its steps, for a kill between the two old folders'
// moves into the slot (Tidemark gone from AddOns, Tidemark_Options not yet).
TEST_F(Journal, AKilledRollBackIsTakenUpAgain) {
    installed_old();
    const State old_state = state();
    // Find the step that moves Tidemark_Options aside: the second rename into the slot.
    int at = 0;
    {
        int steps = 0, renames = 0;
        fsx::ScopedFault find([&](fsx::Step step, std::string_view name) {
            ++steps;
            if (step == fsx::Step::Rename && name == "Tidemark_Options" && ++renames == 1) at = steps;
            return 0;
        });
        install_new();
    }
    ASSERT_GT(at, 0);
    for (int j = 1;; ++j) {
        installed_old();
        ASSERT_EQ(install_new_in_child(at, [&] { install_new(); }), -1);
        ASSERT_FALSE(fs::exists(add_ons() / "Tidemark")) << "only the backup slot holds it now";
        const int recovery_steps = install_new_in_child(j, [&] { (void)install::recover(game(), policy); });
        ASSERT_TRUE(install::recover(game(), policy)) << j;
        EXPECT_EQ(state(), old_state) << "recovery killed at step " << j;
        if (recovery_steps >= 0) break;  // the last run was not killed: every step was tried
        ASSERT_LT(j, 100);
    }
}

}  // namespace
