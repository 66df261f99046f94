/*
 * Builds a new pack from a capture and derives changed packs from existing ones. Building asks the
 * earlier packs for revisions and pasted profiles, fills the new pack and computes its content id
 * last. An edit copies the pack, changes the copy and ends in `renewed`, which lifts old formats,
 * sets the newest format and recomputes the id. Edits that take `now` go through `finish`, which
 * also stamps the creation time; titles, names and retired add-ons keep the old time. A release
 * document and the text of a data file are handled separately at the end.
 */
#include "pack.hpp"

#include <algorithm>
#include <utility>

#include "secret.hpp"
#include "text.hpp"
#include "time.hpp"
#include "try.hpp"

namespace veskarn_core::pack {

namespace {

// The pointer leads into the capture's own list, so it is good only while that capture lives and
// its setups stay unchanged. Null means the capture has no setup with this id.
const CapturedSetup* captured_setup(const Capture& capture, std::string_view id) {
    for (const auto& cs : capture.setups) {
        if (cs.setup.id == id) return &cs;
    }
    return nullptr;
}

std::optional<std::int64_t> macro_revision(const Pack& pack, std::string_view key) {
    for (const auto& mr : pack.macro_revisions) {
        if (mr.key == key) return mr.revision;
    }
    return std::nullopt;
}

// Finds the highest earlier revision, then compares the import text with the packs that carry it.
// With earlier revisions 2 and 3, text equal to that of revision 3 gives 3 and other text gives 4,
// even if it equals the text of revision 2.
std::int64_t setup_revision(const Setup& setup, const Capture& capture, const std::vector<Pack>& earlier) {
    std::optional<std::int64_t> top;
    for (const auto& p : earlier) {
        if (auto r = p.revision(setup.id); r && (!top || *r > *top)) top = r;
    }
    const CapturedSetup* now = captured_setup(capture, setup.id);
    if (!top) return 1;
    if (!now) return *top;   // carried over from an earlier pack: it keeps its last revision
    for (const auto& p : earlier) {
        // A pack without this setup gives an empty optional, which differs from `top`, so it is
        // skipped as well.
        if (p.revision(setup.id) != top) continue;
        const CapturedSetup* before = captured_setup(p.capture, setup.id);
        // `before` is null when that pack only carried the setup over without capturing it; such a
        // pack has no text to compare. Only the import text counts, so a new capture time alone
        // does not move the revision.
        if (before && before->pasted.import == now->pasted.import) return *top;
    }
    return *top + 1;
}

// Follows the same rule as `setup_revision`, with `Macro::installs_as` deciding equality. A macro
// always comes from the current capture, so there is no carried-over case.
std::int64_t macro_revision_of(const Macro& macro, const std::vector<Pack>& earlier) {
    std::optional<std::int64_t> top;
    for (const auto& p : earlier) {
        if (auto r = macro_revision(p, macro.key); r && (!top || *r > *top)) top = r;
    }
    if (!top) return 1;
    for (const auto& p : earlier) {
        if (macro_revision(p, macro.key) != top) continue;
        for (const auto& m : p.capture.macros) {
            if (Macro::installs_as(m, macro)) return *top;
        }
    }
    return *top + 1;
}

// Lists the captured profiles first, then the pasted ones taken over from the first earlier pack.
// The order of `earlier` therefore matters: pasted profiles in later elements are not looked at.
std::vector<Profile> profiles_of(const Capture& capture, const std::vector<Pack>& earlier) {
    std::vector<Profile> out;
    for (const auto& cp : capture.profiles) {
        Profile p;
        // The capture must have its game set, since the pointer is followed without a check.
        p.id = captured_profile_id(*capture.game, cp.folder, cp.resolution);
        p.folder = cp.folder;
        p.source = cp.source.name;
        p.import = cp.source.import;
        p.resolution = cp.resolution;
        for (const auto& v : capture.versions) {
            if (v.folder == cp.folder && v.resolution == cp.resolution) {
                p.made_with = v.version;
                break;
            }
        }
        out.push_back(std::move(p));
    }
    if (!earlier.empty()) {
        for (const auto& p : earlier.front().profiles) {
            if (!p.pasted_at) continue;
            // A pasted profile is dropped once its add-on's folder is gone from the capture. The
            // captured profiles of the old pack are skipped above because the new capture brings
            // its own.
            if (std::find(capture.addons.begin(), capture.addons.end(), p.folder) == capture.addons.end()) continue;
            out.push_back(p);
        }
    }
    return out;
}

// Makes a pack read from an older format say in the newest format what the older one left to
// its reader, so that the newest format's document reads back as the same pack. Idempotent.
void lift(Pack& pack) {
    Capture& cap = pack.capture;
    // Formats 2 to 4 name a profile's add-on by a folder; one that names an add-on by its id
    // instead is that add-on's profile, as the later formats read it: its first folder.
    if (pack.version <= 4) {
        for (auto& p : pack.profiles) {
            // A folder that already resolves to an add-on stays as it is, which also makes a
            // second pass change nothing here.
            if (pack.addon_of(p.folder)) continue;
            auto owner = std::find_if(pack.addons.begin(), pack.addons.end(),
                                      [&](const AddOn& a) { return a.id == p.folder && !a.folders.empty(); });
            if (owner == pack.addons.end()) continue;
            // The captured profiles are renamed before `p.folder`, because the comparison needs
            // the old name. The pack's list and the capture's list must name the same folder
            // afterwards.
            for (auto& cp : cap.profiles) {
                if (cp.folder == p.folder) cp.folder = owner->folders.front();
            }
            p.folder = owner->folders.front();
        }
        // Renaming can break the order by folder and resolution, so the captured list is sorted
        // again.
        std::stable_sort(cap.profiles.begin(), cap.profiles.end(), [](const CapturedProfile& a, const CapturedProfile& b) {
            return a.folder != b.folder ? a.folder < b.folder : rank(a.resolution) < rank(b.resolution);
        });
    }
    // Packs of format 5 and older store no profile ids: captured profiles get the ids computed
    // from game and folder. A profile pasted in the app keeps the id it was given.
    if (pack.version <= 5) {
        // Runs after the folder repair above, since the id is computed from the folder and would
        // otherwise come from the add-on's id.
        for (auto& p : pack.profiles) {
            if (!p.pasted_at) p.id = captured_profile_id(pack.game(), p.folder, std::nullopt);
        }
    }
    // Formats 2 and 3 keep the captured folders in document order and one folder's version;
    // the newest format lists the folders in byte order and has no such version.
    cap.folder_version.reset();
    std::stable_sort(cap.addons.begin(), cap.addons.end());
}

// The newest format and the content id; the creation time stays.
Pack renewed(Pack pack) {
    // Must come before the version is overwritten: `lift` chooses its repairs by the old version
    // number.
    lift(pack);
    pack.version = newest_format;
    // Computed last, so that it describes the lifted content.
    pack.id = pack.content_id();
    return pack;
}

// Sizes count decoded characters, not bytes: 1 to 200 for the name and 1 to 1,000,000 for the
// import. Text that is not valid UTF-8 fails, as does a name with a control character or with
// nothing but white space.
bool pasted_source_ok(const Source& source) {
    const auto name = detail::decode_utf8(source.name);
    if (!name || name->empty() || name->size() > 200) return false;
    if (std::any_of(name->begin(), name->end(), is_control)) return false;
    if (std::all_of(name->begin(), name->end(), [](char32_t c) { return text::is_white_space(c); })) return false;
    const auto import = detail::decode_utf8(source.import);
    return import && !import->empty() && import->size() <= 1'000'000;
}

// Finishes an edited pack (what `Pack::remade` does), on a pack the caller already owns.
Pack finish(Pack pack, std::int64_t now) {
    pack.created_at = time::format_utc(now);
    return renewed(std::move(pack));
}

// One shared trait is enough: the id, the project or a single folder. An add-on whose id changed
// but which still has one of its folders thus counts as the same; two add-ons without a project do
// not match through that.
bool matches(const AddOn& a, const AddOn& b) {
    if (a.id == b.id) return true;
    if (a.project && b.project && *a.project == *b.project) return true;
    for (const auto& f : a.folders) {
        if (std::find(b.folders.begin(), b.folders.end(), f) != b.folders.end()) return true;
    }
    return false;
}

}  // namespace

std::optional<std::int64_t> Pack::revision(std::string_view setup_id) const {
    for (const auto& sr : setups) {
        if (sr.setup.id == setup_id) return sr.revision;
    }
    return std::nullopt;
}

// The helpers read `capture` by reference, so it is moved into the pack only after they have all
// run. The content id follows once the other fields are set.
Pack Pack::after(Capture capture, std::int64_t now, const std::vector<Pack>& earlier) {
    capture.folder_version.reset();
    Pack pack;
    for (auto& setup : setups_of(capture, earlier)) {
        // Taken into a variable before the next line moves `setup` away; inside the braces the
        // move would come first and leave the id unusable for the lookup.
        const std::int64_t r = setup_revision(setup, capture, earlier);
        pack.setups.push_back({std::move(setup), r});
    }
    for (const auto& m : capture.macros) pack.macro_revisions.push_back({m.key, macro_revision_of(m, earlier)});
    pack.addons = singles(capture.addons, earlier);
    pack.profiles = profiles_of(capture, earlier);
    pack.version = newest_format;
    pack.created_at = time::format_utc(now);
    pack.capture = std::move(capture);
    pack.retired.clear();
    pack.id = pack.content_id();
    return pack;
}

Pack Pack::remade(std::int64_t now) const { return finish(*this, now); }

Pack Pack::with_interface(std::string_view addon_id, bool flag, std::int64_t now) const {
    Pack pack = *this;
    for (auto& a : pack.addons) {
        if (a.id == addon_id) a.interface = flag;
    }
    return finish(std::move(pack), now);
}

std::optional<Pack> Pack::with_pasted(std::string_view addon_id, std::optional<std::string_view> replaced,
                                      const Source& source, std::optional<Resolution> resolution,
                                      std::int64_t now) const {
    return with_pasted(addon_id, replaced, source, resolution, now, [] {
        return secret::random_id_hex();
    });
}

std::optional<Pack> Pack::with_pasted(std::string_view addon_id, std::optional<std::string_view> replaced,
                                      const Source& source, std::optional<Resolution> resolution,
                                      std::int64_t now, const DrawId& draw) const {
    Pack pack = *this;
    auto addon = std::find_if(pack.addons.begin(), pack.addons.end(), [&](const AddOn& a) { return a.id == addon_id; });
    // A profile is tied to its add-on by a folder name, so an add-on without folders cannot
    // receive one.
    if (addon == pack.addons.end() || addon->folders.empty()) return std::nullopt;
    if (!pasted_source_ok(source)) return std::nullopt;
    // Profiles store whole seconds: 1,700,000,000,999 milliseconds become 1,700,000,000.
    const std::int64_t pasted_at = now / 1000;
    // The ids the finished pack will carry, so a fresh id is checked against those.
    lift(pack);

    if (replaced) {
        auto old = std::find_if(pack.profiles.begin(), pack.profiles.end(),
                                [&](const Profile& p) { return p.id == *replaced && p.pasted_at; });
        if (old == pack.profiles.end()) return std::nullopt;
        old->source = source.name;
        old->import = source.import;
        // The add-on version belonged to the replaced text and says nothing about the new one. The
        // profile keeps its id, folder and place in the list.
        old->made_with.reset();
        old->resolution = resolution;
        old->pasted_at = pasted_at;
    } else {
        std::optional<std::string> id;
        // A failed draw and an id already in use each cost one of the eight attempts, so a broken
        // random source cannot loop forever.
        for (int attempt = 0; attempt < 8 && !id; ++attempt) {
            auto hex = draw();
            if (!hex) continue;
            std::string candidate = "p-" + *hex;
            // Compares with captured and pasted profiles alike, so the new id is unique in the
            // whole pack.
            const bool used = std::any_of(pack.profiles.begin(), pack.profiles.end(),
                                          [&](const Profile& p) { return p.id == candidate; });
            if (!used) id = std::move(candidate);
        }
        if (!id) return std::nullopt;
        Profile p;
        p.pasted_at = pasted_at;
        p.id = std::move(*id);
        p.folder = addon->folders.front();
        p.source = source.name;
        p.import = source.import;
        p.resolution = resolution;
        pack.profiles.push_back(std::move(p));
    }
    return finish(std::move(pack), now);
}

std::optional<Pack> Pack::without_pasted(std::string_view profile_id, std::int64_t now) const {
    Pack pack = *this;
    auto it = std::find_if(pack.profiles.begin(), pack.profiles.end(),
                           [&](const Profile& p) { return p.id == profile_id && p.pasted_at; });
    if (it == pack.profiles.end()) return std::nullopt;
    pack.profiles.erase(it);
    return finish(std::move(pack), now);
}

Pack Pack::with_titles(const TitleLookup& lookup) const {
    Pack pack = *this;
    auto valid = [](const std::string& title) -> std::optional<std::string> {
        if (title.empty() || !is_short(title)) return std::nullopt;
        return title;
    };
    for (auto& a : pack.addons) {
        // A hit on the add-on's id settles the title, even when the text found is not valid: the
        // title is then cleared and the folders are not asked.
        if (auto title = lookup(a.id)) {
            a.title = valid(*title);
            continue;
        }
        // The old title is cleared first, so an add-on that no folder lookup knows ends up without
        // one. The first folder with a hit decides, valid or not.
        a.title.reset();
        for (const auto& folder : a.folders) {
            if (auto title = lookup(folder)) {
                a.title = valid(*title);
                break;
            }
        }
    }
    return renewed(std::move(pack));
}

Pack Pack::with_names(const std::map<std::int64_t, std::string>& names) const {
    Pack pack = *this;
    for (auto& a : pack.addons) {
        if (!a.project) continue;
        auto it = names.find(*a.project);
        if (it != names.end() && is_name(it->second)) a.title = it->second;
    }
    return renewed(std::move(pack));
}

// Collects add-ons from the earlier packs' current and retired lists, so one dropped several packs
// ago is still found. When several entries match each other, the first in the order of `earlier`
// is kept. The result replaces the pack's previous retired list.
Pack Pack::with_retired(const std::vector<Pack>& earlier) const {
    Pack pack = *this;
    std::vector<AddOn> retired;
    auto consider = [&](const AddOn& old) {
        // Matching by id, project or folder keeps an add-on that merely changed its id from being
        // listed as retired.
        auto hit = [&](const AddOn& a) { return matches(old, a); };
        if (std::any_of(pack.addons.begin(), pack.addons.end(), hit)) return;
        if (std::any_of(retired.begin(), retired.end(), hit)) return;
        AddOn copy = old;
        copy.interface = false;
        retired.push_back(std::move(copy));
    };
    for (const auto& p : earlier) {
        for (const auto& a : p.addons) consider(a);
        for (const auto& a : p.retired) consider(a);
    }
    std::stable_sort(retired.begin(), retired.end(), [](const AddOn& a, const AddOn& b) { return a.id < b.id; });
    pack.retired = std::move(retired);
    return renewed(std::move(pack));
}

std::expected<Pack, PackError> Pack::from_release(const json::Value& document) {
    const json::Value* member = document.is_object() ? document.get("pack") : nullptr;
    if (!member) return std::unexpected(PackError::malformed("release without a pack"));
    // The member is written out as canonical text and read by the ordinary pack reader, so a pack
    // in a release meets the same checks as one on its own.
    VESKARN_TRY(pack, Pack::from_json(json::canonical(*member)));
    const json::Value* flavor = document.get("flavor");
    const json::Value* id = flavor && flavor->is_object() ? flavor->get("id") : nullptr;
    const auto key = id ? id->as_str() : std::nullopt;
    if (!key || *key != detail::game_key(pack->game()))
        return std::unexpected(PackError::malformed("a release's flavour"));
    return pack;
}

// Works line by line and ends each kept line with a line feed, so "a\r\nb" and "a\nb\n" give the
// same result and can be compared directly.
std::string applied_part(std::string_view text) {
    std::string out;
    bool in_addons = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A carriage return is removed only in front of a line feed; on an unfinished last line it
        // is part of the text.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        start = end == std::string_view::npos ? text.size() : end + 1;

        if (in_addons) {
            // The closing line is dropped with the block. The match includes the two-space indent,
            // so closings of nested tables further in do not end it.
            if (line == "  },") in_addons = false;
            continue;
        }
        if (line == "  addons = {") {
            in_addons = true;
            continue;
        }
        // Only the id at two spaces of indent is dropped; deeper ones stay and count as content.
        // The made-with and preview lines below are dropped at any indent.
        if (line.starts_with("  id = ")) continue;
        const auto first = line.find_first_not_of(" \t");
        const std::string_view body = first == std::string_view::npos ? std::string_view{} : line.substr(first);
        if (body.starts_with("madeWith = ") || body.starts_with("preview = ")) continue;
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace veskarn_core::pack
