#pragma once

// Ed25519 signing keys made at test time, for statements and documents that the verification
// code must accept or refuse (never committed, never written to disk), and a signed-in session
// whose catalog serves what the test signs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys.hpp"
#include "net.hpp"
#include "net.hpp"
#include "session.hpp"

namespace veskarn_test {

// Padded standard base64, as signatures are written.
std::string base64(std::span<const std::uint8_t> bytes);

// A signing key and its entry as the trusted keys hold it ("release" or "attestation").
class Signer {
public:
    explicit Signer(std::string_view purpose,
                    veskarn_core::keys::Status status = veskarn_core::keys::Status::Active,
                    veskarn_core::keys::Environment environment = veskarn_core::keys::Environment::Production);
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // The signature of the exact bytes, as base64 text.
    std::string sign(std::string_view text) const;

    veskarn_core::keys::KeyEntry entry;

private:
    unsigned char secret_[64];
};

// ---- a signed-in session whose catalog answers from the test ----

// One request as the catalog saw it.
struct SeenRequest {
    std::string url;
    std::string path;  // the url without the catalog address
    std::string body;
    bool with_token = false;
    std::uint8_t kind = 0;
    std::uint64_t limit = 0;
};

// What the catalog answers; `error` stands for a failure of the transport itself.
struct CatalogAnswer {
    std::uint16_t status = 200;
    std::string body;
    std::optional<std::string> date;
    std::optional<veskarn_core::net::NetError> error;
};

// The catalog behind the transport interface: "/v1/me" answers the account, every other
// request goes to the handler the test sets. Shared with the session that owns the transport.
class FakeCatalog {
public:
    std::function<CatalogAnswer(const SeenRequest&)> handler;
    std::string me;  // the account document

    std::vector<SeenRequest> seen();
    std::vector<SeenRequest> seen_except_account();

    CatalogAnswer answer(const SeenRequest& request);

private:
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

inline constexpr const char* kTestCatalog = "https://catalog.veskarn.example";
inline constexpr std::int64_t kTestNow = 1'769'850'301'000;  // 2026-01-31T09:05:01Z

// An admin account with the flavors "retail" and "forever" and both channels.
extern const std::string kAdminAccount;
// A supporter account with the flavor "retail" and the stable channel only.
extern const std::string kSupporterAccount;

// The transport that carries requests to the fake catalog, for owners of a session other than
// `SignedIn` (the application's shared state builds its own session).
std::unique_ptr<veskarn_core::net::Transport> catalog_transport(std::shared_ptr<FakeCatalog> catalog);

// A session built on the fake catalog, a stored token, a fixed clock; signed in (phase 5)
// with `account` when it is given.
struct SignedIn {
    std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kTestNow);
    std::unique_ptr<veskarn_core::session::Session> session;

    explicit SignedIn(const std::string& account = kAdminAccount);
};

}  // namespace veskarn_test
