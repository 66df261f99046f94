/*
 * Decides whether a URL lies under one of two base addresses fixed at build time.
 * `Addresses::built` copies the bases and the environment from the config constants, and `permits`
 * then matches a URL's text against the chosen base before putting that base through
 * `admits_base`. The environment matters only for a loopback base, whose port `local_http` parses
 * by hand.
 */
#include "addresses.hpp"

#include "config.hpp"

namespace veskarn_core::addresses {

std::string_view name(Environment environment) noexcept {
    switch (environment) {
        case Environment::Production: return "production";
        case Environment::Preprod: return "preprod";
        case Environment::Local: return "local";
    }
    return "production";
}

std::optional<Environment> environment_named(std::string_view text) noexcept {
    for (auto e : {Environment::Production, Environment::Preprod, Environment::Local}) {
        if (name(e) == text) return e;
    }
    return std::nullopt;
}

Environment built_environment() noexcept {
    // CMake admits only the three names, so the fallback never applies.
    return environment_named(config::environment).value_or(Environment::Production);
}

bool local_http(std::string_view base) noexcept {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!base.starts_with(prefix)) return false;
    const std::string_view port = base.substr(prefix.size());
    // Five digits at most keep `value` at or below 99999, so the sum below cannot overflow;
    // refusing a leading '0' also rules out port 0.
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= 65535;
}

bool admits_base(std::string_view base, Environment environment) noexcept {
    if (base.size() < 8) return false;
    if (base.starts_with("https://")) return true;
    return environment == Environment::Local && local_http(base);
}

std::string_view host_of(std::string_view address) noexcept {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::string_view rest = address.substr(scheme_end + 3);
    // With no delimiter, `find_first_of` gives npos and the whole rest is the host.
    return rest.substr(0, rest.find_first_of(":/?#"));
}

bool Addresses::permits(bool to_catalog, std::string_view url) const noexcept {
    std::string_view base;
    if (to_catalog) {
        if (!catalog) return false;
        base = *catalog;
    } else {
        base = site;
    }
    if (!url.starts_with(base) || url.size() <= base.size() || url[base.size()] != '/') return false;
    return admits_base(base, environment);
}

Addresses Addresses::built() {
    Addresses a;
    a.site = std::string(config::site);
    a.client_id = std::string(config::client_id);
    // An empty setting leaves `catalog` unset, so `permits` refuses every catalog URL.
    if (!config::catalog.empty()) a.catalog = std::string(config::catalog);
    a.environment = built_environment();
    return a;
}

}  // namespace veskarn_core::addresses
