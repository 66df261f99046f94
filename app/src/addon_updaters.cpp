// Who keeps the pack's add-ons up to date: this application, or another add-on manager the user
// already runs. The updater dialog's commands store that decision in settings.json; the take-over
// commands give add-ons held by another manager back to this application and install its copy.

#include "groups.hpp"
#include "install_facts.hpp"

#include "addons.hpp"
#include "program_icon.hpp"
#include "try.hpp"

#include <algorithm>
#include <set>

namespace veskarn_ui::commands {

namespace addons = veskarn_core::addons;
namespace game = veskarn_core::game;
namespace managers = veskarn_core::managers;
namespace pack = veskarn_core::pack;
namespace session = veskarn_core::session;
namespace settings = veskarn_core::settings;

// install_run.cpp
std::pair<std::optional<addons::Result>, bool> install_addons(Core& core, const game::Game& g, const fs::path& folder,
                                                              const pack::Pack& p, std::optional<std::string_view> only,
                                                              bool take_over);

namespace {

using Choice = std::optional<managers::Manager>;

// The wanted add-ons another manager holds, and those some found manager could hold.
struct Rows {
    // An add-on that another manager is in charge of at present; the take-over commands work from
    // these.
    struct Handed {
        std::string name;
        managers::Manager manager;
    };
    struct Row {
        std::string name;
        // Who is in charge now; empty means this application.
        Choice effective;
        Choice fallback;  // the general choice when that manager can update the add-on
    };
    std::vector<Handed> handed;
    std::vector<Row> choice;
};

// Without a game folder or a held pack both lists come back empty, which callers treat as nothing
// handed over and nothing to choose.
Rows rows(Core& core, const Updaters& u) {
    Rows out;
    const game::Game& g = selected(core);
    const auto folder = game_folder(core, g);
    const auto held = current(core);
    if (!folder || !held) return out;
    const auto list = choices(core, g);
    for (const auto& group : addons::groups(*held->pack)) {
        if (!wanted(list, group)) continue;
        const Choice who = u.of(*folder, group);
        // Recorded before the test of able managers, so an add-on can be listed as handed and
        // still have no row in choice.
        if (who) out.handed.push_back({group.name, *who});
        const auto able = u.able(*folder, group);
        if (able.empty()) continue;
        // The general choice counts only for add-ons its manager can update. With Wago chosen and
        // a list of able managers that lacks it, fallback stays empty, meaning this application.
        const bool general = u.choice && std::find(able.begin(), able.end(), *u.choice) != able.end();
        out.choice.push_back({group.name, who, general ? u.choice : std::nullopt});
    }
    return out;
}

// The names the dialog and the take-over show; the Wago App is named by its site alone there.
std::string_view name_of(managers::Manager m) {
    // Use this instead of managers::display_name wherever the dialog shows a manager, so that the
    // options and the take-over plan agree.
    return m == managers::Manager::Wago ? std::string_view("Wago") : managers::display_name(m);
}

bool is_found(const std::vector<managers::Found>& found, managers::Manager m) {
    return std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.manager == m; });
}

struct UpdaterOption {
    managers::Found found;
    void write(Writer& w) const {
        // The icon is written as null when the found manager has no icon path.
        w.begin_object()
            .field("id", managers::id_of(found.manager))
            .field("name", name_of(found.manager))
            .key("icon")
            .opt_str(found.icon.empty() ? std::nullopt : veskarn_core::program_icon::icon_address(found.icon))
            .end_object();
    }
};

struct UpdatesView {
    std::vector<managers::Found> options;
    // Stays at this application's id unless the general choice is a manager that was found.
    std::string_view chosen = "veskarn";
    // True when some add-on is handled differently from what the general choice would give it.
    bool mixed = false;
    bool ask = false;
    std::uint64_t handed = 0;

    void write(Writer& w) const {
        w.begin_object().key("options").begin_array();
        for (const auto& f : options) UpdaterOption{f}.write(w);
        w.end_array()
            .field("chosen", chosen)
            .field("mixed", mixed)
            .field("ask", ask)
            .key("handed")
            .u64(handed)
            .end_object();
    }
};

// Saves the general choice and the picks for single add-ons, then simplifies them: when all rows
// end up with the same manager but the general choice says otherwise, that manager becomes the
// general choice and the picks are dropped. For example, with no general choice and two rows that
// both come out as Wago, e is Wago and both fallbacks are empty, so Wago is saved with an empty
// pick list. Returns a refusal, or nothing on success.
std::optional<RefusalView> settle(Core& core, Choice choice, const std::vector<settings::Pick>& picks) {
    const game::Game& g = selected(core);
    const auto data = core.data_folder();
    if (!data) return RefusalView::named("write_failed");
    if (!settings::remember_updaters(*data, g, choice, picks)) return RefusalView::named("write_failed");
    // Read anew after the save, because the effective managers come from Updaters and not directly
    // from the arguments.
    const auto r = rows(core, Updaters::read(core, g));
    // Guards the front() below. With no rows there is nothing to simplify, and the save stands as
    // made.
    if (r.choice.empty()) return std::nullopt;
    const Choice e = r.choice.front().effective;
    const bool uniform = std::all_of(r.choice.begin(), r.choice.end(), [&](const auto& row) { return row.effective == e; });
    const bool differs = std::any_of(r.choice.begin(), r.choice.end(), [](const auto& row) { return row.fallback != row.effective; });
    // e may be empty here, which makes this application the general choice. If this second save
    // fails, the first one remains stored although the caller gets a refusal.
    if (uniform && differs && !settings::remember_updaters(*data, g, e, {})) return RefusalView::named("write_failed");
    return std::nullopt;
}

UpdatesView updates_view(Core& core) {
    UpdatesView view;
    view.options = found_managers(core, true);
    const Updaters u = Updaters::read(core, selected(core));
    const auto data = core.data_folder();
    // Without a data folder the answer could not be stored, so the question counts as already
    // asked.
    const bool asked = data ? settings::updates_asked(*data) : true;
    const auto r = rows(core, u);
    // A stored choice whose manager is no longer found is shown as this application; the setting
    // itself is left alone.
    if (u.choice && is_found(u.found, *u.choice)) view.chosen = managers::id_of(*u.choice);
    view.mixed = std::any_of(r.choice.begin(), r.choice.end(), [](const auto& row) { return row.effective != row.fallback; });
    // The question is put only when it has not been answered before and there is at least one
    // manager to offer.
    view.ask = !asked && !view.options.empty();
    view.handed = r.handed.size();
    return view;
}

// Builds the view only after settle has succeeded, so the dialog gets the state as saved,
// including any simplification.
Refusable<UpdatesView> answer(Core& core, std::optional<RefusalView> refused) {
    if (refused) return std::unexpected(*refused);
    return updates_view(core);
}

Refusable<UpdatesView> updates_choose(Core& core, const std::string& who) {
    const Updaters u = Updaters::read(core, selected(core));
    if (who == "veskarn") {
        // Going back to this application is refused while another manager still holds add-ons.
        // That change has to go through take_over, which also installs this application's copy.
        if (!rows(core, u).handed.empty()) return std::unexpected(RefusalView::invalid_request());
        return answer(core, settle(core, std::nullopt, {}));
    }
    const auto m = managers::by_id(who);
    if (!m || !is_found(found_managers(core, true), *m)) return std::unexpected(RefusalView::invalid_request());
    // The empty list drops the picks for single add-ons, so the new general choice starts without
    // exceptions.
    return answer(core, settle(core, *m, {}));
}

// Stores that the question was asked before building the view, since updates_view reads that mark
// back to set ask.
Refusable<UpdatesView> updates_dismiss(Core& core) {
    const auto data = core.data_folder();
    if (!data || !settings::remember_updates_asked(*data)) return std::unexpected(RefusalView::named("write_failed"));
    return updates_view(core);
}

// The caller's text only selects among the managers found on this machine; the program and its
// arguments come from the found entry.
Refusable<void> updates_open(Core& core, const std::string& who) {
    const auto m = managers::by_id(who);
    if (!m) return std::unexpected(RefusalView::invalid_request());
    const auto found = found_managers(core, false);
    const auto entry = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.manager == *m; });
    if (entry == found.end()) return std::unexpected(RefusalView::invalid_request());
    // A missing program starter and a failed start give the same refusal.
    if (!core.programs || !core.programs->start(entry->program, entry->arguments))
        return std::unexpected(RefusalView::named("link_unavailable"));
    return {};
}

// Hands one add-on to a manager, leaving the general choice to settle. The add-on must be in the
// held pack and have a row in the dialog, and the manager must be able to update it in this game
// folder; otherwise nothing is saved.
Refusable<UpdatesView> addon_set(Core& core, const std::string& addon, const std::string& who) {
    const game::Game& g = selected(core);
    const Updaters u = Updaters::read(core, g);
    const auto m = managers::by_id(who);
    if (!m) return std::unexpected(RefusalView::invalid_request());
    const auto r = rows(core, u);
    const auto folder = game_folder(core, g);
    const auto held = current(core);
    if (!folder || !held) return std::unexpected(RefusalView::invalid_request());
    const auto groups = addons::groups(*held->pack);
    const auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.name == addon; });
    if (group == groups.end()) return std::unexpected(RefusalView::invalid_request());
    // A group of the pack may still have no row, either because the user doesn't want it or
    // because no manager is able to update it.
    if (std::none_of(r.choice.begin(), r.choice.end(), [&](const auto& row) { return row.name == addon; }))
        return std::unexpected(RefusalView::invalid_request());
    const auto able = u.able(*folder, *group);
    if (std::find(able.begin(), able.end(), *m) == able.end()) return std::unexpected(RefusalView::invalid_request());
    auto picks = u.picks;
    // The old pick is removed first, so the list holds one pick for each add-on. The edit is made
    // on a copy; only settle stores it.
    std::erase_if(picks, [&](const auto& p) { return p.name == addon; });
    picks.push_back({addon, *m});
    return answer(core, settle(core, u.choice, picks));
}

// ---- take-over ----

std::vector<Rows::Handed> taken(const Rows& r, const std::string& addon) {
    // "*" selects all handed add-ons. A name that isn't handed over gives an empty list, which
    // both callers refuse as an invalid request.
    std::vector<Rows::Handed> out;
    for (const auto& h : r.handed)
        if (addon == "*" || h.name == addon) out.push_back(h);
    return out;
}

// The result points into the given pack's list, so it is valid only while that view lives
// unchanged. It is null without a pack or a matching key.
const AddonView* row_for(const std::optional<PackView>& pack, std::string_view name) {
    if (!pack) return nullptr;
    const auto it = std::find_if(pack->addons.begin(), pack->addons.end(), [&](const auto& a) { return a.key == name; });
    return it == pack->addons.end() ? nullptr : &*it;
}

struct TakeOverPlanView {
    std::uint64_t count = 0;
    // How many of the chosen add-ons have the status "outside_current". It goes up at most once
    // per add-on, so count - current can't wrap around: 3 chosen with 1 current gives 2 replaced.
    std::uint64_t current = 0;
    std::vector<std::string> by;
    // Filled only when a single add-on is chosen and has a row; null otherwise.
    std::optional<std::string> name;
    void write(Writer& w) const {
        w.begin_object()
            .key("count").u64(count)
            .key("current").u64(current)
            .key("replaced").u64(count - current)
            .key("by").str_list(by)
            .key("name").opt_str(name)
            .end_object();
    }
};

// Describes what take_over would do for the same argument, without saving or installing anything.
Refusable<TakeOverPlanView> takeover_plan(Core& core, const std::string& addon) {
    const auto chosen = taken(rows(core, Updaters::read(core, selected(core))), addon);
    if (chosen.empty()) return std::unexpected(RefusalView::invalid_request());
    const InstallFacts facts = install_facts(core);
    TakeOverPlanView view;
    view.count = chosen.size();
    // The set sorts the names and drops repeats: three add-ons held by Wago list it once.
    std::set<std::string> by;
    for (const auto& h : chosen) {
        const auto* row = row_for(facts.pack, h.name);
        // An add-on without a row is not counted as current, so it falls under replaced.
        if (row && row->status == "outside_current") ++view.current;
        by.insert(std::string(name_of(h.manager)));
    }
    view.by.assign(by.begin(), by.end());
    if (chosen.size() == 1)
        if (const auto* row = row_for(facts.pack, chosen.front().name)) view.name = row->name;
    return view;
}

struct FailedView {
    std::string name;
    std::string status;
    // May be empty even for a failed add-on, since the status alone can mark the failure.
    std::optional<FailureView> failure;
    void write(Writer& w) const {
        w.begin_object().field("name", name).field("status", status).key("failure");
        if (failure) failure->write(w);
        else w.null();
        w.end_object();
    }
};

struct TakenView {
    std::uint64_t done = 0;
    std::vector<FailedView> failed;
    InstallView install;
    void write(Writer& w) const {
        w.begin_object().key("done").u64(done).key("failed").begin_array();
        for (const auto& f : failed) f.write(w);
        w.end_array().key("install");
        install.write(w);
        w.end_object();
    }
};

// The user is no longer signed in: no token is held.
bool signed_out(Core& core) {
    const auto phase = core.session->snapshot().phase;
    return phase == session::Phase::SignedOut || phase == session::Phase::SigningIn;
}

Refusable<TakenView> take_over(Core& core, const std::string& addon) {
    const game::Game& g = selected(core);
    const Updaters u = Updaters::read(core, g);
    // Must be worked out before settle: once the decision is saved, these add-ons no longer count
    // as handed and a new reading would miss them.
    const auto chosen = taken(rows(core, u), addon);
    if (chosen.empty()) return std::unexpected(RefusalView::invalid_request());
    // The decision is saved first: an install that fails later leaves the add-on with this
    // application, where the install commands can try it again.
    std::optional<RefusalView> refused;
    if (addon == "*") {
        // Taking over everything clears the general choice and all picks together.
        refused = settle(core, std::nullopt, {});
    } else {
        auto picks = u.picks;
        std::erase_if(picks, [&](const auto& p) { return p.name == addon; });
        // An explicit pick of this application is needed. Merely removing the old pick would let
        // the general choice apply, and that may be the same manager again.
        picks.push_back({addon, std::nullopt});
        refused = settle(core, u.choice, picks);
    }
    if (refused) return std::unexpected(*refused);
    // Waits for other add-on work to finish, and is held until return so that the installs and the
    // facts read afterwards belong together. The folder is looked up only after this wait.
    auto lock = core.addons->work.wait();
    const auto folder = game_folder(core, g);
    if (!folder) return std::unexpected(RefusalView::named("game_not_found"));
    VESKARN_TRY(folder_lock, hold_game(core, *folder, RefusalView::named("installing")));
    VESKARN_TRY(held, installable(core));
    // One pack serves the whole loop, so the chosen add-ons are all installed from the same
    // release.
    const auto pack_copy = held->pack;
    resolve(core, g, *pack_copy, std::nullopt);
    for (const auto& h : chosen) {
        // A game running from this folder is told to reload or restart for what changed.
        const auto running = core.processes->running_from(*folder);
        // Filled when the game runs, and also when that can't be determined, so a needed reload
        // isn't missed. It has to be read before the install, because the notice comes from
        // comparing the two states.
        std::optional<std::set<std::string>> before;
        if (!running || *running) before = addons::tocs(add_ons(*folder));
        // A failed install doesn't stop the loop. Its result is dropped here because failures are
        // gathered from the add-on rows afterwards.
        const auto [last, changed] = install_addons(core, g, *folder, *pack_copy, h.name, true);
        (void)last;
        if (before && changed) record_notice(core, addons::to_load(*before, addons::tocs(add_ons(*folder))));
        // Without a token the remaining downloads can't go on. Add-ons installed earlier in the
        // loop stay installed, and the saved decision stands.
        if (signed_out(core)) return std::unexpected(RefusalView::named("signed_out"));
    }
    // The facts are read once, after the last install, and serve both for the failure list and as
    // part of the reply.
    TakenView view{0, {}, InstallView::of(install_facts(core))};
    for (const auto& h : chosen) {
        const auto* row = row_for(view.install.facts.pack, h.name);
        // An add-on with no row is not listed as failed, so it counts as done below: 5 chosen with
        // 2 failed gives 3 done.
        if (!row) continue;
        if (row->failure || row->status == "couldnt_download" || row->status == "couldnt_verify" ||
            row->status == "couldnt_write")
            view.failed.push_back({row->name, row->status, row->failure});
    }
    view.done = chosen.size() - view.failed.size();
    return view;
}

// Reads ahead the release facts of the managed games that are not selected, so that switching to
// one later finds them kept. Every failure only skips that game; it is tried again next time.
void read_others(Core& core) {
    const auto channel = followed(core);
    for (const game::Game& g : game::ALL) {
        // Taken before the reading starts, so the time the reading takes counts toward the age of
        // the facts.
        const std::int64_t now = core.now();
        if (selected(core).id == g.id) continue;
        // The lock is held only for this lookup, not during the slow reading that follows; the
        // check is therefore made again before storing.
        const bool read_before = core.releases.kept.with([&](std::map<std::string_view, KeptRelease>& kept) {
            const auto it = kept.find(g.id);
            return it != kept.end() && it->second.refreshed_at.has_value();
        });
        if (read_before) continue;
        const auto folder = game_folder(core, g);
        if (!folder) continue;
        auto [read, update] = read_release(core, g.game_key, channel);
        if (!read || update) continue;
        addons::ResolvedTable resolved;
        addons::FoundTable found;
        // A reading can succeed and still bring no release. That outcome is kept too, with empty
        // add-on tables, so the game isn't read again on the next call.
        if (*read) {
            const pack::Pack& p = *(*read)->pack;
            auto answer = resolutions(core, g, p, std::nullopt);
            if (!answer) continue;
            resolved = std::move(*answer);
            const auto matches = files_found(core, g, *folder, p, resolved, true);
            if (!matches) continue;
            // Keyed by project: if one project matches twice, the later file replaces the earlier.
            for (const auto& m : *matches) found[m.project] = m.file;
        }
        // The catalog was read outside every lock: a game selected meanwhile, or read by someone
        // else, keeps its own facts.
        auto release_lock = core.releases.kept.lock();
        // Both locks are held together so that release and add-on facts go in as a pair. Code that
        // needs both must take them in this order, or two threads could block each other.
        auto addons_lock = core.addons->kept.lock();
        auto& kept_release = core.releases.kept.locked_value();
        if (selected(core).id == g.id) continue;
        // Only an entry with a refresh time wins over this reading; one without it is replaced
        // below.
        if (const auto it = kept_release.find(g.id); it != kept_release.end() && it->second.refreshed_at) continue;
        KeptRelease facts;
        facts.refreshed_at = now;
        // Moves the release out, so the pack reference used above must not be needed after this
        // point.
        facts.held = std::move(*read);
        facts.refresh = Refresh{channel, now + kRefreshMs};
        kept_release.insert_or_assign(g.id, std::move(facts));
        KeptAddons addon_facts;
        addon_facts.resolved = std::move(resolved);
        addon_facts.found_files = std::move(found);
        core.addons->kept.locked_value().insert_or_assign(g.id, std::move(addon_facts));
    }
}

// One reading of the other games at a time; a call while one runs (or after one left by an
// exception) returns at once.
void install_others(Core& core) {
    // Declared in this scope so that the lock lasts until read_others has returned.
    std::optional<veskarn_core::sync::PoisonableMutex::Guard> guard;
    if (core.releases.others_guard.try_lock(guard) != veskarn_core::sync::PoisonableMutex::TryResult::Acquired) return;
    read_others(core);
}

}  // namespace

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

// These entry functions only pass their arguments on; answer_of turns a command's value or refusal
// into the reply.
Answer addon_updates_state(Core& core) { return answer_of(commands::updates_view(core)); }
Answer addon_updates_choose(Core& core, std::string who) { return answer_of(commands::updates_choose(core, who)); }
Answer addon_updates_dismiss(Core& core) { return answer_of(commands::updates_dismiss(core)); }
Answer addon_updates_open(Core& core, std::string who) { return answer_of(commands::updates_open(core, who)); }
Answer addon_set(Core& core, std::string addon, std::string who) { return answer_of(commands::addon_set(core, addon, who)); }
Answer addon_takeover_plan(Core& core, std::string addon) { return answer_of(commands::takeover_plan(core, addon)); }
Answer addon_take_over(Core& core, std::string addon) { return answer_of(commands::take_over(core, addon)); }
// Answers null whether the games were read, skipped, or left to a reading already under way.
Answer install_others(Core& core) {
    commands::install_others(core);
    return Answer::null();
}

}  // namespace veskarn_ui::entry
