#include "groups.hpp"

#include "commands.hpp"
#include "install_facts.hpp"
#include "settings.hpp"
#include "try.hpp"

namespace veskarn_ui::commands {

namespace settings = veskarn_core::settings;

namespace {

using Setter = settings::Result (*)(const std::filesystem::path&, bool);

// Saves one switch of settings.json; nothing else follows from it until it is next read.
Refusable<void> remember(Core& core, Setter setter, bool on) {
    const auto data = core.data_folder();
    if (!data || !setter(*data, on)) return std::unexpected(RefusalView::internal());
    return {};
}

struct CheckView {
    updates::UpdateView app;
    InstallView install;
    void write(Writer& w) const {
        w.begin_object().key("app");
        app.write(w);
        w.key("install");
        install.write(w);
        w.end_object();
    }
};

// The account once more when it could not be read (this is what the page's Try again asks for
// while it cannot connect), then the application's check, then the pack's: install_refresh's
// work. The account goes first: an admin's application check follows the beta manifest.
Refusable<CheckView> check_for_updates(Core& core) {
    core.session->check_again();
    if (core.updater_configured) updates::check(core);
    VESKARN_TRY(install, checked_install_view(core));
    return CheckView{updates::view(core), std::move(*install)};
}

Refusable<void> app_update_restart(Core& core) {
    if (core.updater_configured) updates::check(core);
    if (!updates::restart(core, false)) return std::unexpected(RefusalView::internal());
    return {};
}

}  // namespace

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

Answer beta_set(Core& core, bool on) { return answer_of(commands::remember(core, veskarn_core::settings::remember_beta, on)); }
Answer auto_update_set(Core& core, bool on) {
    return answer_of(commands::remember(core, veskarn_core::settings::remember_auto_update, on));
}
Answer app_auto_update_set(Core& core, bool on) {
    return answer_of(commands::remember(core, veskarn_core::settings::remember_app_auto_update, on));
}
Answer app_update_restart(Core& core) { return answer_of(commands::app_update_restart(core)); }
Answer check_for_updates(Core& core) { return answer_of(commands::check_for_updates(core)); }

}  // namespace veskarn_ui::entry
