/*
 * Gives tests signatures from a fresh Ed25519 key and a session that talks to a catalog in memory.
 * SignedIn hands the session a Transport, a Store with a fixed token and a Clock. Each send() is
 * turned into a SeenRequest and passed to FakeCatalog::answer, which records it and then picks the
 * account document, the test's handler or a 404. The catalog and the time are held by shared
 * pointers, so a test can go on changing them after the session has taken its parts.
 */
#include "support/signing.hpp"

#include <sodium.h>

namespace veskarn_test {

std::string base64(std::span<const std::uint8_t> bytes) {
    // The encoded length counts a closing NUL: a 64-byte signature needs 88 characters plus 1, and
    // the pop_back below leaves the 88.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

Signer::Signer(std::string_view purpose, veskarn_core::keys::Status status,
               veskarn_core::keys::Environment environment) {
    static_assert(sizeof secret_ == crypto_sign_SECRETKEYBYTES);
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure and several signers can be made in one process.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(entry.public_key.data(), secret_);
    // The id is derived from the public key, so the key pair must exist by now.
    entry.key_id = veskarn_core::keys::key_id_of(purpose, environment, entry.public_key);
    entry.status = status;
}

Signer::~Signer() { sodium_memzero(secret_, sizeof secret_); }

std::string Signer::sign(std::string_view text) const {
    std::uint8_t sig[crypto_sign_BYTES];
    // A real buffer for an empty message: libsodium must not be handed a null pointer.
    static const unsigned char empty = 0;
    const auto* data = text.empty() ? &empty : reinterpret_cast<const unsigned char*>(text.data());
    // The length pointer may be null because a detached Ed25519 signature has a fixed size, that
    // of `sig`.
    crypto_sign_detached(sig, nullptr, data, text.size(), secret_);
    return base64(sig);
}

}  // namespace veskarn_test

namespace veskarn_test {

namespace {

namespace net = veskarn_core::net;
namespace platform = veskarn_core::platform;
namespace secret = veskarn_core::secret;

class Transport : public net::Transport {
public:
    explicit Transport(std::shared_ptr<FakeCatalog> catalog) : catalog_(std::move(catalog)) {}

    std::expected<net::Answer, net::NetError> send(const net::Request& r) override {
        SeenRequest seen;
        seen.url = r.url;
        // A request to another address keeps its whole url as path, so it cannot be taken for
        // "/v1/me".
        seen.path = r.url.starts_with(kTestCatalog) ? r.url.substr(std::string_view(kTestCatalog).size()) : r.url;
        if (r.body) seen.body = std::string(r.body->expose());
        seen.with_token = r.token != nullptr;
        seen.kind = r.kind;
        seen.limit = r.limit;
        CatalogAnswer a = catalog_->answer(seen);
        if (a.error) return std::unexpected(*a.error);
        // Holds the answer to the request's own limit: a body of exactly `limit` bytes passes, one
        // byte more becomes TooLarge.
        if (a.body.size() > r.limit) return std::unexpected(net::NetError::TooLarge);
        net::Answer answer;
        answer.status = a.status;
        answer.content_type = "application/json";
        answer.date = a.date;
        answer.body = secret::SecretBuffer(std::move(a.body));
        return answer;
    }
    // Downloads and uploads are refused before they reach the catalog, so they do not show up in
    // seen().
    std::expected<net::Answer, net::NetError> download(const net::Request&, net::Sink&) override {
        return std::unexpected(net::NetError::Refused);
    }
    std::expected<net::Answer, net::NetError> upload(const net::Request&, std::span<const std::uint8_t>) override {
        return std::unexpected(net::NetError::Refused);
    }

private:
    std::shared_ptr<FakeCatalog> catalog_;
};

class Store : public platform::CredentialStore {
public:
    // Gives the same 43-character token each time (4 characters and 39 T's); save() and remove()
    // report success but do not change what is loaded next.
    std::expected<std::optional<secret::Secret>, platform::PlatformError> load() override {
        return secret::Secret::parse(std::string("tok_") + std::string(39, 'T'));
    }
    std::expected<void, platform::PlatformError> save(const secret::Secret&) override { return {}; }
    std::expected<void, platform::PlatformError> remove() override { return {}; }
    bool by_account() const override { return false; }
    std::expected<void, platform::PlatformError> keep(const secret::Secret&, bool) override { return {}; }
};

class Clock : public veskarn_core::session::Clock {
public:
    explicit Clock(std::shared_ptr<std::int64_t> now) : now_(std::move(now)) {}
    // Reads through the shared pointer at each call, so a test moves the session's time by writing
    // to *now.
    std::int64_t now_ms() const override { return *now_; }

private:
    std::shared_ptr<std::int64_t> now_;
};

}  // namespace

const std::string kAdminAccount =
    R"({"account":{"login":"ana","displayName":"Ana"},"access":{"channels":["stable","beta"],"creator":true},)"
    R"("freeSiteUrls":{"retail":null,"forever":null}})";
const std::string kSupporterAccount =
    R"({"account":{"login":"bo"},"access":{"channels":["stable"],"creator":false},"freeSiteUrls":{"retail":null}})";

std::vector<SeenRequest> FakeCatalog::seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<SeenRequest> FakeCatalog::seen_except_account() {
    std::lock_guard lock(mutex_);
    std::vector<SeenRequest> out;
    for (const auto& s : seen_)
        if (s.path != "/v1/me") out.push_back(s);
    return out;
}

CatalogAnswer FakeCatalog::answer(const SeenRequest& request) {
    {
        // The lock covers the recording only and is released before the handler runs, so a handler
        // may itself call seen() without a deadlock. `me` and `handler` are read without the lock:
        // set them before another thread sends requests.
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
    }
    if (request.path == "/v1/me") return CatalogAnswer{200, me, std::nullopt, std::nullopt};
    if (handler) return handler(request);
    return CatalogAnswer{404, "", std::nullopt, std::nullopt};
}

std::unique_ptr<net::Transport> catalog_transport(std::shared_ptr<FakeCatalog> catalog) {
    return std::make_unique<Transport>(std::move(catalog));
}

SignedIn::SignedIn(const std::string& account) {
    // Has to be set before resume(), since a "/v1/me" request is answered with whatever `me` holds
    // at that moment.
    catalog->me = account;
    veskarn_core::session::Parts parts;
    parts.site = "https://veskarn.example";
    parts.client_id = "veskarn-ui-test";
    // The same address that send() strips, so handlers see paths such as "/v1/me" and not full
    // urls.
    parts.catalog = kTestCatalog;
    parts.transport = catalog_transport(catalog);
    parts.credentials = std::make_unique<Store>();
    parts.clock = std::make_unique<Clock>(now);
    session = std::make_unique<veskarn_core::session::Session>(std::move(parts));
    session->resume();
}

}  // namespace veskarn_test
