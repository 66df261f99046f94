#pragma once

// The real catalog server for tests: started on free loopback ports with keys made at test
// time, and a session of the program built against it as the `local` environment builds one.

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "keys.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "session.hpp"

namespace veskarn_catalog_test {

// A running server on the demo data, signing with keys made now.
struct Running {
    // With a grants file, sign-ins are kept there across servers, as the program serves them.
    explicit Running(std::string approve = "mira", std::filesystem::path grants = {});
    ~Running();

    veskarn_catalog::SigningKeys keys;
    std::unique_ptr<veskarn_catalog::Server> server;

    // The addresses a local build would have, pointing at this server.
    veskarn_core::addresses::Addresses addresses() const;
    // What that build would trust.
    veskarn_core::keys::TrustedKeys trusted() const { return keys.trusted(); }

    httplib::Client site_client() const;
    httplib::Client catalog_client() const;
    // A token for an account, through the site's own OAuth endpoints with a PKCE pair of the
    // test's making (the account is the one the server approves).
    std::string token() const;
};

// A token for the account the site approves, through its OAuth endpoints as Running::token.
std::string token_from(httplib::Client& site);

class MemoryStore : public veskarn_core::platform::CredentialStore {
public:
    std::expected<std::optional<veskarn_core::secret::Secret>, veskarn_core::platform::PlatformError> load() override;
    std::expected<void, veskarn_core::platform::PlatformError> save(const veskarn_core::secret::Secret& token) override;
    std::expected<void, veskarn_core::platform::PlatformError> remove() override;
    bool by_account() const override { return false; }
    std::expected<void, veskarn_core::platform::PlatformError> keep(const veskarn_core::secret::Secret& token,
                                                                    bool) override {
        return save(token);
    }

    std::mutex mutex;
    std::optional<std::string> stored;
};

class RecordingOpener : public veskarn_core::platform::LinkOpener {
public:
    std::expected<void, veskarn_core::platform::PlatformError> open(std::string_view link) const override;
    std::expected<void, veskarn_core::platform::PlatformError> show_folder(const std::filesystem::path&) const override;
    std::string last() const;

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> links_;
};

// A session of the program on the real transport to the server.
std::unique_ptr<veskarn_core::session::Session> session_for(const Running& running, MemoryStore** store = nullptr);

// The browser's part of a sign-in: opens the authorization address the program gave, follows
// the site's redirect to the program's loopback listener, and gives the listener's answer.
// `choose`: the account chosen on the site's page (empty: the site approves on its own).
std::string browse(const std::string& authorization_url, const std::string& choose = "");

// The one-time token of the site's account-choice form in its page; empty when there is none.
std::string consent_of(const std::string& page);

// Signs the session in end to end (start, the browser's part, wait); true when signed in.
bool sign_in(veskarn_core::session::Session& session, const std::string& choose = "");

// The file-name policy of the platform the tests run on.
const veskarn_core::paths::PathPolicy& policy();

}  // namespace veskarn_catalog_test
