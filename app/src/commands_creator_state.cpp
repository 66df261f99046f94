// The creator screen: the saved pack, the captures in the game folder with what saving each would
// change, and the release state. `creator_local` answers from what is on this computer; the full
// `creator_state` also asks the catalog.

#include "commands_creator.hpp"
#include "groups.hpp"

#include "core.hpp"
#include "game.hpp"
#include "game_captures.hpp"
#include "install.hpp"
#include "time.hpp"

#include <limits>

namespace veskarn_ui::creator {

namespace pk = veskarn_core::pack;
namespace game = veskarn_core::game;

namespace {

// One row of the creator screen's capture list. `content` stays empty, written as null, when no
// release answer was at hand or when the capture could not be made into a pack.
struct CaptureView {
    std::string character;
    std::string realm;
    std::int64_t captured_at = 0;
    ChangesView changes;
    std::optional<ContentView> content;
    std::vector<NamedView> unidentified;
    std::vector<NamedView> conflicts;

    void write(Writer& w) const {
        w.begin_object();
        w.field("character", character).field("realm", realm);
        w.key("capturedAt").i64(captured_at);
        w.key("changes");
        changes.write(w);
        w.key("content");
        if (content) content->write(w);
        else w.null();
        w.key("unidentified").begin_array();
        for (const auto& n : unidentified) n.write(w);
        w.end_array();
        w.key("conflicts").begin_array();
        for (const auto& n : conflicts) n.write(w);
        w.end_array();
        w.end_object();
    }
};

struct CreatorView {
    bool found = false;
    std::optional<std::int64_t> saved_at;
    std::vector<CaptureView> captures;
    bool unchecked = false;
    std::optional<PublishView> publish;
    bool pending = false;
    // Borrowed text: whatever it points at must live until `write` has run.
    std::optional<std::string_view> unreadable;

    void write(Writer& w) const {
        w.begin_object();
        w.field("found", found);
        w.key("savedAt").opt_i64(saved_at);
        w.key("captures").begin_array();
        for (const auto& c : captures) c.write(w);
        w.end_array();
        w.field("unchecked", unchecked);
        w.key("publish");
        if (publish) publish->write(w);
        else w.null();
        w.field("pending", pending);
        w.key("unreadable");
        if (unreadable) w.str(*unreadable);
        else w.null();
        w.end_object();
    }
};

// Clamps instead of multiplying past the range, since signed overflow is undefined. 1700000000
// gives 1700000000000; anything above 9223372036854775 seconds gives the largest value, anything
// below -9223372036854775 the smallest.
std::int64_t milliseconds(std::int64_t seconds) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (seconds > max / 1000) return max;
    if (seconds < min / 1000) return min;
    return seconds * 1000;
}

// The view of a capture from the capture alone, against the saved pack.
CaptureView alone(const pk::Capture& capture, const std::optional<Pack>& saved, const DisplayName& name) {
    CaptureView v;
    v.character = capture.character;
    v.realm = capture.realm;
    v.captured_at = milliseconds(capture.at);
    // A null base stands for no saved pack. Both commands overwrite these changes once they have a
    // pack; in `state` they are what remains when making one fails.
    v.changes = ChangesView::of(pk::changes(capture, saved ? &*saved : nullptr), name);
    return v;
}

// What both commands share: the game's folder, its saved pack and its captures.
struct Start {
    // Not owned: points at the game `commands::selected` refers to, which must outlive this
    // struct.
    const game::Game* game = nullptr;
    std::filesystem::path folder;
    std::optional<Pack> saved;
    std::vector<game::Found> captures;
    DisplayName name;
};

// Last step of both commands, run after the captures are in `v`, because the reason for having
// none is looked up only when that list is empty.
CreatorView finished(CreatorView v, const Start& s) {
    v.found = true;
    if (s.saved) v.saved_at = veskarn_core::time::parse_utc(s.saved->created_at);
    if (v.captures.empty()) v.unreadable = game::capture_problem(s.folder, *s.game);
    return v;
}

// Empty when the game has no known folder; both commands then answer with a default CreatorView,
// where `found` is false.
std::optional<Start> start(Core& core) {
    const game::Game& g = commands::selected(core);
    auto folder = commands::game_folder(core, g);
    if (!folder) return std::nullopt;
    // Filled by position, so the order here must follow the fields of Start.
    Start s{&g, *folder, saved_pack(core, g), game::captures(*folder, g), names_in(folder)};
    return s;
}

std::vector<Pack> earlier_of(const std::optional<Pack>& saved) {
    std::vector<Pack> out;
    if (saved) out.push_back(*saved);
    return out;
}

// Builds each row in two layers: first from the capture alone, then, if a pack can be made of it,
// with the changes, content and open questions of that pack.
CreatorView state(Core& core) {
    auto s = start(core);
    if (!s) return CreatorView{};
    const Pack* saved = s->saved ? &*s->saved : nullptr;
    const auto earlier = earlier_of(s->saved);

    // Without an answer here `retired` stays empty and no row gets content; the captures are still
    // listed.
    auto latest = newest(core, *s->game);
    std::vector<Pack> retired;
    if (latest) {
        if (auto r = retiring(core, *s->game, latest->list, latest->pack)) retired = std::move(*r);
    }

    CreatorView v;
    for (const auto& found : s->captures) {
        CaptureView cv = alone(found.capture, s->saved, s->name);
        auto made = would_save(core, s->folder, found.capture, earlier, retired, false);
        if (!made) {
            // One capture that fails marks the whole screen as unchecked, but its row stays, with
            // the changes from `alone`.
            v.unchecked = true;
        } else {
            const auto& unidentified = made->sources.unidentified;
            cv.changes = pack_changes(made->pack, saved, unidentified, s->name);
            if (latest) {
                // An unidentified add-on is reported in its own list, so it is not also marked
                // manual. With manual {a, b} and unidentified {b}, only a is left.
                auto manual = pk::manual(made->pack.addons);
                std::erase_if(manual, [&](const std::string& id) {
                    return std::find(unidentified.begin(), unidentified.end(), id) != unidentified.end();
                });
                cv.content = ContentView::of(made->pack, latest->pack ? &*latest->pack : nullptr, manual, s->name);
            }
            // The program's own add-ons stay in the pack, but nothing about them needs the creator.
            auto to_link = unidentified;
            // Trims a copy: the changes and content above were computed with the full list, and
            // `unidentified` refers into `made`.
            std::erase_if(to_link, veskarn_core::install::own_folder);
            auto conflicts = made->sources.conflicts;
            std::erase_if(conflicts, [](const pk::Conflict& c) { return veskarn_core::install::own_folder(c.folder); });
            cv.unidentified = named(to_link, s->name);
            cv.conflicts = named(conflicts, s->name);
        }
        v.captures.push_back(std::move(cv));
    }
    v.publish = publish_view(core, *s->game, s->saved, s->name);
    return finished(std::move(v), *s);
}

// Follows the path of `state` with the cached release. It leaves `unchecked`, `unidentified` and
// `conflicts` at their defaults, and sets `pending` so the answer can be told from a full one.
CreatorView local(Core& core) {
    auto s = start(core);
    if (!s) return CreatorView{};
    const Pack* saved = s->saved ? &*s->saved : nullptr;
    const auto earlier = earlier_of(s->saved);

    const auto kept = cached(core, *s->game);
    std::vector<Pack> retired;
    // A cached pack at version 12 adds nothing here and one at 13 does; pack_changes draws its
    // line at the same number.
    if (kept && kept->pack && kept->pack->version >= 13) retired.push_back(*kept->pack);
    const auto names = pack_names(core.addons->names.get());

    CreatorView v;
    for (const auto& found : s->captures) {
        CaptureView cv = alone(found.capture, s->saved, s->name);
        const Pack pack = local_pack(core, s->folder, found.capture, earlier, retired, names);
        cv.changes = pack_changes(pack, saved, {}, s->name);
        // With a cached release that holds no pack the base is null, and every add-on and profile
        // is marked new.
        if (kept) cv.content = ContentView::of(pack, kept->pack ? &*kept->pack : nullptr, pk::manual(pack.addons), s->name);
        v.captures.push_back(std::move(cv));
    }
    if (kept) v.publish = publish_view_of(kept->list, kept->pack, s->saved, s->name);
    v.pending = true;
    return finished(std::move(v), *s);
}

}  // namespace

}  // namespace veskarn_ui::creator

namespace veskarn_ui::entry {

using reply::answer_of;

Answer creator_state(Core& core) { return answer_of(creator::state(core)); }
Answer creator_local(Core& core) { return answer_of(creator::local(core)); }

}  // namespace veskarn_ui::entry
