#pragma once

// Loopback HTTPS servers for tests: a certificate authority made at test time (never stored in
// the checkout), server certificates it issues, and a cpp-httplib server on 127.0.0.1 that
// records every request it receives.

#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.hpp"
#include "support/temp_dir.hpp"

namespace veskarn_test {

// A throw-away certificate authority whose key and certificate live in a temporary folder.
class TestAuthority {
public:
    TestAuthority();
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // The authority's certificate, the one file a client must trust.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    struct Issued {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };
    // A server certificate for the DNS names and for IP 127.0.0.1, signed by this authority.
    Issued issue(const std::vector<std::string>& dns_names);

private:
    struct Keys;
    TempDir dir_;
    std::filesystem::path ca_file_;
    std::unique_ptr<Keys> keys_;
    int issued_ = 0;
};

// One request as the server saw it.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// An HTTPS server on 127.0.0.1 with a certificate of the given authority. Register routes on
// `routes()` before `start()`; the destructor stops it.
class HttpsServer {
public:
    HttpsServer(TestAuthority& authority, const std::vector<std::string>& dns_names);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::Server& routes() { return *server_; }
    // Binds an unused port of 127.0.0.1 and serves on a thread; returns once it accepts.
    void start();
    int port() const { return port_; }
    // "https://<name>:<port>" and the curl mapping of that name to 127.0.0.1.
    std::string origin(const std::string& dns_name) const;
    std::string resolve_entry(const std::string& dns_name) const;

    std::vector<SeenRequest> requests() const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unused_port();

// The names a test server answers for, mapped to 127.0.0.1 by the transport under test.
inline const std::string kTestSiteName = "site.veskarn.test";
inline const std::string kTestCatalogName = "catalog.veskarn.test";

// Addresses whose site and catalog are the server under the two test names (a production
// environment: HTTPS only), and the transport options that trust the test authority alone and
// send both names to the server.
veskarn_core::addresses::Addresses test_addresses(const HttpsServer& server);
veskarn_core::net::TestOptions test_options(const TestAuthority& authority, const HttpsServer& server,
                                            veskarn_core::net::Limits limits = {});
// A real transport to the server, as the program would build one.
std::unique_ptr<veskarn_core::net::Http> test_transport(const TestAuthority& authority, const HttpsServer& server,
                                                        std::string user_agent = "", veskarn_core::net::Limits limits = {});

}  // namespace veskarn_test
