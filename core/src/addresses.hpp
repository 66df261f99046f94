#pragma once

// The two addresses the program may talk to, the maker's site (sign-in) and the catalog
// (everything else), and the rule that decides which URLs lie under them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veskarn_core::addresses {

// The build-time environment; its name is part of every key id and of every signed statement.
enum class Environment : std::uint8_t { Production, Preprod, Local };

std::string_view name(Environment environment) noexcept;
// The environment of a name, exactly "production", "preprod" or "local".
std::optional<Environment> environment_named(std::string_view name) noexcept;
// The environment this program was built for.
Environment built_environment() noexcept;

// True for exactly "http://127.0.0.1:" followed by a port 1 to 65535 written without leading zeros.
// Only a local build admits such a base, for a development server on this computer.
bool local_http(std::string_view base) noexcept;

// Whether a base address may be requested at all in an environment: an "https://" base of at
// least 8 bytes everywhere; a loopback base (`local_http`) only in the local environment.
bool admits_base(std::string_view base, Environment environment) noexcept;

// The host of an address: the text between "://" and the first ":", "/", "?" or "#".
std::string_view host_of(std::string_view address) noexcept;

struct Addresses {
    std::string site;                    // an origin without a trailing "/"; always present
    std::string client_id;               // the OAuth client id; not used by the transport
    std::optional<std::string> catalog;  // absent in a build without a catalog
    Environment environment = Environment::Production;

    // Whether `url` may be requested from the catalog (`to_catalog`) or else the site: it must
    // start with the base, be longer, continue with "/", and the base must be admitted.
    bool permits(bool to_catalog, std::string_view url) const noexcept;

    // The addresses this program was built with.
    static Addresses built();
};

}  // namespace veskarn_core::addresses
