#pragma once

// Creator mode: the admin's commands that turn the in-game creator add-on's captures into the
// creator's pack, show what it changes and contains, link add-on folders to CurseForge projects,
// publish numbered releases and edit the working pack; and the views they answer.

#include "commands.hpp"
#include "pack.hpp"
#include "publishing.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_ui::creator {

using veskarn_core::pack::Pack;

// An add-on folder name (or id) to the name the creator is shown.
using DisplayName = std::function<std::string(std::string_view folder)>;

// ---------------------------------------------------------------------------------------------
// Views of a pack against a base pack

struct SetupView {
    std::string class_token;
    std::optional<std::uint64_t> spec;
    std::string name;

    static SetupView from(const veskarn_core::pack::Setup& setup);
    void write(Writer& w) const;
    friend bool operator==(const SetupView&, const SetupView&) = default;
};

struct NamedView {
    std::string key;
    std::string name;
    void write(Writer& w) const;
    friend bool operator==(const NamedView&, const NamedView&) = default;
};

struct ChangesView {
    bool first = false;
    std::vector<std::string> addons_added;
    std::vector<std::string> addons_removed;
    bool profile = false;
    bool edit_mode = false;
    bool modules = false;
    bool macros = false;
    std::vector<SetupView> cooldowns_added;
    std::vector<SetupView> cooldowns_changed;
    std::vector<SetupView> cooldowns_removed;
    std::vector<std::string> addons_latest;
    std::vector<std::string> manual;
    bool retired = false;

    // The changes one to one, add-on names shown by their display names; no latest or manual
    // add-ons and no retired change.
    static ChangesView of(const veskarn_core::pack::Changes& changes, const DisplayName& name);
    // The view with its latest and manual lists replaced by the display names of those ids.
    static ChangesView with_sources(ChangesView view, const std::vector<std::string>& latest,
                                    const std::vector<std::string>& manual, const DisplayName& name);
    void write(Writer& w) const;
    friend bool operator==(const ChangesView&, const ChangesView&) = default;
};

struct ItemView {
    std::string name;
    std::optional<SetupView> setup;
    std::optional<std::string_view> mark;   // "new", "updated", "removed"; none when unchanged
    std::string key;
    std::optional<std::string> owner;
    std::optional<std::string> addon;
    bool manual = false;
    bool interface = false;
    bool pasted = false;
    std::optional<std::string_view> resolution;
    std::optional<std::string> detail;      // left out of the JSON when absent, never null

    void write(Writer& w) const;
    friend bool operator==(const ItemView&, const ItemView&) = default;
};

struct ContentView {
    std::vector<ItemView> addons;
    std::vector<ItemView> cooldowns;
    std::vector<ItemView> profiles;
    std::vector<ItemView> edit_mode;
    std::vector<ItemView> modules;
    std::vector<ItemView> macros;
    std::vector<ItemView> retired;

    // The pack's content row by row, each row marked against the base.
    static ContentView of(const Pack& pack, const Pack* base, const std::vector<std::string>& manual,
                          const DisplayName& name);
    void write(Writer& w) const;
    friend bool operator==(const ContentView&, const ContentView&) = default;
};

// What the pack changes against the base; `leave_out` names add-on ids kept out of "manual".
ChangesView pack_changes(const Pack& pack, const Pack* base, const std::vector<std::string>& leave_out,
                         const DisplayName& name);

std::vector<NamedView> named(const std::vector<std::string>& folders, const DisplayName& name);
std::vector<NamedView> named(const std::vector<veskarn_core::pack::Conflict>& conflicts, const DisplayName& name);

// The display names of the selected game's folder: the add-on's own title, else the folder name.
DisplayName names_in(const std::optional<std::filesystem::path>& game_folder);

// ---------------------------------------------------------------------------------------------
// Packs from captures

// The saved pack file of the game's key; none without a data folder.
std::optional<std::filesystem::path> pack_file(Core& core, const veskarn_core::game::Game& game);
// The saved pack, when it reads and belongs to the game's content.
std::optional<Pack> saved_pack(Core& core, const veskarn_core::game::Game& game);
// The first capture of the game folder that lists the add-on folder.
std::optional<veskarn_core::pack::Capture> capture_with(const std::filesystem::path& game_folder,
                                                        const veskarn_core::game::Game& game,
                                                        std::string_view folder);

struct WouldSave {
    Pack pack;
    veskarn_core::pack::Sources sources;
};

// The pack that saving the capture would give, with the CurseForge sources of its folders;
// none when the folders could not be identified.
std::optional<WouldSave> would_save(Core& core, const std::filesystem::path& game_folder,
                                    const veskarn_core::pack::Capture& capture, const std::vector<Pack>& earlier,
                                    const std::vector<Pack>& retiring, bool force);

// The project names of the pack's add-ons, from the cache filled in from the catalog.
std::map<std::int64_t, std::string> curseforge_names(Core& core, const Pack& pack);
// The name cache as the pack model takes it.
std::map<std::int64_t, std::string> pack_names(const std::map<std::uint64_t, std::string>& cache);

// The pack from a capture as the quick view builds it: remembered links and earlier packs only.
Pack local_pack(Core& core, const std::filesystem::path& game_folder, const veskarn_core::pack::Capture& capture,
                const std::vector<Pack>& earlier, const std::vector<Pack>& retiring,
                const std::map<std::int64_t, std::string>& names);

// ---------------------------------------------------------------------------------------------
// Releases

struct ReleaseView {
    std::int64_t number = 0;
    std::optional<std::int64_t> published_at;
    static ReleaseView of(const veskarn_core::publishing::Release& release);
    void write(Writer& w) const;
    friend bool operator==(const ReleaseView&, const ReleaseView&) = default;
};

struct PublishView {
    std::optional<std::int64_t> saved_at;
    std::optional<ContentView> content;
    std::optional<ReleaseView> newest;
    std::int64_t next = 0;
    std::optional<ChangesView> changes;
    std::optional<ReleaseView> stable;
    std::optional<ReleaseView> beta;
    std::vector<ReleaseView> earlier;
    bool unreachable = false;

    static PublishView unreachable_view();
    void write(Writer& w) const;
};

struct Newest {
    std::vector<veskarn_core::publishing::Release> list;
    std::optional<Pack> pack;
};

Refusable<Newest> newest(Core& core, const veskarn_core::game::Game& game);
std::optional<Newest> cached(Core& core, const veskarn_core::game::Game& game);
Refusable<std::optional<Pack>> released_pack(Core& core, const veskarn_core::game::Game& game, std::int64_t number);
Refusable<std::vector<Pack>> retiring(Core& core, const veskarn_core::game::Game& game,
                                      const std::vector<veskarn_core::publishing::Release>& list,
                                      const std::optional<Pack>& newest_pack);
std::optional<std::filesystem::path> published_file(Core& core, const veskarn_core::game::Game& game);
PublishView publish_view(Core& core, const veskarn_core::game::Game& game, const std::optional<Pack>& saved,
                         const DisplayName& name);
PublishView publish_view_of(const std::vector<veskarn_core::publishing::Release>& list,
                            const std::optional<Pack>& newest_pack, const std::optional<Pack>& saved,
                            const DisplayName& name);

// A pack the catalog and every client would take: it reads back through the pack reader whole.
Refusable<void> readable(const Pack& pack);

}  // namespace veskarn_ui::creator
