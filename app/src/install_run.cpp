// The install run (everything, one row, retry, resume), the own add-ons' install, the removal
// of dropped add-ons and the uninstall of one row. Every run holds the work lock throughout.

#include "groups.hpp"
#include "install_facts.hpp"

#include "curseforge.hpp"
#include "text.hpp"
#include "try.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace veskarn_ui::commands {

namespace addons = veskarn_core::addons;
namespace builds = veskarn_core::builds;
namespace game = veskarn_core::game;
namespace install = veskarn_core::install;
namespace pack = veskarn_core::pack;
namespace session = veskarn_core::session;

namespace {

// Clears the progress on every way out of the work that set it, so install_progress never
// reports a run that already ended (by an answer, a refusal or an exception).
class ProgressScope {
public:
    explicit ProgressScope(Core& core) : core_(core) {}
    ~ProgressScope() { core_.addons->progress.set(std::nullopt); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    Core& core_;
};

// The run's record as it stands, for the views read while the run works (the run writes
// installed.json only when it ends). Each step copies one entry, so the cost grows with the run
// as the run's own record does; gone on every way out.
class RunPublished {
public:
    RunPublished(Core& core, std::string_view game, const fs::path& folder, std::vector<addons::Owned> record,
                 std::vector<std::pair<std::string, addons::Status>> groups)
        : core_(core) {
        core_.addons->begin_run(RunRecord{game, folder, std::move(record), std::move(groups), 0});
    }
    ~RunPublished() { end(); }
    RunPublished(const RunPublished&) = delete;
    RunPublished& operator=(const RunPublished&) = delete;

    // What the run's record did with the entry: the project's earlier entries out, the entry last.
    void noted(const addons::Owned& entry) {
        core_.addons->run.with([&](Runs& runs) {
            auto& r = runs.now;
            if (!r) return;
            std::erase_if(r->record, [&](const addons::Owned& o) { return o.project == entry.project; });
            r->record.push_back(entry);
        });
    }
    // Published after the group's outcome, so a view that counts it done finds its outcome too.
    void done(std::size_t count) {
        core_.addons->run.with([&](Runs& runs) {
            if (runs.now) runs.now->done = count;
        });
    }
    void end() { core_.addons->end_run(); }

private:
    Core& core_;
};

// The user is no longer signed in: no token is held.
bool lost(Core& core) {
    const auto phase = core.session->snapshot().phase;
    return phase == session::Phase::SignedOut || phase == session::Phase::SigningIn;
}

std::optional<fs::path> staging(Core& core) {
    const auto data = core.data_folder();
    if (!data) return std::nullopt;
    return *data / "staging";
}

// The toc list before a change, taken only when the game runs from the folder (or that cannot be
// told); after the change, the notice for the running game.
class Watch {
public:
    Watch(Core& core, const fs::path& folder) : core_(core), folder_(folder) {
        const auto running = core.processes->running_from(folder);
        if (!running || *running) before_ = addons::tocs(add_ons(folder));
    }
    void changed(bool changed) {
        if (before_ && changed) record_notice(core_, addons::to_load(*before_, addons::tocs(add_ons(folder_))));
    }

private:
    Core& core_;
    fs::path folder_;
    std::optional<std::set<std::string>> before_;
};

RefusalView build_refusal(Core& core, const fs::path& folder, const builds::BuildError& e) {
    switch (e.kind) {
        case builds::BuildError::Kind::Install: return install_refusal(*e.install, folder);
        case builds::BuildError::Kind::DownloadRefused: return RefusalView::named("download_refused");
        case builds::BuildError::Kind::DownloadFailed: break;
    }
    return lost(core) ? RefusalView::named("signed_out") : RefusalView::named("catalog_unreachable");
}

// A write the system refused says which folder of the game refused it, looked at right after.
addons::Outcome placed(const fs::path& folder, addons::Outcome o) {
    if (o.kind == addons::Outcome::Kind::Unwritten) o.failure = install::placed(folder, std::move(o.failure));
    return o;
}

bool is_failure(const addons::Outcome& o) {
    using K = addons::Outcome::Kind;
    return o.kind == K::DownloadFailed || o.kind == K::VerificationFailed || o.kind == K::Unwritten;
}

std::optional<std::string> applied_now(Core& core, const fs::path& folder) {
    return install::applied(folder, *core.policy);
}

// How long a change waits for another process's change of the same game folder to end.
constexpr std::chrono::seconds game_lock_wait{10};

}  // namespace

Refusable<install::GameLock> hold_game(Core& core, const fs::path& folder, RefusalView busy, Asker asker) {
    auto held = install::GameLock::take(folder, *core.policy, game_lock_wait);
    if (held) return std::move(*held);
    if (held.error().busy()) return std::unexpected(std::move(busy));
    RefusalView r = install_refusal(*held.error().error);
    if (r.code == "write_denied") {
        const auto words = veskarn_core::session::system_words(veskarn_core::session::built_platform);
        r.message = asker == Asker::settings ? words.work_folder_denied_retry : words.work_folder_denied;
    }
    return std::unexpected(std::move(r));
}

bool applied_since(Core& core, const fs::path& folder, const std::optional<std::string>& before) {
    const auto now = applied_now(core, folder);
    if (now == before) return false;
    if (core.addons->notice.get()) core.addons->setup_changed.set(true);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The own add-ons

Refusable<bool> install_build(Core& core, const fs::path& folder, const install::OwnAddOn& descriptor,
                              std::span<const builds::Build> list, std::optional<std::string_view> lua) {
    auto present = install::present(folder, descriptor, *core.policy);
    if (!present) return std::unexpected(install_refusal(present.error(), folder));
    const auto build = builds::of(list, descriptor);
    if (build && (!*present || (*present)->replaced_by(static_cast<std::uint64_t>(build->build), build->environment))) {
        const auto downloads = staging(core);
        if (!downloads) return std::unexpected(RefusalView::named("app_folder_failed"));
        addons::Context context{folder, *downloads, core.policy.get(), core.now()};
        builds::Files files(*core.session);
        if (auto done = builds::install(context, descriptor, *build, lua, files); !done)
            return std::unexpected(build_refusal(core, folder, done.error()));
        return true;
    }
    if (!build && !*present) return std::unexpected(RefusalView::named("not_available"));
    if (!lua || (*present)->holds(*lua, *core.policy)) return false;
    if (auto written = install::write_pack_lua(folder, *lua, *core.policy, core.now()); !written)
        return std::unexpected(install_refusal(written.error(), folder));
    return true;
}

Refusable<bool> install_own(Core& core, const fs::path& folder, const Held& held) {
    const auto present = install::present(folder, install::MAIN_ADDON, *core.policy);
    const bool installed = present && *present;
    ProgressScope scope(core);
    core.addons->progress.set(Progress{"veskarnui", 0, 1, 0, 0, installed});
    auto lua = held.pack->lua_file();
    if (!lua) return std::unexpected(RefusalView::named("write_failed"));
    const bool has_main = builds::of(held.builds, install::MAIN_ADDON).has_value();
    VESKARN_TRY(wrote, install_build(core, folder, install::MAIN_ADDON, held.builds,
                               has_main ? std::optional<std::string_view>(*lua) : std::nullopt));
    bool changed = *wrote;
    if (has_main) {
        auto data = install::write_data(folder, *lua, *core.policy, core.now());
        if (!data) return std::unexpected(install_refusal(data.error(), folder));
        changed = changed || *data;
    }
    if (is_admin(core) && builds::of(held.builds, install::CREATOR_ADDON)) {
        auto tools = install_build(core, folder, install::CREATOR_ADDON, held.builds, std::nullopt);
        if (tools) changed = changed || *tools;
        else if (tools.error().code != "not_ours") return std::unexpected(tools.error());
    }
    return changed;
}

// ---------------------------------------------------------------------------------------------
// The add-on groups

std::pair<std::optional<addons::Result>, bool> install_addons(Core& core, const game::Game& g, const fs::path& folder,
                                                              const pack::Pack& p, std::optional<std::string_view> only,
                                                              bool take_over) {
    const auto downloads = staging(core);
    if (!downloads) return {std::nullopt, false};
    const auto record = addons::record(folder);
    const auto list = choices(core, g);
    addons::OutcomeTable outcomes;
    addons::ResolvedTable resolved;
    {
        auto o = core.addons->outcomes.lock();
        outcomes = core.addons->outcomes.locked_value();
        auto r = core.addons->resolved.lock();
        resolved = core.addons->resolved.locked_value();
    }
    const Updaters updaters = Updaters::read(core, g);
    const fs::path dir = add_ons(folder);
    struct Kept {
        addons::Group group;
        addons::Status status;
    };
    std::vector<Kept> kept;
    const addons::Records indexed(record);
    for (auto& group : groups_of(p, list, resolved)) {
        const auto status = addons::status(group, wanted(list, group), dir, indexed, outcomes, resolved);
        if (only && (group.name != *only || !group.project)) continue;
        using St = addons::Status;
        if (!take_over && status != St::Missing && status != St::Unchecked && status != St::UpdateAvailable) continue;
        if (!take_over && updaters.of(folder, group)) continue;
        kept.push_back({std::move(group), status});
    }
    std::vector<std::optional<addons::Target>> targets;
    std::vector<std::pair<std::string, addons::Status>> run_groups;
    for (const auto& k : kept) {
        targets.push_back(addons::target(k.group, resolved));
        run_groups.emplace_back(k.group.name, k.status);
    }
    RunPublished published(core, g.id, folder, record, std::move(run_groups));
    // The bytes of a group whose download runs while the group before it is still put in place
    // wait here until that group is done, so the progress shows one group at a time, in order.
    // Both are only touched under the progress cell's lock.
    std::size_t downloading = 0;
    std::uint64_t ahead = 0;
    veskarn_core::curseforge::Catalog catalog(core.session, std::string(g.game_key));
    addons::Counted fetcher(catalog, [&](std::uint64_t n) {
        core.addons->progress.with([&](std::optional<Progress>& p) {
            if (p && p->done == downloading) p->received += n;
            else ahead += n;
        });
    });
    const std::int64_t now = core.now();
    ProgressScope scope(core);
    std::optional<addons::Result> last;
    bool changed = false;
    std::vector<std::size_t> recorded;  // the groups the run's record is to name
    addons::GroupHooks hooks;
    // Before each group (and before its download starts) the user must still be signed in.
    hooks.go_on = [&](std::size_t) { return !lost(core); };
    hooks.downloading = [&](std::size_t i) {
        core.addons->progress.with([&](std::optional<Progress>&) {
            downloading = i;
            ahead = 0;
        });
    };
    hooks.current = [&](std::size_t i) {
        const auto& status = kept[i].status;
        const bool updating = take_over || (status != addons::Status::Missing && status != addons::Status::Unchecked);
        core.addons->progress.with([&](std::optional<Progress>& p) {
            const std::uint64_t early = downloading == i ? ahead : 0;
            p = Progress{kept[i].group.name, i, kept.size(), early, targets[i] ? targets[i]->size : 0, updating};
            ahead = 0;
        });
    };
    hooks.noted = [&](std::size_t, const addons::Owned& entry) { published.noted(entry); };
    hooks.done = [&](std::size_t i, const addons::Result& result) {
        if (!result && lost(core)) return false;
        if (const auto& target = targets[i]) {
            core.addons->outcomes.with([&](addons::OutcomeTable& t) {
                if (result) t.erase({target->project, target->file});
                else t.insert_or_assign({target->project, target->file}, placed(folder, result.error()));
            });
        }
        if (result && *result == addons::Done::Installed) changed = true;
        if (result) recorded.push_back(i);
        last = result;
        published.done(i + 1);
        return true;
    };
    addons::Context context{folder, *downloads, core.policy.get(), now};
    // The record is written once, when the run ends: when that fails, each group of the run failed
    // (what it put in place is taken out again by the next install work).
    if (auto unrecorded = addons::install_groups(context, targets, fetcher, take_over, hooks)) {
        core.addons->outcomes.with([&](addons::OutcomeTable& t) {
            for (std::size_t i : recorded)
                if (const auto& target = targets[i])
                    t.insert_or_assign({target->project, target->file}, placed(folder, *unrecorded));
        });
        last = std::unexpected(*unrecorded);
    }
    // The file says what the run did now (or, unwritten, the outcomes do).
    published.end();
    return {std::move(last), changed};
}

std::optional<addons::Result> remove_dropped(Core& core, const game::Game& g, const fs::path& folder,
                                             const pack::Pack& p, std::optional<std::uint64_t> only) {
    if (unresolved(core, g, p)) return addons::Result(addons::Done::NothingToInstall);
    const auto downloads = staging(core);
    if (!downloads) return std::nullopt;
    const auto list = choices(core, g);
    const auto groups = core.addons->resolved.with([&](addons::ResolvedTable& t) { return groups_of(p, list, t); });
    addons::Context context{folder, *downloads, core.policy.get(), core.now()};
    return addons::remove_dropped(
        context, groups, [&](const addons::Owned& r) { return !only || r.project == *only; },
        [&](std::string_view name) { return wanted(list, name); });
}

// ---------------------------------------------------------------------------------------------
// The runs

namespace {

// The view a change of the folder answers with, read while it still holds the folder's lock: a
// journal there now is one the change left (a swap whose roll-back failed, a record that could
// not be written, a recovery that could not finish), which the next install work takes up. Until
// then the game is not up to date, whatever the rows read.
InstallView view_after(Core& core, const fs::path& folder, bool setup = false) {
    InstallFacts facts = install_facts(core);
    struct stat st {};
    if (::lstat(install::journal_path(folder).c_str(), &st) == 0)
        facts.unfinished = true;
    InstallView view = InstallView::of(std::move(facts));
    view.setup = setup;
    return view;
}

// "removed:" and a project id: digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> removed_project(std::string_view key) {
    if (key.size() < 8 || !key.starts_with("removed:")) return std::nullopt;
    std::string_view rest = key.substr(8);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
    return n;
}

// What every change of the game folder starts with: the work lock (waited for), the selected
// game with its folder, then the folder's own lock, which other processes respect too. Taking it
// finishes a swap cut short by a crash (rolled back) before anything reads the record.
struct Run {
    WorkLock::Held lock;
    const game::Game& game;
    fs::path folder;
    install::GameLock game_lock;
};

Refusable<Run> start_run(Core& core) {
    auto lock = core.addons->work.wait();
    const game::Game& g = selected(core);
    auto folder = game_folder(core, g);
    if (!folder) return std::unexpected(RefusalView::named("game_not_found"));
    VESKARN_TRY(held, hold_game(core, *folder, RefusalView::named("installing")));
    return Run{std::move(lock), g, std::move(*folder), std::move(*held)};
}

// An install run: a run with the release to install, and its pack.
struct InstallRun : Run {
    Held held;
    std::shared_ptr<const pack::Pack> pack;
};

Refusable<InstallRun> start_install(Core& core) {
    VESKARN_TRY(run, start_run(core));
    VESKARN_TRY(held, installable(core));
    auto pack = held->pack;
    return InstallRun{std::move(*run), std::move(*held), std::move(pack)};
}

}  // namespace

Refusable<InstallView> install_everything(Core& core) {
    VESKARN_TRY(run, start_install(core));
    const game::Game& g = run->game;
    const fs::path& folder = run->folder;
    const auto& pack_copy = run->pack;
    const auto applied_before = applied_now(core, folder);
    Watch watch(core, folder);
    VESKARN_TRY(own_changed, install_own(core, folder, run->held));
    // A catalog that could not tell the newest files leaves those add-ons uninstalled: the run says
    // so rather than answering as if everything were done.
    const bool resolved = !unresolved(core, g, *pack_copy) || resolve(core, g, *pack_copy, std::nullopt);
    const auto [last, changed] = install_addons(core, g, folder, *pack_copy, std::nullopt, false);
    (void)last;
    std::optional<RefusalView> refused;
    bool removed = false;
    if (lost(core)) {
        refused = RefusalView::named("signed_out");
    } else if (!resolved) {
        refused = RefusalView::named("catalog_unreachable");
    } else if (auto r = remove_dropped(core, g, folder, *pack_copy, std::nullopt);
               r && *r && **r == addons::Done::Removed) {
        removed = true;
    }
    watch.changed(*own_changed || changed || removed);
    if (refused) return std::unexpected(*refused);
    const bool setup = applied_since(core, folder, applied_before);
    return view_after(core, folder, setup);
}

Refusable<InstallView> install_only(Core& core, const std::string& key) {
    VESKARN_TRY(run, start_install(core));
    const game::Game& g = run->game;
    const fs::path& folder = run->folder;
    const auto& pack_copy = run->pack;
    const auto applied_before = applied_now(core, folder);
    if (key == install::MAIN_ADDON.id) {
        Watch watch(core, folder);
        VESKARN_TRY(own_changed, install_own(core, folder, run->held));
        watch.changed(*own_changed);
    } else if (key.starts_with("removed:")) {
        const auto project = removed_project(key);
        if (!project) return std::unexpected(RefusalView::invalid_request());
        Watch watch(core, folder);
        const auto r = remove_dropped(core, g, folder, *pack_copy, project);
        watch.changed(r && *r && **r == addons::Done::Removed);
    } else {
        const auto group = group_of(core, g, *pack_copy, key);
        if (!group || !group->project) return std::unexpected(RefusalView::invalid_request());
        const bool resolved = !unresolved(core, g, *pack_copy) || resolve(core, g, *pack_copy, std::nullopt);
        const auto target = core.addons->resolved.with([&](addons::ResolvedTable& t) { return addons::target(*group, t); });
        if (!resolved && !target) {
            if (lost(core)) return std::unexpected(RefusalView::named("signed_out"));
            return std::unexpected(RefusalView::named("catalog_unreachable"));
        }
        if (target) {
            core.addons->outcomes.with([&](addons::OutcomeTable& t) {
                if (auto it = t.find({target->project, target->file}); it != t.end() && is_failure(it->second))
                    t.erase(it);
            });
        }
        Watch watch(core, folder);
        const auto [last, changed] = install_addons(core, g, folder, *pack_copy, key, false);
        (void)last;
        watch.changed(changed);
        if (lost(core)) return std::unexpected(RefusalView::named("signed_out"));
    }
    const bool setup = applied_since(core, folder, applied_before);
    return view_after(core, folder, setup);
}

Refusable<InstallView> uninstall_one(Core& core, const std::string& key) {
    VESKARN_TRY(run, start_run(core));
    const game::Game& g = run->game;
    const fs::path& folder = run->folder;
    const auto held = current(core);
    if (!held) return std::unexpected(RefusalView::invalid_request());
    const bool retired = key.size() > 7 && key.starts_with("retired:");
    const auto candidates = retired ? offered_retired(core, g, folder, *held->pack) : addons::groups(*held->pack);
    const auto group = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.name == key; });
    if (group == candidates.end()) return std::unexpected(RefusalView::invalid_request());
    const auto downloads = staging(core);
    if (!downloads) return std::unexpected(RefusalView::named("app_folder_failed"));
    Watch watch(core, folder);
    addons::Context context{folder, *downloads, core.policy.get(), core.now()};
    auto result = addons::uninstall(context, *group);
    if (!result) {
        result = std::unexpected(placed(folder, std::move(result.error())));
        // Nothing moved for good and the record is as it was, so the choice stays as it was too:
        // the add-on is still there and still the user's to keep. Its row says the uninstall
        // failed, and where, until one is done or the user chooses otherwise for it.
        if (!retired) core.addons->unremoved.with([&](Unremoved& u) { u.insert_or_assign(key, result.error()); });
        if (result.error().kind == addons::Outcome::Kind::Unwritten) {
            install::InstallError e = install::InstallError::io_failure(result.error().failure);
            return std::unexpected(install_refusal(e, folder));
        }
        return std::unexpected(RefusalView::named("write_failed"));
    }
    watch.changed(*result == addons::Done::Removed);
    core.addons->unremoved.with([&](Unremoved& u) { u.erase(key); });
    // Only now that its folders are in the backup: the next install leaves it alone.
    if (!retired)
        if (auto refused = choose(core, g, *held->pack, *group, false)) return std::unexpected(*refused);
    return view_after(core, folder);
}

Refusable<InstallView> use_veskarn(Core& core, const std::string& key) {
    VESKARN_TRY(run, start_install(core));
    const game::Game& g = run->game;
    const fs::path& folder = run->folder;
    const auto& pack_copy = run->pack;
    const auto group = group_of(core, g, *pack_copy, key);
    if (!group || !group->project) return std::unexpected(RefusalView::invalid_request());
    if (auto refused = choose(core, g, *pack_copy, *group, true)) return std::unexpected(*refused);
    resolve(core, g, *pack_copy, key);
    Watch watch(core, folder);
    const auto [last, changed] = install_addons(core, g, folder, *pack_copy, key, true);
    (void)last;
    watch.changed(changed);
    if (lost(core)) return std::unexpected(RefusalView::named("signed_out"));
    return view_after(core, folder);
}

Refusable<InstallView> creator_tools(Core& core) {
    VESKARN_TRY(run, start_run(core));
    const fs::path& folder = run->folder;
    const auto list = own(core).fitting;
    Watch watch(core, folder);
    VESKARN_TRY(main, install_build(core, folder, install::MAIN_ADDON, list, std::nullopt));
    auto tools = install_build(core, folder, install::CREATOR_ADDON, list, std::nullopt);
    if (!tools) {
        watch.changed(*main);
        return std::unexpected(tools.error());
    }
    watch.changed(*main || *tools);
    return install_view(core, false);
}

// An install run left unfinished: taken up again when the facts say the update is ready.
Refusable<InstallView> install_resume(Core& core) {
    auto view = install_view(core, false);
    if (!view) return view;
    if (view->state == "update_ready") return install_everything(core);
    return view;
}

// The failed add-ons forgotten, then the whole run again.
Refusable<InstallView> install_try_again(Core& core) {
    core.addons->outcomes.with(
        [](addons::OutcomeTable& t) { std::erase_if(t, [](const auto& e) { return is_failure(e.second); }); });
    return install_everything(core);
}

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

Answer install_all(Core& core) { return answer_of(commands::install_everything(core)); }
Answer install_one(Core& core, std::string addon) { return answer_of(commands::install_only(core, addon)); }
Answer install_resume(Core& core) { return answer_of(commands::install_resume(core)); }
Answer install_try_again(Core& core) { return answer_of(commands::install_try_again(core)); }
Answer install_uninstall(Core& core, std::string addon) { return answer_of(commands::uninstall_one(core, addon)); }
Answer install_use_veskarn(Core& core, std::string addon) { return answer_of(commands::use_veskarn(core, addon)); }
Answer install_creator_tools(Core& core) { return answer_of(commands::creator_tools(core)); }

}  // namespace veskarn_ui::entry
