#pragma once

// The one shared state of the running program. Built once (by main, a test or the command
// harness) from interface objects, so that nothing in this library reaches the operating system
// but through them; held under shared ownership by the shell, the command works and the threads
// that outlive a command.

#include "addresses.hpp"
#include "keys.hpp"
#include "memory.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "session.hpp"
#include "shell.hpp"
#include "updates.hpp"
#include "window.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace veskarn_ui {

// What Core is built from.
struct CoreParts {
    veskarn_core::keys::TrustedKeys keys;
    // The addresses the session and the transport were given; app_info names their hosts.
    veskarn_core::addresses::Addresses addresses;
    // The transport, credential store and clock the session uses (the clock is also the
    // commands' clock).
    std::unique_ptr<veskarn_core::net::Transport> transport;
    std::unique_ptr<veskarn_core::platform::CredentialStore> credentials;
    std::unique_ptr<veskarn_core::session::Clock> clock;

    std::unique_ptr<veskarn_core::platform::AppPaths> app_paths;
    std::unique_ptr<veskarn_core::platform::WowLocator> locator;
    std::unique_ptr<veskarn_core::platform::WowProcesses> processes;
    std::unique_ptr<veskarn_core::platform::InstalledPrograms> programs;
    std::unique_ptr<veskarn_core::platform::LinkOpener> opener;
    std::unique_ptr<veskarn_core::paths::PathPolicy> policy;
    std::shared_ptr<Shell> shell;
    // Absent in a build that configures no self-updater.
    std::unique_ptr<updates::SelfUpdater> updater;

    std::string version;        // the running program's version, e.g. "0.1.73"
    std::string free_site;      // the maker's public web site
};

class Core : public std::enable_shared_from_this<Core> {
public:
    static std::shared_ptr<Core> make(CoreParts parts);

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The application data folder; nothing when the platform cannot name one.
    std::optional<std::filesystem::path> data_folder() const;
    // Now in ms since 1970 by the session's clock; 0 when the clock reads earlier.
    std::int64_t now() const;

    // ---- the members, in their fixed order ----
    commands::Cell<const veskarn_core::game::Game*> selected_game;  // null until decided
    const veskarn_core::keys::TrustedKeys keys;
    const std::shared_ptr<veskarn_core::session::Session> session;
    // The session's verified plans (they live under the session's own lock).
    veskarn_core::session::Plans plans;
    const std::unique_ptr<veskarn_core::platform::LinkOpener> opener;
    const std::unique_ptr<commands::AddonsMemory> addons;
    commands::ReleaseMemory releases;
    updates::Updates updates;
    const std::string version;
    window::WindowMemory window;
    const bool updater_configured;

    // ---- the services the commands reach the system through ----
    const veskarn_core::addresses::Addresses addresses;
    const std::string free_site;
    const std::unique_ptr<veskarn_core::platform::AppPaths> app_paths;
    const std::unique_ptr<veskarn_core::platform::WowLocator> locator;
    const std::unique_ptr<veskarn_core::platform::WowProcesses> processes;
    const std::unique_ptr<veskarn_core::platform::InstalledPrograms> programs;
    const std::unique_ptr<veskarn_core::paths::PathPolicy> policy;
    const std::shared_ptr<Shell> shell;
    const std::unique_ptr<updates::SelfUpdater> updater;

private:
    explicit Core(CoreParts parts);
};

}  // namespace veskarn_ui
