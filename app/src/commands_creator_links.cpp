// Links from captured add-on folders to CurseForge projects, and the creator's decision when a
// link and the fingerprint match disagree.

#include "commands_creator.hpp"
#include "groups.hpp"

#include "core.hpp"
#include "curseforge.hpp"
#include "game.hpp"
#include "install.hpp"
#include "settings.hpp"
#include "try.hpp"

namespace veskarn_ui::creator {

namespace pk = veskarn_core::pack;
namespace game = veskarn_core::game;
namespace curseforge = veskarn_core::curseforge;

namespace {

// The game is held by pointer while the folder and the capture are owned copies, so a Linked must
// not outlive the game object that commands::selected() refers to.
struct Linked {
    const game::Game* game;
    std::filesystem::path folder;
    pk::Capture capture;
};

// The selected game, its folder and the capture that lists the add-on folder: only folders the
// creator add-on captured can be linked.
Refusable<Linked> captured(Core& core, std::string_view addon) {
    // The program's own add-ons are never linked: the program writes them itself.
    if (veskarn_core::install::own_folder(addon)) return std::unexpected(RefusalView::invalid_request());
    const game::Game& g = commands::selected(core);
    auto folder = commands::game_folder(core, g);
    if (!folder) return std::unexpected(RefusalView::named("game_not_found"));
    // A folder that no capture lists gets the same invalid_request as one of the program's own
    // folders.
    auto capture = capture_with(*folder, g, addon);
    if (!capture) return std::unexpected(RefusalView::invalid_request());
    return Linked{&g, *folder, std::move(*capture)};
}

// A missing data folder and a failed write both answer settings_failed. A nullopt link is passed
// on as it is, which conflict() uses when the creator does not keep the link.
Refusable<void> remember(Core& core, const game::Game& g, std::string_view folder, const std::optional<pk::Link>& link) {
    auto data = core.data_folder();
    if (!data) return std::unexpected(RefusalView::named("settings_failed"));
    if (!veskarn_core::settings::remember_link(*data, g, folder, link))
        return std::unexpected(RefusalView::named("settings_failed"));
    return {};
}

// The catalog's refusal words that reach the creator as they are.
veskarn_core::session::Code link_refusal(std::string_view code) {
    using veskarn_core::session::Code;
    // The one word that changes its name on the way: "invalid_link" from the catalog reaches the
    // creator as link_input, the same refusal link() gives for text it cannot parse itself.
    if (code == "invalid_link") return Code::link_input;
    for (Code same : {Code::link_not_wow, Code::link_not_found, Code::link_no_release, Code::link_folder_missing,
                      Code::link_distribution_off}) {
        if (code == veskarn_core::session::name(same)) return same;
    }
    // Every other word, including one this list does not know, ends up as curseforge_unreachable.
    return Code::curseforge_unreachable;
}

Refusable<void> link(Core& core, const std::string& addon, const std::string& text) {
    VESKARN_TRY(at, captured(core, addon));
    // The text is parsed before the catalog is asked, so input that names no project costs no
    // request.
    auto project = curseforge::parse_project(text);
    if (!project) return std::unexpected(RefusalView::named("link_input"));
    auto answered = curseforge::link(*core.session, at->game->game_key, addon, *project);
    if (!answered) return std::unexpected(RefusalView::named(link_refusal(answered.error())));
    // Only a project the catalog answered with is remembered. The last field stays empty here;
    // conflict() fills it with the fingerprint match the creator decided against.
    return remember(core, *at->game, addon, pk::Link{addon, *answered, std::nullopt});
}

// Settles one disagreement by working out the sources afresh, so the decision applies to a
// conflict that still exists and not to what an older view showed.
Refusable<void> conflict(Core& core, const std::string& addon, bool keep_link) {
    VESKARN_TRY(at, captured(core, addon));
    std::vector<Pack> earlier;
    if (auto saved = saved_pack(core, *at->game)) earlier.push_back(std::move(*saved));
    // Only the sources of this result are used and its pack is dropped, which is why no retiring
    // packs are passed.
    auto made = would_save(core, at->folder, at->capture, earlier, {}, true);
    if (!made) return std::unexpected(RefusalView::named("curseforge_unreachable"));
    const auto& conflicts = made->sources.conflicts;
    auto it = std::find_if(conflicts.begin(), conflicts.end(), [&](const pk::Conflict& c) { return c.folder == addon; });
    if (it == conflicts.end()) return std::unexpected(RefusalView::invalid_request());
    // The found project is stored beside the linked one, so the link records which match it was
    // kept against.
    if (keep_link) return remember(core, *at->game, addon, pk::Link{addon, it->linked, it->found});
    return remember(core, *at->game, addon, std::nullopt);
}

}  // namespace

}  // namespace veskarn_ui::creator

namespace veskarn_ui::entry {

using reply::answer_of;

Answer creator_link(Core& core, std::string addon, std::string link) { return answer_of(creator::link(core, addon, link)); }
Answer creator_conflict(Core& core, std::string addon, bool keep_link) {
    return answer_of(creator::conflict(core, addon, keep_link));
}

}  // namespace veskarn_ui::entry
