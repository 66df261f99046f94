/*
 * Turns a pack into its JSON document, derives the pack's id from that document, and stores it to
 * and reloads it from disk. json_value builds an ordered member list whose shape follows the
 * version field; to_json and content_id both render it through json::canonical, the second without
 * the id. save works from the to_json text alone: from_json must accept it, it goes into a part
 * file, that file is read back, and only then is it renamed over the target. load runs a bounded
 * read, a UTF-8 check and from_json in turn, and gives nothing when one of them fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "hash.hpp"
#include "pack.hpp"
#include "fsx.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "time.hpp"

namespace veskarn_core::pack {

namespace {

using json::Array;
using json::Member;
using json::Object;
using json::Value;

// Appends without looking for a member of the same name, so a caller has to put each name once per
// object. Members keep the order of the calls.
void put(Object& o, std::string name, Value v) { o.push_back(Member{std::move(name), std::move(v)}); }

Value number(std::int64_t n) { return Value(n); }

Value text(std::string_view s) { return Value(std::string(s)); }

Value strings(const std::vector<std::string>& list) {
    Array a;
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(s);
    return Value(std::move(a));
}

// Serves both the "addons" and the "retired" list. Facts that are not set leave no key at all, so
// a false interface flag is written as nothing and not as false. The version gates matter for ids
// too: content_id hashes this text, and a key written below its version would give an older pack a
// different id.
Value addon_object(const AddOn& a, std::int64_t version) {
    Object o;
    put(o, "id", text(a.id));
    put(o, "folders", strings(a.folders));
    if (a.project) {
        Object cf;
        put(cf, "project", number(*a.project));
        put(o, "curseforge", Value(std::move(cf)));
    }
    if (a.interface && version >= 6) put(o, "interface", Value(true));
    if (a.title && version >= 7) put(o, "title", text(*a.title));
    return Value(std::move(o));
}

// json_value puts this entry first in the add-on list of every version. It has an id and nothing
// else, even below version 4, where the entries after it are keyed by "folder".
Value own_addons_entry() {
    Object o;
    put(o, "id", text("veskarnui"));
    return Value(std::move(o));
}

}  // namespace

namespace detail {

// Scales seconds to milliseconds and clamps at both ends, because overflow of a signed integer is
// undefined. max / 1000 is 9223372036854775: that many seconds still multiply to
// 9223372036854775000, while one second more gives max itself. Division truncates toward zero, so
// the negative bound, -9223372036854775, multiplies without overflow as well.
std::string time_text(std::int64_t seconds) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t ms;
    if (seconds > max / 1000) {
        ms = max;
    } else if (seconds < min / 1000) {
        ms = min;
    } else {
        ms = seconds * 1000;
    }
    return time::format_utc(ms);
}

}  // namespace detail

// Each version gate below picks between the layouts of older and newer formats, so a pack is
// written in the format its version names. Changing what an existing version emits changes the
// content id of packs of that version.
json::Value Pack::json_value(bool with_id) const {
    const Capture& cap = capture;
    Object doc;
    put(doc, "pack", number(version));
    put(doc, "flavor", text(detail::game_key(game())));
    put(doc, "createdAt", text(created_at));
    {
        Object from;
        put(from, "character", text(cap.character));
        put(from, "realm", text(cap.realm));
        put(from, "at", text(detail::time_text(cap.at)));
        put(doc, "capturedFrom", Value(std::move(from)));
    }

    Array list;
    list.push_back(own_addons_entry());
    // From version 4 an entry is one add-on with all its folders. Below that an entry is one
    // captured folder, and the project is found through the add-on that owns the folder; two
    // folders of one add-on then repeat the same project.
    if (version >= 4) {
        for (const auto& a : addons) list.push_back(addon_object(a, version));
    } else {
        for (const auto& folder : cap.addons) {
            Object o;
            put(o, "folder", text(folder));
            if (cap.folder_version && cap.folder_version->folder == folder) {
                put(o, "version", text(cap.folder_version->version));
            }
            const AddOn* owner = addon_of(folder);
            if (owner && owner->project) {
                Object cf;
                put(cf, "project", number(*owner->project));
                put(o, "curseforge", Value(std::move(cf)));
            }
            list.push_back(Value(std::move(o)));
        }
    }
    put(doc, "addons", Value(std::move(list)));

    // From version 5 all profiles are listed, and an empty list is still written. Below that only
    // the first profile fits, and with no profiles the object is written with three empty strings.
    if (version >= 5) {
        Array ps;
        for (const auto& p : profiles) {
            Object o;
            put(o, "id", text(p.id));
            // A profile that no add-on claims is written under its own folder name, so "addon" has
            // a value either way.
            const AddOn* owner = profile_addon_of(p);
            put(o, "addon", text(owner ? owner->id : p.folder));
            put(o, "source", text(p.source));
            put(o, "import", text(p.import));
            if (p.pasted_at) put(o, "pastedAt", text(detail::time_text(*p.pasted_at)));
            if (p.resolution && version >= 8) put(o, "resolution", text(resolution_name(*p.resolution)));
            if (p.made_with && version >= 11) put(o, "madeWith", text(*p.made_with));
            ps.push_back(Value(std::move(o)));
        }
        put(doc, "profiles", Value(std::move(ps)));
    } else {
        Object o;
        const Profile* first = profiles.empty() ? nullptr : &profiles.front();
        put(o, "addon", text(first ? first->folder : ""));
        put(o, "source", text(first ? first->source : ""));
        put(o, "import", text(first ? first->import : ""));
        put(doc, "profile", Value(std::move(o)));
    }

    // The same split as for profiles: a list from version 8, before that the first layout alone,
    // with empty strings when there is none and a fixed resolution text.
    if (version >= 8) {
        Array ls;
        for (const auto& l : cap.layouts) {
            Object o;
            put(o, "resolution", text(resolution_name(l.resolution)));
            put(o, "source", text(l.source.name));
            put(o, "import", text(l.source.import));
            ls.push_back(Value(std::move(o)));
        }
        put(doc, "layouts", Value(std::move(ls)));
    } else {
        put(doc, "resolution", text("1440p"));
        Object o;
        const Layout* first = cap.layouts.empty() ? nullptr : &cap.layouts.front();
        put(o, "source", text(first ? first->source.name : ""));
        put(o, "import", text(first ? first->source.import : ""));
        put(doc, "editMode", Value(std::move(o)));
    }

    // Keyed by setup id rather than listed, and left out when there are no setups.
    if (!setups.empty()) {
        Object cds;
        for (const auto& sr : setups) {
            Object o;
            if (version >= 5) {
                put(o, "class", text(sr.setup.class_token));
                if (sr.setup.spec) put(o, "spec", number(*sr.setup.spec));
                if (version >= 9) put(o, "name", text(sr.setup.name));
            }
            put(o, "revision", number(sr.revision));
            // The revision comes from the pack's setups and the pasted text from the capture,
            // joined by id. The first match ends the search; without a match the entry keeps its
            // revision but has no "import" or "pastedAt".
            for (const auto& cs : cap.setups) {
                if (cs.setup.id != sr.setup.id) continue;
                put(o, "import", text(cs.pasted.import));
                put(o, "pastedAt", text(detail::time_text(cs.pasted.at)));
                if (version >= 9 && cs.pasted.tree) put(o, "tree", number(*cs.pasted.tree));
                break;
            }
            put(cds, sr.setup.id, Value(std::move(o)));
        }
        put(doc, "cooldowns", Value(std::move(cds)));
    }

    // A list that is present but empty still writes an empty array, which keeps it distinct from
    // no list at all.
    if (version >= 10 && cap.modules) {
        Object o;
        put(o, "OrvenUI", strings(*cap.modules));
        put(doc, "modulesOff", Value(std::move(o)));
    }

    if (version >= 12 && !cap.macros.empty()) {
        Array ms;
        for (const auto& m : cap.macros) {
            Object o;
            put(o, "key", text(m.key));
            put(o, "scope", text(m.scope));
            put(o, "name", text(m.name));
            put(o, "icon", number(m.icon));
            put(o, "body", text(m.body));
            // A macro without an entry in macro_revisions counts as revision 1.
            std::int64_t revision = 1;
            for (const auto& mr : macro_revisions) {
                if (mr.key == m.key) {
                    revision = mr.revision;
                    break;
                }
            }
            put(o, "revision", number(revision));
            if (m.preview) put(o, "preview", number(*m.preview));
            ms.push_back(Value(std::move(o)));
        }
        put(doc, "macros", Value(std::move(ms)));
    }

    // An equality test, unlike the gates above: a higher version number would not carry this list
    // along by itself.
    if (version == 13 && !retired.empty()) {
        Array rs;
        for (const auto& a : retired) rs.push_back(addon_object(a, version));
        put(doc, "retired", Value(std::move(rs)));
    }

    if (with_id) put(doc, "id", text(id));
    return Value(std::move(doc));
}

std::string Pack::to_json() const { return json::canonical(json_value(true)); }

// The id is left out of the hashed text because it cannot depend on itself. Sixteen hex digits
// keep the first 64 bits of the hash. Any change to a written field, the version included, gives
// another id, so compute it after the last change, as with_sources does.
std::string Pack::content_id() const {
    return hash::sha256_hex(json::canonical(json_value(false))).substr(0, 16);
}

// Edits a copy and leaves the argument as it was. Only the three named members go; the project and
// other members of the object stay. A value without an "addons" array comes back unchanged, and
// elements without a "curseforge" object are passed over.
json::Value Pack::pins_set_aside(const json::Value& value) {
    json::Value out = value;
    json::Value* list = out.get("addons");
    if (!list || !list->is_array()) return out;
    for (auto& element : *list->as_array()) {
        json::Value* cf = element.get("curseforge");
        if (!cf || !cf->is_object()) continue;
        auto& members = *cf->as_object();
        std::erase_if(members, [](const Member& m) {
            return m.name == "file" || m.name == "sha256" || m.name == "size";
        });
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Storage

namespace {

SaveError io_error(int err, std::string what) {
    return SaveError{SaveError::Kind::Io, std::error_code(err, std::generic_category()), std::move(what)};
}

// Chooses the message by the operation that failed; whatever is neither "open" nor "rename" is
// reported as a failed write.
SaveError io_error(const fsx::Error& error) {
    const std::string_view op = error.op;
    return io_error(error.code, op == "open" ? "creating the pack file"
                                : op == "rename" ? "replacing the pack file"
                                                 : "writing the pack file");
}

}  // namespace

// Nothing on disk is touched until both checks of the document have passed. An error before or at
// the rename leaves the old target in place, but an error from the final sync is returned when the
// new file already bears the name.
std::expected<void, SaveError> Pack::save(const std::filesystem::path& path) const {
    const std::string doc = to_json();
    // A document the reader would refuse (over its byte limit, or a pack whose written form
    // does not read back, such as one that kept the id of a pinned document) would be saved
    // only to vanish on the next load: refuse it while the old file is still there.
    if (doc.size() > max_document_bytes) {
        return std::unexpected(SaveError{SaveError::Kind::Unreadable, {},
                                         "the pack is larger than 2097152 bytes"});
    }
    if (auto back = from_json(doc); !back) {
        return std::unexpected(SaveError{SaveError::Kind::Unreadable, {},
                                         "the pack would not read back (" + back.error().item + ")"});
    }

    // A bare file name has an empty parent path, so "x.json" is saved in the current folder, while
    // "a/x.json" uses "a".
    auto dir = fsx::Dir::open_making(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    if (!dir) return std::unexpected(SaveError{SaveError::Kind::Io, dir.error().error_code(), "creating the pack folder"});
    const std::string name = path.filename().native();

    // The temporary sibling is the name with its extension replaced by "json.part". It is
    // flushed to disk before it can become the file.
    const std::string base = std::filesystem::path(name).replace_extension("json").native();
    // Only a leftover part file of our own is reused; a link in its place is never written
    // through nor silently dropped.
    if (auto st = dir->stat(base + ".part"); st && S_ISLNK(st->st_mode))
        return std::unexpected(io_error(ELOOP, "creating the pack file"));
    auto part = dir->write_part(base, doc);
    if (!part) return std::unexpected(io_error(part.error()));

    // The file counts only once it reads back whole as what was meant.
    auto back = dir->read(*part, max_document_bytes);
    if (!back) return std::unexpected(io_error(back.error().code, "reading the pack file back"));
    // No system call failed here, the bytes merely differ, so there is no errno to pass on and EIO
    // stands in for it.
    if (*back != doc) return std::unexpected(io_error(EIO, "reading the pack file back"));

    // A failed rename leaves the target as it was and the written part file beside it.
    if (auto renamed = dir->rename(*part, *dir, name); !renamed) return std::unexpected(io_error(renamed.error()));
    // Flushing the file does not cover its folder entry; the folder is synced so that the rename
    // itself lasts through a power loss.
    if (auto synced = dir->sync(); !synced) return std::unexpected(io_error(synced.error()));
    return {};
}

// A missing file, an oversized one and a malformed one all give the same empty answer, so a caller
// cannot tell them apart.
std::optional<Pack> Pack::load(const std::filesystem::path& path) {
    // Anything longer than the reader's limit is refused by it anyway, so the read stops there.
    auto bytes = paths::read_bounded(path, max_document_bytes);
    if (!bytes) return std::nullopt;
    if (!text::valid_utf8(*bytes)) return std::nullopt;
    auto pack = from_json(*bytes);
    if (!pack) return std::nullopt;
    return std::move(*pack);
}

}  // namespace veskarn_core::pack
