/*
 * Recognises the program's own add-on folders by a marker line in their toc, reads version and
 * environment from that toc, and replaces the folders through a staging copy. Lookups go through
 * present, which yields nothing, a Present, or not_ours when a foreign entry holds the name.
 * Writes share one path: write_data and write_pack_lua build a folder in staging, place checks,
 * stamps and fills it, swap exchanges it for what stands there, and discard clears staging. The
 * disk is the only state, so present is asked again before the swap.
 */
#include "install.hpp"

#include "pack.hpp"
#include "text.hpp"
#include "try.hpp"

#include <charconv>

namespace veskarn_core::install {

namespace {

namespace fs = std::filesystem;

// The text with its trailing (Unicode) white space removed.
std::string_view rtrim(std::string_view s) {
    // trim has to return a view into s itself, since the length comes from the distance between
    // the two data pointers. For "  ab  " that distance is 2 and the trimmed size 2, so the first
    // 4 characters stay and the leading blanks with them.
    const std::string_view t = text::trim(s);
    // With nothing left after trimming, the pointer of t is not used for arithmetic.
    if (t.empty()) return {};
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Lines split at LF, a CR before the LF dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // With <= rather than <, a text that ends in LF yields a last empty line, and an empty text
    // yields one empty line: "a\n" gives "a" and "".
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // The last piece has no LF after it, so a CR at its end is kept; callers trim it away.
            out.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Only the end of a line is trimmed: a marker that is indented or followed by other text does not
// count.
bool holds_marker(std::string_view toc, std::string_view marker) {
    for (std::string_view line : lines_of(toc)) {
        if (rtrim(line) == marker) return true;
    }
    return false;
}

// Takes decimal digits with at most one plus before them: "+12" gives 12, while "", "+", "-1" and
// "1.2" give nothing. A value above 18446744073709551615 makes from_chars report an error and also
// gives nothing, rather than a wrapped number.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The rest of the first line that, trimmed, begins with the key (trailing blank dropped), trimmed.
std::optional<std::string> value_after(std::string_view toc, std::string_view key) {
    const std::string_view k = rtrim(key);
    for (std::string_view line : lines_of(toc)) {
        const std::string_view t = text::trim(line);
        // The first matching line decides even when nothing follows the key; the result is then an
        // empty string, which differs from no line at all.
        if (t.starts_with(k)) return std::string(text::trim(t.substr(k.size())));
    }
    return std::nullopt;
}

bool environments_differ(const std::optional<std::string>& installed, std::string_view wanted) {
    // A toc without an environment line counts as "production", so such an install is not replaced
    // merely for lacking the line.
    if (!installed) return wanted == "production";
    return *installed != wanted;
}

// A plain file (no link, not refused by the policy) of at most `bound` bytes, read once.
std::optional<std::string> read_plain(const fs::path& path, std::size_t bound, const paths::PathPolicy& policy) {
    auto bytes = paths::read_bounded(path, bound, [&](const struct stat& st) { return !policy.refuses_on_disk(st); });
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::expected<void, InstallError> save_in(const fs::path& folder, std::string_view name, std::string_view bytes) {
    auto dir = fsx::Dir::open(folder);
    if (!dir) return std::unexpected(io(dir.error().error_code()));
    if (auto saved = dir->save(name, bytes); !saved) return std::unexpected(io(saved.error().error_code()));
    return {};
}

// The whole staging folder goes, whatever happened in it; reached through the work folder's
// check, never by its path.
void discard(const fs::path& game, const paths::PathPolicy& policy) {
    // Failures are swallowed here, because the callers already hold the outcome they will return.
    auto game_dir = open_root(game);
    if (!game_dir) return;
    if (auto work = under(*game_dir, work_folder_name, policy, false)) (void)drop_staging(*work);
}

// data_current compares this text byte for byte with the toc on disk, so any change to it makes
// installed data folders count as outdated and the next write_data replaces them. The marker must
// stay alone on its line, or holds_marker no longer finds it and place refuses the staged folder.
std::string data_toc(std::string_view interface) {
    std::string toc;
    toc += "## Interface: ";
    toc += interface;
    toc += "\r\n## Title: Veskarn UI Data\r\n";
    toc += "## Notes: Your setup from Veskarn. Keep it enabled.\r\n";
    toc += "## Author: Veskarn UI\r\n";
    toc += DATA_ADDON.marker;
    toc += "\r\n## Group: VeskarnUI\r\n";
    toc += "## IconTexture: Interface\\AddOns\\VeskarnUI_Data\\veskarn\r\n";
    toc += "\r\n";
    toc += "Pack.lua\r\n";
    return toc;
}

}  // namespace

namespace {

// The own toc of an opened add-on folder, when it qualifies.
std::optional<std::string> own_toc_in(const fsx::Dir& folder, const OwnAddOn& own, const paths::PathPolicy& policy) {
    auto bytes = folder.read(own.toc, own_toc_max_bytes, [&](const struct stat& st) { return !policy.refuses_on_disk(st); });
    // The marker is sought in a cleaned-up UTF-8 copy, but the bytes handed back are those read
    // from disk.
    if (!bytes || !holds_marker(text::lossy_utf8(*bytes), own.marker)) return std::nullopt;
    return std::move(*bytes);
}

// The entries the game takes for an own add-on's folder, as the disk names each: its name in any
// letter case, each entry once (on a disk that ignores letter case, the folder and its name in
// other letters are one entry). The folder's own name first when it is there.
std::expected<std::vector<std::string>, InstallError> named_like(const fsx::Dir& addons, std::string_view folder) {
    std::vector<std::string> out;
    auto exact = addons.stat(folder);
    if (exact) out.emplace_back(folder);
    else if (exact.error().code != ENOENT) return std::unexpected(io(exact.error().error_code()));
    auto self = addons.stat();
    if (!self) return std::unexpected(io(self.error().error_code()));
    auto names = fsx::kept_list(addons, *self);
    if (!names) return std::unexpected(io(names.error().error_code()));
    for (const std::string& name : **names) {
        if (name == folder || !same_folder_name(name, folder)) continue;
        auto st = addons.stat(name);
        if (!st) continue;
        // Same device and inode means this is the entry already listed under the exact name;
        // without this check it would be listed twice and moved aside twice.
        if (exact && st->st_dev == exact->st_dev && st->st_ino == exact->st_ino) continue;
        out.push_back(name);
    }
    return out;
}

}  // namespace

std::optional<std::string> own_toc(const fs::path& folder, const OwnAddOn& own, const paths::PathPolicy& policy) {
    auto dir = fsx::Dir::open(folder);
    if (!dir) return std::nullopt;
    return own_toc_in(*dir, own, policy);
}

// Unlike value_after, this passes over a matching line whose value is no number: with "abc" after
// the key on one line and "7" on a later one, the result is 7.
std::optional<std::uint64_t> number_after(std::string_view toc, std::string_view key) {
    const std::string text = text::lossy_utf8(toc);
    const std::string_view k = rtrim(key);
    for (std::string_view line : lines_of(text)) {
        const std::string_view t = text::trim(line);
        if (!t.starts_with(k)) continue;
        if (auto n = unsigned_number(text::trim(t.substr(k.size())))) return n;
    }
    return std::nullopt;
}

std::expected<std::optional<Present>, InstallError> present(const fs::path& game, const OwnAddOn& own,
                                                            const paths::PathPolicy& policy) {
    VESKARN_TRY(addons, add_ons_there(game, policy));
    // An absent add-ons folder is an ordinary "not installed", not an error.
    if (!*addons) return std::optional<Present>();
    auto root = fsx::Dir::open(**addons);
    if (!root) return std::unexpected(io(root.error().error_code()));
    // Whatever the game would take for the folder must be the program's, in any letter case: a
    // write of the add-on moves it all aside.
    VESKARN_TRY(standing, named_like(*root, own.folder));
    if (standing->empty()) return std::optional<Present>();
    std::optional<std::string> toc;
    for (const std::string& name : *standing) {
        auto st = root->stat(name);
        if (!st || !S_ISDIR(st->st_mode) || policy.refuses_on_disk(*st)) return std::unexpected(InstallError::not_ours());
        // Opened without following a link, and the toc read from that very folder.
        auto dir = root->dir(name, &policy);
        auto read = dir ? own_toc_in(*dir, own, policy) : std::nullopt;
        if (!read) return std::unexpected(InstallError::not_ours());
        // The toc of the first entry is kept, matching the front() used for the folder below; the
        // tocs of further entries serve only as proof of ownership.
        if (!toc) toc = std::move(read);
    }
    const fs::path folder = **addons / standing->front();
    const std::string text = text::lossy_utf8(*toc);
    // A missing or unreadable version becomes 0, so any wanted version from 1 up replaces it.
    return std::optional<Present>(
        Present{folder, value_after(text, environment_key), number_after(text, own_version_key).value_or(0)});
}

bool Present::holds(std::string_view lua, const paths::PathPolicy& policy) const {
    // The size of the wanted text is bound enough: a longer file could not be equal anyway.
    auto bytes = read_plain(folder / "Pack.lua", lua.size(), policy);
    return bytes && *bytes == lua;
}

bool Present::replaced_by(std::uint64_t wanted, std::string_view wanted_environment) const {
    // A different environment replaces whatever the versions say: version 9 gives way to version 3
    // of another environment.
    return environments_differ(environment, wanted_environment) || version < wanted;
}

// Without a wanted environment there is nothing to compare with, and an installed add-on counts as
// Current. Otherwise, with version 5 installed and the environments equal, wanting 6 gives
// ToInstall, 5 gives Current and 4 gives Newer. Newer is reached only for equal environments, as
// replaced_by is asked first.
OwnState state(const std::optional<Present>& present, std::uint64_t wanted_version,
               std::optional<std::string_view> wanted_environment) {
    if (!present) return OwnState::NotInstalled;
    if (!wanted_environment) return OwnState::Current;
    if (present->replaced_by(wanted_version, *wanted_environment)) return OwnState::ToInstall;
    if (wanted_version < present->version) return OwnState::Newer;
    return OwnState::Current;
}

// Sets one key in a toc: old lines with the key are dropped wherever they stand, and a new one
// goes right below the marker line. Repeating the call with the same value therefore changes
// nothing. Without a marker line the old lines go and no new one is written, so place checks the
// marker beforehand.
std::string stamped(std::string_view toc, std::string_view marker, std::string_view key, std::string_view value) {
    const std::string text = text::lossy_utf8(toc);
    const std::string_view end = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string_view k = rtrim(key);
    std::string out;
    out.reserve(text.size() + 64);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        // The line keeps its LF, so lines that are copied keep their own endings and rest shrinks
        // by exactly what was taken.
        const std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf + 1);
        rest.remove_prefix(line.size());
        if (text::trim(line).starts_with(k)) continue;
        out += line;
        if (rtrim(line) == marker) {
            // A marker on the last line may lack a line end; without one added, the key would be
            // glued to the marker.
            if (!line.ends_with('\n')) out += end;
            out += key;
            out += value;
            out += end;
        }
    }
    return out;
}

std::expected<void, InstallError> place(const fs::path& game, const OwnAddOn& own, const fs::path& staged,
                                        const std::optional<Stamp>& stamp, std::optional<std::string_view> lua,
                                        const paths::PathPolicy& policy, std::int64_t now, const Ops& ops) {
    // Asked before anything is written to the staged folder, so a foreign folder in the game ends
    // the call first.
    VESKARN_TRY(installed, present(game, own, policy));
    auto toc = own_toc(staged, own, policy);
    if (!toc) return std::unexpected(InstallError::not_ours());
    if (stamp) {
        const std::string number = std::to_string(stamp->version);
        // Each call inserts directly below the marker and pushes earlier insertions down, so the
        // toc ends up with environment, own version, then version.
        std::string text = stamped(*toc, own.marker, version_key, number);
        text = stamped(text, own.marker, own_version_key, number);
        text = stamped(text, own.marker, environment_key, stamp->environment);
        if (auto saved = save_in(staged, own.toc, text); !saved) return saved;
    }
    if (lua) {
        if (auto saved = save_in(staged, "Pack.lua", *lua); !saved) return saved;
    }
    const NewFolder folders[] = {{std::string(own.folder), staged}};
    // Stays empty when nothing is installed; swap then has nothing to move aside.
    std::vector<std::string> old;
    if (*installed) {
        // The folder and any other letter case of its name beside it: all the program's (present
        // says so), all moved aside, so that the one written is the only one the game finds.
        auto root = fsx::Dir::open((*installed)->folder.parent_path());
        if (!root) return std::unexpected(io(root.error().error_code()));
        VESKARN_TRY(standing, named_like(*root, own.folder));
        old = std::move(*standing);
    }
    return swap(game, folders, old, policy, now, ops);
}

std::expected<std::pair<std::string, fs::path>, InstallError> data_toc_for(const fs::path& game,
                                                                            const paths::PathPolicy& policy) {
    VESKARN_TRY(main, present(game, MAIN_ADDON, policy));
    if (!*main) return std::unexpected(InstallError::main_addon_missing());
    auto toc = own_toc((*main)->folder, MAIN_ADDON, policy);
    if (!toc) return std::unexpected(InstallError::not_ours());
    const std::string text = text::lossy_utf8(*toc);
    constexpr std::string_view key = "## Interface:";
    // The colon belongs to the key, so a line like "## Interface-X: 1" is passed over. The first
    // match supplies the value for the data toc.
    for (std::string_view line : lines_of(text)) {
        const std::string_view t = text::trim(line);
        if (t.size() > 12 && t.starts_with(key)) {
            return std::pair{data_toc(text::trim(t.substr(key.size()))), (*main)->folder};
        }
    }
    return std::unexpected(InstallError::not_ours());
}

// Compares Pack.lua and the toc, not the icon. Any error counts as "not current", which leaves it
// to write_data to meet the error again and report it.
bool data_current(const fs::path& game, std::string_view lua, const paths::PathPolicy& policy) {
    auto wanted = data_toc_for(game, policy);
    if (!wanted) return false;
    auto data = present(game, DATA_ADDON, policy);
    if (!data || !*data || !(*data)->holds(lua, policy)) return false;
    auto toc = read_plain((*data)->folder / std::string(DATA_ADDON.toc), own_toc_max_bytes, policy);
    return toc && *toc == wanted->first;
}

// Gives false when the disk already holds this data and nothing was touched, true after a swap.
std::expected<bool, InstallError> write_data(const fs::path& game, std::string_view lua,
                                             const paths::PathPolicy& policy, std::int64_t now, const Ops& ops) {
    if (data_current(game, lua, policy)) return false;
    VESKARN_TRY(wanted, data_toc_for(game, policy));
    // The value goes unused; the call stops the write before staging is created when the data
    // folder's name is held by something foreign.
    VESKARN_TRY(data, present(game, DATA_ADDON, policy));
    VESKARN_TRY(staging_folder, staging(game, policy));

    const fs::path staged = *staging_folder / std::string(DATA_ADDON.folder);
    // Wrapped in a lambda so that its early returns still lead to the discard below.
    auto outcome = [&]() -> std::expected<void, InstallError> {
        auto root = fsx::Dir::open(*staging_folder);
        if (!root) return std::unexpected(io(root.error().error_code()));
        auto made = root->make_dir(DATA_ADDON.folder);
        if (!made) return std::unexpected(io(made.error().error_code()));
        if (auto saved = made->save(DATA_ADDON.toc, wanted->first); !saved) {
            return std::unexpected(io(saved.error().error_code()));
        }
        // The icon is taken only when it is a plain file; a missing or unusable one is no error.
        if (auto main = fsx::Dir::open(wanted->second)) {
            auto media = main->dir("Media", &policy);
            auto icons = media ? media->dir("Icons", &policy) : fsx::Result<fsx::Dir>(std::unexpected(media.error()));
            if (icons) {
                auto st = icons->stat("veskarn.tga");
                if (st && S_ISREG(st->st_mode) && !policy.refuses_on_disk(*st)) {
                    if (auto copied = icons->copy_file("veskarn.tga", *made, "veskarn.tga"); !copied) {
                        return std::unexpected(io(copied.error().error_code()));
                    }
                }
            }
        }
        // No stamp is passed: extra lines would make the toc differ from data_toc_for, and
        // data_current would then never hold.
        return place(game, DATA_ADDON, staged, std::nullopt, lua, policy, now, ops);
    }();
    discard(game, policy);
    if (!outcome) return std::unexpected(outcome.error());
    return true;
}

std::expected<void, InstallError> write_pack_lua(const fs::path& game, std::string_view lua,
                                                 const paths::PathPolicy& policy, std::int64_t now, const Ops& ops) {
    VESKARN_TRY(main, present(game, MAIN_ADDON, policy));
    if (!*main) return std::unexpected(InstallError::main_addon_missing());
    VESKARN_TRY(staging_folder, staging(game, policy));
    const fs::path copy = *staging_folder / std::string(MAIN_ADDON.folder);
    // The whole installed folder is copied and only Pack.lua replaced in the copy, so the toc
    // keeps its version and environment. The installed folder stays untouched until place swaps.
    auto outcome = copy_folder((*main)->folder, copy, policy);
    if (outcome) outcome = place(game, MAIN_ADDON, copy, std::nullopt, lua, policy, now, ops);
    discard(game, policy);
    return outcome;
}

std::optional<std::string> applied(const fs::path& game, const paths::PathPolicy& policy) {
    auto main = present(game, MAIN_ADDON, policy);
    if (!main || !*main) return std::nullopt;
    auto bytes = read_plain((*main)->folder / "Pack.lua", pack_lua_max_bytes, policy);
    // Text that is not valid UTF-8 is treated like a missing file and never reaches applied_part.
    if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
    return pack::applied_part(*bytes);
}

}  // namespace veskarn_core::install
