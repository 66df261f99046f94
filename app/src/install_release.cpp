// The release facts of the selected game, the own add-on builds of the followed channel, the
// user's add-on selection, the add-on files found installed and who updates each add-on.

#include "install_facts.hpp"

#include "content.hpp"
#include "curseforge.hpp"
#include "fsx.hpp"
#include "game.hpp"
#include "time.hpp"
#include "updates.hpp"
#include "try.hpp"

#include <algorithm>
#include <set>

namespace veskarn_ui::commands {

namespace addons = veskarn_core::addons;
namespace builds = veskarn_core::builds;
namespace game = veskarn_core::game;
namespace install = veskarn_core::install;
namespace managers = veskarn_core::managers;
namespace pack = veskarn_core::pack;
namespace settings = veskarn_core::settings;
namespace session = veskarn_core::session;
namespace verify = veskarn_core::verify;
using veskarn_core::curseforge::Match;

namespace {

// How long to wait before asking again after a failed try: release uses it when the release could
// not be read and when the catalog could not resolve the add-ons, in place of the longer
// kRefreshMs.
constexpr std::int64_t kRetryMs = 60'000;

}  // namespace

// The first half of the pair is the release, an empty optional when there is none to offer, or a
// refusal. The second half says the program itself must be updated first. That case is an empty
// release and not a refusal, so release stores it as a successful read and sets app_update_for.
std::pair<Refusable<std::optional<Held>>, bool> read_release(Core& core, std::string_view key, verify::Channel channel) {
    auto view = core.plans.load(*core.session, core.keys, *core.policy, key, channel);
    if (!view) {
        if (view.error().code == "update_needed") return {std::optional<Held>{}, true};
        if (view.error().code == "no_release_on_channel") return {std::optional<Held>{}, false};
        return {std::unexpected(RefusalView::of(view.error())), false};
    }
    auto plan = core.plans.verified(*core.session, key, channel);
    if (!plan) return {std::unexpected(RefusalView::named("verification_failed")), false};
    // A verified release without a pack counts as no release, the same answer as an empty channel,
    // so the caller shows no error for it.
    if (!plan->document.get("pack")) return {std::optional<Held>{}, false};
    auto read = pack::Pack::from_release(plan->document);
    if (!read) {
        // A pack in a newer format is well signed but unreadable to this program version, so it
        // asks for a program update. Each other parse error is reported as a failed verification.
        if (read.error().kind == pack::PackError::Kind::NewerFormat) return {std::optional<Held>{}, true};
        return {std::unexpected(RefusalView::named("verification_failed")), false};
    }
    Held held;
    held.published_at = veskarn_core::time::parse_utc(view->published_at);
    // The pack is shared and const, so the copies of Held that current hands out share one parsed
    // pack, and a run keeps its pack alive even when a refresh replaces the held release.
    held.pack = std::make_shared<const pack::Pack>(std::move(*read));
    held.release = plan->release;
    held.expires = view->attestation_expiry;
    held.channel = channel;
    held.sources = std::make_shared<const std::vector<veskarn_core::sources::Source>>(plan->sources);
    return {std::optional<Held>(std::move(held)), false};
}

namespace {

void read_own(Core& core, verify::Channel channel) {
    auto list = veskarn_core::session::addons_load(*core.session, core.keys, channel);
    if (!list) {
        // Only a channel known to have no release empties the stored builds. After other errors,
        // or a list that does not parse, the earlier builds stay, and own drops them by itself if
        // they belong to another channel.
        if (list.error().code == "no_release_on_channel") core.releases.own_builds.set(OwnBuilds{{}, {}, channel});
        return;
    }
    auto all = builds::builds(list->document);
    if (!all) return;
    const bool admin = is_admin(core);
    OwnBuilds next{{}, {}, channel};
    for (auto& b : *all) {
        // The main add-on is taken only from builds not marked admin, the creator add-on only for
        // an admin user. Builds with other ids are dropped here, so later code can trust the list
        // to name just these two.
        const bool keep = (b.id == install::MAIN_ADDON.id && !b.admin) || (b.id == install::CREATOR_ADDON.id && admin);
        if (!keep) continue;
        (builds::fits(b, core.version) ? next.fitting : next.newer).push_back(std::move(b));
    }
    core.releases.own_builds.set(std::move(next));
}

}  // namespace

// Asks the catalog for the newest files. With a name in only, the user's selection is not looked
// at, just the name. Nullopt means the catalog gave no answer, while an empty table means there
// was nothing to ask, so callers must not treat the two alike.
std::optional<addons::ResolvedTable> resolutions(Core& core, const game::Game& g, const pack::Pack& p,
                                                 std::optional<std::string_view> only) {
    const auto list = choices(core, g);
    std::vector<std::uint64_t> ids;
    for (const auto& group : addons::groups(p)) {
        if (!group.project) continue;
        if (only ? group.name == *only : wanted(list, group)) ids.push_back(*group.project);
    }
    if (ids.empty()) return addons::ResolvedTable{};
    return veskarn_core::curseforge::resolve(*core.session, g.game_key, ids);
}

// Tells which catalog files the installed folders match. Only folders with a toc on disk, from
// groups that have a project, are looked at. Nullopt means it could not be told: asking was not
// allowed, the last failure is too recent, or the lookup gave no answer.
std::optional<std::vector<Match>> files_found(Core& core, const game::Game& g, const fs::path& folder,
                                              const pack::Pack& p, const addons::ResolvedTable& resolved,
                                              bool may_ask) {
    const fs::path dir = add_ons(folder);
    std::vector<std::string> names;
    for (const auto& group : groups_of(p, choices(core, g), resolved)) {
        if (!group.project) continue;
        for (const auto& name : group.folders)
            if (game::has_toc(dir, name)) names.push_back(name);
    }
    const std::int64_t now = core.now();
    std::optional<std::vector<Match>> result;
    auto known = core.addons->finder.with([&](addons::Finder& f) {
        // Folders that matched nothing earlier are forgotten only when asking is allowed. Without
        // that, a rescan that must stay local would lose a known answer and have no way to get it
        // back.
        if (may_ask) f.forget_unmatched(dir, names);
        return f.known_or_ask(dir, names);
    });
    if (auto* matches = std::get_if<std::vector<Match>>(&known)) {
        result = std::move(*matches);
    } else if (may_ask) {
        const auto last = core.addons->finder.with([](addons::Finder& f) { return f.last_failed(); });
        // At least 30 seconds must pass after a failed lookup. With a failure at 1,000,000 ms, a
        // call at 1,029,999 gives 29,999 and does not ask, while one at 1,030,000 does.
        if (!last || now - *last > 29'999) {
            veskarn_core::curseforge::Catalog catalog(core.session, std::string(g.game_key));
            const auto& ask = std::get<addons::Ask>(known);
            // The lookup runs between two separate holds of the finder's lock, so a slow network
            // does not block other users of the finder. The ask goes back with the reply so that
            // answer can pair the two.
            auto reply = catalog.lookup(ask.fingerprints);
            result = core.addons->finder.with(
                [&](addons::Finder& f) { return f.answer(dir, ask, std::move(reply), now); });
        }
    }
    if (const auto data = core.data_folder())
        core.addons->finder.with([&](addons::Finder& f) { f.keep(*data); });
    return result;
}

bool is_admin(Core& core) {
    const auto snap = core.session->snapshot();
    return snap.role && *snap.role == 2;
}

// ---------------------------------------------------------------------------------------------
// Release facts

bool refresh_due(Core& core) {
    // A rescan that could not identify the files without the network sets recheck, which makes a
    // refresh due at once, whatever the time stored in refresh.
    if (core.addons->recheck.get()) return true;
    const Refresh r = core.releases.refresh.get();
    // A refresh made for another channel, or none yet, says nothing about the channel now
    // followed, so its due time is not used.
    if (!r.channel || *r.channel != followed(core)) return true;
    return core.now() >= r.due;
}

// A copy of the held release with the fitting own builds filled in, or nullopt when the held one
// belongs to another channel. The builds are stored apart from the release and joined only here,
// so code that reads releases.held directly finds them empty.
std::optional<Held> current(Core& core) {
    const auto channel = followed(core);
    const OwnBuilds mine = own(core);
    return core.releases.held.with([&](std::optional<Held>& h) -> std::optional<Held> {
        if (!h || h->channel != channel) return std::nullopt;
        Held copy = *h;
        copy.builds = mine.fitting;
        return copy;
    });
}

bool needs_update(Core& core) {
    const auto a = core.releases.app_update_for.get();
    return a && *a == followed(core);
}

// Gives the held release until the refresh is due, otherwise reads everything anew in a fixed
// order: own builds, release, catalog files, installed files, managers. The installed files come
// after resolve because the groups to look at include the required add-ons, which are worked out
// from the resolved table.
Refusable<std::optional<Held>> release(Core& core, bool force) {
    const game::Game& g = selected(core);
    const auto channel = followed(core);
    const std::int64_t now = core.now();
    {
        const Refresh r = core.releases.refresh.get();
        if (r.channel && *r.channel == channel && !force && now < r.due) {
            auto held = current(core);
            if (!held) {
                // The stored refusal answers only when nothing is held for the channel. This
                // repeats the reason of a failed read during its waiting time, so the caller does
                // not see a plain "no release" instead.
                if (auto refusal = core.releases.last_refusal.get()) return std::unexpected(RefusalView::of(*refusal));
            }
            return held;
        }
    }
    // Outcomes that sent the user to a manual install because the add-on was "paused" are dropped
    // at each real refresh, so that such an add-on gets a new try. Manual outcomes with other
    // reasons stay.
    core.addons->outcomes.with([](addons::OutcomeTable& t) {
        std::erase_if(t, [](const auto& e) {
            return e.second.kind == addons::Outcome::Kind::ManualOnly && e.second.manual &&
                   e.second.manual->reason == "paused";
        });
    });
    read_own(core, channel);
    auto [read, update] = read_release(core, g.game_key, channel);
    // The user may have picked another game while the release was read. Nothing of the old game's
    // answer is stored then, and the refresh time stays as it was.
    if (selected(core).id != g.id) return current(core);
    // Set before the result is looked at, so a failure also waits its turn: a failed read at
    // 1,000,000 ms is next due at 1,060,000.
    core.releases.refresh.set(Refresh{channel, now + (read ? kRefreshMs : kRetryMs)});
    if (!read) {
        // The refusal table's rows are static, so the view's texts outlive this call.
        core.releases.last_refusal.set(session::Refusal{read.error().code, read.error().message});
        return std::unexpected(read.error());
    }
    core.releases.last_refusal.set(std::nullopt);
    core.releases.refreshed_at.set(now);
    core.releases.held.set(*read);
    core.releases.app_update_for.set(update ? std::optional(channel) : std::nullopt);
    if (update) updates::check_now(core);
    bool resolved = true;
    if (*read) {
        resolved = resolve(core, g, *(*read)->pack, std::nullopt);
        read_installed_files(core, g, *(*read)->pack, true);
    }
    found_managers(core, true);
    core.addons->unchecked.set(!resolved);
    // The release was read, but some newest files are unknown. The longer due time set above is
    // cut to the short one, so the catalog is asked again soon.
    if (!resolved) core.releases.refresh.set(Refresh{channel, now + kRetryMs});
    return current(core);
}

// Merges the answer into the table instead of replacing it, so resolving one add-on keeps the
// others. If the game changed meanwhile the answer is dropped, yet the result is still true,
// because it tells only whether the catalog answered.
bool resolve(Core& core, const game::Game& g, const pack::Pack& p, std::optional<std::string_view> only) {
    auto answer = resolutions(core, g, p, only);
    if (answer && selected(core).id == g.id) {
        core.addons->resolved.with([&](addons::ResolvedTable& t) {
            for (auto& [id, r] : *answer) t.insert_or_assign(id, r);
        });
    }
    return answer.has_value();
}

// True when a wanted group of the pack has no entry in the resolved table. Required add-ons from
// outside the pack are not checked. remove_dropped relies on this and removes nothing while it is
// true, since the set of needed add-ons may then be incomplete.
bool unresolved(Core& core, const game::Game& g, const pack::Pack& p) {
    const auto list = choices(core, g);
    const auto table = core.addons->resolved.get();
    for (const auto& group : addons::groups(p))
        if (group.project && wanted(list, group) && !table.contains(*group.project)) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Own add-on builds

OwnBuilds own(Core& core) {
    // Builds read for another channel are answered as none, so a channel switch does not offer the
    // old channel's builds before the next refresh.
    const auto channel = followed(core);
    OwnBuilds copy = core.releases.own_builds.get();
    if (!copy.channel || *copy.channel != channel) return OwnBuilds{};
    return copy;
}

OwnResult own_state(Core& core, const fs::path& folder, const install::OwnAddOn& descriptor,
                    std::span<const builds::Build> list) {
    VESKARN_TRY(present, install::present(folder, descriptor, *core.policy));
    const auto build = builds::of(list, descriptor);
    // Version 0 without an environment stands for "no build on the channel" in the comparison
    // below.
    const std::uint64_t version = build ? static_cast<std::uint64_t>(build->build) : 0;
    const auto environment = build ? std::optional<std::string_view>(build->environment) : std::nullopt;
    OwnState s;
    s.code = install::state(*present, version, environment);
    if (*present) s.version = (*present)->version;
    return s;
}

RefusalView install_refusal(const install::InstallError& error) {
    using K = install::InstallError::Kind;
    switch (error.kind) {
        case K::NotOurs: return RefusalView::named("not_ours");
        case K::AddOnsMissing: return RefusalView::named("addons_missing");
        case K::Path:
            // A path error caused by a link gets its own text; the others are told as a folder
            // that is not ours.
            if (error.cause() == install::Cause::link) return RefusalView::named("folder_link");
            return RefusalView::named("not_ours");
        case K::Io:
        // A failed roll-back is reported by the cause of the write failure, in the same words as a
        // plain write error.
        case K::NotRestored:
            switch (error.failure.cause) {
                case install::Cause::in_use: return RefusalView::named("write_in_use");
                case install::Cause::denied: return RefusalView::named("write_denied");
                case install::Cause::disk_full: return RefusalView::named("disk_full");
                case install::Cause::read_only: return RefusalView::named("read_only");
                case install::Cause::missing: return RefusalView::named("addons_missing");
                case install::Cause::link: return RefusalView::named("folder_link");
                default: return RefusalView::named("write_failed");
            }
        default: return RefusalView::named("write_failed");
    }
}

// Same as the overload above, but for a denied write it looks up which folder of the game refused
// and changes the message to name it. The code stays "write_denied", so callers can go on
// comparing it. If the folder cannot be told, the general message stays.
RefusalView install_refusal(const install::InstallError& error, const fs::path& game) {
    RefusalView r = install_refusal(error);
    if (r.code != "write_denied") return r;
    const auto words = veskarn_core::session::system_words(veskarn_core::session::built_platform);
    switch (install::refusing(game, error.failed()).value_or(install::Place::add_on)) {
        case install::Place::work_folder: r.message = words.work_folder_denied; break;
        case install::Place::add_ons: r.message = words.add_ons_denied; break;
        case install::Place::add_on: break;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// The add-on selection and groups

std::vector<settings::Choice> choices(Core& core, const game::Game& g) {
    const auto data = core.data_folder();
    if (!data) return {};
    auto list = settings::addon_choices(*data, g.id);
    // Without a selection under the game's id, the one stored under its game_key is used. Since
    // choose saves under the id, the first change carries that list over to the id.
    if (list.empty() && g.game_key != g.id) list = settings::addon_choices(*data, g.game_key);
    return list;
}

bool wanted(const std::vector<settings::Choice>& list, std::string_view name) {
    return settings::choice(list, name).first;
}

// A group is wanted only if its name and all of its folders are. With folders A and B where just B
// is turned off, the whole group counts as unwanted.
bool wanted(const std::vector<settings::Choice>& list, const addons::Group& group) {
    return wanted(list, group.name) &&
           std::all_of(group.folders.begin(), group.folders.end(), [&](const auto& f) { return wanted(list, f); });
}

std::optional<RefusalView> choose(Core& core, const game::Game& g, const pack::Pack& p, const addons::Group& group,
                                  bool want) {
    const auto data = core.data_folder();
    if (!data) return RefusalView::named("settings_failed");
    auto list = choices(core, g);
    std::vector<std::string> all;
    for (const auto& a : p.addons) all.insert(all.end(), a.folders.begin(), a.folders.end());
    for (const auto& name : group.folders) list = settings::with_choice(list, all, name, want);
    // If the selection cannot be saved, the function stops before touching unremoved, so a failed
    // uninstall is still shown.
    if (!settings::remember_addon_choices(*data, g.id, list)) return RefusalView::named("settings_failed");
    // The user's newer word for the add-on: an uninstall that failed on it no longer stands.
    core.addons->unremoved.with([&](Unremoved& u) { u.erase(group.name); });
    return std::nullopt;
}

// The pack's own groups come first, then the add-ons that the wanted ones require according to the
// resolved table. With nothing resolved yet the required part may be incomplete, so callers that
// remove add-ons check unresolved first.
std::vector<addons::Group> groups_of(const pack::Pack& p, const std::vector<settings::Choice>& list,
                                     const addons::ResolvedTable& resolved) {
    auto groups = addons::groups(p);
    const auto required =
        addons::required(groups, [&](const addons::Group& g) { return wanted(list, g); }, resolved);
    for (const auto& r : required) groups.push_back(r.group);
    return groups;
}

std::optional<addons::Group> group_of(Core& core, const game::Game& g, const pack::Pack& p, std::string_view name) {
    const auto list = choices(core, g);
    // The selection is read from disk before the lock on the resolved table is taken, and
    // groups_of works on the table under the lock, without a copy of it.
    auto groups = core.addons->resolved.with([&](addons::ResolvedTable& t) { return groups_of(p, list, t); });
    for (auto& group : groups)
        if (group.name == name) return std::move(group);
    return std::nullopt;
}

fs::path add_ons(const fs::path& folder) { return folder / "Interface" / "AddOns"; }

// Add-ons the pack has retired that are still on disk and that the user may be offered to
// uninstall. One is left out when it has no folders, when none of them has a toc, when the user
// turned one of them off, or when the install record or a present group still covers it.
std::vector<addons::Group> retired_groups(const pack::Pack& p, const fs::path& folder,
                                          const std::vector<settings::Choice>& list,
                                          std::span<const addons::Owned> record,
                                          std::span<const addons::Group> groups) {
    using addons::detail::same_ci;
    const fs::path dir = add_ons(folder);
    std::vector<addons::Group> out;
    for (const auto& a : p.retired) {
        if (a.folders.empty()) continue;
        if (std::none_of(a.folders.begin(), a.folders.end(), [&](const auto& f) { return game::has_toc(dir, f); }))
            continue;
        if (!std::all_of(a.folders.begin(), a.folders.end(), [&](const auto& f) { return wanted(list, f); })) continue;
        const std::optional<std::uint64_t> project =
            a.project ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*a.project)) : std::nullopt;
        // One shared folder is enough, even with different project ids. A retired add-on with
        // project 12 and folder X is not offered while a group with project 40 also lists X, as
        // uninstalling the first would take away the second's folder.
        auto shares = [&](std::optional<std::uint64_t> other, std::span<const std::string> names) {
            if (project && other && *project == *other) return true;
            for (const auto& f : a.folders)
                if (addons::detail::listed_ci(names, f)) return true;
            return false;
        };
        if (std::any_of(record.begin(), record.end(), [&](const auto& r) {
                return shares(std::optional<std::uint64_t>(r.project), r.folders);
            }))
            continue;
        if (std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return shares(g.project, g.folders); }))
            continue;
        // The "retired:" prefix keeps these names apart from the pack's groups; uninstall_one
        // looks for it to decide which list to search.
        out.push_back(addons::Group{project, "retired:" + a.id, a.folders});
    }
    (void)same_ci;
    return out;
}

std::vector<addons::Group> offered_retired(Core& core, const game::Game& g, const fs::path& folder,
                                           const pack::Pack& p) {
    const auto list = choices(core, g);
    const auto record = addons::record(folder);
    return core.addons->resolved.with([&](addons::ResolvedTable& t) {
        const auto groups = groups_of(p, list, t);
        return retired_groups(p, folder, list, record, groups);
    });
}

// ---------------------------------------------------------------------------------------------
// Add-on files installed outside the program

void read_installed_files(Core& core, const game::Game& g, const pack::Pack& p, bool may_ask) {
    const auto folder = game_folder(core, g);
    if (!folder) return;
    const auto resolved = core.addons->resolved.get();
    auto result = files_found(core, g, *folder, p, resolved, may_ask);
    // Finding the files may have taken a network call, so the selection is checked again before
    // anything is stored for the game.
    if (selected(core).id != g.id) return;
    // Set only when a local look could not tell; a failed try with asking allowed clears it, so it
    // does not make each later check due at once.
    core.addons->recheck.set(!result && !may_ask);
    // Without an answer the earlier table stays, rather than showing the installed files as gone.
    if (!result) return;
    addons::FoundTable found;
    for (const auto& m : *result) found[m.project] = m.file;
    core.addons->found_files.set(std::move(found));
}

void rescan_installed(Core& core) {
    const auto held = core.releases.held.get();
    // May not ask the catalog, so it is a local look only; what it cannot tell is left to the next
    // refresh through recheck.
    if (held) read_installed_files(core, selected(core), *held->pack, false);
}

// ---------------------------------------------------------------------------------------------
// Who updates an add-on

std::vector<managers::Found> found_managers(Core& core, bool refresh) {
    return core.addons->managers.with([&](std::optional<std::vector<managers::Found>>& list) {
        // The list is read once and kept until a refresh asks for it anew. Where the platform
        // gives no programs source, the entries are empty and managers::found decides from those
        // alone.
        if (refresh || !list) {
            std::vector<managers::UninstallEntry> entries;
            if (core.programs) entries = core.programs->uninstall_entries();
            list = managers::found(entries);
        }
        return *list;
    });
}

Updaters Updaters::read(Core& core, const game::Game& g) {
    Updaters u;
    u.found = found_managers(core, false);
    if (const auto data = core.data_folder()) {
        u.choice = settings::addon_updates(*data);
        u.picks = settings::addon_picks(*data, g.id);
    }
    return u;
}

std::vector<managers::Manager> Updaters::able(const fs::path& folder, const addons::Group& group) const {
    veskarn_core::fsx::Look look(add_ons(folder));
    return able(look, group);
}

// The installed managers that could update this group, in the order found. A group without a toc
// on disk has none, since there is nothing yet for a manager to update.
std::vector<managers::Manager> Updaters::able(veskarn_core::fsx::Look& dir, const addons::Group& group) const {
    std::vector<managers::Manager> out;
    if (std::none_of(group.folders.begin(), group.folders.end(), [&](const auto& f) { return game::has_toc(dir, f); }))
        return out;
    for (const auto& f : found) {
        bool can = false;
        switch (f.manager) {
            case managers::Manager::CurseForge:
            // These two need the group's project id, WowUp needs a Wago project in the toc of at
            // least one folder, and Wago is never taken as able.
            case managers::Manager::WowUpCf: can = group.project.has_value(); break;
            case managers::Manager::WowUp:
                can = std::any_of(group.folders.begin(), group.folders.end(),
                                  [&](const auto& name) { return game::wago_project(dir, name); });
                break;
            case managers::Manager::Wago: can = false; break;
        }
        if (can) out.push_back(f.manager);
    }
    return out;
}

std::optional<managers::Manager> Updaters::of(const fs::path& folder, const addons::Group& group) const {
    veskarn_core::fsx::Look look(add_ons(folder));
    return of(look, group);
}

// A pick for this add-on goes before the general choice, and there is no way back: with CurseForge
// as the choice and WowUp picked for a group without a Wago project, the answer is nullopt, not
// CurseForge. install_addons leaves a group alone when this names a manager, unless it is to take
// over.
std::optional<managers::Manager> Updaters::of(veskarn_core::fsx::Look& dir, const addons::Group& group) const {
    std::optional<managers::Manager> who = choice;
    for (const auto& p : picks) {
        if (p.name == group.name) {
            who = p.manager;
            break;
        }
    }
    if (!who) return std::nullopt;
    const auto can = able(dir, group);
    if (std::find(can.begin(), can.end(), *who) == can.end()) return std::nullopt;
    return who;
}

void UpdaterView::write(Writer& w) const {
    const bool confirmed = manager != managers::Manager::Wago;
    const std::string_view site =
        (manager == managers::Manager::Wago || manager == managers::Manager::WowUp) ? "Wago" : "CurseForge";
    w.begin_object()
        .field("id", managers::id_of(manager))
        .field("name", managers::display_name(manager))
        .field("site", site)
        .field("confirmed", confirmed)
        .end_object();
}

// ---------------------------------------------------------------------------------------------
// The notice for a running game

void record_notice(Core& core, std::string_view word) {
    core.addons->notice.with([&](std::optional<std::string_view>& n) {
        // A restart covers a reload, so once noted it is not lowered by a later, smaller change.
        if (n && *n == "restart") return;
        // Literals are stored instead of the given word, because the cell keeps only a view and
        // the caller's text may be gone by the time it is read.
        n = word == "restart" ? std::string_view("restart") : std::string_view("reload");
    });
}

}  // namespace veskarn_ui::commands
