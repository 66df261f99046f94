// Taking add-ons out of AddOns without deleting anything: the folders go into one backup slot
// and the installed record forgets the removed projects. A folder another recorded add-on still
// lists is never touched.

#include "addons.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace veskarn_core::addons {

namespace {

// Moves the folders aside and writes the records that remain. kept after a failed record write
// is true only when nothing was moved.
Result move_aside_and_record(const Context& ctx, const std::vector<std::string>& aside,
                             const std::optional<std::vector<Owned>>& remaining) {
    // With a record to rewrite, the swap's journal stays until it is written: a process killed in
    // between leaves the folders to be put back, never records of folders gone to a slot.
    install::SwapRun run{"installed.json"};
    auto swapped = install::swap(ctx.game, {}, aside, *ctx.policy, ctx.now, *ctx.ops, remaining ? &run : nullptr);
    if (!swapped) return std::unexpected(unwritten(swapped.error()));
    if (remaining) {
        auto written = run.record(ctx.game, *ctx.policy, [&] { return write_record(ctx.game, *remaining, *ctx.policy); });
        if (!written) {
            Outcome o = unwritten(written.error());
            o.kept = aside.empty() && written.error().kind != install::InstallError::Kind::NotRestored;
            return std::unexpected(o);
        }
    }
    return aside.empty() ? Done::NothingToInstall : Done::Removed;
}

}  // namespace

Result uninstall(const Context& ctx, const Group& group) {
    auto addons_dir = install::add_ons(ctx.game, *ctx.policy);
    if (!addons_dir) return std::unexpected(unwritten(addons_dir.error()));
    const std::vector<Owned> records = record(ctx.game);

    std::vector<std::string> candidates;
    if (group.project)
        for (const Owned& r : records)
            if (r.project == *group.project) candidates.insert(candidates.end(), r.folders.begin(), r.folders.end());
    candidates.insert(candidates.end(), group.folders.begin(), group.folders.end());

    std::vector<std::string> aside;
    for (const std::string& name : candidates) {
        if (!detail::exists_as_itself(*addons_dir / name)) continue;
        const bool listed_by_other = std::any_of(records.begin(), records.end(), [&](const Owned& r) {
            if (group.project && r.project == *group.project) return false;
            return detail::listed_ci(r.folders, name);
        });
        if (listed_by_other || detail::listed_ci(aside, name)) continue;
        aside.push_back(name);
    }

    std::optional<std::vector<Owned>> remaining;
    if (group.project && std::any_of(records.begin(), records.end(),
                                     [&](const Owned& r) { return r.project == *group.project; })) {
        remaining.emplace();
        for (const Owned& r : records)
            if (r.project != *group.project) remaining->push_back(r);
    }
    if (aside.empty()) {
        // Nothing to move: only the record may change.
        if (remaining) {
            if (auto written = write_record(ctx.game, *remaining, *ctx.policy); !written) {
                Outcome o = unwritten(written.error());
                o.kept = written.error().kind != install::InstallError::Kind::NotRestored;
                return std::unexpected(o);
            }
        }
        return Done::NothingToInstall;
    }
    return move_aside_and_record(ctx, aside, remaining);
}

Result remove_dropped(const Context& ctx, std::span<const Group> groups, const std::function<bool(const Owned&)>& filter,
                      const std::function<bool(std::string_view)>& folder_wanted) {
    const std::vector<Owned> records = record(ctx.game);
    std::vector<Owned> selected;
    for (Owned& d : dropped(groups, records))
        if (filter(d)) selected.push_back(std::move(d));
    if (selected.empty()) return Done::NothingToInstall;

    auto is_selected_project = [&](std::uint64_t p) {
        return std::any_of(selected.begin(), selected.end(), [&](const Owned& s) { return s.project == p; });
    };
    std::vector<std::string> aside;
    for (const Owned& s : selected) {
        // An add-on the user turned off stays on disk.
        if (!std::all_of(s.folders.begin(), s.folders.end(), [&](const std::string& f) { return folder_wanted(f); }))
            continue;
        for (const std::string& f : s.folders) {
            const bool kept_by_other = std::any_of(records.begin(), records.end(), [&](const Owned& r) {
                return !is_selected_project(r.project) && detail::listed_ci(r.folders, f);
            });
            if (!kept_by_other && !detail::listed_ci(aside, f)) aside.push_back(f);
        }
    }
    std::vector<Owned> remaining;
    for (const Owned& r : records)
        if (!is_selected_project(r.project)) remaining.push_back(r);
    return move_aside_and_record(ctx, aside, remaining);
}

}  // namespace veskarn_core::addons
