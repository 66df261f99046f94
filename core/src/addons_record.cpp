// The installed record: what the program installed in a game's AddOns folder, kept as canonical
// JSON in .veskarn-ui/installed.json and replaced whole on every change.

#include "addons.hpp"
#include "file_stamp.hpp"
#include "fsx.hpp"
#include "pack.hpp"
#include "text.hpp"
#include "try.hpp"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace veskarn_core::addons {

namespace {

constexpr std::string_view record_path = ".veskarn-ui/installed.json";
constexpr std::string_view record_name = "installed.json";

std::optional<std::uint64_t> non_negative(const json::Value* v) {
    if (!v) return std::nullopt;
    auto n = v->as_safe_integer();
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

std::optional<std::int64_t> integer(const json::Value* v) {
    if (!v) return std::nullopt;
    return v->as_safe_integer();
}

std::optional<std::string> string_of(const json::Value* v) {
    if (!v) return std::nullopt;
    auto s = v->as_str();
    if (!s) return std::nullopt;
    return std::string(*s);
}

std::optional<FileEntry> file_from(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto path = string_of(v.get("path"));
    auto size = non_negative(v.get("size"));
    auto sha = string_of(v.get("sha256"));
    auto modified = integer(v.get("modified"));
    if (!path || !size || !sha || !modified) return std::nullopt;
    return FileEntry{std::move(*path), *size, std::move(*sha), *modified};
}

// What is under the record's name.
enum class OnDisk { Missing, Readable, Rejected };

struct Read {
    OnDisk state = OnDisk::Missing;
    std::vector<Owned> owned;
};

std::optional<std::vector<Owned>> parse_record(std::string_view text) {
    if (!text::valid_utf8(text)) return std::nullopt;
    auto value = json::parse_with(text, record_max_bytes, record_max_depth);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* marker = value->get("installed");
    if (!marker || marker->as_safe_integer() != 1) return std::nullopt;
    const json::Value* list = value->get("addons");
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<Owned> out;
    out.reserve(list->as_array()->size());
    for (const json::Value& element : *list->as_array()) {
        auto owned = owned_from(element);
        if (!owned) return std::nullopt;
        out.push_back(std::move(*owned));
    }
    return out;
}

// The records read before, by game folder, with the stamp of the file each was parsed from: the
// install screen reads the record every few seconds and it changes only when an install or
// uninstall replaces it (a new file, so a new stamp).
class KeptRecords {
public:
    std::shared_ptr<const std::vector<Owned>> find(const std::string& game, const FileStamp& stamp) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(game);
        if (it == entries_.end() || !(it->second.first == stamp)) return nullptr;
        return it->second.second;
    }
    void keep(const std::string& game, const FileStamp& stamp, std::shared_ptr<const std::vector<Owned>> owned) {
        std::lock_guard lock(mutex_);
        if (!stamp.settled()) {
            entries_.erase(game);
            return;
        }
        if (entries_.size() >= 16 && !entries_.contains(game)) entries_.clear();
        entries_[game] = {stamp, std::move(owned)};
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::pair<FileStamp, std::shared_ptr<const std::vector<Owned>>>> entries_;
};

KeptRecords& kept_records() {
    static KeptRecords k;
    return k;
}

// The work folder is never entered through a link, nor when it is not this user's alone, nor the
// record read through a link or when it is not this user's alone (judged on the descriptor it is
// read from): anyone may have written that one. It is read as none, and set aside unread when
// the calling thread holds the game folder's lock; a reader without it leaves it to the holder.
Read read_record(const fs::path& game) {
    auto root = fsx::Dir::open(game);
    if (!root) return {OnDisk::Missing, {}};
    auto work = install::work_dir(*root, nullptr, false);
    if (!work) return {work.error().code == ENOENT ? OnDisk::Missing : OnDisk::Rejected, {}};
    // Kept only when read as this user's alone: unchanged since (the stamp holds the change time,
    // which a new owner or mode changes too), it still is.
    if (auto st = work->stat(record_name); st && S_ISREG(st->st_mode))
        if (auto kept = kept_records().find(game.native(), FileStamp::of(*st))) return {OnDisk::Readable, *kept};
    auto fd = work->open_own(record_name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fsx::is_not_own(fd.error()) && install::held_here(*work)) (void)work->set_aside(record_name);
        return {fd.error().code == ENOENT ? OnDisk::Missing : OnDisk::Rejected, {}};
    }
    std::optional<FileStamp> read_from;
    auto text = fsx::read_fd(fd->get(), record_max_bytes, [&](const struct stat& opened) {
        read_from = FileStamp::of(opened);
        return true;
    });
    if (!text) return {OnDisk::Rejected, {}};
    auto owned = parse_record(*text);
    if (!owned) return {OnDisk::Rejected, {}};
    if (read_from) kept_records().keep(game.native(), *read_from, std::make_shared<const std::vector<Owned>>(*owned));
    return {OnDisk::Readable, std::move(*owned)};
}

}  // namespace

bool shown_version(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size();) {
        const text::Decoded d = text::decode(text, i);
        if (!d.ok) return false;
        if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return false;
        ++characters;
        i += d.length;
    }
    if (characters < 1 || characters > 100) return false;
    return text::trim(text).size() == text.size();
}

std::optional<Owned> owned_from(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    Owned o;
    const json::Value* folders = value.get("folders");
    if (!folders || !folders->is_array()) return std::nullopt;
    for (const json::Value& f : *folders->as_array()) {
        auto name = f.as_str();
        if (!name || !pack::is_folder_name(*name)) return std::nullopt;
        o.folders.emplace_back(*name);
    }
    const json::Value* files = value.get("files");
    if (!files || !files->is_array()) return std::nullopt;
    for (const json::Value& f : *files->as_array()) {
        auto entry = file_from(f);
        if (!entry) return std::nullopt;
        o.files.push_back(std::move(*entry));
    }
    if (auto version = string_of(value.get("version")); version && shown_version(*version))
        o.version = std::move(*version);
    auto project = non_negative(value.get("project"));
    auto file = non_negative(value.get("file"));
    auto size = non_negative(value.get("size"));
    if (!project || !file || !size) return std::nullopt;
    auto sha = string_of(value.get("sha256"));
    if (!sha) return std::nullopt;
    o.project = *project;
    o.file = *file;
    o.size = *size;
    o.sha256 = std::move(*sha);
    return o;
}

json::Value record_value(std::span<const Owned> owned) {
    json::Array list;
    list.reserve(owned.size());
    for (const Owned& o : owned) {
        json::Array folders(o.folders.begin(), o.folders.end());
        json::Array files;
        files.reserve(o.files.size());
        for (const FileEntry& f : o.files)
            files.emplace_back(json::Object{{"path", f.path}, {"size", f.size}, {"sha256", f.sha256},
                                            {"modified", f.modified}});
        json::Object entry{{"project", o.project}, {"file", o.file},           {"sha256", o.sha256},
                           {"size", o.size},       {"folders", std::move(folders)}, {"files", std::move(files)}};
        if (o.version) entry.push_back({"version", *o.version});
        list.emplace_back(std::move(entry));
    }
    return json::Object{{"installed", 1}, {"addons", std::move(list)}};
}

std::vector<Owned> record(const fs::path& game) { return std::move(read_record(game).owned); }

std::expected<void, install::InstallError> write_record(const fs::path& game, std::span<const Owned> owned,
                                                        const paths::PathPolicy& policy) {
    for (const std::string& name : {std::string(record_path), std::string(record_path) + ".part"})
        if (auto checked = paths::check(name, policy); !checked)
            return std::unexpected(install::InstallError::from_path(checked.error()));
    VESKARN_TRY(root, install::open_root(game));
    // Made by the install transaction, never here: its staging and backups live in it too.
    VESKARN_TRY(work, install::under(*root, ".veskarn-ui", policy, false));

    // A record that cannot be read still lists what the user's installs put in place: keep it
    // aside rather than replace it with a list that no longer knows those add-ons, and never over
    // one kept aside before.
    if (read_record(game).state == OnDisk::Rejected)
        if (auto kept = work->set_aside(record_name); !kept && kept.error().code != ENOENT)
            return std::unexpected(install::from_fsx(kept.error()));
    // Written beside, flushed to the disk, then renamed over: the record is the only account of
    // what we installed.
    if (auto saved = work->save(record_name, json::canonical(record_value(owned)), install::private_file_mode); !saved)
        return std::unexpected(install::from_fsx(saved.error()));
    return {};
}

}  // namespace veskarn_core::addons
