// A group install killed at every file-system step (a child process that _exits there), then the
// next install work on the game folder: AddOns, the backup slots and installed.json must agree,
// with the old add-on or with the new one, and no folder may be left only in a backup slot.

#include "addons.hpp"
#include "curseforge.hpp"
#include "fsx.hpp"
#include "install.hpp"
#include "macos.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/releases.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/aio_abi.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

    // What may stand where Tidemark's recorded folder goes instead of it: the folder named in other
    // letters (which the game takes for the same folder), or a link to a folder of `elsewhere`.
    struct Standing {
        const char* what;
        std::string target;  // empty: the folder in other letters
        std::string entry;   // its name in AddOns
    };
    static std::vector<Standing> standing_shapes() {
        return {{"a folder in other letters", "", "tidemark"},
                {"a link to an empty folder", "empty", "Tidemark"},
                {"a link to a folder holding its toc", "full", "Tidemark"},
                {"a dangling link", "gone", "Tidemark"}};
    }
    // The old release installed, Tidemark made into what the case has there, nothing else.
    void stand(const Standing& c, const fs::path& elsewhere) {
        installed_old();
        std::error_code ec;
        fs::remove_all(elsewhere, ec);
        fs::create_directories(elsewhere / "empty");
        veskarn_test::write_file(elsewhere / "full/Tidemark.toc", "## Title: Elsewhere\n");
        if (c.target.empty()) {
            fs::rename(add_ons() / "Tidemark", add_ons() / "tidemark");
        } else {
            fs::remove_all(add_ons() / "Tidemark");
            fs::create_directory_symlink(elsewhere / c.target, add_ons() / "Tidemark");
        }
    }

    // The new release installed in a child process that _exits just before the file-system step
    // `kill_at` (1 is the first; 0 never). Answers the steps taken when not killed, else -1.
    // One run of two groups, recorded once at its end: Anchor's new release, then Tidemark's.
    std::function<void()> two_group_run() {
        const addons::Target anchor = publish(9, 2, {{"Anchor/Anchor.toc", "Anchor.lua\n"}, {"Anchor/Anchor.lua", "anchor(2)\n"}});
        return [this, run = std::vector<std::optional<addons::Target>>{anchor, new_release}] {
            addons::GroupHooks hooks;
            (void)addons::install_groups(context(), run, served, false, hooks);
        };
    }

    int install_new_in_child(int kill_at, const std::function<void()>& work) {
        int steps = 0;
        return in_child([&](fsx::Step, std::string_view) { return ++steps == kill_at; }, work);
    }
    // The same, killed just before the first step `kill_here` picks. The extraction shares its
    // files with helper threads, whose steps are not counted, so a step found by its place in
    // one run is not always the same step in the next; a step found by what it does is.
    int in_child(const std::function<bool(fsx::Step, std::string_view)>& kill_here, const std::function<void()>& work) {
        return in_child_with([&](fsx::Step step, std::string_view name) { return kill_here(step, name) ? kKill : 0; },
                             work);
    }
    // The same with each step asking `hook` first: kKill makes the child _exit there, another
    // non-zero answer fails the step with that error.
    static constexpr int kKill = -1;
    int in_child_with(const fsx::ScopedFault::Hook& hook, const std::function<void()>& work) {
        const auto child = veskarn_test::run_in_child([&]() -> long {
            int steps = 0;
            fsx::ScopedFault count([&](fsx::Step step, std::string_view name) {
                ++steps;
                const int answer = hook(step, name);
                if (answer == kKill) ::_exit(9);
                return answer;
            });
            work();
            return steps;
        });
        EXPECT_TRUE(child.exited);
        return static_cast<int>(child.value.value_or(-1));
    }
    void install_new() { (void)addons::install_group(context(), new_release, served, false); }

    // A disk failing under Tidemark's swap: Tidemark_Options cannot go into the slot, and
    // Tidemark, already there, cannot come back out (every move of Tidemark after the first).
    static fsx::ScopedFault::Hook tidemark_stuck() {
        return [tidemark = 0](fsx::Step step, std::string_view name) mutable {
            if (step != fsx::Step::Rename) return 0;
            if (name == "Tidemark_Options") return EIO;
            return name == "Tidemark" && ++tidemark > 1 ? EIO : 0;
        };
    }

    // Tidemark's new folders moved in, then its read back for the record failing (the open of
    // Tidemark), and while they are taken back out, Tidemark's move back out of the slot failing
    // (its renames: aside, in, back to the staging folder, back from the slot).
    static fsx::ScopedFault::Hook tidemark_unread_and_stuck() {
        return [renames = 0](fsx::Step step, std::string_view name) mutable {
            if (name != "Tidemark") return 0;
            if (step == fsx::Step::Rename) return ++renames > 3 ? EIO : 0;
            return step == fsx::Step::OpenDir && renames == 2 ? EIO : 0;
        };
    }

    // The same read back failing, then the look at the disk before Tidemark is taken back out
    // (the staging folder it would go back to cannot be opened): nothing is taken back.
    static fsx::ScopedFault::Hook tidemark_unread_and_unseen() {
        return [renames = 0, unread = false, unseen = false](fsx::Step step, std::string_view name) mutable {
            if (step == fsx::Step::Rename && name == "Tidemark") ++renames;
            if (step != fsx::Step::OpenDir || renames != 2) return 0;
            if (name == "Tidemark" && !unread) {
                unread = true;
                return EIO;
            }
            if (name != install::staging_name || !unread || unseen) return 0;
            unseen = true;
            return EIO;
        };
    }

    // The ways a swap of Tidemark in a run ends neither recorded nor wholly undone.
    struct NotUndone {
        std::string what;
        std::function<fsx::ScopedFault::Hook()> fault;
        bool in_place;  // Tidemark's new folder stays in AddOns
    };
    static std::vector<NotUndone> not_undone() {
        return {{"its move fails, and so does its roll-back", tidemark_stuck, false},
                {"it cannot be read back, and its taking back fails", tidemark_unread_and_stuck, false},
                {"it cannot be read back, nor the disk looked at to take it back", tidemark_unread_and_unseen, true}};
    }

    // The old state, then `run` killed as it begins to write its record: every swap of the run
    // is journalled and none recorded.
    void journalled_run(const std::function<void()>& run) {
        installed_old();
        auto writing_record = [](fsx::Step step, std::string_view name) {
            return step == fsx::Step::Create && name == "installed.json.part";
        };
        ASSERT_EQ(in_child(writing_record, run), -1);
        ASSERT_TRUE(fs::exists(game() / ".veskarn-ui" / install::journal_name));
    }

    // Every file in every backup slot, by path below the slot.
    Tree backed_up() const {
        Tree out;
        std::error_code ec;
        for (const auto& slot : fs::directory_iterator(backups(), ec))
            for (const auto& [path, content] : tree(slot.path())) out[path] = content;
        return out;
    }

    std::set<std::string> slot_names() const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& slot : fs::directory_iterator(backups(), ec)) out.insert(slot.path().filename().string());
        return out;
    }

    struct State {
        Tree addons;
        std::uint64_t file = 0;  // of project 7 in installed.json
        Tree backups;
        std::uint64_t other_file = 0;  // of project 9
        bool operator==(const State&) const = default;
    };
    State state() const {
        State s{tree(add_ons()), 0, backed_up(), 0};
        for (const auto& r : addons::record(game())) {
            if (r.project == 7) s.file = r.file;
            if (r.project == 9) s.other_file = r.file;
            // Every recorded add-on is in AddOns as recorded, byte for byte.
            EXPECT_EQ(addons::compare(add_ons(), r, true), addons::Comparison::Intact) << "project " << r.project;
        }
        return s;
    }

    // What recovery took out of AddOns is kept in a slot of its own, never deleted, and it is
    // what the killed work had put in place; those slots are then removed, for the comparisons.
    void kept_by_recovery(const std::set<std::string>& slots_before, const State& new_state, const std::string& what);

    // `work` killed at each of its `steps` in turn, each time from the old state: the next
    // install work on the folder begins with the journal, before the record, and finds the old
    // state or the new one, with no journal left or set aside; the work taken up again then ends
    // in the new state. Answers how many of the kills recovery had to undo.
    int killed_at_every_step(int steps, const std::function<void()>& work, const State& old_state,
                             const State& new_state) {
        int rolled_back = 0;
        for (int k = 1; k <= steps; ++k) {
            installed_old();
            // Not killed when the work took fewer steps this time: then it simply ended.
            (void)install_new_in_child(k, work);
            const std::set<std::string> slots_before = slot_names();
            auto recovered = install::recover(game(), policy);
            EXPECT_TRUE(recovered) << k;
            rolled_back += recovered && *recovered;
            kept_by_recovery(slots_before, new_state, "killed at step " + std::to_string(k));
            const State s = state();
            EXPECT_TRUE(s == old_state || s == new_state) << "killed at step " << k << " of " << steps;
            EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_name)) << k;
            EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_rejected_name)) << k;
            work();
            EXPECT_EQ(state(), new_state) << k;
            if (HasFailure()) {
                ADD_FAILURE() << "killed at step " << k << " of " << steps;
                break;
            }
        }
        return rolled_back;
    }
};

void Journal::kept_by_recovery(const std::set<std::string>& slots_before, const State& new_state,
                               const std::string& what) {
    for (const std::string& slot : slot_names()) {
        if (slots_before.contains(slot)) continue;
        for (const auto& [path, content] : tree(backups() / slot)) {
            auto put = new_state.addons.find(path);
            EXPECT_TRUE(put != new_state.addons.end() && put->second == content) << what << ", kept: " << path;
        }
        fs::remove_all(backups() / slot);
    }
}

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

    const int rolled_back = killed_at_every_step(steps, [&] { install_new(); }, old_state, new_state);
    EXPECT_GE(rolled_back, 4) << "kills inside the swap were undone";
}

// The undoing itself killed at each of its steps, for a kill between the two old folders'
// moves into the slot (Tidemark gone from AddOns, Tidemark_Options not yet).
TEST_F(Journal, AKilledRollBackIsTakenUpAgain) {
    installed_old();
    const State old_state = state();
    // Killed as it moves Tidemark_Options aside: the second rename into the slot.
    auto moving_options_aside = [](fsx::Step step, std::string_view name) {
        return step == fsx::Step::Rename && name == "Tidemark_Options";
    };
    for (int j = 1;; ++j) {
        installed_old();
        ASSERT_EQ(in_child(moving_options_aside, [&] { install_new(); }), -1);
        ASSERT_FALSE(fs::exists(add_ons() / "Tidemark")) << "only the backup slot holds it now";
        const int recovery_steps = install_new_in_child(j, [&] { (void)install::recover(game(), policy); });
        ASSERT_TRUE(install::recover(game(), policy)) << j;
        EXPECT_EQ(state(), old_state) << "recovery killed at step " << j;
        if (recovery_steps >= 0) break;  // the last run was not killed: every step was tried
        ASSERT_LT(j, 100);
    }
}

// A run of groups records them once, when it ends: killed at any step, the next install work on
// the folder finds every group as it was before the run, or every group as the run left it.
TEST_F(Journal, AKillAtAnyStepOfARunLeavesTheOldStateOrTheNew) {
    const auto install_run = two_group_run();
    installed_old();
    const State old_state = state();
    const int steps = install_new_in_child(0, install_run);
    ASSERT_GT(steps, 40) << "the run's steps were counted";
    const State new_state = state();
    ASSERT_EQ(new_state.file, 2u);
    ASSERT_EQ(new_state.other_file, 2u);

    const int rolled_back = killed_at_every_step(steps, install_run, old_state, new_state);
    EXPECT_GE(rolled_back, 4) << "kills between the swaps and the record were undone";
}

// A swap killed after its journal and before its first move leaves the staged folders in the
// staging folder; a write of the program's own add-on, which makes a staging folder of its own,
// must recover that journal first: the user's add-on stays, nothing goes to a backup slot.
TEST_F(Journal, AnOwnAddOnWriteAfterAKilledSwapKeepsTheUsersAddOn) {
    installed_old();
    veskarn_test::write_file(add_ons() / "VeskarnUI" / "VeskarnUI.toc", "## Title: Veskarn UI\n## X-VeskarnUI-Install: 1\n");
    const Tree before = tree(add_ons() / "Tidemark");
    // Killed as it moves Tidemark aside, the swap's first move.
    auto first_move = [](fsx::Step step, std::string_view name) {
        return step == fsx::Step::Rename && name == "Tidemark";
    };
    ASSERT_EQ(in_child(first_move, [&] { install_new(); }), -1);
    ASSERT_TRUE(fs::exists(game() / ".veskarn-ui" / install::journal_name));

    ASSERT_TRUE(install::write_pack_lua(game(), "VeskarnUI_Pack = {}\n", policy, kNow + 1000));
    EXPECT_EQ(tree(add_ons() / "Tidemark"), before);
    EXPECT_EQ(veskarn_test::read_file(add_ons() / "VeskarnUI" / "Pack.lua"), "VeskarnUI_Pack = {}\n");
    EXPECT_EQ(state().file, 1u);
    Tree slots = backed_up();
    EXPECT_FALSE(slots.contains("Tidemark")) << "nothing of the user's went aside";
    EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_name));
}

// The lock of the game folder, held by another process: a taker waits its bound out and is told
// so, and the staging folder stays the holder's. Once it is let go, the next taker clears what a
// failed run left there.
TEST_F(Journal, TheFolderLockIsOneHoldersAtATimeAndItsTakerClearsStaging) {
    installed_old();
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto held = install::GameLock::take(game(), policy, std::chrono::milliseconds(0));
        const char ok = held ? 'y' : 'n';
        (void)!::write(from_child[1], &ok, 1);
        char go = 0;
        (void)!::read(to_child[0], &go, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(from_child[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    // What a failed run of that holder left behind.
    veskarn_test::write_file(game() / ".veskarn-ui" / "staging" / "7-0" / "Tidemark" / "Tidemark.toc", "left\n");
    auto refused = install::GameLock::take(game(), policy, std::chrono::milliseconds(100));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().busy());
    EXPECT_TRUE(fs::exists(game() / ".veskarn-ui" / "staging" / "7-0")) << "the holder's staging is its own";
    const char go = 'g';
    (void)!::write(to_child[1], &go, 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);

    auto held = install::GameLock::take(game(), policy, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / "staging"));
    // A second taker in this process is another holder too.
    auto second = install::GameLock::take(game(), policy, std::chrono::milliseconds(0));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().busy());
}

// Each swap of a run adds its line at the end of the run's journal: what is there already is
// never written again, so the journal's bytes grow with the run, not with its square.
TEST_F(Journal, ARunAddsEachSwapAtTheJournalsEndOnce) {
    std::vector<std::optional<addons::Target>> run;
    for (std::uint64_t p = 20; p < 26; ++p) {
        const std::string name = "Small" + std::to_string(p);
        run.push_back(publish(p, 1, {{name + "/" + name + ".toc", "## Title: " + name + "\n"}}));
    }
    installed_old();
    const fs::path journal = game() / ".veskarn-ui" / install::journal_name;
    std::string before;
    ino_t inode = 0;
    addons::GroupHooks hooks;
    hooks.done = [&](std::size_t i, const addons::Result& result) {
        EXPECT_EQ(result, addons::Result(addons::Done::Installed)) << i;
        struct stat st {};
        if (::lstat(journal.c_str(), &st) != 0) {
            ADD_FAILURE() << "no journal after group " << i;
            return false;
        }
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the journal is the user's alone";
        if (i == 0) inode = st.st_ino;
        EXPECT_EQ(st.st_ino, inode) << "group " << i << ": the run's journal is never made anew";
        const std::string now = veskarn_test::read_file(journal);
        EXPECT_TRUE(now.starts_with(before)) << "group " << i << ": the earlier lines are as they were";
        EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), static_cast<std::ptrdiff_t>(i + 1)) << "one line a group";
        before = now;
        return true;
    };
    EXPECT_EQ(addons::install_groups(context(), run, served, false, hooks), std::nullopt);
    EXPECT_FALSE(fs::exists(journal)) << "gone once the record is written";
}

// A kill while a swap's line is being added leaves it torn: that swap had moved nothing yet, and
// recovery leaves it out, undoing the complete lines before it.
TEST_F(Journal, ATornLastLineIsASwapThatMovedNothing) {
    const auto install_run = two_group_run();
    installed_old();
    const State old_state = state();
    (void)install_new_in_child(0, install_run);
    const State new_state = state();

    // Complete but for its line end, it would send recovery to a slot that is not there, and the
    // journal would be set aside with nothing undone.
    const std::string line = R"({"aside":["Anchor"],"incoming":[],"slot":"20260131T090500Z-9"})";
    for (const std::string& torn : {line, line.substr(0, line.size() / 2)}) {
        installed_old();
        auto writing_record = [](fsx::Step step, std::string_view name) {
            return step == fsx::Step::Create && name == "installed.json.part";
        };
        ASSERT_EQ(in_child(writing_record, install_run), -1);
        const fs::path journal = game() / ".veskarn-ui" / install::journal_name;
        const std::string whole = veskarn_test::read_file(journal);
        ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 2) << "both swaps are journalled";
        veskarn_test::write_file(journal, whole + torn);

        const std::set<std::string> slots_before = slot_names();
        auto recovered = install::recover(game(), policy);
        ASSERT_TRUE(recovered) << torn;
        EXPECT_TRUE(*recovered) << torn;
        EXPECT_FALSE(fs::exists(journal)) << torn;
        EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_rejected_name)) << torn;
        kept_by_recovery(slots_before, new_state, torn);
        EXPECT_EQ(state(), old_state) << torn;
    }
}

// How a child process flushes: as the system lets this program (through the kernel's
// asynchronous fsyncs where it gives them), or one by one, the kernel refusing it a context for
// asynchronous I/O (as a kernel without them, or a sandbox that filters them, does).
enum class Flushes { AsTheSystemLets, OneByOne };

// The child's exit status when the way of flushing it was asked for could not be set up.
constexpr int kNotSetUp = 77;

#if defined(__linux__)
// Makes the calling thread's io_setup fail as a kernel without asynchronous I/O answers it.
bool refuse_asynchronous_io() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Whether the kernel runs an fsync handed to it asynchronously, for the calling thread.
bool flushes_asynchronously(const fs::path& file) {
    aio_context_t ctx = 0;
    if (::syscall(SYS_io_setup, 1L, &ctx) != 0) return false;
    bool flushed = false;
    if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        struct iocb block {};
        block.aio_fildes = static_cast<std::uint32_t>(fd);
        block.aio_lio_opcode = IOCB_CMD_FSYNC;
        struct iocb* blocks[] = {&block};
        struct io_event event {};
        flushed = ::syscall(SYS_io_submit, ctx, 1L, blocks) == 1 &&
                  ::syscall(SYS_io_getevents, ctx, 1L, 1L, &event, nullptr) == 1 && event.res == 0;
        ::close(fd);
    }
    ::syscall(SYS_io_destroy, ctx);
    return flushed;
}
#endif

// Runs the work in a child process whose soft limit of open descriptors is `limit`, on a thread
// of its own: the program keeps a context for asynchronous flushes per thread, and one inherited
// from this process would not be the child's. With `flushes` OneByOne, the kernel refuses that
// thread the context; with AsTheSystemLets and `probe`, the kernel must flush `probe`
// asynchronously. The child's exit status: 0 when the work answered true, 1 when it answered
// false, kNotSetUp when the flushing asked for could not be had, -1 when it did not exit.
int in_child_under_limit(rlim_t limit, const std::function<bool()>& work, Flushes flushes = Flushes::AsTheSystemLets,
                         const fs::path& probe = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
        rl.rlim_cur = std::min(limit, rl.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
        int status = kNotSetUp;
        std::thread([&] {
#if defined(__linux__)
            if (flushes == Flushes::OneByOne ? !refuse_asynchronous_io() : (!probe.empty() && !flushes_asynchronously(probe)))
                return;
#else
            // Elsewhere every flush goes one by one.
            if (flushes == Flushes::AsTheSystemLets && !probe.empty()) return;
#endif
            status = work() ? 0 : 1;
        }).join();
        ::_exit(status);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The same, whether the work answered true.
bool under_descriptor_limit(rlim_t limit, const std::function<bool()>& work) {
    return in_child_under_limit(limit, work) == 0;
}

// A run of thousands of groups killed before its record is written: recovery undoes every swap
// with a few descriptors, whatever the journal's length, and every recorded add-on is back.
TEST(LargeJournal, IsUndoneUnderALowDescriptorLimit) {
    veskarn_test::TempDir dir;
    MacPathPolicy policy;
    const fs::path game = dir / "game";
    const fs::path add_ons = game / "Interface/AddOns";
    constexpr int kSwaps = 2000;
    constexpr int kEvery = 10;  // every tenth swap replaces a recorded add-on; the others add one
    auto name_of = [](int i) { return "Addon" + std::to_string(i); };
    std::vector<addons::Owned> record;
    for (int i = 0; i < kSwaps; i += kEvery) {
        const std::string name = name_of(i);
        veskarn_test::write_file(add_ons / name / (name + ".toc"), "## Title: old " + name + "\n");
        const std::vector<std::string> folders{name};
        auto walked = addons::walk(add_ons, folders);
        ASSERT_TRUE(walked);
        auto files = addons::manifest(*walked);
        ASSERT_TRUE(files);
        record.push_back({static_cast<std::uint64_t>(i + 1), 1, std::string(64, 'a'), 1, folders, *files, std::nullopt});
    }
    fs::create_directories(game / ".veskarn-ui");
    ASSERT_TRUE(addons::write_record(game, record, policy));
    const Tree before = tree(add_ons);

    // The run's swaps, and the process gone before it writes its record.
    auto staged = install::staging(game, policy);
    ASSERT_TRUE(staged);
    install::SwapRun run{"installed.json"};
    for (int i = 0; i < kSwaps; ++i) {
        const std::string name = name_of(i);
        const fs::path source = *staged / std::to_string(i) / name;
        veskarn_test::write_file(source / (name + ".toc"), "## Title: new " + name + "\n");
        const std::vector<install::NewFolder> incoming{{name, source}};
        const std::vector<std::string> old = i % kEvery == 0 ? std::vector<std::string>{name} : std::vector<std::string>{};
        ASSERT_TRUE(install::swap(game, incoming, old, policy, kNow, install::system_ops(), &run)) << "swap " << i;
    }
    ASSERT_NE(tree(add_ons), before);

    EXPECT_TRUE(under_descriptor_limit(256, [&] {
        auto recovered = install::recover(game, policy);
        return recovered && *recovered;
    })) << "recovery under a soft limit of 256 descriptors";
    EXPECT_FALSE(fs::exists(game / ".veskarn-ui" / install::journal_name));
    EXPECT_FALSE(fs::exists(game / ".veskarn-ui" / install::journal_rejected_name));
    EXPECT_EQ(tree(add_ons), before);
    const auto recorded = addons::record(game);
    EXPECT_EQ(recorded.size(), record.size());
    for (const addons::Owned& r : recorded)
        EXPECT_EQ(addons::compare(add_ons, r, true), addons::Comparison::Intact) << r.folders.front();
    // Every folder the run had put in is in the backups.
    int kept = 0;
    std::error_code ec;
    for (const auto& slot : fs::directory_iterator(game / ".veskarn-ui/backups", ec))
        for (const auto& folder : fs::directory_iterator(slot.path(), ec))
            kept += veskarn_test::read_file(folder.path() / (folder.path().filename().string() + ".toc"))
                        .starts_with("## Title: new ");
    EXPECT_EQ(kept, kSwaps);
}

// A swap of a run that the record will not describe and that is not wholly undone (its move
// failed and so did its roll-back; or it could not be read back for the record and taking it back
// out failed or never began), in a run where another group is swapped in and recorded: its
// journal line outlives the record. The next start puts back what it had set aside, or fails (and
// is tried again) while the move back still fails; no add-on is left only in a backup slot, nor a
// folder the record does not describe in AddOns.
TEST_F(Journal, ASwapNotUndoneInARecordedRunIsUndoneAtTheNextStart) {
    const addons::Target anchor = publish(9, 2, {{"Anchor/Anchor.toc", "Anchor.lua\n"}, {"Anchor/Anchor.lua", "anchor(2)\n"}});
    installed_old();
    ASSERT_EQ(addons::install_group(context(), anchor, served, false), addons::Done::Installed);
    const State anchor_only = state();
    const fs::path journal = game() / ".veskarn-ui" / install::journal_name;

    for (const NotUndone& how : not_undone())
        for (const bool stuck_first : {true, false}) {
            const std::string what = how.what + (stuck_first ? ", Tidemark swapped first" : ", Tidemark swapped last");
            installed_old();
            const std::vector<std::optional<addons::Target>> run =
                stuck_first ? std::vector<std::optional<addons::Target>>{new_release, anchor}
                            : std::vector<std::optional<addons::Target>>{anchor, new_release};
            std::map<std::size_t, addons::Result> results;
            addons::GroupHooks hooks;
            hooks.done = [&](std::size_t i, const addons::Result& result) {
                results.emplace(i, result);
                return true;
            };
            {
                fsx::ScopedFault failing(how.fault());
                EXPECT_EQ(addons::install_groups(context(), run, served, false, hooks), std::nullopt) << what;
            }
            const addons::Result& tidemark = results.at(stuck_first ? 0 : 1);
            ASSERT_FALSE(tidemark) << what;
            EXPECT_EQ(tidemark.error().kind, addons::Outcome::Kind::Unwritten) << what;
            EXPECT_FALSE(tidemark.error().kept) << what;
            EXPECT_EQ(results.at(stuck_first ? 1 : 0), addons::Result(addons::Done::Installed)) << what;
            if (how.in_place)
                ASSERT_EQ(veskarn_test::read_file(add_ons() / "Tidemark/Core.lua"), "tide(2)\n") << what;
            else
                ASSERT_FALSE(fs::exists(add_ons() / "Tidemark")) << what << ": only the slot holds it";
            ASSERT_TRUE(fs::exists(journal)) << what;

            // The next start while Tidemark still cannot be moved: it fails, the journal stays.
            {
                fsx::ScopedFault failing([](fsx::Step step, std::string_view name) {
                    return step == fsx::Step::Rename && name == "Tidemark" ? EIO : 0;
                });
                EXPECT_FALSE(install::recover(game(), policy)) << what;
            }
            ASSERT_TRUE(fs::exists(journal)) << what;

            auto recovered = install::recover(game(), policy);
            ASSERT_TRUE(recovered) << what;
            EXPECT_TRUE(*recovered) << what;
            EXPECT_FALSE(fs::exists(journal)) << what;
            EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_rejected_name)) << what;
            const State s = state();
            EXPECT_EQ(s.addons, anchor_only.addons) << what;
            EXPECT_EQ(s.file, 1u) << what;
            EXPECT_EQ(s.other_file, 2u) << what;
        }
}

// The same run killed at each of its steps: whether the kill comes before the failed swap's
// line is marked, between that and the record, or after the record, the next start leaves either
// the old state or the one the record describes, and nothing only in a backup slot.
TEST_F(Journal, ARunWithASwapNotUndoneKilledAtAnyStepStrandsNothing) {
    const addons::Target anchor = publish(9, 2, {{"Anchor/Anchor.toc", "Anchor.lua\n"}, {"Anchor/Anchor.lua", "anchor(2)\n"}});
    installed_old();
    const State old_state = state();
    ASSERT_EQ(addons::install_group(context(), anchor, served, false), addons::Done::Installed);
    const State anchor_only = state();
    const std::vector<std::optional<addons::Target>> run{new_release, anchor};
    auto work = [&] { (void)addons::install_groups(context(), run, served, false, addons::GroupHooks{}); };

    for (const NotUndone& how : not_undone()) {
        installed_old();
        const int steps = in_child_with(how.fault(), work);
        ASSERT_GT(steps, 20) << how.what << ": the run's steps were counted";
        int marked = 0;
        for (int k = 1; k <= steps; ++k) {
            const std::string what = how.what + ", killed at step " + std::to_string(k) + " of " + std::to_string(steps);
            installed_old();
            int taken = 0;
            auto fault = how.fault();
            (void)in_child_with(
                [&](fsx::Step step, std::string_view name) { return ++taken == k ? kKill : fault(step, name); }, work);
            const std::string left = fs::exists(game() / ".veskarn-ui" / install::journal_name)
                                         ? veskarn_test::read_file(game() / ".veskarn-ui" / install::journal_name)
                                         : std::string();
            marked += left.find("\"unrecorded\"") != std::string::npos;
            auto recovered = install::recover(game(), policy);
            EXPECT_TRUE(recovered) << what;
            EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_rejected_name)) << what;
            EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_name)) << what;
            // Whatever is recorded is in AddOns as recorded (state() checks), and so is Tidemark.
            const State s = state();
            EXPECT_TRUE(s.addons == old_state.addons || s.addons == anchor_only.addons) << what;
            EXPECT_EQ(s.file, 1u) << what;
            if (HasFailure()) return;
        }
        EXPECT_GT(marked, 0) << how.what << ": some kills came after the failed swap was named";
    }
}

// Recovery that cannot look at the disk (too few descriptors, an error from the disk) learns
// nothing from it: the journal is neither set aside nor removed, and a later recovery that can
// look finishes the undoing, however far the failed one got.
TEST_F(Journal, ARecoveryThatCannotLookKeepsTheJournal) {
    const auto install_run = two_group_run();
    installed_old();
    const State old_state = state();
    (void)install_new_in_child(0, install_run);
    const State new_state = state();
    const fs::path work = game() / ".veskarn-ui";

    auto finished = [&](const std::set<std::string>& slots_before, const std::string& what) {
        EXPECT_FALSE(fs::exists(work / install::journal_rejected_name)) << what;
        auto recovered = install::recover(game(), policy);
        EXPECT_TRUE(recovered) << what;
        EXPECT_FALSE(fs::exists(work / install::journal_name)) << what;
        EXPECT_FALSE(fs::exists(work / install::journal_rejected_name)) << what;
        kept_by_recovery(slots_before, new_state, what);
        EXPECT_EQ(state(), old_state) << what;
    };

    for (rlim_t limit = 8; limit <= 32; ++limit) {
        journalled_run(install_run);
        const std::set<std::string> slots_before = slot_names();
        (void)under_descriptor_limit(limit, [&] { return install::recover(game(), policy).has_value(); });
        finished(slots_before, "a soft limit of " + std::to_string(limit) + " descriptors");
        if (HasFailure()) return;
    }

    for (int n = 1;; ++n) {
        journalled_run(install_run);
        const std::set<std::string> slots_before = slot_names();
        int steps = 0;
        {
            fsx::ScopedFault failing([&](fsx::Step, std::string_view) { return ++steps == n ? EIO : 0; });
            (void)install::recover(game(), policy);
        }
        finished(slots_before, "EIO at step " + std::to_string(n));
        if (HasFailure() || steps < n) break;  // every step of recovery has failed once
        ASSERT_LT(n, 1000);
    }
}

// A staged folder of thousands of files is made durable before it moves, each file and folder
// flushed on its own, with a few descriptors open at a time. The hook is asked with each
// descriptor just as its flush is issued, so a flush of the whole file system, which issues none
// of them, leaves them unseen; whether the kernel takes the flushes all at once or they go one by
// one.
TEST(LargeSwap, AFolderOfThousandsOfFilesGoesInUnderALowDescriptorLimit) {
    veskarn_test::TempDir dir;
    MacPathPolicy policy;
    const fs::path game = dir / "game";
    const fs::path staged = game / ".veskarn-ui/staging/1/Big";
    constexpr int kFiles = 1000;
    using Identity = std::pair<dev_t, ino_t>;
    auto identity = [](const struct stat& st) { return Identity{st.st_dev, st.st_ino}; };
    const struct {
        const char* what;
        Flushes flushes;
        const char* needs;  // of the system, to run the case
    } cases[] = {
        {"flushed together", Flushes::AsTheSystemLets, "the kernel's asynchronous fsyncs"},
        {"flushed one by one", Flushes::OneByOne, "a seccomp filter to refuse asynchronous I/O"},
    };
    std::vector<std::string> not_run;
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(game, ec);
        for (int i = 0; i < kFiles; ++i)
            veskarn_test::write_file(staged / ("Part" + std::to_string(i / 100)) / (std::to_string(i) + ".lua"), "x()\n");
        const Tree before = tree(staged);
        std::set<Identity> to_flush;
        for (const fs::path& entry : {staged, staged.parent_path()}) {
            struct stat st {};
            ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
            to_flush.insert(identity(st));
        }
        for (const auto& entry : fs::recursive_directory_iterator(staged)) {
            struct stat st {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            to_flush.insert(identity(st));
        }
        ASSERT_EQ(to_flush.size(), 2u + kFiles + kFiles / 100);
        const std::vector<install::NewFolder> incoming{{"Big", staged}};
        const int status = in_child_under_limit(
            128,
            [&] {
                std::set<Identity> flushed;
                bool moved = false, flushed_before = false;
                fsx::ScopedFault watch([&](fsx::Step step, std::string_view name, int fd) {
                    struct stat st {};
                    if ((step == fsx::Step::Fsync || step == fsx::Step::DirFsync) && ::fstat(fd, &st) == 0)
                        flushed.insert(identity(st));
                    if (step == fsx::Step::Rename && name == "Big" && !moved) {
                        moved = true;
                        flushed_before = std::includes(flushed.begin(), flushed.end(), to_flush.begin(), to_flush.end());
                    }
                    return 0;
                });
                return install::swap(game, incoming, {}, policy, kNow).has_value() && moved && flushed_before;
            },
            c.flushes, staged / "Part0/0.lua");
        if (status == kNotSetUp) {
            not_run.push_back(std::string(c.what) + " needs " + c.needs);
            continue;
        }
        EXPECT_EQ(status, 0) << c.what << ": the swap under a soft limit of 128 descriptors, every file and folder "
                                           "staged (and the folder holding them) flushed on its own before the move";
        EXPECT_EQ(tree(game / "Interface/AddOns/Big"), before) << c.what;
    }
    if (!not_run.empty())
        GTEST_SKIP() << "not run here: the swap " << not_run.front() << ", which this system does not give";
}

// A journal this program never writes, planted by whoever may write the game folder (game
// folders are often open to every local user) or cut out of shape: recovery moves nothing,
// deletes nothing and keeps the journal aside.
TEST(PlantedJournal, IsSetAsideWithEveryFileWhereItWas) {
    veskarn_test::TempDir dir;
    MacPathPolicy policy;
    const fs::path game = dir / "game";
    const fs::path outside = dir / "outside";  // stands for a folder of the user's, such as autostart
    struct Case {
        std::string what;
        std::string journal;
    };
    auto incoming = [](const std::string& from, const std::string& name) {
        return R"({"aside":[],"incoming":[{"from":")" + from + R"(","name":")" + name + R"("}],"slot":""})";
    };
    const std::string nothing = R"({"aside":[],"incoming":[],"slot":""})";
    const std::vector<Case> cases = {
        {"an absolute source", incoming((outside / "B").string(), "B")},
        {"a source that climbs", incoming(".veskarn-ui/staging/../../WTF/B", "B")},
        {"a source in WTF", incoming("WTF/B", "B")},
        {"a source through a link", incoming(".veskarn-ui/staging/link/B", "B")},
        {"a source in a missing staging folder", incoming(".veskarn-ui/staging/gone/B", "B")},
        {"the staging folder itself", incoming(".veskarn-ui/staging", "B")},
        {"a name that climbs", incoming(".veskarn-ui/staging/x/B", "../../WTF")},
        {"a link in AddOns", incoming(".veskarn-ui/staging/x/L", "L")},
        {"the fuzzed one", R"({"aside":[""],"incoming":[{"from":"%","name":"B"}],"slot":"Z"})"},
        {"a slot that climbs", R"({"aside":["B"],"incoming":[],"slot":"../../WTF"})"},
        {"folders aside without a slot", R"({"aside":["B"],"incoming":[],"slot":""})"},
        {"a link in a slot", R"({"aside":["K"],"incoming":[],"slot":"20260131T090500Z"})"},
        {"a link in a slot the swap calls a file",
         R"({"aside":["K"],"incoming":[],"kinds":{"K":"file"},"slot":"20260131T090500Z"})"},
        {"a kind no swap writes", R"({"aside":["K"],"incoming":[],"kinds":{"K":"folder"},"slot":"20260131T090500Z"})"},
        {"a kind of a name not set aside",
         R"({"aside":["K"],"incoming":[],"kinds":{"B":"link"},"slot":"20260131T090500Z"})"},
        {"kinds that are no list of names", R"({"aside":["K"],"incoming":[],"kinds":["K"],"slot":"20260131T090500Z"})"},
        {"a slot of the settings copy", R"({"aside":["Saved"],"incoming":[],"slot":"settings-20260131T090500Z"})"},
        {"a folder of the backups that no swap makes", R"({"aside":["Saved"],"incoming":[],"slot":"notes"})"},
        {"a slot whose number a swap never writes", R"({"aside":["Saved"],"incoming":[],"slot":"20260131T090500Z-01"})"},
        {"a record that climbs", R"({"aside":[],"incoming":[],"record":"../x","recordSha256":"","slot":""})"},
        {"an earlier swap from outside", R"({"aside":[],"earlier":[)" + incoming("WTF/B", "B") + R"(],"incoming":[],"slot":""})"},
        {"not a journal", R"([1,2,3])"},
        {"a later line from outside", nothing + "\n" + incoming("WTF/B", "B") + "\n"},
        {"a later line naming a record", nothing + "\n" + R"({"aside":[],"incoming":[],"record":"x","recordSha256":"","slot":""})" "\n"},
        {"an empty line", nothing + "\n\n"},
        {"a line naming a swap after it", nothing + "\n" R"({"aside":[],"incoming":[],"slot":"","unrecorded":[1]})" "\n"},
        {"a line naming swaps that moves too",
         nothing + "\n" R"({"aside":["B"],"incoming":[],"slot":"20260131T090500Z","unrecorded":[0]})" "\n"},
        {"a line naming no swap by its place", nothing + "\n" R"({"aside":[],"incoming":[],"slot":"","unrecorded":["0"]})" "\n"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove_all(dir.path(), ec);
        fs::create_directories(dir.path());
        veskarn_test::write_file(game / "Interface/AddOns/B/B.toc", "mine\n");
        veskarn_test::write_file(game / "WTF/Config.wtf", "SET a \"1\"\n");
        veskarn_test::write_file(outside / "L/L.toc", "elsewhere\n");
        veskarn_test::write_file(outside / "K/K.toc", "elsewhere\n");
        fs::create_symlink(outside / "L", game / "Interface/AddOns/L");
        fs::create_directories(game / ".veskarn-ui/staging/x");
        fs::create_symlink(outside, game / ".veskarn-ui/staging/link");
        fs::create_directories(game / ".veskarn-ui/backups/20260131T090500Z");
        fs::create_symlink(outside / "K", game / ".veskarn-ui/backups/20260131T090500Z/K");
        // Backups that no swap made: the settings copy's, and anything else there.
        for (const char* slot : {"settings-20260131T090500Z", "notes", "20260131T090500Z-01"})
            veskarn_test::write_file(game / ".veskarn-ui/backups" / slot / "Saved/Saved.toc", "saved\n");
        const Tree before = tree(dir.path());
        veskarn_test::write_file(game / ".veskarn-ui" / std::string(install::journal_name), c.journal);

        auto recovered = install::recover(game, policy);
        ASSERT_TRUE(recovered) << c.what;
        EXPECT_FALSE(*recovered) << c.what;
        EXPECT_FALSE(fs::exists(game / ".veskarn-ui" / std::string(install::journal_name))) << c.what;
        const fs::path aside = game / ".veskarn-ui" / std::string(install::journal_rejected_name);
        EXPECT_EQ(veskarn_test::read_file(aside), c.journal) << c.what;
        fs::remove(aside);
        EXPECT_EQ(tree(dir.path()), before) << c.what;
    }
}

// A journal of this program's own shape can still name a folder the swap never put there (the
// user's own add-on). Recovery cannot tell, so it deletes nothing: what it takes out of AddOns
// is kept whole in a backup slot, out of the staging folder that the lock's holder clears.
TEST(PlantedJournal, WhatRecoveryTakesOutOfAddOnsIsKeptInTheBackups) {
    veskarn_test::TempDir dir;
    MacPathPolicy policy;
    const fs::path game = dir / "game";
    veskarn_test::write_file(game / "Interface/AddOns/MyAddon/MyAddon.toc", "## Title: Mine\n");
    veskarn_test::write_file(game / "Interface/AddOns/MyAddon/Core.lua", "mine()\n");
    const Tree mine = tree(game / "Interface/AddOns/MyAddon");
    fs::create_directories(game / ".veskarn-ui/staging/x");
    veskarn_test::write_file(game / ".veskarn-ui" / std::string(install::journal_name),
                             R"({"aside":[],"incoming":[{"from":".veskarn-ui/staging/x/MyAddon","name":"MyAddon"}],"slot":""})" "\n");

    auto recovered = install::recover(game, policy);
    ASSERT_TRUE(recovered);
    EXPECT_FALSE(fs::exists(game / ".veskarn-ui" / install::journal_name));
    EXPECT_FALSE(fs::exists(game / ".veskarn-ui/staging/x/MyAddon"));
    std::vector<fs::path> kept;
    std::error_code ec;
    for (const auto& slot : fs::directory_iterator(game / ".veskarn-ui/backups", ec))
        if (fs::exists(slot.path() / "MyAddon")) kept.push_back(slot.path() / "MyAddon");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(tree(kept.front()), mine);
    EXPECT_EQ(install::slots(game / ".veskarn-ui/backups", "", policy).size(), 1u) << "an ordinary backup slot";
}

// The work folder is entered once, through its check: a work folder put in its place right after
// that check (here one others may write, as another user's would be) lends recovery nothing, not
// even a folder in a slot that the genuine journal names.
TEST(PlantedJournal, AWorkFolderSwappedAfterItsCheckLendsRecoveryNothing) {
    veskarn_test::TempDir dir;
    MacPathPolicy policy;
    const fs::path game = dir / "game";
    const fs::path work = game / ".veskarn-ui";
    const std::string slot = "20260131T090500Z";
    fs::create_directories(game / "Interface/AddOns");
    fs::create_directories(work / "backups" / slot);
    fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace);
    veskarn_test::write_file(work / std::string(install::journal_name),
                             R"({"aside":["MyAddon"],"incoming":[],"slot":")" + slot + "\"}\n");
    const fs::path planted = dir / "planted";
    veskarn_test::write_file(planted / "backups" / slot / "MyAddon/MyAddon.toc", "## Title: Not yours\n");
    fs::permissions(planted, fs::perms::all, fs::perm_options::replace);
    const Tree before = tree(planted);

    bool checked = false;
    bool swapped = false;
    {
        fsx::ScopedFault swap_after_check([&](fsx::Step step, std::string_view name) {
            if (checked && !swapped) {
                swapped = true;
                fs::rename(work, game / "moved-away");
                fs::rename(planted, work);
            }
            if (step == fsx::Step::OpenDir && name == install::work_folder_name) checked = true;
            return 0;
        });
        (void)install::recover(game, policy);
    }
    ASSERT_TRUE(swapped) << "the work folder was swapped after its check";
    EXPECT_FALSE(fs::exists(game / "Interface/AddOns/MyAddon"));
    EXPECT_EQ(tree(work), before) << "the planted folder is as it was put there";
    EXPECT_FALSE(fs::exists(game / "moved-away" / std::string(install::journal_rejected_name)));
}

// A recovery whose move out of AddOns fails (an immutable folder answers EPERM) is tried again by
// every later install work and every view: each try makes a slot only for a folder that goes in
// it, so none leaves an empty one, and the journal stays until a try succeeds.
TEST(StuckRecovery, MakesNoEmptySlotHoweverOftenItIsTried) {
    veskarn_test::TempDir dir;
    MacPathPolicy policy;
    const fs::path game = dir / "game";
    const fs::path backups = game / ".veskarn-ui/backups";
    veskarn_test::write_file(game / "Interface/AddOns/MyAddon/MyAddon.toc", "## Title: New\n");
    fs::create_directories(game / ".veskarn-ui/staging/x");
    veskarn_test::write_file(game / ".veskarn-ui" / std::string(install::journal_name),
                             R"({"aside":[],"incoming":[{"from":".veskarn-ui/staging/x/MyAddon","name":"MyAddon"}],"slot":""})" "\n");
    auto entries = [](const fs::path& folder) {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
        return out;
    };
    {
        fsx::ScopedFault immutable([](fsx::Step step, std::string_view name) {
            return step == fsx::Step::Rename && name == "MyAddon" ? EPERM : 0;
        });
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto recovered = install::recover(game, policy);
            ASSERT_FALSE(recovered) << attempt;
            EXPECT_EQ(recovered.error().cause(), install::Cause::denied) << attempt;
        }
    }
    EXPECT_EQ(entries(backups), std::set<std::string>{});
    EXPECT_TRUE(fs::exists(game / ".veskarn-ui" / install::journal_name));
    EXPECT_TRUE(fs::exists(game / "Interface/AddOns/MyAddon/MyAddon.toc"));

    auto recovered = install::recover(game, policy);
    ASSERT_TRUE(recovered);
    EXPECT_TRUE(*recovered);
    const auto slots = entries(backups);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(veskarn_test::read_file(backups / *slots.begin() / "MyAddon/MyAddon.toc"), "## Title: New\n");
}

// What stands where Tidemark's recorded folder goes is the player's: the folder named in other
// letters (which the game takes for the same folder), or a link, to an empty folder, to a folder
// holding its toc, or to nothing. "Use Veskarn's version" moves that entry itself into the backup
// slot and installs; a run that takes its swap back, and recovery after a kill, put it back as it
// was: a link as the same link, and never anything written through one.
TEST_F(Journal, WhatATakeOverMovesAsideComesBackAsItWas) {
    const fs::path elsewhere = dir / "elsewhere";
    using Case = Standing;
    const std::vector<Case> cases = standing_shapes();
    const auto prepare = [&](const Case& c) { stand(c, elsewhere); };
    // The folder moved in, then read back for the record failing: the run takes its swap back.
    struct stat addons_folder {};
    const auto unread_once_moved_in = [&] {
        return [&, moved_in = false](fsx::Step step, std::string_view name, int fd) mutable {
            if (name != "Tidemark") return 0;
            struct stat from {};
            if (step == fsx::Step::Rename && ::fstat(fd, &from) == 0 && from.st_ino != addons_folder.st_ino) moved_in = true;
            if (step != fsx::Step::OpenDir || !moved_in) return 0;
            moved_in = false;
            return EIO;
        };
    };
    // Killed as the swap moves Tidemark in (what stood there is in the slot, nothing in its place),
    // or as the run writes its record (the new folders in place).
    struct Kill {
        const char* when;
        std::function<bool(fsx::Step, std::string_view)> at;
    };
    const std::set<std::string> moved = {"Tidemark", "Tidemark_Options", "tidemark"};
    const Kill kills[] = {
        {"moving Tidemark in",
         [&, renames = 0](fsx::Step step, std::string_view name) mutable {
             return step == fsx::Step::Rename && moved.contains(std::string(name)) && ++renames == 3;
         }},
        {"writing the record",
         [](fsx::Step step, std::string_view name) { return step == fsx::Step::Create && name == "installed.json.part"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(c);
        const Tree before = tree(add_ons());
        const Tree there = tree(elsewhere);
        const Tree stood = veskarn_test::entry(add_ons() / c.entry);

        const auto taken = addons::install_group(context(), new_release, served, true);
        EXPECT_EQ(taken, addons::Done::Installed);
        EXPECT_EQ(veskarn_test::read_file(add_ons() / "Tidemark/More.lua"), "more(2)\n");
        EXPECT_FALSE(fs::is_symlink(add_ons() / "Tidemark"));
        if (c.entry != "Tidemark") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(add_ons() / c.entry)));
        }
        const auto slots = slot_names();
        ASSERT_EQ(slots.size(), 1u);
        // In the slot as it stood: the same link (its target as it was), or the folder whole.
        EXPECT_EQ(veskarn_test::entry(backups() / *slots.begin() / c.entry), stood);
        EXPECT_EQ(tree(elsewhere), there);
        EXPECT_EQ(addons::record(game()).back().file, 2u);

        // Taken back by the run: as it stood, the same link or the same folder.
        prepare(c);
        ASSERT_EQ(::stat(add_ons().c_str(), &addons_folder), 0);
        {
            const fsx::ScopedFault unread{fsx::ScopedFault::DescriptorHook(unread_once_moved_in())};
            EXPECT_EQ(addons::install_group(context(), new_release, served, true),
                      std::unexpected(addons::Outcome::of(addons::Outcome::Kind::VerificationFailed)));
        }
        EXPECT_EQ(tree(add_ons()), before);
        EXPECT_EQ(tree(elsewhere), there);
        EXPECT_EQ(slot_names(), std::set<std::string>{});
        EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_name));

        // A kill, then the next install work: recovery puts it back as it stood.
        for (const Kill& k : kills) {
            SCOPED_TRACE(k.when);
            prepare(c);
            ASSERT_EQ(in_child(k.at, [&] { (void)addons::install_group(context(), new_release, served, true); }), -1);
            ASSERT_TRUE(fs::exists(game() / ".veskarn-ui" / install::journal_name));
            auto recovered = install::recover(game(), policy);
            ASSERT_TRUE(recovered);
            EXPECT_TRUE(*recovered);
            EXPECT_EQ(tree(add_ons()), before);
            EXPECT_EQ(tree(elsewhere), there);
            EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_name));
            EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_rejected_name));
            EXPECT_EQ(addons::record(game()).back().file, 1u);
        }
    }
}

}  // namespace

namespace {

// A take-over of what stands where Tidemark goes (a folder in other letters, a link to an empty
// folder, to one holding its toc, a dangling link), failing with EIO or ENOSPC, or killed, at each
// of its steps in turn, then taken up by a recovery: what stood there is either back in AddOns as
// it stood, with the old release recorded, or in a backup slot as it stood, the new release in
// place and recorded. Nothing is ever written through a link, and no journal is left.
TEST_F(Journal, ATakeOverFailingOrKilledAtAnyStepLosesNothing) {
    const fs::path elsewhere = dir / "elsewhere";
    using Case = Standing;
    const std::vector<Case> cases = standing_shapes();
    const auto prepare = [&](const Case& c) { stand(c, elsewhere); };
    auto work = [&] { (void)addons::install_group(context(), new_release, served, true); };
    for (const Case& c : cases)
        for (int fault : {kKill, EIO, ENOSPC}) {
            prepare(c);
            const Tree before = tree(add_ons());
            const Tree there = tree(elsewhere);
            const Tree stood = veskarn_test::entry(add_ons() / c.entry);
            const int steps = in_child_with([](fsx::Step, std::string_view) { return 0; }, work);
            ASSERT_GT(steps, 10) << c.what;
            for (int k = 1; k <= steps; ++k) {
                const std::string what = std::string(c.what) + ", " +
                                         (fault == kKill ? "killed" : fault == EIO ? "EIO" : "ENOSPC") + " at step " +
                                         std::to_string(k) + " of " + std::to_string(steps);
                prepare(c);
                int taken = 0;
                (void)in_child_with([&](fsx::Step, std::string_view) { return ++taken == k ? fault : 0; }, work);
                auto recovered = install::recover(game(), policy);
                EXPECT_TRUE(recovered) << what;
                EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_name)) << what;
                EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / install::journal_rejected_name)) << what;
                EXPECT_EQ(tree(elsewhere), there) << what << ": written through the link";
                const auto record = addons::record(game());
                ASSERT_FALSE(record.empty()) << what;
                if (record.back().file == 1u) {
                    EXPECT_EQ(tree(add_ons()), before) << what << ": the old release recorded, what stood there not back";
                } else {
                    EXPECT_EQ(record.back().file, 2u) << what;
                    EXPECT_EQ(veskarn_test::read_file(add_ons() / "Tidemark/More.lua"), "more(2)\n") << what;
                    EXPECT_FALSE(fs::is_symlink(add_ons() / "Tidemark")) << what;
                    if (c.entry != "Tidemark") {
                        EXPECT_FALSE(fs::exists(fs::symlink_status(add_ons() / c.entry))) << what;
                    }
                    int kept = 0;
                    for (const std::string& slot : slot_names())
                        kept += veskarn_test::entry(backups() / slot / c.entry) == stood;
                    EXPECT_EQ(kept, 1) << what << ": what stood there is in no slot";
                }
                if (HasFailure()) return;
            }
        }
}

}  // namespace
