#pragma once

// The account of the signed-in user as the catalog's "/v1/me" describes it, the filter that
// decides which picture address may be shown, and which channel a game follows.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verify.hpp"

namespace veskarn_core::account {

struct Account {
    std::string login;                  // never empty
    std::string display_name;           // the login when the document gives none
    std::optional<std::string> avatar;  // at most 512 bytes, as the document gives it
};

// A game flavor the account may load: 1 to 64 characters of "-", "0"-"9", "a"-"z".
struct Flavor {
    std::string key;
    friend bool operator==(const Flavor&, const Flavor&) = default;
};

struct Me {
    Account account;
    std::vector<verify::Channel> channels;  // document order, duplicates kept
    std::vector<Flavor> flavors;            // document order
    bool creator = false;                   // the admin role
};

// The account document of an answer body; nothing for any problem (the caller reports it as
// an answer it does not understand).
std::optional<Me> parse_me(std::string_view body);

// The avatar address when it lies under the site (an https site) or under the page's one
// outside picture host, with a plain path; nothing otherwise.
std::optional<std::string> picture(std::string_view avatar, std::string_view site);
// The same with the picture host given.
std::optional<std::string> picture(std::string_view avatar, std::string_view site, std::string_view image_host);

// True when the user asked for beta and the account may load it.
bool followed(bool beta_asked, std::span<const verify::Channel> channels) noexcept;

}  // namespace veskarn_core::account
