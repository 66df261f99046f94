/*
 * Computes the window's opening size and decides which addresses its page may open. The text
 * overloads first run parse_url, and an address it cannot parse is refused. The parsed parts are
 * then compared with the asset scheme, the asset host and the development origin, so those
 * decisions depend on how parse_url normalises case, user info and default ports.
 */
#include "window_policy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace veskarn_ui {

Size opening_size(const std::optional<Monitor>& monitor) {
    if (!monitor) return {max_width, max_height};
    // A 2560 x 1440 monitor at scale 2 is 1280 x 720 logical; 90 % of that is 1152 x 648, and the
    // limits make it 1100 x 648.
    double w = monitor->width / monitor->scale * 0.9;
    double h = monitor->height / monitor->scale * 0.9;
    w = std::min(std::max(w, min_width), max_width);
    h = std::min(std::max(h, min_height), max_height);
    return {w, h};
}

namespace {
std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}
}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Url url;
    url.scheme = lower(text.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(url.scheme[0]))) return std::nullopt;
    for (char c : url.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    // Without "//" there is no authority: the host stays empty and everything after the colon
    // becomes the path.
    if (!rest.starts_with("//")) {
        url.path = std::string(rest);
        return url;
    }
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    url.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    // Drops user info up to the last @, so in a@b:80 the host is b and not a.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // An IPv6 host keeps its brackets; its inner colons are skipped, and only one right after
        // the closing bracket introduces a port.
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            port = authority.substr(close + 2);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    url.host = lower(host);
    if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return std::nullopt;
        // A default port is left out, so https with 443 equals https without a port. A scheme
        // without a default compares an empty optional with the value, which always differs, so
        // its port is kept.
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    return url;
}

bool may_navigate(const Url& url, const std::optional<std::string>& development_origin) {
    if (url.scheme == asset_scheme) return true;
    if ((url.scheme == "http" || url.scheme == "https") && url.host == asset_host) return true;
    if (development_origin && !url.host.empty()) {
        // Rebuilt from the normalised parts, so the configured origin matches only in the same
        // form: lower case, no default port, no trailing slash.
        std::string origin = url.scheme + "://" + url.host;
        if (url.port) origin += ":" + std::to_string(*url.port);
        if (origin == *development_origin) return true;
    }
    return false;
}

bool may_navigate(std::string_view address, const std::optional<std::string>& development_origin) {
    auto url = parse_url(address);
    return url && may_navigate(*url, development_origin);
}

bool is_own_page(std::string_view address) {
    auto url = parse_url(address);
    // Narrower than may_navigate, which accepts the asset scheme with whatever host it carries;
    // here the host must be localhost.
    return url && url->scheme == asset_scheme && url->host == "localhost";
}

}  // namespace veskarn_ui
