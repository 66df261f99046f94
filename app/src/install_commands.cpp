// The install screen's reading commands: the install view (from memory, or refreshed from the
// catalog) and the progress of a running install.

#include "groups.hpp"
#include "install_facts.hpp"

namespace veskarn_ui::commands {

namespace {

Refusable<InstallView> install_state(Core& core, bool rescan) {
    if (rescan) rescan_installed(core);
    if (!current(core)) return install_view(core, false);
    const bool due = refresh_due(core);
    InstallView view = InstallView::of(install_facts(core));
    view.refresh_due = due;
    return view;
}

std::optional<ProgressView> install_progress(Core& core) {
    return core.addons->progress.with(
        [](std::optional<Progress>& p) -> std::optional<ProgressView> {
            if (!p) return std::nullopt;
            return ProgressView::of(*p);
        });
}

}  // namespace

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

Answer install_state(Core& core, bool rescan) { return answer_of(commands::install_state(core, rescan)); }
Answer install_refresh(Core& core) { return answer_of(commands::install_view(core, true)); }
Answer install_progress(Core& core) { return answer_of(commands::install_progress(core)); }

}  // namespace veskarn_ui::entry
