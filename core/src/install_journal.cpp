// The journal of the swaps in progress, .veskarn-ui/swap.json: which folders go into which backup
// slot and which staged folders come into AddOns. Written durably before a swap's first move and
// removed after its last, or, when the caller keeps a record of what the swaps installed, once that
// record is written; until then it lists every swap since the record's last write, so that the
// next install work on the game folder can undo swaps a killed process left unrecorded.
//
// Anyone who may write the game folder may write this file too, so it is read as outside input:
// only what this program writes is acted on (single folder names, sources in the staging folder,
// slots in the backups folder, no link anywhere on the way); any other journal is set aside
// whole, with nothing moved.

#include "install.hpp"

#include "hash.hpp"
#include "json.hpp"
#include "try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veskarn_core::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view work_name = ".veskarn-ui";
// A run of thousands of add-ons lists each one's swap until its record is written.
constexpr std::size_t journal_max_bytes = 33'554'432;
constexpr std::size_t record_max_bytes = 33'554'432;
// The journal, its list of earlier swaps, one swap, its incoming list, one incoming folder.
constexpr std::size_t journal_max_depth = 5;

std::unexpected<InstallError> failed(const fsx::Error& error) { return std::unexpected(from_fsx(error)); }

// The digest of a file of the work folder; empty when it is not there, "unreadable" when it
// cannot be read (too large, not a file): a record the caller rewrites reads again afterwards.
std::string digest_of(const fsx::Dir& work, std::string_view name) {
    auto text = work.read(name, record_max_bytes);
    if (!text) return text.error().code == ENOENT ? std::string() : std::string("unreadable");
    return hash::sha256_hex(*text);
}

std::string canonical_text(json::Value value) { return json::canonical(value); }

json::Value aside_value(const detail::Moves& m) {
    json::Array aside;
    for (const std::string& name : m.aside) aside.emplace_back(name);
    return json::Value(std::move(aside));
}

json::Value incoming_value(const detail::Moves& m) {
    json::Array incoming;
    for (const auto& [name, from] : m.incoming) incoming.emplace_back(json::Object{{"name", name}, {"from", from}});
    return json::Value(std::move(incoming));
}

// The whole journal in canonical form (members in sorted order), the earlier swaps' texts put in
// as they were made rather than written again member by member.
std::string text_of(const detail::Journal& j) {
    std::string out = "{\"aside\":" + canonical_text(aside_value(j.latest));
    if (!j.earlier.empty()) out += ",\"earlier\":[" + j.earlier + "]";
    out += ",\"incoming\":" + canonical_text(incoming_value(j.latest));
    if (j.record) {
        out += ",\"record\":" + canonical_text(json::Value(*j.record));
        out += ",\"recordSha256\":" + canonical_text(json::Value(j.record_sha256));
    }
    out += ",\"slot\":" + canonical_text(json::Value(j.latest.slot)) + "}";
    return out;
}

// One entry of a folder: not empty, no separator, not "." or "..", and a name the policy takes.
bool single_name(std::string_view name, const paths::PathPolicy& policy) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
    return paths::check(name, policy).has_value();
}

// What a journal on disk says, earliest swap first.
struct JournalRead {
    std::vector<detail::Moves> swaps;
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
    return m;
}

std::optional<JournalRead> journal_of(std::string_view text) {
    auto value = json::parse_with(text, journal_max_bytes, journal_max_depth);
    if (!value || !value->is_object()) return std::nullopt;
    JournalRead r;
    if (const json::Value* earlier = value->get("earlier")) {
        if (!earlier->as_array()) return std::nullopt;
        for (const json::Value& e : *earlier->as_array()) {
            auto m = moves_of(e);
            if (!m) return std::nullopt;
            r.swaps.push_back(std::move(*m));
        }
    }
    auto latest = moves_of(*value);
    if (!latest) return std::nullopt;
    r.swaps.push_back(std::move(*latest));
    if (value->get("record")) {
        r.record = string_in(value->get("record"));
        auto digest = string_in(value->get("recordSha256"));
        if (!r.record || !digest) return std::nullopt;
        r.record_sha256 = std::move(*digest);
    }
    return r;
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

// Whether the journal has the shape this program writes: single folder names everywhere, every
// source below the staging folder, a slot wherever folders went aside.
bool well_formed(const JournalRead& r, const paths::PathPolicy& policy) {
    if (r.record && !single_name(*r.record, policy)) return false;
    for (const detail::Moves& m : r.swaps) {
        if (m.slot.empty() ? !m.aside.empty() : !single_name(m.slot, policy)) return false;
        for (const std::string& name : m.aside)
            if (!single_name(name, policy)) return false;
        for (const auto& [name, from] : m.incoming)
            if (!single_name(name, policy) || !below_staging(from, policy)) return false;
    }
    return true;
}

// A folder of its own under that name, or nothing there: a link or another kind of entry is
// never something a swap moved.
bool folder_or_nothing(const fsx::Dir& dir, const std::string& name, const paths::PathPolicy& policy) {
    auto st = dir.stat(name);
    if (!st) return st.error().code == ENOENT;
    return S_ISDIR(st->st_mode) && !policy.refuses_on_disk(*st);
}

// One swap's folders as recovery finds them, every folder reached without a link.
struct Opened {
    const detail::Moves* moves = nullptr;
    std::vector<fsx::Dir> sources;  // the folder each incoming folder came from, in order
    std::vector<std::string> source_names;
    fsx::Dir slot;
};

// Every folder the journal names opened, never through a link; nothing when one is missing, is
// reached through a link, or an entry it names in AddOns or a slot is not a folder of its own.
std::optional<std::vector<Opened>> open_all(const JournalRead& r, const fsx::Dir& game_dir, const fsx::Dir& addons,
                                            const paths::PathPolicy& policy) {
    auto staging_dir = under(game_dir, ".veskarn-ui/staging", policy, false);
    if (!staging_dir) return std::nullopt;
    std::optional<fsx::Dir> backups_dir;
    std::vector<Opened> out;
    for (const detail::Moves& m : r.swaps) {
        Opened o;
        o.moves = &m;
        for (const auto& [name, from] : m.incoming) {
            if (!folder_or_nothing(addons, name, policy)) return std::nullopt;
            auto segments = *below_staging(from, policy);
            std::string last = std::move(segments.back());
            segments.pop_back();
            fsx::Dir source;
            if (segments.empty()) {
                auto again = under(game_dir, ".veskarn-ui/staging", policy, false);
                if (!again) return std::nullopt;
                source = std::move(*again);
            } else {
                std::vector<std::string_view> names(segments.begin(), segments.end());
                auto walked = staging_dir->walk(names, &policy, false);
                if (!walked) return std::nullopt;
                source = std::move(*walked);
            }
            if (!folder_or_nothing(source, last, policy)) return std::nullopt;
            o.sources.push_back(std::move(source));
            o.source_names.push_back(std::move(last));
        }
        if (!m.aside.empty()) {
            if (!backups_dir) {
                auto opened = under(game_dir, ".veskarn-ui/backups", policy, false);
                if (!opened) return std::nullopt;
                backups_dir = std::move(*opened);
            }
            auto slot = backups_dir->dir(m.slot, &policy);
            if (!slot) return std::nullopt;
            for (const std::string& name : m.aside)
                if (!folder_or_nothing(*slot, name, policy) || !folder_or_nothing(addons, name, policy))
                    return std::nullopt;
            o.slot = std::move(*slot);
        }
        out.push_back(std::move(o));
    }
    return out;
}

// Undoes the opened swaps, the newest first, each one's new folders first, newest move first, so
// that the old folders find their names free; then makes the folders durable where they are. True
// when something moved; an error when a move failed (the others are made all the same).
std::expected<bool, InstallError> undo_all(std::vector<Opened>& opened, const fsx::Dir& addons) {
    bool undone = false;
    std::optional<InstallError> stuck;
    std::vector<const fsx::Dir*> touched{&addons};
    for (auto swap_it = opened.rbegin(); swap_it != opened.rend(); ++swap_it) {
        Opened& o = *swap_it;
        const detail::Moves& m = *o.moves;
        for (std::size_t i = m.incoming.size(); i-- > 0;) {
            const std::string& name = m.incoming[i].first;
            if (!addons.stat(name)) continue;                   // not there: nothing to take back
            if (o.sources[i].stat(o.source_names[i])) continue;  // never moved in
            auto back = addons.rename(name, o.sources[i], o.source_names[i], fsx::Replace::Refused);
            if (back) undone = true;
            else stuck = from_fsx(back.error());
        }
        if (!o.slot) continue;
        for (auto it = m.aside.rbegin(); it != m.aside.rend(); ++it) {
            const std::string& name = *it;
            if (!o.slot.stat(name)) continue;  // never moved aside
            auto back = o.slot.rename(name, addons, name, fsx::Replace::Refused);
            if (back) undone = true;
            // Something the user put there since under that name stays, and so does the
            // backup beside it.
            else if (back.error().code != EEXIST && back.error().code != ENOTEMPTY) stuck = from_fsx(back.error());
        }
    }
    if (stuck) return std::unexpected(InstallError::not_restored(Failure{stuck->cause(), stuck->code()}));
    // The folders back in place on the disk before the journal that describes them changes.
    VESKARN_TRY(settled, detail::settle({}, touched));
    return undone;
}

// The slots the undoing emptied, removed once the journal no longer names them.
void drop_empty_slots(const std::vector<Opened>& opened, const fsx::Dir& game_dir, const paths::PathPolicy& policy) {
    auto backups_dir = under(game_dir, ".veskarn-ui/backups", policy, false);
    if (!backups_dir) return;
    for (const Opened& o : opened)
        if (o.slot)
            if (auto left = o.slot.list(); left && left->empty()) (void)backups_dir->rmdir(o.moves->slot);
}

// Kept aside under its own name for whoever looks into it; it is never acted on.
void set_aside(const fsx::Dir& work) {
    if (work.rename(journal_name, work, journal_rejected_name, fsx::Replace::Allowed)) (void)work.sync();
}

#if !defined(__linux__)
// Gathers every file and folder under the open folder (the folder itself last), opened for a
// flush, never through a link.
fsx::Result<void> gather(const fsx::Dir& dir, std::vector<paths::Fd>& out) {
    VESKARN_TRY(names, dir.list());
    for (const std::string& name : *names) {
        VESKARN_TRY(st, dir.stat(name));
        if (S_ISDIR(st->st_mode)) {
            VESKARN_TRY(inner, dir.dir(name));
            if (auto more = gather(*inner, out); !more) return more;
        } else if (S_ISREG(st->st_mode)) {
            VESKARN_TRY(fd, dir.open_file(name, O_RDONLY | O_NONBLOCK));
            out.push_back(std::move(*fd));
        }
    }
    paths::Fd self(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!self) return std::unexpected(fsx::Error{"open", errno});
    out.push_back(std::move(self));
    return {};
}
#endif

// Flushes the descriptors one after the other, on this thread (a helper thread's hand-off costs
// more than it saves on a busy machine). On macOS each goes to the drive by fsync and the last one
// with F_FULLFSYNC, which empties the drive's cache of everything before it.
int flush_all(std::span<const paths::Fd> fds) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
#if defined(__APPLE__)
        if (i + 1 == fds.size() && ::fcntl(fds[i].get(), F_FULLFSYNC) == 0) continue;
#endif
        if (::fsync(fds[i].get()) != 0) return errno;
    }
    return 0;
}

}  // namespace

namespace detail {

bool staged(std::string_view relative, const paths::PathPolicy& policy) {
    return below_staging(relative, policy).has_value();
}

std::string moves_text(const Moves& m) {
    return canonical_text(json::Object{{"slot", m.slot}, {"aside", aside_value(m)}, {"incoming", incoming_value(m)}});
}

std::expected<void, InstallError> settle(std::span<const fsx::Dir* const> trees, std::span<const fsx::Dir* const> folders,
                                         std::vector<paths::Fd> fds) {
    auto failed_with = [](int err) { return std::unexpected(io(std::error_code(err, std::generic_category()))); };
#if defined(__linux__)
    // Whole trees of new files: one syncfs of their file system writes them all out with one
    // commit, where a flush per file would wait for a commit each.
    if (!trees.empty()) {
        if (::syncfs(trees.front()->fd()) != 0) return failed_with(errno);
        return {};
    }
#else
    for (const fsx::Dir* tree : trees)
        if (auto gathered = gather(*tree, fds); !gathered) return failed(gathered.error());
#endif
    for (const fsx::Dir* folder : folders) {
        paths::Fd self(::openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!self) return failed_with(errno);
        fds.push_back(std::move(self));
    }
    if (int err = flush_all(fds)) return failed_with(err);
    return {};
}

std::expected<void, InstallError> begin(const fsx::Dir& work, Journal& journal) {
    if (journal.record && journal.record_sha256.empty()) journal.record_sha256 = digest_of(work, *journal.record);
    // Written without a flush of its own: the settle that follows makes it durable together
    // with the staged folders.
    auto part = work.write_part(journal_name, text_of(journal), private_file_mode, fsx::Durability::Plain);
    if (!part) return failed(part.error());
    if (auto renamed = work.rename(*part, work, journal_name); !renamed) {
        (void)work.unlink(*part);
        return failed(renamed.error());
    }
    return {};
}

void end(const fsx::Dir& work, bool durable) {
    if (!work.unlink(journal_name)) return;
    if (durable) (void)work.sync();
}

}  // namespace detail

void swap_done(const fs::path& game) {
    auto game_dir = fsx::Dir::open(game);
    if (!game_dir) return;
    auto work = work_dir(*game_dir, nullptr, false);
    // A leftover journal of a completed swap is harmless: its record has changed since.
    if (work) detail::end(*work, false);
}

void SwapRun::recorded(const fs::path& game) {
    if (!swaps_.empty()) swap_done(game);
    swaps_.clear();
    lengths_.clear();
    joined_.clear();
    record_sha256_.clear();
}

void SwapRun::add(detail::Moves moves) {
    std::string text = detail::moves_text(moves);
    if (!joined_.empty()) joined_ += ',';
    joined_ += text;
    lengths_.push_back(text.size());
    swaps_.push_back(std::move(moves));
}

void SwapRun::write_journal(const fsx::Dir& work) const {
    if (swaps_.empty()) {
        detail::end(work, true);
        return;
    }
    detail::Journal j;
    j.latest = swaps_.back();
    j.earlier = joined_.substr(0, joined_.size() - lengths_.back() - (swaps_.size() > 1 ? 1 : 0));
    j.record = record_;
    j.record_sha256 = record_sha256_;
    auto part = work.write_part(journal_name, text_of(j), private_file_mode);
    if (!part) return;
    if (work.rename(*part, work, journal_name)) (void)work.sync();
    else (void)work.unlink(*part);
}

std::expected<void, InstallError> SwapRun::undo_last(const fs::path& game, const paths::PathPolicy& policy) {
    if (swaps_.empty()) return {};
    VESKARN_TRY(game_dir, open_root(game));
    VESKARN_TRY(work, under(*game_dir, work_name, policy, false));
    VESKARN_TRY(addons, under(*game_dir, "Interface/AddOns", policy, true));
    JournalRead last;
    last.swaps.push_back(swaps_.back());
    auto opened = open_all(last, *game_dir, *addons, policy);
    if (!opened) return std::unexpected(InstallError::not_restored(Failure{Cause::unknown, 0}));
    VESKARN_TRY(undone, undo_all(*opened, *addons));
    joined_.resize(joined_.size() - lengths_.back() - (swaps_.size() > 1 ? 1 : 0));
    lengths_.pop_back();
    swaps_.pop_back();
    write_journal(*work);
    drop_empty_slots(*opened, *game_dir, policy);
    return {};
}

std::expected<bool, InstallError> recover(const fs::path& game, const paths::PathPolicy& policy) {
    VESKARN_TRY(game_dir, open_root(game));
    auto work = work_dir(*game_dir, &policy, false);
    if (!work) {
        if (work.error().code == ENOENT) return false;
        return failed(work.error());
    }
    auto text = work->read(journal_name, journal_max_bytes);
    if (!text) {
        if (text.error().code == ENOENT) return false;
        // Too large, or not a file of its own: not a journal this program wrote.
        const int code = text.error().code;
        if (code == EFBIG || code == EINVAL || code == ELOOP || code == EISDIR) {
            set_aside(*work);
            return false;
        }
        return failed(text.error());
    }
    auto journal = journal_of(*text);
    if (!journal || !well_formed(*journal, policy)) {
        set_aside(*work);
        return false;
    }
    if (journal->record) {
        if (digest_of(*work, *journal->record) != journal->record_sha256) {
            // The caller rewrote its record after the last move: the swaps are complete.
            detail::end(*work, true);
            return false;
        }
    }

    // Made again if the user removed it meanwhile: the folders in the slots belong there.
    VESKARN_TRY(addons, under(*game_dir, "Interface/AddOns", policy, true));
    auto opened = open_all(*journal, *game_dir, *addons, policy);
    if (!opened) {
        set_aside(*work);
        return false;
    }
    VESKARN_TRY(undone, undo_all(*opened, *addons));
    detail::end(*work, true);
    drop_empty_slots(*opened, *game_dir, policy);
    return *undone;
}

}  // namespace veskarn_core::install
