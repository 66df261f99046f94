// The install screen's reading commands: the install view (from memory, or refreshed from the
// catalog) and the progress of a running install.

#include "groups.hpp"
#include "install_facts.hpp"

namespace veskarn_ui::commands {

namespace {

std::string json_of(const InstallView& view) {
    Writer w;
    view.write(w);
    return std::move(w).text();
}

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

namespace veskarn_ui::groups {

void install_runs(Table& table);    // install_run.cpp
void install_screen(Table& table);  // install_screen.cpp

void install(Table& table) {
    using namespace commands;
    const auto hooks = table.hooks();
    // A hook already given (a test's stand-in) is kept.
    if (!hooks->refresh_release) hooks->refresh_release = [](Core& core) { (void)release(core, true); };
    if (!hooks->install_view)
        hooks->install_view = [](Core& core) -> Refusable<std::string> {
            return json_of(InstallView::of(install_facts(core)));
        };
    if (!hooks->install_refresh) hooks->install_refresh = [](Core& core) -> Refusable<std::string> {
        auto view = install_view(core, true);
        if (!view) return std::unexpected(view.error());
        return json_of(*view);
    };
    table.async("install_state", install_state, args::Bool{"rescan"});
    table.async("install_refresh", [](Core& core) { return install_view(core, true); });
    table.direct("install_progress", install_progress);
    install_runs(table);
    install_screen(table);
}

}  // namespace veskarn_ui::groups
