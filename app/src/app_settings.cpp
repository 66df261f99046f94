#include "groups.hpp"

#include "commands.hpp"
#include "settings.hpp"

namespace veskarn_ui::commands {

namespace settings = veskarn_core::settings;

namespace {

using Setter = settings::Result (*)(const std::filesystem::path&, bool);

// Saves one switch of settings.json; nothing else follows from it until it is next read.
auto switch_setter(Setter remember) {
    return [remember](Core& core, bool on) -> Refusable<void> {
        const auto data = core.data_folder();
        if (!data || !remember(*data, on)) return std::unexpected(RefusalView::internal());
        return {};
    };
}

struct CheckView {
    updates::UpdateView app;
    std::string install;  // the install view's JSON
    void write(Writer& w) const {
        w.begin_object().key("app");
        app.write(w);
        w.key("install").raw(install).end_object();
    }
};

Refusable<CheckView> check_for_updates(Core& core, const Hooks& hooks) {
    if (core.updater_configured) updates::check(core);
    auto install = hooks.install_refresh(core);
    if (!install) return std::unexpected(install.error());
    return CheckView{updates::view(core), std::move(*install)};
}

Refusable<void> app_update_restart(Core& core) {
    if (core.updater_configured) updates::check(core);
    if (!updates::restart(core, false)) return std::unexpected(RefusalView::internal());
    return {};
}

}  // namespace

}  // namespace veskarn_ui::commands

namespace veskarn_ui::groups {

void app_settings(Table& table) {
    using namespace commands;
    table.async("beta_set", switch_setter(settings::remember_beta), args::Bool{"on"});
    table.async("auto_update_set", switch_setter(settings::remember_auto_update), args::Bool{"on"});
    table.async("app_auto_update_set", switch_setter(settings::remember_app_auto_update), args::Bool{"on"});
    table.async("app_update_restart", app_update_restart);
    // The pack half of the check is install_refresh's work: a command once that exists.
    if (const auto hooks = table.hooks(); hooks->install_refresh)
        table.async("check_for_updates", [hooks](Core& core) { return check_for_updates(core, *hooks); });
}

}  // namespace veskarn_ui::groups
