#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "identity.hpp"
#include "macos.hpp"
#include "net.hpp"
#include "secret.hpp"
#include "support/wire.hpp"

namespace veskarn_catalog_test {

namespace platform = veskarn_core::platform;
namespace secret = veskarn_core::secret;

namespace {

class SystemClock : public veskarn_core::session::Clock {
public:
    std::int64_t now_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// "http://127.0.0.1:<port><rest>" split into the port and the rest.
std::pair<int, std::string> split_loopback(const std::string& url) {
    const std::string head = "http://127.0.0.1:";
    if (!url.starts_with(head)) return {0, ""};
    const std::size_t slash = url.find('/', head.size());
    return {std::stoi(url.substr(head.size(), slash - head.size())),
            slash == std::string::npos ? "/" : url.substr(slash)};
}

}  // namespace

Running::Running(std::string approve, std::filesystem::path grants) : keys(veskarn_catalog::SigningKeys::generate(veskarn_core::keys::Environment::Local)) {
    veskarn_catalog::Options options;
    options.data = VESKARN_DEMO_DATA;
    options.approve = std::move(approve);
    options.grants = std::move(grants);
    auto opened = veskarn_catalog::Server::open(options, keys);
    if (!opened) throw std::runtime_error(opened.error());
    server = std::move(*opened);
    if (auto started = server->start(0, 0); !started) throw std::runtime_error(started.error());
}

Running::~Running() { server->stop(); }

veskarn_core::addresses::Addresses Running::addresses() const {
    return veskarn_core::addresses::Addresses{server->site(), "veskarn-ui-local", server->catalog(),
                                              veskarn_core::addresses::Environment::Local};
}

httplib::Client Running::site_client() const { return httplib::Client("127.0.0.1", server->site_port()); }
httplib::Client Running::catalog_client() const { return httplib::Client("127.0.0.1", server->catalog_port()); }

std::string Running::token() const {
    auto site = site_client();
    return token_from(site);
}

std::string token_from(httplib::Client& site) {
    auto verifier = secret::Secret::generate();
    const std::string challenge = veskarn_core::identity::challenge_of(verifier->expose());
    auto authorized = site.Get(
        "/oauth/authorize?response_type=code&client_id=veskarn-ui-local&state=test-state&code_challenge=" + challenge +
        "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback");
    if (!authorized || authorized->status != 302) return {};
    const std::string location = authorized->get_header_value("Location");
    const std::size_t at = location.find("code=");
    const std::string code = location.substr(at + 5, 43);
    auto exchanged = site.Post("/oauth/token",
                               "grant_type=authorization_code&code=" + code + "&code_verifier=" +
                                   std::string(verifier->expose()) +
                                   "&client_id=veskarn-ui-local&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback",
                               "application/x-www-form-urlencoded");
    if (!exchanged || exchanged->status != 200) return {};
    auto answer = veskarn_core::json::parse(exchanged->body);
    return std::string(answer->get("access_token")->as_str().value_or(""));
}

std::expected<std::optional<secret::Secret>, platform::PlatformError> MemoryStore::load() {
    std::lock_guard lock(mutex);
    if (!stored) return std::optional<secret::Secret>();
    return secret::Secret::parse(std::string(*stored));
}

std::expected<void, platform::PlatformError> MemoryStore::save(const secret::Secret& token) {
    std::lock_guard lock(mutex);
    stored = std::string(token.expose());
    return {};
}

std::expected<void, platform::PlatformError> MemoryStore::remove() {
    std::lock_guard lock(mutex);
    stored.reset();
    return {};
}

std::expected<void, platform::PlatformError> RecordingOpener::open(std::string_view link) const {
    std::lock_guard lock(mutex_);
    links_.emplace_back(link);
    return {};
}

std::expected<void, platform::PlatformError> RecordingOpener::show_folder(const std::filesystem::path&) const {
    return std::unexpected(platform::PlatformError::failed(platform::texts::file_browser));
}

std::string RecordingOpener::last() const {
    std::lock_guard lock(mutex_);
    return links_.empty() ? std::string() : links_.back();
}

std::unique_ptr<veskarn_core::session::Session> session_for(const Running& running, MemoryStore** store) {
    auto addresses = running.addresses();
    veskarn_core::session::Parts parts;
    parts.site = addresses.site;
    parts.client_id = addresses.client_id;
    parts.catalog = addresses.catalog;
    parts.transport = std::make_unique<veskarn_core::net::Http>(addresses, "veskarn-catalog-test");
    auto memory = std::make_unique<MemoryStore>();
    if (store != nullptr) *store = memory.get();
    parts.credentials = std::move(memory);
    parts.clock = std::make_unique<SystemClock>();
    return std::make_unique<veskarn_core::session::Session>(std::move(parts));
}

std::string browse(const std::string& authorization_url, const std::string& choose) {
    auto [site_port, target] = split_loopback(authorization_url);
    if (site_port == 0) return "not a loopback site: " + authorization_url;
    httplib::Client site("127.0.0.1", site_port);
    auto answer = site.Get(target);
    if (answer && !choose.empty()) {
        // The person picks an account on the site's page, which posts the request back.
        if (answer->status != 200 || answer->body.find("name=\"account\" value=\"" + choose + "\"") == std::string::npos) {
            return "no page offering " + choose;
        }
        const std::string query = target.substr(target.find('?') + 1);
        answer = site.Post("/oauth/authorize", query + "&consent=" + consent_of(answer->body) + "&account=" + choose,
                           "application/x-www-form-urlencoded");
    }
    if (!answer || answer->status != 302) return "the site did not redirect";
    auto [listener_port, callback] = split_loopback(answer->get_header_value("Location"));
    if (listener_port == 0) return "a redirect elsewhere than the loopback listener";
    veskarn_test::LoopbackClient browser(static_cast<std::uint16_t>(listener_port));
    browser.send("GET " + callback + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener_port) + "\r\n\r\n");
    return browser.read_all();
}

std::string consent_of(const std::string& page) {
    const std::string marker = "name=\"consent\" value=\"";
    const auto at = page.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return page.substr(start, page.find('"', start) - start);
}

bool sign_in(veskarn_core::session::Session& session, const std::string& choose) {
    RecordingOpener opener;
    auto started = session.sign_in_start(opener);
    if (!started) return false;
    bool signed_in = false;
    std::thread waiter([&] { signed_in = session.sign_in_wait(started->sign_in); });
    const std::string page = browse(opener.last(), choose);
    waiter.join();
    EXPECT_NE(page.find("You're signed in."), std::string::npos) << page;
    return signed_in;
}

const veskarn_core::paths::PathPolicy& policy() {
    static const veskarn_platform::macos::path_policy::MacPathPolicy mac;
    return mac;
}

}  // namespace veskarn_catalog_test
