// The creator's releases: the release list (fetched, and kept on disk for the quick view), the
// verified packs of released numbers, saving a capture as the saved pack, publishing it and
// moving a release to the stable channel.

#include "commands_creator.hpp"
#include "groups.hpp"
#include "install_facts.hpp"

#include "core.hpp"
#include "game.hpp"
#include "game_captures.hpp"
#include "time.hpp"
#include "try.hpp"

#include <algorithm>

namespace veskarn_ui::creator {

namespace pk = veskarn_core::pack;
namespace game = veskarn_core::game;
namespace publishing = veskarn_core::publishing;
using veskarn_core::verify::Channel;

namespace {

bool on(const publishing::Release& r, Channel c) {
    return std::find(r.channels.begin(), r.channels.end(), c) != r.channels.end();
}

// Text that does not parse as a UTC time gives no value, so a view shows no save time instead of
// failing.
std::optional<std::int64_t> time_of(const std::string& text) { return veskarn_core::time::parse_utc(text); }

// A null pointer in the cache marks a release known to have no pack here, and becomes an empty
// optional. Otherwise the pack is copied, so the caller can change or move it without touching the
// cached one.
std::optional<Pack> copy_of(const std::shared_ptr<const Pack>& p) {
    if (!p) return std::nullopt;
    return *p;
}

// What saving a capture answers: when the new pack was made and how it differs from the saved pack
// it replaced.
struct SavedView {
    std::optional<std::int64_t> saved_at;
    ChangesView changes;
    void write(Writer& w) const {
        w.begin_object().key("savedAt").opt_i64(saved_at).key("changes");
        changes.write(w);
        w.end_object();
    }
};

// What publishing answers: the number the catalog gave back and the changes against the release
// before it.
struct PublishedView {
    std::int64_t number = 0;
    std::int64_t published_at = 0;
    ChangesView changes;
    void write(Writer& w) const {
        w.begin_object().key("number").i64(number).key("publishedAt").i64(published_at).key("changes");
        changes.write(w);
        w.end_object();
    }
};

// Builds the pack from the capture and the earlier packs, then writes it. Everything that needs
// the catalog comes before the write, so a refusal on the way leaves the saved pack untouched.
Refusable<SavedView> save_pack(Core& core, std::uint64_t index) {
    const game::Game& g = commands::selected(core);
    const auto folder = commands::game_folder(core, g);
    if (!folder) return std::unexpected(RefusalView::named("game_not_found"));
    auto found = game::captures(*folder, g);
    // The index is a position in the list just read from the game folder. With three captures, 0
    // to 2 are accepted and 3 is refused.
    if (index >= found.size()) return std::unexpected(RefusalView::named("no_capture"));
    // Loaded before the save replaces the file, since the changes below are measured against this
    // older pack.
    const auto saved = saved_pack(core, g);
    VESKARN_TRY(latest, newest(core, g));
    VESKARN_TRY(retired, retiring(core, g, latest->list, latest->pack));
    std::vector<Pack> earlier;
    // The saved pack goes first and the newest release second, the same order working_pack() uses.
    if (saved) earlier.push_back(*saved);
    if (latest->pack) earlier.push_back(*latest->pack);
    auto made = would_save(core, *folder, found[index].capture, earlier, *retired, false);
    if (!made) return std::unexpected(RefusalView::named("curseforge_unreachable"));
    // Folders that could not be identified are passed as the ids to leave out, so they are not
    // listed as manual add-ons. With no saved pack the base is null.
    ChangesView changes =
        pack_changes(made->pack, saved ? &*saved : nullptr, made->sources.unidentified, names_in(folder));
    const auto path = pack_file(core, g);
    if (!path) return std::unexpected(RefusalView::named("app_folder_failed"));
    // The save reads the document back before it replaces anything: a pack no client would take
    // is refused and the earlier saved pack stays.
    if (auto stored = made->pack.save(*path); !stored) {
        // The failed save gives no reason that is used here, so the document is built once more to
        // tell a too large pack from a folder that could not be written.
        if (made->pack.to_json().size() > pk::max_document_bytes)
            return std::unexpected(RefusalView::named("release_too_large"));
        return std::unexpected(RefusalView::named("app_folder_failed"));
    }
    return SavedView{time_of(made->pack.created_at), std::move(changes)};
}

// Publishes the saved pack from disk, not a capture, so the creator has to save first; without a
// saved pack the answer is publish_refused.
Refusable<PublishedView> publish(Core& core, std::int64_t number) {
    const game::Game& g = commands::selected(core);
    const auto saved = saved_pack(core, g);
    if (!saved) return std::unexpected(RefusalView::named("publish_refused"));
    // Nothing leaves for the catalog that a client would refuse to read.
    VESKARN_TRY(ok, readable(*saved));
    std::optional<Pack> base;
    // Release 1 has nothing before it and is compared with no base; release 5 is compared with
    // release 4. The previous pack is fetched before publishing, so failing to get it stops the
    // release instead of leaving it published without an answer.
    if (number > 1) {
        VESKARN_TRY(previous, released_pack(core, g, number - 1));
        base = std::move(*previous);
    }
    const auto folder = commands::game_folder(core, g);
    ChangesView changes = pack_changes(*saved, base ? &*base : nullptr, {}, names_in(folder));
    auto answered = publishing::publish(*core.session, g.game_key, *saved, number);
    if (!answered) return std::unexpected(RefusalView::of(answered.error()));
    // The pack is stored under the number the catalog answered, so released_pack() can give it
    // back without a request. Only the pack is stored; the signed release is not known at this
    // point.
    core.releases.released_packs.with(
        [&](auto& packs) { packs[*answered] = std::make_shared<const Pack>(*saved); });
    (void)commands::release(core, true);
    // The time shown is this computer's clock at the end of the call, not a time read from the
    // catalog.
    return PublishedView{*answered, core.now(), std::move(changes)};
}

// The catalog makes the move; only when it succeeds is the release state refreshed. The result of
// that refresh is ignored, so a failure there does not turn a completed move into a refusal.
Refusable<void> make_stable(Core& core, std::int64_t release) {
    const game::Game& g = commands::selected(core);
    auto moved = publishing::move_channel(*core.session, g.game_key, Channel::Stable, release);
    if (!moved) return std::unexpected(RefusalView::of(moved.error()));
    (void)commands::release(core, true);
    return {};
}

}  // namespace

ReleaseView ReleaseView::of(const publishing::Release& release) { return {release.number, release.published_at}; }

void ReleaseView::write(Writer& w) const {
    w.begin_object().key("number").i64(number).key("publishedAt").opt_i64(published_at).end_object();
}

// Everything but the flag keeps its default: the optionals are empty, the list of earlier releases
// too, and next is 0, a number publish_view_of() does not give for an empty list.
PublishView PublishView::unreachable_view() {
    PublishView v;
    v.unreachable = true;
    return v;
}

// Every key is written each time, with null for a part that is absent, so the reader sees the same
// shape whether or not the catalog was reached.
void PublishView::write(Writer& w) const {
    auto release = [&](std::string_view key, const std::optional<ReleaseView>& r) {
        w.key(key);
        if (r) r->write(w);
        else w.null();
    };
    w.begin_object();
    w.key("savedAt").opt_i64(saved_at);
    w.key("content");
    if (content) content->write(w);
    else w.null();
    release("newest", newest);
    w.key("next").i64(next);
    w.key("changes");
    if (changes) changes->write(w);
    else w.null();
    release("stable", stable);
    release("beta", beta);
    w.key("earlier").begin_array();
    for (const auto& r : earlier) r.write(w);
    w.end_array();
    w.field("unreachable", unreachable);
    w.end_object();
}

// The file has the same name as the one from pack_file() but lies in another folder, which keeps
// the release cache and the creator's working pack apart.
std::optional<std::filesystem::path> published_file(Core& core, const game::Game& g) {
    auto data = core.data_folder();
    if (!data) return std::nullopt;
    return *data / "published" / (std::string(g.game_key) + ".json");
}

// Gives a release's pack from memory, or fetches and verifies it once. An empty pack inside a
// successful answer differs from a refusal: the release verified, but gave no pack to use.
Refusable<std::optional<Pack>> released_pack(Core& core, const game::Game& g, std::int64_t number) {
    // Two optionals are nested here: the outer one says whether the number is cached, the inner
    // one whether it has a pack. A cached null therefore counts as known and is not fetched again.
    auto known = core.releases.released_packs.with(
        [&](auto& packs) -> std::optional<std::optional<Pack>> {
            auto it = packs.find(number);
            if (it == packs.end()) return std::nullopt;
            return copy_of(it->second);
        });
    if (known) return *known;
    auto release = publishing::signed_release(*core.session, g.game_key, number);
    if (!release) return std::unexpected(RefusalView::of(release.error()));
    auto pack = publishing::verified_pack(core.keys, *release);
    if (!pack) return std::unexpected(RefusalView::of(pack.error()));
    // Reached only after verification, so a release that failed it is never cached and will be
    // fetched again. The cache is not held during the request, so two calls may fetch the same
    // number.
    core.releases.released_packs.with([&](auto& packs) {
        packs[number] = *pack ? std::make_shared<const Pack>(**pack) : nullptr;
    });
    // The signed release is kept as well, because newest() writes it to disk beside the list.
    core.releases.signed_releases.with([&](auto& signed_releases) { signed_releases[number] = *release; });
    // The pack is moved out last; doing so before the cache took its copy would store an emptied
    // pack.
    return std::move(*pack);
}

// Fetches the list, gets the pack of the greatest number and refreshes the file that cached()
// reads. A refusal for the list or for that pack ends the call before the file is written.
Refusable<Newest> newest(Core& core, const game::Game& g) {
    auto document = publishing::release_list(*core.session, g.game_key);
    if (!document) return std::unexpected(RefusalView::of(document.error()));
    auto list = publishing::parse_releases(*document);
    if (!list) return std::unexpected(RefusalView::of(list.error()));
    Newest out;
    out.list = std::move(*list);
    std::optional<std::int64_t> greatest;
    // The greatest number is searched for, not taken from the list's order: 2, 5, 3 gives 5. An
    // empty list leaves it unset, and the answer then holds no pack.
    for (const auto& r : out.list) greatest = greatest ? std::max(*greatest, r.number) : r.number;
    if (greatest) {
        VESKARN_TRY(pack, released_pack(core, g, *greatest));
        out.pack = std::move(*pack);
    }
    if (auto path = published_file(core, g)) {
        std::optional<publishing::Signed> signed_newest;
        if (greatest) {
            // There may be no signed release even though the pack is known: publish() stores the
            // pack alone, and released_pack() then answers from memory. The list is still kept in
            // that case.
            signed_newest = core.releases.signed_releases.with(
                [&](auto& releases) -> std::optional<publishing::Signed> {
                    auto it = releases.find(*greatest);
                    if (it == releases.end()) return std::nullopt;
                    return it->second;
                });
        }
        // The list is kept for the quick view; losing it only makes that view poorer.
        (void)publishing::keep_cache(*path, *document, greatest.value_or(0), signed_newest);
    }
    return out;
}

// The offline counterpart of newest(): it reads the kept file and sends no request. A missing or
// unreadable file gives none.
std::optional<Newest> cached(Core& core, const game::Game& g) {
    auto path = published_file(core, g);
    if (!path) return std::nullopt;
    auto kept = publishing::kept_cache(*path);
    if (!kept) return std::nullopt;
    auto list = publishing::parse_releases(kept->list);
    if (!list) return std::nullopt;
    Newest out;
    out.list = std::move(*list);
    if (kept->newest) {
        // The release from disk is verified with the keys just like a fetched one, since the file
        // could have changed since it was written. If that fails the list is dropped too; a file
        // without a release gives the list and no pack.
        auto pack = publishing::verified_pack(core.keys, kept->newest->release);
        if (!pack) return std::nullopt;
        out.pack = std::move(*pack);
    }
    return out;
}

// Collects the packs from which retired add-ons are taken. An older newest pack makes this walk
// the whole list, so the first call may fetch every release.
Refusable<std::vector<Pack>> retiring(Core& core, const game::Game& g, const std::vector<publishing::Release>& list,
                                      const std::optional<Pack>& newest_pack) {
    // From format 13 on a pack carries the retired add-ons of every release before it.
    if (newest_pack && newest_pack->version >= 13) return std::vector<Pack>{*newest_pack};
    std::vector<std::int64_t> numbers;
    for (const auto& r : list) numbers.push_back(r.number);
    // Sorted from the greatest number down, so the answer runs from the newest pack to the oldest
    // whatever the list's order: 2, 5, 3 becomes 5, 3, 2.
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    std::vector<Pack> out;
    for (auto n : numbers) {
        VESKARN_TRY(pack, released_pack(core, g, n));
        // A release without a pack is skipped, while one that cannot be fetched or verified
        // refuses the whole call.
        if (*pack) out.push_back(std::move(**pack));
    }
    return out;
}

// Builds the view from values already at hand, with no access to Core, so a fetched list and a
// kept one can be shown the same way. Without a saved pack, content and changes stay empty.
PublishView publish_view_of(const std::vector<publishing::Release>& list, const std::optional<Pack>& newest_pack,
                            const std::optional<Pack>& saved, const DisplayName& name) {
    PublishView v;
    const Pack* base = newest_pack ? &*newest_pack : nullptr;
    if (saved) {
        v.saved_at = time_of(saved->created_at);
        v.content = ContentView::of(*saved, base, pk::manual(saved->addons), name);
        v.changes = pack_changes(*saved, base, {}, name);
    }
    if (!list.empty()) {
        // The first entry is shown as the newest, so the list has to come with the greatest number
        // first: 7, 6, 5 gives newest 7 and next 8. An empty list gives next 1.
        v.newest = ReleaseView::of(list.front());
        v.next = list.front().number + 1;
    } else {
        v.next = 1;
    }
    for (const auto& r : list) {
        // The first release found on a channel wins, and one release may be both stable and beta.
        // A release that was once stable but no longer is goes to the earlier list.
        if (!v.stable && on(r, Channel::Stable)) v.stable = ReleaseView::of(r);
        if (!v.beta && on(r, Channel::Beta)) v.beta = ReleaseView::of(r);
        if (r.been_on_stable && !on(r, Channel::Stable)) v.earlier.push_back(ReleaseView::of(r));
    }
    return v;
}

PublishView publish_view(Core& core, const game::Game& g, const std::optional<Pack>& saved, const DisplayName& name) {
    auto latest = newest(core, g);
    // The reason for the refusal is dropped: an unreachable catalog and a list that did not parse
    // both show the unreachable view, without the saved pack's content.
    if (!latest) return PublishView::unreachable_view();
    return publish_view_of(latest->list, latest->pack, saved, name);
}

}  // namespace veskarn_ui::creator

namespace veskarn_ui::entry {

using reply::answer_of;

Answer creator_save_pack(Core& core, std::uint64_t capture) { return answer_of(creator::save_pack(core, capture)); }
Answer creator_publish(Core& core, std::int64_t number) { return answer_of(creator::publish(core, number)); }
Answer creator_make_stable(Core& core, std::int64_t release) { return answer_of(creator::make_stable(core, release)); }

}  // namespace veskarn_ui::entry
