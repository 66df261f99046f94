/*
 * Turns a CoreParts into the shared Core. Transport, credentials and clock go into the session and
 * the remaining parts become members; after that the data folder is asked of the kept paths and
 * the time of the session's clock.
 */
#include "core.hpp"

namespace veskarn_ui {

namespace session = veskarn_core::session;

namespace {

std::unique_ptr<commands::AddonsMemory> addons_memory(const veskarn_core::platform::AppPaths* paths) {
    std::optional<std::filesystem::path> folder;
    if (paths)
        if (auto f = paths->data_folder()) folder = *f;
    return commands::AddonsMemory::on_this_pc(folder);
}

// Empties three of the parts by moving them, but copies the addresses, which the constructor still
// needs for its own member.
std::shared_ptr<session::Session> new_session(CoreParts& parts) {
    session::Parts p;
    p.site = parts.addresses.site;
    p.client_id = parts.addresses.client_id;
    p.catalog = parts.addresses.catalog;
    p.transport = std::move(parts.transport);
    p.credentials = std::move(parts.credentials);
    p.clock = std::move(parts.clock);
    return std::make_shared<session::Session>(std::move(p));
}

}  // namespace

// make_shared cannot reach the private constructor, hence the plain `new`.
std::shared_ptr<Core> Core::make(CoreParts parts) { return std::shared_ptr<Core>(new Core(std::move(parts))); }

// Members are initialised in the order the class declares them, whatever the order here. `addons`
// and `updater_configured` must stay declared before `app_paths` and `updater`, because they read
// those parts before they are moved away.
Core::Core(CoreParts parts)
    : keys(std::move(parts.keys)),
      session(new_session(parts)),
      opener(std::move(parts.opener)),
      addons(addons_memory(parts.app_paths.get())),
      version(std::move(parts.version)),
      updater_configured(parts.updater != nullptr),
      addresses(std::move(parts.addresses)),
      free_site(std::move(parts.free_site)),
      app_paths(std::move(parts.app_paths)),
      locator(std::move(parts.locator)),
      processes(std::move(parts.processes)),
      programs(std::move(parts.programs)),
      policy(std::move(parts.policy)),
      shell(std::move(parts.shell)),
      updater(std::move(parts.updater)) {}

std::optional<std::filesystem::path> Core::data_folder() const {
    if (!app_paths) return std::nullopt;
    auto folder = app_paths->data_folder();
    if (!folder) return std::nullopt;
    return *folder;
}

std::int64_t Core::now() const {
    const std::int64_t ms = session->clock().now_ms();
    return ms < 0 ? 0 : ms;
}

}  // namespace veskarn_ui
