/*
 * Carries out the game commands: it lists the games, switches between them, offers another one,
 * finds or accepts their folders, removes them and opens their folders. Each entry at the end
 * passes its call to a body in the commands namespace and turns the resulting view or refusal into
 * an answer. Bodies that change the selection or a game's folder first take the add-on work lock,
 * then save to the settings, and only then touch the selection and the release and add-on
 * memories. A save that fails therefore leaves the memories as they were. The installations list
 * is built here too, for the games screen and for callers outside.
 */
#include "games.hpp"

#include "groups.hpp"
#include "install.hpp"
#include "install_facts.hpp"
#include "settings.hpp"
#include "try.hpp"
#include "wow_settings.hpp"

#include <algorithm>
#include <system_error>

namespace veskarn_ui::commands {

namespace game = veskarn_core::game;
namespace settings = veskarn_core::settings;
namespace wow = veskarn_core::wow_settings;
namespace fs = std::filesystem;
using game::Game;

namespace {

void write_game(Writer& w, const Game& g) { w.begin_object().field("id", g.id).field("name", g.display_name).end_object(); }

// The pointer must be set, as write dereferences it unchecked. The games array covers the whole
// built-in list, whether or not a game has a folder.
struct GamesView {
    const Game* selected;
    void write(Writer& w) const {
        w.begin_object().key("selected");
        write_game(w, *selected);
        w.key("games").begin_array();
        for (const auto& g : game::ALL) write_game(w, g);
        w.end_array().end_object();
    }
};

struct GameOfferView {
    const Game* offered;
    std::string offered_path;
    const Game* in_use;
    std::string in_use_path;
    void write(Writer& w) const {
        w.begin_object().key("offered");
        write_game(w, *offered);
        w.field("offeredPath", offered_path).key("inUse");
        write_game(w, *in_use);
        w.field("inUsePath", in_use_path).end_object();
    }
};

struct FoundView {
    std::string label;
    std::string path;
    bool used = false;
};

// One game of a scan result. The folders array may be empty, and it is still written, so a reader
// can count on the key.
struct ScanGameView {
    const Game* game;
    std::vector<FoundView> folders;
    void write(Writer& w) const {
        w.begin_object().field("id", game->id).field("name", game->display_name).key("folders").begin_array();
        for (const auto& f : folders)
            w.begin_object().field("label", f.label).field("path", f.path).field("used", f.used).end_object();
        w.end_array().end_object();
    }
};

struct ScanView {
    std::vector<ScanGameView> games;
    void write(Writer& w) const {
        w.begin_object().key("games").begin_array();
        for (const auto& g : games) g.write(w);
        w.end_array().end_object();
    }
};

// One of the two members must be set: write looks at several first and otherwise dereferences kept
// without a check. The key that appears, "several" or "kept", tells the reader which outcome it
// got.
struct ChosenView {
    std::optional<InstallView> kept;  // the install view, when one folder was taken
    std::optional<ScanView> several;
    void write(Writer& w) const {
        w.begin_object();
        if (several) {
            w.key("several");
            several->write(w);
        } else {
            w.key("kept");
            kept->write(w);
        }
        w.end_object();
    }
};

std::string shown(const fs::path& p) { return path_text(p.native()); }

// Looks at the path itself and does not follow a link, so a symbolic link to a folder does not
// count as a folder. A missing path or a failed query gives false instead of throwing.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

// Groups the found installations by game, in the order of the built-in list. A game with none
// still gets an entry with no folders, and a game with two folders gets both under one entry. A
// folder is marked used only when the game already has a folder and the two are the same path.
ScanView scan_view_of(Core& core, const std::vector<game::Install>& found) {
    ScanView view;
    for (const auto& g : game::ALL) {
        ScanGameView sg{&g, {}};
        const auto uses = game_folder(core, g);
        for (const auto& install : found) {
            if (!(*install.game == g)) continue;
            sg.folders.push_back({std::string(install.label), shown(install.folder),
                                  uses && game::same_path(*uses, install.folder)});
        }
        view.games.push_back(std::move(sg));
    }
    return view;
}

// The refusal for a work lock that is already held: the commands here try the lock once and give
// up instead of waiting.
const RefusalView installing() { return RefusalView::named("installing"); }
const RefusalView settings_failed() { return RefusalView::named("settings_failed"); }

// Makes a game the selected one and keeps the other's memories for its return. The caller holds
// the work lock.
Refusable<void> switch_to(Core& core, const Game& g) {
    const auto data = core.data_folder();
    if (!data) return std::unexpected(settings_failed());
    // The choice is saved before anything in memory changes, so a refusal here leaves the old game
    // selected. The save happens even when the game is already the selected one.
    if (!settings::remember_game(*data, g)) return std::unexpected(settings_failed());
    (void)settings::remember_played(*data, played_now(core));
    // Bound before the selection changes, because both memories need the old id as well as the new
    // one: the old first, the new second.
    const Game& s = selected(core);
    if (!(s == g)) {
        core.selected_game.set(&g);
        core.releases.switch_games(s.id, g.id);
        core.addons->switch_games(s.id, g.id);
    }
    return {};
}

// The game pointer must not be null. The lock stays held until the function returns, which covers
// the whole switch.
Refusable<GamesView> game_select(Core& core, const Game* g) {
    auto held = core.addons->work.try_take();
    if (!held) return std::unexpected(installing());
    VESKARN_TRY(switched, switch_to(core, *g));
    return GamesView{g};
}

// Compares the games played now with the stored played list and may propose one in place of the
// selected game. An offer needs a folder for both games; if either is missing, nothing is offered
// and the list is left alone.
std::optional<GameOfferView> game_offer(Core& core) {
    const auto data = core.data_folder();
    if (!data) return std::nullopt;
    const Game& s = selected(core);
    const auto now = played_now(core);
    // A list that cannot be had counts as empty.
    const auto list = settings::played_games(*data).value_or(std::vector<std::string>{});
    if (const Game* o = game::to_offer(s, list, now)) {
        auto of = game_folder(core, *o);
        auto sf = game_folder(core, s);
        if (of && sf) return GameOfferView{o, shown(*of), &s, shown(*sf)};
        return std::nullopt;
    }
    // With no offer to make, games not yet in the list are added to it. With a stored list of A
    // and both A and B played now, only B is passed on to be saved.
    std::vector<const Game*> fresh;
    for (const auto* g : now)
        if (std::find(list.begin(), list.end(), g->id) == list.end()) fresh.push_back(g);
    if (!fresh.empty()) (void)settings::remember_played(*data, fresh);
    return std::nullopt;
}

// Marks the games that have a folder as seen. The save comes before the list is built, because
// installations reads the seen games back to decide which ones are new.
Refusable<InstallationsView> games_seen(Core& core) {
    const auto data = core.data_folder();
    if (!data) return std::unexpected(settings_failed());
    std::vector<const Game*> with_folder;
    for (const auto& g : game::ALL)
        if (game_folder(core, g)) with_folder.push_back(&g);
    if (!settings::remember_seen(*data, with_folder)) return std::unexpected(settings_failed());
    return installations(core);
}

Refusable<InstallationsView> game_remove(Core& core, const Game* g) {
    auto held = core.addons->work.try_take();
    if (!held) return std::unexpected(installing());
    // The candidates to take over the selection: the other games that have a folder, in built-in
    // order. If A is selected and B and C have folders, removing A selects B.
    std::vector<const Game*> others;
    for (const auto& o : game::ALL)
        if (!(o == *g) && game_folder(core, o)) others.push_back(&o);
    const Game& s = selected(core);
    const bool removing_selected = s == *g;
    // Refused before anything is saved. This check also guarantees that others has a first element
    // wherever it is used below.
    if (removing_selected && others.empty()) return std::unexpected(RefusalView::named("only_game"));
    const auto data = core.data_folder();
    if (!data) return std::unexpected(settings_failed());
    // The hidden game and the new selection go into one save: a failed save changes neither.
    const auto saved = removing_selected ? settings::remember_removed(*data, *g, *others.front())
                                         : settings::remember_hidden(*data, *g, true);
    if (!saved) return std::unexpected(settings_failed());
    core.releases.forget_kept(g->id);
    core.addons->forget_kept(g->id);
    // The selection must change before the release is read, since release works for the selected
    // game. Removing a game that is not selected stops at dropping its kept memories.
    if (removing_selected) {
        core.selected_game.set(others.front());
        core.releases.forget();
        core.addons->forget();
        // The new game's release facts at once; a failure shows on the install screen's next read.
        (void)release(core, true);
    }
    return installations(core);
}

// Collects places to look from the locator, if there is one, and from the folders already
// remembered, then searches them together. It takes no work lock.
ScanView game_scan(Core& core) {
    std::vector<fs::path> roots;
    if (core.locator) {
        roots = core.locator->suggest_roots();
        const auto more = core.locator->scan_roots();
        roots.insert(roots.end(), more.begin(), more.end());
    }
    if (const auto data = core.data_folder()) {
        // A scan brings removed games back: the hidden mark is cleared for each one that has it,
        // and a save that fails does not stop the scan.
        for (const auto& g : game::ALL)
            if (settings::hidden(*data, g)) (void)settings::remember_hidden(*data, g, false);
        // The search gets the parent of a remembered folder, so a place the locator does not
        // suggest is still looked at. A folder /games/wow/one adds /games/wow.
        for (const auto& g : game::ALL)
            if (auto folder = settings::game_folder(*data, g.id)) roots.push_back(folder->parent_path());
    }
    return scan_view_of(core, game::installs(roots));
}

// Takes a folder for a game: unhide it, remember it, and drop what the memories knew of the folder
// the game had before. The caller holds the work lock.
Refusable<void> take_folder(Core& core, const Game& g, const fs::path& folder) {
    const auto data = core.data_folder();
    if (!data) return std::unexpected(settings_failed());
    if (!settings::remember_hidden(*data, g, false)) return std::unexpected(settings_failed());
    if (!settings::remember_game_folder(*data, g, folder)) return std::unexpected(settings_failed());
    // The live memories belong to the selected game, so they are reset only for it. For another
    // game, just what was kept for its return is dropped.
    if (selected(core) == g) {
        // The install screen goes on showing the newest versions the catalog gave, and which
        // add-ons it allows no download of; the add-ons of the new folder are checked at once.
        core.addons->forget_folder();
        core.releases.due_now();
    } else {
        core.releases.forget_kept(g.id);
        core.addons->forget_kept(g.id);
    }
    return {};
}

// Takes a folder the user pointed at for a game. A selected game without a folder would leave the
// user on its "not found" screen with the installation they just pointed at stored for another
// game: that game becomes the selected one, whether it was the only installation in the folder or
// the one picked among several. The caller holds the work lock.
Refusable<void> take_folder_and_go(Core& core, const Game& g, const fs::path& folder) {
    const bool select = !(selected(core) == g) && !game_folder(core, selected(core));
    // The folder is stored first and the switch follows. If the switch is then refused, the folder
    // stays stored for the game.
    VESKARN_TRY(taken, take_folder(core, g, folder));
    if (select) return switch_to(core, g);
    return {};
}

// Opens the folder picker and acts on what lies in the picked folder: no installation is refused,
// one is taken at once, several are handed back for a choice.
Refusable<ChosenView> game_choose_folder(Core& core) {
    if (!core.shell) return std::unexpected(RefusalView::named("cancelled"));
    const Picked picked = core.shell->pick_folder("Pick your World of Warcraft folder.");
    if (picked.kind == Picked::Kind::Cancelled) return std::unexpected(RefusalView::named("cancelled"));
    if (picked.kind == Picked::Kind::NotLocal || !picked.folder.is_absolute())
        return std::unexpected(RefusalView::named("wow_folder_invalid"));
    const auto found = game::installs_at(picked.folder);
    if (found.empty()) return std::unexpected(RefusalView::named("wow_folder_invalid"));
    // Nothing is stored and no lock is taken in this case; the folder picked from the list comes
    // in through game_use_folder.
    if (found.size() > 1) return ChosenView{std::nullopt, scan_view_of(core, found)};
    // Taken only after the picker has closed, so an open dialog does not hold up other work.
    auto held = core.addons->work.try_take();
    if (!held) return std::unexpected(installing());
    VESKARN_TRY(taken, take_folder_and_go(core, *found.front().game, found.front().folder));
    return ChosenView{InstallView::of(install_facts(core)), std::nullopt};
}

// Accepts a folder only if it is absolute and the game's own check resolves it to that same path.
// A path that resolves to a different folder is refused, not silently replaced.
Refusable<void> game_use_folder(Core& core, const Game* g, const std::string& text) {
    const fs::path folder(text);
    const auto chosen = folder.is_absolute() ? game::chosen(folder, *g) : std::nullopt;
    if (!chosen || !game::same_path(*chosen, folder)) return std::unexpected(RefusalView::named("wow_folder_invalid"));
    auto held = core.addons->work.try_take();
    if (!held) return std::unexpected(installing());
    return take_folder_and_go(core, *g, folder);
}

Refusable<void> game_show(Core& core, const Game* g, const std::string& act) {
    const auto folder = game_folder(core, *g);
    if (!folder) return std::unexpected(RefusalView::named("game_folder_gone"));
    fs::path target;
    if (act == "folder") target = *folder;
    else if (act == "backups") target = veskarn_core::install::backups(*folder);
    else return std::unexpected(RefusalView::invalid_request());
    // Checked for both targets, so a game without a backups folder gets the same refusal as a game
    // folder that has gone.
    if (!is_folder(target)) return std::unexpected(RefusalView::named("game_folder_gone"));
    // The folder is there: a file browser that fails is said as such, with the path to open by hand.
    if (!core.opener || !core.opener->show_folder(target)) return std::unexpected(RefusalView::not_opened(target));
    return {};
}

}  // namespace

void CopiedView::write(Writer& w) const {
    w.begin_object().field("from", from).field("fromAccount", from_account).field("account", account);
    w.key("parts").str_list(parts);
    w.key("at").i64(at).end_object();
}

// Writes the same keys for each installation: backups and copied are null when there is nothing to
// tell, not left out.
void InstallationView::write(Writer& w) const {
    w.begin_object().field("id", game->id).field("name", game->display_name).field("path", path);
    w.key("backups").opt_str(backups);
    w.field("inUse", in_use).field("new", is_new).key("copied");
    if (copied) copied->write(w);
    else w.null();
    w.end_object();
}

void InstallationsView::write(Writer& w) const {
    w.begin_object().key("games").begin_array();
    for (const auto& g : games) g.write(w);
    w.end_array().end_object();
}

// Gives none without a policy or when no last copy is recorded for the folder. A source game id
// that the built-in list does not know is shown as "another game".
std::optional<CopiedView> copied(Core& core, const fs::path& folder) {
    if (!core.policy) return std::nullopt;
    const auto last = wow::last(folder, *core.policy);
    if (!last) return std::nullopt;
    CopiedView v;
    const Game* from = game::by_id(last->from);
    v.from = from ? std::string(from->display_name) : "another game";
    v.from_account = wow::label(last->from_account);
    v.account = wow::label(last->account);
    for (const auto part : last->parts) v.parts.emplace_back(wow::id_of(part));
    v.at = last->at;
    return v;
}

// Lists the games that have a folder, in built-in order, and marks those not seen before.
InstallationsView installations(Core& core) {
    std::vector<std::pair<const Game*, fs::path>> found;
    for (const auto& g : game::ALL)
        if (auto folder = game_folder(core, g)) found.emplace_back(&g, std::move(*folder));
    std::vector<std::string> seen;
    if (const auto data = core.data_folder()) {
        if (auto list = settings::seen_games(*data)) {
            seen = std::move(*list);
        } else {
            // No seen list is stored yet, so the games found now become the starting point and
            // none of them counts as new. If A and B are found this time and C turns up later,
            // only C is new, until games_seen records it.
            std::vector<const Game*> games;
            for (const auto& [g, folder] : found) {
                games.push_back(g);
                seen.emplace_back(g->id);
            }
            (void)settings::remember_seen(*data, games);
        }
    }
    const Game& s = selected(core);
    InstallationsView view;
    for (const auto& [g, folder] : found) {
        InstallationView v{g, shown(folder), std::nullopt, *g == s, false, copied(core, folder)};
        if (const auto backups = veskarn_core::install::backups(folder); is_folder(backups)) v.backups = shown(backups);
        // The selected game is never new, even when the seen list lacks it.
        v.is_new = !v.in_use && std::find(seen.begin(), seen.end(), g->id) == seen.end();
        view.games.push_back(std::move(v));
    }
    return view;
}

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

using commands::Game;

// The entries share their names with the bodies, so the commands qualifier is needed: without it,
// a name in this namespace would find the entry itself.
Answer game_list(Core& core) { return answer_of(commands::GamesView{&commands::selected(core)}); }
Answer game_select(Core& core, const Game* game) { return answer_of(commands::game_select(core, game)); }
Answer game_offer(Core& core) { return answer_of(commands::game_offer(core)); }
Answer games_state(Core& core) { return answer_of(commands::installations(core)); }
Answer games_seen(Core& core) { return answer_of(commands::games_seen(core)); }
Answer game_remove(Core& core, const Game* game) { return answer_of(commands::game_remove(core, game)); }
Answer game_scan(Core& core) { return answer_of(commands::game_scan(core)); }
Answer game_choose_folder(Core& core) { return answer_of(commands::game_choose_folder(core)); }
Answer game_use_folder(Core& core, const Game* game, std::string folder) {
    return answer_of(commands::game_use_folder(core, game, folder));
}
Answer game_show(Core& core, const Game* game, std::string act) { return answer_of(commands::game_show(core, game, act)); }

}  // namespace veskarn_ui::entry
