#include "game.hpp"

#include "text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

namespace veskarn_core::game {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The lines of one toc file, trimmed; an unreadable or too large file has none.
std::vector<std::string> toc_lines(const fs::path& file) {
    std::vector<std::string> lines;
    auto bytes = read_small(file, toc_max_bytes);
    if (!bytes) return lines;
    const std::string textual = text::lossy_utf8(*bytes);
    std::string_view rest = textual;
    while (true) {
        auto nl = rest.find('\n');
        lines.emplace_back(text::trim(rest.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        rest = rest.substr(nl + 1);
    }
    return lines;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Whether the byte at `i` starts a character (or the text ends there).
bool boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
}

}  // namespace

bool own_toc(std::string_view folder_name, std::string_view file_name) {
    const std::string folder = ascii_lower(folder_name);
    const std::string file = ascii_lower(file_name);
    if (!std::string_view(file).ends_with(".toc")) return false;
    std::string_view stem = std::string_view(file).substr(0, file.size() - 4);
    if (!stem.starts_with(folder)) return false;
    if (stem.size() == folder.size()) return true;
    return stem[folder.size()] == '-' || stem[folder.size()] == '_';
}

std::vector<fs::path> tocs_in(const fs::path& parent, std::string_view name) {
    std::vector<fs::path> out;
    const fs::path folder = parent / std::string(name);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    const std::string exact = ascii_lower(name) + ".toc";
    std::vector<std::tuple<bool, std::string, fs::path>> found;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        if (!text::valid_utf8(entry_name)) continue;
        if (!own_toc(name, entry_name)) continue;
        fs::path path = folder / std::string(entry_name);
        struct stat est {};
        if (::lstat(path.c_str(), &est) != 0 || !S_ISREG(est.st_mode)) continue;
        found.emplace_back(ascii_lower(entry_name) != exact, std::string(entry_name), std::move(path));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    for (auto& f : found) out.push_back(std::move(std::get<2>(f)));
    return out;
}

std::vector<fs::path> tocs(const fs::path& game_folder, std::string_view name) {
    return tocs_in(game_folder / "Interface" / "AddOns", name);
}

bool has_toc(const fs::path& parent, std::string_view name) { return !tocs_in(parent, name).empty(); }

std::string strip_escapes(std::string_view s) {
    std::string out;
    bool colour = false;
    bool shown = false;
    auto text_rule = [&](std::string_view run) {
        if (!colour) {
            out.append(run);
            if (!blank(run)) shown = true;
        } else if (!shown) {
            out.append(run);
        }
    };
    std::size_t i = 0;
    while (true) {
        auto bar = s.find('|', i);
        text_rule(s.substr(i, bar == std::string_view::npos ? std::string_view::npos : bar - i));
        if (bar == std::string_view::npos) return out;
        i = bar + 1;
        if (i >= s.size()) return out;
        switch (s[i]) {
            case 'c':
                if (s.size() - (i + 1) >= 8 && boundary(s, i + 9)) {
                    colour = true;
                    i += 9;
                }
                // Otherwise the "c" stays and starts the next run.
                break;
            case 'r':
                colour = false;
                ++i;
                break;
            case '|':
                text_rule("|");
                ++i;
                break;
            case 'T':
            case 'A': {
                const char* close = s[i] == 'T' ? "|t" : "|a";
                auto end = s.find(close, i + 1);
                if (end == std::string_view::npos) return out;
                i = end + 2;
                break;
            }
            default:
                break;  // the character stays as text
        }
    }
}

std::optional<std::string> addon_title(const fs::path& game_folder, std::string_view name) {
    for (const auto& toc : tocs(game_folder, name)) {
        for (const auto& line : toc_lines(toc)) {
            if (!line.starts_with("## Title:")) continue;
            std::string cleaned = strip_escapes(std::string_view(line).substr(9));
            std::string_view trimmed = text::trim(cleaned);
            if (!trimmed.empty()) return std::string(trimmed);
            break;  // this file's first title line is the one that counts
        }
    }
    return std::nullopt;
}

std::string addon_name(const fs::path& game_folder, std::string_view name) {
    if (auto title = addon_title(game_folder, name)) return *title;
    return std::string(name);
}

std::optional<std::string> addon_version(const fs::path& game_folder, std::string_view name) {
    auto files = tocs(game_folder, name);
    if (files.empty()) return std::nullopt;
    for (const auto& toc : files) {
        for (const auto& line : toc_lines(toc)) {
            if (!line.starts_with("## Version:")) continue;
            std::string_view value = text::trim(std::string_view(line).substr(11));
            if (!value.empty()) return std::string(value);
            break;
        }
    }
    return std::string();
}

bool wago_project(const fs::path& game_folder, std::string_view name) {
    for (const auto& toc : tocs(game_folder, name))
        for (const auto& line : toc_lines(toc))
            if (line.starts_with("## X-Wago-ID:") && !text::trim(std::string_view(line).substr(13)).empty())
                return true;
    return false;
}

}  // namespace veskarn_core::game
