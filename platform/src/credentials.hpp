#pragma once

// The credential store that stands in for the macOS Keychain: one generic-password item per
// (service, account), reached through a keyring. On Linux the keyring is the Secret Service
// (libsecret) with the item's attributes "service" and "account".

#include "platform.hpp"
#include "secret.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veskarn_platform::credentials {

using veskarn_core::platform::PlatformError;
using veskarn_core::secret::Secret;
using veskarn_core::secret::SecretBuffer;

// What the credential manager asks of a keyring; false or an empty expected means the keyring
// could not be reached or refused the call.
class Keyring {
public:
    virtual ~Keyring() = default;
    // The item's password bytes, nothing when there is no item; unexpected when the keyring fails.
    virtual std::expected<std::optional<SecretBuffer>, std::monostate> lookup(std::string_view service,
                                                                             std::string_view account) const = 0;
    // Sets the item's password, creating the item when needed.
    virtual bool store(std::string_view service, std::string_view account, std::string_view password) const = 0;
    // Deletes the item; no item is success.
    virtual bool clear(std::string_view service, std::string_view account) const = 0;
};

// The Secret Service through libsecret. The item's password never passes through pageable
// memory that is not wiped.
class SecretServiceKeyring final : public Keyring {
public:
    std::expected<std::optional<SecretBuffer>, std::monostate> lookup(std::string_view service,
                                                                     std::string_view account) const override;
    bool store(std::string_view service, std::string_view account, std::string_view password) const override;
    bool clear(std::string_view service, std::string_view account) const override;
};

// The sign-in token's item: service = the product name, account = the site's host and " sign-in".
class CredentialManager {
public:
    CredentialManager(std::string service, std::string account, const Keyring& keyring)
        : service_(std::move(service)), account_(std::move(account)), keyring_(&keyring) {}

    // The stored token; an item that holds no valid token counts as nothing (and is left alone).
    std::expected<std::optional<Secret>, PlatformError> load() const;
    std::expected<void, PlatformError> save(const Secret& token) const;
    std::expected<void, PlatformError> remove() const;

private:
    std::string service_;
    std::string account_;
    const Keyring* keyring_;
};

// The one Secret Service keyring of the process.
const Keyring& secret_service();

}  // namespace veskarn_platform::credentials
