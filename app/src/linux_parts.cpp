#include "linux_parts.hpp"

#include "common.hpp"
#include "config.hpp"
#include "linux.hpp"
#include "net.hpp"
#include "services.hpp"
#include "sign_in.hpp"

#include <algorithm>

namespace veskarn_ui::linux_parts {

namespace {

namespace core = veskarn_core;
namespace os = veskarn_platform::linux_os;

// A `local` build's site is a loopback http address (the loopback test allowance): its pages (the
// authorization page above all) go to the browser like the https links of the other environments.
class LocalSiteOpener final : public core::platform::LinkOpener {
public:
    explicit LocalSiteOpener(std::string site) : prefix_(std::move(site) + "/") {}
    Outcome open(std::string_view link) const override { return veskarn_platform::common::open_and_wait(*this, link); }
    Outcome show_folder(const std::filesystem::path& folder) const override { return browser_.show_folder(folder); }
    void open_then(std::string_view link, Told told) const override {
        const bool plain = std::none_of(link.begin(), link.end(), [](char c) { return c <= ' ' || c == 0x7f; });
        if (!plain || !link.starts_with(prefix_)) return browser_.open_then(link, std::move(told));
        launcher_.launch(std::string(link), [page = std::string(link), told = std::move(told)](bool took) {
            if (took) return told({});
            // The demo site's pages (the sign-in above all) are also given to whoever started this
            // local build from a terminal (scripts/run.sh): a machine without a browser still
            // signs in, also when the browser gives up long after it started.
            os::say("veskarn-ui: no browser opened this page; open it in one yourself:\n  " + page);
            told(std::unexpected(core::platform::PlatformError::failed(core::platform::texts::browser)));
        });
    }

private:
    std::string prefix_;
    os::DesktopLauncher launcher_;
    veskarn_platform::common::Browser browser_{launcher_};
};

template <class T, class Make>
void unless_given(std::unique_ptr<T>& part, Make make) {
    if (!part) part = make();
}

}  // namespace

void fill(CoreParts& parts, Setup s) {
    parts.keys = std::move(s.keys);
    parts.addresses = s.addresses;
    parts.version = std::move(s.version);
    parts.free_site = s.free_site.empty() ? s.addresses.site + "/" : std::move(s.free_site);
    const auto& a = parts.addresses;
    unless_given(parts.transport, [&] { return std::make_unique<core::net::Http>(a, s.user_agent); });
    unless_given(parts.credentials, [&] {
        return os::sign_in_store(s.product_name, std::string(core::config::site_host) + " sign-in", s.identifier);
    });
    unless_given(parts.clock, [] { return std::make_unique<services::SystemClock>(); });
    unless_given(parts.app_paths, [&] { return std::make_unique<os::DataFolder>(s.identifier); });
    unless_given(parts.locator, [&] { return std::make_unique<os::Locator>(s.mac_roots, s.game_roots, s.wine); });
    unless_given(parts.processes, [&] { return std::make_unique<os::Processes>(s.proc); });
    unless_given(parts.programs, [] { return std::make_unique<veskarn_platform::macos::Programs>(); });
    unless_given(parts.opener, [&]() -> std::unique_ptr<core::platform::LinkOpener> {
        if (a.environment == core::addresses::Environment::Local && a.site.starts_with("http://"))
            return std::make_unique<LocalSiteOpener>(a.site);
        return std::make_unique<veskarn_platform::common::Browser>();
    });
    unless_given(parts.policy, [] { return std::make_unique<veskarn_platform::macos::path_policy::MacPathPolicy>(); });
}

}  // namespace veskarn_ui::linux_parts
