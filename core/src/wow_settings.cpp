#include "wow_settings.hpp"
#include "paths.hpp"
#include "text.hpp"

#include "json.hpp"

#include <dirent.h>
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

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool equal_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

using paths::Fd;

// The names in a folder (without "." and ".."); nothing when it cannot be listed.
std::optional<std::vector<std::string>> list(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool is_folder(const std::optional<struct stat>& st) { return st && S_ISDIR(st->st_mode); }

// A regular file, not a link, not refused on disk, of 1 to 1 MiB.
bool usable_stat(const struct stat& st, const paths::PathPolicy& policy) {
    return S_ISREG(st.st_mode) && !policy.refuses_on_disk(st) && st.st_size >= 1 &&
           static_cast<std::uint64_t>(st.st_size) <= max_settings_file;
}

bool usable(const fs::path& path, const paths::PathPolicy& policy) {
    auto st = install::real(path, policy);
    return st && usable_stat(*st, policy);
}

// Reads a file whole with a bound; with a policy, only a file that is usable under it.
std::expected<std::string, std::error_code> read_bounded(const fs::path& path, std::uint64_t bound,
                                                         const paths::PathPolicy* usable_under) {
    auto accept = [usable_under](const struct stat& st) { return !usable_under || usable_stat(st, *usable_under); };
    auto bytes = paths::read_bounded(path, static_cast<std::size_t>(bound), accept);
    if (!bytes) return std::unexpected(std::error_code(bytes.error(), std::generic_category()));
    return std::move(*bytes);
}

// A usable settings file read whole, or nothing.
std::optional<std::string> read_usable(const fs::path& path, const paths::PathPolicy& policy) {
    auto bytes = read_bounded(path, max_settings_file, &policy);
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::move(*bytes);
}

// UTF-8 with every ill-formed sequence (each maximal part of one) replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k, ++j) {
            if (j >= s.size()) {
                ok = false;
                break;
            }
            const auto c = static_cast<unsigned char>(s[j]);
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (c < min || c > max) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += replacement;
            i = j;
        }
    }
    return out;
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

// Restores the files already replaced (the first `done` of the record) and removes the slot;
// when putting them back fails, the slot stays for undo and the error says so.
CopyError roll_back(const fs::path& game, const Copied& record, std::size_t done, CopyError failure,
                    const paths::PathPolicy& policy, const install::Ops& ops) {
    Copied partial = record;
    partial.files.resize(done);
    if (auto restored = restore(game, partial, policy, ops); !restored) {
        install::Failure f{install::Cause::unknown, 0};
        if (failure.kind == CopyError::Kind::Install && failure.install)
            f = {cause(*failure.install), failure.install->code()};
        return CopyError::from(InstallError::not_restored(f));
    }
    std::error_code ec;
    fs::remove_all(record.slot, ec);
    return failure;
}

// Copies a file's contents and permission bits to a new file (replacing a leftover one).
std::expected<void, InstallError> save_copy(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(install::io(last_error()));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(install::io(last_error()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(install::io(std::make_error_code(std::errc::invalid_argument)));
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) return std::unexpected(install::io(last_error()));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(install::io(last_error()));
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return std::unexpected(install::io(last_error()));
            done += w;
        }
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(install::io(last_error()));
    if (::close(out.release()) != 0) return std::unexpected(install::io(last_error()));
    return {};
}

// Saves the bytes of one target file at the same relative path inside the slot.
std::expected<void, InstallError> save_into_slot(const fs::path& slot, std::string_view relative,
                                                 const fs::path& file) {
    const fs::path saved = slot / fs::path(std::string(relative));
    std::error_code ec;
    fs::create_directories(saved.parent_path(), ec);
    if (ec) return std::unexpected(install::io(ec));
    return save_copy(file, saved);
}

}  // namespace

std::string_view id_of(Part part) {
    switch (part) {
        case Part::keybinds: return "keybinds";
        case Part::graphics: return "graphics";
        case Part::options: return "options";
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
        case Part::graphics: return "WTF/Config.wtf";
        case Part::keybinds: return "WTF/Account/" + std::string(account) + "/bindings-cache.wtf";
        case Part::options: return "WTF/Account/" + std::string(account) + "/config-cache.wtf";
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
    auto rel = paths::check(relative, policy);
    if (!rel) return std::unexpected(rel.error());
    return paths::confine(game, *rel, policy);
}

std::uint64_t characters(const fs::path& account_folder, const paths::PathPolicy& policy) {
    auto realms = list(account_folder);
    if (!realms) return 0;
    std::uint64_t count = 0;
    for (const auto& realm : *realms) {
        const fs::path realm_path = account_folder / realm;
        if (!is_folder(install::real(realm_path, policy)) || equal_ascii_ci(realm, "SavedVariables")) continue;
        auto names = list(realm_path);
        if (!names) continue;
        for (const auto& name : *names)
            if (is_folder(install::real(realm_path / name, policy))) ++count;
    }
    return count;
}

std::vector<Account> accounts(const fs::path& game, const paths::PathPolicy& policy) {
    auto folder = target(game, "WTF/Account", policy);
    if (!folder) return {};
    auto names = list(*folder);
    if (!names) return {};
    std::vector<Account> out;
    for (const auto& name : *names) {
        const fs::path path = *folder / name;
        if (!is_folder(install::real(path, policy)) || !text::valid_utf8(name) || equal_ascii_ci(name, "SavedVariables"))
            continue;
        out.push_back({name, characters(path, policy), usable(path / "bindings-cache.wtf", policy),
                       usable(path / "config-cache.wtf", policy)});
    }
    std::stable_sort(out.begin(), out.end(), [](const Account& a, const Account& b) { return a.name < b.name; });
    return out;
}

bool has_config(const fs::path& game, const paths::PathPolicy& policy) {
    auto config = target(game, "WTF/Config.wtf", policy);
    return config && usable(*config, policy);
}

install::Cause cause(const InstallError& error) { return error.cause(); }

std::expected<void, InstallError> replace(const fs::path& path, std::string_view bytes, const install::Ops& ops) {
    fs::path part = path;
    part += ".part";
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return std::unexpected(InstallError::from_path(paths::PathError::of(paths::PathErrorKind::NotFileOrFolder)));

    {
        Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.get() < 0) return std::unexpected(install::io(last_error()));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(install::io(last_error()));
            done += static_cast<std::size_t>(n);
        }
        // These are the user's own settings: the new contents must be on disk before the
        // rename makes them the file, or a crash could leave an empty file in its place.
        if (::fsync(fd.get()) != 0) return std::unexpected(install::io(last_error()));
        if (::close(fd.release()) != 0) return std::unexpected(install::io(last_error()));
    }

    auto renamed = install::rename_retrying(part, path, ops);
    if (!renamed) {
        ::unlink(part.c_str());
        return std::unexpected(install::io(renamed.error()));
    }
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

    std::error_code from_ec, to_ec;
    const fs::path from_real = fs::canonical(request.from_folder, from_ec);
    const fs::path to_real = fs::canonical(request.folder, to_ec);
    const bool one_folder = (!from_ec && !to_ec && from_real == to_real) || (from_ec && to_ec);

    std::vector<std::pair<std::string, std::string>> pairs;
    for (Part part : parts) {
        if (part == Part::graphics) {
            if (one_folder) return std::unexpected(CopyError::not_there(Part::graphics));
            auto source = target(request.from_folder, "WTF/Config.wtf", policy);
            if (!source) return std::unexpected(CopyError::from(InstallError::from_path(source.error())));
            auto source_text = read_usable(*source, policy);
            if (!source_text) return std::unexpected(CopyError::not_there(Part::graphics));
            auto config = target(request.folder, "WTF/Config.wtf", policy);
            if (!config) return std::unexpected(CopyError::from(InstallError::from_path(config.error())));
            auto target_text = read_usable(*config, policy);
            if (!target_text) return std::unexpected(CopyError::not_there(Part::graphics));
            pairs.emplace_back(file_of(part, request.account),
                               merge_graphics(lossy_utf8(*target_text), lossy_utf8(*source_text)));
        } else {
            auto source = target(request.from_folder, file_of(part, request.from_account), policy);
            if (!source) return std::unexpected(CopyError::from(InstallError::from_path(source.error())));
            auto bytes = read_usable(*source, policy);
            if (!bytes) return std::unexpected(CopyError::not_there(part));
            pairs.emplace_back(file_of(part, request.account), std::move(*bytes));
        }
    }
    if (!game_closed()) return std::unexpected(CopyError::of(CopyError::Kind::GameOpen));

    // Backup: the target's current files go into a new slot with the record of the copy.
    auto slot = new_slot(request.folder, policy, now);
    if (!slot) return std::unexpected(CopyError::from(slot.error()));
    Copied record{request.from, request.from_account, request.account, parts, *slot, {}, now};
    for (const auto& [relative, contents] : pairs) {
        auto file = target(request.folder, relative, policy);
        if (!file) return std::unexpected(CopyError::from(InstallError::from_path(file.error())));
        auto st = install::real(*file, policy);
        const bool had = st && S_ISREG(st->st_mode);
        if (had) {
            if (auto saved = save_into_slot(*slot, relative, *file); !saved)
                return std::unexpected(CopyError::from(saved.error()));
        }
        record.files.emplace_back(relative, had);
    }
    if (auto written = write_record(record, false, ops); !written)
        return std::unexpected(CopyError::from(written.error()));

    // Writing, one file at a time; any failure puts back what was replaced.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!game_closed())
            return std::unexpected(
                roll_back(request.folder, record, i, CopyError::of(CopyError::Kind::GameOpen), policy, ops));
        auto file = target(request.folder, pairs[i].first, policy);
        if (!file)
            return std::unexpected(roll_back(request.folder, record, i,
                                             CopyError::from(InstallError::from_path(file.error())), policy, ops));
        if (auto replaced = replace(*file, pairs[i].second, ops); !replaced)
            return std::unexpected(roll_back(request.folder, record, i, CopyError::from(replaced.error()), policy, ops));
    }

    // Only the two newest settings slots are kept.
    auto all = install::slots(slot->parent_path(), "settings-", policy);
    for (std::size_t i = 2; i < all.size(); ++i) {
        std::error_code ec;
        fs::remove_all(all[i], ec);
    }
    return record;
}

// ---- Backups and undo ------------------------------------------------------------------------

std::expected<fs::path, InstallError> new_slot(const fs::path& game, const paths::PathPolicy& policy, std::int64_t now) {
    auto work = install::work_folder(game, ".veskarn-ui", policy);
    if (!work) return std::unexpected(work.error());
    auto backups = install::work_folder(game, ".veskarn-ui/backups", policy);
    if (!backups) return std::unexpected(backups.error());
    fs::path slot = install::backup_slot(*backups, "settings-", now);
    if (::mkdir(slot.c_str(), 0777) != 0) return std::unexpected(install::io(last_error()));
    return slot;
}

std::expected<void, InstallError> write_record(const Copied& record, bool undone, const install::Ops& ops) {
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
    return replace(record.slot / "copy.json", json::canonical(json::Value(std::move(top))), ops);
}

namespace {

std::optional<Copied> read_record_among(const std::vector<Account>& game_accounts, const fs::path& slot,
                                        const paths::PathPolicy& policy) {
    auto text = read_usable(slot / "copy.json", policy);
    if (!text || !text::valid_utf8(*text)) return std::nullopt;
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
    return read_record_among(accounts(game, policy), slot, policy);
}

std::optional<Copied> last(const fs::path& game, const paths::PathPolicy& policy) {
    auto backups = target(game, ".veskarn-ui/backups", policy);
    if (!backups) return std::nullopt;
    auto names = list(*backups);
    if (!names) return std::nullopt;
    const auto game_accounts = accounts(game, policy);
    std::optional<Copied> best;
    for (const auto& name : *names) {
        if (!lossy_utf8(name).starts_with("settings-")) continue;
        const fs::path slot = *backups / name;
        if (!is_folder(install::real(slot, policy))) continue;
        auto record = read_record_among(game_accounts, slot, policy);
        if (!record) continue;
        if (!best || record->at > best->at || (record->at == best->at && record->slot.compare(best->slot) > 0))
            best = std::move(record);
    }
    return best;
}

std::expected<void, InstallError> restore(const fs::path& game, const Copied& record, const paths::PathPolicy& policy,
                                          const install::Ops& ops) {
    // Saved files are the target's earlier settings files; this bound only keeps a damaged slot
    // from filling memory.
    constexpr std::uint64_t saved_bound = 64ull * 1024 * 1024;
    for (const auto& [relative, had] : record.files) {
        auto file = target(game, relative, policy);
        if (!file) return std::unexpected(InstallError::from_path(file.error()));
        if (had) {
            auto rel = paths::check(relative, policy);
            if (!rel) return std::unexpected(InstallError::from_path(rel.error()));
            auto saved = paths::confine(record.slot, *rel, policy);
            if (!saved) return std::unexpected(InstallError::from_path(saved.error()));
            auto bytes = read_bounded(*saved, saved_bound, nullptr);
            if (!bytes) return std::unexpected(install::io(bytes.error()));
            if (auto replaced = replace(*file, *bytes, ops); !replaced) return replaced;
        } else {
            auto st = install::real(*file, policy);
            if (st && S_ISREG(st->st_mode) && ::unlink(file->c_str()) != 0)
                return std::unexpected(install::io(last_error()));
        }
    }
    return {};
}

std::expected<Copied, CopyError> undo(const fs::path& game, const GameClosed& game_closed,
                                      const paths::PathPolicy& policy, const install::Ops& ops) {
    auto record = last(game, policy);
    if (!record) return std::unexpected(CopyError::of(CopyError::Kind::NothingToUndo));
    if (!game_closed()) return std::unexpected(CopyError::of(CopyError::Kind::GameOpen));
    if (auto restored = restore(game, *record, policy, ops); !restored) {
        const auto& e = restored.error();
        return std::unexpected(CopyError::from(InstallError::not_restored({cause(e), e.code()})));
    }
    if (auto written = write_record(*record, true, ops); !written) return std::unexpected(CopyError::from(written.error()));
    return std::move(*record);
}

}  // namespace veskarn_core::wow_settings
