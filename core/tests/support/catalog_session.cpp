/*
 * Signs a real Session in against a loopback HTTPS server. The constructor registers the account
 * route while nothing listens yet, and start() then brings the server up, builds the session on
 * the port it got and resumes it with a fixed in-memory token.
 */
#include "support/catalog_session.hpp"

namespace veskarn_test {

namespace {

namespace platform = veskarn_core::platform;
namespace secret = veskarn_core::secret;

class HeldToken : public platform::CredentialStore {
public:
    std::expected<std::optional<secret::Secret>, platform::PlatformError> load() override {
        return secret::Secret::parse(std::string(CatalogSession::token()));
    }
    // Saving and removing report success but change nothing, so load() gives the same token for
    // the whole test.
    std::expected<void, platform::PlatformError> save(const secret::Secret&) override { return {}; }
    std::expected<void, platform::PlatformError> remove() override { return {}; }
    bool by_account() const override { return false; }
    std::expected<void, platform::PlatformError> keep(const secret::Secret&, bool) override { return {}; }
};

}  // namespace

const std::string& CatalogSession::token() {
    static const std::string t = "tok_" + std::string(39, 'T');
    return t;
}

CatalogSession::CatalogSession() : server_(authority_, {kTestSiteName, kTestCatalogName}) {
    server_.routes().Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"account":{"login":"ana"},"access":{"channels":["stable","beta"],"creator":true},)"
                        R"("freeSiteUrls":{"retail":null}})",
                        "application/json");
    });
}

CatalogSession::~CatalogSession() = default;

bool CatalogSession::start() {
    server_.start();
    auto clock_owned = std::make_unique<TestClock>();
    // The pointer is taken before ownership moves into the session's parts; it owns nothing and
    // must not outlive the clock.
    clock = clock_owned.get();
    // The server has to be running by now: origin() puts the bound port in the address, and that
    // port is 0 before start().
    session = std::make_shared<veskarn_core::session::Session>(veskarn_core::session::Parts{
        server_.origin(kTestSiteName), "veskarn-ui-test", server_.origin(kTestCatalogName),
        test_transport(authority_, server_), std::make_unique<HeldToken>(), std::move(clock_owned)});
    session->resume();
    return session->snapshot().phase == veskarn_core::session::Phase::Ready;
}

}  // namespace veskarn_test
