/*
 * Drives a Session through its public calls, with in-memory fakes for the site and catalog, the
 * credential store, the clock and the link opener, while real loopback connections play the
 * browser. A sign-in runs on two threads: start() opens the attempt and leaves a waiter thread in
 * sign_in_wait, and the test thread then visits the listener's port with the state taken from the
 * opened link. The waiter exchanges the code and reads the account through the fake site, so a
 * test joins it before judging the outcome. Answers are scripted and gates closed before the call
 * that sends the request, and a gate holds a request in flight while the test changes the session
 * around it.
 */
#include "session.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace session = veskarn_core::session;
namespace listener = veskarn_core::listener;
namespace net = veskarn_core::net;
namespace platform = veskarn_core::platform;
namespace secret = veskarn_core::secret;
using session::Phase;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSite = "https://veskarn.example";
constexpr const char* kCatalog = "https://catalog.veskarn.example";

// Both strings come to 43 characters: 4 + 39 for the token and 5 + 38 for the code. The shape
// matters, since a code such as "short" ends the attempt before the site is asked.
const std::string kToken = "tok_" + std::string(39, 'A');
const std::string kCode = "code_" + std::string(38, 'C');

// The tests read role 2 from this account. Its freeSiteUrls hold null and 1, yet both keys are
// expected as flavors, so a flavor counts here even when its value is null.
const std::string kAdminMe =
    R"({"account":{"login":"ana","displayName":"Ana","avatar":"https://veskarn.example/a/ana.png"},)"
    R"("access":{"channels":["stable","beta"],"creator":true},"freeSiteUrls":{"retail":null,"forever":1}})";
// Gives role 1, and leaves out displayName and avatar to show that an account with a login alone
// is still accepted.
const std::string kSupporterMe =
    R"({"account":{"login":"bo"},"access":{"channels":["stable"],"creator":false},"freeSiteUrls":{"retail":null}})";

// The token is pasted in without JSON escaping, so it must hold no quotes or backslashes.
std::string token_answer(const std::string& token) {
    return R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":3600})";
}

// ---- the clock, the credential store, the link opener ----

class FakeClock : public session::Clock {
public:
    // Milliseconds that move only when a test adds to them, so a ten-minute deadline can be
    // crossed at once. Atomic because the waiter thread reads it while the test thread changes it.
    std::atomic<std::int64_t> now{1'769'850'300'000};
    // Counts the looks at the clock, which is how a test tells a sleeping waiter from a busy one.
    // Mutable because now_ms is const.
    mutable std::atomic<int> reads{0};
    std::int64_t now_ms() const override {
        ++reads;
        return now.load();
    }
};

// Keeps one sign-in in memory and counts the calls, failing ones included. The mutex covers calls
// from session threads; tests touch the fields directly, so they must do so while no session
// thread can be inside the store.
class FakeStore : public platform::CredentialStore {
public:
    explicit FakeStore(bool per_account) : per_account_(per_account) {}

    std::expected<std::optional<secret::Secret>, platform::PlatformError> load() override {
        std::lock_guard l(m);
        ++loads;
        if (fail_load) return std::unexpected(platform::PlatformError::failed(platform::texts::sign_in_file));
        // Nothing stored is a success with an empty optional, which the session must tell apart
        // from the failure above it.
        if (!stored) return std::optional<secret::Secret>();
        return secret::Secret::parse(std::string(*stored));
    }
    std::expected<void, platform::PlatformError> save(const secret::Secret& token) override {
        std::lock_guard l(m);
        ++saves;
        if (fail_save) return std::unexpected(platform::PlatformError::failed(platform::texts::sign_in_file));
        // Copies the exposed text, so a test can compare it with kToken after the session has
        // dropped its own secret.
        stored = std::string(token.expose());
        return {};
    }
    std::expected<void, platform::PlatformError> remove() override {
        std::lock_guard l(m);
        ++removes;
        if (fail_remove) return std::unexpected(platform::PlatformError::failed(platform::texts::sign_in_file));
        stored.reset();
        return {};
    }
    // Decides which write the session uses: true leads to keep once the account is known, false to
    // save as soon as the sign-in completes.
    bool by_account() const override { return per_account_; }
    std::expected<void, platform::PlatformError> keep(const secret::Secret& token, bool in_keychain) override {
        // Runs before the mutex is taken. A hook may sign out, which can reach remove on this same
        // thread, and locking a std::mutex twice from one thread would hang the test.
        if (while_keeping) while_keeping();
        std::lock_guard l(m);
        ++keeps;
        if (fail_keep) return std::unexpected(platform::PlatformError::failed(platform::texts::keychain));
        stored = std::string(token.expose());
        keychain = in_keychain;
        return {};
    }

    std::mutex m;
    // Stands for what outlives the process: a test sets it before resume to act as an earlier
    // sign-in, and checks that it is empty after a sign-out.
    std::optional<std::string> stored;
    bool keychain = false;
    bool fail_load = false, fail_save = false, fail_remove = false, fail_keep = false;
    int loads = 0, saves = 0, removes = 0, keeps = 0;
    // Runs as keep begins: the moment a keyring asks the user for its password.
    std::function<void()> while_keeping;

private:
    bool per_account_;
};

// Opens nothing and keeps each link, so the test can take the state and the port from it as a
// browser would.
class RecordingOpener : public platform::LinkOpener {
public:
    std::expected<void, platform::PlatformError> open(std::string_view link) const override {
        std::lock_guard l(m);
        // Recorded before the failure is reported, so a test can still follow the link by hand
        // when the browser did not open, and failed tries count in links.
        links.emplace_back(link);
        if (fail) return std::unexpected(platform::PlatformError::failed(platform::texts::browser));
        return {};
    }
    std::expected<void, platform::PlatformError> show_folder(const std::filesystem::path&) const override {
        return std::unexpected(platform::PlatformError::failed(platform::texts::file_browser));
    }
    std::string last() const {
        std::lock_guard l(m);
        return links.empty() ? std::string() : links.back();
    }
    mutable std::mutex m;
    mutable std::vector<std::string> links;
    bool fail = false;
};

// ---- the maker's site and catalog behind the transport interface ----

struct Scripted {
    std::uint16_t status = 200;
    std::string body;
    // When set, it takes precedence: status and body are ignored and the caller gets the error in
    // place of an answer.
    std::optional<net::NetError> error;
};

// A copy of what one request carried, made on arrival so it outlives the request. The path has no
// base address or query, while url keeps both.
struct Seen {
    std::string url;
    std::string path;
    std::string body;
    std::optional<std::string> token;
    std::uint8_t kind;
    bool to_catalog;
    std::uint64_t limit;
};

// Answers from a queue per path, then from the path's fallback, then with 404. The shared state is
// locked inside arrive and the helpers, not for a whole send, so several requests can be held at
// gates at the same time.
class FakeSite : public net::Transport {
public:
    FakeSite() {
        // These three defaults are enough for a full sign-in, account check and revocation, so a
        // test scripts only the answer it wants to differ.
        fallback["/oauth/token"] = {200, token_answer(kToken), {}};
        fallback["/oauth/revoke"] = {200, "", {}};
        fallback["/v1/me"] = {200, kAdminMe, {}};
    }

    std::expected<net::Answer, net::NetError> send(const net::Request& r) override {
        Scripted s = arrive(r);
        if (s.error) return std::unexpected(*s.error);
        // A body exactly as long as the limit passes: with a limit of 65536, 65536 bytes are
        // answered and 65537 give TooLarge.
        if (s.body.size() > r.limit) return std::unexpected(net::NetError::TooLarge);
        net::Answer a;
        a.status = s.status;
        a.content_type = "application/json";
        a.body = secret::SecretBuffer(std::move(s.body));
        return a;
    }
    // Differs from send in where the body goes: a 200 body goes to the sink and the answer's body
    // stays empty, while another status brings its body back in the answer and leaves the sink
    // alone.
    std::expected<net::Answer, net::NetError> download(const net::Request& r, net::Sink& sink) override {
        Scripted s = arrive(r);
        if (s.error) return std::unexpected(*s.error);
        net::Answer a;
        a.status = s.status;
        if (s.status != 200) {
            a.body = secret::SecretBuffer(std::move(s.body));
            return a;
        }
        // Checked before the write, so a body over the limit puts nothing into the sink.
        if (s.body.size() > r.limit) return std::unexpected(net::NetError::TooLarge);
        if (!sink.write(std::span(reinterpret_cast<const std::uint8_t*>(s.body.data()), s.body.size())))
            return std::unexpected(net::NetError::WriteFailed);
        return a;
    }
    std::expected<net::Answer, net::NetError> upload(const net::Request&, std::span<const std::uint8_t>) override {
        return std::unexpected(net::NetError::Refused);
    }

    // Queues an answer for one request; answers for the same path are used in the order they were
    // added. Scripting a path twice therefore covers two requests, and the third gets the
    // fallback.
    void script(const std::string& path, Scripted s) {
        std::lock_guard l(m_);
        queued_[path].push_back(std::move(s));
    }
    // Unlike a scripted answer, this one stays and serves every later request to the path once its
    // queue is empty.
    void set_fallback(const std::string& path, Scripted s) {
        std::lock_guard l(m_);
        fallback[path] = std::move(s);
    }
    // Requests to a gated path wait in the transport until the gate opens.
    void gate(const std::string& path) {
        // A held request has already been recorded and counted, so wait_for followed by a look at
        // the session sees it truly in flight.
        std::lock_guard l(m_);
        gated_[path] = true;
    }
    void open_gate(const std::string& path) {
        std::lock_guard l(m_);
        gated_[path] = false;
        // Wakes all sleepers because the one condition variable serves both held requests and
        // wait_for; each checks its own condition again.
        cv_.notify_all();
    }
    // The count is the total since this fake was made, not the number of new requests. After a
    // resume has read the account once, the next check is awaited with 2. The 20 seconds turn a
    // request that never comes into a failure instead of a hang.
    void wait_for(const std::string& path, int count) {
        std::unique_lock l(m_);
        ASSERT_TRUE(cv_.wait_for(l, 20s, [&] { return arrived_[path] >= count; })) << "no request to " << path;
    }
    std::vector<Seen> seen() {
        // Returns a copy, so the caller can read it while session threads go on adding requests.
        std::lock_guard l(m_);
        return seen_;
    }
    std::vector<Seen> seen(const std::string& path) {
        std::lock_guard l(m_);
        std::vector<Seen> out;
        for (const Seen& s : seen_)
            if (s.path == path) out.push_back(s);
        return out;
    }

    std::map<std::string, Scripted> fallback;

private:
    // The common path of send and download: record the request, count it, wait at the gate, then
    // choose the answer.
    Scripted arrive(const net::Request& r) {
        std::string base = r.to_catalog ? kCatalog : kSite;
        // An address outside the expected base is kept whole, so it matches no scripted path and
        // ends in the 404.
        std::string path = r.url.starts_with(base) ? r.url.substr(base.size()) : r.url;
        // Cuts the query: "/v1/a?x=1" is scripted and counted as "/v1/a". Without a question mark
        // find gives npos and the whole path stays.
        path = path.substr(0, path.find('?'));
        std::unique_lock l(m_);
        seen_.push_back({r.url, path, r.body ? std::string(r.body->expose()) : std::string(),
                         r.token ? std::optional<std::string>(std::string(r.token->expose())) : std::nullopt, r.kind,
                         r.to_catalog, r.limit});
        ++arrived_[path];
        cv_.notify_all();
        // Waiting releases the mutex, which lets the test script answers, open the gate or send
        // other requests meanwhile.
        cv_.wait(l, [&] { return !gated_[path]; });
        // Looked up only after the gate has opened, so an answer scripted while the request was
        // held still applies to it.
        auto& q = queued_[path];
        if (!q.empty()) {
            Scripted s = std::move(q.front());
            q.pop_front();
            return s;
        }
        auto it = fallback.find(path);
        if (it != fallback.end()) return it->second;
        // An unknown path is an answer, not a transport error. Tests that only ask whether a
        // request went through use paths such as "/v1/x" without scripting them.
        return {404, R"({"error":"not_found"})", {}};
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<Scripted>> queued_;
    std::map<std::string, bool> gated_;
    std::map<std::string, int> arrived_;
    std::vector<Seen> seen_;
};

// ---- the browser ----

using Browser = veskarn_test::LoopbackClient;

// Each extra header must bring its own line ending; the last line break added here makes the empty
// line that ends the head.
std::string request_for(std::uint16_t port, const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n";
}

// One whole visit: sends the request, gives everything the listener answers.
std::string visit(std::uint16_t port, const std::string& target, const std::string& headers = "") {
    Browser b(port);
    EXPECT_TRUE(b.connected());
    b.send(request_for(port, target, headers));
    return b.read_all();
}

// Tests compare the whole text read by a visit with this, so a wrong page or the wrong language
// fails the comparison.
std::string page(listener::Page p, bool french = false) { return listener::response(p, french); }

// Gives the value as it stands in the link, still percent-encoded, or an empty string when the
// name is absent. Searching with the separator in front keeps "state" from matching the end of a
// longer name.
std::string param(const std::string& url, const std::string& name) {
    std::size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) at = url.find("?" + name + "=");
    if (at == std::string::npos) return {};
    // Skips the separator, the name and the equals sign. In "?a=1&state=xy" the match is at 4, and
    // 4 + 5 + 2 = 11 is where "xy" begins.
    at += name.size() + 2;
    // For the last parameter find gives npos; the length is then far too large and substr stops at
    // the end of the string.
    return url.substr(at, url.find('&', at) - at);
}

// ---- the fixture: a session over the fakes, and a waiter thread per attempt ----

class SessionTest : public ::testing::Test {
protected:
    // Builds a new session with new fakes. Calling it again destroys the former session, so no
    // waiter may be running then, and pointers to the old fakes must not be used. The opener
    // belongs to the fixture and keeps its links and its fail flag.
    void make(bool per_account = true, std::optional<std::string> catalog = std::string(kCatalog),
              std::string site_address = kSite) {
        auto site_owned = std::make_unique<FakeSite>();
        auto store_owned = std::make_unique<FakeStore>(per_account);
        auto clock_owned = std::make_unique<FakeClock>();
        // The raw pointers are taken before the owners are moved into the session, which from then
        // on decides how long the fakes live.
        site = site_owned.get();
        store = store_owned.get();
        clock = clock_owned.get();
        s = std::make_unique<session::Session>(session::Parts{std::move(site_address), "veskarn-ui", std::move(catalog),
                                                              std::move(site_owned), std::move(store_owned),
                                                              std::move(clock_owned)});
    }
    void SetUp() override { make(); }
    void TearDown() override {
        // Cancel comes before the join: the fake clock stands still, so an attempt nobody finishes
        // would never time out and the join would wait forever. A thread still joinable when the
        // fixture is destroyed would end the whole test program.
        s->sign_in_cancel();
        if (waiter.joinable()) waiter.join();
    }

    // Starts an attempt and its waiter; gives the listener's port.
    std::uint16_t start() {
        // The former waiter must have been joined or moved away before this, because assigning to
        // a joinable std::thread terminates the program.
        auto started = s->sign_in_start(opener);
        EXPECT_TRUE(started.has_value());
        if (!started) return 0;
        EXPECT_EQ(started->snapshot.phase, Phase::SigningIn);
        // Read now, as the sign-in and its socket move into the waiter thread below.
        const std::uint16_t port = started->sign_in.socket->port();
        // The state is known to the test only through the link handed to the opener, just as a
        // browser would learn it.
        state = param(opener.last(), "state");
        // Cleared before the thread starts, so an earlier attempt's result cannot pass for this
        // one's.
        waited = std::nullopt;
        waiter = std::thread([this, sign_in = std::move(started->sign_in)]() mutable {
            waited = s->sign_in_wait(std::move(sign_in));
        });
        return port;
    }
    // Waits for the waiter, then gives what sign_in_wait returned; false also stands for no
    // result. Calling it twice is harmless, as the second call finds nothing to join.
    bool join() {
        if (waiter.joinable()) waiter.join();
        return waited.value_or(false);
    }
    // Blocks until the listener has answered, which for a good code is after the token exchange. A
    // test that gates the exchange must call this from another thread.
    std::string callback(std::uint16_t port, const std::string& code = kCode, const std::string& headers = "") {
        return visit(port, "/callback?code=" + code + "&state=" + state, headers);
    }
    // A complete sign-in that must end in Ready, so the account answer has to be a good one. The
    // join also covers the account check, because sign_in_wait runs it after the exchange.
    void sign_in() {
        std::uint16_t port = start();
        EXPECT_EQ(callback(port), page(listener::Page::SignedIn));
        EXPECT_TRUE(join());
        ASSERT_EQ(s->snapshot().phase, Phase::Ready);
    }

    // Borrowed from the session and replaced by each make().
    FakeSite* site = nullptr;
    FakeStore* store = nullptr;
    FakeClock* clock = nullptr;
    RecordingOpener opener;
    std::unique_ptr<session::Session> s;
    std::thread waiter;
    // Written by the waiter thread, so it is read through join() rather than directly.
    std::optional<bool> waited;
    std::string state;
};

// No notice gives nullopt, so one comparison covers both the expected code and the expected
// absence of a notice.
std::optional<std::string_view> notice_code(const session::Snapshot& snap) {
    if (!snap.notice) return std::nullopt;
    return snap.notice->code;
}

// A refused connection is taken as proof that nobody listens. The socket belongs to the waiter, so
// ask this after the waiter has been joined.
bool port_free(std::uint16_t port) {
    Browser b(port);
    return !b.connected();
}

}  // namespace

// ---- state and snapshot ----

TEST_F(SessionTest, SnapshotBeforeAnySignInIsEmpty) {
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_FALSE(snap.account || snap.role || snap.waiting || snap.notice);
    EXPECT_FALSE(snap.finishing);
    EXPECT_TRUE(snap.flavors.empty() && snap.channels.empty());
    EXPECT_EQ(s->profile_page(), "https://veskarn.example/profile/");
}

TEST_F(SessionTest, CheckWithoutTokenSendsNothing) {
    // An empty result means there is no refusal to report: having no token is not an error for
    // check.
    EXPECT_FALSE(s->check().has_value());
    EXPECT_TRUE(site->seen().empty());
}

TEST_F(SessionTest, ResumeReadsTheStoredSignInAndTheAccount) {
    store->stored = kToken;
    // Returns after the account has been read and kept, so the expectations below need no waiting.
    s->resume();
    auto me = site->seen("/v1/me");
    ASSERT_EQ(me.size(), 1u);
    EXPECT_EQ(me[0].token, kToken);
    EXPECT_EQ(me[0].url, std::string(kCatalog) + "/v1/me");
    // This is the limit the session allows an account answer; the "too large" row of the outcome
    // table goes one byte past it.
    EXPECT_EQ(me[0].limit, 65536u);
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::Ready);
    EXPECT_EQ(snap.role, 2);
    ASSERT_TRUE(snap.account);
    EXPECT_EQ(snap.account->login, "ana");
    EXPECT_EQ(snap.account->avatar, "https://veskarn.example/a/ana.png");
    EXPECT_EQ(snap.flavors, (std::vector<std::string>{"retail", "forever"}));
    EXPECT_EQ(snap.channels, (std::vector<veskarn_core::verify::Channel>{veskarn_core::verify::Channel::Stable,
                                                                        veskarn_core::verify::Channel::Beta}));
    // Admins keep their sign-in in the Keychain.
    EXPECT_EQ(store->keeps, 1);
    EXPECT_TRUE(store->keychain);
}

TEST_F(SessionTest, ResumeWithAnUnavailableStoreOnlySetsTheNotice) {
    store->fail_load = true;
    s->resume();
    auto snap = s->snapshot();
    // An unreadable store is not treated as a held sign-in: the phase stays SignedOut and the
    // catalog is not asked.
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_EQ(notice_code(snap), "credential_store_unavailable");
    EXPECT_TRUE(site->seen().empty());
}

TEST_F(SessionTest, AccountCheckOutcomesBeforeAnyAccountIsKnown) {
    struct Row {
        const char* name;
        Scripted me;
        Phase phase;
        std::optional<std::string_view> notice;
    };
    // The error in the body picks the notice, not the status alone: 503 gives catalog_busy with
    // "busy" and catalog_unreachable with "down", and 429 with "busy" matches the first. A
    // redirect is an unexpected answer and is not followed.
    const std::vector<Row> rows = {
        {"busy", {503, R"({"error":"busy"})", {}}, Phase::CantReach, "catalog_busy"},
        {"429 busy", {429, R"({"error":"busy"})", {}}, Phase::CantReach, "catalog_busy"},
        {"down", {503, R"({"error":"down"})", {}}, Phase::CantReach, "catalog_unreachable"},
        {"unreachable", {0, "", net::NetError::Failed}, Phase::CantReach, "catalog_unreachable"},
        {"too large", {200, std::string(65537, ' '), {}}, Phase::CantReach, "verification_failed"},
        {"document refused", {200, R"({"account":{"login":""}})", {}}, Phase::Unexpected, "catalog_unexpected"},
        {"redirect", {302, "", {}}, Phase::Unexpected, "catalog_unexpected"},
        {"supporter", {200, kSupporterMe, {}}, Phase::Ready, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh session for each row, since an account already known would keep the phase Ready
        // when the check fails.
        make();
        store->stored = kToken;
        site->script("/v1/me", row.me);
        s->resume();
        auto snap = s->snapshot();
        EXPECT_EQ(snap.phase, row.phase);
        EXPECT_EQ(notice_code(snap), row.notice);
        EXPECT_EQ(snap.account.has_value(), row.phase == Phase::Ready);
    }
}

TEST_F(SessionTest, FailedRecheckWithAKnownAccountStaysReadyAndTellsTheCaller) {
    store->stored = kToken;
    s->resume();
    // Scripted after resume, so the first account request got the good fallback and this failure
    // meets the second.
    site->script("/v1/me", {503, R"({"error":"busy"})", {}});
    auto r = s->check();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, "catalog_busy");
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::Ready);
    // The refusal went to the caller of check, so it is not shown a second time as a notice.
    EXPECT_FALSE(snap.notice);
}

TEST_F(SessionTest, KeepFailureSetsTheNoticeAndTheNextSuccessRemovesIt) {
    store->stored = kToken;
    store->fail_keep = true;
    s->resume();
    // A failed keep does not undo the sign-in: the session works from memory, and the next
    // successful check writes to the store again.
    EXPECT_EQ(s->snapshot().phase, Phase::Ready);
    EXPECT_EQ(notice_code(s->snapshot()), "credential_store_unavailable");
    store->fail_keep = false;
    EXPECT_FALSE(s->check());
    EXPECT_FALSE(s->snapshot().notice);
}

TEST_F(SessionTest, Unauthorized401FromTheAccountSignsOutAndDeletesTheStoredSignIn) {
    store->stored = kToken;
    site->script("/v1/me", {401, "", {}});
    s->resume();
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_EQ(notice_code(snap), "sign_in_ended");
    EXPECT_FALSE(store->stored);
    EXPECT_EQ(store->removes, 1);
}

// ---- catalog requests ----

TEST_F(SessionTest, CatalogRequestsNeedAReadySession) {
    EXPECT_EQ(s->catalog_get("/v1/x", 1000).error().code, "signed_out");
    store->stored = kToken;
    site->gate("/v1/me");
    // On its own thread because resume blocks at the gate until the account answer may pass.
    std::thread resume([&] { s->resume(); });
    site->wait_for("/v1/me", 1);
    // Checking: a token is held but the account is not known yet. A request waits for the
    // account, then goes out as the signed-in account's.
    EXPECT_EQ(s->snapshot().phase, Phase::Checking);
    std::optional<std::expected<net::Answer, session::Refusal>> asked;
    std::thread request([&] { asked = s->catalog_get("/v1/x", 1000); });
    // The request may already be waiting for the account or may not have started yet; in both
    // orders it must go out once, after the account is known.
    site->open_gate("/v1/me");
    resume.join();
    request.join();
    ASSERT_TRUE(asked);
    // The message after the expectation is evaluated only on failure, so error() is not called on
    // a result that holds an answer.
    EXPECT_TRUE(asked->has_value()) << asked->error().code;
    EXPECT_EQ(site->seen("/v1/x").size(), 1u);
}

// A sign-in is held but the catalog could not be used for its account: every request that needs
// the account says what stands in the way (never that the user is signed out), and the account
// check asked again lets them through once the catalog answers.
TEST_F(SessionTest, AnAccountNotReadYetIsCheckedAgainAndRequestsSayWhy) {
    struct Row {
        const char* name;
        Scripted me;
        Phase phase;
        std::string_view refused;
    };
    const std::vector<Row> rows = {
        {"unreachable", {0, "", net::NetError::Failed}, Phase::CantReach, "catalog_unreachable"},
        {"busy", {503, R"({"error":"busy"})", {}}, Phase::CantReach, "catalog_busy"},
        {"unreadable", {200, R"({"account":{"login":""}})", {}}, Phase::Unexpected, "catalog_unexpected"},
        {"redirect", {302, "", {}}, Phase::Unexpected, "catalog_unexpected"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        store->stored = kToken;
        // Queued twice: once for resume and once for the first check_again. The second check_again
        // then reaches the good fallback.
        site->script("/v1/me", row.me);
        site->script("/v1/me", row.me);
        s->resume();
        ASSERT_EQ(s->snapshot().phase, row.phase);
        EXPECT_EQ(s->catalog_get("/v1/x", 1000).error().code, row.refused);
        EXPECT_EQ(s->catalog_post("/v1/x", std::nullopt, 1000).error().code, row.refused);
        const veskarn_core::keys::TrustedKeys none;
        // The empty key set plays no part, because the refusal comes before the add-on list is
        // requested, as the count for "/v1/addons" confirms.
        EXPECT_EQ(session::addons_load(*s, none, veskarn_core::verify::Channel::Stable).error().code, row.refused);
        EXPECT_TRUE(site->seen("/v1/x").empty());
        EXPECT_TRUE(site->seen("/v1/addons").empty());

        // Asked again while the catalog still fails: the same state, a second account request.
        s->check_again();
        // One from resume and one from check_again; the refused catalog calls in between added
        // none.
        EXPECT_EQ(site->seen("/v1/me").size(), 2u);
        EXPECT_EQ(s->snapshot().phase, row.phase);
        EXPECT_EQ(s->catalog_get("/v1/x", 1000).error().code, row.refused);

        // The catalog answers: signed in, and the requests go out.
        s->check_again();
        EXPECT_EQ(s->snapshot().phase, Phase::Ready);
        EXPECT_FALSE(s->snapshot().notice);
        EXPECT_TRUE(s->catalog_get("/v1/x", 1000).has_value());
        // Known now: nothing more is asked of the account.
        s->check_again();
        // Still three: resume, the failed second check and the successful third. With the account
        // known, check_again sends nothing.
        EXPECT_EQ(site->seen("/v1/me").size(), 3u);
    }
}

TEST_F(SessionTest, CheckingAgainWhileSignedOutOrCheckingAsksNothingMore) {
    s->check_again();
    EXPECT_TRUE(site->seen().empty());
    EXPECT_EQ(s->snapshot().phase, Phase::SignedOut);

    store->stored = kToken;
    site->gate("/v1/me");
    std::thread resume([&] { s->resume(); });
    // Makes sure the first check is in flight before the second caller starts.
    site->wait_for("/v1/me", 1);
    // The check under way is waited for rather than sent twice.
    std::thread again([&] { s->check_again(); });
    // If the second caller is late and finds the account already known, it asks nothing either, so
    // the count of one holds in both orders.
    site->open_gate("/v1/me");
    again.join();
    resume.join();
    EXPECT_EQ(s->snapshot().phase, Phase::Ready);
    EXPECT_EQ(site->seen("/v1/me").size(), 1u);
}

TEST_F(SessionTest, CatalogRequestsAreFormedAndJudgedAsTabled) {
    store->stored = kToken;
    s->resume();
    ASSERT_EQ(s->snapshot().phase, Phase::Ready);

    site->script("/v1/a", {200, "ok", {}});
    auto got = s->catalog_get("/v1/a?x=1", 100);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body.expose(), "ok");

    site->script("/v1/b", {404, "{}", {}});
    // A 404 from the catalog is handed to the caller as an answer; it is not turned into a
    // refusal.
    EXPECT_EQ(s->catalog_post("/v1/b", std::nullopt, 100)->status, 404);
    site->script("/v1/c", {200, "", {}});
    EXPECT_TRUE(s->catalog_post("/v1/c", std::string("a=b"), 100));
    site->script("/v1/d", {200, "", {}});
    EXPECT_TRUE(s->catalog_json(net::kind_json_put, "/v1/d", "{}", 100));

    auto seen = site->seen();
    // The account request made by resume is at index 0, so the four calls above are at 1 to 4.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[1].url, std::string(kCatalog) + "/v1/a?x=1");
    EXPECT_EQ(seen[1].kind, net::kind_get);
    EXPECT_TRUE(seen[1].to_catalog);
    EXPECT_EQ(seen[1].token, kToken);
    EXPECT_EQ(seen[1].limit, 100u);
    EXPECT_EQ(seen[2].kind, net::kind_get);  // a post without a body goes as a GET
    EXPECT_EQ(seen[3].kind, net::kind_form);
    EXPECT_EQ(seen[3].body, "a=b");
    EXPECT_EQ(seen[4].kind, net::kind_json_put);

    // One byte over the limit is refused as a whole, and the next case shows that a body of
    // exactly 65536 bytes passes.
    site->script("/v1/big", {200, std::string(65537, 'x'), {}});
    EXPECT_EQ(s->catalog_get("/v1/big", 65536).error().code, "verification_failed");
    site->script("/v1/exact", {200, std::string(65536, 'x'), {}});
    EXPECT_TRUE(s->catalog_get("/v1/exact", 65536));
    site->script("/v1/down", {0, "", net::NetError::Failed});
    EXPECT_EQ(s->catalog_get("/v1/down", 10).error().code, "catalog_unreachable");
    site->script("/v1/refused", {0, "", net::NetError::Refused});
    EXPECT_EQ(s->catalog_get("/v1/refused", 10).error().code, "catalog_unreachable");
    // None of the failures above ended the sign-in; a catalog that cannot be reached says nothing
    // about the token.
    EXPECT_EQ(s->snapshot().phase, Phase::Ready);
}

TEST_F(SessionTest, Downloads) {
    store->stored = kToken;
    s->resume();
    struct Collect : net::Sink {
        std::string got;
        bool accept = true;
        // Takes the bytes even when it answers false, which tells the transport to stop.
        bool write(std::span<const std::uint8_t> chunk) override {
            got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return accept;
        }
    };
    Collect sink;
    site->script("/v1/file", {200, "zipbytes", {}});
    auto ok = s->catalog_download("/v1/file", sink, 100);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(sink.got, "zipbytes");

    // Scripted again for each download, because the queue gives an answer once and the path has no
    // fallback, which would leave a 404.
    site->script("/v1/file", {200, "zipbytes", {}});
    // Eight bytes against a limit of 3. A download says download_too_large where catalog_get says
    // verification_failed for the same transport error.
    EXPECT_EQ(s->catalog_download("/v1/file", sink, 3).error().code, "download_too_large");
    Collect refusing;
    refusing.accept = false;
    site->script("/v1/file", {200, "zipbytes", {}});
    EXPECT_EQ(s->catalog_download("/v1/file", refusing, 100).error().code, "download_refused");
    site->script("/v1/file", {0, "", net::NetError::Failed});
    EXPECT_EQ(s->catalog_download("/v1/file", sink, 100).error().code, "catalog_unreachable");
    // Comes last because a 401 ends the sign-in, after which the other cases could not be asked.
    site->script("/v1/file", {401, "", {}});
    EXPECT_EQ(s->catalog_download("/v1/file", sink, 100).error().code, "sign_in_ended");
    EXPECT_EQ(s->snapshot().phase, Phase::SignedOut);
}

TEST_F(SessionTest, BuildWithoutCatalogRefusesEveryCatalogRequest) {
    make(true, std::nullopt);
    store->stored = kToken;
    s->resume();
    auto snap = s->snapshot();
    // The token is held but there is no catalog to ask, so the phase is CantReach rather than
    // SignedOut, and nothing is sent.
    EXPECT_EQ(snap.phase, Phase::CantReach);
    EXPECT_EQ(notice_code(snap), "catalog_not_set");
    EXPECT_TRUE(site->seen().empty());
}

TEST_F(SessionTest, Unauthorized401OnAnyCatalogRequestEndsTheSignIn) {
    store->stored = kToken;
    s->resume();
    site->script("/v1/addons", {401, "", {}});
    EXPECT_EQ(s->catalog_get("/v1/addons", 100).error().code, "sign_in_ended");
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_EQ(notice_code(snap), "sign_in_ended");
    EXPECT_FALSE(store->stored);
}

// A request that completes after the user signed out and in again answers "signed_out",
// although the new session holds a token and the catalog answered 200.
TEST_F(SessionTest, RequestOutlivingItsSignInAnswersSignedOut) {
    store->stored = kToken;
    s->resume();
    site->gate("/v1/slow");
    // Starts with a refusal the test does not expect, so a result never written would fail the
    // comparison at the end.
    std::expected<net::Answer, session::Refusal> slow = std::unexpected(session::refusal("catalog_unexpected"));
    std::thread request([&] { slow = s->catalog_get("/v1/slow", 100); });
    site->wait_for("/v1/slow", 1);
    (void)s->sign_out();
    // Sign-out emptied the store, so it is filled again, with the same token text. The session
    // therefore cannot recognise the new sign-in by comparing tokens.
    store->stored = kToken;
    s->resume();
    ASSERT_EQ(s->snapshot().phase, Phase::Ready);
    site->open_gate("/v1/slow");
    request.join();
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, "signed_out");
    EXPECT_EQ(s->snapshot().phase, Phase::Ready);
}

// Sign-out races an account check and a plan request that are both waiting on the network:
// sign-out must not wait for them (the lock is not held across I/O), and neither may write
// its late answer into the signed-out state.
TEST_F(SessionTest, SignOutRacesAnAccountCheckAndAPlanRequest) {
    store->stored = kToken;
    s->resume();
    ASSERT_EQ(s->snapshot().phase, Phase::Ready);
    // Closed after resume, so the first account request passed and the next one is held.
    site->gate("/v1/me");
    site->gate("/v1/plan/retail");
    std::optional<session::Refusal> checked;
    std::expected<net::Answer, session::Refusal> plan = std::unexpected(session::refusal("catalog_unexpected"));
    std::thread check([&] { checked = s->check(); });
    std::thread request([&] { plan = s->catalog_get("/v1/plan/retail?channel=stable&nonce=n", 2'097'152); });
    site->wait_for("/v1/me", 2);
    site->wait_for("/v1/plan/retail", 1);

    // Both requests stay held until this returns. If sign-out waited for either of them, the gates
    // below would never open and the test would hang.
    auto out = s->sign_out();
    EXPECT_TRUE(out.revocation);
    EXPECT_EQ(s->snapshot().phase, Phase::SignedOut);

    site->open_gate("/v1/me");
    site->open_gate("/v1/plan/retail");
    check.join();
    request.join();
    // The overtaken check reports no refusal, while the request must tell its caller signed_out,
    // since that caller expected an answer.
    EXPECT_FALSE(checked);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, "signed_out");
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_FALSE(snap.account);
    // Stays pending because the revocation handed out by sign_out is never run here.
    EXPECT_EQ(notice_code(snap), "disconnect_pending");
}

// ---- sign-in flow ----

TEST_F(SessionTest, SignInEndToEnd) {
    const std::uint16_t port = start();
    const std::string link = opener.last();
    EXPECT_TRUE(link.starts_with("https://veskarn.example/oauth/authorize?response_type=code&client_id=veskarn-ui&"));
    // The redirect address carries the port the listener really got, percent-encoded inside the
    // query.
    EXPECT_NE(link.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fcallback"),
              std::string::npos);
    auto snap = s->snapshot();
    // The snapshot gives the deadline itself, not the time left: 600,000 ms, or ten minutes, after
    // the start.
    EXPECT_EQ(snap.waiting, clock->now.load() + 600'000);
    EXPECT_FALSE(snap.finishing);

    EXPECT_EQ(callback(port, kCode, "Accept-Language: fr-FR\r\n"), page(listener::Page::SignedIn, true));
    EXPECT_TRUE(join());

    auto token = site->seen("/oauth/token");
    ASSERT_EQ(token.size(), 1u);
    // The ampersands on both sides make sure the code was sent whole, as a parameter of its own.
    EXPECT_NE(token[0].body.find("&code=" + kCode + "&"), std::string::npos);
    EXPECT_FALSE(token[0].to_catalog);
    auto me = site->seen("/v1/me");
    ASSERT_EQ(me.size(), 1u);
    EXPECT_EQ(me[0].token, kToken);

    snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::Ready);
    EXPECT_FALSE(snap.waiting);
    EXPECT_FALSE(snap.notice);
    EXPECT_EQ(store->stored, kToken);
    EXPECT_EQ(store->saves, 0);  // a per-account store is written once the account is known
    EXPECT_TRUE(store->keychain);
    EXPECT_TRUE(port_free(port));

    auto again = s->sign_in_start(opener);
    ASSERT_FALSE(again);
    // A start while signed in is refused and leaves the running session as it was.
    EXPECT_EQ(again.error().code, "sign_in_busy");
    EXPECT_EQ(s->snapshot().phase, Phase::Ready);
}

TEST_F(SessionTest, StoreWithoutAccountsIsWrittenWhenTheSignInCompletes) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        make(false);
        store->fail_save = fail;
        site->set_fallback("/v1/me", {200, kSupporterMe, {}});
        sign_in();
        EXPECT_EQ(store->saves, 1);
        EXPECT_EQ(store->keeps, 0);
        // A failed save costs only the stored copy: sign_in() above has already required Ready in
        // both runs.
        EXPECT_EQ(store->stored.has_value(), !fail);
        auto snap = s->snapshot();
        EXPECT_EQ(snap.role, 1);
        EXPECT_EQ(notice_code(snap), fail ? std::optional<std::string_view>("credential_store_unavailable")
                                          : std::nullopt);
    }
}

// The account check right after the browser sign-in finds the token refused: the user is
// signed out again and the token just stored is deleted.
TEST_F(SessionTest, Unauthorized401RightAfterSigningInDeletesTheNewlyStoredToken) {
    make(false);
    site->script("/v1/me", {401, "", {}});
    const std::uint16_t port = start();
    // The browser is told it worked because the exchange did; the account is refused only
    // afterwards. For the same reason join() gives true although the phase ends as SignedOut.
    EXPECT_EQ(callback(port), page(listener::Page::SignedIn));
    EXPECT_TRUE(join());
    EXPECT_EQ(store->saves, 1);
    EXPECT_EQ(store->removes, 1);
    EXPECT_FALSE(store->stored);
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_EQ(notice_code(snap), "sign_in_ended");
}

TEST_F(SessionTest, SiteThatFormsNoAddressCannotStartASignIn) {
    make(true, std::string(kCatalog), "");
    // Called directly because the start() helper expects success. The refusal comes before a link
    // is opened or a deadline is set.
    auto started = s->sign_in_start(opener);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, "sign_in_unavailable");
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_EQ(notice_code(snap), "sign_in_unavailable");
    EXPECT_FALSE(snap.waiting);
    EXPECT_TRUE(opener.links.empty());
}

TEST_F(SessionTest, WrongStateIsRefusedAndTheRightOneStillSignsIn) {
    const std::uint16_t port = start();
    std::string wrong = state;
    // Changes one character and keeps the length, so the state has the right shape and differs
    // only in value.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(visit(port, "/callback?code=" + kCode + "&state=" + wrong, "Accept-Language: fr\r\n"),
              page(listener::Page::NotFromThisApp, true));
    // A callback with a foreign state does not end the attempt; otherwise any page able to reach
    // the port could stop a sign-in.
    EXPECT_EQ(s->snapshot().phase, Phase::SigningIn);
    EXPECT_TRUE(site->seen().empty());
    EXPECT_EQ(callback(port), page(listener::Page::SignedIn));
    EXPECT_TRUE(join());
    EXPECT_EQ(s->snapshot().phase, Phase::Ready);
}

TEST_F(SessionTest, TwentyBadRequestsEndTheAttempt) {
    const std::uint16_t port = start();
    // Nineteen strikes leave the attempt alive; the twentieth, below, ends it.
    for (int i = 0; i < 19; ++i) EXPECT_EQ(visit(port, "/favicon.ico"), page(listener::Page::NotFound));
    EXPECT_EQ(s->snapshot().phase, Phase::SigningIn);
    // Code and state are right here, but a code given twice makes the request malformed. The
    // twentieth strike still gets its page before the listener closes.
    EXPECT_EQ(visit(port, "/callback?code=" + kCode + "&state=" + state + "&code=x"), page(listener::Page::BadRequest));
    EXPECT_FALSE(join());
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_EQ(notice_code(snap), "sign_in_failed");
    EXPECT_TRUE(port_free(port));
    EXPECT_TRUE(site->seen().empty());
}

// Browsers open speculative connections and close them unused: those are not strikes. Nor
// can anyone hold more than four connections at once: the fifth is closed at once.
TEST_F(SessionTest, SilentConnectionsAreNoStrikesAndAtMostFourAreHeld) {
    const std::uint16_t port = start();
    // Twenty-five is more than the twenty strikes allowed, so the attempt would be over if silent
    // connections counted.
    for (int i = 0; i < 25; ++i) {
        Browser b(port);
        ASSERT_TRUE(b.connected());
    }
    std::vector<std::unique_ptr<Browser>> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<Browser>(port));
    Browser fifth(port);
    EXPECT_EQ(fifth.read_all(), "");  // closed without a page
    silent.clear();
    EXPECT_EQ(s->snapshot().phase, Phase::SigningIn);
    // Until the waiter has noticed the four leave, a new connection may still find it full
    // and be closed unanswered; the browser's user would simply load the page again.
    std::string answered;
    // Up to 500 tries with 10 ms between them, about five seconds. An empty answer means the
    // callback was not read, so the same code can be sent again.
    for (int tries = 0; answered.empty() && tries < 500; ++tries) {
        answered = callback(port);
        if (answered.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answered, page(listener::Page::SignedIn));
    EXPECT_TRUE(join());
}

// A head that stops half-way is dropped after five seconds and counts as a strike.
TEST_F(SessionTest, StalledHeadIsDroppedAfterFiveSecondsAsAStrike) {
    const std::uint16_t port = start();
    // With nineteen strikes already made, the stalled request is the twentieth, and the end of the
    // attempt proves that it counted.
    for (int i = 0; i < 19; ++i) visit(port, "/favicon.ico");
    Browser stalled(port);
    stalled.send("GET /callback?code=x");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(stalled.read_all(), "");
    // The fake clock stands still here, so the five seconds are real time. The bound is 100 ms
    // lower because the measurement starts after the send.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4900ms);
    EXPECT_FALSE(join());
    EXPECT_EQ(notice_code(s->snapshot()), "sign_in_failed");
}

TEST_F(SessionTest, ErrorCallbacksEndTheAttempt) {
    struct Row {
        const char* error;
        listener::Page page;
        std::string_view notice;
    };
    // Both rows run on one session, which also shows that an ended attempt leaves room for a new
    // start. The state is correct in each, as an error callback has to carry it too.
    for (const Row& row : {Row{"access_denied", listener::Page::Cancelled, "sign_in_denied"},
                           Row{"server_error", listener::Page::NotFinished, "sign_in_failed"}}) {
        SCOPED_TRACE(row.error);
        const std::uint16_t port = start();
        EXPECT_EQ(visit(port, "/callback?error=" + std::string(row.error) + "&state=" + state), page(row.page));
        EXPECT_FALSE(join());
        auto snap = s->snapshot();
        EXPECT_EQ(snap.phase, Phase::SignedOut);
        EXPECT_EQ(notice_code(snap), row.notice);
        EXPECT_TRUE(port_free(port));
    }
    EXPECT_TRUE(site->seen().empty());
}

TEST_F(SessionTest, CodeOfTheWrongShapeFailsWithoutAskingTheSite) {
    const std::uint16_t port = start();
    // The state matches, so the callback ends the attempt, unlike one with a wrong state, but the
    // code is rejected before anything is sent.
    EXPECT_EQ(callback(port, "short"), page(listener::Page::NotFinished));
    EXPECT_FALSE(join());
    EXPECT_EQ(notice_code(s->snapshot()), "sign_in_failed");
    EXPECT_TRUE(site->seen().empty());
}

TEST_F(SessionTest, RefusedExchangesLeaveTheirNotice) {
    struct Row {
        Scripted answer;
        std::string_view notice;
    };
    // Two rows share status 400 and differ only in the error named in the body, so that name picks
    // the notice. A body that is no JSON falls back to sign_in_failed.
    const std::vector<Row> rows = {
        {{400, R"({"error":"invalid_grant"})", {}}, "sign_in_invalid"},
        {{401, R"({"error":"invalid_client"})", {}}, "sign_in_refused"},
        {{400, R"({"error":"too_many_requests"})", {}}, "sign_in_rate_limited"},
        {{0, "", net::NetError::Failed}, "identity_unreachable"},
        {{500, "oops", {}}, "sign_in_failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.notice);
        site->script("/oauth/token", row.answer);
        const std::uint16_t port = start();
        EXPECT_EQ(callback(port), page(listener::Page::NotFinished));
        EXPECT_FALSE(join());
        auto snap = s->snapshot();
        EXPECT_EQ(snap.phase, Phase::SignedOut);
        EXPECT_EQ(notice_code(snap), row.notice);
        EXPECT_FALSE(store->stored);
    }
}

// The user cancels while the code is being exchanged: the exchange finishes, the late token is
// revoked at the site, the browser is told sign-in couldn't finish, and nothing is kept.
TEST_F(SessionTest, CancelDuringTheExchangeRevokesTheLateToken) {
    site->gate("/oauth/token");
    const std::uint16_t port = start();
    std::string answered;
    // On its own thread because the page is answered only after the exchange, which is held at the
    // gate.
    std::thread browser([&] { answered = callback(port); });
    site->wait_for("/oauth/token", 1);

    auto snap = s->snapshot();
    // The code has been taken, so opening the link again would serve no purpose and is refused
    // below.
    EXPECT_TRUE(snap.finishing);
    auto again = s->sign_in_open_browser(opener);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "no_sign_in_waiting");

    // Before the gate opens, so the token arrives for an attempt that no longer exists.
    s->sign_in_cancel();
    site->open_gate("/oauth/token");
    browser.join();
    EXPECT_FALSE(join());
    EXPECT_EQ(answered, page(listener::Page::NotFinished));
    auto revoked = site->seen("/oauth/revoke");
    ASSERT_EQ(revoked.size(), 1u);
    // The late token is valid at the site though the session never used it, so it is revoked there
    // rather than just dropped.
    EXPECT_EQ(revoked[0].body, "token=" + kToken + "&token_type_hint=access_token&client_id=veskarn-ui");
    snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_FALSE(snap.notice);
    EXPECT_FALSE(store->stored);
    EXPECT_TRUE(site->seen("/v1/me").empty());
}

TEST_F(SessionTest, TenMinutesWithoutCallbackTimeOutAndFreeThePort) {
    const std::uint16_t port = start();
    // One millisecond short of the 600,000 allowed, so the attempt must still be open.
    clock->now += 599'999;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s->snapshot().phase, Phase::SigningIn);
    // Reaches the deadline exactly, which already counts as timed out. Nothing wakes the waiter
    // for this; it finds out at its next look at the clock.
    clock->now += 1;
    EXPECT_FALSE(join());
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    EXPECT_EQ(notice_code(snap), "sign_in_timed_out");
    EXPECT_FALSE(snap.waiting);
    EXPECT_TRUE(port_free(port));
}

// The waiter sleeps on the socket rather than waking every few milliseconds for ten minutes, and
// a cancel wakes it at once.
TEST_F(SessionTest, AnIdleWaiterSleepsAndACancelWakesIt) {
    start();
    std::this_thread::sleep_for(100ms);
    const int before = clock->reads.load();
    std::this_thread::sleep_for(1s);
    // A look every 250 ms makes about four in the second measured, and the bound of 10 leaves room
    // for extra wakeups.
    EXPECT_LE(clock->reads.load() - before, 10);  // at most a look every 250 ms, and some slack
    const auto cancelled = std::chrono::steady_clock::now();
    s->sign_in_cancel();
    EXPECT_FALSE(join());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 200ms);
}

TEST_F(SessionTest, NewStartReplacesTheWaitingSignIn) {
    const std::uint16_t first = start();
    // Moved out of the fixture first, because start() assigns the new thread to waiter and that
    // must not be joinable.
    std::thread old_waiter = std::move(waiter);
    const std::uint16_t second = start();
    // Returns because the second start retired the first attempt; no cancel is needed.
    old_waiter.join();  // stops quietly
    EXPECT_TRUE(port_free(first));
    EXPECT_FALSE(s->snapshot().notice);
    EXPECT_EQ(s->snapshot().phase, Phase::SigningIn);
    EXPECT_EQ(callback(second), page(listener::Page::SignedIn));
    EXPECT_TRUE(join());
}

TEST_F(SessionTest, CancelWhileWaitingStopsTheWaiterQuietly) {
    const std::uint16_t port = start();
    s->sign_in_cancel();
    EXPECT_FALSE(join());
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::SignedOut);
    // A cancel is the user's own choice and leaves no notice, unlike a timeout or a failure.
    EXPECT_FALSE(snap.notice);
    EXPECT_TRUE(port_free(port));
}

TEST_F(SessionTest, OpeningTheLink) {
    opener.fail = true;
    auto started = s->sign_in_start(opener);
    // Without the start() helper no waiter runs here; the attempt waits all the same, which is
    // enough to open its link again.
    ASSERT_TRUE(started);  // the page can ask to open it again
    EXPECT_EQ(notice_code(started->snapshot), "link_unavailable");
    EXPECT_EQ(s->sign_in_open_browser(opener).error().code, "link_unavailable");
    opener.fail = false;
    EXPECT_TRUE(s->sign_in_open_browser(opener));
    // The start, the failed second try and the third that worked. The first and last are equal, so
    // opening again reuses the same attempt and its state.
    ASSERT_EQ(opener.links.size(), 3u);
    EXPECT_EQ(opener.links[0], opener.links[2]);
    s->sign_in_cancel();
    EXPECT_EQ(s->sign_in_open_browser(opener).error().code, "no_sign_in_waiting");
}

// The user opened the address by hand: once signed in, nothing says the browser didn't open,
// whichever way the store keeps sign-ins.
TEST_F(SessionTest, ASignInThatCameBackDropsTheBrowserNotice) {
    for (bool per_account : {true, false}) {
        SCOPED_TRACE(per_account);
        make(per_account);
        // The link is recorded even though opening fails, so sign_in() can still follow it and
        // play the user who types the address.
        opener.fail = true;
        sign_in();
        EXPECT_FALSE(s->snapshot().notice);
    }
}

// The store may stop to ask the user (a new keyring's password on an admin's first sign-in):
// meanwhile the session reads as usual and says the sign-in is being saved; a sign-out then
// leaves nothing stored.
TEST_F(SessionTest, KeepingTheSignInLeavesTheSessionReadable) {
    std::optional<session::Snapshot> seen;
    // Called on the waiter thread from inside keep. Were the session's lock held during the store
    // call, this snapshot would wait on it forever.
    store->while_keeping = [&] { seen = s->snapshot(); };
    sign_in();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->phase, Phase::Checking);
    EXPECT_TRUE(seen->saving);
    EXPECT_FALSE(s->snapshot().saving);

    // The new store has no hook yet, so the one from the first half cannot run again.
    make();
    // The sign-out happens before the fake writes the token, so a removal at that moment alone
    // would be undone by keep. The empty store at the end shows that the session cleans up after
    // keep returns.
    store->while_keeping = [&] { (void)s->sign_out(); };
    const std::uint16_t port = start();
    EXPECT_EQ(callback(port), page(listener::Page::SignedIn));
    join();
    EXPECT_EQ(s->snapshot().phase, Phase::SignedOut);
    EXPECT_FALSE(s->snapshot().saving);
    EXPECT_FALSE(store->stored);
}

TEST_F(SessionTest, CancelWhileSignedOutRemovesTheNotice) {
    store->fail_load = true;
    s->resume();
    ASSERT_TRUE(s->snapshot().notice);
    // With no attempt running, cancel acts as a way to dismiss the notice.
    s->sign_in_cancel();
    EXPECT_FALSE(s->snapshot().notice);
}

// ---- sign-out and revocation ----

TEST_F(SessionTest, SignOutRevokesOnItsOwnThread) {
    struct Row {
        Scripted answer;
        std::string_view notice;
    };
    // Only a 200 confirms the revocation; a 204 leaves it as unconfirmed as a request that failed.
    for (const Row& row : {Row{{200, "", {}}, "disconnected"}, Row{{204, "", {}}, "disconnect_unconfirmed"},
                           Row{{0, "", net::NetError::Failed}, "disconnect_unconfirmed"}}) {
        SCOPED_TRACE(row.notice);
        make();
        sign_in();
        auto out = s->sign_out();
        EXPECT_FALSE(out.warning);
        ASSERT_TRUE(out.revocation);
        // The token travels with the revocation, since the session has already forgotten it.
        EXPECT_EQ(out.revocation->token.expose(), kToken);
        auto snap = s->snapshot();
        EXPECT_EQ(snap.phase, Phase::SignedOut);
        EXPECT_EQ(notice_code(snap), "disconnect_pending");
        EXPECT_FALSE(store->stored);
        // Sign-out itself sends nothing, so the user is signed out locally without waiting for the
        // site.
        EXPECT_TRUE(site->seen("/oauth/revoke").empty());

        site->script("/oauth/revoke", row.answer);
        // The revocation is moved into the thread that runs it, and from there into revoke, so out
        // no longer holds it afterwards.
        std::thread revoker([&, r = std::move(*out.revocation)]() mutable { s->revoke(std::move(r)); });
        revoker.join();
        EXPECT_EQ(notice_code(s->snapshot()), row.notice);
        ASSERT_EQ(site->seen("/oauth/revoke").size(), 1u);
    }
}

TEST_F(SessionTest, SignOutWhileSignedOutStillDeletesTheStoredSignIn) {
    store->stored = kToken;
    store->fail_remove = true;
    auto out = s->sign_out();
    // The token is only in the store and was never loaded, so there is nothing in memory to
    // revoke.
    EXPECT_FALSE(out.revocation);
    ASSERT_TRUE(out.warning);
    // The failure goes back to the caller as a warning and leaves no notice in the snapshot.
    EXPECT_EQ(out.warning->code, "credential_store_unavailable");
    EXPECT_FALSE(s->snapshot().notice);
    EXPECT_EQ(store->removes, 1);
}

TEST_F(SessionTest, LateRevocationLeavesANewSessionAlone) {
    sign_in();
    auto out = s->sign_out();
    ASSERT_TRUE(out.revocation);
    site->gate("/oauth/revoke");
    std::thread revoker([&, r = std::move(*out.revocation)]() mutable { s->revoke(std::move(r)); });
    site->wait_for("/oauth/revoke", 1);
    // A second sign-in completes while the first one's revocation is still held at the site.
    sign_in();
    site->open_gate("/oauth/revoke");
    revoker.join();
    auto snap = s->snapshot();
    EXPECT_EQ(snap.phase, Phase::Ready);
    // The old revocation succeeds, but its "disconnected" belongs to a sign-in that is over and
    // must not show up in the new session.
    EXPECT_FALSE(snap.notice);
}
