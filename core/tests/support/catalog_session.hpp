#pragma once

// A signed-in Session over the real transport to a loopback HTTPS server that plays the
// catalog: the account document is served, the token comes from an in-memory store, and the
// clock is a fake one the test moves. Register the test's own routes before `start()`.

#include "session.hpp"
#include "support/https_server.hpp"

#include <atomic>
#include <memory>

namespace veskarn_test {

class TestClock : public veskarn_core::session::Clock {
public:
    std::atomic<std::int64_t> now{1'769'850'300'000};
    std::int64_t now_ms() const override { return now.load(); }
};

class CatalogSession {
public:
    CatalogSession();
    ~CatalogSession();

    httplib::Server& routes() { return server_.routes(); }
    // Starts the server and signs the session in; false when the account could not be read.
    bool start();

    HttpsServer& server() { return server_; }
    std::shared_ptr<veskarn_core::session::Session> session;
    TestClock* clock = nullptr;

    // The bearer token the session sends.
    static const std::string& token();

private:
    TestAuthority authority_;
    HttpsServer server_;
};

}  // namespace veskarn_test
