// Add-on groups and their status: what the page shows for each add-on of the pack, from the
// installed record, the catalog's answers, the outcomes of earlier installs and the disk.

#include "addons.hpp"
#include "fsx.hpp"
#include "game.hpp"
#include "hash.hpp"
#include "pack.hpp"
#include "text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace veskarn_core::addons {

namespace {

// Maps a stored install outcome to the status a row shows. ManualOnly has none: with_target
// answers that kind before it calls this.
std::optional<Status> status_of(const Outcome& outcome) {
    switch (outcome.kind) {
        case Outcome::Kind::ManualOnly: return std::nullopt;
        case Outcome::Kind::DownloadFailed: return Status::CouldntDownload;
        case Outcome::Kind::VerificationFailed: return Status::CouldntVerify;
        case Outcome::Kind::Unwritten: return Status::CouldntWrite;
        case Outcome::Kind::InstalledSeparately: return Status::InstalledSeparately;
        case Outcome::Kind::ChangedLocally: return Status::ChangedLocally;
    }
    return std::nullopt;
}

// Null both when the group has no project and when the table has no entry for it, so a non-null
// result also proves that group.project is set; target and compared dereference it on that ground.
// The pointer aims into the table and lasts only as long as the entry does.
const Resolved* entry_of(const Group& group, const ResolvedTable& resolved) {
    if (!group.project) return nullptr;
    auto it = resolved.find(*group.project);
    return it == resolved.end() ? nullptr : &it->second;
}

// Steps 5 to 7 of the decision: the target is known.
Status with_target(const Target& t, Status base, bool present, const Owned* record, fsx::Look& addons,
                   const OutcomeTable& outcomes) {
    // Outcomes are keyed by project and file together, so a failure noted for file 100 no longer
    // counts once the target is file 101.
    std::optional<Status> outcome_status;
    if (auto it = outcomes.find({t.project, t.file}); it != outcomes.end()) {
        // A file that can only be fetched by hand ends the decision here, before the record is
        // compared with the disk.
        if (it->second.kind == Outcome::Kind::ManualOnly) return base;
        outcome_status = status_of(it->second);
    }
    if (record) {
        switch (compare(addons, *record, false)) {
            case Comparison::Changed:
                if (outcome_status) return *outcome_status;
                // With the recorded file equal to the target, differing files are a local change.
                // With record 10 and target 12 the disk matches neither for certain, so the answer
                // is Unchecked, which status still tests for folders in the way.
                return record->file == t.file ? Status::ChangedLocally : Status::Unchecked;
            case Comparison::Intact:
                // Tested before the outcome: once the record and the disk both show the target in
                // place, an earlier failure for that file no longer matters.
                if (record->file == t.file) return Status::UpToDate;
                return outcome_status.value_or(Status::UpdateAvailable);
            case Comparison::Gone: return outcome_status.value_or(Status::Missing);
        }
    }
    // Without a record nothing can be compared, so an earlier outcome speaks first and mere
    // presence on disk last.
    if (outcome_status) return *outcome_status;
    return present ? Status::Unchecked : Status::Missing;
}

// Whether the install of the target would leave it alone, by what stands where each folder of
// the file goes: the install's own question, asked before the run.
bool stands_in_the_way(fsx::Look& addons, const Target& t, const Owned* record) {
    return standing_for(addons, t, record).left_alone();
}

}  // namespace

std::string_view word(Status status) {
    switch (status) {
        case Status::NotManaged: return "not_managed";
        case Status::Installed: return "installed";
        case Status::ManualInstall: return "manual_install";
        case Status::Missing: return "missing";
        case Status::Unchecked: return "unchecked";
        case Status::InstalledOutside: return "installed_outside";
        case Status::OutsideCurrent: return "outside_current";
        case Status::OutsideBehind: return "outside_behind";
        case Status::UpToDate: return "up_to_date";
        case Status::UpdateAvailable: return "update_available";
        case Status::ChangedLocally: return "changed_locally";
        case Status::InstalledSeparately: return "installed_separately";
        case Status::CouldntDownload: return "couldnt_download";
        case Status::CouldntVerify: return "couldnt_verify";
        case Status::WillRemove: return "will_remove";
        case Status::Retired: return "retired";
        case Status::CouldntWrite: return "couldnt_write";
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return "not_managed";
}

// Turns the pack's list into groups in the same order. An add-on without folders stays in: all_of
// is true for an empty list, so the emptiness test has to come first.
std::vector<Group> groups(const pack::Pack& pack) {
    std::vector<Group> out;
    out.reserve(pack.addons.size());
    for (const pack::AddOn& a : pack.addons) {
        // The program's own add-ons (the data add-on a capture lists) are no add-on of the list.
        if (!a.folders.empty() && std::all_of(a.folders.begin(), a.folders.end(), install::own_folder)) continue;
        std::optional<std::uint64_t> project;
        // The sign is checked before the cast, because a negative id would wrap to a huge unsigned
        // one. Zero and negative ids leave the group without a project.
        if (a.project && *a.project > 0) project = static_cast<std::uint64_t>(*a.project);
        out.push_back({project, a.id, a.folders});
    }
    return out;
}

namespace detail {

void Claims::add(std::optional<std::uint64_t> project, std::span<const std::string> folders) {
    if (project) projects_.insert(*project);
    folders_.insert(folders.begin(), folders.end());
}

// One match is enough, by project or by a single folder. A group of project 9 with folder A is
// therefore claimed by a record of project 5 that lists A.
bool Claims::any(std::optional<std::uint64_t> project, std::span<const std::string> folders) const {
    if (project && projects_.contains(*project)) return true;
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return folders_.contains(f); });
}

// FNV-1a over the name with ASCII capitals lowered, so that names same_ci finds alike hash alike.
std::size_t Claims::FoldedHash::operator()(std::string_view name) const {
    std::uint64_t h = 14'695'981'039'346'656'037ULL;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The cast to unsigned char matters for bytes from 0x80 up: where char is signed, they
        // would be sign-extended and flip the upper bits of the hash.
        h = (h ^ static_cast<unsigned char>(c)) * 1'099'511'628'211ULL;
    }
    return static_cast<std::size_t>(h);
}

// Must treat as equal only names that FoldedHash hashes alike, or lookups would miss entries.
bool Claims::FoldedEqual::operator()(std::string_view a, std::string_view b) const { return same_ci(a, b); }

}  // namespace detail

// Indexes the records by project for the lookups below. The maps hold pointers into the caller's
// list, so that list must outlive this object and must not be reallocated meanwhile.
Records::Records(std::span<const Owned> records) {
    first_.reserve(records.size());
    for (const Owned& r : records) {
        // try_emplace leaves an existing entry alone, so the first of several records for one
        // project wins.
        first_.try_emplace(r.project, &r);
        // Kept apart from first_: if the first record of project 7 has no version and the second
        // has one, first_of gives the first and first_versioned the second.
        if (r.version) versioned_.try_emplace(r.project, &r);
        claims_.add(r.project, r.folders);
    }
}

const Owned* Records::first_of(std::uint64_t project) const {
    auto it = first_.find(project);
    return it == first_.end() ? nullptr : it->second;
}

const Owned* Records::first_versioned(std::uint64_t project) const {
    auto it = versioned_.find(project);
    return it == versioned_.end() ? nullptr : it->second;
}

// Wider than first_of: it also holds when a record of another project lists one of the folders.
bool Records::claim(std::uint64_t project, std::span<const std::string> folders) const {
    return claims_.any(project, folders);
}

// Opens a Look for this single call; a caller that already has one can pass it to the overload
// below.
Status status(const Group& group, bool wanted, const fs::path& addons, const Records& records,
              const OutcomeTable& outcomes, const ResolvedTable& resolved) {
    fsx::Look look(addons);
    return status(group, wanted, look, records, outcomes, resolved);
}

Status status(const Group& group, bool wanted, fsx::Look& addons, const Records& records,
              const OutcomeTable& outcomes, const ResolvedTable& resolved) {
    // One folder with a toc is enough to count as present; a group without folders is never
    // present.
    const bool present = std::any_of(group.folders.begin(), group.folders.end(),
                                     [&](const std::string& folder) { return game::has_toc(addons, folder); });
    const Status base = present ? Status::Installed : Status::ManualInstall;
    // Records, outcomes and catalog entries are all looked up by project, so without one only the
    // disk and the user's choice are left to decide.
    if (!group.project) return wanted ? base : Status::NotManaged;

    const Resolved* entry = entry_of(group, resolved);
    const bool manual = entry && entry->manual();
    const Owned* record = records.first_of(*group.project);
    // This can be true while record is null, when only a folder matches. Such a group skips the
    // branch for add-ons from outside and is judged further down without a record.
    const bool recorded = records.claim(*group.project, group.folders);

    const std::optional<Target> t = target(group, resolved);
    // Comes before the general test of wanted, so an add-on that no record claims shows as
    // InstalledOutside even when it is not wanted.
    if (present && !manual && !recorded) {
        if (!t) return Status::InstalledOutside;
        // An outcome for exactly this file means an install has already dealt with it, so its
        // result is shown instead of InstalledOutside.
        if (outcomes.contains({t->project, t->file})) {
            if (!wanted) return Status::NotManaged;
            return with_target(*t, Status::Installed, present, nullptr, addons, outcomes);
        }
        return Status::InstalledOutside;
    }
    if (!wanted) return Status::NotManaged;
    if (manual) return base;
    // With no file to aim for, the record is the only measure: intact files count as up to date.
    // If the recorded folders are gone, the group's own folders may still be present, which gives
    // Unchecked.
    if (!t) {
        if (record) {
            const Comparison c = compare(addons, *record, false);
            if (c == Comparison::Changed) return Status::ChangedLocally;
            if (c == Comparison::Intact) return Status::UpToDate;
        }
        return present ? Status::Unchecked : Status::Missing;
    }
    const Status decided = with_target(*t, base, present, record, addons, outcomes);
    // What an install run would install: unless the install is to leave it alone, and the row says
    // so before the run rather than after it.
    if (decided != Status::Missing && decided != Status::Unchecked && decided != Status::UpdateAvailable) return decided;
    return stands_in_the_way(addons, *t, record) ? Status::InstalledSeparately : decided;
}

// Gathers the folder names of the target and those of the record, then asks standing about them.
// Without a record the old list is empty, so no folder counts as put there before.
Standing standing_for(fsx::Look& addons, const Target& t, const Owned* record) {
    std::vector<std::string> names;
    names.reserve(t.folders.size());
    for (const Module& m : t.folders) names.push_back(m.name);
    const std::span<const std::string> old = record ? std::span<const std::string>(record->folders)
                                                    : std::span<const std::string>();
    return standing(addons, names, old);
}

// Refines InstalledOutside alone, by the file number found for the project; other statuses pass
// through unchanged.
Status compared(Status status, const Group& group, const ResolvedTable& resolved, const FoundTable& found) {
    if (status != Status::InstalledOutside) return status;
    const Resolved* entry = entry_of(group, resolved);
    if (!entry) return status;
    std::optional<std::uint64_t> newest;
    if (const Latest* l = entry->latest()) newest = l->file;
    // The manual entry is read last, so its newest file, or its lack of one, replaces what latest
    // gave.
    if (const Manual* m = entry->manual()) newest = m->newest;
    if (!newest) return status;
    auto it = found.find(*group.project);
    if (it == found.end()) return status;
    // File numbers are compared by size: found 90 against newest 120 is behind, while 120 or more
    // is current.
    return it->second < *newest ? Status::OutsideBehind : Status::OutsideCurrent;
}

Comparison compare(const fs::path& addons, const Owned& record, bool thorough) {
    fsx::Look look(addons);
    return compare(look, record, thorough);
}

// Goes from cheap to costly checks: do the folders exist, does the number of files agree, then
// path, size, time and at last the digest. Gone needs every recorded folder to be missing; if one
// of two remains, the walk decides.
Comparison compare(fsx::Look& addons, const Owned& record, bool thorough) {
    if (record.folders.empty()) return Comparison::Gone;
    if (std::none_of(record.folders.begin(), record.folders.end(),
                     [&](const std::string& f) { return addons.exists(f); }))
        return Comparison::Gone;
    std::vector<WalkEntry> files;
    files.reserve(record.files.size());
    // The count catches added files too: 13 on disk against 12 recorded is Changed before any file
    // is read. The last argument leaves the full paths unbuilt, since few files normally need one.
    if (!detail::walk_into(addons, record.folders, files, false) || files.size() != record.files.size())
        return Comparison::Changed;
    // Files are paired by position, so the record must hold them in the order walk_into sorts
    // them, by relative path.
    for (std::size_t i = 0; i < files.size(); ++i) {
        WalkEntry& disk = files[i];
        const FileEntry& kept = record.files[i];
        if (disk.relative != kept.path || disk.size != kept.size) return Comparison::Changed;
        // Unless thorough, equal size and modification time are taken as equal content. A
        // different time alone is not a change: the digest below decides, so a file that was
        // merely touched stays intact.
        if (!thorough && disk.modified == kept.modified) continue;
        // The walk left this path empty, and manifest reads through it.
        disk.full = addons.root() / disk.relative;
        auto one = manifest(std::span(&disk, 1));
        if (!one || one->front().sha256 != kept.sha256) return Comparison::Changed;
    }
    return Comparison::Intact;
}

// The file an install would fetch, with its folders and version; empty when the catalog's answer
// holds no latest file.
std::optional<Target> target(const Group& group, const ResolvedTable& resolved) {
    const Resolved* entry = entry_of(group, resolved);
    if (!entry || !entry->latest()) return std::nullopt;
    const Latest& l = *entry->latest();
    return Target{l.folders, l.version, *group.project, l.file, l.size, l.beta};
}

std::optional<curseforge::ManualOnly> resolved_manual(const Group& group, const ResolvedTable& resolved) {
    const Resolved* entry = entry_of(group, resolved);
    if (!entry || !entry->manual()) return std::nullopt;
    return entry->manual()->details;
}

// Gives the failure and the kept flag of a failed write, but only for the file that is the target
// now. Once the catalog names another file, the old failure is no longer found.
std::optional<std::pair<install::Failure, bool>> unwritten_of(const Group& group, const OutcomeTable& outcomes,
                                                              const ResolvedTable& resolved) {
    auto t = target(group, resolved);
    if (!t) return std::nullopt;
    auto it = outcomes.find({t->project, t->file});
    if (it == outcomes.end() || it->second.kind != Outcome::Kind::Unwritten) return std::nullopt;
    return std::pair{it->second.failure, it->second.kept};
}

// The kept flag is false only for NotRestored, the one kind of error after which the earlier
// folders are not back in place.
Outcome unwritten(const install::InstallError& error) {
    return Outcome::unwritten(error.failed(), error.kind != install::InstallError::Kind::NotRestored);
}

// A record is dropped when no group shares its project or any of its folders. An add-on that moved
// to a new project id but kept a folder name is therefore not dropped.
std::vector<Owned> dropped(std::span<const Group> groups, std::span<const Owned> records) {
    detail::Claims claimed;
    for (const Group& g : groups) claimed.add(g.project, g.folders);
    std::vector<Owned> out;
    for (const Owned& r : records)
        if (!claimed.any(r.project, r.folders)) out.push_back(r);
    return out;
}

// Follows the requirements of the chosen groups, and those of what they require in turn, and lists
// each project the pack lacks once, with the names that need it. The work list is taken from its
// end, so the last starting group is followed first.
std::vector<Required> required(std::span<const Group> groups, const std::function<bool(const Group&)>& start,
                               const ResolvedTable& resolved) {
    std::vector<Required> out;
    if (resolved.empty()) return out;
    // The groups' projects and names (in any letter case), and each listed project's place in
    // `out` with the needs it holds: every requirement is one lookup, however large the pack.
    detail::Claims projects;
    detail::Claims names;
    for (const Group& g : groups) {
        projects.add(g.project, {});
        names.add(std::nullopt, std::span(&g.name, 1));
    }
    // Holds positions rather than pointers, because `out` may reallocate as it grows.
    std::unordered_map<std::uint64_t, std::size_t> listed;
    std::set<std::pair<std::uint64_t, std::string>> needs;
    std::vector<std::pair<std::uint64_t, std::string>> work;
    for (const Group& g : groups)
        if (g.project && start(g)) work.emplace_back(*g.project, g.name);
    auto latest_of = [&](std::uint64_t p) -> const Latest* {
        auto it = resolved.find(p);
        return it == resolved.end() ? nullptr : it->second.latest();
    };
    while (!work.empty()) {
        auto [p, n] = std::move(work.back());
        work.pop_back();
        const Latest* entry = latest_of(p);
        if (!entry) continue;
        for (std::uint64_t q : entry->required) {
            // Being in the pack is enough, even if `start` turned that group down.
            if (projects.any(q, {})) continue;
            // A project already listed gains only another name and is not queued again, which is
            // what ends cycles: if X needs Y and Y needs X, the second visit to X just adds Y to
            // its needed_by.
            if (auto known = listed.find(q); known != listed.end()) {
                if (needs.emplace(q, n).second) out[known->second].needed_by.push_back(n);
                continue;
            }
            const Latest* needed = latest_of(q);
            // The first folder serves as the name, so a file without folders cannot be listed.
            if (!needed || needed->folders.empty()) continue;
            const std::string& first = needed->folders.front().name;
            // A group may carry the same name without a project id or under another one; it then
            // counts as present.
            if (names.any(std::nullopt, std::span(&first, 1))) continue;
            Group g{q, first, {}};
            for (const Module& m : needed->folders) g.folders.push_back(m.name);
            // Must run before the push_back, while the size is still the new entry's position.
            listed.emplace(q, out.size());
            needs.emplace(q, n);
            out.push_back({std::move(g), {n}});
            work.emplace_back(q, first);
        }
    }
    return out;
}

// Reduces a file or version label to the bare version. With the name Foo, "Foo-v1.2.zip" loses its
// ending, then "Foo-", then the v, and gives "1.2".
std::optional<std::string> version_text(std::string_view raw, std::span<const std::string> names) {
    std::string_view t = text::trim(raw);
    for (std::string_view ending : {".zip", ".rar", ".7z"})
        if (t.size() > ending.size() && detail::same_ci(t.substr(t.size() - ending.size()), ending))
            t.remove_suffix(ending.size());
    for (const std::string& name : names) {
        // The label must be longer than the name, which keeps the read of the next character in
        // range.
        if (name.empty() || t.size() <= name.size() || !detail::same_ci(t.substr(0, name.size()), name)) continue;
        const char next = t[name.size()];
        // A separator has to follow, so the name Foo is not cut from "Foobar 1.2".
        if (next != ' ' && next != '\t' && next != '-' && next != '_') continue;
        t = t.substr(name.size() + 1);
        const std::string_view trimmed = text::trim(t);
        // Skips leading blanks by the distance between the two views, which relies on trim
        // returning a view into the same text.
        t = t.substr(static_cast<std::size_t>(trimmed.data() - t.data()));
        break;
    }
    // The v goes only when a digit follows, so a word that begins with v stays whole.
    if (t.size() >= 2 && (t[0] == 'v' || t[0] == 'V') && t[1] >= '0' && t[1] <= '9') t.remove_prefix(1);
    t = text::trim(t);
    // A text without a single digit is not taken as a version.
    if (!shown_version(t) || std::none_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::string(t);
}

std::string_view to_load(const std::set<std::string>& before, const std::set<std::string>& after) {
    return std::includes(after.begin(), after.end(), before.begin(), before.end()) ? "reload" : "restart";
}

}  // namespace veskarn_core::addons
