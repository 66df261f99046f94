// The creator's saved pack, the captures in the game folder, and the pack that saving a capture
// would give.

#include "commands_creator.hpp"

#include "addons.hpp"
#include "core.hpp"
#include "curseforge.hpp"
#include "game.hpp"
#include "game_captures.hpp"
#include "settings.hpp"

#include <algorithm>
#include <limits>

namespace veskarn_ui::creator {

namespace pk = veskarn_core::pack;
namespace game = veskarn_core::game;

// The file is named after the game key, so each key has its own saved pack. Nothing here creates
// the folder or checks that the file exists.
std::optional<std::filesystem::path> pack_file(Core& core, const game::Game& g) {
    auto data = core.data_folder();
    if (!data) return std::nullopt;
    return *data / "packs" / (std::string(g.game_key) + ".json");
}

std::optional<Pack> saved_pack(Core& core, const game::Game& g) {
    auto path = pack_file(core, g);
    if (!path) return std::nullopt;
    auto pack = Pack::load(*path);
    // The contents are compared by address, not by value: the pack must refer to the very same
    // content object as the game. A pack of other content counts as no saved pack.
    if (!pack || &pack->game() != &g.content()) return std::nullopt;
    return pack;
}

std::optional<pk::Capture> capture_with(const std::filesystem::path& game_folder, const game::Game& g,
                                        std::string_view folder) {
    // The loop variable is a mutable reference so that the matching capture can be moved out of
    // the temporary list. Names must match exactly, and when several captures list the folder the
    // first one wins.
    for (auto& found : game::captures(game_folder, g)) {
        const auto& names = found.capture.addons;
        if (std::find(names.begin(), names.end(), folder) != names.end()) return std::move(found.capture);
    }
    return std::nullopt;
}

// Answers the whole cache, not just this pack's projects, after asking the catalog for the ones
// still missing. Add-ons without a project are passed over.
std::map<std::int64_t, std::string> curseforge_names(Core& core, const Pack& pack) {
    std::vector<std::uint64_t> projects;
    for (const auto& a : pack.addons) {
        if (a.project) projects.push_back(static_cast<std::uint64_t>(*a.project));
    }
    return core.addons->names.with([&](std::map<std::uint64_t, std::string>& cache) {
        std::vector<std::uint64_t> missing;
        for (auto p : projects) {
            if (!cache.contains(p)) missing.push_back(p);
        }
        // The cache stays held across the request, so two saves never ask for the same names.
        if (!missing.empty()) {
            // A failed request leaves the cache as it was, so the names are asked for again next
            // time and the caller goes on with those already known.
            if (auto answer = veskarn_core::curseforge::names(*core.session, missing)) {
                for (auto p : missing) {
                    auto it = answer->find(p);
                    // A project the answer leaves out is stored with an empty name. It then counts
                    // as known and is not requested again: asking for 10 and 20 and getting only
                    // 10 stores "" for 20.
                    cache[p] = it == answer->end() ? std::string() : it->second;
                }
            }
        }
        return pack_names(cache);
    });
}

// Turns the unsigned keys into the signed ones packs use. A key above 9223372036854775807 is left
// out, since the cast would make it negative.
std::map<std::int64_t, std::string> pack_names(const std::map<std::uint64_t, std::string>& cache) {
    std::map<std::int64_t, std::string> out;
    for (const auto& [p, name] : cache) {
        // Projects in a pack are integral numbers, so every one a pack asks about fits.
        if (p <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out[static_cast<std::int64_t>(p)] = name;
    }
    return out;
}

namespace {

// What the fingerprint finder recognises among the capture's folders in the game's AddOns
// folder; none when the catalog could not be asked.
std::optional<std::vector<pk::Found>> found_groups(Core& core, const std::filesystem::path& game_folder,
                                                   const pk::Capture& capture, bool force) {
    const std::filesystem::path addons = game_folder / "Interface" / "AddOns";
    const auto data = core.data_folder();
    // The finder stays held across its catalog look-up and the write of its cache.
    auto found = core.addons->finder.with([&](veskarn_core::addons::Finder& finder) {
        veskarn_core::curseforge::Catalog catalog(core.session, std::string(capture.game->game_key));
        // The force flag and the current time go to the finder unchanged; save_pack() passes
        // false, while working_pack() and conflict() pass true.
        auto groups = finder.sources(addons, capture.addons, catalog, core.now(), force);
        // The cache is written even when the look-up failed, and skipped without a data folder. A
        // missing data folder therefore does not stop the identification.
        if (data) finder.keep(*data);
        return groups;
    });
    if (!found) return std::nullopt;
    return std::move(*found);
}

// The finishing step shared by would_save() and local_pack(), so both packs get their titles,
// project names and retired add-ons in the same way and order.
Pack titled(Pack pack, const std::filesystem::path& game_folder, const std::map<std::int64_t, std::string>& names,
            const std::vector<Pack>& retiring) {
    pack = pack.with_titles([&](std::string_view folder) { return game::addon_title(game_folder, folder); });
    return pack.with_names(names).with_retired(retiring);
}

}  // namespace

// The order of the steps matters: folders are identified, matched with the remembered links, built
// into a pack, and only then named. The callers here put the saved pack before the newest release
// in the earlier list.
std::optional<WouldSave> would_save(Core& core, const std::filesystem::path& game_folder, const pk::Capture& capture,
                                    const std::vector<Pack>& earlier, const std::vector<Pack>& retiring, bool force) {
    const auto data = core.data_folder();
    auto found = found_groups(core, game_folder, capture, force);
    if (!found) return std::nullopt;

    // Without a data folder there are no remembered links, and the sources rest on the fingerprint
    // matches and the earlier packs.
    const auto links = data ? veskarn_core::settings::curseforge_links(*data, *capture.game) : std::vector<pk::Link>{};
    pk::Sources sources = pk::link_sources(capture.addons, *found, links, earlier);
    Pack pack = Pack::after(capture, core.now(), earlier).with_sources(sources.groups, earlier);
    // The names are looked up after with_sources() because they are asked for by the project
    // numbers the pack's add-ons carry.
    const auto names = curseforge_names(core, pack);
    pack = titled(std::move(pack), game_folder, names, retiring);
    return WouldSave{std::move(pack), std::move(sources)};
}

// Differs from would_save() in two inputs: no fingerprint groups are passed, and the names come
// from the caller, so neither the finder nor the name request runs. It therefore cannot fail for
// want of the catalog.
Pack local_pack(Core& core, const std::filesystem::path& game_folder, const pk::Capture& capture,
                const std::vector<Pack>& earlier, const std::vector<Pack>& retiring,
                const std::map<std::int64_t, std::string>& names) {
    const auto data = core.data_folder();
    const auto links = data ? veskarn_core::settings::curseforge_links(*data, *capture.game) : std::vector<pk::Link>{};
    const pk::Sources sources = pk::link_sources(capture.addons, {}, links, earlier);
    Pack pack = Pack::after(capture, core.now(), earlier).with_sources(sources.groups, earlier);
    return titled(std::move(pack), game_folder, names, retiring);
}

Refusable<void> readable(const Pack& pack) {
    const std::string text = pack.to_json();
    // The size is checked before parsing, so a too large pack gets its own refusal. A document of
    // exactly max_document_bytes still passes; one byte more does not.
    if (text.size() > pk::max_document_bytes) return std::unexpected(RefusalView::named("release_too_large"));
    if (!Pack::from_json(text)) return std::unexpected(RefusalView::named("publish_refused"));
    return {};
}

}  // namespace veskarn_ui::creator
