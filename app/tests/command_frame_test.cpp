// The invoke entry, the argument decoding, the worker frame and the reply writer.

#include "support/app_fakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using veskarn_app_test::TestCore;
using veskarn_ui::Answer;
using veskarn_ui::Writer;

// Whole reply bodies, compared byte for byte below, so a change to a refusal's code, wording or
// member order in the app has to be made here too.
const std::string kInternal = R"({"code":"internal","message":"Something went wrong inside the app. Try again."})";
const std::string kInvalid = R"({"code":"invalid_request","message":"That request isn't one this app makes."})";

// The two integers are the ends of their ranges, 2^64 - 1 and -2^63. A writer that passed
// 18446744073709551615 through a double would round it to 2^64, and one that narrowed it to a
// signed type would print -1. The keys are written as zeta, alpha, mid, b, an order that sorting
// would change.
TEST(ReplyWriter, WritesExtremeIntegersExactlyAndKeepsMemberOrder) {
    Writer w;
    w.begin_object();
    w.key("zeta").u64(18446744073709551615ull);
    w.key("alpha").i64(std::numeric_limits<std::int64_t>::min());
    w.key("mid").begin_array().u64(0).i64(-1).boolean(true).null().end_array();
    w.key("b").begin_object().end_object();
    w.end_object();
    EXPECT_EQ(w.text(), R"({"zeta":18446744073709551615,"alpha":-9223372036854775808,"mid":[0,-1,true,null],"b":{}})");
}

TEST(ReplyWriter, EscapesTextsAndReplacesInvalidUtf8) {
    Writer w;
    w.begin_array().str("a\"b\\c\n\x01").str(std::string("bad\xFF", 4)).str("é").end_array();
    EXPECT_EQ(w.text(), "[\"a\\\"b\\\\c\\n\\u0001\",\"bad\xEF\xBF\xBD\",\"\xC3\xA9\"]");
}

// A round trip through the parser and back: z stays ahead of a, and y ahead of b in the nested
// object, so neither the parsed value nor the writer may sort members.
TEST(ReplyWriter, ParsedValueKeepsDocumentOrder) {
    auto v = veskarn_core::json::parse(R"({"z":1,"a":[2.5,"x",{"y":null,"b":false}]})");
    ASSERT_TRUE(v);
    Writer w;
    w.value(*v);
    EXPECT_EQ(w.text(), R"({"z":1,"a":[2.5,"x",{"y":null,"b":false}]})");
}

// With nothing for the locator to suggest or find, the list still names three games and has
// forever selected, so the page gets a selection before any folder is known.
TEST(Invoke, GameListOnAnEmptyDataFolderAnswersTheThreeGames) {
    TestCore t;
    t.locator->suggest.clear();
    t.locator->scan.clear();
    EXPECT_EQ(t.call("game_list"),
              Answer::ok(R"({"selected":{"id":"forever","name":"Forever"},"games":[{"id":"forever","name":"Forever"},)"
                         R"({"id":"forever-beta","name":"Forever Beta"},{"id":"retail","name":"Retail"}]})"));
}

// Lookup does no trimming, case folding or swapping of separators: each near miss of game_list,
// and the empty name, has to be unhandled.
TEST(Invoke, NamesMatchExactly) {
    TestCore t;
    EXPECT_TRUE(t.handled("game_list"));
    for (const char* name : {"GAME_LIST", "game_list ", " game_list", "game-list", "Game_list", ""})
        EXPECT_FALSE(t.handled(name)) << '"' << name << '"';
}

TEST(Invoke, TheTableHoldsOnlyCommandsWithBodies) {
    TestCore t;
    // Rows whose answer needs the install side come with it (now landed).
    EXPECT_TRUE(t.handled("game_choose_folder"));
    EXPECT_TRUE(t.handled("check_for_updates"));
    EXPECT_TRUE(t.handled("settings_copy"));
}

// A missing argument or one of the wrong JSON type is an ArgumentError; one of the right type with
// an unaccepted value is a Refused. So {"flavor":7} is an ArgumentError, while "retail " with its
// trailing space decodes as a string and is then refused.
TEST(Invoke, ArgumentErrorsAndValueRefusals) {
    TestCore t;
    struct Case {
        const char* name;
        const char* args;
        Answer::Kind kind;
        const char* needle;  // in the body
    };
    const Case cases[] = {
        {"game_select", R"({"flavor":"Retail"})", Answer::Kind::Refused, "invalid_request"},
        {"game_select", R"({"flavor":"retail "})", Answer::Kind::Refused, "invalid_request"},
        {"game_select", R"({})", Answer::Kind::ArgumentError, "flavor"},
        {"game_select", R"({"flavor":7})", Answer::Kind::ArgumentError, "flavor"},
        {"game_select", R"([])", Answer::Kind::ArgumentError, "game_select"},
        {"beta_set", R"({"on":"true"})", Answer::Kind::ArgumentError, "on"},
        {"beta_set", R"({"on":null})", Answer::Kind::ArgumentError, "on"},
        // The first failing argument is the one named; later ones are not looked at.
        {"settings_copy", R"({"flavor":"retail","from":1,"fromAccount":2})", Answer::Kind::ArgumentError, "`from`"},
        {"settings_copy", R"({"flavor":"x","from":"retail","fromAccount":"a","account":"b","parts":[]})",
         Answer::Kind::Refused, "invalid_request"},
        {"settings_copy", R"({"flavor":"retail","from":"retail","fromAccount":"a","account":"b","parts":["keys"]})",
         Answer::Kind::Refused, "invalid_request"},
        {"settings_copy", R"({"flavor":"retail","from":"retail","fromAccount":"a","account":"b","parts":[1]})",
         Answer::Kind::ArgumentError, "parts"},
        {"window_close_choose", R"({"choice":"keep"})", Answer::Kind::ArgumentError, "remember"},
        {"open_link", R"({"target":"nope"})", Answer::Kind::Refused, "invalid_request"},
    };
    for (const auto& c : cases) {
        const Answer a = t.call(c.name, c.args);
        EXPECT_EQ(a.kind, c.kind) << c.name << ' ' << c.args << " -> " << a.body;
        EXPECT_NE(a.body.find(c.needle), std::string::npos) << c.name << ' ' << c.args << " -> " << a.body;
        // An argument error also names the command it was meant for. A refusal carries the fixed
        // invalid_request text, which has no command name to look for.
        if (c.kind == Answer::Kind::ArgumentError) {
            EXPECT_NE(a.body.find(c.name), std::string::npos) << a.body;
        }
    }
    EXPECT_EQ(t.call("game_select", R"({"flavor":"Retail"})").body, kInvalid);
    // Members no argument names are ignored.
    EXPECT_EQ(t.call("window_asks", R"({"x":1})"), Answer::ok("null"));
}

// Exceptions are thrown from both an async and a sync row, since each kind of command has to turn
// one into an answer. The exception's own text, "fault", must not reach the body.
TEST(Invoke, ThrowingWorkAnswersInternalAndTheNextCallIsAnswered) {
    TestCore t(TestCore::Options{true, [](veskarn_ui::Table& table) {
        table.async("test_throw", [](veskarn_ui::Core&) -> bool { throw std::runtime_error("fault"); });
        table.sync("test_throw_sync", [](veskarn_ui::Core&) -> bool { throw std::logic_error("fault"); });
    }});
    // This compares the kind as well as the body; the next line sends the command again and pins
    // the exact JSON.
    EXPECT_EQ(t.call("test_throw"), Answer::refused(veskarn_ui::RefusalView::internal()));
    EXPECT_EQ(t.call("test_throw").body, kInternal);
    EXPECT_EQ(t.call("test_throw_sync").body, kInternal);
    EXPECT_EQ(t.call("window_close"), Answer::ok("\"ask\""));
}

TEST(Invoke, WorksBlockedOnTheWorkLockDoNotStopQuickCommands) {
    TestCore t(TestCore::Options{true, [](veskarn_ui::Table& table) {
        table.async("test_wait_lock", [](veskarn_ui::Core& core) {
            // Held until the lambda returns, so the waiting works get the lock one after another
            // once the test lets go of it.
            auto held = core.addons->work.wait();
            return true;
        });
    }});
    // Taken before any work is sent, so that each of the 64 has to wait. It is declared after t
    // and therefore released before t is destroyed, which lets the waiting works go on even when
    // an assertion ends the test early.
    std::optional<veskarn_ui::commands::WorkLock::Held> held = t.core().addons->work.try_take();
    ASSERT_TRUE(held);
    std::vector<std::shared_future<Answer>> waiting;
    for (int i = 0; i < 64; ++i) waiting.push_back(t.send("test_wait_lock"));
    auto quick = t.send("game_list");
    ASSERT_EQ(quick.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "game_list, waited 2 min";
    EXPECT_EQ(quick.get().kind, Answer::Kind::Ok);
    // A switch only tries the lock.
    EXPECT_NE(t.call("game_select", R"({"flavor":"retail"})").body.find("\"installing\""), std::string::npos);
    // A wait of zero only asks whether the answer is there: none of the works may have got past
    // the lock while the test holds it.
    for (auto& w : waiting) EXPECT_NE(w.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    // This has to come before the get() calls below, which would otherwise wait forever on works
    // that need the lock.
    held.reset();
    for (auto& w : waiting) EXPECT_EQ(w.get(), Answer::ok("true"));
}

TEST(Invoke, AnswersComeInCompletionOrder) {
    std::promise<void> gate;
    // Shared, because the future is copied into the command's lambda, and a plain std::future
    // can't be copied.
    auto opened = gate.get_future().share();
    TestCore t(TestCore::Options{true, [opened](veskarn_ui::Table& table) {
        table.async("test_slow", [opened](veskarn_ui::Core&) {
            opened.wait();
            return std::string("slow");
        });
    }});
    auto slow = t.send("test_slow");
    auto fast = t.send("games_state");
    EXPECT_EQ(fast.get().kind, Answer::Kind::Ok);
    // The slow command was sent first and is still open after the later one was answered, so
    // answers don't queue behind earlier calls.
    EXPECT_NE(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    gate.set_value();
    EXPECT_EQ(slow.get(), Answer::ok("\"slow\""));
}

// Handing a link to the desktop may wait on the browser it started; the caller (the window's event
// loop) gets its call back at once and the answer when the opener is done.
TEST(Invoke, OpeningALinkDoesNotHoldTheCaller) {
    TestCore t;
    std::promise<void> gate;
    t.opener->hold = gate.get_future().share();
    auto answer = t.send("open_link", R"({"target":"free_site"})");
    // Reaching this line shows that send returned while the opener was still held; the answer
    // itself must still be pending.
    EXPECT_NE(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(t.call("app_info").kind, Answer::Kind::Ok);
    gate.set_value();
    EXPECT_EQ(answer.get(), Answer::ok("null"));
}

TEST(WorkerPool, GrowsOnDemandAndEndsIdleThreads) {
    veskarn_ui::WorkerPool pool(512, std::chrono::milliseconds(50));
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<int> done{0};
    // Each job blocks on the gate, so no thread comes free for the next one and 20 jobs need 20
    // threads.
    for (int i = 0; i < 20; ++i)
        pool.submit([&, opened] {
            opened.wait();
            ++done;
        });
    // Checked straight after the last submit, without waiting, so the count must already include a
    // thread when submit returns.
    EXPECT_EQ(pool.threads(), 20u);
    gate.set_value();
    // Followed until it happens; the bound only catches a pool that never gets there.
    const auto until = [](auto&& reached) {
        // A timeout just ends the wait; the expectations after each call report what was not
        // reached.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!reached() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    until([&] { return pool.threads() == 0; });
    EXPECT_EQ(done.load(), 20);
    EXPECT_EQ(pool.threads(), 0u) << "idle threads still there after 2 min";
    // The pool is down to no threads here, so this submit has to start a new one.
    pool.submit([&] { ++done; });
    until([&] { return done.load() == 21; });
    EXPECT_EQ(done.load(), 21);
}

// The page polls all the time. After a burst has started many threads, the polls must go to the
// thread idle the shortest while, so that the others reach their idle end: handed round in turn,
// each would be woken before its end came, and the burst's threads would stay for good.
TEST(WorkerPool, ThreadsABurstStartedEndWhileTheCallsGoOnTrickling) {
    const auto idle_end = std::chrono::milliseconds(400);
    veskarn_ui::WorkerPool pool(512, idle_end);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    for (int i = 0; i < 20; ++i) pool.submit([opened] { opened.wait(); });
    ASSERT_EQ(pool.threads(), 20u);
    gate.set_value();
    // One quick call every 10 ms: in turn, each of 20 threads would have one every 200 ms.
    std::atomic<int> done{0};
    int sent = 0;
    // The trickle lasts 8 × 400 ms = 3.2 s, many times the idle end, so threads left without work
    // have ample time to go.
    const auto end = std::chrono::steady_clock::now() + 8 * idle_end;
    while (std::chrono::steady_clock::now() < end) {
        pool.submit([&] { ++done; });
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Handing calls round in turn would leave 20 threads. The bound is looser than one thread
    // because a busy machine may let calls overlap and need a few.
    EXPECT_LT(pool.threads(), 10u) << "the burst's threads stay while the calls trickle";
    const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (done.load() < sent && std::chrono::steady_clock::now() < wait_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), sent);
}

}  // namespace
