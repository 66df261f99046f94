/*
 * Copies World of Warcraft settings between accounts and installed games, undoes such a copy, and
 * tells the page what can be copied. The state call only reads: it lists the games that have
 * accounts and whether one of them may be running. Copy and undo first take the add-on work lock
 * without waiting, then find the folders, then hold the target folder, and keep both until they
 * return. Their errors pass through copy_refused to become named refusals, and success answers
 * with a new installations view.
 */
#include "games.hpp"
#include "groups.hpp"
#include "install_facts.hpp"
#include "try.hpp"
#include "wow_settings.hpp"

namespace veskarn_ui::commands {

namespace game = veskarn_core::game;
namespace wow = veskarn_core::wow_settings;
namespace fs = std::filesystem;
using game::Game;

namespace {

// Borrows the vector, which must outlive the view; the callers below write it at once from a
// temporary.
struct AccountsView {
    const std::vector<wow::Account>* accounts;
    void write(Writer& w) const {
        w.begin_array();
        for (const auto& a : *accounts) {
            w.begin_object().field("name", a.name).field("label", a.label());
            w.key("characters").u64(a.characters).field("keybinds", a.keybinds).field("options", a.options);
            w.end_object();
        }
        w.end_array();
    }
};

// The game pointer refers to an element of game::ALL, not to a copy.
struct CopySource {
    const Game* game;
    std::vector<wow::Account> accounts;
    bool graphics = false;
};

struct CopyStateView {
    std::vector<wow::Account> accounts;
    bool graphics = false;
    std::vector<CopySource> sources;
    bool running = false;
    void write(Writer& w) const {
        w.begin_object().key("accounts");
        AccountsView{&accounts}.write(w);
        w.field("graphics", graphics).key("sources").begin_array();
        for (const auto& s : sources) {
            w.begin_object().field("id", s.game->id).field("name", s.game->display_name).key("accounts");
            AccountsView{&s.accounts}.write(w);
            w.field("graphics", s.graphics).end_object();
        }
        w.end_array().field("running", running).end_object();
    }
};

// Picks the refusal name for a failed copy or undo. The Install kind leaves the switch to be told
// apart by its cause below, and whatever has no name of its own ends as settings_write_failed.
RefusalView copy_refused(const wow::CopyError& e) {
    using K = wow::CopyError::Kind;
    switch (e.kind) {
        case K::NothingChosen: return RefusalView::named("settings_nothing_chosen");
        case K::NoAccount: return RefusalView::named("settings_no_account");
        case K::AccountGone: return RefusalView::named("settings_account_gone");
        case K::NotThere: return RefusalView::named("settings_not_there");
        case K::GameOpen: return RefusalView::named("settings_game_open");
        case K::NothingToUndo: return RefusalView::named("settings_nothing_to_undo");
        case K::Install: break;
    }
    // A failed restore is tested before the disk, so an error that is both NotRestored and
    // disk_full answers settings_not_restored.
    if (e.install) {
        if (e.install->kind == veskarn_core::install::InstallError::Kind::NotRestored)
            return RefusalView::named("settings_not_restored");
        if (wow::cause(*e.install) == veskarn_core::install::Cause::disk_full) return RefusalView::named("disk_full");
    }
    return RefusalView::named("settings_write_failed");
}

// The games that have a folder, in game order.
std::vector<std::pair<const Game*, fs::path>> installs(Core& core) {
    std::vector<std::pair<const Game*, fs::path>> out;
    for (const auto& g : game::ALL)
        if (auto folder = game_folder(core, g)) out.emplace_back(&g, std::move(*folder));
    return out;
}

// True only when the platform says the game does not run from any of the folders.
bool closed(Core& core, std::initializer_list<const fs::path*> folders) {
    // Doubt counts as open: with no process service, or no answer for a folder, the result is
    // false. For two folders both must be known to be idle; one running or unknown is enough to
    // fail.
    if (!core.processes) return false;
    for (const auto* folder : folders) {
        const auto running = core.processes->running_from(*folder);
        if (!running || *running) return false;
    }
    return true;
}

Refusable<CopyStateView> settings_copy_state(Core& core, const Game* target) {
    const auto folder = game_folder(core, *target);
    if (!folder) return std::unexpected(RefusalView::named("game_folder_gone"));
    const auto& policy = *core.policy;
    CopyStateView view;
    const auto all = installs(core);
    for (const auto& [g, f] : all) {
        auto accounts = wow::accounts(f, policy);
        // A game without accounts has nothing to offer and is left out of the sources.
        if (accounts.empty()) continue;
        // The target stays in the list, so its own accounts can be offered as a source, but its
        // graphics flag is forced to false there. Whether the target has a config is told by the
        // view's own graphics member instead.
        view.sources.push_back({g, std::move(accounts), *g == *target ? false : wow::has_config(f, policy)});
    }
    view.accounts = wow::accounts(*folder, policy);
    view.graphics = wow::has_config(*folder, policy);
    // One game that is not known to be closed sets running, even if it is not the target, and ends
    // the search. With games A and B installed and B open, the view for A says running.
    for (const auto& [g, f] : all) {
        if (!closed(core, {&f})) {
            view.running = true;
            break;
        }
    }
    return view;
}

Refusable<InstallationsView> settings_copy(Core& core, const Game* target, const Game* source, const std::string& from_account,
                                           const std::string& account, std::vector<wow::Part> parts) {
    // Declared first so that it is released last. If other work holds the lock, the caller gets
    // settings_busy at once instead of waiting.
    auto held = core.addons->work.try_take();
    if (!held) return std::unexpected(RefusalView::named("settings_busy"));
    const auto to = game_folder(core, *target);
    if (!to) return std::unexpected(RefusalView::named("game_folder_gone"));
    const auto from = game_folder(core, *source);
    if (!from) return std::unexpected(RefusalView::named("game_folder_gone"));
    // The hold is on the folder being written to; the source folder is covered by the closed check
    // passed to the copy.
    VESKARN_TRY(folder_lock, hold_game(core, *to, RefusalView::named("settings_busy"), Asker::settings));
    wow::CopyRequest request{std::string(source->id), *from, from_account, *to, account, std::move(parts)};
    // Passed as a callback, not as a result, so the copy can ask at the moment it matters instead
    // of relying on an answer taken earlier. Both folders must be closed.
    const auto copied = wow::copy(request, [&] { return closed(core, {&*to, &*from}); }, *core.policy, core.now());
    if (!copied) return std::unexpected(copy_refused(copied.error()));
    return installations(core);
}

Refusable<InstallationsView> settings_copy_undo(Core& core, const Game* g) {
    auto held = core.addons->work.try_take();
    if (!held) return std::unexpected(RefusalView::named("settings_busy"));
    const auto folder = game_folder(core, *g);
    if (!folder) return std::unexpected(RefusalView::named("game_folder_gone"));
    VESKARN_TRY(folder_lock, hold_game(core, *folder, RefusalView::named("settings_busy"), Asker::settings));
    // Undo needs no source, so only this game's folder is held and checked.
    const auto undone = wow::undo(*folder, [&] { return closed(core, {&*folder}); }, *core.policy);
    if (!undone) return std::unexpected(copy_refused(undone.error()));
    return installations(core);
}

}  // namespace

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

Answer settings_copy_state(Core& core, const Game* target) {
    return answer_of(commands::settings_copy_state(core, target));
}
Answer settings_copy(Core& core, const Game* target, const Game* source, std::string from_account, std::string account,
                     std::vector<veskarn_core::wow_settings::Part> parts) {
    return answer_of(commands::settings_copy(core, target, source, from_account, account, parts));
}
Answer settings_copy_undo(Core& core, const Game* game) { return answer_of(commands::settings_copy_undo(core, game)); }

}  // namespace veskarn_ui::entry
