#include "wow_settings.hpp"
#include "fsx.hpp"
#include "paths.hpp"
#include "text.hpp"

#include "json.hpp"
#include "try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace veskarn_core::wow_settings {
namespace {

namespace fs = std::filesystem;
using install::InstallError;

// The record of a copy in its backup slot.
constexpr std::string_view record_name = "copy.json";

bool equal_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The names in an open folder (without "." and ".."); nothing when it cannot be listed.
std::optional<std::vector<std::string>> list(const fsx::Dir& folder) {
    auto names = folder.list();
    if (!names) return std::nullopt;
    return std::move(*names);
}

// The entry of that name in the folder when it is a folder itself (no link, not refused).
bool is_folder(const fsx::Dir& dir, std::string_view name, const paths::PathPolicy& policy) {
    auto st = dir.stat(name);
    return st && S_ISDIR(st->st_mode) && !policy.refuses_on_disk(*st);
}

// A regular file, not a link, not refused on disk, of 1 to 1 MiB.
bool usable_stat(const struct stat& st, const paths::PathPolicy& policy) {
    return S_ISREG(st.st_mode) && !policy.refuses_on_disk(st) && st.st_size >= 1 &&
           static_cast<std::uint64_t>(st.st_size) <= max_settings_file;
}

bool usable(const fsx::Dir& dir, std::string_view name, const paths::PathPolicy& policy) {
    auto st = dir.stat(name);
    return st && usable_stat(*st, policy);
}

// A usable settings file read whole, or nothing.
std::optional<std::string> read_usable(const fsx::Dir& dir, std::string_view name, const paths::PathPolicy& policy) {
    auto bytes = dir.read(name, max_settings_file, [&](const struct stat& st) { return usable_stat(st, policy); });
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::move(*bytes);
}

// The folder that holds the file at the relative path under the root, walked without links,
// and the file's name; nothing when a folder on the way is missing.
std::expected<std::optional<fsx::Place>, InstallError> file_place(const fsx::Dir& root, std::string_view relative,
                                                                  const paths::PathPolicy& policy) {
    auto rel = paths::check(relative, policy);
    if (!rel) return std::unexpected(InstallError::from_path(rel.error()));
    const std::size_t slash = relative.rfind('/');
    // Every settings file lies in a folder below the root.
    if (slash == std::string_view::npos) return std::unexpected(install::io(std::make_error_code(std::errc::invalid_argument)));
    auto dir = install::under(root, relative.substr(0, slash), policy, false);
    if (!dir) {
        const auto& e = dir.error();
        if (e.kind == InstallError::Kind::Io && e.failure.code == ENOENT) return std::optional<fsx::Place>();
        return std::unexpected(e);
    }
    return std::optional<fsx::Place>(fsx::Place{std::move(*dir), std::string(relative.substr(slash + 1))});
}

// A replacement that failed, and whether its rename may have happened: from that moment the file
// may hold the new bytes, and it counts as replaced, whatever step failed after.
struct NotReplaced {
    InstallError error;
    bool renamed = false;
};

std::unexpected<NotReplaced> not_replaced(InstallError error, bool renamed = false) {
    return std::unexpected(NotReplaced{std::move(error), renamed});
}

// Replaces a file of an open folder through "<name>.part", flushed to disk, a retried rename and
// a sync of the folder.
std::expected<void, NotReplaced> replace_in(const fsx::Dir& dir, std::string_view name, const fs::path& path,
                                            std::string_view bytes, const install::Ops& ops, mode_t mode = 0666) {
    // These are the user's own settings: the new contents must be on disk before the rename
    // makes them the file, or a crash could leave an empty file in its place.
    // Only a leftover part file of our own is replaced; anything else under that name is not ours.
    if (auto st = dir.stat(std::string(name) + ".part"); st && !S_ISREG(st->st_mode))
        return not_replaced(InstallError::from_path(paths::PathError::of(paths::PathErrorKind::NotFileOrFolder)));
    // The new contents allow no one a write the file they replace refused, whatever the mask.
    if (auto st = dir.stat(name); st && S_ISREG(st->st_mode)) mode &= st->st_mode & 07777;
    auto part = dir.write_part(name, bytes, mode);
    if (!part) return not_replaced(install::io(part.error().error_code()));
    const auto written = dir.stat(*part);
    fs::path part_path = path;
    part_path += ".part";
    auto renamed = install::rename_retrying(dir, *part, dir, name, part_path, path, fsx::Replace::Allowed, ops);
    if (!renamed) {
        // Only the part file still there, as it was written, shows that the rename did not happen.
        const auto left = dir.stat(*part);
        const bool there = written && left && left->st_dev == written->st_dev && left->st_ino == written->st_ino;
        if (there) (void)dir.unlink(*part);
        return not_replaced(install::io(renamed.error()), !there);
    }
    if (auto synced = dir.sync(); !synced) return not_replaced(install::io(synced.error().error_code()), true);
    return {};
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// The key of a setting line: SET <key> "<value>".
std::optional<std::string_view> setting_key(std::string_view line) {
    if (line.size() < 4 || line.substr(0, 4) != "SET ") return std::nullopt;
    std::string_view rest = line.substr(4);
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view value = rest.substr(space + 1);
    if (value.size() < 2 || value.front() != '"' || line.back() != '"') return std::nullopt;
    return rest.substr(0, space);
}

constexpr std::array<std::string_view, 56> graphics_names = {
    "farclip", "horizonStart", "horizonClip", "shadowMode", "shadowSoft", "shadowTextureSize",
    "shadowNumCascades", "shadowBlendCascades", "SSAO", "sunShafts", "refraction", "waterDetail",
    "rippleDetail", "weatherDensity", "particleDensity", "groundEffectDensity", "groundEffectDist",
    "groundEffectFade", "projectedTextures", "pbrLiquidDetail", "lodObjectCullSize", "lodObjectFadeScale",
    "lodObjectMinSize", "doodadLodScale", "terrainLodDist", "TerrainLodDiv", "wmoLodDist",
    "entityShadowFadeScale", "giQuality", "volumeFogLevel", "SkyCloudLOD", "reflectionMode", "spellClutter",
    "spellVisualDensityFilterSetting", "OutlineEngineMode", "useTargetFPS", "targetFPS", "useMaxFPS", "maxFPS",
    "useMaxFPSBk", "maxFPSBk", "vsync", "GxMaxFrameLatency", "GxWindowedResolution", "GxMaximize",
    "gxFullscreenResolution", "gxWindow", "Contrast", "Brightness", "Gamma", "renderScale", "MSAAQuality",
    "ffxAntiAliasingMode", "textureFilteringMode", "VoiceOutputVolume", "VoiceInputVolume",
};
constexpr std::array<std::string_view, 4> graphics_prefixes = {"graphics", "raidGraphics", "RAID", "Sound_"};

bool is_graphics_key(std::string_view key) {
    if (std::find(graphics_names.begin(), graphics_names.end(), key) != graphics_names.end()) return true;
    return std::any_of(graphics_prefixes.begin(), graphics_prefixes.end(),
                       [&](std::string_view p) { return key.starts_with(p); });
}

// A new backup slot, open, with the backups folder that holds it.
struct Slot {
    fsx::Dir backups;
    fsx::Dir dir;
    std::string name;
    fs::path path;
};

// Whether what fails the test of this user's own is set aside (only the holder of the game
// folder's lock does that: a copy and an undo) or only left unused (a view).
enum class Distrusted { SetAside, Unused };

// The work folder's backups folder, used only when it is this user's alone, judged on the folder
// opened; with `make`, made private when missing. One that fails the test is set aside unread, a
// fresh one made in its place when one is needed; or, for a view, not used. ENOENT when there is
// none to use.
fsx::Result<fsx::Dir> own_backups(const fsx::Dir& game_dir, const paths::PathPolicy& policy, bool make,
                                  Distrusted distrusted) {
    VESKARN_TRY(work, install::work_dir(game_dir, &policy, make));
    auto open = [&]() {
        return install::detail::made_durably(*work, install::backups_name, make, [&](bool making) -> fsx::Result<fsx::Dir> {
            if (making)
                if (auto made = work->mkdir(install::backups_name, install::private_folder_mode);
                    !made && made.error().code != EEXIST)
                    return std::unexpected(made.error());
            return work->own_dir(install::backups_name, &policy);
        });
    };
    auto backups = open();
    if (backups || !fsx::is_not_own(backups.error()) || distrusted == Distrusted::Unused) return backups;
    VESKARN_TRY(aside, work->set_aside(install::backups_name));
    VESKARN_TRY(synced, work->sync());
    if (!make) return std::unexpected(fsx::Error{"open", ENOENT});
    return open();
}

std::expected<Slot, InstallError> open_new_slot(const fsx::Dir& game_dir, const fs::path& game,
                                                const paths::PathPolicy& policy, std::int64_t now) {
    auto backups = own_backups(game_dir, policy, true, Distrusted::SetAside);
    if (!backups) return std::unexpected(install::from_fsx(backups.error()));
    VESKARN_TRY(name, install::make_slot(*backups, "settings-", now));
    auto dir = backups->own_dir(*name, &policy);
    if (!dir) return std::unexpected(install::from_fsx(dir.error()));
    fs::path path = install::backups(game) / *name;
    return Slot{std::move(*backups), std::move(*dir), std::move(*name), std::move(path)};
}

// The saved copy at the relative path inside the slot, read whole: every folder on the way and the
// file itself only when this user's alone, judged on what was opened, never through a link.
std::expected<std::string, InstallError> read_saved(const fsx::Dir& slot_dir, std::string_view relative,
                                                    const paths::PathPolicy& policy) {
    // Saved files are the target's earlier settings files; this bound only keeps a damaged slot
    // from filling memory.
    constexpr std::size_t saved_bound = 64ull * 1024 * 1024;
    auto rel = paths::check(relative, policy);
    if (!rel) return std::unexpected(InstallError::from_path(rel.error()));
    const auto names = rel->segments();
    const fsx::Dir* at = &slot_dir;
    fsx::Dir below;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        auto next = at->own_dir(names[i], &policy);
        if (!next) return std::unexpected(install::from_fsx(next.error()));
        below = std::move(*next);
        at = &below;
    }
    auto fd = at->open_own(names.back(), O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(install::from_fsx(fd.error()));
    auto bytes = fsx::read_fd(fd->get(), saved_bound,
                              [&](const struct stat& st) { return !policy.refuses_on_disk(st); });
    if (!bytes) return std::unexpected(install::io(std::error_code(bytes.error(), std::generic_category())));
    return std::move(*bytes);
}

// Puts the record's files back in the game folder from the open slot: each saved copy over the
// file, each file the copy made removed. The slot is the one reached from the game folder's work
// folder when it was checked, never a path opened again.
std::expected<void, InstallError> restore_from(const fsx::Dir& game_dir, const fs::path& game, const fsx::Dir& slot_dir,
                                               const Copied& record, const paths::PathPolicy& policy,
                                               const install::Ops& ops) {
    const auto missing = install::io(std::make_error_code(std::errc::no_such_file_or_directory));
    for (const auto& [relative, had] : record.files) {
        VESKARN_TRY(file, file_place(game_dir, relative, policy));
        if (had) {
            if (!*file) return std::unexpected(missing);
            VESKARN_TRY(bytes, read_saved(slot_dir, relative, policy));
            if (auto replaced = replace_in((*file)->dir, (*file)->name, game / relative, *bytes, ops); !replaced)
                return std::unexpected(std::move(replaced.error().error));
        } else if (*file) {
            auto st = (*file)->dir.stat((*file)->name);
            if (st && S_ISREG(st->st_mode) && !policy.refuses_on_disk(*st)) {
                if (auto gone = (*file)->dir.unlink((*file)->name); !gone)
                    return std::unexpected(install::io(gone.error().error_code()));
                // Gone on the disk too before the record says the copy is undone.
                if (auto synced = (*file)->dir.sync(); !synced)
                    return std::unexpected(install::io(synced.error().error_code()));
            }
        }
    }
    return {};
}

// The record of the copy, "copy.json" in the open slot, replaced as the settings files are, and
// this user's alone as everything in the work folder.
std::expected<void, NotReplaced> write_record_in(const fsx::Dir& slot_dir, const Copied& record, bool undone,
                                                  const install::Ops& ops) {
    json::Array parts;
    for (Part p : record.parts) parts.emplace_back(id_of(p));
    json::Array files;
    for (const auto& [path, had] : record.files) {
        json::Object file;
        file.push_back({"path", path});
        file.push_back({"had", had});
        files.emplace_back(std::move(file));
    }
    json::Object top;
    top.push_back({"from", record.from});
    top.push_back({"fromAccount", record.from_account});
    top.push_back({"account", record.account});
    top.push_back({"parts", std::move(parts)});
    top.push_back({"at", record.at});
    top.push_back({"files", std::move(files)});
    top.push_back({"undone", undone});
    const std::string text = json::canonical(json::Value(std::move(top)));
    return replace_in(slot_dir, record_name, record.slot / record_name, text, ops, install::private_file_mode);
}

// Restores the files already replaced (the first `done` of the record, each one whose rename may
// have happened) and removes the slot once every one is back; when putting them back fails, the
// slot stays for undo and the error says so.
CopyError roll_back(const fsx::Dir& game_dir, const fs::path& game, const Copied& record, std::size_t done,
                    CopyError failure, const Slot& slot, const paths::PathPolicy& policy, const install::Ops& ops) {
    Copied partial = record;
    partial.files.resize(done);
    if (auto restored = restore_from(game_dir, game, slot.dir, partial, policy, ops); !restored) {
        install::Failure f{install::Cause::unknown, 0};
        if (failure.kind == CopyError::Kind::Install && failure.install)
            f = {cause(*failure.install), failure.install->code()};
        return CopyError::from(InstallError::not_restored(f));
    }
    // The record goes first, through the slot already open: a slot that cannot be removed then
    // shows no copy that is not there.
    (void)slot.dir.unlink(record_name);
    (void)slot.backups.remove_all(slot.name);
    return failure;
}

// Saves a copy of one target file at the same relative path inside the slot, flushed to disk;
// every folder it opens or makes in the slot is kept in `folders`, to be synced before any
// original is replaced.
std::expected<void, InstallError> save_into_slot(const Slot& slot, std::string_view relative, const fsx::Place& file,
                                                 std::vector<fsx::Dir>& folders) {
    auto rel = paths::RelPath::parse(relative);
    if (!rel) return std::unexpected(InstallError::from_path(rel.error()));
    const auto segments = rel->segments();
    const fsx::Dir* at = &slot.dir;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto next = at->make_dir(segments[i], nullptr, install::private_folder_mode);
        if (!next) return std::unexpected(install::from_fsx(next.error()));
        folders.push_back(std::move(*next));
        at = &folders.back();
    }
    auto copied = file.dir.copy_file(file.name, *at, segments.back());
    if (!copied) return std::unexpected(install::io(copied.error().error_code()));
    // The copy keeps the file's permission bits but others' writes: a restore takes only what no
    // one else may write.
    auto saved = at->open_file(segments.back(), O_RDONLY | O_NONBLOCK);
    if (!saved) return std::unexpected(install::io(saved.error().error_code()));
    struct stat st {};
    if (::fstat(saved->get(), &st) != 0 || ::fchmod(saved->get(), st.st_mode & 07777 & ~mode_t{022}) != 0)
        return std::unexpected(install::io(std::error_code(errno, std::generic_category())));
    if (auto flushed = fsx::flush(saved->get()); !flushed)
        return std::unexpected(install::io(flushed.error().error_code()));
    return {};
}

}  // namespace

std::string_view id_of(Part part) {
    switch (part) {
        case Part::Keybinds: return "keybinds";
        case Part::Graphics: return "graphics";
        case Part::Options: return "options";
    }
    return "";
}

std::optional<Part> part_by_id(std::string_view id) {
    for (Part p : all_parts)
        if (id_of(p) == id) return p;
    return std::nullopt;
}

std::string file_of(Part part, std::string_view account) {
    switch (part) {
        case Part::Graphics: return "WTF/Config.wtf";
        case Part::Keybinds: return "WTF/Account/" + std::string(account) + "/bindings-cache.wtf";
        case Part::Options: return "WTF/Account/" + std::string(account) + "/config-cache.wtf";
    }
    return {};
}

std::string label(std::string_view account) {
    const std::size_t hash = account.rfind('#');
    if (hash != std::string_view::npos) {
        std::string_view digits = account.substr(hash + 1);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "Account #" + std::string(digits);
    }
    return std::string(account);
}

std::expected<fs::path, paths::PathError> target(const fs::path& game, std::string_view relative,
                                                 const paths::PathPolicy& policy) {
    VESKARN_TRY(rel, paths::check(relative, policy));
    return paths::confine(game, *rel, policy);
}

namespace {

std::uint64_t characters_in(const fsx::Dir& account, const paths::PathPolicy& policy) {
    auto realms = list(account);
    if (!realms) return 0;
    std::uint64_t count = 0;
    for (const auto& realm : *realms) {
        if (!is_folder(account, realm, policy) || equal_ascii_ci(realm, "SavedVariables")) continue;
        auto realm_dir = account.dir(realm, &policy);
        if (!realm_dir) continue;
        auto names = list(*realm_dir);
        if (!names) continue;
        for (const auto& name : *names)
            if (is_folder(*realm_dir, name, policy)) ++count;
    }
    return count;
}

std::vector<Account> accounts_in(const fsx::Dir& game_dir, const paths::PathPolicy& policy) {
    auto folder = install::under(game_dir, "WTF/Account", policy, false);
    if (!folder) return {};
    auto names = list(*folder);
    if (!names) return {};
    std::vector<Account> out;
    for (const auto& name : *names) {
        if (!is_folder(*folder, name, policy) || !text::valid_utf8(name) || equal_ascii_ci(name, "SavedVariables"))
            continue;
        auto account = folder->dir(name, &policy);
        if (!account) continue;
        out.push_back({name, characters_in(*account, policy), usable(*account, "bindings-cache.wtf", policy),
                       usable(*account, "config-cache.wtf", policy)});
    }
    std::stable_sort(out.begin(), out.end(), [](const Account& a, const Account& b) { return a.name < b.name; });
    return out;
}

}  // namespace

std::uint64_t characters(const fs::path& account_folder, const paths::PathPolicy& policy) {
    auto place = fsx::place(account_folder);
    if (!place) return 0;
    auto account = place->dir.dir(place->name, &policy);
    return account ? characters_in(*account, policy) : 0;
}

std::vector<Account> accounts(const fs::path& game, const paths::PathPolicy& policy) {
    auto game_dir = install::open_root(game);
    return game_dir ? accounts_in(*game_dir, policy) : std::vector<Account>();
}

bool has_config(const fs::path& game, const paths::PathPolicy& policy) {
    auto game_dir = install::open_root(game);
    if (!game_dir) return false;
    auto config = file_place(*game_dir, "WTF/Config.wtf", policy);
    return config && *config && usable((*config)->dir, (*config)->name, policy);
}

install::Cause cause(const InstallError& error) { return error.cause(); }

std::expected<void, InstallError> replace(const fs::path& path, std::string_view bytes, const install::Ops& ops) {
    auto place = fsx::place(path);
    if (!place) return std::unexpected(install::io(place.error().error_code()));
    if (auto replaced = replace_in(place->dir, place->name, path, bytes, ops); !replaced)
        return std::unexpected(std::move(replaced.error().error));
    return {};
}

std::string merge_graphics(std::string_view target_text, std::string_view source_text) {
    const std::string_view line_end = target_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const auto target_lines = split_lines(target_text);
    const auto source_lines = split_lines(source_text);

    // Source graphics in source order; a repeated key keeps its first position and its last line.
    std::vector<std::pair<std::string_view, std::string_view>> graphics;
    for (auto line : source_lines) {
        auto key = setting_key(line);
        if (!key || !is_graphics_key(*key)) continue;
        auto it = std::find_if(graphics.begin(), graphics.end(), [&](const auto& g) { return g.first == *key; });
        if (it != graphics.end()) it->second = line;
        else graphics.emplace_back(*key, line);
    }
    auto source_line_of = [&](std::string_view key) -> std::optional<std::string_view> {
        for (const auto& [k, line] : graphics)
            if (k == key) return line;
        return std::nullopt;
    };

    std::vector<std::string_view> output;
    std::vector<std::string_view> target_keys;
    for (auto line : target_lines) {
        auto key = setting_key(line);
        if (key) {
            target_keys.push_back(*key);
            if (auto replacement = source_line_of(*key)) {
                output.push_back(*replacement);
                continue;
            }
        }
        output.push_back(line);
    }
    for (const auto& [key, line] : graphics) {
        if (std::find(target_keys.begin(), target_keys.end(), key) != target_keys.end()) continue;
        output.push_back(line);
    }

    std::string result;
    for (auto line : output) {
        result += line;
        result += line_end;
    }
    return result;
}

std::expected<Copied, CopyError> copy(const CopyRequest& request, const GameClosed& game_closed,
                                      const paths::PathPolicy& policy, std::int64_t now, const install::Ops& ops) {
    // Reading: nothing is written until every source file has been read and checked.
    std::vector<Part> parts;
    for (Part p : all_parts)
        if (std::find(request.parts.begin(), request.parts.end(), p) != request.parts.end()) parts.push_back(p);
    if (parts.empty()) return std::unexpected(CopyError::of(CopyError::Kind::NothingChosen));

    const auto target_accounts = accounts(request.folder, policy);
    if (target_accounts.empty()) return std::unexpected(CopyError::of(CopyError::Kind::NoAccount));
    const auto source_accounts = accounts(request.from_folder, policy);
    auto has = [](const std::vector<Account>& list, std::string_view name) {
        return std::any_of(list.begin(), list.end(), [&](const Account& a) { return a.name == name; });
    };
    if (!has(source_accounts, request.from_account) || !has(target_accounts, request.account))
        return std::unexpected(CopyError::of(CopyError::Kind::AccountGone));

    auto game_dir = install::open_root(request.folder);
    if (!game_dir) return std::unexpected(CopyError::from(game_dir.error()));
    auto from_dir = install::open_root(request.from_folder);
    if (!from_dir) return std::unexpected(CopyError::from(from_dir.error()));
    const auto game_st = game_dir->stat();
    const auto from_st = from_dir->stat();
    const bool one_folder =
        game_st && from_st && game_st->st_dev == from_st->st_dev && game_st->st_ino == from_st->st_ino;

    // The usable file at the relative path under the root; nothing when it is not there.
    auto read_at = [&](const fsx::Dir& root, std::string_view relative) -> std::expected<std::optional<std::string>, CopyError> {
        auto place = file_place(root, relative, policy);
        if (!place) return std::unexpected(CopyError::from(place.error()));
        if (!*place) return std::optional<std::string>();
        return read_usable((*place)->dir, (*place)->name, policy);
    };

    std::vector<std::pair<std::string, std::string>> pairs;
    for (Part part : parts) {
        if (part == Part::Graphics) {
            if (one_folder) return std::unexpected(CopyError::not_there(Part::Graphics));
            VESKARN_TRY(source_text, read_at(*from_dir, "WTF/Config.wtf"));
            if (!*source_text) return std::unexpected(CopyError::not_there(Part::Graphics));
            VESKARN_TRY(target_text, read_at(*game_dir, "WTF/Config.wtf"));
            if (!*target_text) return std::unexpected(CopyError::not_there(Part::Graphics));
            pairs.emplace_back(file_of(part, request.account),
                               merge_graphics(text::lossy_utf8(**target_text), text::lossy_utf8(**source_text)));
        } else {
            VESKARN_TRY(bytes, read_at(*from_dir, file_of(part, request.from_account)));
            if (!*bytes) return std::unexpected(CopyError::not_there(part));
            pairs.emplace_back(file_of(part, request.account), std::move(**bytes));
        }
    }
    if (!game_closed()) return std::unexpected(CopyError::of(CopyError::Kind::GameOpen));

    // Backup: the target's current files go into a new slot with the record of the copy.
    auto slot = open_new_slot(*game_dir, request.folder, policy, now);
    if (!slot) return std::unexpected(CopyError::from(slot.error()));
    Copied record{request.from, request.from_account, request.account, parts, slot->path, {}, now};
    std::vector<fsx::Place> files;
    std::vector<fsx::Dir> slot_folders;
    for (const auto& [relative, contents] : pairs) {
        auto place = file_place(*game_dir, relative, policy);
        if (!place) return std::unexpected(CopyError::from(place.error()));
        if (!*place) return std::unexpected(CopyError::from(install::io(std::make_error_code(std::errc::no_such_file_or_directory))));
        auto st = (*place)->dir.stat((*place)->name);
        const bool had = st && S_ISREG(st->st_mode) && !policy.refuses_on_disk(*st);
        if (had) {
            if (auto saved = save_into_slot(*slot, relative, **place, slot_folders); !saved)
                return std::unexpected(CopyError::from(saved.error()));
        }
        record.files.emplace_back(relative, had);
        files.push_back(std::move(**place));
    }
    // The copies are only a backup once their folders are on disk too: a power loss after the
    // first original is replaced must find them whole.
    for (const fsx::Dir& folder : slot_folders)
        if (auto synced = folder.sync(); !synced)
            return std::unexpected(CopyError::from(install::io(synced.error().error_code())));
    for (const fsx::Dir* folder : {&slot->dir, &slot->backups})
        if (auto synced = folder->sync(); !synced)
            return std::unexpected(CopyError::from(install::io(synced.error().error_code())));
    if (auto written = write_record_in(slot->dir, record, false, ops); !written) {
        // Nothing is replaced: a record that may be in place would show a copy that was not made.
        if (written.error().renamed) (void)slot->dir.unlink(record_name);
        return std::unexpected(CopyError::from(std::move(written.error().error)));
    }

    // Writing, one file at a time; any failure puts back what was replaced, the file that failed
    // too once its rename may have happened.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!game_closed())
            return std::unexpected(roll_back(*game_dir, request.folder, record, i,
                                             CopyError::of(CopyError::Kind::GameOpen), *slot, policy, ops));
        const fs::path path = request.folder / pairs[i].first;
        if (auto replaced = replace_in(files[i].dir, files[i].name, path, pairs[i].second, ops); !replaced)
            return std::unexpected(roll_back(*game_dir, request.folder, record, i + (replaced.error().renamed ? 1 : 0),
                                             CopyError::from(std::move(replaced.error().error)), *slot, policy, ops));
    }

    // Only the two newest settings slots are kept, this copy's always among them, whatever its
    // name says of the clock: it holds what the player had a moment ago. What was set aside is
    // no slot.
    if (auto all = install::slot_names(slot->backups, "settings-", policy)) {
        std::erase_if(*all, [&](const std::string& name) { return name == slot->name || fsx::set_aside_already(name); });
        for (std::size_t i = 1; i < all->size(); ++i) (void)slot->backups.remove_all((*all)[i]);
    }
    return record;
}

// ---- Backups and undo ------------------------------------------------------------------------

std::expected<fs::path, InstallError> new_slot(const fs::path& game, const paths::PathPolicy& policy, std::int64_t now) {
    VESKARN_TRY(game_dir, install::open_root(game));
    VESKARN_TRY(slot, open_new_slot(*game_dir, game, policy, now));
    return slot->path;
}

namespace {

// The slot's record, a usable settings file read whole, only when it is this user's alone (else
// the error not_own): a record says what undo writes and removes in the game folder.
fsx::Result<std::string> record_text(const fsx::Dir& slot_dir, const paths::PathPolicy& policy) {
    VESKARN_TRY(fd, slot_dir.open_own(record_name, O_RDONLY | O_NONBLOCK));
    auto text = fsx::read_fd(fd->get(), max_settings_file, [&](const struct stat& st) { return usable_stat(st, policy); });
    if (!text) return std::unexpected(fsx::Error{"read", text.error()});
    return std::move(*text);
}

std::optional<Copied> read_record_among(const std::vector<Account>& game_accounts, const fsx::Result<std::string>& text,
                                        const fs::path& slot) {
    if (!text || text->empty() || !text::valid_utf8(*text)) return std::nullopt;
    auto value = json::parse_with(*text, json::kMaxBytes, json::kMaxDepth);
    if (!value || !value->is_object()) return std::nullopt;

    const json::Value* undone = value->get("undone");
    if (!undone || undone->as_bool() != false) return std::nullopt;
    const json::Value* account = value->get("account");
    if (!account || !account->is_string()) return std::nullopt;
    Copied record;
    record.account = std::string(*account->as_str());
    // The account names the files a restore may touch: it must be one account folder of this
    // game, never a path that reaches elsewhere.
    if (std::none_of(game_accounts.begin(), game_accounts.end(),
                     [&](const Account& a) { return a.name == record.account; }))
        return std::nullopt;

    const json::Value* parts = value->get("parts");
    if (!parts || !parts->is_array()) return std::nullopt;
    std::vector<std::string> allowed;
    for (const auto& p : *parts->as_array()) {
        auto id = p.as_str();
        auto part = id ? part_by_id(*id) : std::nullopt;
        if (!part) return std::nullopt;
        record.parts.push_back(*part);
        allowed.push_back(file_of(*part, record.account));
    }
    const json::Value* files = value->get("files");
    if (!files || !files->is_array()) return std::nullopt;
    for (const auto& f : *files->as_array()) {
        const json::Value* path = f.get("path");
        const json::Value* had = f.get("had");
        if (!path || !path->is_string() || !had || !had->is_bool()) return std::nullopt;
        std::string p(*path->as_str());
        if (std::find(allowed.begin(), allowed.end(), p) == allowed.end()) return std::nullopt;
        record.files.emplace_back(std::move(p), *had->as_bool());
    }
    const json::Value* from = value->get("from");
    const json::Value* from_account = value->get("fromAccount");
    if (!from || !from->is_string() || !from_account || !from_account->is_string()) return std::nullopt;
    record.from = std::string(*from->as_str());
    record.from_account = std::string(*from_account->as_str());
    const json::Value* at = value->get("at");
    auto when = at ? at->as_safe_integer() : std::nullopt;
    if (!when) return std::nullopt;
    record.at = *when;
    record.slot = slot;
    return record;
}

}  // namespace

std::optional<Copied> read_record(const fs::path& game, const fs::path& slot, const paths::PathPolicy& policy) {
    // Only a slot of the game folder's own backups, reached from its checked work folder.
    if (slot.parent_path() != install::backups(game)) return std::nullopt;
    auto game_dir = install::open_root(game);
    if (!game_dir) return std::nullopt;
    auto backups = own_backups(*game_dir, policy, false, Distrusted::Unused);
    if (!backups) return std::nullopt;
    auto slot_dir = backups->own_dir(slot.filename().native(), &policy);
    if (!slot_dir) return std::nullopt;
    return read_record_among(accounts_in(*game_dir, policy), record_text(*slot_dir, policy), slot);
}

namespace {

// The newest copy not undone, with its slot as the backups folder gave it.
struct Newest {
    Copied record;
    fsx::Dir slot;
};

// The slots and their records are used only when this user's alone; what is not is set aside
// unread, or, for a view, skipped.
std::optional<Newest> newest(const fsx::Dir& game_dir, const fs::path& game, const paths::PathPolicy& policy,
                             Distrusted distrusted) {
    auto backups = own_backups(game_dir, policy, false, distrusted);
    if (!backups) return std::nullopt;
    auto names = list(*backups);
    if (!names) return std::nullopt;
    const auto game_accounts = accounts_in(game_dir, policy);
    std::optional<Newest> best;
    bool set_aside = false;
    for (const auto& name : *names) {
        if (!text::lossy_utf8(name).starts_with("settings-") || fsx::set_aside_already(name)) continue;
        if (!is_folder(*backups, name, policy)) continue;
        auto slot_dir = backups->own_dir(name, &policy);
        if (!slot_dir) {
            if (fsx::is_not_own(slot_dir.error()) && distrusted == Distrusted::SetAside)
                set_aside = backups->set_aside(name).has_value() || set_aside;
            continue;
        }
        auto text = record_text(*slot_dir, policy);
        if (!text && fsx::is_not_own(text.error()) && distrusted == Distrusted::SetAside)
            if (slot_dir->set_aside(record_name)) (void)slot_dir->sync();
        auto record = read_record_among(game_accounts, text, install::backups(game) / name);
        if (!record) continue;
        if (!best || record->at > best->record.at ||
            (record->at == best->record.at && record->slot.compare(best->record.slot) > 0))
            best = Newest{std::move(*record), std::move(*slot_dir)};
    }
    if (set_aside) (void)backups->sync();
    return best;
}

}  // namespace

std::optional<Copied> last(const fs::path& game, const paths::PathPolicy& policy) {
    auto game_dir = install::open_root(game);
    if (!game_dir) return std::nullopt;
    auto found = newest(*game_dir, game, policy, Distrusted::Unused);
    if (!found) return std::nullopt;
    return std::move(found->record);
}

std::expected<Copied, CopyError> undo(const fs::path& game, const GameClosed& game_closed,
                                      const paths::PathPolicy& policy, const install::Ops& ops) {
    auto game_dir = install::open_root(game);
    if (!game_dir) return std::unexpected(CopyError::of(CopyError::Kind::NothingToUndo));
    auto found = newest(*game_dir, game, policy, Distrusted::SetAside);
    if (!found) return std::unexpected(CopyError::of(CopyError::Kind::NothingToUndo));
    if (!game_closed()) return std::unexpected(CopyError::of(CopyError::Kind::GameOpen));
    if (auto restored = restore_from(*game_dir, game, found->slot, found->record, policy, ops); !restored) {
        const auto& e = restored.error();
        return std::unexpected(CopyError::from(InstallError::not_restored({cause(e), e.code()})));
    }
    // Every file is back. A record whose rename may have happened may say undone already: the
    // undo is done, or a second one would take the copy before it back too.
    if (auto written = write_record_in(found->slot, found->record, true, ops); !written && !written.error().renamed)
        return std::unexpected(CopyError::from(std::move(written.error().error)));
    return std::move(found->record);
}

}  // namespace veskarn_core::wow_settings
