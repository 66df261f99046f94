// The install facts of the selected game and the install view made from them. The facts read
// only what is already known (the memories, the game folder, settings.json, the session), so
// every install command can answer them cheaply.

#include "install_facts.hpp"

#include "fsx.hpp"
#include "game.hpp"
#include "pack.hpp"
#include "time.hpp"
#include "try.hpp"
#include "versions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace veskarn_ui::commands {

namespace addons = veskarn_core::addons;
namespace builds = veskarn_core::builds;
namespace game = veskarn_core::game;
namespace install = veskarn_core::install;
namespace managers = veskarn_core::managers;
namespace pack = veskarn_core::pack;
namespace settings = veskarn_core::settings;

namespace {

bool is_code(const std::optional<OwnResult>& own) { return own && own->has_value(); }

std::optional<std::string> version_of(veskarn_core::fsx::Look& look, const addons::Group& group) {
    if (group.folders.empty()) return std::nullopt;
    if (auto have = game::addon_version(look, group.folders.front()))
        return addons::version_text(*have, group.folders);
    return std::nullopt;
}

// The pack's add-ons, profiles and groups found by name and folder, made once for all the rows
// of a view: each answer is the one a pass over them in pack order finds first, in one lookup, so
// a large pack costs the rows no pass over the pack each. It refers to the pack and the groups.
struct PackIndex {
    PackIndex(const pack::Pack& pack, std::span<const addons::Group> groups) : owners(pack) {
        for (const pack::AddOn& a : pack.addons)
            if (a.title) titles.try_emplace(a.id, &*a.title);
        for (std::size_t i = 0; i < pack.profiles.size(); ++i) {
            const pack::Profile& p = pack.profiles[i];
            profiled.insert(p.folder);
            if (p.made_with) made_with.try_emplace(p.folder, i);
        }
        for (const addons::Group& g : groups) named.try_emplace(g.name, &g);
    }
    // The title of the first add-on of that id that has one.
    const std::string* title(std::string_view id) const {
        const auto it = titles.find(id);
        return it == titles.end() ? nullptr : it->second;
    }
    // The first group of that name.
    const addons::Group* group(std::string_view name) const {
        const auto it = named.find(name);
        return it == named.end() ? nullptr : it->second;
    }
    // The place in the pack of the first profile made with a known version whose folder is one of
    // these.
    std::optional<std::size_t> made_with_profile(std::span<const std::string> folders) const {
        std::optional<std::size_t> first;
        for (const std::string& f : folders)
            if (const auto it = made_with.find(f); it != made_with.end() && (!first || it->second < *first))
                first = it->second;
        return first;
    }

    pack::FolderOwners owners;
    std::unordered_map<std::string_view, const std::string*> titles;
    std::unordered_set<std::string_view> profiled;  // the folders some profile is of
    std::unordered_map<std::string_view, std::size_t> made_with;
    std::unordered_map<std::string_view, const addons::Group*> named;
};

// The copies install_facts takes of the memories, for the rows, and its one look at the AddOns
// folder.
struct Copies {
    const pack::Pack& pack;
    const PackIndex& index;
    const fs::path& folder;
    veskarn_core::fsx::Look& look;
    const std::vector<addons::Owned>& record;
    const addons::Records& indexed;  // the same, found by project and folder
    const addons::OutcomeTable& outcomes;
    const addons::ResolvedTable& resolved;
    const addons::FoundTable& found;
    const Updaters& updaters;
    // The groups a running install has yet to put in place, with their status when it began:
    // the disk may change under the reading, the run's record not yet.
    const std::map<std::string_view, addons::Status>& to_come;
    const Unremoved& unremoved;
};

// What stands where the group's folders go, for a row the install leaves alone of which the game
// loads no folder under its own name (see AddonView): asked as the install asks it, of every
// folder the newest file brings. A link at one of their names, else a folder named as one of
// them in other letter case, else another add-on's folder (holding its own toc), else whatever
// else is there.
std::optional<std::string_view> standing(const Copies& c, const addons::Group& group) {
    std::vector<std::string> wanted = group.folders;
    std::vector<std::string> names;
    if (const auto target = addons::target(group, c.resolved)) {
        wanted.clear();
        for (const addons::Module& m : target->folders) wanted.push_back(m.name);
        const addons::Owned* record = group.project ? c.indexed.first_of(*group.project) : nullptr;
        names = addons::standing_for(c.look, *target, record).others;
    } else {
        names = addons::in_the_way(c.look, wanted, {});
    }
    bool twin = false, addon = false;
    for (const std::string& name : names) {
        struct stat st {};
        if (::lstat((c.look.root() / name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "link";
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) twin = true;
        else if (game::has_toc(c.look, name)) addon = true;
    }
    if (twin) return "twin";
    if (addon) return "addon";
    if (!names.empty()) return "other";
    return std::nullopt;
}

AddonView row_of(const Copies& c, const addons::Group& group, bool want, bool is_new) {
    AddonView row;
    const auto target = addons::target(group, c.resolved);
    auto manual = addons::resolved_manual(group, c.resolved);
    if (!manual && target) {
        if (auto it = c.outcomes.find({target->project, target->file});
            it != c.outcomes.end() && it->second.kind == addons::Outcome::Kind::ManualOnly && it->second.manual)
            manual = it->second.manual;
    }
    row.key = group.name;
    if (const std::string* title = c.index.title(group.name)) row.name = *title;
    else if (auto t = game::addon_title(c.look, group.name)) row.name = *t;
    else row.name = group.name;
    const auto coming = c.to_come.find(group.name);
    auto code = coming != c.to_come.end() ? coming->second
                                          : addons::status(group, want, c.look, c.indexed, c.outcomes, c.resolved);
    const auto who = want ? c.updaters.of(c.look, group) : std::nullopt;
    if (who) code = addons::Status::InstalledOutside;
    code = addons::compared(code, group, c.resolved, c.found);
    row.status = addons::word(code);
    if (who) row.updated_by = std::string(managers::display_name(*who));
    if (want)
        for (const auto m : c.updaters.able(c.look, group)) row.able.emplace_back(managers::id_of(m));
    row.installed_version = version_of(c.look, group);
    if (!row.installed_version && group.project) {
        if (const addons::Owned* r = c.indexed.first_versioned(*group.project))
            row.installed_version = addons::version_text(*r->version, group.folders);
    }
    if (target && target->version) row.latest_version = addons::version_text(*target->version, group.folders);
    row.beta = target && target->beta;
    row.on_disk = std::any_of(group.folders.begin(), group.folders.end(),
                              [&](const auto& f) { return game::has_toc(c.look, f); });
    if (!row.on_disk && (code == addons::Status::InstalledSeparately || code == addons::Status::ChangedLocally))
        row.stands = standing(c, group);
    row.has_page = group.project.has_value();
    if (auto u = addons::unwritten_of(group, c.outcomes, c.resolved)) row.failure = FailureView{u->first, u->second};
    // An uninstall of it failed and it is still there: the row is not what the user asked for.
    if (const auto it = c.unremoved.find(group.name); want && row.on_disk && it != c.unremoved.end()) {
        row.status = "couldnt_uninstall";
        row.failure = FailureView{it->second.failure, it->second.kept};
    }
    row.manual = manual.has_value() || !group.project;
    row.distribution_off = manual && manual->reason == "distribution_off";
    row.profile = std::any_of(group.folders.begin(), group.folders.end(),
                              [&](const std::string& f) { return c.index.profiled.contains(f); });
    row.interface = std::any_of(group.folders.begin(), group.folders.end(), [&](const auto& f) {
        const auto* a = c.index.owners.of(f);
        return a && a->interface;
    });
    row.selected = want;
    row.is_new = is_new;
    return row;
}

PackView pack_view_of(const Copies& c, std::span<const addons::Group> groups, const std::vector<settings::Choice>& list,
                      const std::vector<addons::Required>& required) {
    PackView view;
    view.id = c.pack.id;
    view.saved_at = veskarn_core::time::parse_utc(c.pack.created_at);
    std::unordered_set<std::string_view> listed;
    for (const auto& ch : list) listed.insert(ch.name);
    // Each key's first row so far.
    std::unordered_map<std::string, std::size_t> rows;
    auto add = [&](AddonView row) {
        rows.try_emplace(row.key, view.addons.size());
        view.addons.push_back(std::move(row));
    };
    for (const auto& group : groups) {
        const bool want = wanted(list, group);
        const bool is_new =
            !list.empty() && std::any_of(group.folders.begin(), group.folders.end(),
                                         [&](const std::string& f) { return !listed.contains(f); });
        add(row_of(c, group, want, is_new));
    }
    for (const auto& r : required) {
        AddonView row = row_of(c, r.group, true, false);
        for (const auto& name : r.needed_by) {
            const auto it = rows.find(name);
            row.needed_by.push_back(it != rows.end() ? view.addons[it->second].name : name);
        }
        add(std::move(row));
    }
    return view;
}

// The drive letter of a Windows path ("C:"), also in its verbatim form.
std::optional<std::string> drive_of(const fs::path& folder) {
    std::string text = folder.string();
    if (text.starts_with("\\\\?\\")) text = text.substr(4);
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
        return std::string(1, text[0]) + ":";
    return std::nullopt;
}

// How long a left journal whose finishing failed waits before a view tries it again, unless it
// changes meanwhile; an install run tries it whenever it starts.
constexpr std::int64_t left_journal_retry_ms = 60'000;

std::array<std::int64_t, 5> journal_stamp(const struct stat& st) {
    return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// A change of the folder that a stopped process, or a record that could not be written, left
// journalled is finished before the folder is read: its folders in place would read as installed
// outside, or its record as still matching, until an install took it up. Taking the folder's
// lock finishes it. Only tried: a change at work (this thread's, another thread's, another
// process's) owns its journal; and a finishing that failed is tried again only once the journal
// changed or a while later, not at every read. True when a journal stays that no change of this
// process works on.
bool journal_left(Core& core, const fs::path& folder) {
    const fs::path journal = install::journal_path(folder);
    struct stat st {};
    if (::lstat(journal.c_str(), &st) != 0) return false;
    if (WorkLock::held_here()) return false;
    const std::int64_t now = core.now();
    const bool waiting = core.addons->left_journal.with([&](std::optional<LeftJournal>& left) {
        return left && left->folder == folder && left->stamp == journal_stamp(st) && now < left->retry_at;
    });
    if (waiting) return true;
    const auto work = core.addons->work.try_take();
    if (!work) return false;
    const bool taken = install::GameLock::take(folder, *core.policy, std::chrono::milliseconds(0)).has_value();
    if (::lstat(journal.c_str(), &st) != 0) {
        core.addons->left_journal.set(std::nullopt);
        return false;
    }
    // Held here, its recovery ran and failed.
    if (taken) core.addons->left_journal.set(LeftJournal{folder, journal_stamp(st), now + left_journal_retry_ms});
    return true;
}

// Why the game's work folder is refused (another user's, a link, one that could not be closed or
// what others wrote in it not set aside, or "in_use" while another holder of the game folder's
// lock is closing it), nothing when it is usable or not made yet. Finding it left open, the read
// closes it under the game folder's lock, taken for that alone: the one write a view makes here. Whatever the
// refusal, the record and the journal in it are not read: the rows could not tell what this
// program installed, and say so rather than read as if there were none. The next read looks again.
std::optional<install::Cause> work_folder_refused(const Core& core, const fs::path& folder) {
    auto root = veskarn_core::fsx::Dir::open(folder);
    if (!root) return std::nullopt;
    auto work = install::work_dir(*root, core.policy.get(), false);
    if (work || work.error().code == ENOENT) return std::nullopt;
    return install::from_fsx(work.error()).cause();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The facts

InstallFacts install_facts(Core& core) {
    const game::Game& g = selected(core);
    InstallFacts f;
    f.game = g.id;
    const auto folder = game_folder(core, g);
    if (!folder) return f;
    f.found = true;
    f.unfinished = journal_left(core, *folder);
    f.work_folder = work_folder_refused(core, *folder);
    const auto held = current(core);
    if (!held) {
        const OwnBuilds mine = own(core);
        if (is_admin(core) && builds::of(mine.fitting, install::MAIN_ADDON) &&
            builds::of(mine.fitting, install::CREATOR_ADDON)) {
            const auto main = own_state(core, *folder, install::MAIN_ADDON, mine.fitting);
            const auto tools = own_state(core, *folder, install::CREATOR_ADDON, mine.fitting);
            if (main && tools) {
                using S = install::OwnState;
                if (main->code == S::NotInstalled || tools->code == S::NotInstalled) f.tools = "install";
                else if (main->code == S::ToInstall || tools->code == S::ToInstall) f.tools = "update";
                else f.tools = "up_to_date";
            }
        }
        f.update_needed = needs_update(core);
        return f;
    }
    const pack::Pack& p = *held->pack;
    OwnResult mine = own_state(core, *folder, install::MAIN_ADDON, held->builds);
    if (const auto tools_build = builds::of(held->builds, install::CREATOR_ADDON); mine && is_admin(core) && tools_build) {
        const auto tools = own_state(core, *folder, install::CREATOR_ADDON, held->builds);
        f.tools_build = static_cast<std::uint64_t>(tools_build->build);
        if (tools && tools->version && *tools->version != 0) f.tools_version = tools->version;
        using S = install::OwnState;
        if (tools && (mine->code == S::Current || mine->code == S::Newer) &&
            (tools->code == S::NotInstalled || tools->code == S::ToInstall))
            mine->code = S::ToInstall;
    }
    const auto lua = p.lua_file();
    const auto main_build = builds::of(held->builds, install::MAIN_ADDON);
    if (main_build && mine && mine->code != install::OwnState::NotInstalled) {
        const auto present = install::present(*folder, install::MAIN_ADDON, *core.policy);
        if (!present || !*present || !lua) f.new_setup = true;
        else if (!(*present)->holds(*lua, *core.policy)) f.new_setup = true;
        else f.new_setup = !install::data_current(*folder, *lua, *core.policy);
    }
    if (main_build) f.veskarn_build = static_cast<std::uint64_t>(main_build->build);
    const OwnBuilds builds_now = own(core);
    if (mine && mine->version) {
        f.needs_app = std::any_of(builds_now.newer.begin(), builds_now.newer.end(), [&](const builds::Build& b) {
            return b.id != install::MAIN_ADDON.id || static_cast<std::uint64_t>(b.build) > *mine->version;
        });
    } else {
        f.needs_app = !builds_now.newer.empty();
    }
    // While a run of this game works, its record in memory is the true one; taken first, so that
    // the outcomes of the groups it counts done are there too, and so that whatever the folder
    // shows of a group the run has put in place since, the run's record counts yet to come.
    std::uint64_t begun = 0;
    auto run = core.addons->run.with([&](Runs& r) -> std::optional<RunRecord> {
        begun = r.begun;
        if (r.now && r.now->game == g.id && r.now->folder == *folder) return r.now;
        return std::nullopt;
    });
    const auto record = run ? std::move(run->record) : addons::record(*folder);
    std::map<std::string_view, addons::Status> to_come;
    if (run)
        for (std::size_t i = run->done; i < run->groups.size(); ++i)
            to_come.emplace(run->groups[i].first, run->groups[i].second);
    const auto outcomes = core.addons->outcomes.get();
    const auto resolved = core.addons->resolved.get();
    const auto found = core.addons->found_files.get();
    const Updaters updaters = Updaters::read(core, g);
    const auto progress = core.addons->progress.get();
    const auto unremoved = core.addons->unremoved.get();

    const auto list = choices(core, g);
    const auto groups = addons::groups(p);
    const auto required =
        addons::required(groups, [&](const addons::Group& gr) { return wanted(list, gr); }, resolved);
    veskarn_core::fsx::Look look(add_ons(*folder));
    {
        // The rows ask for the toc files of every group's folders and compare every recorded
        // add-on with the disk: read all of it at once, shared with the helper threads.
        std::vector<std::string> folders;
        std::vector<std::string> trees;
        for (const auto& r : record) trees.insert(trees.end(), r.folders.begin(), r.folders.end());
        auto add = [&](const addons::Group& gr) {
            folders.push_back(gr.name);
            folders.insert(folders.end(), gr.folders.begin(), gr.folders.end());
        };
        for (const auto& gr : groups) add(gr);
        for (const auto& r : required) add(r.group);
        look.prefetch(folders, trees);
    }
    const addons::Records indexed(record);
    const PackIndex index(p, groups);
    const Copies copies{p, index, *folder, look, record, indexed, outcomes, resolved, found, updaters, to_come, unremoved};
    PackView view = pack_view_of(copies, groups, list, required);
    // An add-on the signed release fetches from GitHub has no project page; its repository is
    // what install_open_page opens for it.
    if (held->sources) {
        std::unordered_map<std::string_view, const veskarn_core::sources::GitHub*> downloads;
        for (const auto& source : *held->sources)
            if (const auto* download = source.github()) downloads.try_emplace(download->id, download);
        for (auto& row : view.addons) {
            if (row.has_page) continue;
            const auto it = downloads.find(row.key);
            row.has_repository =
                it != downloads.end() && veskarn_core::sources::repository_page(*it->second).has_value();
        }
    }
    // What groups_of would answer: the pack's groups, then those they require.
    auto all = groups;
    for (const auto& r : required) all.push_back(r.group);
    if (!unresolved(core, g, p)) {
        for (const auto& d : addons::dropped(all, record)) {
            if (std::any_of(d.folders.begin(), d.folders.end(), [&](const auto& n) { return !wanted(list, n); }))
                continue;
            AddonView row;
            row.key = "removed:" + std::to_string(d.project);
            row.name = d.folders.empty() ? std::to_string(d.project) : game::addon_name(look, d.folders.front());
            row.status = "will_remove";
            if (d.version) row.installed_version = addons::version_text(*d.version, d.folders);
            row.selected = true;
            view.addons.push_back(std::move(row));
        }
    }
    for (const auto& r : retired_groups(p, *folder, list, record, all)) {
        AddonView row;
        row.key = r.name;
        const std::string id = r.name.substr(8);
        const auto it = std::find_if(p.retired.begin(), p.retired.end(),
                                     [&](const pack::AddOn& a) { return a.id == id && a.title; });
        if (it != p.retired.end()) row.name = *it->title;
        else if (auto t = game::addon_title(look, r.folders.front())) row.name = *t;
        else row.name = r.folders.front();
        row.status = "retired";
        row.installed_version = version_of(look, r);
        row.selected = true;
        row.on_disk = true;
        view.addons.push_back(std::move(row));
    }
    for (auto& row : view.addons) {
        const addons::Group* group = index.group(row.key);
        if (!group) continue;
        const auto made_with = index.made_with_profile(group->folders);
        if (!made_with) continue;
        const pack::Profile* profile = &p.profiles[*made_with];
        const auto have = game::addon_version(look, profile->folder);
        if (!have || have->empty()) continue;
        row.profile_warning = veskarn_core::versions::warning(
            row.name, *have, *profile->made_with,
            row.updated_by ? std::optional<std::string_view>(*row.updated_by) : std::nullopt);
    }
    if (progress) {
        for (auto& row : view.addons)
            if (row.key == progress->key) row.status = progress->updating ? "updating" : "installing";
    }
    // A run that began after the look for one may have changed the folder since the record was
    // read from it: the two no longer go together. Read again, with the run's record.
    if (!run && core.addons->run.with([](Runs& r) { return r.begun; }) != begun) return install_facts(core);
    f.pack = std::move(view);
    f.own = std::move(mine);
    for (const auto& m : updaters.found) f.updaters.push_back(UpdaterView{m.manager});
    if (updaters.choice &&
        std::any_of(updaters.found.begin(), updaters.found.end(), [&](const auto& m) { return m.manager == *updaters.choice; }))
        f.updater = UpdaterView{*updaters.choice};
    if (is_code(f.own) && (*f.own)->version && *(*f.own)->version != 0) f.veskarn_version = (*f.own)->version;
    f.installed_at = game::installed_at(*folder);
    f.release = ReleaseView{held->release, held->published_at};
    if (progress) f.progress = ProgressView::of(*progress);
    f.drive = drive_of(*folder);

    // The notice block: a notice is cleared once the game is definitely not running from the folder.
    {
        auto checked_guard = core.releases.refreshed_at.lock();
        f.checked_at = core.releases.refreshed_at.locked_value();
        core.addons->notice.with([&](std::optional<std::string_view>& n) {
            if (n) {
                const auto running = core.processes->running_from(*folder);
                if (running && !*running) {
                    n.reset();
                    core.addons->setup_changed.set(false);
                }
            }
            f.to_load = n;
        });
        auto setup_guard = core.addons->setup_changed.lock();
        f.apply = core.addons->setup_changed.locked_value();
        const auto running = core.processes->running_from(*folder);
        f.game_open = !running || *running;
        auto unchecked_guard = core.addons->unchecked.lock();
        f.unchecked = core.addons->unchecked.locked_value();
        const auto data = core.data_folder();
        f.automatic = data && settings::auto_update(*data);
    }
    return f;
}

std::optional<std::string> repository_page(std::span<const veskarn_core::sources::Source> sources, std::string_view name) {
    for (const auto& source : sources)
        if (const auto* download = source.github(); download && download->id == name)
            return veskarn_core::sources::repository_page(*download);
    return std::nullopt;
}

Refusable<InstallView> install_view(Core& core, bool force) {
    auto r = release(core, force);
    InstallFacts facts = install_facts(core);
    if (!r && facts.found && !facts.pack) return std::unexpected(r.error());
    return InstallView::of(std::move(facts));
}

Refusable<InstallView> checked_install_view(Core& core) {
    auto r = release(core, true);
    InstallFacts facts = install_facts(core);
    // The user asked whether the setup is up to date: a release kept from before answers nothing.
    if (!r && facts.found) return std::unexpected(r.error());
    return InstallView::of(std::move(facts));
}

Refusable<Held> installable(Core& core) {
    auto held = current(core);
    if (!held || core.now() >= held->expires) {
        VESKARN_TRY(r, release(core, true));
        held = std::move(*r);
    }
    if (needs_update(core)) return std::unexpected(RefusalView::named("update_needed"));
    if (!held) return std::unexpected(RefusalView::named("nothing_to_install"));
    return std::move(*held);
}

// ---------------------------------------------------------------------------------------------
// The view

std::string_view state_word(const InstallFacts& f) {
    const auto has = [&](auto pred) {
        return f.pack && std::any_of(f.pack->addons.begin(), f.pack->addons.end(), pred);
    };
    if (!f.found) return "not_found";
    if (!f.pack && f.update_needed) return "update_needed";
    if (!f.pack) return "no_pack";
    if (!f.own) return "not_found";
    if (!f.own->has_value())
        return f.own->error().kind == install::InstallError::Kind::NotOurs ? "not_ours" : "not_found";
    // No change of the folder can be made, and the rows cannot tell what this program installed.
    if (f.work_folder) return "install_failed";
    const auto code = (*f.own)->code;
    const std::string_view update = f.automatic ? "update_ready" : "update_available";
    if (code == install::OwnState::NotInstalled) return "ready_install";
    if (code == install::OwnState::ToInstall || f.new_setup) return update;
    if (has([](const AddonView& a) {
            return a.selected && (a.status == "missing" || a.status == "update_available" || a.status == "will_remove");
        }))
        return update;
    if (has([](const AddonView& a) {
            return a.selected && (a.status == "couldnt_download" || a.status == "couldnt_verify" ||
                                  a.status == "couldnt_write" || a.status == "couldnt_uninstall");
        }))
        return "install_failed";
    // An add-on the install leaves alone until the user says (something else where its folders go,
    // or its files changed) is not in place while none of its folders holds its toc: the game
    // loads nothing of it, so the pack is not up to date.
    if (has([](const AddonView& a) {
            return a.selected && !a.on_disk && (a.status == "installed_separately" || a.status == "changed_locally");
        }))
        return "install_failed";
    // A change of the folder left half-done: what the rows read of it is not yet true.
    if (f.unfinished) return "install_failed";
    if (has([](const AddonView& a) { return a.status == "outside_behind"; })) return "outside_updates";
    return "up_to_date";
}

std::string_view own_word(const InstallFacts& f) {
    std::string_view word = "installed";
    if (f.own && f.own->has_value()) {
        switch ((*f.own)->code) {
            case install::OwnState::NotInstalled: word = "missing"; break;
            case install::OwnState::Current: word = "up_to_date"; break;
            case install::OwnState::ToInstall: word = "update_available"; break;
            case install::OwnState::Newer: word = "newer"; break;
        }
    }
    if (f.needs_app && word != "update_available") word = "needs_app";
    return word;
}

InstallView InstallView::of(InstallFacts facts) {
    InstallView v;
    v.state = state_word(facts);
    v.veskarn = own_word(facts);
    v.facts = std::move(facts);
    return v;
}

void InstallView::write(Writer& w) const {
    const InstallFacts& f = facts;
    w.begin_object().field("game", f.game).field("state", state).key("pack");
    if (f.pack) f.pack->write(w);
    else w.null();
    w.key("installedAt").opt_i64(f.installed_at).key("updater");
    if (f.updater) f.updater->write(w);
    else w.null();
    w.key("updaters").begin_array();
    for (const auto& u : f.updaters) u.write(w);
    w.end_array().key("progress");
    if (f.progress) f.progress->write(w);
    else w.null();
    w.key("release");
    if (f.release) f.release->write(w);
    else w.null();
    w.key("checkedAt").opt_i64(f.checked_at).key("drive").opt_str(f.drive).field("automatic", f.automatic);
    w.field("veskarn", veskarn).key("veskarnVersion").opt_u64(f.veskarn_version);
    w.key("veskarnBuild").opt_u64(f.veskarn_build).key("toLoad");
    if (f.to_load) w.str(*f.to_load);
    else w.null();
    w.field("apply", f.apply).field("gameOpen", f.game_open).field("unchecked", f.unchecked);
    w.field("setup", setup).field("refreshDue", refresh_due).field("newSetup", f.new_setup).key("tools");
    if (f.tools) w.str(*f.tools);
    else w.null();
    w.key("toolsVersion").opt_u64(f.tools_version).key("toolsBuild").opt_u64(f.tools_build).key("workFolder");
    if (f.work_folder) w.str(f.work_folder->word());
    else w.null();
    w.end_object();
}

void PackView::write(Writer& w) const {
    w.begin_object().field("id", id).key("savedAt").opt_i64(saved_at).key("addons").begin_array();
    for (const auto& a : addons) a.write(w);
    w.end_array().end_object();
}

void AddonView::write(Writer& w) const {
    w.begin_object()
        .field("key", key)
        .field("name", name)
        .field("profile", profile)
        .field("interface", interface)
        .field("selected", selected)
        .field("new", is_new)
        .field("status", status)
        .field("manual", manual)
        .field("distributionOff", distribution_off)
        .key("installedVersion")
        .opt_str(installed_version)
        .key("latestVersion")
        .opt_str(latest_version)
        .field("beta", beta)
        .field("hasPage", has_page)
        .field("hasRepository", has_repository)
        .field("onDisk", on_disk)
        .key("failure");
    if (failure) failure->write(w);
    else w.null();
    w.key("profileWarning").opt_str(profile_warning).key("updatedBy").opt_str(updated_by);
    w.key("able").str_list(able).key("neededBy").str_list(needed_by).key("stands");
    if (stands) w.str(*stands);
    else w.null();
    w.end_object();
}

void FailureView::write(Writer& w) const {
    w.begin_object()
        .field("cause", failure.cause.word())
        .key("code")
        .i64(failure.cause == install::Cause::unknown ? failure.code : 0)
        .field("kept", kept)
        .key("folder")
        .opt_str(failure.folder)
        .key("refused");
    if (failure.place) w.str(install::word(*failure.place));
    else w.null();
    w.end_object();
}

void ReleaseView::write(Writer& w) const {
    w.begin_object().key("number").i64(number).key("publishedAt").opt_i64(published_at).end_object();
}

ProgressView ProgressView::of(const Progress& p) {
    ProgressView v{p.done, p.total, p.key, std::nullopt};
    if (p.expected > 0) v.percent = std::min(p.received, p.expected) * 100 / p.expected;
    return v;
}

void ProgressView::write(Writer& w) const {
    w.begin_object().key("done").u64(done).key("total").u64(total).field("key", key).key("percent").opt_u64(percent);
    w.end_object();
}

}  // namespace veskarn_ui::commands
