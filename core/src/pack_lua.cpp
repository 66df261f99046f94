/*
 * Turns a pack into a tree of `Data` values and hands it to `lua_data::setup_file`, whose text or
 * error is returned as it is. Small helpers each build the table of one kind of item, and
 * `lua_file` puts the results together in a fixed field order, leaving some parts out when the
 * pack has none. `singles` stands apart from this and builds plain add-ons from folder names, with
 * a flag looked up in earlier packs.
 */
#include "pack.hpp"

#include <algorithm>
#include <utility>

namespace veskarn_core::pack {

namespace {

using lua_data::Data;
using lua_data::Entry;

Data text_list(const std::vector<std::string>& texts) {
    std::vector<Data> items;
    items.reserve(texts.size());
    for (const auto& t : texts) items.push_back(Data::text(t));
    return Data::list(std::move(items));
}

Data profile_table(const Pack& pack, const Profile& profile) {
    std::vector<Entry> e;
    e.push_back({"id", Data::text(pack.profile_id(profile))});
    e.push_back({"source", Data::text(profile.source)});
    e.push_back({"import", Data::text(profile.import)});
    // Null when the pack lists no owner. The table then names just the profile's own folder, and
    // the interface flag is false because the pointer is tested before it is followed.
    const AddOn* owner = pack.profile_addon_of(profile);
    e.push_back({"folders", owner ? text_list(owner->folders) : text_list({profile.folder})});
    e.push_back({"interface", Data::boolean(owner && owner->interface)});
    if (profile.resolution) e.push_back({"resolution", Data::text(std::string(resolution_name(*profile.resolution)))});
    if (profile.made_with) e.push_back({"madeWith", Data::text(*profile.made_with)});
    return Data::fields(std::move(e));
}

Data layout_table(const Layout& layout) {
    return Data::fields({
        {"resolution", Data::text(std::string(resolution_name(layout.resolution)))},
        {"import", Data::text(layout.source.import)},
        {"source", Data::text(layout.source.name)},
    });
}

Data setup_table(const Pack& pack, const SetupRevision& sr) {
    std::vector<Entry> e;
    e.push_back({"class", Data::text(sr.setup.class_token)});
    if (sr.setup.spec) e.push_back({"spec", Data::integer(*sr.setup.spec)});
    e.push_back({"name", Data::text(sr.setup.name)});
    e.push_back({"revision", Data::integer(sr.revision)});
    const auto& captured = pack.capture.setups;
    // The pack's setup list can hold setups the capture lacks. Those are still written with class,
    // name and revision, but without import, time and tree.
    auto companion = std::find_if(captured.begin(), captured.end(),
                                  [&](const CapturedSetup& cs) { return cs.setup.id == sr.setup.id; });
    if (companion != captured.end()) {
        e.push_back({"import", Data::text(companion->pasted.import)});
        e.push_back({"at", Data::integer(companion->pasted.at)});
        if (companion->pasted.tree) e.push_back({"tree", Data::integer(*companion->pasted.tree)});
    }
    return Data::fields(std::move(e));
}

Data macro_table(const Pack& pack, const Macro& macro) {
    // A macro with no entry in the revision list is written as revision 1.
    std::int64_t revision = 1;
    for (const auto& mr : pack.macro_revisions) {
        if (mr.key == macro.key) {
            revision = mr.revision;
            break;
        }
    }
    std::vector<Entry> e;
    e.push_back({"key", Data::text(macro.key)});
    e.push_back({"scope", Data::text(macro.scope)});
    e.push_back({"name", Data::text(macro.name)});
    e.push_back({"icon", Data::integer(macro.icon)});
    e.push_back({"body", Data::text(macro.body)});
    e.push_back({"revision", Data::integer(revision)});
    if (macro.preview) e.push_back({"preview", Data::integer(*macro.preview)});
    return Data::fields(std::move(e));
}

}  // namespace

std::expected<std::string, lua_data::WriteError> Pack::lua_file() const {
    const Pack& pack = *this;
    const Capture& capture = pack.capture;
    std::vector<Entry> fields;
    // This number is fixed here and does not follow `pack.version`.
    fields.push_back({"version", Data::integer(6)});
    fields.push_back({"id", Data::text(pack.id)});
    fields.push_back({"flavor", Data::text(std::string(detail::game_key(pack.game())))});
    fields.push_back({"addons", text_list(capture.addons)});

    std::vector<Data> profiles;
    for (const auto& p : pack.profiles) profiles.push_back(profile_table(pack, p));
    fields.push_back({"profiles", Data::list(std::move(profiles))});

    std::vector<Data> layouts;
    for (const auto& l : capture.layouts) layouts.push_back(layout_table(l));
    fields.push_back({"layouts", Data::list(std::move(layouts))});

    // Without setups the key is absent, whereas addons, profiles and layouts are written even when
    // their lists are empty.
    if (!pack.setups.empty()) {
        std::vector<Entry> cooldowns;
        for (const auto& sr : pack.setups) cooldowns.push_back({sr.setup.id, setup_table(pack, sr)});
        fields.push_back({"cooldowns", Data::map(std::move(cooldowns))});
    }
    // Tests whether the list is there, not whether it has names: a present but empty list is still
    // written.
    if (capture.modules) {
        fields.push_back({"modulesOff", Data::fields({{"OrvenUI", text_list(*capture.modules)}})});
    }
    if (!capture.macros.empty()) {
        std::vector<Data> macros;
        for (const auto& m : capture.macros) macros.push_back(macro_table(pack, m));
        fields.push_back({"macros", Data::list(std::move(macros))});
    }
    return lua_data::setup_file(lua_header, lua_addon, lua_global, lua_local, Data::fields(std::move(fields)));
}

std::vector<AddOn> singles(const std::vector<std::string>& names, const std::vector<Pack>& earlier) {
    std::vector<AddOn> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        AddOn a;
        a.id = name;
        a.folders = {name};
        // The search stops at the first pack that has the folder, even if its flag is false: with
        // false in the first pack and true in the second, the result is false.
        for (const auto& p : earlier) {
            if (const AddOn* found = p.addon_of(name)) {
                a.interface = found->interface;
                break;
            }
        }
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace veskarn_core::pack
