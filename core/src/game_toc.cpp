/*
 * Finds an add-on folder's own toc files and reads titles, versions and Wago marks out of them.
 * Each query starts from an fsx::Look over the AddOns folder: the folder's names are filtered and
 * put in reading order, then each toc's lines go to a small picker until one answers. Lines are
 * kept in one store for the whole process, keyed by file stamp, so a file found there is not
 * opened. The overloads that take a path build a Look for that one call.
 */
#include "game.hpp"

#include "file_stamp.hpp"
#include "fsx.hpp"
#include "text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace veskarn_core::game {

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// The toc files' lines, by the identity of the file they were read from and its stamp. The
// install screen asks for the same titles and versions of every add-on every few seconds; only
// what changed is read again.
KeptByStamp<Lines>& kept_lines() {
    static KeptByStamp<Lines> k;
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

bool lower_equal(char a, char b) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(a) == low(b);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    // The size test comes first because std::equal reads as many characters of the text as the
    // prefix has. Only A to Z are folded.
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), lower_equal);
}

// The positions among the folder's names of the add-on's own toc files that are regular files,
// in reading order: the exact name first, then by name.
std::vector<std::size_t> own_tocs(const fsx::Look::Folder& folder, std::string_view name) {
    std::vector<std::pair<bool, std::size_t>> found;
    const std::vector<std::string>& names = *folder.names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& entry = names[i];
        const auto& st = folder.entries[i];
        if (!own_toc_file(name, entry, st ? &*st : nullptr)) continue;
        // The 4 is the length of ".toc". For the folder Foo, FOO.toc is exact and Foo-Bar.toc is
        // not; the flag is stored negated because false sorts before true.
        const bool exact = entry.size() == name.size() + 4 && starts_with_ci(entry, name);
        found.emplace_back(!exact, i);
    }
    std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return names[a.second] < names[b.second];
    });
    std::vector<std::size_t> out;
    out.reserve(found.size());
    for (const auto& f : found) out.push_back(f.second);
    return out;
}

// The lines of one toc file of the add-on folder `name`, trimmed; an unreadable or too large
// file has none.
std::shared_ptr<const Lines> toc_lines(fsx::Look& look, std::string_view name, const fsx::Look::Folder& folder,
                                       std::size_t index) {
    // own_tocs yields only indexes whose entry has metadata, so the dereference holds.
    if (auto kept = kept_lines().find(FileStamp::of(*folder.entries[index]))) return kept;
    auto dir = look.reopen(name);
    if (!dir) return std::make_shared<const Lines>();
    std::optional<FileStamp> read_from;
    auto bytes = dir->read((*folder.names)[index], toc_max_bytes, [&](const struct stat& opened) {
        // The stamp is taken from the file actually opened, which may have been replaced since the
        // folder was listed; keeping the lines under the listed stamp could tie new content to an
        // old stamp.
        read_from = FileStamp::of(opened);
        return true;
    });
    // A failed read is not kept, so the next call tries the file again.
    if (!bytes) return std::make_shared<const Lines>();
    auto lines = std::make_shared<const Lines>(split_lines(text::lossy_utf8(*bytes)));
    if (read_from) kept_lines().keep(*read_from, lines);
    return lines;
}

// The first toc file's answer for the add-on, in reading order: `pick` is given each file's
// lines and answers a value to stop there.
template <class T, class Pick>
std::optional<T> first_of_tocs(fsx::Look& look, std::string_view name, Pick pick) {
    const auto& folder = look.folder(name);
    if (!folder) return std::nullopt;
    for (std::size_t index : own_tocs(*folder, name))
        if (auto value = pick(*toc_lines(look, name, *folder, index))) return value;
    return std::nullopt;
}

fs::path add_ons(const fs::path& game_folder) { return game_folder / "Interface" / "AddOns"; }

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Whether the byte at `i` starts a character (or the text ends there).
bool boundary(std::string_view s, std::size_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xc0 gives 0x80 for them
    // and for no other byte.
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
}

}  // namespace

bool own_toc(std::string_view folder_name, std::string_view file_name) {
    // Compared in place: the install screen asks this of every name in every add-on folder.
    if (file_name.size() < folder_name.size() + 4) return false;
    if (!starts_with_ci(file_name.substr(file_name.size() - 4), ".toc")) return false;
    const std::string_view stem = file_name.substr(0, file_name.size() - 4);
    if (!starts_with_ci(stem, folder_name)) return false;
    if (stem.size() == folder_name.size()) return true;
    // With the folder Foo, Foo_Bar.toc and Foo-Bar.toc pass while FooBar.toc is refused. The index
    // is in range because the stem is longer than the folder name here.
    return stem[folder_name.size()] == '-' || stem[folder_name.size()] == '_';
}

bool own_toc_file(std::string_view folder_name, std::string_view file_name, const struct stat* metadata) {
    return own_toc(folder_name, file_name) && text::valid_utf8(file_name) && metadata && S_ISREG(metadata->st_mode);
}

std::vector<fs::path> tocs_in(fsx::Look& addons, std::string_view name) {
    std::vector<fs::path> out;
    const auto& folder = addons.folder(name);
    if (!folder) return out;
    const fs::path parent = addons.root() / name;
    for (std::size_t index : own_tocs(*folder, name)) out.push_back(parent / (*folder->names)[index]);
    return out;
}

std::vector<fs::path> tocs_in(const fs::path& parent, std::string_view name) {
    fsx::Look look(parent);
    return tocs_in(look, name);
}

std::vector<fs::path> tocs(const fs::path& game_folder, std::string_view name) {
    return tocs_in(add_ons(game_folder), name);
}

bool has_toc(fsx::Look& addons, std::string_view name) {
    const auto& folder = addons.folder(name);
    // Looks at names and file kinds only, so a toc too large to be read still counts.
    return folder && !own_tocs(*folder, name).empty();
}

bool has_toc(const fs::path& parent, std::string_view name) {
    fsx::Look look(parent);
    return has_toc(look, name);
}

// Walks the title from bar to bar and sends the runs between them through text_rule. Uncoloured
// text is kept; coloured text is kept only until some uncoloured, non-blank text has appeared. So
// "|cff00ff00Foo|r Bar" gives "Foo Bar", while "Foo |cff00ff00new|r" gives "Foo " and loses the
// coloured tail.
std::string strip_escapes(std::string_view s) {
    std::string out;
    bool colour = false;
    bool shown = false;
    auto text_rule = [&](std::string_view run) {
        if (!colour) {
            out.append(run);
            // Blank runs do not count as shown, so a space before a coloured name does not cause
            // the name to be dropped.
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
                // Eight characters must follow the "c", and the cut after them must not split a
                // UTF-8 character. The 9 is the "c" plus those eight.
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
                // A doubled bar stands for one literal bar and follows the same colour rule as
                // other text.
                text_rule("|");
                ++i;
                break;
            case 'T':
            case 'A': {
                const char* close = s[i] == 'T' ? "|t" : "|a";
                auto end = s.find(close, i + 1);
                // An escape that is never closed swallows the rest of the title; what was gathered
                // before it is the answer.
                if (end == std::string_view::npos) return out;
                i = end + 2;
                break;
            }
            default:
                break;  // the character stays as text
        }
    }
}

std::optional<std::string> addon_title(fsx::Look& addons, std::string_view name) {
    return first_of_tocs<std::string>(addons, name, [](const Lines& lines) -> std::optional<std::string> {
        for (const auto& line : lines) {
            if (!line.starts_with("## Title:")) continue;
            // The 9 is the length of "## Title:". If nothing is left after cleaning and trimming,
            // the search moves on to the next toc file, not to a later line of this one.
            std::string cleaned = strip_escapes(std::string_view(line).substr(9));
            std::string_view trimmed = text::trim(cleaned);
            if (!trimmed.empty()) return std::string(trimmed);
            break;  // this file's first title line is the one that counts
        }
        return std::nullopt;
    });
}

std::optional<std::string> addon_title(const fs::path& game_folder, std::string_view name) {
    fsx::Look look(add_ons(game_folder));
    return addon_title(look, name);
}

std::string addon_name(fsx::Look& addons, std::string_view name) {
    if (auto title = addon_title(addons, name)) return *title;
    return std::string(name);
}

std::string addon_name(const fs::path& game_folder, std::string_view name) {
    fsx::Look look(add_ons(game_folder));
    return addon_name(look, name);
}

std::optional<std::string> addon_version(fsx::Look& addons, std::string_view name) {
    // Keeps two cases apart: no toc at all gives nothing, while a toc without a version gives an
    // empty string at the end.
    if (!has_toc(addons, name)) return std::nullopt;
    auto version = first_of_tocs<std::string>(addons, name, [](const Lines& lines) -> std::optional<std::string> {
        for (const auto& line : lines) {
            if (!line.starts_with("## Version:")) continue;
            std::string_view value = text::trim(std::string_view(line).substr(11));
            if (!value.empty()) return std::string(value);
            break;
        }
        return std::nullopt;
    });
    return version ? std::move(version) : std::string();
}

std::optional<std::string> addon_version(const fs::path& game_folder, std::string_view name) {
    fsx::Look look(add_ons(game_folder));
    return addon_version(look, name);
}

bool wago_project(fsx::Look& addons, std::string_view name) {
    return first_of_tocs<bool>(addons, name, [](const Lines& lines) -> std::optional<bool> {
               // Unlike in the title and version searches, an empty value does not end the file:
               // later lines are still tried. The picker never answers false, so the tocs are all
               // searched before value_or supplies it.
               for (const auto& line : lines)
                   if (line.starts_with("## X-Wago-ID:") && !text::trim(std::string_view(line).substr(13)).empty())
                       return true;
               return std::nullopt;
           })
        .value_or(false);
}

bool wago_project(const fs::path& game_folder, std::string_view name) {
    fsx::Look look(add_ons(game_folder));
    return wago_project(look, name);
}

}  // namespace veskarn_core::game
