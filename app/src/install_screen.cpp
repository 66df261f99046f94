// The install screen's row commands: ticking an add-on, its icons, its page and folder, and the
// remembered open sections of the page.

#include "groups.hpp"
#include "install_facts.hpp"

#include "curseforge.hpp"
#include "game.hpp"
#include "sources.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace veskarn_ui::commands {

namespace addons = veskarn_core::addons;
namespace game = veskarn_core::game;
namespace settings = veskarn_core::settings;

namespace {

// A JSON object of text members.
struct TextMap {
    // Written in vector order and with no check for repeated names, so whoever fills it keeps the
    // names unique, as icons does.
    std::vector<std::pair<std::string, std::string>> members;
    void write(Writer& w) const {
        w.begin_object();
        for (const auto& [k, v] : members) w.field(k, v);
        w.end_object();
    }
};

// Section names with whether each is open, written as a JSON object of true and false. An empty
// list writes an empty object.
struct OpenMap {
    std::vector<std::pair<std::string, bool>> members;
    void write(Writer& w) const {
        w.begin_object();
        for (const auto& [k, v] : members) w.field(k, v);
        w.end_object();
    }
};

// Finds the group the key names among those offered now, stores the tick through choose, then
// reads the facts afresh so the answered view shows the new choice. The parameter is not called
// selected because that would hide the function called on the next line.
Refusable<InstallView> select_addon(Core& core, const std::string& key, bool selected_now) {
    const game::Game& g = selected(core);
    const auto held = current(core);
    if (!held) return std::unexpected(RefusalView::named("nothing_to_install"));
    std::vector<addons::Group> candidates;
    // A retired add-on's row key is its id behind this prefix, and such groups are not among the
    // pack's own, so they are looked up separately.
    if (key.starts_with("retired:")) {
        // Without a game folder the candidates stay empty, and the key is refused below as an
        // invalid request.
        if (const auto folder = game_folder(core, g)) candidates = offered_retired(core, g, *folder, *held->pack);
    } else {
        candidates = addons::groups(*held->pack);
    }
    // The whole name must match. Only the pack's own groups or the retired ones are searched, so
    // an add-on listed merely because another requires it cannot be ticked here.
    const auto group = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.name == key; });
    if (group == candidates.end()) return std::unexpected(RefusalView::invalid_request());
    if (auto refused = choose(core, g, *held->pack, *group, selected_now)) return std::unexpected(*refused);
    return InstallView::of(install_facts(core));
}

// Maps group names to icons for the pack's groups, those they require and the retired ones. Icons
// are remembered by project id, so groups sharing a project cost one fetch.
TextMap icons(Core& core) {
    TextMap out;
    const auto held = current(core);
    if (!held) return out;
    const game::Game& g = selected(core);
    const auto list = choices(core, g);
    auto groups = core.addons->resolved.with([&](addons::ResolvedTable& t) { return groups_of(*held->pack, list, t); });
    if (const auto folder = game_folder(core, g)) {
        auto retired = offered_retired(core, g, *folder, *held->pack);
        groups.insert(groups.end(), retired.begin(), retired.end());
    }
    for (const auto& group : groups) {
        if (!group.project) continue;
        const std::uint64_t id = *group.project;
        // The outer optional says whether the project was asked before, the inner one whether it
        // has an icon. For a project remembered without one, cached is set but *cached is empty:
        // nothing is fetched and no member is written.
        auto cached = core.addons->icons.with([&](auto& m) -> std::optional<std::optional<std::string>> {
            if (auto it = m.find(id); it != m.end()) return it->second;
            return std::nullopt;
        });
        if (!cached) {
            // Fetched between the two uses of the icon memory, not inside one, so the memory is
            // not held during the request.
            auto fetched = veskarn_core::curseforge::icon(*core.session, id);
            // Stored even when there is no icon, or every call would ask for that project again.
            core.addons->icons.with([&](auto& m) { m[id] = fetched; });
            cached = std::move(fetched);
        }
        if (*cached) {
            // A later group of the same name replaces the earlier entry, so the JSON object never
            // repeats a key.
            std::erase_if(out.members, [&](const auto& m) { return m.first == group.name; });
            out.members.emplace_back(group.name, **cached);
        }
    }
    return out;
}

// Tries the sources of an address in turn, and the first that has one wins: the resolved manual
// download, a remembered manual-only outcome, the project's page, then the repository.
Refusable<void> open_page(Core& core, const std::string& key) {
    const auto held = current(core);
    if (!held) return std::unexpected(RefusalView::invalid_request());
    const auto group = group_of(core, selected(core), *held->pack, key);
    if (!group) return std::unexpected(RefusalView::invalid_request());
    const auto resolved = core.addons->resolved.get();
    std::optional<std::string> page;
    // A manual entry without a page does not end the search; the later sources are still tried.
    if (auto manual = addons::resolved_manual(*group, resolved); manual && manual->page) page = manual->page;
    if (!page) {
        if (auto target = addons::target(*group, resolved)) {
            page = core.addons->outcomes.with([&](addons::OutcomeTable& t) -> std::optional<std::string> {
                // Looked up by project and file together, so an outcome remembered for another
                // file of the same project is not used.
                auto it = t.find({target->project, target->file});
                if (it != t.end() && it->second.kind == addons::Outcome::Kind::ManualOnly && it->second.manual)
                    return it->second.manual->page;
                return std::nullopt;
            });
        }
    }
    if (!page && group->project) page = veskarn_core::curseforge::project_page(*group->project);
    // The release's sources are matched by the group's name, which must equal the id of a GitHub
    // source.
    if (!page && held->sources) page = repository_page(*held->sources, group->name);
    if (!page) return std::unexpected(RefusalView::named("link_unavailable"));
    // An add-on to install by hand has no other way in: the address goes with the refusal.
    if (!core.opener->open(*page)) return std::unexpected(RefusalView::link_unopened(std::move(*page)));
    return {};
}

// A real folder of its own, not a link to one elsewhere.
bool plain_folder(const fs::path& path) {
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test; with stat it
    // would pass. A missing path answers false too.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Settles on one folder name under the AddOns folder, then checks both levels on disk before
// showing it.
Refusable<void> open_folder(Core& core, const std::string& key) {
    const game::Game& g = selected(core);
    const auto folder = game_folder(core, g);
    if (!folder) return std::unexpected(RefusalView::named("game_not_found"));
    const fs::path dir = add_ons(*folder);
    std::string name;
    // This key is answered before any pack is looked for, so the folder can be opened with no
    // release held.
    if (key == "veskarnui") {
        name = "VeskarnUI";
    } else {
        const auto held = current(core);
        if (!held) return std::unexpected(RefusalView::invalid_request());
        const auto group = group_of(core, g, *held->pack, key);
        if (!group) return std::unexpected(RefusalView::invalid_request());
        // Takes the first folder, in the group's order, that holds its toc. With folders A and B
        // where only B has one, B is opened.
        const auto first = std::find_if(group->folders.begin(), group->folders.end(),
                                        [&](const auto& f) { return game::has_toc(dir, f); });
        if (first == group->folders.end()) return std::unexpected(RefusalView::named("folder_gone"));
        name = *first;
    }
    // A link could show the user some other place as this add-on's folder.
    if (!plain_folder(dir) || !plain_folder(dir / name)) return std::unexpected(RefusalView::named("folder_gone"));
    // The folder is there: a file browser that fails is said as such, with the path to open by hand.
    if (!core.opener->show_folder(dir / name)) return std::unexpected(RefusalView::not_opened(dir / name));
    return {};
}

// With no data folder the answer is an empty object, not a refusal, whereas section_remember
// refuses in that case.
OpenMap sections_open(Core& core) {
    OpenMap out;
    if (const auto data = core.data_folder()) out.members = settings::open_sections(*data);
    return out;
}

Refusable<void> section_remember(Core& core, const std::string& section, bool open) {
    const auto data = core.data_folder();
    if (!data) return std::unexpected(RefusalView::internal());
    // Any error, a refused name or a failed save, is answered as the request the app never makes.
    if (!settings::remember_section(*data, section, open)) return std::unexpected(RefusalView::invalid_request());
    return {};
}

}  // namespace

}  // namespace veskarn_ui::commands

namespace veskarn_ui::entry {

using reply::answer_of;

// The functions from here on only pass their arguments to the command of the same purpose and let
// answer_of turn its value or refusal into an Answer.
Answer install_select_addon(Core& core, std::string addon, bool selected) {
    return answer_of(commands::select_addon(core, addon, selected));
}
Answer install_icons(Core& core) { return answer_of(commands::icons(core)); }
Answer install_open_page(Core& core, std::string addon) { return answer_of(commands::open_page(core, addon)); }
Answer install_open_folder(Core& core, std::string addon) { return answer_of(commands::open_folder(core, addon)); }
// The commands:: qualifier matters: without it the name would find this function itself, which
// would call itself without end.
Answer sections_open(Core& core) { return answer_of(commands::sections_open(core)); }
Answer section_remember(Core& core, std::string section, bool open) {
    return answer_of(commands::section_remember(core, section, open));
}

}  // namespace veskarn_ui::entry
