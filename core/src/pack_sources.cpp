#include <algorithm>

#include "pack.hpp"

namespace veskarn_core::pack {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

const Link* link_of(const std::vector<Link>& links, std::string_view folder) {
    for (const auto& l : links) {
        if (l.folder == folder) return &l;
    }
    return nullptr;
}

void add(std::vector<Found>& groups, const std::string& folder, std::uint64_t project) {
    for (auto& g : groups) {
        if (g.project == project) {
            g.folders.push_back(folder);
            return;
        }
    }
    groups.push_back(Found{{folder}, project});
}

bool decided(const std::vector<Found>& groups, std::string_view folder) {
    return std::any_of(groups.begin(), groups.end(), [&](const Found& g) { return contains(g.folders, folder); });
}

bool same_project(const AddOn& a, std::uint64_t project) {
    return a.project && *a.project >= 1 && static_cast<std::uint64_t>(*a.project) == project;
}

bool shares_folder(const AddOn& a, const std::vector<std::string>& folders) {
    return std::any_of(a.folders.begin(), a.folders.end(), [&](const std::string& f) { return contains(folders, f); });
}

// The interface flag of the first add-on, the pack's own before the earlier packs', that
// shares a folder with the given ones.
bool interface_of(const Pack& pack, const std::vector<Pack>& earlier, const std::vector<std::string>& folders) {
    for (const auto& a : pack.addons) {
        if (shares_folder(a, folders)) return a.interface;
    }
    for (const auto& p : earlier) {
        for (const auto& a : p.addons) {
            if (shares_folder(a, folders)) return a.interface;
        }
    }
    return false;
}

}  // namespace

Sources link_sources(const std::vector<std::string>& names, const std::vector<Found>& found,
                     const std::vector<Link>& links, const std::vector<Pack>& earlier) {
    Sources out;
    for (const auto& group : found) {
        for (const auto& folder : group.folders) {
            const Link* link = link_of(links, folder);
            if (!link || link->project == group.project) {
                add(out.groups, folder, group.project);
            } else if (link->kept_over != group.project) {
                out.conflicts.push_back(Conflict{folder, link->project, group.project});
            }
        }
    }
    for (const auto& name : names) {
        if (decided(out.groups, name)) continue;
        if (const Link* link = link_of(links, name)) {
            add(out.groups, name, link->project);
            continue;
        }
        std::optional<std::uint64_t> project;
        for (const auto& p : earlier) {
            const AddOn* holder = p.addon_of(name);
            if (holder && holder->project && *holder->project >= 1) {
                project = static_cast<std::uint64_t>(*holder->project);
                break;
            }
        }
        if (project) {
            add(out.groups, name, *project);
        } else {
            out.unidentified.push_back(name);
        }
    }
    return out;
}

Pack Pack::with_sources(const std::vector<Found>& groups, const std::vector<Pack>& earlier) const {
    std::vector<AddOn> built;
    auto taken = [&](std::string_view name) {
        return std::any_of(built.begin(), built.end(), [&](const AddOn& a) { return contains(a.folders, name); });
    };
    for (const auto& name : capture.addons) {
        if (taken(name)) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Found& g) { return contains(g.folders, name); });
        AddOn a;
        if (group != groups.end()) {
            // A folder is one add-on's only: one that an earlier group already placed stays there,
            // so no two add-ons share a folder.
            for (const auto& n : capture.addons) {
                if (contains(group->folders, n) && !taken(n)) a.folders.push_back(n);
            }
            a.project = static_cast<std::int64_t>(group->project);
            for (const auto& p : earlier) {
                auto same = std::find_if(p.addons.begin(), p.addons.end(),
                                         [&](const AddOn& e) { return same_project(e, group->project); });
                if (same != p.addons.end()) {
                    a.id = same->id;
                    break;
                }
            }
            if (a.id.empty()) a.id = a.folders.front();
            a.interface = interface_of(*this, earlier, a.folders);
        } else {
            a.id = name;
            a.folders = {name};
            a.interface = interface_of(*this, earlier, a.folders);
        }
        built.push_back(std::move(a));
    }

    // Ids must be unique. An add-on with a project that shares its id falls back to its first
    // folder; that can make it collide with yet another add-on's earlier id, so the rule runs
    // until nothing changes. First folders are distinct and no single-folder add-on's id is a
    // folder of another add-on, so every round settles at least one add-on for good.
    for (;;) {
        std::vector<AddOn*> renamed;
        for (auto& a : built) {
            if (!a.project || a.id == a.folders.front()) continue;
            const bool shared = std::any_of(built.begin(), built.end(),
                                            [&](const AddOn& b) { return &b != &a && b.id == a.id; });
            if (shared) renamed.push_back(&a);
        }
        if (renamed.empty()) break;
        for (AddOn* a : renamed) a->id = a->folders.front();
    }

    Pack pack = *this;
    pack.addons = std::move(built);
    pack.version = newest_format;
    pack.id = pack.content_id();
    return pack;
}

}  // namespace veskarn_core::pack
