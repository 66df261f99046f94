#pragma once

// The store the session holds: the token lives either in the private sign-in file or in the
// credential store (the Keychain's stand-in), chosen per account; the marker file
// "sign-in.keychain" records the second case.

#include "credentials.hpp"
#include "macos.hpp"
#include "platform.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veskarn_platform::sign_in {

using veskarn_core::platform::PlatformError;
using veskarn_core::secret::Secret;

class ByAccount final : public veskarn_core::platform::CredentialStore {
public:
    ByAccount(macos::sign_in_file::SignInFile file, macos::sign_in_file::KeychainMarker marker,
              credentials::CredentialManager manager)
        : file_(std::move(file)), marker_(std::move(marker)), manager_(std::move(manager)) {}

    std::expected<std::optional<Secret>, PlatformError> load() override;
    // Always refused: this store is written only through keep, once the account is known.
    std::expected<void, PlatformError> save(const Secret& token) override;
    std::expected<void, PlatformError> remove() override;
    bool by_account() const override { return true; }
    std::expected<void, PlatformError> keep(const Secret& token, bool in_keychain) override;

private:
    void remember(std::optional<Secret> token, bool in_keychain);

    macos::sign_in_file::SignInFile file_;
    macos::sign_in_file::KeychainMarker marker_;
    credentials::CredentialManager manager_;
    std::mutex mutex_;  // guards only the remembered pair, never held across file or keyring work
    std::optional<Secret> remembered_;
    bool remembered_in_keychain_ = false;
};

// The store over a data folder (absent when the platform cannot name one) and a keyring.
std::unique_ptr<veskarn_core::platform::CredentialStore> store(const veskarn_core::platform::AppPaths& paths,
                                                               std::string service, std::string account,
                                                               const credentials::Keyring& keyring);

}  // namespace veskarn_platform::sign_in

namespace veskarn_platform::macos::active {
// The store the shell hands the session on a Mac layout: Application Support under HOME.
std::unique_ptr<veskarn_core::platform::CredentialStore> sign_in_store(std::string service, std::string account,
                                                                       std::string identifier);
}  // namespace veskarn_platform::macos::active

namespace veskarn_platform::linux_os {
// The store the shell hands the session on Linux: the XDG data folder and the Secret Service.
std::unique_ptr<veskarn_core::platform::CredentialStore> sign_in_store(std::string service, std::string account,
                                                                       std::string identifier);
}  // namespace veskarn_platform::linux_os
