/*
 * Builds a Mac's application data path and the lists of folders where the game may be, from HOME
 * and a set of roots. usual_places feeds both searches: the scan adds two candidates for each
 * entry under the volumes folder and keeps those that exist, while the suggestions start from the
 * launcher's database and append existing usual places not listed yet. Without a usable HOME the
 * data folder is an error, but the searches just leave out the place under home.
 */
#include "macos.hpp"

#include "game.hpp"
#include "product_db.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

namespace veskarn_platform::macos {

namespace fs = std::filesystem;
namespace texts = veskarn_core::platform::texts;

namespace {

std::optional<fs::path> absolute_home(std::optional<std::string_view> home) {
    // An empty or relative HOME counts as none, so no path built from it depends on the current
    // directory.
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    return fs::path(std::string(*home));
}

}  // namespace

std::optional<std::string_view> env(const char* name) {
    // The view points into the environment's own storage, so it must not be kept across a change
    // to the variable. A variable set to nothing gives an empty view, not nullopt.
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

bool plain_identifier(std::string_view id) {
    // Keeps the name to one component: "a/b" would add a level, and "..", caught by its leading
    // dot, would climb out of Application Support.
    return !id.empty() && id.front() != '.' && id.find_first_of("/:\\") == std::string_view::npos;
}

std::expected<fs::path, PlatformError> application_support(std::optional<std::string_view> home,
                                                           std::string_view identifier) {
    auto base = absolute_home(home);
    if (!base || !plain_identifier(identifier))
        return std::unexpected(PlatformError::failed(texts::application_support));
    return *base / "Library" / "Application Support" / std::string(identifier);
}

std::expected<fs::path, PlatformError> ApplicationSupport::data_folder() const {
    return application_support(env("HOME"), identifier_);
}

Roots Roots::of_system() {
    Roots roots;
    roots.home = absolute_home(env("HOME"));
    return roots;
}

std::vector<fs::path> usual_places(const Roots& roots) {
    std::vector<fs::path> out{roots.applications / "World of Warcraft"};
    if (roots.home) out.push_back(*roots.home / "Applications" / "World of Warcraft");
    return out;
}

std::vector<fs::path> scan_roots(const Roots& roots) {
    std::vector<fs::path> list = usual_places(roots);
    // A volumes folder that cannot be opened adds nothing; the usual places are still checked.
    if (DIR* dir = ::opendir(roots.volumes.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const fs::path volume = roots.volumes / std::string(name);
            list.push_back(volume / "World of Warcraft");
            list.push_back(volume / "Applications" / "World of Warcraft");
        }
        ::closedir(dir);
    }
    return veskarn_core::game::existing(list);
}

std::vector<fs::path> suggest_roots(const Roots& roots) {
    // A link, a larger file or a read failure all count as an empty database.
    std::string bytes =
        veskarn_core::game::read_small(roots.product_db, veskarn_core::product_db::max_bytes).value_or("");
    std::vector<fs::path> launcher;
    for (auto& install : veskarn_core::product_db::wow_installs(std::as_bytes(std::span(bytes))))
        launcher.emplace_back(install.path);
    std::vector<fs::path> list = veskarn_core::game::launcher_roots(std::nullopt, std::nullopt, launcher);
    for (const auto& place : veskarn_core::game::existing(usual_places(roots))) {
        if (std::none_of(list.begin(), list.end(),
                         [&](const fs::path& p) { return veskarn_core::game::same_path(p, place); }))
            list.push_back(place);
    }
    return list;
}

// value_or evaluates its argument first, so HOME is read even when fixed roots were given; the
// fixed ones still win.
std::vector<fs::path> Locator::scan_roots() const { return macos::scan_roots(roots_.value_or(Roots::of_system())); }

std::vector<fs::path> Locator::suggest_roots() const {
    return macos::suggest_roots(roots_.value_or(Roots::of_system()));
}

bool runs_from(const fs::path& folder, const std::vector<fs::path>& executables) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        // A trailing slash yields an empty last component; dropping it makes "/A/Wow/" and
        // "/A/Wow" equal.
        for (const auto& c : p)
            if (!c.empty()) out.push_back(c.string());
        return out;
    };
    const auto base = parts(folder);
    // An empty folder would be a prefix of every path and so match any executable.
    if (base.empty()) return false;
    for (const auto& exe : executables) {
        const auto each = parts(exe);
        // Whole components are compared, so /A/Wow contains /A/Wow/x but not /A/Wow2/x.
        if (each.size() > base.size() && std::equal(base.begin(), base.end(), each.begin())) return true;
    }
    return false;
}

}  // namespace veskarn_platform::macos
