// What a pack changes and contains against a base pack, as the creator screens show it.

#include "commands_creator.hpp"

#include "game.hpp"

#include <algorithm>

namespace veskarn_ui::creator {

namespace pk = veskarn_core::pack;

namespace {

// The marks a row can carry; a row without one is unchanged against the base. ItemView keeps only
// a view of the text, which works because string literals last as long as the program.
constexpr std::string_view kNew = "new";
constexpr std::string_view kUpdated = "updated";
constexpr std::string_view kRemoved = "removed";

template <class T>
bool has(const std::vector<T>& list, const T& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Turns folder names into display names one for one, keeping order and duplicates.
std::vector<std::string> shown(const std::vector<std::string>& folders, const DisplayName& name) {
    std::vector<std::string> out;
    out.reserve(folders.size());
    for (const auto& f : folders) out.push_back(name(f));
    return out;
}

std::vector<SetupView> setup_views(const std::vector<pk::Setup>& setups) {
    std::vector<SetupView> out;
    out.reserve(setups.size());
    for (const auto& s : setups) out.push_back(SetupView::from(s));
    return out;
}

// An empty list is still written, as an empty array, so the key is present either way.
template <class T>
void write_list(Writer& w, std::string_view key, const std::vector<T>& items) {
    w.key(key).begin_array();
    for (const auto& item : items) item.write(w);
    w.end_array();
}

// The test for "same add-on" between two packs, so an add-on is still recognised when its id
// changed. {A, B} and {B, C} match through B; an add-on without folders matches nothing.
bool shares_folder(const pk::AddOn& a, const pk::AddOn& b) {
    return std::any_of(a.folders.begin(), a.folders.end(), [&](const std::string& f) { return has(b.folders, f); });
}

// Falls back to the id because `front` on an empty folder list would be undefined.
std::string first_folder_name(const pk::AddOn& a, const DisplayName& name) {
    return name(a.folders.empty() ? a.id : a.folders.front());
}

std::optional<std::string_view> resolution_text(std::optional<pk::Resolution> r) {
    if (!r) return std::nullopt;
    return pk::resolution_name(*r);
}

// The name of the add-on a profile belongs to, in its own pack.
std::string owner_name(const Pack& pack, const pk::Profile& profile, const DisplayName& name) {
    // `pack` must be the one the profile came from: removed profiles are looked up in the base,
    // the others in the new pack. Without an owner the profile's own folder is named.
    const pk::AddOn* owner = pack.profile_addon_of(profile);
    return owner ? first_folder_name(*owner, name) : name(profile.folder);
}

// The list holds what is switched off, so an empty one means everything is on. Two entries shown
// as X and Y give "Off: X, Y".
std::string modules_detail(const std::vector<std::string>& modules, const DisplayName& name) {
    if (modules.empty()) return "All on";
    std::string out = "Off: ";
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (i) out += ", ";
        out += name(modules[i]);
    }
    return out;
}

// Any scope other than "general" is taken as a class and named by the pack's game.
std::string macro_detail(const Pack& pack, const pk::Macro& macro) {
    if (macro.scope == "general") return "General";
    return pack.game().class_name(macro.scope);
}

ItemView macro_row(const Pack& pack, const pk::Macro& macro, std::optional<std::string_view> mark) {
    ItemView row;
    row.name = macro.name;
    row.mark = mark;
    row.key = macro.key;
    row.detail = macro_detail(pack, macro);
    return row;
}

}  // namespace

SetupView SetupView::from(const pk::Setup& setup) {
    SetupView v;
    v.class_token = setup.class_token;
    if (setup.spec) v.spec = static_cast<std::uint64_t>(*setup.spec);
    v.name = setup.name;
    return v;
}

void SetupView::write(Writer& w) const {
    w.begin_object().field("class", class_token).key("spec").opt_u64(spec).field("name", name).end_object();
}

void NamedView::write(Writer& w) const { w.begin_object().field("key", key).field("name", name).end_object(); }

// Leaves `addons_latest`, `manual` and `retired` at their defaults, since a capture alone cannot
// tell them. `with_sources` fills the first two and pack_changes the third.
ChangesView ChangesView::of(const pk::Changes& changes, const DisplayName& name) {
    ChangesView v;
    v.first = changes.first;
    v.addons_added = shown(changes.addons_added, name);
    v.addons_removed = shown(changes.addons_removed, name);
    v.profile = changes.profile;
    v.edit_mode = changes.edit_mode;
    v.modules = changes.modules;
    v.macros = changes.macros;
    v.cooldowns_added = setup_views(changes.cooldowns_added);
    v.cooldowns_changed = setup_views(changes.cooldowns_changed);
    v.cooldowns_removed = setup_views(changes.cooldowns_removed);
    return v;
}

// Takes the view by value and hands it back, so a caller can move one in and avoid copying its
// lists.
ChangesView ChangesView::with_sources(ChangesView view, const std::vector<std::string>& latest,
                                      const std::vector<std::string>& manual, const DisplayName& name) {
    view.addons_latest = shown(latest, name);
    view.manual = shown(manual, name);
    return view;
}

// Writes every field, including those `with_sources` was never called to fill, so a view from `of`
// alone has the same shape as a full one.
void ChangesView::write(Writer& w) const {
    w.begin_object();
    w.field("first", first);
    w.key("addonsAdded").str_list(addons_added);
    w.key("addonsRemoved").str_list(addons_removed);
    w.field("profile", profile);
    w.field("editMode", edit_mode);
    w.field("modules", modules);
    w.field("macros", macros);
    write_list(w, "cooldownsAdded", cooldowns_added);
    write_list(w, "cooldownsChanged", cooldowns_changed);
    write_list(w, "cooldownsRemoved", cooldowns_removed);
    w.key("addonsLatest").str_list(addons_latest);
    w.key("manual").str_list(manual);
    w.field("retired", retired);
    w.end_object();
}

// A missing setup, mark or resolution is written as null, while a missing detail leaves its key
// out altogether.
void ItemView::write(Writer& w) const {
    w.begin_object();
    w.field("name", name);
    w.key("setup");
    if (setup) setup->write(w);
    else w.null();
    w.key("mark");
    if (mark) w.str(*mark);
    else w.null();
    w.field("key", key);
    w.key("owner").opt_str(owner);
    w.key("addon").opt_str(addon);
    w.field("manual", manual);
    w.field("interface", interface);
    w.field("pasted", pasted);
    w.key("resolution");
    if (resolution) w.str(*resolution);
    else w.null();
    if (detail) w.field("detail", *detail);
    w.end_object();
}

void ContentView::write(Writer& w) const {
    w.begin_object();
    write_list(w, "addons", addons);
    write_list(w, "cooldowns", cooldowns);
    write_list(w, "profiles", profiles);
    write_list(w, "editMode", edit_mode);
    write_list(w, "modules", modules);
    write_list(w, "macros", macros);
    write_list(w, "retired", retired);
    w.end_object();
}

// Each section first walks the new pack and marks its rows against the base, then, except for
// retired add-ons, adds what only the base has as removed rows at the end. A null base means
// nothing to compare with, so no row is marked removed.
ContentView ContentView::of(const Pack& pack, const Pack* base, const std::vector<std::string>& manual,
                            const DisplayName& name) {
    const pk::Changes changes = pk::changes(pack.capture, base);
    const std::vector<std::string> latest = pk::newly_latest(pack.addons, base);
    ContentView v;

    // Add-ons, matched with the first base add-on that shares a folder.
    for (const auto& a : pack.addons) {
        ItemView row;
        row.name = first_folder_name(a, name);
        row.key = a.id;
        row.manual = has(manual, a.id);
        row.interface = a.interface;
        // Starts as new and is changed only if a match is found, so a null or empty base leaves it
        // so.
        row.mark = kNew;
        if (base && !base->addons.empty() && !a.folders.empty()) {
            // Only the first match is compared. If the base has X {A} and Y {B} and the pack has Z
            // {A, B}, Z is compared with X and marked updated, and neither X nor Y is listed as
            // removed, because both share a folder with Z.
            auto match = std::find_if(base->addons.begin(), base->addons.end(),
                                      [&](const pk::AddOn& b) { return shares_folder(a, b); });
            if (match != base->addons.end()) {
                // Folder lists are compared in order, so {A, B} against {B, A} counts as updated.
                // An add-on in `latest` is updated even when its folders and interface are the
                // same.
                if (match->interface != a.interface || match->folders != a.folders || has(latest, a.id)) {
                    row.mark = kUpdated;
                } else {
                    row.mark = std::nullopt;
                }
            }
        }
        v.addons.push_back(std::move(row));
    }
    if (base) {
        for (const auto& b : base->addons) {
            const bool kept = std::any_of(pack.addons.begin(), pack.addons.end(),
                                          [&](const pk::AddOn& a) { return shares_folder(a, b); });
            if (kept) continue;
            // A removed row carries only a name and a mark: no key, as the add-on is not in this
            // pack.
            ItemView row;
            row.name = first_folder_name(b, name);
            row.mark = kRemoved;
            v.addons.push_back(std::move(row));
        }
    }

    // Cooldown setups of the capture, then those the base had and the capture lost.
    for (const auto& cs : pack.capture.setups) {
        ItemView row;
        row.setup = SetupView::from(cs.setup);
        // A setup in neither list keeps no mark and is shown as unchanged.
        if (has(changes.cooldowns_added, cs.setup)) row.mark = kNew;
        else if (has(changes.cooldowns_changed, cs.setup)) row.mark = kUpdated;
        v.cooldowns.push_back(std::move(row));
    }
    // The removed setups come ready from `changes`, unlike the other sections, which search the
    // base themselves.
    for (const auto& s : changes.cooldowns_removed) {
        ItemView row;
        row.setup = SetupView::from(s);
        row.mark = kRemoved;
        v.cooldowns.push_back(std::move(row));
    }

    // Profiles, matched by the id each pack gives them.
    std::vector<std::string> ids;
    for (const auto& p : pack.profiles) {
        ItemView row;
        row.name = p.source;
        row.key = pack.profile_id(p);
        // Remembered for the removed pass below, which lists the base profiles whose id is not
        // among these.
        ids.push_back(row.key);
        const pk::AddOn* owner = pack.profile_addon_of(p);
        row.owner = owner_name(pack, p, name);
        if (owner) row.addon = owner->id;
        row.pasted = p.pasted_at.has_value();
        row.resolution = resolution_text(p.resolution);
        row.mark = kNew;
        if (base) {
            // Each id is worked out by the pack that holds the profile, then compared as text.
            auto match = std::find_if(base->profiles.begin(), base->profiles.end(),
                                      [&](const pk::Profile& b) { return base->profile_id(b) == row.key; });
            if (match != base->profiles.end()) {
                // Only the source and the import string count as a change; a profile that differs
                // just in when it was pasted stays unmarked.
                if (match->source != p.source || match->import != p.import) row.mark = kUpdated;
                else row.mark = std::nullopt;
            }
        }
        v.profiles.push_back(std::move(row));
    }
    if (base) {
        for (const auto& b : base->profiles) {
            if (has(ids, base->profile_id(b))) continue;
            ItemView row;
            row.name = b.source;
            // Looked up in the base, because the owning add-on may be gone from the new pack.
            row.owner = owner_name(*base, b, name);
            row.mark = kRemoved;
            row.resolution = resolution_text(b.resolution);
            v.profiles.push_back(std::move(row));
        }
    }

    // Edit Mode layouts, one per resolution.
    for (const auto& l : pack.capture.layouts) {
        ItemView row;
        row.name = l.source.name;
        row.resolution = pk::resolution_name(l.resolution);
        row.mark = kNew;
        if (base) {
            const auto& bl = base->capture.layouts;
            // Resolution is the identity here, not the name. Replacing one layout with another at
            // the same resolution gives one updated row instead of a new and a removed one.
            auto match = std::find_if(bl.begin(), bl.end(), [&](const pk::Layout& b) { return b.resolution == l.resolution; });
            if (match != bl.end()) {
                if (match->source != l.source) row.mark = kUpdated;
                else row.mark = std::nullopt;
            }
        }
        v.edit_mode.push_back(std::move(row));
    }
    if (base) {
        for (const auto& b : base->capture.layouts) {
            const auto& pl = pack.capture.layouts;
            if (std::any_of(pl.begin(), pl.end(), [&](const pk::Layout& l) { return l.resolution == b.resolution; }))
                continue;
            ItemView row;
            row.name = b.source.name;
            row.resolution = pk::resolution_name(b.resolution);
            row.mark = kRemoved;
            v.edit_mode.push_back(std::move(row));
        }
    }

    // The switched-off modules: one row at most.
    const auto& mine = pack.capture.modules;
    // No base and a base that recorded no modules both end up empty here and are treated alike.
    const std::optional<std::vector<std::string>> theirs = base ? base->capture.modules : std::nullopt;
    if (mine || theirs) {
        ItemView row;
        row.name = "OrvenUI modules";
        // A missing list differs from an empty one: an empty `mine` against a missing `theirs` is
        // a new row reading "All on". Equal lists give an unmarked row, and a list only the base
        // has is shown with the base's text as removed.
        if (mine) {
            row.detail = modules_detail(*mine, name);
            if (!theirs) row.mark = kNew;
            else if (*theirs != *mine) row.mark = kUpdated;
        } else {
            row.detail = modules_detail(*theirs, name);
            row.mark = kRemoved;
        }
        v.modules.push_back(std::move(row));
    }

    // Macros, matched by key.
    for (const auto& m : pack.capture.macros) {
        std::optional<std::string_view> mark = kNew;
        if (base) {
            const auto& bm = base->capture.macros;
            auto match = std::find_if(bm.begin(), bm.end(), [&](const pk::Macro& b) { return b.key == m.key; });
            // The whole macro is compared, so any difference its equality sees makes it updated.
            // The explicit optional is needed because nullopt and a plain string_view have no
            // common type.
            if (match != bm.end()) mark = (*match == m) ? std::nullopt : std::optional<std::string_view>(kUpdated);
        }
        v.macros.push_back(macro_row(pack, m, mark));
    }
    if (base) {
        for (const auto& b : base->capture.macros) {
            const auto& pm = pack.capture.macros;
            if (std::any_of(pm.begin(), pm.end(), [&](const pk::Macro& m) { return m.key == b.key; })) continue;
            // Passes the base, since the class name in the detail comes from the game of the pack
            // that held the macro.
            v.macros.push_back(macro_row(*base, b, kRemoved));
        }
    }

    // Retired add-ons.
    for (const auto& r : pack.retired) {
        // The title is preferred over a folder name when there is one. Matching is by id, and
        // add-ons that only the base had retired get no row; pack_changes still reports them
        // through its `retired` flag.
        ItemView row;
        row.name = r.title ? *r.title : first_folder_name(r, name);
        row.key = r.id;
        row.mark = kNew;
        if (base && std::any_of(base->retired.begin(), base->retired.end(), [&](const pk::AddOn& b) { return b.id == r.id; }))
            row.mark = std::nullopt;
        v.retired.push_back(std::move(row));
    }
    return v;
}

// Combines the capture's changes with those of the add-on sources. `leave_out` names ids to keep
// out of the manual list, such as unidentified ones that are reported separately; an empty list
// keeps them all.
ChangesView pack_changes(const Pack& pack, const Pack* base, const std::vector<std::string>& leave_out,
                         const DisplayName& name) {
    std::vector<std::string> manual = pk::manual(pack.addons);
    std::erase_if(manual, [&](const std::string& id) { return has(leave_out, id); });
    bool retired = false;
    // Without a base this stays false. A base at version 12 sets it even if both lists are equal;
    // from 13 on only a difference between the lists does.
    if (base) retired = base->version < 13 || pack.retired != base->retired;
    ChangesView view = ChangesView::of(pk::changes(pack.capture, base), name);
    view = ChangesView::with_sources(std::move(view), pk::newly_latest(pack.addons, base), manual, name);
    view.retired = retired;
    return view;
}

// Keeps the raw folder as the key beside the display name, so a row can be traced back to its
// folder even if two share a name.
std::vector<NamedView> named(const std::vector<std::string>& folders, const DisplayName& name) {
    std::vector<NamedView> out;
    for (const auto& f : folders) out.push_back({f, name(f)});
    return out;
}

std::vector<NamedView> named(const std::vector<pk::Conflict>& conflicts, const DisplayName& name) {
    std::vector<NamedView> out;
    for (const auto& c : conflicts) out.push_back({c.folder, name(c.folder)});
    return out;
}

// The returned function holds its own copy of the path, so it can outlive the argument. It looks
// the name up anew on every call, and without a game folder gives the folder name back unchanged.
DisplayName names_in(const std::optional<std::filesystem::path>& game_folder) {
    return [game_folder](std::string_view folder) -> std::string {
        if (!game_folder) return std::string(folder);
        return veskarn_core::game::addon_name(*game_folder, folder);
    };
}

}  // namespace veskarn_ui::creator
