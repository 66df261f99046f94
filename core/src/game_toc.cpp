#include "game.hpp"

#include "file_stamp.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

namespace veskarn_core::game {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

using Lines = std::vector<std::string>;

// What was read before, by path, with the stamp of what it was read from: the toc files' lines
// and the add-on folders' toc lists. The install screen asks for the same titles, versions and
// toc lists of every add-on every few seconds; only what changed is read again.
template <class V>
class Kept {
public:
    std::shared_ptr<const V> find(const std::string& path, const FileStamp& stamp) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end() || !(it->second.first == stamp)) return nullptr;
        return it->second.second;
    }
    void keep(const std::string& path, const FileStamp& stamp, std::shared_ptr<const V> value) {
        std::lock_guard lock(mutex_);
        if (!stamp.settled()) {
            entries_.erase(path);
            return;
        }
        // A bound on memory for a process that sees very many folders: start over.
        if (entries_.size() >= kMaxEntries && !entries_.contains(path)) entries_.clear();
        entries_[path] = {stamp, std::move(value)};
    }

private:
    static constexpr std::size_t kMaxEntries = 8192;
    std::mutex mutex_;
    std::unordered_map<std::string, std::pair<FileStamp, std::shared_ptr<const V>>> entries_;
};

Kept<Lines>& kept_lines() {
    static Kept<Lines> k;
    return k;
}

Kept<std::vector<fs::path>>& kept_lists() {
    static Kept<std::vector<fs::path>> k;
    return k;
}

Lines split_lines(std::string_view textual) {
    Lines lines;
    std::string_view rest = textual;
    while (true) {
        auto nl = rest.find('\n');
        lines.emplace_back(text::trim(rest.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        rest = rest.substr(nl + 1);
    }
    return lines;
}

// The lines of one toc file, trimmed; an unreadable or too large file has none.
std::shared_ptr<const Lines> toc_lines(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        if (auto kept = kept_lines().find(file.native(), FileStamp::of(st))) return kept;
    std::optional<FileStamp> read_from;
    auto bytes = paths::read_bounded(file, toc_max_bytes, [&](const struct stat& opened) {
        read_from = FileStamp::of(opened);
        return true;
    });
    if (!bytes) return std::make_shared<const Lines>();
    auto lines = std::make_shared<const Lines>(split_lines(text::lossy_utf8(*bytes)));
    if (read_from) kept_lines().keep(file.native(), *read_from, lines);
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
    // Adding, removing or renaming an entry changes the folder's modification time, so a folder
    // whose stamp is unchanged lists the same toc files.
    const FileStamp stamp = FileStamp::of(st);
    if (auto kept = kept_lists().find(folder.native(), stamp)) return *kept;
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
    kept_lists().keep(folder.native(), stamp, std::make_shared<const std::vector<fs::path>>(out));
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
        const auto lines = toc_lines(toc);
        for (const auto& line : *lines) {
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
        const auto lines = toc_lines(toc);
        for (const auto& line : *lines) {
            if (!line.starts_with("## Version:")) continue;
            std::string_view value = text::trim(std::string_view(line).substr(11));
            if (!value.empty()) return std::string(value);
            break;
        }
    }
    return std::string();
}

bool wago_project(const fs::path& game_folder, std::string_view name) {
    for (const auto& toc : tocs(game_folder, name)) {
        const auto lines = toc_lines(toc);
        for (const auto& line : *lines)
            if (line.starts_with("## X-Wago-ID:") && !text::trim(std::string_view(line).substr(13)).empty())
                return true;
    }
    return false;
}

}  // namespace veskarn_core::game
