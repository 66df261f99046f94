/*
 * Drives the HTTP client against servers started inside the test process and checks both what the
 * caller gets back and what reached the server. The fixture registers its routes, starts an HTTPS
 * server answering for a site name and a catalog name, and hands out clients that trust the
 * fixture's own certificate authority. Tests build a request with to_site or to_catalog, pass it
 * to send, download or upload, then compare the answer or error with the server's request log. An
 * empty log is the proof that a refusal happened before anything was sent. Two tests set up their
 * own servers, for certificate failures and for plain HTTP.
 */
#include "net.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <latch>
#include <thread>

#include "secret.hpp"
#include "support/https_server.hpp"

namespace {

using namespace std::chrono_literals;
using veskarn_core::addresses::Addresses;
using veskarn_core::addresses::Environment;
using veskarn_core::net::Answer;
using veskarn_core::net::Http;
using veskarn_core::net::NetError;
using veskarn_core::net::Request;
using veskarn_test::HttpsServer;
using veskarn_test::TestAuthority;

const std::string kSite = veskarn_test::kTestSiteName;
const std::string kCatalog = veskarn_test::kTestCatalogName;

// Letters step by 7 modulo 26, and i / 251 shifts them by one more every 251 bytes, so the text
// repeats only after 251 * 26 = 6526 bytes. Byte 0 is 'a', byte 1 is 'h' and byte 251 is 'q',
// where a plain 26-letter cycle would give 'p'. A lost, doubled or swapped chunk therefore shows
// up in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Collects a download's chunks; refuses writes once told to.
class CollectingSink final : public veskarn_core::net::Sink {
public:
    bool write(std::span<const std::uint8_t> chunk) override {
        // Checked before anything is recorded, so a refused chunk leaves both chunks and data as
        // they were.
        if (refuse) return false;
        // The size of each write is kept apart from the joined data, because the joined text no
        // longer shows where one write ended.
        chunks.push_back(chunk.size());
        data.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    }
    bool refuse = false;
    std::vector<std::size_t> chunks;
    std::string data;
};

class NetTest : public ::testing::Test {
protected:
    // Routes are registered before start(), so the server has its full table when the first
    // request arrives.
    void SetUp() override {
        auto& r = server_.routes();
        // The path chooses the body length: /bytes/4096 answers with pattern(4096), which a test
        // can rebuild locally to compare.
        r.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(pattern(std::stoul(req.matches[1])), "application/json");
        });
        r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(R"({"error":"not_found"})", "application/json");
        });
        r.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 302); });
        r.Get("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
        // Same idea with status 403, so that the length of an error body can be chosen
        // independently of the request's limit.
        r.Get(R"(/forbidden/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 403;
            res.set_content(pattern(std::stoul(req.matches[1])), "application/json");
        });
        // The Date value ends in byte 0x80, outside ASCII, while the content type holds a tab. One
        // must be dropped and the other kept.
        r.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Date", "Sun, 06 Nov 1994 08:49:37 GMT\x80");
            res.set_content("{}", "application/json;\tcharset=utf-8");
        });
        r.Get("/dated", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
            res.set_content("{}", "application/json");
        });
        // Holds the answer back until TearDown sets released_, or for 30 seconds at most. That is
        // far longer than the time limits the tests set, so the client's limit is what ends the
        // request. The predicate also keeps a spurious wakeup from answering early.
        r.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(slow_mutex_);
            slow_cv_.wait_for(lock, 30s, [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        r.Get("/echo", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
        // Returns the request body unchanged, so the answer shows exactly which bytes arrived.
        auto echo_body = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "application/json");
        };
        r.Post("/echo", echo_body);
        r.Put("/echo", echo_body);
        server_.start();
    }

    // Lets /slow handlers that are still waiting finish now instead of after their 30 seconds. The
    // flag is set under the mutex, so a handler cannot test it, find it false and then miss the
    // notification.
    void TearDown() override {
        {
            std::lock_guard lock(slow_mutex_);
            released_ = true;
        }
        slow_cv_.notify_all();
    }

    Addresses addresses() const { return veskarn_test::test_addresses(server_); }

    veskarn_core::net::TestOptions options(veskarn_core::net::Limits limits = {}) const {
        return veskarn_test::test_options(authority_, server_, limits);
    }

    // Each call builds a new transport, so a test can choose its own user agent and limits without
    // touching another client.
    std::unique_ptr<Http> http(std::string agent = "VeskarnUI/0.1.0 (production)", veskarn_core::net::Limits limits = {}) {
        return veskarn_test::test_transport(authority_, server_, std::move(agent), limits);
    }

    // Sets both the catalog URL and the to_catalog flag. The two have to agree: a site URL with
    // the flag set is refused. The default limit is 1 << 20 bytes, or 1 MiB.
    Request to_catalog(const std::string& path, std::uint64_t limit = 1 << 20) const {
        Request r;
        r.url = server_.origin(kCatalog) + path;
        r.to_catalog = true;
        r.limit = limit;
        return r;
    }
    // Leaves to_catalog at its default, which makes this a request to the site, with the narrower
    // set of kinds and methods allowed there.
    Request to_site(const std::string& path, std::uint64_t limit = 1 << 20) const {
        Request r;
        r.url = server_.origin(kSite) + path;
        r.limit = limit;
        return r;
    }

    // Declared before server_, whose initializer uses it. Members are built in declaration order,
    // so swapping the two would hand the server an authority that does not exist yet.
    TestAuthority authority_;
    HttpsServer server_{authority_, {kSite, kCatalog}};
    std::mutex slow_mutex_;
    std::condition_variable slow_cv_;
    bool released_ = false;
};

// An HTTP error status is not a NetError: the caller gets an answer with status, body and content
// type, and has to look at the status itself.
TEST_F(NetTest, ErrorStatusesAndRedirectsComeBackAsAnswers) {
    auto h = http();
    auto missing = h->send(to_catalog("/missing"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body.expose(), R"({"error":"not_found"})");
    EXPECT_EQ(missing->content_type, "application/json");

    auto moved = h->send(to_site("/moved"));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->status, 302);
    // The 302 is handed back as it is. A followed redirect would have left a second request for
    // /target in the log.
    for (const auto& seen : server_.requests()) EXPECT_NE(seen.path, "/target");
}

// The limit is inclusive. With n = 4096, a body of 4096 bytes passes and one of 4097 is TooLarge;
// with n = 0, an empty body still passes and a single byte does not.
TEST_F(NetTest, BodyOfExactlyTheLimitPassesOneMoreByteIsTooLarge) {
    auto h = http();
    for (std::size_t n : {0u, 1u, 4096u, 100'000u}) {
        auto exact = h->send(to_catalog("/bytes/" + std::to_string(n), n));
        ASSERT_TRUE(exact.has_value()) << n;
        EXPECT_EQ(exact->body.expose(), pattern(n));
        // The buffer never grows past what the caller accepts.
        if (n >= 4096) { EXPECT_LE(exact->body.capacity(), n); }
        auto over = h->send(to_catalog("/bytes/" + std::to_string(n + 1), n));
        ASSERT_FALSE(over.has_value()) << n;
        EXPECT_EQ(over.error(), NetError::TooLarge);
    }
    // A hostile server's large answer ends at the limit.
    auto huge = h->send(to_catalog("/bytes/5000000", 1000));
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), NetError::TooLarge);
}

TEST_F(NetTest, DownloadStreamsUpToTheLimit) {
    auto h = http();
    constexpr std::size_t n = 300'000;
    CollectingSink all;
    auto whole = h->download(to_catalog("/bytes/300000", n), all);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->status, 200);
    // The bytes of a successful download go to the sink, so the answer carries only the status and
    // headers.
    EXPECT_TRUE(whole->body.empty());
    EXPECT_EQ(all.data, pattern(n));
    // A sink may count on writes of at most 64 KiB, however large the body is.
    for (std::size_t c : all.chunks) EXPECT_LE(c, 65'536u);

    CollectingSink cut;
    // The limit is 299,999 for a body of 300,000 bytes, so the very last byte is what breaks it.
    auto over = h->download(to_catalog("/bytes/300000", n - 1), cut);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), NetError::TooLarge);
    // Only the whole chunks before the one that crossed the limit were written.
    EXPECT_LT(cut.data.size(), n);
    // Whatever was written before the failure is an unchanged beginning of the body. A caller has
    // to discard it, since a failed download can leave partial data in the sink.
    EXPECT_EQ(cut.data, pattern(n).substr(0, cut.data.size()));

    CollectingSink refusing;
    refusing.refuse = true;
    // 1000 bytes are far below the default limit, so the sink's refusal is the one thing that can
    // end this download.
    auto refused = h->download(to_catalog("/bytes/1000"), refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), NetError::WriteFailed);
}

// A download with an error status puts its body into the answer, under a fixed cap of 65,536 bytes
// instead of the request's limit. The one sink is shared by all three downloads, so the last check
// covers each of them.
TEST_F(NetTest, DownloadErrorBodiesStayShortAndAreNeverWritten) {
    auto h = http();
    CollectingSink sink;
    auto short_error = h->download(to_catalog("/forbidden/100", 10), sink);
    ASSERT_TRUE(short_error.has_value());
    EXPECT_EQ(short_error->status, 403);
    EXPECT_EQ(short_error->body.expose(), pattern(100));  // the request's limit does not apply to it
    // 70,000 bytes fit the request's 1 MiB but not the cap for error bodies. The result is Failed,
    // not TooLarge, which is kept for the caller's own limit.
    auto long_error = h->download(to_catalog("/forbidden/70000", 1 << 20), sink);
    ASSERT_FALSE(long_error.has_value());
    EXPECT_EQ(long_error.error(), NetError::Failed);
    auto edge = h->download(to_catalog("/forbidden/65536", 1 << 20), sink);
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(edge->body.size(), 65'536u);
    EXPECT_TRUE(sink.data.empty());
}

// A bad value loses just that header: the answer still succeeds and its date is empty. Download is
// checked as well as send, because both must fill in the same fields.
TEST_F(NetTest, HeaderValuesOutsideVisibleAsciiAreDropped) {
    auto h = http();
    auto odd = h->send(to_catalog("/headers"));
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->date, std::nullopt);
    EXPECT_EQ(odd->content_type, "application/json;\tcharset=utf-8");
    auto dated = h->send(to_catalog("/dated"));
    ASSERT_TRUE(dated.has_value());
    EXPECT_EQ(dated->date, "Sun, 06 Nov 1994 08:49:37 GMT");

    CollectingSink sink;
    auto download = h->download(to_catalog("/dated"), sink);
    ASSERT_TRUE(download.has_value());
    EXPECT_EQ(download->date, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(download->content_type, "application/json");
}

// An empty agent means no User-Agent header at all, rather than one with an empty value or a
// library default.
TEST_F(NetTest, UserAgentIsTheGivenTextAndAbsentWhenEmpty) {
    ASSERT_TRUE(http("VeskarnUI/0.1.0 (production)")->send(to_site("/echo")).has_value());
    ASSERT_TRUE(http("")->send(to_site("/echo")).has_value());
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("User-Agent"), "VeskarnUI/0.1.0 (production)");
    EXPECT_FALSE(seen[1].has_header("User-Agent"));
    EXPECT_EQ(seen[1].header("Accept"), "application/json");
}

// The kind decides method and content type together; the caller sets neither. The same body is
// used for each case, so the kind and the destination are all that differ.
TEST_F(NetTest, BodiesGoOutWithTheKindsContentType) {
    auto h = http();
    struct Case {
        std::uint8_t kind;
        bool to_catalog;
        const char* method;
        const char* type;
    } cases[] = {
        {veskarn_core::net::kind_form, false, "POST", "application/x-www-form-urlencoded"},
        {veskarn_core::net::kind_form, true, "POST", "application/x-www-form-urlencoded"},
        {veskarn_core::net::kind_json_post, true, "POST", "application/json"},
        {veskarn_core::net::kind_json_put, true, "PUT", "application/json"},
    };
    for (const auto& c : cases) {
        Request r = c.to_catalog ? to_catalog("/echo") : to_site("/echo");
        r.kind = c.kind;
        r.body = veskarn_core::secret::SecretBuffer(R"({"a":1})");
        auto answer = h->send(r);
        ASSERT_TRUE(answer.has_value()) << int(c.kind);
        EXPECT_EQ(answer->body.expose(), R"({"a":1})");
        // Taken right after the request, while the newest log entry is still the one this case
        // produced.
        const auto seen = server_.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.header("Content-Type"), c.type);
    }
    // An absent body is an empty one.
    Request empty = to_site("/echo");
    empty.kind = veskarn_core::net::kind_form;
    auto answer = h->send(empty);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body.expose(), "");

    // Large enough to need more than one read or write, so an upload that stopped after its first
    // part would not match the echo.
    const std::string zip = pattern(200'000);
    Request up = to_catalog("/echo");
    up.kind = veskarn_core::net::kind_zip_put;
    // The upload body is passed as a view next to the request, not in r.body, so zip has to stay
    // alive until the call returns.
    auto uploaded = h->upload(up, {reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()});
    ASSERT_TRUE(uploaded.has_value());
    EXPECT_EQ(uploaded->body.expose(), zip);
    const auto seen = server_.requests().back();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.header("Content-Type"), "application/zip");
}

// Each entry breaks one rule: a kind the site does not take, a kind given to the wrong method, an
// unknown kind, or a URL that does not match its destination. All must end as Refused.
TEST_F(NetTest, RequestsOutsideThePolicyAreRefusedBeforeAnythingIsSent) {
    auto h = http();
    auto kind = [&](Request r, std::uint8_t k) {
        r.kind = k;
        return r;
    };
    using namespace veskarn_core::net;
    std::vector<std::pair<std::string, std::expected<Answer, NetError>>> results;
    results.emplace_back("json to site", h->send(kind(to_site("/echo"), kind_json_post)));
    results.emplace_back("put to site", h->send(kind(to_site("/echo"), kind_json_put)));
    results.emplace_back("zip through send", h->send(kind(to_catalog("/echo"), kind_zip_put)));
    results.emplace_back("unknown kind", h->send(kind(to_catalog("/echo"), 9)));
    Request site_as_catalog = to_site("/echo");
    site_as_catalog.to_catalog = true;
    results.emplace_back("site url to catalog", h->send(site_as_catalog));
    Request elsewhere = to_catalog("/echo");
    // The right port and path, but an IP address in place of the catalog's name. Reaching the same
    // server is not enough; the origin has to match.
    elsewhere.url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/echo";
    results.emplace_back("other host", h->send(elsewhere));
    const std::uint8_t none[1] = {0};
    results.emplace_back("get through upload", h->upload(to_catalog("/echo"), none));
    results.emplace_back("upload to site", h->upload(kind(to_site("/echo"), kind_zip_put), none));
    CollectingSink sink;
    results.emplace_back("form through download", h->download(kind(to_catalog("/echo"), kind_form), sink));
    results.emplace_back("download from site", h->download(to_site("/echo"), sink));
    for (const auto& [what, result] : results) {
        ASSERT_FALSE(result.has_value()) << what;
        EXPECT_EQ(result.error(), NetError::Refused) << what;
    }
    // Checked after all the refusals, so one request that slipped through anywhere above fails
    // here.
    EXPECT_TRUE(server_.requests().empty());

    // With no catalog address configured there is nothing for a catalog request to match, so it is
    // refused even though its URL is otherwise right.
    Addresses no_catalog = addresses();
    no_catalog.catalog.reset();
    Http without(no_catalog, "", options());
    auto refused = without.send(to_catalog("/echo"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), NetError::Refused);
}

TEST_F(NetTest, TheTokenGoesToTheCatalogAndNeverToTheSite) {
    auto token = veskarn_core::secret::Secret::parse(std::string(43, 'T'));
    ASSERT_TRUE(token.has_value());
    auto h = http();
    Request site = to_site("/echo");
    // The request holds a pointer to the token, so token must outlive each request that uses it.
    site.token = &*token;
    auto refused = h->send(site);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), NetError::Refused);
    // The form kind is allowed to the site without a token, so this shows that the token alone is
    // enough for a refusal.
    site.kind = veskarn_core::net::kind_form;
    EXPECT_FALSE(h->send(site).has_value());
    EXPECT_TRUE(server_.requests().empty());

    Request catalog = to_catalog("/echo");
    catalog.token = &*token;
    ASSERT_TRUE(h->send(catalog).has_value());
    CollectingSink sink;
    ASSERT_TRUE(h->download(catalog, sink).has_value());
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.header("Authorization"), "Bearer " + std::string(43, 'T'));
    EXPECT_EQ(seen[1].header("Accept"), "application/octet-stream, application/json");
}

// Each half breaks one condition and keeps the other: first the right name from the wrong issuer,
// then the right issuer with the wrong name. Both end as Failed, since the handshake was
// attempted, unlike a policy refusal.
TEST_F(NetTest, CertificatesAreVerified) {
    // A server whose certificate comes from an authority the client does not trust.
    TestAuthority stranger;
    HttpsServer other(stranger, {kCatalog});
    other.routes().Get("/echo", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
    other.start();
    Addresses a{other.origin(kSite), "", other.origin(kCatalog), Environment::Production};
    // The client trusts authority_ alone, while the resolve entries lead the names to this other
    // server. The connection is therefore made and fails on the certificate, not on name lookup.
    Http h(a, "", {authority_.ca_file().string(), {other.resolve_entry(kCatalog), other.resolve_entry(kSite)}, {}});
    Request r;
    r.url = other.origin(kCatalog) + "/echo";
    r.to_catalog = true;
    r.limit = 100;
    auto untrusted = h.send(r);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error(), NetError::Failed);

    // A trusted certificate that does not name the host.
    HttpsServer misnamed(authority_, {"elsewhere.veskarn.test"});
    misnamed.routes().Get("/echo", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
    misnamed.start();
    Http h2({misnamed.origin(kSite), "", misnamed.origin(kCatalog), Environment::Production}, "",
            {authority_.ca_file().string(), {misnamed.resolve_entry(kCatalog)}, {}});
    r.url = misnamed.origin(kCatalog) + "/echo";
    auto wrong_name = h2.send(r);
    ASSERT_FALSE(wrong_name.has_value());
    EXPECT_EQ(wrong_name.error(), NetError::Failed);
}

// One server and one request are tried under all three environments, so the environment is the
// only thing that can change the result.
TEST(NetLoopback, PlainHttpReachesOnlyALocalBuildsLoopbackServer) {
    httplib::Server plain;
    plain.Get("/v1/me", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    // Binding first yields the port that the URLs need; the accept loop then runs on its own
    // thread because it blocks.
    const int port = plain.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { plain.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    Request r;
    r.url = base + "/v1/me";
    r.to_catalog = true;
    r.limit = 100;
    for (auto env : {Environment::Production, Environment::Preprod, Environment::Local}) {
        Http h(Addresses{base, "client", base, env}, "");
        auto answer = h.send(r);
        if (env == Environment::Local) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->status, 200);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), NetError::Refused);
        }
    }
    // listen_after_bind returns once the server is stopped, so joining before stop() would wait
    // forever.
    plain.stop();
    thread.join();
}

TEST_F(NetTest, ProxiesInTheEnvironmentAreIgnored) {
    // Nothing listens on this port, so a client that honoured one of the variables would fail to
    // connect.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(veskarn_test::unused_port());
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    for (const char* n : names) setenv(n, proxy.c_str(), 1);
    // An exemption already set on the machine could bypass the proxy and make this test pass for
    // the wrong reason.
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    auto h = http();
    auto answer = h->send(to_catalog("/echo"));
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // variables set for later tests.
    for (const char* n : names) unsetenv(n);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
}

TEST_F(NetTest, TheProfileTimeLimitEndsARequest) {
    veskarn_core::net::Limits limits;
    limits.site = 300ms;
    auto h = http("", limits);
    const auto start = std::chrono::steady_clock::now();
    auto answer = h->send(to_site("/slow"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), NetError::Failed);
    // curl's timers may fire a fraction of a millisecond before the limit.
    EXPECT_GE(elapsed, 300ms - 20ms);
    // Well below the handler's 30 seconds, so an end caused by the server answering cannot pass as
    // the client's limit.
    EXPECT_LT(elapsed, 10s);

    // A request's own limit replaces the profile's, also when it is longer.
    Request longer = to_site("/slow");
    longer.time_limit = 1200ms;
    const auto start2 = std::chrono::steady_clock::now();
    EXPECT_FALSE(h->send(longer).has_value());
    // 1200 ms is longer than the profile's 300 ms. Taking the shorter of the two would end the
    // request too early and fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start2, 1200ms - 20ms);
}

TEST_F(NetTest, ARequestsTimeLimitOfFiveSecondsReplacesTheSitesFifteen) {
    auto h = http();
    Request r = to_site("/slow");
    r.time_limit = 5s;
    const auto start = std::chrono::steady_clock::now();
    auto answer = h->send(r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), NetError::Failed);
    EXPECT_GE(elapsed, 5s - 20ms);
    // The window from just under 5 to 14 seconds leaves out an end at fifteen, so the profile's
    // limit cannot be what stopped the request.
    EXPECT_LT(elapsed, 14s);
}

// Eight threads at once on one transport, all started together; under ThreadSanitizer this is
// the check that what the threads share (name lookups and the pool of handles) is
// shared safely.
TEST_F(NetTest, OneTransportServesManyThreads) {
    auto h = http();
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    std::atomic<int> good{0};
    // Threads wait here until all eight have arrived, so their first requests overlap instead of
    // running one after another.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                // Each request asks for its own length: thread 3, round 2 gets 3002 bytes. An
                // answer delivered to the wrong thread would differ in length and not be counted.
                auto a = h->send(to_catalog("/bytes/" + std::to_string(1000 * t + i)));
                if (a && a->body.expose() == pattern(1000 * t + i)) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    // Handles and their connections are used again afterwards.
    auto again = h->send(to_catalog("/bytes/7"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body.expose(), pattern(7));
}

}  // namespace
