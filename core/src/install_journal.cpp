// The journal of the swaps in progress, .veskarn-ui/swap.json: which folders go into which backup
// slot and which staged folders come into AddOns, one line per swap. Its first line is written
// whole and renamed into place before a swap's first move; each later swap of a run adds its line
// at the end; the journal goes after a lone swap's last move or, when the caller keeps a record of
// what the swaps installed, once that record is written. Until then it lists every swap since the
// record's last write, so that the next install work on the game folder can undo swaps a killed
// process left unrecorded. A run never writes a line twice: its journal grows with its swaps.
// A swap whose moves could not all be undone is one the caller's record will never describe:
// before that record is written, a line naming such swaps is added, and recovery undoes them
// even once the record has changed. That line moves nothing itself (an empty swap to a reader
// that does not know it).
//
// Anyone who may write the game folder may write this file too, so it is read as outside input:
// only what this program writes is acted on (single folder names, sources in the staging folder,
// slots a swap makes in the backups folder, no link anywhere on the way); any other journal is set
// aside whole, with nothing moved. Recovery deletes nothing of AddOns: a folder it takes out goes
// to a backup slot.

#include "install.hpp"

#include "hash.hpp"
#include "json.hpp"
#include "try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

namespace veskarn_core::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view work_name = ".veskarn-ui";
// A run of thousands of add-ons lists each one's swap until its record is written.
constexpr std::size_t journal_max_bytes = 33'554'432;
constexpr std::size_t record_max_bytes = 33'554'432;
// A line, its incoming list, one incoming folder; the one line of a journal that an earlier
// version of the program wrote also holds the list of earlier swaps.
constexpr std::size_t journal_max_depth = 5;
// The journal and what it describes are this user's alone.
constexpr mode_t journal_mode = 0600;

// The key of the line that names the swaps the caller's record does not describe.
constexpr std::string_view unrecorded_key = "unrecorded";
// The key of a swap's entries set aside that are no folders, each with what it is.
constexpr std::string_view kinds_key = "kinds";

std::string_view kind_word(AsideKind kind) { return kind == AsideKind::Link ? "link" : "file"; }
constexpr std::string_view backups_folder_name = "backups";

std::unexpected<InstallError> failed(const fsx::Error& error) { return std::unexpected(from_fsx(error)); }

// Whether a read of a file failed because of what the entry is (too large, not a file, a link):
// the disk's own answer, unlike a failure to look (too many open files, the disk failing, access
// refused for now), which says nothing of the file and is tried again later.
bool not_a_file_of_its_own(int code) { return code == EFBIG || code == EINVAL || code == ELOOP || code == EISDIR; }

// Whether a failure to reach an entry is the disk's answer about it (nothing there, a link or a
// non-folder on the way, a name no entry can have) rather than a failure to look.
bool disk_says(int code) { return code == ENOENT || code == ELOOP || code == ENOTDIR || code == ENAMETOOLONG; }

// A file of the work folder read whole within the bound, only when it is this user's alone
// (fsx::Dir::open_own, on the descriptor read): else the error fsx::not_own(), nothing read.
fsx::Result<std::string> read_own(const fsx::Dir& work, std::string_view name, std::size_t bound) {
    VESKARN_TRY(fd, work.open_own(name, O_RDONLY | O_NONBLOCK));
    auto bytes = fsx::read_fd(fd->get(), bound);
    if (!bytes) return std::unexpected(fsx::Error{"read", bytes.error()});
    return std::move(*bytes);
}

// What digest_of answers for a record that is not this user's alone: not what the caller's
// write made, whatever it holds, so it never reads as that write.
constexpr std::string_view not_this_users = "unowned";

// The digest of a file of the work folder; empty when it is not there, "unreadable" when it is
// not a file of its own within the bound, not_this_users when it is not this user's alone: a
// record the caller rewrites reads otherwise afterwards. An error when it could not be read at
// all.
fsx::Result<std::string> digest_of(const fsx::Dir& work, std::string_view name) {
    auto text = read_own(work, name, record_max_bytes);
    if (text) return hash::sha256_hex(*text);
    if (fsx::is_not_own(text.error())) return std::string(not_this_users);
    if (text.error().code == ENOENT) return std::string();
    if (not_a_file_of_its_own(text.error().code)) return std::string("unreadable");
    return std::unexpected(text.error());
}

// One swap's line: canonical JSON (which holds no line end) and the line end; the journal's first
// line also names the caller's record and its digest before the first swap.
std::string line_of(const detail::Moves& m, const std::string* record, const std::string& record_sha256) {
    json::Array aside;
    for (const std::string& name : m.aside) aside.emplace_back(name);
    json::Array incoming;
    for (const auto& [name, from] : m.incoming) incoming.emplace_back(json::Object{{"name", name}, {"from", from}});
    json::Object line{{"slot", m.slot}, {"aside", std::move(aside)}, {"incoming", std::move(incoming)}};
    // Only what is no folder is named: a journal of folders alone reads as it always did.
    if (!m.kinds.empty()) {
        json::Object kinds;
        for (const auto& [name, kind] : m.kinds) kinds.push_back({name, std::string(kind_word(kind))});
        line.push_back({std::string(kinds_key), std::move(kinds)});
    }
    if (record) {
        line.push_back({"record", *record});
        line.push_back({"recordSha256", record_sha256});
    }
    return json::canonical(json::Value(std::move(line))) + "\n";
}

// The line naming, by their place in the journal, swaps that the caller's record will not
// describe; as a swap, it moves nothing.
std::string unrecorded_line(std::span<const std::size_t> swaps) {
    json::Array places;
    for (std::size_t i : swaps) places.emplace_back(static_cast<std::int64_t>(i));
    json::Object line{{"slot", std::string()}, {"aside", json::Array{}}, {"incoming", json::Array{}}};
    line.push_back({std::string(unrecorded_key), std::move(places)});
    return json::canonical(json::Value(std::move(line))) + "\n";
}

// One entry of a folder: not empty, no separator, not "." or "..", and a name the policy takes.
bool single_name(std::string_view name, const paths::PathPolicy& policy) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
    return paths::check(name, policy).has_value();
}

// What a journal on disk says, earliest swap first.
struct JournalRead {
    std::vector<detail::Moves> swaps;
    std::vector<bool> unrecorded;  // by swap: one the caller's record does not describe
    std::optional<std::string> record;
    std::string record_sha256;
};

std::optional<std::string> string_in(const json::Value* v) {
    if (!v || !v->as_str()) return std::nullopt;
    return std::string(*v->as_str());
}

std::optional<detail::Moves> moves_of(const json::Value& value) {
    detail::Moves m;
    auto slot = string_in(value.get("slot"));
    const json::Value* aside = value.get("aside");
    const json::Value* incoming = value.get("incoming");
    if (!slot || !aside || !aside->as_array() || !incoming || !incoming->as_array()) return std::nullopt;
    m.slot = std::move(*slot);
    for (const json::Value& a : *aside->as_array()) {
        auto name = string_in(&a);
        if (!name) return std::nullopt;
        m.aside.push_back(std::move(*name));
    }
    for (const json::Value& i : *incoming->as_array()) {
        auto name = string_in(i.get("name"));
        auto from = string_in(i.get("from"));
        if (!name || !from) return std::nullopt;
        m.incoming.emplace_back(std::move(*name), std::move(*from));
    }
    if (const json::Value* kinds = value.get(kinds_key)) {
        if (!kinds->as_object() || kinds->as_object()->empty()) return std::nullopt;
        for (const json::Member& k : *kinds->as_object()) {
            const auto word = k.value.as_str();
            if (!word || (*word != kind_word(AsideKind::Link) && *word != kind_word(AsideKind::File))) return std::nullopt;
            m.kinds[k.name] = *word == kind_word(AsideKind::Link) ? AsideKind::Link : AsideKind::File;
        }
    }
    return m;
}

// The first line: its swap, the record, and (from an earlier version) the swaps before it.
bool first_line(std::string_view text, JournalRead& r) {
    auto value = json::parse_with(text, journal_max_bytes, journal_max_depth);
    if (!value || !value->is_object()) return false;
    if (const json::Value* earlier = value->get("earlier")) {
        if (!earlier->as_array()) return false;
        for (const json::Value& e : *earlier->as_array()) {
            auto m = moves_of(e);
            if (!m) return false;
            r.swaps.push_back(std::move(*m));
        }
    }
    auto latest = moves_of(*value);
    if (!latest) return false;
    r.swaps.push_back(std::move(*latest));
    if (value->get("record") || value->get("recordSha256")) {
        r.record = string_in(value->get("record"));
        auto digest = string_in(value->get("recordSha256"));
        if (!r.record || !digest) return false;
        r.record_sha256 = std::move(*digest);
    }
    return true;
}

// A later line: one swap and nothing that only the first line holds; or, moving nothing, the
// places of swaps before it that the record does not describe.
bool later_line(std::string_view text, JournalRead& r) {
    auto value = json::parse_with(text, journal_max_bytes, journal_max_depth);
    if (!value || !value->is_object()) return false;
    if (value->get("earlier") || value->get("record") || value->get("recordSha256")) return false;
    auto m = moves_of(*value);
    if (!m) return false;
    if (const json::Value* places = value->get(unrecorded_key)) {
        if (!places->as_array() || !m->slot.empty() || !m->aside.empty() || !m->incoming.empty()) return false;
        r.unrecorded.resize(r.swaps.size());
        for (const json::Value& place : *places->as_array()) {
            const auto i = place.as_safe_integer();
            if (!i || *i < 0 || static_cast<std::uint64_t>(*i) >= r.swaps.size()) return false;
            r.unrecorded[static_cast<std::size_t>(*i)] = true;
        }
        return true;
    }
    r.swaps.push_back(std::move(*m));
    return true;
}

// The segments below the staging folder of a source as a swap writes it
// (".veskarn-ui/staging/<folder>.../<name>"); nothing for any other text.
std::optional<std::vector<std::string>> below_staging(std::string_view from, const paths::PathPolicy& policy) {
    std::vector<std::string> segments;
    for (std::size_t at = 0;;) {
        const std::size_t slash = from.find('/', at);
        segments.emplace_back(from.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (segments.size() < 3 || segments[0] != work_name || segments[1] != staging_name) return std::nullopt;
    segments.erase(segments.begin(), segments.begin() + 2);
    for (const std::string& s : segments)
        if (!single_name(s, policy)) return std::nullopt;
    return segments;
}

// Whether a swap has the shape this program writes: single folder names everywhere, every source
// below the staging folder, a slot a swap makes wherever folders went aside.
bool well_formed(const detail::Moves& m, const paths::PathPolicy& policy) {
    if (m.slot.empty() ? !m.aside.empty() : !detail::swap_slot(m.slot) || !single_name(m.slot, policy)) return false;
    for (const std::string& name : m.aside)
        if (!single_name(name, policy)) return false;
    for (const auto& [name, kind] : m.kinds)
        if (std::find(m.aside.begin(), m.aside.end(), name) == m.aside.end()) return false;
    for (const auto& [name, from] : m.incoming)
        if (!single_name(name, policy) || !below_staging(from, policy)) return false;
    return true;
}

// The journal's swaps in order, or nothing when it is not one this program writes. Every line
// ends with a line end; text after the last one is the line of a swap killed while it was being
// added, before that swap moved anything, and is left out. A journal without any line end is the
// one line an earlier version of the program wrote.
std::optional<JournalRead> journal_of(std::string_view text, const paths::PathPolicy& policy) {
    JournalRead r;
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos) {
        if (!first_line(text, r)) return std::nullopt;
    } else {
        if (!first_line(text.substr(0, first_end), r)) return std::nullopt;
        for (std::size_t at = first_end + 1;;) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos) break;  // a torn last line, or none
            if (!later_line(text.substr(at, end - at), r)) return std::nullopt;
            at = end + 1;
        }
    }
    if (r.record && !single_name(*r.record, policy)) return std::nullopt;
    for (const detail::Moves& m : r.swaps)
        if (!well_formed(m, policy)) return std::nullopt;
    r.unrecorded.resize(r.swaps.size());
    return r;
}

// What stands under a name, as a swap tells the entries it moves apart.
enum class Stands : std::uint8_t { Nothing, Folder, Link, File, Unreachable };

Stands stands_as(AsideKind kind) {
    switch (kind) {
        case AsideKind::Folder: return Stands::Folder;
        case AsideKind::Link: return Stands::Link;
        case AsideKind::File: break;
    }
    return Stands::File;
}

// What stands under that name, never followed; Unreachable when the disk says the name cannot be
// reached (a link or a non-folder on the way); an error when it could not be looked at.
fsx::Result<Stands> stands_at(const fsx::Dir& dir, const std::string& name, const paths::PathPolicy& policy) {
    auto st = dir.stat(name);
    if (!st) {
        if (st.error().code == ENOENT) return Stands::Nothing;
        if (disk_says(st.error().code)) return Stands::Unreachable;
        return std::unexpected(st.error());
    }
    return stands_as(aside_kind(*st, policy));
}

// A folder of its own under that name, or nothing there: true; a link or another kind of entry,
// never something a swap moved: false; an error when the entry could not be looked at.
fsx::Result<bool> folder_or_nothing(const fsx::Dir& dir, const std::string& name, const paths::PathPolicy& policy) {
    VESKARN_TRY(found, stands_at(dir, name, policy));
    return *found == Stands::Nothing || *found == Stands::Folder;
}

// A folder name as the game matches it: ASCII letters in any case.
std::string folded_name(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The folders an undoing works in, each reached without a link and opened when first needed:
// AddOns and the staging and backups folders, entered from the work folder that was checked,
// never by its name again; besides them one source folder and one slot, each kept only until
// another is asked for. So a journal of any length is undone with a handful of descriptors.
class Folders {
public:
    Folders(const fsx::Dir& work, const fsx::Dir& addons, const paths::PathPolicy& policy)
        : work_(work), addons_(addons), policy_(policy) {}

    const fsx::Dir& addons() const { return addons_; }
    const paths::PathPolicy& policy() const { return policy_; }

    // The folder a swap's source lies in and the source's name there; none when nothing of the
    // staged side can be there: the staging folder is missing, or a folder on the way is not this
    // user's alone (set aside, unread, as fsx::Dir::own_dir judges it). A folder missing below a
    // staging folder that is there is the disk's answer (ENOENT).
    fsx::Result<const fsx::Dir*> source(std::string_view from, std::string& name) {
        const std::size_t slash = from.rfind('/');
        name = std::string(from.substr(slash + 1));
        const std::string_view parent = from.substr(0, slash);
        if (source_ && parent == source_path_) return &source_;
        source_ = {};
        if (!staging_) {
            auto opened = private_folder(work_, staging_name, &policy_, false);
            if (!opened) {
                if (opened.error().code == ENOENT) return nullptr;
                return std::unexpected(opened.error());
            }
            staging_ = std::move(*opened);
        }
        auto segments = *below_staging(from, policy_);
        segments.pop_back();
        if (segments.empty()) return &staging_;
        fsx::Dir at;
        for (const std::string& segment : segments) {
            const fsx::Dir& in = at ? at : staging_;
            auto next = in.own_dir(segment, &policy_);
            if (!next) {
                if (!fsx::is_not_own(next.error())) return std::unexpected(next.error());
                if (auto aside = in.set_aside(segment); !aside && aside.error().code != ENOENT)
                    return std::unexpected(aside.error());
                return nullptr;
            }
            at = std::move(*next);
        }
        source_ = std::move(at);
        source_path_ = std::string(parent);
        return &source_;
    }

    // The backups folder; with `make`, made when missing and flushed into the work folder.
    fsx::Result<const fsx::Dir*> backups(bool make) {
        if (!backups_) {
            auto opened = private_folder(work_, backups_folder_name, &policy_, make);
            if (!opened) return std::unexpected(opened.error());
            backups_ = std::move(*opened);
        }
        return &backups_;
    }

    // A slot of the backups folder.
    fsx::Result<const fsx::Dir*> slot(const std::string& name) {
        if (slot_ && name == slot_name_) return &slot_;
        slot_ = {};
        VESKARN_TRY(in, backups(false));
        auto opened = private_folder(**in, name, &policy_, false);
        if (!opened) return std::unexpected(opened.error());
        slot_ = std::move(*opened);
        slot_name_ = name;
        return &slot_;
    }

    // Lets go of the slot, so that it can be removed.
    void leave_slot() { slot_ = {}; }

private:
    const fsx::Dir& work_;
    const fsx::Dir& addons_;
    const paths::PathPolicy& policy_;
    fsx::Dir staging_, backups_, source_, slot_;
    std::string source_path_, slot_name_;
};

// A failure to reach a folder the swap names: the disk contradicting the swap (false), or an
// error that says nothing of it.
fsx::Result<bool> unreached(const fsx::Error& error) {
    if (disk_says(error.code)) return false;
    return std::unexpected(error);
}

// Whether the disk holds what the swap can have left, every folder it names reached without a
// link and each entry what the swap moved or nothing: a folder, or, set aside, the link or file it
// was, in its slot or put back by an undoing cut short (then no longer in the slot). False when
// the disk contradicts the swap, an error when it could not be looked at. Nothing is moved.
fsx::Result<bool> matches(const detail::Moves& m, Folders& f) {
    const fsx::Dir* slot = nullptr;
    if (!m.aside.empty()) {
        auto opened = f.slot(m.slot);
        if (!opened) return unreached(opened.error());
        slot = *opened;
    }
    // Whether a link or file under the name in AddOns is one the swap set aside and an undoing
    // has put back already.
    auto put_back = [&](const std::string& name, Stands found) -> fsx::Result<bool> {
        for (const std::string& a : m.aside) {
            if (folded_name(a) != folded_name(name) || stands_as(m.kind_of(a)) != found) continue;
            VESKARN_TRY(in_slot, stands_at(*slot, a, f.policy()));
            if (*in_slot == Stands::Nothing) return true;
        }
        return false;
    };
    auto back_or_new = [&](const std::string& name) -> fsx::Result<bool> {
        VESKARN_TRY(found, stands_at(f.addons(), name, f.policy()));
        if (*found == Stands::Nothing || *found == Stands::Folder) return true;
        if (*found == Stands::Unreachable) return false;
        return put_back(name, *found);
    };
    for (const auto& [name, from] : m.incoming) {
        VESKARN_TRY(in_addons, back_or_new(name));
        if (!*in_addons) return false;
        std::string last;
        auto source = f.source(from, last);
        if (!source) return unreached(source.error());
        if (!*source) continue;  // nothing staged there
        VESKARN_TRY(staged, folder_or_nothing(**source, last, f.policy()));
        if (!*staged) return false;
    }
    for (const std::string& name : m.aside) {
        VESKARN_TRY(in_slot, stands_at(*slot, name, f.policy()));
        if (*in_slot != Stands::Nothing && *in_slot != stands_as(m.kind_of(name))) return false;
        VESKARN_TRY(in_addons, back_or_new(name));
        if (!*in_addons) return false;
    }
    return true;
}

// The journal's swaps as an undoing sees them: which are undone now (all of them, or only those
// the caller's record does not describe), and for each folder name the swaps that set a folder
// of it aside or brought one in. An undoing cut short (a move that failed, a process killed) is
// taken up again from the start, so what it asks of the disk must tell a folder it already put
// back from one a swap brought in.
class History {
public:
    History(std::span<const detail::Moves> swaps, std::vector<bool> undone)
        : swaps_(swaps), undone_(std::move(undone)) {
        for (std::size_t i = 0; i < swaps_.size(); ++i) {
            for (const std::string& name : swaps_[i].aside) uses_[folded_name(name)].push_back({i, &name});
            for (const auto& [name, from] : swaps_[i].incoming) uses_[folded_name(name)].push_back({i, nullptr});
        }
    }

    std::size_t size() const { return swaps_.size(); }
    const detail::Moves& swap(std::size_t i) const { return swaps_[i]; }
    bool undone(std::size_t i) const { return undone_[i]; }

    // Whether the folder of that name that swap k moved stays as the swaps after it left it: a
    // later swap that is not undone (one the record describes) moved a folder of the name too.
    bool kept_later(std::size_t k, std::string_view name) const {
        const auto it = uses_.find(folded_name(name));
        if (it == uses_.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const Use& u) { return u.swap > k && !undone_[u.swap]; });
    }

    // Whether the folder of that name in AddOns, whose source is no longer staged, is the one
    // swap k brought in. Not when the nearest swap up to k that set a folder of the name aside no
    // longer holds it in its slot: undoing has put that folder back, and it is the user's.
    fsx::Result<bool> brought_in(std::size_t k, std::string_view name, Folders& f) const {
        const auto it = uses_.find(folded_name(name));
        if (it == uses_.end()) return true;
        for (auto u = it->second.rbegin(); u != it->second.rend(); ++u) {
            if (u->swap > k || !u->aside) continue;
            auto slot = f.slot(swaps_[u->swap].slot);
            if (!slot) {
                if (slot.error().code == ENOENT) return false;
                return std::unexpected(slot.error());
            }
            auto there = (*slot)->stat(*u->aside);
            if (there) return true;
            if (there.error().code == ENOENT) return false;
            return std::unexpected(there.error());
        }
        return true;
    }

private:
    struct Use {
        std::size_t swap;
        const std::string* aside;  // the name in the slot when the swap set the folder aside, else none
    };
    std::span<const detail::Moves> swaps_;
    std::vector<bool> undone_;
    std::map<std::string, std::vector<Use>, std::less<>> uses_;
};

// Where an undone new folder goes: given its name in AddOns, its source's folder (none when
// nothing of the staged side is there) and name.
using PutAway = std::function<std::expected<void, InstallError>(const std::string& name, const fsx::Dir* source,
                                                               const std::string& source_name)>;

struct Undoing {
    bool undone = false;
    std::optional<InstallError> stuck;
};

// Undoes swap k: its new folders first, newest move first, so that the old folders find their
// names free, then the old ones back from the slot. Each entry is looked at again as it is used;
// a failed move does not stop the others.
void undo_swap(std::size_t k, const History& h, Folders& f, const PutAway& put_away, Undoing& u) {
    const detail::Moves& m = h.swap(k);
    const fsx::Dir& addons = f.addons();
    for (std::size_t i = m.incoming.size(); i-- > 0;) {
        const auto& [name, from] = m.incoming[i];
        if (h.kept_later(k, name)) continue;
        auto here = addons.stat(name);
        if (!here) {
            if (here.error().code != ENOENT) u.stuck = from_fsx(here.error());
            continue;  // not there: nothing to take back
        }
        std::string last;
        auto source = f.source(from, last);
        if (!source) {
            u.stuck = from_fsx(source.error());
            continue;
        }
        if (*source) {
            auto still_staged = (*source)->stat(last);
            if (still_staged) continue;  // never moved in: what AddOns holds is not the swap's
            if (still_staged.error().code != ENOENT) {
                u.stuck = from_fsx(still_staged.error());
                continue;
            }
        }
        auto ours = h.brought_in(k, name, f);
        if (!ours) {
            u.stuck = from_fsx(ours.error());
            continue;
        }
        if (!*ours) continue;  // the folder set aside before it is back already
        if (!S_ISDIR(here->st_mode) || f.policy().refuses_on_disk(*here)) {
            u.stuck = InstallError::from_path(paths::PathError::of(paths::PathErrorKind::LinkOnPath));
            continue;
        }
        if (auto put = put_away(name, *source, last); put) u.undone = true;
        else u.stuck = put.error();
    }
    if (m.aside.empty()) return;
    auto slot = f.slot(m.slot);
    if (!slot) {
        u.stuck = from_fsx(slot.error());
        return;
    }
    bool taken = false;
    for (auto it = m.aside.rbegin(); it != m.aside.rend(); ++it) {
        const std::string& name = *it;
        if (h.kept_later(k, name)) continue;
        if (auto in_slot = (*slot)->stat(name); !in_slot) {
            if (in_slot.error().code != ENOENT) u.stuck = from_fsx(in_slot.error());
            continue;  // never moved aside
        }
        auto back = (*slot)->rename(name, addons, name, fsx::Replace::Refused);
        if (back) u.undone = taken = true;
        // Something the user put there since under that name stays, and so does the backup
        // beside it.
        else if (back.error().code != EEXIST && back.error().code != ENOTEMPTY) u.stuck = from_fsx(back.error());
    }
    // The slot without them on the disk too, as AddOns with them is made, before the journal
    // that names them changes.
    if (taken)
        if (auto synced = (*slot)->sync(); !synced) u.stuck = from_fsx(synced.error());
}

// The slots of the undone swaps that the undoing emptied, removed once the journal no longer
// names them; one looked at at a time.
void drop_empty_slots(const History& h, Folders& f) {
    f.leave_slot();
    auto backups_dir = f.backups(false);
    if (!backups_dir) return;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const detail::Moves& m = h.swap(i);
        if (!h.undone(i) || m.aside.empty()) continue;
        bool empty = false;
        if (auto slot = (*backups_dir)->own_dir(m.slot, &f.policy()))
            if (auto left = slot->list()) empty = left->empty();
        if (empty) (void)(*backups_dir)->rmdir(m.slot);
    }
}

std::unexpected<InstallError> stuck_with(const InstallError& error) {
    return std::unexpected(InstallError::not_restored(error.failed()));
}

// Kept aside under its own name for whoever looks into it, never over one set aside before; it
// is never acted on.
void set_aside(const fsx::Dir& work) {
    if (work.set_aside(journal_name)) (void)work.sync();
}

// Removes the journal; with `durable`, the removal is synced too.
void remove_journal(const fsx::Dir& work, bool durable) {
    if (!work.unlink(journal_name)) return;
    if (durable) (void)work.sync();
}

// The journal cut back to its first `length` bytes, durably.
void cut_journal(const fsx::Dir& work, std::uint64_t length) {
    auto fd = work.open_file(journal_name, O_WRONLY | O_NONBLOCK);
    if (!fd) return;
    if (::ftruncate(fd->get(), static_cast<off_t>(length)) == 0) (void)fsx::flush(fd->get());
}

// A descriptor gathered for a flush, and the flush it takes: a file's or a folder's.
struct ToFlush {
    paths::Fd fd;
    fsx::Step step;  // Fsync or DirFsync
};

// The test seam is asked about each flush just as it is issued, and nowhere else, so that what a
// test sees is the flush itself: an answer (an errno) fails that flush without making it.
int flush_refused(const ToFlush& entry) { return fsx::injected(entry.step, {}, entry.fd.get()); }

#if defined(__linux__)
// The kernel's context for asynchronous fsyncs, one per thread and kept for the thread's life:
// making one is quick, but letting one go waits for the whole system (tens of milliseconds).
class AioContext {
public:
    AioContext() = default;
    AioContext(const AioContext&) = delete;
    AioContext& operator=(const AioContext&) = delete;
    ~AioContext() {
        if (ctx_) ::syscall(SYS_io_destroy, ctx_);
    }
    // The context; 0 when the system gives none, or once it refused to flush through one (a
    // kernel before 4.18): then every flush is made in turn.
    aio_context_t get() {
        if (!tried_) {
            tried_ = true;
            if (::syscall(SYS_io_setup, static_cast<long>(capacity), &ctx_) != 0) ctx_ = 0;
        }
        return unusable_ ? 0 : ctx_;
    }
    void unusable() { unusable_ = true; }
    static constexpr std::size_t capacity = 64;

private:
    aio_context_t ctx_ = 0;
    bool tried_ = false;
    bool unusable_ = false;
};
thread_local AioContext aio_context;

// Flushes the descriptors all at once: the kernel runs their fsyncs side by side, so that they
// share the file system's commits and the drive's cache flushes, where one after the other each
// waits for its own. Those the kernel does not take are flushed in turn here. Answers -1 when
// there is no context to flush through (nothing then asked or flushed), else the first error or 0.
int flush_together(std::span<const ToFlush> entries) {
    const aio_context_t ctx = aio_context.get();
    if (!ctx || entries.empty()) return -1;
    int err = 0;
    std::vector<struct iocb> blocks;
    blocks.reserve(entries.size());
    for (const ToFlush& entry : entries) {
        if (int e = flush_refused(entry)) {
            if (!err) err = e;
            continue;
        }
        struct iocb& block = blocks.emplace_back();
        std::memset(&block, 0, sizeof block);
        block.aio_fildes = static_cast<std::uint32_t>(entry.fd.get());
        block.aio_lio_opcode = IOCB_CMD_FSYNC;
    }
    std::vector<struct iocb*> pointers;
    pointers.reserve(blocks.size());
    for (struct iocb& block : blocks) pointers.push_back(&block);
    long submitted = 0;
    if (!blocks.empty()) {
        submitted = ::syscall(SYS_io_submit, ctx, static_cast<long>(blocks.size()), pointers.data());
        if (submitted < 0) {
            if (errno == EINVAL) aio_context.unusable();
            submitted = 0;
        }
    }
    std::vector<struct io_event> events(static_cast<std::size_t>(submitted));
    for (long got = 0; got < submitted;) {
        const long n = ::syscall(SYS_io_getevents, ctx, 1L, submitted - got, events.data() + got, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What is still in flight can no longer be told from a later batch's.
            aio_context.unusable();
            return EIO;
        }
        got += n;
    }
    for (const struct io_event& e : events)
        if (e.res < 0 && !err) err = static_cast<int>(-e.res);
    // Those the kernel did not take, in turn: their flush was asked for as it was handed over.
    for (std::size_t i = static_cast<std::size_t>(submitted); i < blocks.size(); ++i)
        if (::fsync(static_cast<int>(blocks[i].aio_fildes)) != 0 && !err) err = errno;
    return err;
}
#endif

// Flushes the descriptors one after the other. On macOS each goes to the drive by fsync and the
// last one with F_FULLFSYNC, which empties the drive's cache of everything before it.
int flush_in_turn(std::span<const ToFlush> entries) {
    int err = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (int e = flush_refused(entries[i])) {
            if (!err) err = e;
            continue;
        }
        const int fd = entries[i].fd.get();
#if defined(__APPLE__)
        if (i + 1 == entries.size() && ::fcntl(fd, F_FULLFSYNC) == 0) continue;
#endif
        if (::fsync(fd) != 0 && !err) err = errno;
    }
    return err;
}

// Descriptors gathered for a flush, a window at a time, so that a tree of any size is flushed
// with a bounded number of them open. Each file's writing-out is started as it comes (on Linux).
class Flusher {
public:
    void add(paths::Fd fd, bool file) {
        if (error_) return;
#if defined(__linux__)
        if (file) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        window_.push_back({std::move(fd), file ? fsx::Step::Fsync : fsx::Step::DirFsync});
        if (window_.size() == window) flush();
    }
    // Every file and folder under the open folder, the folder itself after what it holds.
    void add_tree(const fsx::Dir& dir) {
        if (error_) return;
        auto names = dir.list();
        if (!names) {
            error_ = names.error().code;
            return;
        }
        for (const std::string& name : *names) {
            auto st = dir.stat(name);
            if (!st) {
                error_ = st.error().code;
                return;
            }
            if (S_ISDIR(st->st_mode)) {
                auto inner = dir.dir(name);
                if (!inner) {
                    error_ = inner.error().code;
                    return;
                }
                add_tree(*inner);
            } else if (S_ISREG(st->st_mode)) {
                auto fd = dir.open_file(name, O_RDONLY | O_NONBLOCK);
                if (!fd) {
                    error_ = fd.error().code;
                    return;
                }
                add(std::move(*fd), true);
            }
            if (error_) return;
        }
        add_folder(dir);
    }
    void add_folder(const fsx::Dir& dir) {
        paths::Fd self(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!self) error_ = errno;
        else add(std::move(self), false);
    }
    // Flushes the rest; the first error met, or 0.
    int finish() {
        flush();
        return error_;
    }

private:
#if defined(__linux__)
    static constexpr std::size_t window = AioContext::capacity;
#else
    static constexpr std::size_t window = 64;
#endif
    void flush() {
        if (window_.empty()) return;
        int err = -1;
#if defined(__linux__)
        err = flush_together(window_);
#endif
        if (err < 0) err = flush_in_turn(window_);
        if (err && !error_) error_ = err;
        window_.clear();
    }
    std::vector<ToFlush> window_;
    int error_ = 0;
};

// The time a backup slot of recovery is named after: now, never before 1970.
std::int64_t now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, since.count());
}

}  // namespace

namespace detail {

bool staged(std::string_view relative, const paths::PathPolicy& policy) {
    return below_staging(relative, policy).has_value();
}

std::expected<void, InstallError> settle(std::span<const fsx::Dir* const> trees, std::span<const fsx::Dir* const> folders,
                                         std::vector<paths::Fd> fds) {
    Flusher flusher;
    for (const fsx::Dir* tree : trees) flusher.add_tree(*tree);
    for (const fsx::Dir* folder : folders) flusher.add_folder(*folder);
    for (paths::Fd& fd : fds) flusher.add(std::move(fd), true);
    if (int err = flusher.finish()) return std::unexpected(io(std::error_code(err, std::generic_category())));
    return {};
}

}  // namespace detail

// The run's own journal opened to add a line at its end, which must be as the run left it.
fsx::Result<paths::Fd> SwapRun::appending(const fsx::Dir& work) const {
    auto fd = work.open_own(journal_name, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(fsx::Error{"stat", errno});
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != end_)
        return std::unexpected(fsx::Error{"open", ESTALE});
    return fd;
}

std::expected<paths::Fd, InstallError> SwapRun::note(const fsx::Dir& work, const detail::Moves& moves) {
    if (swaps_.empty()) {
        // The first line, written whole and renamed into place (a journal a killed process left
        // is recovered before, so whatever has the name now is replaced); without a flush of its
        // own: the settle that follows makes it durable together with the staged folders.
        if (!record_.empty() && record_sha256_.empty()) {
            // A record that cannot be read now is no digest to compare with later.
            auto digest = digest_of(work, record_);
            if (!digest) return failed(digest.error());
            record_sha256_ = std::move(*digest);
        }
        const std::string text = line_of(moves, record_.empty() ? nullptr : &record_, record_sha256_);
        auto part = work.write_part(journal_name, text, journal_mode, fsx::Durability::Plain);
        if (!part) return failed(part.error());
        if (auto renamed = work.rename(*part, work, journal_name); !renamed) {
            (void)work.unlink(*part);
            return failed(renamed.error());
        }
        auto written = work.open_file(journal_name, O_RDONLY | O_NONBLOCK);
        if (!written) {
            remove_journal(work, true);
            return failed(written.error());
        }
        noted_end_ = text.size();
        return std::move(*written);
    }
    // A later swap of the run: its line at the end of the run's own journal.
    auto fd = appending(work);
    if (!fd) return failed(fd.error());
    const std::string text = line_of(moves, nullptr, {});
    if (auto written = fsx::write_all(fd->get(), text); !written) {
        // A part of the line that made it is cut off again; a kill before that leaves a torn
        // line, which recovery leaves out.
        (void)::ftruncate(fd->get(), static_cast<off_t>(end_));
        return failed(written.error());
    }
    noted_end_ = end_ + text.size();
    return std::move(*fd);
}

void SwapRun::keep(detail::Moves moves) {
    starts_.push_back(end_);
    end_ = noted_end_;
    swaps_.push_back(std::move(moves));
}

void SwapRun::drop(const fsx::Dir& work) {
    if (swaps_.empty()) remove_journal(work, true);
    else cut_journal(work, end_);
}

void SwapRun::taken_back(const fsx::Dir& work) {
    if (swaps_.size() == 1) remove_journal(work, true);
    else cut_journal(work, starts_.back());
    end_ = noted_end_ = starts_.back();
    starts_.pop_back();
    swaps_.pop_back();
}

std::unexpected<InstallError> SwapRun::not_taken_back(const InstallError& why) {
    // Its line stays, and the next install work on the folder takes up the undoing from the disk
    // as it finds it, whatever part of the moves was undone here.
    if (stuck_.empty() || stuck_.back() != swaps_.size() - 1) stuck_.push_back(swaps_.size() - 1);
    return stuck_with(why);
}

void SwapRun::close(const fsx::Dir& work) { remove_journal(work, true); }

std::expected<void, InstallError> SwapRun::recording(const fs::path& game, const paths::PathPolicy& policy) {
    if (marked_ == stuck_.size()) return {};
    VESKARN_TRY(game_dir, open_root(game));
    VESKARN_TRY(work, under(*game_dir, work_name, policy, false));
    auto fd = appending(*work);
    if (!fd) return failed(fd.error());
    // On the disk before the record is: a record that changed reads as the other swaps' completion.
    const std::string text = unrecorded_line(stuck_);
    auto written = fsx::write_all(fd->get(), text);
    if (written) written = fsx::flush(fd->get());
    if (!written) {
        (void)::ftruncate(fd->get(), static_cast<off_t>(end_));
        return failed(written.error());
    }
    end_ += text.size();
    noted_end_ = end_;
    marked_ = stuck_.size();
    return {};
}

void SwapRun::recorded(const fs::path& game) {
    // A swap not taken back wholly stays journalled, for the next install work on the folder to
    // undo: the record does not describe it, and a line says so. Without one, the journal of
    // swaps the record now describes is harmless if its removal is lost: the record has changed.
    if (!swaps_.empty() && stuck_.empty())
        if (auto game_dir = fsx::Dir::open(game))
            if (auto work = work_dir(*game_dir, nullptr, false)) remove_journal(*work, false);
    swaps_.clear();
    starts_.clear();
    stuck_.clear();
    marked_ = 0;
    end_ = noted_end_ = 0;
    record_sha256_.clear();
}

std::expected<void, InstallError> SwapRun::record(const fs::path& game, const paths::PathPolicy& policy,
                                                  const std::function<std::expected<void, InstallError>()>& write) {
    VESKARN_TRY(named, recording(game, policy));
    VESKARN_TRY(written, write());
    recorded(game);
    return {};
}

std::expected<void, InstallError> SwapRun::undo_last(const fs::path& game, const paths::PathPolicy& policy) {
    if (swaps_.empty()) return {};
    // Whatever stops the undoing part-way, the swap is not to read as done once the record changes.
    auto undone = [&]() -> std::expected<void, InstallError> {
        VESKARN_TRY(game_dir, open_root(game));
        VESKARN_TRY(work, under(*game_dir, work_name, policy, false));
        VESKARN_TRY(addons, under(*game_dir, "Interface/AddOns", policy, true));
        Folders f(*work, *addons, policy);
        // Its own copy: the run forgets the swap once it is taken back, before its slot goes.
        const detail::Moves moves = swaps_.back();
        const History last(std::span(&moves, 1), {true});
        auto looked = matches(last.swap(0), f);
        if (!looked) return failed(looked.error());
        if (!*looked) return std::unexpected(InstallError::not_restored(Failure{Cause::unknown, 0}));
        // This process put the new folders in place a moment ago: they go back where they came from.
        Undoing u;
        undo_swap(0, last, f,
                  [&](const std::string& name, const fsx::Dir* source, const std::string& source_name)
                      -> std::expected<void, InstallError> {
                      // Its staged side is gone: nowhere to take it back to.
                      if (!source) return failed(fsx::Error{"rename", ENOENT});
                      auto back = addons->rename(name, *source, source_name, fsx::Replace::Refused);
                      if (!back) return failed(back.error());
                      // Back in its staging folder on the disk, where the journal sends recovery.
                      if (auto synced = source->sync(); !synced) return failed(synced.error());
                      return {};
                  },
                  u);
        if (u.stuck) return std::unexpected(*u.stuck);
        // The folders back in place on the disk before the journal that describes them changes.
        const fsx::Dir* touched[] = {&*addons};
        VESKARN_TRY(settled, detail::settle({}, touched));
        taken_back(*work);
        drop_empty_slots(last, f);
        return {};
    }();
    if (!undone) return not_taken_back(undone.error());
    return {};
}

std::expected<bool, InstallError> recover(const fs::path& game, const paths::PathPolicy& policy) {
    VESKARN_TRY(game_dir, open_root(game));
    auto work = work_dir(*game_dir, &policy, false);
    if (!work) {
        if (work.error().code == ENOENT) return false;
        return failed(work.error());
    }
    auto text = read_own(*work, journal_name, journal_max_bytes);
    if (!text) {
        if (text.error().code == ENOENT) return false;
        // Too large, not a file of its own, or not this user's alone: not a journal this program
        // wrote, or not only this program.
        if (fsx::is_not_own(text.error()) || not_a_file_of_its_own(text.error().code)) {
            set_aside(*work);
            return false;
        }
        return failed(text.error());
    }
    auto journal = journal_of(*text, policy);
    if (!journal) {
        set_aside(*work);
        return false;
    }
    // Every swap is undone, unless the caller rewrote its record after the last move: then the
    // swaps are complete, but for those a line says the record does not describe.
    std::vector<bool> undone(journal->swaps.size(), true);
    if (journal->record) {
        auto digest = digest_of(*work, *journal->record);
        if (!digest) return failed(digest.error());
        // A record that is not this user's alone is no write of the caller's, whatever it says.
        if (*digest != journal->record_sha256 && *digest != not_this_users) {
            undone = journal->unrecorded;
            if (std::none_of(undone.begin(), undone.end(), [](bool b) { return b; })) {
                remove_journal(*work, true);
                return false;
            }
        }
    }

    // Made again if the user removed it meanwhile: the folders in the slots belong there.
    VESKARN_TRY(addons, under(*game_dir, "Interface/AddOns", policy, true));
    Folders f(*work, *addons, policy);
    const History history(journal->swaps, std::move(undone));
    // The whole journal checked against the disk before anything moves; each entry is looked at
    // again when it is used. Only a disk that contradicts it sets it aside: a look that failed
    // says nothing, and the journal stays for the next attempt.
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (!history.undone(i)) continue;
        auto looked = matches(history.swap(i), f);
        if (!looked) return failed(looked.error());
        if (!*looked) {
            set_aside(*work);
            return false;
        }
    }

    // A new folder in AddOns is the swap's only by the journal's word, and the journal is not to
    // be trusted that far: whatever recovery takes out of AddOns is kept in a backup slot of its
    // own, never deleted. A slot is made for a folder about to go in, and goes again when the
    // move fails, so an undoing that cannot finish leaves no empty slots however often it is tried.
    fsx::Dir kept;
    std::string kept_name;
    bool kept_holds = false;
    bool filled = false;  // a slot was made and holds a folder
    const std::int64_t now = now_ms();
    auto keep_in_backups = [&](const std::string& name, const fsx::Dir*,
                               const std::string&) -> std::expected<void, InstallError> {
        for (int attempt = 0;; ++attempt) {
            auto backups_dir = f.backups(true);
            if (!backups_dir) return failed(backups_dir.error());
            if (!kept) {
                VESKARN_TRY(slot, make_slot(**backups_dir, "", now));
                auto opened = (*backups_dir)->dir(*slot, &policy);
                if (!opened) {
                    (void)(*backups_dir)->rmdir(*slot);
                    return failed(opened.error());
                }
                kept = std::move(*opened);
                kept_name = std::move(*slot);
                kept_holds = false;
            }
            auto moved = addons->rename(name, kept, name, fsx::Replace::Refused);
            if (moved) {
                kept_holds = filled = true;
                return {};
            }
            // An earlier swap of the journal put a folder of that name in: a slot of its own.
            const bool taken = moved.error().code == EEXIST || moved.error().code == ENOTEMPTY;
            if (!kept_holds) {
                kept = {};
                (void)(*backups_dir)->rmdir(kept_name);
            } else if (taken) {
                // What went into it is on the disk before another slot takes its place.
                if (auto synced = kept.sync(); !synced) return failed(synced.error());
                kept = {};
            }
            if (attempt > 0 || !taken) return failed(moved.error());
        }
    };
    Undoing u;
    for (std::size_t i = history.size(); i-- > 0;)
        if (history.undone(i)) undo_swap(i, history, f, keep_in_backups, u);
    if (u.stuck) return stuck_with(*u.stuck);
    // The folders where they now are on the disk before the journal that describes them goes.
    std::vector<const fsx::Dir*> touched{&*addons};
    if (kept) touched.push_back(&kept);
    if (filled)
        if (auto backups_dir = f.backups(false)) touched.push_back(*backups_dir);
    VESKARN_TRY(settled, detail::settle({}, touched));
    remove_journal(*work, true);
    drop_empty_slots(history, f);
    return u.undone;
}

}  // namespace veskarn_core::install
