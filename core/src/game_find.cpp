/*
 * Finds game folders by the product code in their `.flavor.info` and matches that code against the
 * games in ALL. Launcher texts become candidate roots, the child folders of each root are listed,
 * and each child's code decides which game it holds. The searches share two rules: same_path
 * decides whether two paths are one folder, and lstat keeps linked child folders out. Nothing is
 * cached, so each call reads the disk again.
 */
#include "game.hpp"

#include "paths.hpp"
#include "text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace veskarn_core::game {

namespace fs = std::filesystem;

std::optional<std::string> read_small(const fs::path& path, std::size_t limit) {
    auto bytes = paths::read_bounded(path, limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The first non-blank line must be the header and the next non-blank line is the code, so "Product
// Flavor!STRING:0\nwow\n" gives "wow". Later lines are ignored, and a header with nothing after it
// gives no code.
std::optional<std::string> product(const fs::path& folder) {
    auto bytes = read_small(folder / ".flavor.info", 4096);
    if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
    std::string_view rest = *bytes;
    bool header_seen = false;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // Without the npos case, npos + 1 would wrap to 0 and the last line would be read again
        // forever.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = text::trim(line);
        if (line.empty()) continue;
        if (!header_seen) {
            if (line != "Product Flavor!STRING:0") return std::nullopt;
            header_seen = true;
            continue;
        }
        return std::string(line);
    }
    return std::nullopt;
}

namespace {

// Components as the same-path fallback compares them: repeated separators, "." segments and a
// trailing separator do not count; case and ".." are kept as written.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    const std::string& s = p.native();
    // The leading "/" is kept as a component of its own so that "/a" and "a" stay different;
    // "/a//b/./" becomes "/", "a", "b".
    if (!s.empty() && s.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i <= s.size()) {
        auto j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string_view seg(s.data() + i, j - i);
        if (!seg.empty() && seg != ".") out.emplace_back(seg);
        i = j + 1;
    }
    return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    // An inode number is unique only within its device, so both are compared. If just one path can
    // be read, the written components decide.
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return components(a) == components(b);
}

std::vector<fs::path> existing(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    for (const auto& p : paths) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(p);
    }
    return out;
}

namespace {

std::optional<fs::path> cleaned(std::optional<std::string_view> given) {
    if (!given) return std::nullopt;
    std::string_view s = text::trim(*given);
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    // Relative text is refused. A lone "/" is refused too, since stripping the trailing separators
    // has left it empty.
    if (s.empty() || s.front() != '/') return std::nullopt;
    return fs::path(std::string(s));
}

}  // namespace

std::vector<fs::path> launcher_roots(std::optional<std::string_view> first, std::optional<std::string_view> second,
                                     const std::vector<fs::path>& launcher_paths) {
    std::vector<fs::path> candidates;
    if (auto p = cleaned(first)) candidates.push_back(*p);
    if (auto p = cleaned(second)) {
        candidates.push_back(*p);
        // The parent lets a text that names a game folder itself still work as a root, because
        // installs looks only at the children of a root: "/games/x" also adds "/games".
        if (p->has_relative_path() && p->has_parent_path()) candidates.push_back(p->parent_path());
    }
    candidates.insert(candidates.end(), launcher_paths.begin(), launcher_paths.end());

    std::vector<fs::path> out;
    for (const auto& c : candidates) {
        if (!c.is_absolute()) continue;
        // The first of several equal paths is kept, so the order in which candidates were added is
        // the order of the result.
        if (std::any_of(out.begin(), out.end(), [&](const fs::path& o) { return same_path(o, c); })) continue;
        out.push_back(c);
    }
    return out;
}

namespace {

bool real_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A game equal to none of the constants ranks after them all, which means to_offer never suggests
// it.
std::size_t order_of(const Game& game) {
    for (std::size_t i = 0; i < ALL.size(); ++i)
        if (ALL[i] == game) return i;
    return ALL.size();
}

}  // namespace

std::vector<fs::path> child_folders(const fs::path& root) {
    std::vector<fs::path> out;
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path child = root / std::string(name);
        if (real_folder(child)) out.push_back(std::move(child));
    }
    ::closedir(dir);
    // readdir promises no order, so sorting is what makes the results repeatable from one run to
    // the next.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Install> installs(const std::vector<fs::path>& roots) {
    struct Found {
        std::size_t game_index;
        std::size_t code_index;
        Install install;
    };
    std::vector<fs::path> seen;
    std::vector<Found> found;
    for (const auto& root : roots) {
        if (std::any_of(seen.begin(), seen.end(), [&](const fs::path& s) { return same_path(s, root); })) continue;
        seen.push_back(root);
        for (const auto& child : child_folders(root)) {
            auto code = product(child);
            if (!code) continue;
            for (std::size_t g = 0; g < ALL.size(); ++g) {
                const Game& game = ALL[g];
                for (std::size_t c = 0; c < game.product_codes.size(); ++c) {
                    if (game.product_codes[c] != *code) continue;
                    // Distinct roots can still lead to one folder, for example through a bind
                    // mount, so children are compared as well as roots.
                    const bool again = std::any_of(found.begin(), found.end(), [&](const Found& f) {
                        return same_path(f.install.folder, child);
                    });
                    if (!again) found.push_back({g, c, Install{child, &game, game.product_labels[c]}});
                    break;
                }
            }
        }
    }
    // Discovery spans several roots, so the game order is restored here. The sort must be stable
    // to keep folders with the same game and code in the order they were found.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.game_index, a.code_index) < std::tie(b.game_index, b.code_index);
    });
    std::vector<Install> out;
    for (auto& f : found) out.push_back(std::move(f.install));
    return out;
}

std::vector<Install> installs_at(const fs::path& folder) {
    if (!real_folder(folder)) return {};
    auto code = product(folder);
    // Children are searched only when the folder has no code at all. A code that matches no game
    // ends with an empty list.
    if (!code) return installs({folder});
    for (const Game& game : ALL)
        for (std::size_t c = 0; c < game.product_codes.size(); ++c)
            if (game.product_codes[c] == *code) return {Install{folder, &game, game.product_labels[c]}};
    return {};
}

std::optional<fs::path> find(const std::vector<fs::path>& roots, const Game& game) {
    for (const auto& root : roots) {
        std::vector<std::pair<fs::path, std::string>> pairs;
        for (auto& child : child_folders(root))
            if (auto code = product(child)) pairs.emplace_back(std::move(child), std::move(*code));
        std::sort(pairs.begin(), pairs.end());
        // Codes form the outer loop, so a game's earlier code wins over a path that sorts first. A
        // later root is tried only when the earlier ones hold no match.
        for (auto wanted : game.product_codes)
            for (const auto& [path, code] : pairs)
                if (code == wanted) return path;
    }
    return std::nullopt;
}

std::optional<fs::path> chosen(const fs::path& folder, const Game& game) {
    if (real_folder(folder)) {
        if (auto code = product(folder);
            code && std::find(game.product_codes.begin(), game.product_codes.end(), *code) != game.product_codes.end())
            return folder;
    }
    // Also reached when the folder holds another game or is itself a link; opendir follows the
    // link, so its child folders can still match.
    return find({folder}, game);
}

const Game* to_offer(const Game& game, const std::vector<std::string>& leave_out,
                     const std::vector<const Game*>& candidates) {
    for (const Game* candidate : candidates) {
        if (candidate->id == game.id || candidate->game_key != game.game_key) continue;
        // Only games earlier in ALL qualify: Forever Beta can be offered Forever, but Forever is
        // never offered its beta. Candidates must not be null, as they are dereferenced unchecked.
        if (order_of(*candidate) >= order_of(game)) continue;
        if (std::find(leave_out.begin(), leave_out.end(), candidate->id) != leave_out.end()) continue;
        return candidate;
    }
    return nullptr;
}

bool played(const fs::path& folder) {
    struct stat st {};
    return ::lstat((folder / "WTF").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::int64_t> installed_at(const fs::path& folder) {
    struct stat st {};
    const fs::path file = folder / "Interface" / "AddOns" / "VeskarnUI" / "Pack.lua";
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    // Seconds are widened to 64 bits before multiplying, and part milliseconds are cut off: 5 s
    // and 1,999,999 ns give 5001.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace veskarn_core::game
