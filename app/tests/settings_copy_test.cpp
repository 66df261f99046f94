// The settings-copy commands' guards: the work lock, a running game, a process list that fails.

#include "support/app_fakes.hpp"

#include "fsx.hpp"
#include "groups.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using veskarn_app_test::TestCore;
using veskarn_ui::Answer;

constexpr const char* kCopy =
    R"({"flavor":"retail","from":"forever","fromAccount":"111#1","account":"222#1","parts":["keybinds","options"]})";

class SettingsCopy : public ::testing::Test {
protected:
    SettingsCopy() {
        retail = t.make_game("_retail_", "wow");
        forever = t.make_game("_classic_era_", "wowf");
        t.make_account(forever, "111#1", "binds F", "options F");
        t.make_account(retail, "222#1", "binds R", "options R");
    }
    std::string code(const Answer& a) {
        auto v = veskarn_core::json::parse(a.body);
        return a.kind == Answer::Kind::Refused ? std::string(*v->get("code")->as_str()) : "<" + a.body + ">";
    }
    TestCore t;
    fs::path retail;
    fs::path forever;
};

TEST_F(SettingsCopy, BusyWhileWorkHoldsTheLock) {
    auto held = t.core().addons->work.try_take();
    EXPECT_EQ(code(t.call("settings_copy", kCopy)), "settings_busy");
    EXPECT_EQ(code(t.call("settings_copy_undo", R"({"flavor":"retail"})")), "settings_busy");
    EXPECT_EQ(veskarn_test::read_file(retail / "WTF/Account/222#1/bindings-cache.wtf"), "binds R");
}

// Another process changing the game folder (an install of a second instance or of the command
// harness) holds the folder's lock for longer than a copy waits: the copy and its undo are refused
// and nothing is copied; once the lock is let go, the copy goes through.
TEST_F(SettingsCopy, BusyWhileAnotherProcessHoldsTheGameFolder) {
    fs::create_directories(retail / ".veskarn-ui");
    const int fd = ::open((retail / ".veskarn-ui" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(code(t.call("settings_copy", kCopy)), "settings_busy");
    EXPECT_EQ(veskarn_test::read_file(retail / "WTF/Account/222#1/bindings-cache.wtf"), "binds R");
    ::close(fd);
    EXPECT_EQ(t.call("settings_copy", kCopy).kind, Answer::Kind::Ok);
    EXPECT_EQ(veskarn_test::read_file(retail / "WTF/Account/222#1/bindings-cache.wtf"), "binds F");
}

TEST_F(SettingsCopy, ARunningGameOrAnUnknownOneRefusesAndTheStateSaysSo) {
    EXPECT_NE(t.call("settings_copy_state", R"({"flavor":"retail"})").body.find(R"("running":false})"), std::string::npos);
    t.processes->running = {forever};
    EXPECT_NE(t.call("settings_copy_state", R"({"flavor":"retail"})").body.find(R"("running":true})"), std::string::npos);
    EXPECT_EQ(code(t.call("settings_copy", kCopy)), "settings_game_open");
    t.processes->running.clear();
    t.processes->fail = true;
    EXPECT_NE(t.call("settings_copy_state", R"({"flavor":"retail"})").body.find(R"("running":true})"), std::string::npos);
    EXPECT_EQ(code(t.call("settings_copy", kCopy)), "settings_game_open");
    t.processes->fail = false;
    const std::string copied = t.call("settings_copy", kCopy).body;
    EXPECT_NE(copied.find(R"("copied":{"from":"Forever","fromAccount":"Account #1","account":"Account #1","parts":["keybinds","options"],"at":1765000000000})"),
              std::string::npos)
        << copied;
    EXPECT_EQ(veskarn_test::read_file(retail / "WTF/Account/222#1/bindings-cache.wtf"), "binds F");
    // Undo is refused while the game runs from the folder copied into.
    t.processes->running = {retail};
    EXPECT_EQ(code(t.call("settings_copy_undo", R"({"flavor":"retail"})")), "settings_game_open");
    t.processes->running.clear();
    EXPECT_EQ(t.call("settings_copy_undo", R"({"flavor":"retail"})").kind, Answer::Kind::Ok);
    EXPECT_EQ(veskarn_test::read_file(retail / "WTF/Account/222#1/config-cache.wtf"), "options R");
}

// A disk that fails once the first file is replaced: the answer tells what is true. A failure the
// copy recovers from says nothing was changed, and nothing was; one it cannot put back says the
// backup is kept, and Undo puts every file back.
TEST_F(SettingsCopy, TheAnswerToAFailedCopySaysWhatIsTrue) {
    struct Case {
        const char* what;
        bool stays;  // the disk keeps failing
        const char* code;
    };
    for (const Case& c : {Case{"fails once", false, "settings_write_failed"}, Case{"keeps failing", true, "settings_not_restored"}}) {
        fs::remove_all(retail / ".veskarn-ui");
        t.make_account(retail, "222#1", "binds R", "options R");
        bool renamed = false, failed = false;
        {
            veskarn_core::fsx::ScopedFault fault([&](veskarn_core::fsx::Step step, std::string_view name) {
                if (step == veskarn_core::fsx::Step::Rename && name == "bindings-cache.wtf.part") renamed = true;
                if (!renamed || step != veskarn_core::fsx::Step::DirFsync || (failed && !c.stays)) return 0;
                failed = true;
                return EIO;
            });
            // On this thread, where the fault is.
            namespace wow = veskarn_core::wow_settings;
            EXPECT_EQ(code(veskarn_ui::entry::settings_copy(t.core(), &veskarn_core::game::RETAIL,
                                                            &veskarn_core::game::FOREVER, "111#1", "222#1",
                                                            {wow::Part::Keybinds, wow::Part::Options})),
                      c.code)
                << c.what;
        }
        ASSERT_TRUE(failed) << c.what;
        if (c.stays) {
            EXPECT_EQ(t.call("settings_copy_undo", R"({"flavor":"retail"})").kind, Answer::Kind::Ok) << c.what;
        } else {
            EXPECT_EQ(code(t.call("settings_copy_undo", R"({"flavor":"retail"})")), "settings_nothing_to_undo") << c.what;
        }
        EXPECT_EQ(veskarn_test::read_file(retail / "WTF/Account/222#1/bindings-cache.wtf"), "binds R") << c.what;
        EXPECT_EQ(veskarn_test::read_file(retail / "WTF/Account/222#1/config-cache.wtf"), "options R") << c.what;
    }
}

TEST_F(SettingsCopy, TheStateListsEveryGameWithAccounts) {
    const std::string state = t.call("settings_copy_state", R"({"flavor":"forever"})").body;
    EXPECT_EQ(state.find(R"({"accounts":[{"name":"111#1")"), 0u) << state;
    EXPECT_NE(state.find(R"("sources":[{"id":"forever","name":"Forever","accounts":[{"name":"111#1")"), std::string::npos);
    EXPECT_NE(state.find(R"({"id":"retail","name":"Retail","accounts":[{"name":"222#1")"), std::string::npos);
    EXPECT_EQ(code(t.call("settings_copy_state", R"({"flavor":"forever-beta"})")), "game_folder_gone");
}

}  // namespace
