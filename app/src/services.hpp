#pragma once

// Small implementations of the service interfaces that are the same wherever Core is built: the
// system clock, a data folder given by path (the command harness and tests), and a credential
// store kept in memory (a harness run that must not touch the user's keyring).

#include "platform.hpp"
#include "secret.hpp"
#include "session.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

namespace veskarn_ui::services {

class SystemClock final : public veskarn_core::session::Clock {
public:
    std::int64_t now_ms() const override;
};

class FolderPaths final : public veskarn_core::platform::AppPaths {
public:
    explicit FolderPaths(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
    std::expected<std::filesystem::path, veskarn_core::platform::PlatformError> data_folder() const override;

private:
    std::optional<std::filesystem::path> folder_;
};

class MemoryCredentials final : public veskarn_core::platform::CredentialStore {
public:
    explicit MemoryCredentials(std::optional<veskarn_core::secret::Secret> token = std::nullopt)
        : token_(std::move(token)) {}
    std::expected<std::optional<veskarn_core::secret::Secret>, veskarn_core::platform::PlatformError> load() override;
    std::expected<void, veskarn_core::platform::PlatformError> save(const veskarn_core::secret::Secret& token) override;
    std::expected<void, veskarn_core::platform::PlatformError> remove() override;
    bool by_account() const override { return false; }
    std::expected<void, veskarn_core::platform::PlatformError> keep(const veskarn_core::secret::Secret& token,
                                                                    bool in_keychain) override;

private:
    std::mutex mutex_;
    std::optional<veskarn_core::secret::Secret> token_;
};

}  // namespace veskarn_ui::services
