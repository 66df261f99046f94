// Session, application, window and close-policy, settings-switch and application-release commands.

#include "support/app_fakes.hpp"

#include "app_release.hpp"
#include "application.hpp"
#include "session_view.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace session = veskarn_core::session;
namespace settings = veskarn_core::settings;
using veskarn_app_test::TestCore;
using veskarn_ui::Answer;
using veskarn_ui::Writer;
using veskarn_ui::commands::SessionView;
using session::Phase;

// The text is compared as written, so the tests fix the order of the fields as well as their
// values.
std::string json_of(const SessionView& v) {
    Writer w;
    v.write(w);
    return w.text();
}

// Waits for something the program's own threads bring about, for at most a bound far past what
// a busy machine needs; a failure naming what was awaited when it never came.
template <class Done>
void await(std::string_view what, Done done) {
    constexpr auto bound = std::chrono::minutes(2);
    const auto until = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock, so something already true passes at once, however
    // late the test gets here.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            // This failure is not fatal: the return leaves only this function, and the test's
            // later expectations still run and show what state was reached.
            ADD_FAILURE() << "waited " << bound.count() << " min for " << what;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// How many hold Core besides the test: against a count taken before, the threads that commands
// started and that have not yet ended.
long core_holders(TestCore& t) { return t.core().shared_from_this().use_count() - 2; }

// Whether a thread of the process sleeps in a futex wait on a word inside the object: waits on
// a lock that is a member of it. What a thread did before it came to wait there is done by then.
bool waited_on(const void* object, std::size_t size) {
    // The object's bytes run from first up to, but not including, first + size; a futex word of
    // one of its members has its address in that range.
    const auto first = reinterpret_cast<std::uintptr_t>(object);
    // The kernel keeps one directory here for each thread of the process. Threads come and go
    // during the walk, so a file that cannot be read only means going on to the next.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // ended
        // The state follows the command name, which is in parentheses and may hold any character.
        const auto name_end = line.rfind(')');
        // The state letter stands two characters past the last closing parenthesis: in "12 (a) b)
        // S 1" the search from the end finds the one after b, and the S follows. S is a thread
        // that sleeps and can be woken by a signal.
        if (name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] != 'S') continue;
        std::ifstream call(task.path() / "syscall");
        long number = -1;
        std::string word;
        // A blocked thread's file starts with the system call's number and goes on with its
        // arguments in hexadecimal. For a thread that is running it holds a word instead, so
        // reading the number fails and the thread is passed over.
        if (!(call >> number >> word) || number != SYS_futex) continue;
        // The first argument of a futex call is the address of the word waited on. Base 16 accepts
        // the 0x in front.
        const auto at = static_cast<std::uintptr_t>(std::stoull(word, nullptr, 16));
        if (at >= first && at < first + size) return true;
    }
    return false;
}

// Looks only at the bytes of the lock object itself, so a thread that waits on some other mutex or
// on a condition variable elsewhere does not count.
bool work_waited_on(TestCore& t) {
    return waited_on(&t.core().addons->work, sizeof(t.core().addons->work));
}

// Sets phase, role and notice in a snapshot row by row and checks two things of the view: the
// state word, and whether the notice is passed on to the page.
TEST(SessionView, StateWordsAndTheNoticeFilter) {
    struct Case {
        Phase phase;
        std::optional<std::string_view> notice;
        std::optional<std::uint8_t> role;
        std::string_view state;
        bool notice_shown;
    };
    // Signed out, a notice can change the state word instead of being shown: a timed-out sign-in
    // reads "sign_in_error" without a notice, a denied one is dropped, and an unconfirmed
    // disconnect is shown beside "signed_out". Ready depends on the role: 2 reads "admin", 1
    // "supporter", and none "unexpected".
    const Case cases[] = {
        {Phase::SignedOut, std::nullopt, std::nullopt, "signed_out", false},
        {Phase::SignedOut, "sign_in_denied", std::nullopt, "signed_out", false},
        {Phase::SignedOut, "sign_in_ended", std::nullopt, "signed_out", false},
        {Phase::SignedOut, "sign_in_timed_out", std::nullopt, "sign_in_error", false},
        {Phase::SignedOut, "identity_unreachable", std::nullopt, "sign_in_error", false},
        {Phase::SignedOut, "disconnect_pending", std::nullopt, "signed_out", false},
        {Phase::SignedOut, "disconnected", std::nullopt, "signed_out", false},
        {Phase::SignedOut, "disconnect_unconfirmed", std::nullopt, "signed_out", true},
        {Phase::SignedOut, "credential_store_unavailable", std::nullopt, "signed_out", true},
        {Phase::SigningIn, "link_unavailable", std::nullopt, "signing_in", false},
        {Phase::Checking, "catalog_unreachable", std::nullopt, "checking", true},
        {Phase::CantReach, "catalog_unreachable", std::nullopt, "cant_reach", true},
        {Phase::Unexpected, std::nullopt, std::nullopt, "unexpected", false},
        {Phase::Ready, std::nullopt, std::uint8_t{2}, "admin", false},
        {Phase::Ready, std::nullopt, std::uint8_t{1}, "supporter", false},
        {Phase::Ready, std::nullopt, std::nullopt, "unexpected", false},
    };
    for (const auto& c : cases) {
        session::Snapshot s;
        s.phase = c.phase;
        s.role = c.role;
        // code_named is dereferenced without a test, so a notice in the table has to be a code it
        // knows.
        if (c.notice) s.notice = session::refusal(*session::code_named(*c.notice));
        const auto v = SessionView::of(s, "https://free.example/");
        // The printed phase and notice tell which row failed, with "-" standing for no notice.
        EXPECT_EQ(v.state, c.state) << static_cast<int>(c.phase) << ' ' << c.notice.value_or("-");
        EXPECT_EQ(v.notice.has_value(), c.notice_shown) << c.state << ' ' << c.notice.value_or("-");
    }
}

// The whole text is compared, so a field added to, dropped from or moved within the view fails
// here.
TEST(SessionView, ReadyAccountChannelsAndWaitingSignIn) {
    session::Snapshot s;
    s.phase = Phase::Ready;
    s.role = 1;
    s.account = veskarn_core::account::Account{"ann", "Ann", std::nullopt};
    s.flavors = {"retail", "forever"};
    s.channels = {veskarn_core::verify::Channel::Stable, veskarn_core::verify::Channel::Beta};
    // A waiting sign-in is what makes signIn an object instead of null. The snapshot has no
    // address for it, so the address is null inside that object.
    s.waiting = 5;
    s.finishing = true;
    // The view is built from the snapshot and the free site's address alone, so the settings at
    // its end show their defaults: the switches off, no close choice and a tray taken as
    // available.
    EXPECT_EQ(json_of(SessionView::of(s, "https://free.example/")),
              R"({"state":"supporter","account":{"login":"ann","displayName":"Ann","avatar":null},)"
              R"("flavors":["retail","forever"],"channels":["stable","beta"],"signIn":{"finishing":true,"address":null,"browserFailed":false},)"
              R"("notice":null,"freeSiteUrl":"https://free.example/","beta":false,"autoUpdate":false,)"
              R"("appAutoUpdate":false,"onClose":null,"trayAvailable":true,"saving":false})");
}

// The same saved settings lie behind both answers. session_state shows them, while sign_in_cancel
// answers with the defaults, so its settings fields say nothing about what is saved.
TEST(SessionCommands, SessionStateReadsTheSettingsAndCancelDoesNot) {
    TestCore t;
    ASSERT_TRUE(settings::remember_auto_update(t.data(), true));
    ASSERT_TRUE(settings::remember_app_auto_update(t.data(), true));
    ASSERT_TRUE(settings::remember_beta(t.data(), true));  // not followed: nobody signed in
    ASSERT_TRUE(settings::remember_on_close(t.data(), settings::OnClose::Quit));
    const std::string state = t.call("session_state").body;
    EXPECT_NE(state.find(R"("beta":false,"autoUpdate":true,"appAutoUpdate":true,"onClose":"quit","trayAvailable":true,"saving":false})"), std::string::npos)
        << state;
    const std::string cancelled = t.call("sign_in_cancel").body;
    EXPECT_NE(cancelled.find(R"("beta":false,"autoUpdate":false,"appAutoUpdate":false,"onClose":null,"trayAvailable":true,"saving":false})"), std::string::npos)
        << cancelled;
}

TEST(SessionCommands, WithoutADataFolderTheSettingsReadAsDefaults) {
    // The first option leaves out the data folder; the second, empty here, can add commands to the
    // table.
    TestCore t(TestCore::Options{false, {}});
    EXPECT_NE(t.call("session_state").body.find(R"("autoUpdate":false,"appAutoUpdate":false,"onClose":null,"trayAvailable":true,"saving":false})"),
              std::string::npos);
}

// Sets both cells by hand, as if add-on work had left them, so that only the sign-out can have
// cleared them.
TEST(SessionCommands, SignOutClearsTheInGameNoticeAndTheAppliedFlag) {
    TestCore t;
    t.core().addons->notice.set("restart");
    t.core().addons->setup_changed.set(true);
    EXPECT_EQ(t.call("sign_out"), Answer::ok(R"({"warning":null})"));
    EXPECT_FALSE(t.core().addons->notice.get());
    EXPECT_FALSE(t.core().addons->setup_changed.get());
    EXPECT_EQ(t.transport->requests.load(), 0);  // nothing to revoke
}

// Follows a sign-in through start, reopening, replacement and cancelling, and then makes sure that
// its waiting threads end quietly.
TEST(SessionCommands, ASignInWaitsOnItsOwnThreadUntilCancelled) {
    TestCore t;
    // Counted before the first sign-in starts a thread, so that coming back to this number later
    // means the waits have let go of Core.
    const long holders = core_holders(t);
    const std::string started = t.call("sign_in_start").body;
    ASSERT_EQ(t.opener->seen().size(), 1u);
    // rfind with position 0 matches only at the very start, so this asks whether the address
    // begins with the site's.
    EXPECT_EQ(t.opener->seen()[0].rfind("https://site.example/", 0), 0u);
    // The address stays at hand while the browser has it: it may have opened out of sight.
    EXPECT_EQ(started.find(R"({"state":"signing_in","account":null,"flavors":[],"channels":[],"signIn":{"finishing":false,"address":")" +
                           t.opener->seen()[0] + R"(","browserFailed":false},"notice":null,)"),
              0u)
        << started;
    // Opening again hands the address to the browser a second time, which is why two openings have
    // been seen afterwards.
    EXPECT_EQ(t.call("sign_in_open_browser"), Answer::ok("null"));
    EXPECT_EQ(t.opener->seen().size(), 2u);
    // A second attempt while one waits replaces it.
    EXPECT_EQ(t.call("sign_in_start").kind, Answer::Kind::Ok);
    EXPECT_NE(t.call("sign_in_cancel").body.find(R"("state":"signed_out")"), std::string::npos);
    // After the cancel there is no address left to open, so the command refuses instead of using
    // the old one.
    EXPECT_NE(t.call("sign_in_open_browser").body.find("no_sign_in_waiting"), std::string::npos);
    // The cancelled waits end (and let go of Core) without bringing the window forward.
    await("the cancelled sign-in waits to end", [&] { return core_holders(t) == holders; });
    // Looked at only after the waits have ended; any earlier, a thread could still bring the
    // window forward once the check had passed.
    EXPECT_TRUE(t.shell->acts().empty());
}

// Switches the fake browser between failing and working and checks that the view follows the
// latest attempt, while the address stays the same throughout.
TEST(SessionCommands, ABrowserThatDoesNotOpenSaysSoWithTheAddress) {
    TestCore t;
    t.opener->fail = true;
    // The two parts of signIn this test is about. The defaulted comparison lets a single
    // expectation check both together.
    struct Shown {
        std::optional<std::string> address;
        bool failed = false;
        bool operator==(const Shown&) const = default;
    };
    // A missing or null signIn gives no address and no failure, since each step passes a null
    // pointer on to the next instead of following it.
    auto shown = [](const std::string& body) {
        Shown out;
        auto v = veskarn_core::json::parse(body);
        const auto* sign_in = v ? v->get("signIn") : nullptr;
        const auto* address = sign_in ? sign_in->get("address") : nullptr;
        if (address && address->as_str()) out.address = std::string(*address->as_str());
        const auto* failed = sign_in ? sign_in->get("browserFailed") : nullptr;
        out.failed = failed && failed->as_bool() && *failed->as_bool();
        return out;
    };
    const std::string started = t.call("sign_in_start").body;
    EXPECT_EQ(started.find(R"({"state":"signing_in",)"), 0u) << started;
    // Has to stop the test when it fails, because the next statement reads the first element.
    ASSERT_EQ(t.opener->seen().size(), 1u);
    // The address the browser was given, whole, for the user to open by hand.
    const std::string link = t.opener->seen()[0];
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // The answer to the start and a later session_state must agree, so the failure is kept as
    // state and not just reported once.
    EXPECT_EQ(shown(started), (Shown{link, true}));
    EXPECT_EQ(shown(t.call("session_state").body), (Shown{link, true}));
    // A repeated failure is refused by this command too, and leaves address and flag as they were.
    EXPECT_NE(t.call("sign_in_open_browser").body.find("link_unavailable"), std::string::npos);
    EXPECT_EQ(shown(t.call("session_state").body), (Shown{link, true}));
    // Once a browser took it, the window goes back to waiting for the browser, the address at hand.
    t.opener->fail = false;
    EXPECT_EQ(t.call("sign_in_open_browser"), Answer::ok("null"));
    EXPECT_EQ(shown(t.call("session_state").body), (Shown{link, false}));
    // A failure after a success sets the flag again: it tells of the last attempt, not of whether
    // a browser ever opened.
    t.opener->fail = true;
    EXPECT_NE(t.call("sign_in_open_browser").body.find("link_unavailable"), std::string::npos);
    EXPECT_EQ(shown(t.call("session_state").body), (Shown{link, true}));
    EXPECT_NE(t.call("sign_in_cancel").body.find(R"("signIn":null)"), std::string::npos);
}

TEST(ApplicationCommands, HostAndAppInfo) {
    // Only the scheme is cut off. A path stays on, and text without a scheme comes back unchanged.
    EXPECT_EQ(veskarn_ui::commands::host("https://site.example/path/x"), "site.example/path/x");
    EXPECT_EQ(veskarn_ui::commands::host("site.example"), "site.example");
    TestCore t;
    // The complete answer is fixed here, including the wording that the page shows on this
    // platform when a change is denied.
    EXPECT_EQ(t.call("app_info").body,
              R"({"name":"Veskarn UI","version":"1.5.0","environment":"local","environmentLabel":"Local",)"
              R"("verification":{"available":false,"message":"No trusted keys for this environment — verification unavailable"},)"
              R"("identityHost":"site.example","catalogHost":"catalog.example",)"
              R"("systemWords":{"deniedLead":"Linux didn't let Veskarn UI change ",)"
              R"("deniedAdvice":" Check that your user owns that folder and may write in it, and that it isn't set )"
              R"(immutable (chattr -i clears that), then Try again.","deniedReason":"Linux didn't allow the change"}})");
}

// The page names a target and never an address; the addresses opened come from the program's own
// state and configuration.
TEST(ApplicationCommands, OpenLinkTargets) {
    TestCore t;
    // The installer target is refused as long as no protected update is recorded, and so is an
    // empty name. Nothing may reach the browser in either case.
    EXPECT_EQ(t.call("open_link", R"({"target":"installer"})").kind, Answer::Kind::Refused);
    EXPECT_EQ(t.call("open_link", R"({"target":""})").kind, Answer::Kind::Refused);
    EXPECT_TRUE(t.opener->seen().empty());
    // With a protected update recorded, the same request that was refused above opens the address
    // stored with it.
    t.core().updates.protected_update.set(veskarn_ui::updates::ProtectedUpdate{"2.0.0", "https://site.example/get"});
    EXPECT_EQ(t.call("open_link", R"({"target":"installer"})"), Answer::ok("null"));
    EXPECT_EQ(t.call("open_link", R"({"target":"connected_apps"})"), Answer::ok("null"));
    EXPECT_EQ(t.call("open_link", R"({"target":"free_site"})"), Answer::ok("null"));
    // Compared as a list, so the order of the openings counts, and the refused requests must have
    // added nothing.
    EXPECT_EQ(t.opener->seen(), (std::vector<std::string>{"https://site.example/get", "https://site.example/profile/",
                                                          "https://free.example/"}));
    t.opener->fail = true;
    EXPECT_NE(t.call("open_link", R"({"target":"free_site"})").body.find("link_unavailable"), std::string::npos);
}

// The answer tells whether the window is maximised after the act: "state" only reads it, the
// toggle changes it, and a drag leaves it alone.
TEST(ApplicationCommands, WindowControlActs) {
    TestCore t;
    EXPECT_EQ(t.call("window_control", R"({"act":"state"})"), Answer::ok("false"));
    EXPECT_EQ(t.call("window_control", R"({"act":"toggle_maximize"})"), Answer::ok("true"));
    EXPECT_EQ(t.call("window_control", R"({"act":"toggle_maximize"})"), Answer::ok("false"));
    EXPECT_EQ(t.call("window_control", R"({"act":"drag"})"), Answer::ok("false"));
    // The act's name must match in letter case too. The list of acts below shows that the refused
    // one never came to the shell.
    EXPECT_EQ(t.call("window_control", R"({"act":"Minimize"})").kind, Answer::Kind::Refused);
    EXPECT_EQ(t.shell->acts(), (std::vector<std::string>{"maximise", "unmaximise", "drag"}));
    // The shell cannot say: maximise, and answer false.
    t.shell->maximised = std::nullopt;
    EXPECT_EQ(t.call("window_control", R"({"act":"toggle_maximize"})"), Answer::ok("false"));
    EXPECT_EQ(t.shell->acts().back(), "maximise");
    // With delivery off the shell does not carry out the act, and the command reports this as an
    // internal failure.
    t.shell->deliver = false;
    EXPECT_NE(t.call("window_control", R"({"act":"close"})").body.find("\"internal\""), std::string::npos);
}

// Goes through the close choices in order: none saved, wrong words, keep with and without a tray,
// and quit with the work lock held and free. Each step builds on the settings and shell acts of
// those before it.
TEST(ClosePolicy, ChoicesAndAnswers) {
    TestCore t;
    // With no choice saved the page has to ask, and the window must stay as it is until it has.
    EXPECT_EQ(t.call("window_close"), Answer::ok(R"("ask")"));
    EXPECT_TRUE(t.shell->acts().empty());
    // The words are matched exactly: neither a capital letter nor a trailing space is forgiven.
    EXPECT_EQ(t.call("on_close_set", R"({"choice":"Keep"})").kind, Answer::Kind::Refused);
    EXPECT_EQ(t.call("window_close_choose", R"({"choice":"keep ","remember":true})").kind, Answer::Kind::Refused);
    // The refused call above asked to be remembered, so this shows that a wrong word is turned
    // away before anything is saved.
    EXPECT_FALSE(settings::on_close(t.data()));
    // Without remember the choice is acted on once and not saved, so the settings still hold
    // nothing afterwards.
    EXPECT_EQ(t.call("window_close_choose", R"({"choice":"keep","remember":false})"), Answer::ok(R"("hidden")"));
    EXPECT_FALSE(settings::on_close(t.data()));
    EXPECT_EQ(t.call("on_close_set", R"({"choice":"keep"})"), Answer::ok("null"));
    EXPECT_EQ(t.call("window_close"), Answer::ok(R"("hidden")"));
    // Two acts from two closings: one by the choice made just once, the other by the saved one.
    EXPECT_EQ(t.shell->acts(), (std::vector<std::string>{"hide", "hide"}));
    // With no tray to come back from, keeping the program running minimises the window instead.
    t.shell->tray = false;
    EXPECT_EQ(t.call("window_close"), Answer::ok(R"("hidden")"));
    EXPECT_EQ(t.call("window_close_choose", R"({"choice":"keep","remember":false})"), Answer::ok(R"("hidden")"));
    EXPECT_EQ(t.shell->acts(), (std::vector<std::string>{"hide", "hide", "minimise", "minimise"}));
    // The page learns it where the choice is made.
    EXPECT_NE(t.call("session_state").body.find(R"("trayAvailable":false,"saving":false})"), std::string::npos);
    t.shell->tray = true;

    // Quit while work holds the lock: saved, but busy.
    {
        // Plays the part of running work. The lock is released at the end of this block, which is
        // what lets the closing below it quit.
        auto held = t.core().addons->work.try_take();
        ASSERT_TRUE(held);
        EXPECT_EQ(t.call("window_close_choose", R"({"choice":"quit","remember":true})"), Answer::ok(R"("busy")"));
        // The choice was saved although the quit did not happen, so the next closing will try to
        // quit without asking.
        EXPECT_EQ(settings::on_close(t.data()), settings::OnClose::Quit);
        // With quit now saved and the lock held, the window's own button finds the program busy
        // and leaves a question for the page.
        veskarn_ui::window::close_requested(t.core());
        EXPECT_EQ(t.call("window_asks"), Answer::ok(R"("quit_busy")"));
        // Taking the question also removes it, so the page sees it only once.
        EXPECT_EQ(t.call("window_asks"), Answer::ok("null"));
        EXPECT_TRUE(t.shell->exits().empty());
    }
    // Free: quitting, and the lock stays held so no work can start before the end.
    EXPECT_EQ(t.call("window_close"), Answer::ok(R"("quitting")"));
    EXPECT_EQ(t.shell->exits(), std::vector<int>{0});
    EXPECT_FALSE(t.core().addons->work.try_take());
}

// Covers the closings and exits that reach the program from the shell, where the page can be told
// only through the stored question.
TEST(ClosePolicy, QuestionsFromOutsideThePage) {
    TestCore t;
    // Nothing is saved in this core, so this stores the close question, which the next line
    // replaces before the page has read it.
    veskarn_ui::window::close_requested(t.core());
    veskarn_ui::window::ask(t.core(), veskarn_ui::window::ask_check);
    EXPECT_EQ(t.call("window_asks"), Answer::ok(R"("check")"));  // the later question replaces the earlier
    {
        // While the lock is held an exit request must be turned down. The block's end frees it
        // again for the last expectation.
        auto held = t.core().addons->work.try_take();
        EXPECT_FALSE(veskarn_ui::window::exit_requested(t.core()));
    }
    // All three acts come from the refused exit. The closing request before it had to ask, and
    // asking alone does not touch the window.
    EXPECT_EQ(t.shell->acts(), (std::vector<std::string>{"unminimise", "show", "focus"}));
    EXPECT_EQ(t.call("window_asks"), Answer::ok(R"("quit_busy")"));
    // With the lock free the exit may go ahead, and exit_requested keeps the lock from here on.
    EXPECT_TRUE(veskarn_ui::window::exit_requested(t.core()));
}

// The quit is asked for while work runs: the window goes at once, the exit only after the lock is
// released.
TEST(ClosePolicy, QuitWhenDoneWaitsForTheWork) {
    TestCore t;
    auto held = t.core().addons->work.try_take();
    ASSERT_TRUE(held);
    // Taken before the command, so that its waiter shows up as exactly one more holder of Core.
    const long holders = core_holders(t);
    EXPECT_EQ(t.call("quit_when_done"), Answer::ok("null"));
    // The window is hidden by the call itself and does not wait for the work to end.
    EXPECT_EQ(t.shell->acts(), std::vector<std::string>{"hide"});
    // Its waiter has come to the lock, or has ended without waiting: no exit either way.
    await("the quit's waiter to wait for the work or end",
          [&] { return work_waited_on(t) || core_holders(t) == holders; });
    // The wait above also ends if the waiter has already gone; this tells the two apart, as a
    // waiter that gave up no longer holds Core.
    EXPECT_EQ(core_holders(t), holders + 1) << "no waiter holds on for the work";
    EXPECT_TRUE(t.shell->exits().empty());
    // Ends the pretended work, on which the waiter gets the lock.
    held.reset();
    // The exit now comes from the waiter's thread, at a moment the test does not control. It is
    // asked for while the waiter holds the lock, so the attempt below fails however far that
    // thread has got.
    EXPECT_EQ(t.shell->exits_once_asked(), std::vector<int>{0});
    // The lock stays taken until the process ends: no work starts after the quit.
    EXPECT_FALSE(t.core().addons->work.try_take());
}

// The process's live threads, as the kernel counts them.
int live_threads() {
    // The number follows the eight characters of "Threads:", and stoi skips the white space before
    // it. Without such a line the result is -1.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// Repeats the command many times while the lock is held, and expects one waiting thread and one
// exit in the end.
TEST(ClosePolicy, QuitWhenDoneAskedOftenWaitsOnce) {
    TestCore t;
    auto held = t.core().addons->work.try_take();
    ASSERT_TRUE(held);
    const int before = live_threads();
    const long holders = core_holders(t);
    // Asserted, so that a fault ends the test at the first bad answer instead of reporting up to
    // 2000 of them.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(t.call("quit_when_done"), Answer::ok("null"));
    // One waiter (a sanitizer may start a thread of its own): not one per call.
    EXPECT_LE(live_threads(), before + 3);
    // The exact check: each waiter keeps its own pointer to Core, so one for every call would
    // leave 2000 more holders here and not one.
    EXPECT_EQ(core_holders(t), holders + 1);
    held.reset();
    EXPECT_EQ(t.shell->exits_once_asked(), std::vector<int>{0});
    // And no second exit from another waiter: once every waiter has ended, one exit was asked.
    await("the quit's waiters to end", [&] { return core_holders(t) == holders; });
    // Read again because the first look may come before a second waiter has acted; by now none is
    // left that could still ask.
    EXPECT_EQ(t.shell->exits(), std::vector<int>{0});
}

// Work that fails must not block the program for good: afterwards other commands run and a quit
// still goes through.
TEST(ClosePolicy, AWorkThatThrowsWhileHoldingTheLockLeavesItFree) {
    // Adds a command to the table for this test only. It takes the work lock and throws, so the
    // lock is given back only as the exception leaves the scope.
    TestCore t(TestCore::Options{true, [](veskarn_ui::Table& table) {
        table.async("test_fault_under_lock", [](veskarn_ui::Core& core) -> bool {
            auto held = core.addons->work.wait();
            throw std::runtime_error("fault");
        });
    }});
    // The exception does not leave the command: the page gets an internal failure as its answer.
    EXPECT_NE(t.call("test_fault_under_lock").body.find("\"internal\""), std::string::npos);
    EXPECT_EQ(t.call("game_select", R"({"flavor":"retail"})").kind, Answer::Kind::Ok);
    // Would be "busy" if the lock were still held or had been left poisoned, since either way the
    // quit's attempt to take it fails.
    EXPECT_EQ(t.call("window_close_choose", R"({"choice":"quit","remember":false})"), Answer::ok(R"("quitting")"));
}

TEST(AppSettings, SwitchesAreSavedAndFalseIsNotWritten) {
    TestCore t;
    // Switching off what was never on still writes the file, but without the key, because absent
    // and false read the same.
    EXPECT_EQ(t.call("beta_set", R"({"on":false})"), Answer::ok("null"));
    EXPECT_EQ(veskarn_test::read_file(t.data() / "settings.json"), "{}");
    EXPECT_EQ(t.call("auto_update_set", R"({"on":true})"), Answer::ok("null"));
    EXPECT_EQ(t.call("app_auto_update_set", R"({"on":true})"), Answer::ok("null"));
    // The keys stand in alphabetical order, not in the order of saving: autoUpdate was set first
    // and comes second.
    EXPECT_EQ(veskarn_test::read_file(t.data() / "settings.json"), R"({"appAutoUpdate":true,"autoUpdate":true})");
    // Without a data folder there is nowhere to save the switch, and the command says so instead
    // of pretending it worked.
    TestCore none(TestCore::Options{false, {}});
    EXPECT_NE(none.call("auto_update_set", R"({"on":true})").body.find("\"internal\""), std::string::npos);
}

TEST(AppSettings, RestartWithNothingReadyIsInternal) {
    TestCore t;
    EXPECT_NE(t.call("app_update_restart").body.find("\"internal\""), std::string::npos);
    // The failed restart leaves no trace in the view; updating in particular must be false again.
    EXPECT_EQ(t.call("app_update_state"),
              Answer::ok(R"({"ready":null,"last":null,"checkedAt":null,"protected":null,"updating":false})"));
}

// A restart for an update has to wait its turn behind work that is already running, as a quit
// does.
TEST(AppSettings, RestartWaitsForRunningWork) {
    TestCore t;
    std::optional<veskarn_ui::commands::WorkLock::Held> held = t.core().addons->work.try_take();
    // send returns a future at once, while call would wait for the answer and so block this test,
    // which holds the lock itself.
    auto restart = t.send("app_update_restart");
    // Waiting for zero seconds only asks whether the answer is there.
    const auto answered = [&] { return restart.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Its worker has come to the lock, or has answered without waiting.
    await("the restart to wait for the work or answer", [&] { return work_waited_on(t) || answered(); });
    // The wait above accepts an answer as well, so that a restart which does not wait fails here
    // at once and not after two minutes.
    EXPECT_FALSE(answered()) << "answered while the work ran";
    held.reset();
    EXPECT_NE(restart.get().body.find("\"internal\""), std::string::npos);  // nothing was ready
    // With nothing to install, the worker must give the lock back; it is kept only when the
    // program really ends.
    EXPECT_TRUE(t.core().addons->work.try_take());
}

// Fills the update cells directly, without any update thread, and checks how each of them appears
// to the page.
TEST(UpdateView, ShowsTheCells) {
    TestCore t;
    auto& u = t.core().updates;
    u.ready.set(veskarn_ui::updates::ReadyUpdate{"1.6.0", {}});
    u.last.set("protected");
    // Zero is a valid time and must appear as 0; null is kept for a check that never took place.
    u.checked_at.set(0);
    u.protected_update.set(veskarn_ui::updates::ProtectedUpdate{"1.7.0", ""});
    u.updating.set(true);
    EXPECT_EQ(t.call("app_update_state"),
              Answer::ok(R"({"ready":"1.6.0","last":"protected","checkedAt":0,"protected":"1.7.0","updating":true})"));
    // The protected update is still shown by its version, but without an address there is no
    // installer to open.
    EXPECT_FALSE(veskarn_ui::updates::installer(t.core()));  // an empty address is none
    // Stands for a page the start-up watchdog had given up on. When the page reports in after all,
    // the mark is cleared, and page_started is what a watchdog still sleeping looks at when it
    // wakes.
    u.stalled.set(true);
    EXPECT_EQ(t.call("window_started"), Answer::ok("null"));
    EXPECT_FALSE(u.stalled.get());
    EXPECT_TRUE(u.page_started.get());
}

// Without a signed-in account both commands are refused before anything is sent, as the request
// count at the end shows.
TEST(AppRelease, SignedOutIsRefusedWithoutARequest) {
    TestCore t;
    EXPECT_EQ(t.call("app_release_state"),
              Answer::refused(veskarn_ui::RefusalView::named("no_access")));
    EXPECT_NE(t.call("app_release_everyone").body.find("no_access"), std::string::npos);
    EXPECT_EQ(t.transport->requests.load(), 0);
}

TEST(AppRelease, WaitingVersionHereAndDue) {
    namespace publishing = veskarn_core::publishing;
    using veskarn_ui::commands::AppReleaseView;
    TestCore t;  // runs 1.5.0
    const std::int64_t now = t.clock->now.load();
    // The clock counts in milliseconds, so this is one hour.
    const std::int64_t hour = 3'600'000;
    // Builds the release lines with a beta, its optional date and, if given, a stable version
    // without a date.
    auto lines = [](std::string beta, std::optional<std::int64_t> date, std::optional<std::string> stable) {
        publishing::AppLines l;
        l.beta = publishing::AppLine{std::move(beta), date};
        if (stable) l.stable = publishing::AppLine{*stable, std::nullopt};
        return l;
    };
    // Calls the view directly with prepared lines, so neither a sign-in nor a request is needed.
    auto view = [&](const publishing::AppLines& l) { return veskarn_ui::commands::app_release_view(t.core(), l); };
    // Sixty seconds short of three hours is not yet due; the next line, at exactly three hours,
    // is. The middle field is true because this is the version that runs here.
    EXPECT_EQ(view(lines("1.5.0", now - 3 * hour + 60'000, "1.4.9")), (AppReleaseView{"1.5.0", true, false}));
    EXPECT_EQ(view(lines("1.5.0", now - 3 * hour, "1.4.9")), (AppReleaseView{"1.5.0", true, true}));
    // Without a date there is no telling how long the version has waited, so it is not due.
    EXPECT_EQ(view(lines("1.5.0", std::nullopt, "1.4.9")), (AppReleaseView{"1.5.0", true, false}));
    // Nine hours would be long enough, but another version runs here, so neither field is true.
    EXPECT_EQ(view(lines("1.5.0.1", now - 9 * hour, "1.5.0")), (AppReleaseView{"1.5.0.1", false, false}));
    EXPECT_FALSE(view(lines("1.5", now, "1.5.0")));
    // A beta older than the stable version is not waiting for anything, so there is no view at
    // all.
    EXPECT_FALSE(view(lines("1.4.0", now, "1.5.0")));
    EXPECT_FALSE(view(publishing::AppLines{}));
}

}  // namespace
