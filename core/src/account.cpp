/*
 * Turns the JSON answer about the signed-in user into a Me, and decides separately which picture
 * address and channel may be used. parse_me works through the account, access and freeSiteUrls
 * objects in turn and gives nothing as soon as a required part is absent or of the wrong type. It
 * stores the avatar text with just a length check, so an address has to go through picture before
 * it is shown. followed takes a channel list such as the one parse_me fills.
 */
#include "account.hpp"

#include <algorithm>

#include "config.hpp"
#include "json.hpp"

namespace veskarn_core::account {
namespace {

constexpr std::size_t kAvatarMax = 512;

// The explicit empty test matters because all_of is true for an empty range.
bool flavor_key_ok(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// The leading "/" ends the host name: with a prefix ending in "example", an avatar going on with
// ".net/a.png" is refused. The character list also keeps out "?", "#", "%", "@" and ":".
bool picture_path_ok(std::string_view rest) {
    if (rest.size() < 2 || rest.front() != '/') return false;
    if (rest.find("..") != std::string_view::npos || rest.find("//") != std::string_view::npos) return false;
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == '_';
    });
}

}  // namespace

std::optional<Me> parse_me(std::string_view body) {
    // parse() bounds the size and checks UTF-8 before anything else.
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& doc = *parsed;

    const json::Value* account = doc.get("account");
    if (account == nullptr || !account->is_object()) return std::nullopt;
    const json::Value* login_value = account->get("login");
    const auto login = login_value != nullptr ? login_value->as_str() : std::nullopt;
    if (!login || login->empty()) return std::nullopt;

    Me me;
    me.account.login = std::string(*login);
    // Set first, so a missing, empty or non-string displayName leaves the login in place.
    me.account.display_name = me.account.login;
    if (const json::Value* d = account->get("displayName")) {
        if (auto text = d->as_str(); text && !text->empty()) me.account.display_name = std::string(*text);
    }
    if (const json::Value* a = account->get("avatar")) {
        // An overlong avatar is dropped without failing the parse; 512 bytes still pass.
        if (auto text = a->as_str(); text && text->size() <= kAvatarMax) me.account.avatar = std::string(*text);
    }

    const json::Value* access = doc.get("access");
    if (access == nullptr || !access->is_object()) return std::nullopt;
    const json::Value* channels_value = access->get("channels");
    const json::Array* channels = channels_value != nullptr ? channels_value->as_array() : nullptr;
    if (channels == nullptr) return std::nullopt;
    // Entries that are not strings or name no known channel are skipped, so the list may end up
    // empty.
    for (const json::Value& c : *channels) {
        if (auto text = c.as_str()) {
            if (auto channel = verify::channel_named(*text)) me.channels.push_back(*channel);
        }
    }
    const json::Value* creator_value = access->get("creator");
    const auto creator = creator_value != nullptr ? creator_value->as_bool() : std::nullopt;
    if (!creator) return std::nullopt;
    me.creator = *creator;

    const json::Value* free_value = doc.get("freeSiteUrls");
    const json::Object* free = free_value != nullptr ? free_value->as_object() : nullptr;
    if (free == nullptr) return std::nullopt;
    for (const json::Member& m : *free) {
        // Unlike an unknown channel, one bad key rejects the whole answer.
        if (!flavor_key_ok(m.name)) return std::nullopt;
        me.flavors.push_back(Flavor{m.name});
    }
    return me;
}

std::optional<std::string> picture(std::string_view avatar, std::string_view site, std::string_view image_host) {
    std::string_view prefix;
    // The prefix must come without a trailing "/", since the rest has to begin with one. Once the
    // site matches, the image host is not tried, even if the path is then refused.
    if (site.size() >= 8 && site.starts_with("https://") && avatar.starts_with(site)) {
        prefix = site;
    } else if (!image_host.empty() && avatar.starts_with(image_host)) {
        prefix = image_host;
    } else {
        return std::nullopt;
    }
    if (!picture_path_ok(avatar.substr(prefix.size())) || avatar.size() > kAvatarMax) return std::nullopt;
    return std::string(avatar);
}

std::optional<std::string> picture(std::string_view avatar, std::string_view site) {
    return picture(avatar, site, config::image_host);
}

bool followed(bool beta_asked, std::span<const verify::Channel> channels) noexcept {
    return beta_asked && std::find(channels.begin(), channels.end(), verify::Channel::Beta) != channels.end();
}

}  // namespace veskarn_core::account
