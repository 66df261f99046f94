/*
 * Keeps the user's settings in one JSON file in the data folder. Reading is strict: one member
 * that breaks its rule rejects the whole document, and the readers then see the defaults. A change
 * runs as load, change and save under one mutex of the process, and the text to be written must
 * first pass the same reader. Readers don't take that mutex; inside a Snapshot they share one
 * reading per thread and folder, which every save by that thread drops. A file that couldn't be
 * looked at is not saved over, and one with rejected content is first moved aside.
 */
#include "settings.hpp"
#include "fsx.hpp"
#include "text.hpp"
#include "try.hpp"

#include "game.hpp"
#include "json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <tuple>

namespace veskarn_core::settings {
namespace {

using json::Value;
namespace fs = std::filesystem;

// Limits the lists of hidden, seen and played games. A file with four ids in one of them is
// rejected, and because saves are read back, such a list can't be written either.
constexpr std::size_t max_games = 3;
// The one section whose open state is stored. Another name inside "open" rejects the file, so
// adding a section means changing read_open() and remember_section() together.
constexpr std::string_view section_name = "earlierReleases";
// Stands in the file for updates by this application, which in memory is an empty manager.
constexpr std::string_view veskarn_id = "veskarn";

// Serialises every load-change-save cycle of this process (and every save), so that two changes
// made at once both land and never share the part file.
std::mutex& settings_lock() {
    // A static inside the function is built at its first use, and the language makes that safe
    // between threads.
    static std::mutex m;
    return m;
}

// A stored id must be one game::by_id() still knows. Dropping a game there would make files that
// name it unreadable as a whole.
bool is_game_id(std::string_view id) { return game::by_id(id) != nullptr; }

// Looks only at the leading slash; whether the folder exists is not asked.
bool absolute_text(std::string_view text) { return !text.empty() && text.front() == '/'; }

template <class V>
void sort_by_key(PerGame<V>& table) {
    std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Followed by emplace_back() and sort_by_key(), this is how the updates below replace an entry and
// keep one per key.
template <class V>
void erase_key(PerGame<V>& table, std::string_view key) {
    std::erase_if(table, [&](const auto& e) { return e.first == key; });
}

// The pointer leads into the table and dies with the next change to it, so copy the value before
// erasing the key.
template <class V>
const V* find_key(const PerGame<V>& table, std::string_view key) {
    for (const auto& [k, v] : table)
        if (k == key) return &v;
    return nullptr;
}

// ---- Reading -------------------------------------------------------------------------------

// A member's value reader gives the value or nothing (a rejection of the whole file).
template <class V, class Reader>
std::optional<PerGame<V>> per_game(const Value* member, Reader reader) {
    PerGame<V> out;
    // An absent member is an empty table and no rejection. One that isn't an object, has a key
    // is_key() refuses or holds a value its reader refuses gives nothing, which rejects the file.
    if (!member) return out;
    const json::Object* object = member->as_object();
    if (!object) return std::nullopt;
    for (const auto& m : *object) {
        if (!is_key(m.name)) return std::nullopt;
        std::optional<V> value = reader(m.value);
        if (!value) return std::nullopt;
        out.emplace_back(m.name, std::move(*value));
    }
    return out;
}

std::optional<fs::path> read_folder(const Value& v) {
    auto text = v.as_str();
    if (!text || !absolute_text(*text)) return std::nullopt;
    return fs::path(std::string(*text));
}

// Zero, negative numbers and anything that isn't an integer are refused, so a link that was read
// always has a project of at least 1.
std::optional<std::uint64_t> read_project(const Value& v) {
    auto n = v.as_safe_integer();
    if (!n || *n < 1) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

// Reads links shaped like {"SomeAddon":{"project":12,"keptOver":7}}. "project" is required.
// "keptOver" may be missing, but a bad one rejects the file instead of being dropped. Other
// members inside a link are passed over.
std::optional<std::vector<pack::Link>> read_links(const Value& v) {
    const json::Object* object = v.as_object();
    if (!object || object->size() > max_entries) return std::nullopt;
    std::vector<pack::Link> out;
    for (const auto& m : *object) {
        if (!is_folder_name(m.name) || !m.value.is_object()) return std::nullopt;
        const Value* project = m.value.get("project");
        if (!project) return std::nullopt;
        auto id = read_project(*project);
        if (!id) return std::nullopt;
        pack::Link link{m.name, *id, std::nullopt};
        if (const Value* kept = m.value.get("keptOver")) {
            auto over = read_project(*kept);
            if (!over) return std::nullopt;
            link.kept_over = *over;
        }
        out.push_back(std::move(link));
    }
    return out;
}

std::optional<std::vector<Choice>> read_choices(const Value& v) {
    const json::Object* object = v.as_object();
    if (!object || object->size() > max_entries) return std::nullopt;
    std::vector<Choice> out;
    for (const auto& m : *object) {
        // Each choice must be a plain true or false; text such as "true" rejects the file.
        auto wanted = m.value.as_bool();
        if (!is_folder_name(m.name) || !wanted) return std::nullopt;
        out.push_back({m.name, *wanted});
    }
    return out;
}

// A manager text: the manager, none for "veskarn" (this application), or a rejection (ok false).
struct Updater {
    // A separate flag is needed because an empty manager is a valid reading, namely "veskarn", and
    // can't also stand for a failure.
    bool ok = false;
    std::optional<managers::Manager> manager;
};

// "veskarn" gives ok with no manager, an id known to managers::by_id() gives ok with that manager,
// and an unknown id or a value that isn't text gives ok false.
Updater updater(const Value& v) {
    auto text = v.as_str();
    if (!text) return {};
    if (*text == veskarn_id) return {true, std::nullopt};
    auto manager = managers::by_id(*text);
    if (!manager) return {};
    return {true, *manager};
}

std::optional<std::vector<Pick>> read_picks(const Value& v) {
    const json::Object* object = v.as_object();
    if (!object || object->size() > max_entries) return std::nullopt;
    std::vector<Pick> out;
    for (const auto& m : *object) {
        if (!is_folder_name(m.name)) return std::nullopt;
        Updater u = updater(m.value);
        if (!u.ok) return std::nullopt;
        out.push_back({m.name, u.manager});
    }
    return out;
}

// Keeps the order and any repeats as they stand in the file; sorting and removing repeats is left
// to the updates.
std::optional<std::vector<std::string>> read_games(const Value& v) {
    const json::Array* array = v.as_array();
    if (!array || array->size() > max_games) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *array) {
        auto id = e.as_str();
        if (!id || !is_game_id(*id)) return std::nullopt;
        out.emplace_back(*id);
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, bool>>> read_open(const Value& v) {
    const json::Object* object = v.as_object();
    if (!object) return std::nullopt;
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& m : *object) {
        auto open = m.value.as_bool();
        if (m.name != section_name || !open) return std::nullopt;
        out.emplace_back(m.name, *open);
    }
    return out;
}

// Folds a legacy member into a per-game table under "forever", unless that key is there already.
// The legacy member must read even when its value is dropped.
template <class V, class Reader>
bool with_old(PerGame<V>& table, const Value* legacy, Reader reader) {
    // With {"forever":"/a"} in the table and "/b" in the legacy member, "/a" stays and "/b" is
    // dropped; with an empty table, "/b" is filed under "forever". A false result rejects the
    // file. The table is sorted in either case, legacy member or not.
    if (legacy) {
        std::optional<V> value = reader(*legacy);
        if (!value) return false;
        if (!find_key(table, "forever")) table.emplace_back("forever", std::move(*value));
    }
    sort_by_key(table);
    return true;
}

std::optional<bool> read_flag(const Value* member) {
    // Absent means false, while a value that isn't true or false gives nothing, so the caller must
    // test for a result before reading the flag.
    if (!member) return false;
    return member->as_bool();
}

// The whole document; nothing when any member breaks its rule.
std::optional<Settings> read_document(const Value& top) {
    Settings s;
    // A document whose top is not an object, such as [], reads as the defaults and not as a
    // rejection.
    if (!top.is_object()) return s;

    // Members are asked for by name, so names not asked for in this function are ignored. They
    // don't survive the next save, which writes only what Settings holds.
    if (const Value* g = top.get("game")) {
        auto id = g->as_str();
        if (!id || !is_game_id(*id)) return std::nullopt;
        s.game = std::string(*id);
    }
    auto folders = per_game<fs::path>(top.get("gameFolders"), read_folder);
    // Both the new and the legacy member are read. document() writes only the new one, so the next
    // save completes the move to it.
    if (!folders || !with_old(*folders, top.get("foreverFolder"), read_folder)) return std::nullopt;
    s.game_folders = std::move(*folders);

    auto links = per_game<std::vector<pack::Link>>(top.get("links"), read_links);
    if (!links || !with_old(*links, top.get("curseforgeLinks"), read_links)) return std::nullopt;
    s.links = std::move(*links);

    if (const Value* o = top.get("open")) {
        auto open = read_open(*o);
        if (!open) return std::nullopt;
        s.open = std::move(*open);
    }
    auto beta = read_flag(top.get("beta"));
    auto auto_update = read_flag(top.get("autoUpdate"));
    auto app_auto_update = read_flag(top.get("appAutoUpdate"));
    if (!beta || !auto_update || !app_auto_update) return std::nullopt;
    s.beta = *beta;
    s.auto_update = *auto_update;
    s.app_auto_update = *app_auto_update;

    if (const Value* c = top.get("onClose")) {
        auto name = c->as_str();
        if (!name) return std::nullopt;
        // An unknown name gives nothing and so rejects the file on the next line.
        s.on_close = on_close_from_name(*name);
        if (!s.on_close) return std::nullopt;
    }
    if (const Value* u = top.get("addonUpdates")) {
        Updater manager = updater(*u);
        if (!manager.ok) return std::nullopt;
        // "veskarn" leaves this empty, exactly as an absent member does. Whether the user has been
        // asked is told by addonUpdatesAsked.
        s.addon_updates = manager.manager;
    }
    auto asked = read_flag(top.get("addonUpdatesAsked"));
    if (!asked) return std::nullopt;
    s.addon_updates_asked = *asked;

    auto addons = per_game<std::vector<Choice>>(top.get("addons"), read_choices);
    if (!addons) return std::nullopt;
    s.addons = std::move(*addons);
    auto overrides = per_game<std::vector<Pick>>(top.get("addonOverrides"), read_picks);
    if (!overrides) return std::nullopt;
    s.addon_overrides = std::move(*overrides);

    if (const Value* h = top.get("hiddenGames")) {
        auto games = read_games(*h);
        if (!games) return std::nullopt;
        s.hidden_games = std::move(*games);
    }
    if (const Value* seen = top.get("seenGames")) {
        // Seen and played games are optional lists, unlike the hidden ones: an absent member stays
        // distinct from an empty list, and document() keeps the two apart when writing.
        s.seen_games = read_games(*seen);
        if (!s.seen_games) return std::nullopt;
    }
    if (const Value* played = top.get("playedGames")) {
        s.played_games = read_games(*played);
        if (!s.played_games) return std::nullopt;
    }
    if (const Value* v = top.get("startedVersion")) {
        auto text = v->as_str();
        if (!text || !pack::is_version(*text)) return std::nullopt;
        s.started_version = std::string(*text);
    }
    if (const Value* since = top.get("updatingSince")) {
        // A time in milliseconds, which reopened_by_update() compares with the present.
        s.updating_since = since->as_safe_integer();
        if (!s.updating_since) return std::nullopt;
    }
    return s;
}

std::optional<Settings> read_text(std::string_view text) {
    // Size and encoding are checked before parsing. save_locked() runs its own output through here
    // too, so the reader's limits are the writer's limits.
    if (text.size() > max_file_bytes || !text::valid_utf8(text)) return std::nullopt;
    auto value = json::parse_with(text, json::kMaxBytes, json::kMaxDepth);
    if (!value) return std::nullopt;
    return read_document(*value);
}

// What is under the name settings.json. A read that fails for a reason other than the file's
// content (no descriptor left, an I/O error, no permission) is `io`: an update must not save
// over a file it could not look at.
struct OnDisk {
    // Only Readable carries what the file says; in the other states `settings` holds the defaults.
    // save_locked() treats the states differently: Io stops the save, and Rejected first moves the
    // file aside.
    enum class State { Missing, Folder, Readable, Rejected, Io } state;
    Settings settings;
    int error = 0;  // io: the errno
};

// These errors are put down to the file itself, which makes it Rejected and lets a save move it
// aside. Any other failed read, apart from a missing file, counts as Io and blocks saving. Adding
// a passing error here would let a moment's trouble push the user's settings aside.
bool content_refusal(int err) { return err == EFBIG || err == EINVAL || err == ELOOP; }

OnDisk read_file(const fsx::Dir& dir) {
    auto st = dir.stat(file_name);
    if (!st) {
        if (st.error().code == ENOENT) return {OnDisk::State::Missing, {}};
        return {OnDisk::State::Io, {}, st.error().code};
    }
    // Kept apart from Rejected so that save_locked() doesn't rename a folder aside as if it were
    // an unreadable file.
    if (S_ISDIR(st->st_mode)) return {OnDisk::State::Folder, {}};
    if (!S_ISREG(st->st_mode)) return {OnDisk::State::Rejected, {}};

    auto text = dir.read(file_name, max_file_bytes);
    if (!text) {
        const int err = text.error().code;
        // The file can vanish between the stat and the read, so a missing file is checked for a
        // second time.
        if (err == ENOENT) return {OnDisk::State::Missing, {}};
        if (content_refusal(err)) return {OnDisk::State::Rejected, {}};
        return {OnDisk::State::Io, {}, err};
    }
    auto settings = read_text(*text);
    if (!settings) return {OnDisk::State::Rejected, {}};
    return {OnDisk::State::Readable, std::move(*settings)};
}

// The data folder when it is there; missing is not an error (nothing was saved yet).
std::expected<std::optional<fsx::Dir>, int> data_dir(const fs::path& data_folder) {
    auto dir = fsx::Dir::open(data_folder);
    if (dir) return std::optional<fsx::Dir>(std::move(*dir));
    if (dir.error().code == ENOENT) return std::optional<fsx::Dir>();
    return std::unexpected(dir.error().code);
}

// A data folder that doesn't exist counts as a missing file, so the first save may go ahead. One
// that can't be opened for another reason is Io, which blocks it.
OnDisk read_folder_file(const fs::path& data_folder) {
    auto dir = data_dir(data_folder);
    if (!dir) return {OnDisk::State::Io, {}, dir.error()};
    if (!*dir) return {OnDisk::State::Missing, {}};
    return read_file(**dir);
}

// ---- Writing -------------------------------------------------------------------------------

Value game_list(const std::vector<std::string>& ids) {
    json::Array out;
    for (const auto& id : ids) out.emplace_back(id);
    return out;
}

// The reverse of updater(). An empty manager is written out as "veskarn", so an AddOn set to this
// application stays different from one without an entry.
Value manager_text(const std::optional<managers::Manager>& m) {
    return m ? Value(managers::id_of(*m)) : Value(veskarn_id);
}

// Builds the JSON from the settings and leaves out members at their default, so fresh settings
// become an empty object. The legacy members are not written. It fails only on a game folder that
// isn't absolute or isn't valid UTF-8; the other rules are checked when save_locked() reads the
// text back.
std::expected<Value, SettingsError> document(const Settings& s) {
    json::Object top;
    auto add = [&](std::string name, Value v) { top.push_back({std::move(name), std::move(v)}); };

    if (s.game) add("game", *s.game);
    if (!s.game_folders.empty()) {
        json::Object folders;
        for (const auto& [key, folder] : s.game_folders) {
            const std::string& text = folder.native();
            // save() takes settings from its caller as they are, so folders are checked here as
            // well as in remember_game_folder(). JSON text must be valid UTF-8, which a file
            // system path need not be.
            if (!text::valid_utf8(text) || !absolute_text(text)) return std::unexpected(SettingsError::invalid());
            folders.push_back({key, text});
        }
        add("gameFolders", std::move(folders));
    }
    // A key whose list of choices is empty is still written here, whereas links and addonOverrides
    // drop such a key.
    if (!s.addons.empty()) {
        json::Object addons;
        for (const auto& [key, choices] : s.addons) {
            json::Object entry;
            for (const auto& c : choices) entry.push_back({c.name, c.wanted});
            addons.push_back({key, std::move(entry)});
        }
        add("addons", std::move(addons));
    }
    json::Object links;
    for (const auto& [key, list] : s.links) {
        // Removing a game's last link leaves its key with an empty list in memory; skipping it
        // here keeps such keys out of the file.
        if (list.empty()) continue;
        json::Object entry;
        for (const auto& link : list) {
            json::Object l;
            l.push_back({"project", link.project});
            if (link.kept_over) l.push_back({"keptOver", *link.kept_over});
            entry.push_back({link.folder, std::move(l)});
        }
        links.push_back({key, std::move(entry)});
    }
    if (!links.empty()) add("links", std::move(links));
    if (s.beta) add("beta", true);
    if (s.auto_update) add("autoUpdate", true);
    if (s.app_auto_update) add("appAutoUpdate", true);
    if (s.on_close) add("onClose", *s.on_close == OnClose::Keep ? "keep" : "quit");
    if (s.addon_updates) add("addonUpdates", managers::id_of(*s.addon_updates));
    if (s.addon_updates_asked) add("addonUpdatesAsked", true);
    json::Object overrides;
    for (const auto& [key, picks] : s.addon_overrides) {
        if (picks.empty()) continue;
        json::Object entry;
        for (const auto& p : picks) entry.push_back({p.name, manager_text(p.manager)});
        overrides.push_back({key, std::move(entry)});
    }
    if (!overrides.empty()) add("addonOverrides", std::move(overrides));
    if (!s.hidden_games.empty()) add("hiddenGames", game_list(s.hidden_games));
    // Written even when the list is empty, since [] and an absent member mean different things to
    // the readers.
    if (s.seen_games) add("seenGames", game_list(*s.seen_games));
    if (s.played_games) add("playedGames", game_list(*s.played_games));
    if (s.started_version) add("startedVersion", *s.started_version);
    if (s.updating_since) add("updatingSince", *s.updating_since);
    if (!s.open.empty()) {
        json::Object open;
        for (const auto& [name, is_open] : s.open) open.push_back({name, is_open});
        add("open", std::move(open));
    }
    return Value(std::move(top));
}

// The readings a command's readers share on this thread (see Snapshot), one per data folder:
// taken at the first read inside the outermost Snapshot, dropped when it ends and after every save.
struct Shared {
    // Counts the Snapshots now open on this thread, so that nested ones share the outermost one's
    // readings.
    unsigned depth = 0;
    std::vector<std::pair<fs::path, Settings>> held;
};
// One per thread, so no lock is needed. It also means that a save on another thread doesn't drop
// what this one holds; a Snapshot goes on showing its earlier reading.
thread_local Shared shared;

// Leaves `depth` alone: inside a Snapshot that is still open, the next reader loads the file again
// and shares that.
void drop_shared() noexcept { shared.held.clear(); }

// Caller holds the settings lock; `before` is what the caller read under it.
Result save_locked(const fs::path& data_folder, const Settings& settings, const OnDisk& before) {
    VESKARN_TRY(value, document(settings));
    const std::string text = json::canonical(*value);
    // Never write what the reader would turn into the defaults (too large, more than 200 entries,
    // a repeated name, a value out of range): that would lose every setting at the next read.
    if (!read_text(text)) return std::unexpected(SettingsError::invalid());
    // Up to here nothing on disk has been touched, so invalid settings or an unread file leave
    // everything as it was.
    if (before.state == OnDisk::State::Io) return std::unexpected(SettingsError::io(before.error));

    // Creates the data folder if it isn't there, which is the case at the first save.
    auto dir = fsx::Dir::open_making(data_folder);
    if (!dir) return std::unexpected(SettingsError::io(dir.error().code));

    // A file the reader could not read still holds what the user had: keep it aside rather than
    // replace it. The first kept copy is never replaced by a later one.
    bool kept = false;
    if (before.state == OnDisk::State::Rejected) {
        // Replace::Refused protects a copy kept earlier: the rename then fails with EEXIST, `kept`
        // stays false and the save below goes over the rejected file. Any other failure stops the
        // save before the file is lost.
        auto aside = dir->rename(file_name, *dir, rejected_name, fsx::Replace::Refused);
        if (!aside && aside.error().code != EEXIST) return std::unexpected(SettingsError::io(aside.error().code));
        kept = static_cast<bool>(aside);
    }
    // Whatever happens below, what this thread read before is no longer known to be the file.
    drop_shared();
    // If the save fails after a rename, settings.json is gone from its place, so the kept file is
    // moved back. The result of that move is ignored, and the caller gets the save's own error.
    if (auto saved = dir->save(file_name, text); !saved) {
        // Put the kept file back under its name rather than leave the user with defaults.
        if (kept) (void)dir->rename(rejected_name, *dir, file_name, fsx::Replace::Refused);
        return std::unexpected(SettingsError::io(saved.error().code));
    }
    return {};
}

// Caller holds the settings lock.
Result save_locked(const fs::path& data_folder, const Settings& settings) {
    return save_locked(data_folder, settings, read_folder_file(data_folder));
}

// The defaults come back for a file that is missing, rejected or couldn't be read, and the reason
// is lost. That suits readers; a change must use read_folder_file(), whose state save_locked()
// needs.
Settings load_file(const fs::path& data_folder) { return std::move(read_folder_file(data_folder).settings); }

// What settings.json holds for the readers: the shared reading inside a Snapshot, else the file.
template <class Read>
auto with_current(const fs::path& data_folder, Read read) {
    // Outside a Snapshot each call reads the file anew, so two calls in a row may see different
    // settings.
    if (shared.depth == 0) {
        const Settings s = load_file(data_folder);
        return read(s);
    }
    // Folders are matched by comparing paths, so two spellings of one folder get a reading each.
    auto it = std::find_if(shared.held.begin(), shared.held.end(),
                           [&](const auto& h) { return h.first == data_folder; });
    if (it == shared.held.end()) {
        // Defaults that stand for a failed read are shared in the same way until the Snapshot ends
        // or this thread saves.
        Settings s = load_file(data_folder);
        shared.held.emplace_back(data_folder, std::move(s));
        it = std::prev(shared.held.end());
    }
    // `read` gets a reference into the shared list and must return a copy. It must not start
    // another read of the settings either, since a new entry could move the list in memory.
    return read(std::as_const(it->second));
}

template <class Change>
Result update(const fs::path& data_folder, Change change) {
    // The mutex can't be taken twice by one thread, so `change` must not call save() or another
    // function that saves.
    std::lock_guard guard(settings_lock());
    // Read from disk and not from a Snapshot's shared reading, so the change is made to what the
    // file holds now. `before` goes on to save_locked(), which needs the state found under this
    // same lock.
    OnDisk before = read_folder_file(data_folder);
    Settings s = before.settings;
    change(s);
    return save_locked(data_folder, s, before);
}

// std::unique removes only equal neighbours, so the sort has to come first: b, a, b becomes a, b,
// b and then a, b.
std::vector<std::string> sorted_ids(std::vector<std::string> ids) {
    std::stable_sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

std::optional<OnClose> on_close_from_name(std::string_view name) {
    if (name == "keep") return OnClose::Keep;
    if (name == "quit") return OnClose::Quit;
    return std::nullopt;
}

// Allows 1 to 64 lower-case letters, digits and hyphens: "forever-beta" passes, "Forever" and an
// empty key don't. A key refused here would reject the whole file when read.
bool is_key(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Accepts one path component of 1 to 64 printable ASCII characters. "My AddOn" passes; "a/b", ".."
// and a name with an accented letter don't. Shutting out separators and the dot names keeps a
// stored name from pointing outside its folder.
bool is_folder_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast makes the range test the same whether char is signed or not.
        const auto b = static_cast<unsigned char>(c);
        return b >= 32 && b <= 126 && std::string_view("\"*/:<>?\\|").find(c) == std::string_view::npos;
    });
}

// The count belongs to the thread, so a Snapshot has to end on the thread that made it.
Snapshot::Snapshot() noexcept { ++shared.depth; }

Snapshot::~Snapshot() {
    // Only the end of the outermost Snapshot drops the readings; an inner one leaves them for the
    // rest of the command.
    if (--shared.depth == 0) drop_shared();
}

Settings load(const fs::path& data_folder) {
    return with_current(data_folder, [](const Settings& s) { return s; });
}

Result save(const fs::path& data_folder, const Settings& settings) {
    // The settings given replace the file as a whole. A caller that loaded them earlier would undo
    // changes saved since, so single changes belong in the remember functions, which load under
    // the lock.
    std::lock_guard guard(settings_lock());
    return save_locked(data_folder, settings);
}

// Moves the folder stored for "forever" to "forever-beta" when game::chosen() finds the beta in it
// and not the live game. In every other case it succeeds without writing, so it can be run again
// without harm.
Result move_beta_choice(const fs::path& data_folder) {
    std::lock_guard guard(settings_lock());
    const OnDisk before = read_folder_file(data_folder);
    Settings s = before.settings;
    const fs::path* folder = find_key(s.game_folders, "forever");
    if (!folder) return {};
    if (!game::chosen(*folder, game::FOREVER_BETA)) return {};
    if (game::chosen(*folder, game::FOREVER)) return {};
    // Copied first, because `folder` points into the table that the next line changes.
    fs::path moved = *folder;
    erase_key(s.game_folders, "forever");
    // A folder already stored for the beta is replaced by the moved one.
    erase_key(s.game_folders, "forever-beta");
    s.game_folders.emplace_back("forever-beta", std::move(moved));
    sort_by_key(s.game_folders);
    // The selection follows the folder if it was "forever" or not set; another chosen game stays
    // chosen.
    if (!s.game || *s.game == "forever") s.game = "forever-beta";
    return save_locked(data_folder, s, before);
}

// Tells whether the application is starting again shortly after an update was marked. The mark is
// cleared as it is read, so once that save has landed a second call gives false.
bool reopened_by_update(const fs::path& data_folder, std::int64_t now) {
    std::lock_guard guard(settings_lock());
    const OnDisk before = read_folder_file(data_folder);
    Settings s = before.settings;
    if (!s.updating_since) return false;
    const std::int64_t since = *s.updating_since;
    s.updating_since.reset();
    (void)save_locked(data_folder, s, before);
    // Unsigned arithmetic has no overflow trap and handles a clock that went back. From 1'000'000
    // to 1'300'000 gives 300'000, within the ten minutes; from 1'000'000 to 999'000 wraps to a
    // huge number and gives false.
    const std::uint64_t elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since);
    return elapsed <= 600'000;
}

// ---- Readers ---------------------------------------------------------------------------------

const game::Game* selected_game(const fs::path& data_folder) {
    return with_current(data_folder, [](const Settings& s) { return s.game ? game::by_id(*s.game) : nullptr; });
}

std::optional<fs::path> game_folder(const fs::path& data_folder, std::string_view id) {
    return with_current(data_folder, [&](const Settings& s) {
        const fs::path* folder = find_key(s.game_folders, id);
        // Copied, because outside a Snapshot the settings it points into end with this call.
        return folder ? std::optional<fs::path>(*folder) : std::nullopt;
    });
}

bool hidden(const fs::path& data_folder, const game::Game& game) {
    return with_current(data_folder, [&](const Settings& s) {
        return std::find(s.hidden_games.begin(), s.hidden_games.end(), game.id) != s.hidden_games.end();
    });
}

namespace {
// One member of the settings, copied out.
template <auto Member>
auto member_of(const fs::path& data_folder) {
    // `auto` as the return type makes this a copy, so nothing refers to settings that are about to
    // go.
    return with_current(data_folder, [](const Settings& s) { return s.*Member; });
}

template <class V>
V entry_of(const fs::path& data_folder, PerGame<V> Settings::*table, std::string_view key) {
    return with_current(data_folder, [&](const Settings& s) {
        const V* found = find_key(s.*table, key);
        // An absent key gives an empty value, so callers can't tell it from a key stored with an
        // empty list.
        return found ? *found : V{};
    });
}
}  // namespace

std::optional<std::vector<std::string>> seen_games(const fs::path& data_folder) {
    return member_of<&Settings::seen_games>(data_folder);
}
std::optional<std::vector<std::string>> played_games(const fs::path& data_folder) {
    return member_of<&Settings::played_games>(data_folder);
}

std::vector<pack::Link> curseforge_links(const fs::path& data_folder, const game::Game& game) {
    // Links are filed under game_key, whereas folders and overrides use the game's id. Reading and
    // remember_link() must agree on this, or saved links would not be found again.
    return entry_of(data_folder, &Settings::links, game.game_key);
}

std::vector<Choice> addon_choices(const fs::path& data_folder, std::string_view key) {
    return entry_of(data_folder, &Settings::addons, key);
}

std::vector<Pick> addon_picks(const fs::path& data_folder, std::string_view key) {
    return entry_of(data_folder, &Settings::addon_overrides, key);
}

std::optional<managers::Manager> addon_updates(const fs::path& data_folder) {
    return member_of<&Settings::addon_updates>(data_folder);
}
bool updates_asked(const fs::path& data_folder) { return member_of<&Settings::addon_updates_asked>(data_folder); }
bool beta(const fs::path& data_folder) { return member_of<&Settings::beta>(data_folder); }
bool auto_update(const fs::path& data_folder) { return member_of<&Settings::auto_update>(data_folder); }
bool app_auto_update(const fs::path& data_folder) { return member_of<&Settings::app_auto_update>(data_folder); }
std::optional<OnClose> on_close(const fs::path& data_folder) { return member_of<&Settings::on_close>(data_folder); }
std::optional<std::string> started(const fs::path& data_folder) {
    return member_of<&Settings::started_version>(data_folder);
}
std::vector<std::pair<std::string, bool>> open_sections(const fs::path& data_folder) {
    return member_of<&Settings::open>(data_folder);
}

// ---- Choice lists ----------------------------------------------------------------------------

std::pair<bool, bool> choice(const std::vector<Choice>& choices, std::string_view name) {
    // The second value is true when there is a list but it doesn't name the AddOn. An empty list
    // gives {true, false} for any name. With only A stored as false, A gives {false, false} and B
    // gives {true, true}.
    for (const auto& c : choices)
        if (c.name == name) return {c.wanted, false};
    return {true, !choices.empty()};
}

// Returns the list with one choice set and with every AddOn in `addons` written down. From an
// empty list, AddOns A and B, and B set to false, it makes A true and B false. Listing A matters
// because choice() would otherwise report it as missing from a list that is no longer empty.
std::vector<Choice> with_choice(const std::vector<Choice>& choices, const std::vector<std::string>& addons,
                                std::string_view name, bool wanted) {
    std::vector<Choice> out = choices;
    auto listed = [&](std::string_view n) {
        return std::any_of(out.begin(), out.end(), [&](const Choice& c) { return c.name == n; });
    };
    for (const auto& addon : addons)
        if (!listed(addon)) out.push_back({addon, true});
    bool found = false;
    // Goes through the whole list, so every entry with that name gets the new value.
    for (auto& c : out) {
        if (c.name == name) {
            c.wanted = wanted;
            found = true;
        }
    }
    // The name needn't be among `addons`; it is then added as well.
    if (!found) out.push_back({std::string(name), wanted});
    std::stable_sort(out.begin(), out.end(),
                     [](const Choice& a, const Choice& b) { return std::tie(a.name, a.wanted) < std::tie(b.name, b.wanted); });
    return out;
}

// ---- Updates ---------------------------------------------------------------------------------

Result remember_game(const fs::path& data_folder, const game::Game& game) {
    return update(data_folder, [&](Settings& s) { s.game = std::string(game.id); });
}

Result remember_game_folder(const fs::path& data_folder, const game::Game& game, const fs::path& folder) {
    // Refused before anything is loaded; document() would refuse the same folder later.
    if (!text::valid_utf8(folder.native()) || !absolute_text(folder.native()))
        return std::unexpected(SettingsError::invalid());
    return update(data_folder, [&](Settings& s) {
        erase_key(s.game_folders, game.id);
        s.game_folders.emplace_back(std::string(game.id), folder);
        sort_by_key(s.game_folders);
    });
}

namespace {
// Hiding also forgets the game's folder and, if it was the chosen one, the choice. Showing it
// again only takes it off the list, so its folder has to be set anew.
void set_hidden(Settings& s, const game::Game& game, bool hide) {
    // Removed first in both cases, so hiding a game twice doesn't list it twice.
    std::erase(s.hidden_games, game.id);
    if (!hide) return;
    s.hidden_games.emplace_back(game.id);
    std::stable_sort(s.hidden_games.begin(), s.hidden_games.end());
    erase_key(s.game_folders, game.id);
    if (s.game == game.id) s.game.reset();
}
}  // namespace

Result remember_hidden(const fs::path& data_folder, const game::Game& game, bool hide) {
    return update(data_folder, [&](Settings& s) { set_hidden(s, game, hide); });
}

Result remember_removed(const fs::path& data_folder, const game::Game& game, const game::Game& next) {
    return update(data_folder, [&](Settings& s) {
        // This clears the choice when the removed game was the chosen one, so `next` is set after
        // it. Both changes land in one save, and the file never holds the removal without the new
        // choice.
        set_hidden(s, game, true);
        s.game = std::string(next.id);
    });
}

Result remember_seen(const fs::path& data_folder, const std::vector<const game::Game*>& games) {
    std::vector<std::string> ids;
    for (const auto* g : games) ids.emplace_back(g->id);
    // Replaces the earlier list, unlike remember_played(), which adds to it. Moving `ids` out is
    // fine because update() calls the change once.
    return update(data_folder, [&](Settings& s) { s.seen_games = sorted_ids(std::move(ids)); });
}

Result remember_played(const fs::path& data_folder, const std::vector<const game::Game*>& games) {
    return update(data_folder, [&](Settings& s) {
        // Starts from the games already stored, so a game once played stays listed even when
        // `games` no longer has it.
        std::vector<std::string> ids = s.played_games.value_or(std::vector<std::string>{});
        for (const auto* g : games) ids.emplace_back(g->id);
        s.played_games = sorted_ids(std::move(ids));
    });
}

// Sets the link of one folder, or removes it when `link` is empty. The game's other links stay as
// they are.
Result remember_link(const fs::path& data_folder, const game::Game& game, std::string_view folder,
                     const std::optional<pack::Link>& link) {
    if (!is_folder_name(folder)) return std::unexpected(SettingsError::invalid());
    // The folder inside the link becomes its name in the file, so it must be the one asked for.
    // Project 0 would be rejected by read_project() at the next load.
    if (link && (link->folder != folder || link->project == 0)) return std::unexpected(SettingsError::invalid());
    return update(data_folder, [&](Settings& s) {
        const std::string key(game.game_key);
        const auto* current = find_key(s.links, key);
        // Copied before erase_key() below, since `current` points into the table.
        std::vector<pack::Link> links = current ? *current : std::vector<pack::Link>{};
        std::erase_if(links, [&](const pack::Link& l) { return l.folder == folder; });
        if (link) links.push_back(*link);
        std::stable_sort(links.begin(), links.end(),
                         [](const pack::Link& a, const pack::Link& b) { return a.folder < b.folder; });
        erase_key(s.links, key);
        s.links.emplace_back(key, std::move(links));
        sort_by_key(s.links);
    });
}

// Stores who updates AddOns in general and, for this game, the AddOns that differ. `chosen`
// applies to every game, while only this game's picks are replaced.
Result remember_updaters(const fs::path& data_folder, const game::Game& game, std::optional<managers::Manager> chosen,
                         const std::vector<Pick>& picks) {
    if (picks.size() > max_entries) return std::unexpected(SettingsError::invalid());
    for (const auto& p : picks)
        if (!is_folder_name(p.name)) return std::unexpected(SettingsError::invalid());
    std::vector<Pick> kept;
    for (const auto& p : picks)
        if (p.manager != chosen) kept.push_back(p);
    std::stable_sort(kept.begin(), kept.end(), [](const Pick& a, const Pick& b) { return a.name < b.name; });
    // The stable sort keeps picks of one name in the order given, so the first of them survives.
    // Repeated names must go, because the read-back in save_locked() would refuse them.
    kept.erase(std::unique(kept.begin(), kept.end(), [](const Pick& a, const Pick& b) { return a.name == b.name; }),
               kept.end());
    return update(data_folder, [&](Settings& s) {
        s.addon_updates = chosen;
        s.addon_updates_asked = true;
        erase_key(s.addon_overrides, game.id);
        s.addon_overrides.emplace_back(std::string(game.id), std::move(kept));
        sort_by_key(s.addon_overrides);
    });
}

Result remember_addon_choices(const fs::path& data_folder, std::string_view key, const std::vector<Choice>& choices) {
    // Checked before the lock is taken. A name given twice isn't filtered here; the save then
    // fails and the file stays as it was.
    if (!is_key(key) || choices.size() > max_entries) return std::unexpected(SettingsError::invalid());
    for (const auto& c : choices)
        if (!is_folder_name(c.name)) return std::unexpected(SettingsError::invalid());
    return update(data_folder, [&](Settings& s) {
        erase_key(s.addons, key);
        s.addons.emplace_back(std::string(key), choices);
        sort_by_key(s.addons);
    });
}

Result remember_section(const fs::path& data_folder, std::string_view name, bool open) {
    // Another name would be refused by read_open() and make the whole file unreadable.
    if (name != section_name) return std::unexpected(SettingsError::invalid());
    return update(data_folder, [&](Settings& s) {
        std::erase_if(s.open, [&](const auto& e) { return e.first == name; });
        s.open.emplace_back(std::string(name), open);
        std::stable_sort(s.open.begin(), s.open.end());
    });
}

Result remember_beta(const fs::path& data_folder, bool value) {
    // Storing false takes the member out of the file, which read_flag() reads as false again.
    return update(data_folder, [&](Settings& s) { s.beta = value; });
}

Result remember_auto_update(const fs::path& data_folder, bool value) {
    return update(data_folder, [&](Settings& s) { s.auto_update = value; });
}

Result remember_app_auto_update(const fs::path& data_folder, bool value) {
    return update(data_folder, [&](Settings& s) { s.app_auto_update = value; });
}

Result remember_on_close(const fs::path& data_folder, OnClose value) {
    return update(data_folder, [&](Settings& s) { s.on_close = value; });
}

Result remember_updates_asked(const fs::path& data_folder) {
    // Marks the question as asked without making a choice; remember_updaters() sets both.
    return update(data_folder, [](Settings& s) { s.addon_updates_asked = true; });
}

Result remember_started(const fs::path& data_folder, std::string_view version) {
    // The reader applies the same test to startedVersion, so a version that fails it must not
    // reach the file.
    if (!pack::is_version(version)) return std::unexpected(SettingsError::invalid());
    return update(data_folder, [&](Settings& s) { s.started_version = std::string(version); });
}

Result remember_updating(const fs::path& data_folder, std::optional<std::int64_t> since) {
    // An empty `since` removes the mark, after which reopened_by_update() gives false.
    return update(data_folder, [&](Settings& s) { s.updating_since = since; });
}

}  // namespace veskarn_core::settings
