// The creator's edits of the working pack: the interface flag of an add-on, and the profiles the
// creator pasted by hand. Each edit saves the whole pack and answers null.

#include "commands_creator.hpp"
#include "groups.hpp"

#include "core.hpp"
#include "game.hpp"
#include "game_captures.hpp"
#include "text.hpp"
#include "try.hpp"

namespace veskarn_ui::creator {

namespace pk = veskarn_core::pack;
namespace game = veskarn_core::game;

namespace {

// The pack the edit applies to: the one built afresh from the capture at that position, with the
// saved pack as its first earlier pack; the saved pack itself when there is no such capture.
Refusable<Pack> working_pack(Core& core, const game::Game& g, std::uint64_t index) {
    auto folder = commands::game_folder(core, g);
    if (!folder) return std::unexpected(RefusalView::named("game_not_found"));
    auto saved = saved_pack(core, g);
    auto found = game::captures(*folder, g);
    if (index >= found.size()) {
        if (!saved) return std::unexpected(RefusalView::named("no_capture"));
        return std::move(*saved);
    }
    VESKARN_TRY(latest, newest(core, g));
    VESKARN_TRY(retired, retiring(core, g, latest->list, latest->pack));
    std::vector<Pack> earlier;
    if (saved) earlier.push_back(std::move(*saved));
    if (latest->pack) earlier.push_back(std::move(*latest->pack));
    auto made = would_save(core, *folder, found[index].capture, earlier, *retired, true);
    if (!made) return std::unexpected(RefusalView::named("curseforge_unreachable"));
    return std::move(made->pack);
}

using Edit = std::function<std::optional<Pack>(const Pack&, std::int64_t now)>;

Refusable<void> edit_working(Core& core, std::uint64_t index, const Edit& edit) {
    const game::Game& g = commands::selected(core);
    VESKARN_TRY(working, working_pack(core, g, index));
    auto edited = edit(*working, core.now());
    if (!edited) return std::unexpected(RefusalView::invalid_request());
    auto path = pack_file(core, g);
    if (!path) return std::unexpected(RefusalView::named("app_folder_failed"));
    // The save refuses a pack that would not read back, keeping the earlier saved pack.
    if (!edited->save(*path)) return std::unexpected(RefusalView::named("app_folder_failed"));
    return {};
}

}  // namespace

}  // namespace veskarn_ui::creator

namespace veskarn_ui::entry {

using creator::edit_working;
using creator::Pack;
namespace pk = veskarn_core::pack;

Answer creator_interface(Core& core, std::uint64_t capture, std::string addon, bool on) {
    return reply::answer_of(edit_working(core, capture, [&](const Pack& pack, std::int64_t now) -> std::optional<Pack> {
        const bool held =
            std::any_of(pack.addons.begin(), pack.addons.end(), [&](const pk::AddOn& a) { return a.id == addon; });
        if (!held) return std::nullopt;
        return pack.with_interface(addon, on, now);
    }));
}

Answer creator_profile_paste(Core& core, std::uint64_t capture, std::string addon, std::optional<std::string> replacing,
                             std::string name, std::string import, std::optional<pk::Resolution> resolution) {
    const pk::Source source{std::string(veskarn_core::text::trim(name)), std::string(veskarn_core::text::trim(import))};
    return reply::answer_of(edit_working(core, capture, [&](const Pack& pack, std::int64_t now) {
        std::optional<std::string_view> replaced;
        if (replacing) replaced = *replacing;
        return pack.with_pasted(addon, replaced, source, resolution, now);
    }));
}

Answer creator_profile_remove(Core& core, std::uint64_t capture, std::string profile) {
    return reply::answer_of(edit_working(
        core, capture, [&](const Pack& pack, std::int64_t now) { return pack.without_pasted(profile, now); }));
}

}  // namespace veskarn_ui::entry
