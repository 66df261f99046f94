// CurseForge folder fingerprints: which files the game loads for an add-on folder, and the
// white-space-blind MurmurHash2 over them.

#include "curseforge.hpp"
#include "game.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace veskarn_core::curseforge {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t murmur_m = 0x5bd1e995;

// The bytes the fingerprint ignores: TAB, LF, CR and space (form feed counts).
constexpr std::array<std::uint8_t, 256> kept_bytes = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = 1;
    t[9] = t[10] = t[13] = t[32] = 0;
    return t;
}();

std::uint32_t load_le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// MurmurHash2, 32-bit, as published.
std::uint32_t murmur2(const unsigned char* data, std::size_t length, std::uint32_t seed) {
    std::uint32_t h = seed ^ static_cast<std::uint32_t>(length);
    while (length >= 4) {
        std::uint32_t k = load_le(data);
        k *= murmur_m;
        k ^= k >> 24;
        k *= murmur_m;
        h *= murmur_m;
        h ^= k;
        data += 4;
        length -= 4;
    }
    switch (length) {
        case 3: h ^= static_cast<std::uint32_t>(data[2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<std::uint32_t>(data[1]) << 8; [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= murmur_m;
            break;
        default: break;
    }
    h ^= h >> 13;
    h *= murmur_m;
    h ^= h >> 15;
    return h;
}

// Drops the ignored bytes in place; gives the new length.
std::size_t squeeze(unsigned char* data, std::size_t length) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        data[out] = c;
        out += kept_bytes[c];
    }
    return out;
}

std::uint32_t hash_owned(std::string& bytes) {
    auto* data = reinterpret_cast<unsigned char*>(bytes.data());
    return murmur2(data, squeeze(data, bytes.size()), 1);
}

// Full Unicode lower case; ASCII names (nearly all of them) take the short road.
std::string lower(std::string_view s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

bool xml_space(char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

std::string strip_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find("<!--", pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, open - pos));
        const std::size_t close = text.find("-->", open + 4);
        if (close == std::string_view::npos) return out;
        pos = close + 3;
    }
}

// The include resolved against the folder of the file that named it, lower-cased; none when a
// segment climbs out with "..".
std::optional<std::string> resolve(std::string_view directory, std::string_view include) {
    std::string joined;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= include.size(); ++i) {
        if (i < include.size() && include[i] != '/' && include[i] != '\\') continue;
        const std::string_view segment = include.substr(start, i - start);
        start = i + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return std::nullopt;
        if (!joined.empty()) joined += '/';
        joined.append(segment);
    }
    return lower(std::string(directory) + "/" + joined);
}

}  // namespace

std::uint32_t file_hash(std::string_view bytes) {
    std::string copy(bytes);
    return hash_owned(copy);
}

std::uint32_t combine(std::span<const std::uint32_t> hashes) {
    std::vector<std::uint32_t> sorted(hashes.begin(), hashes.end());
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (std::uint32_t h : sorted) text += std::to_string(h);
    return file_hash(text);
}

std::vector<std::string> toc_includes(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = text::trim(line);
        if (line.size() > 4 && (ends_with_ci(line, ".lua") || ends_with_ci(line, ".xml")) &&
            line.find("..") == std::string_view::npos)
            out.emplace_back(line);
        if (end == text.size()) break;
    }
    return out;
}

std::vector<std::string> xml_includes(std::string_view raw) {
    std::vector<std::string> out;
    const std::string text = strip_comments(raw);
    const std::string low = ascii_lower(text);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lt = text.find('<', pos);
        if (lt == std::string::npos) break;
        pos = lt + 1;
        std::size_t i = lt + 1;
        if (low.compare(i, 7, "include") == 0) {
            i += 7;
        } else if (low.compare(i, 6, "script") == 0) {
            i += 6;
        } else {
            continue;
        }
        if (i >= text.size() || !xml_space(text[i])) continue;
        while (i < text.size() && xml_space(text[i])) ++i;
        if (low.compare(i, 5, "file=") != 0) continue;
        i += 5;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
        const std::size_t value = i + 1;
        std::size_t line_end = text.find('\n', value);
        if (line_end == std::string::npos) line_end = text.size();
        // The closing quote is the last one on the line that ends the element; an earlier one
        // may belong to the value.
        for (std::size_t c = line_end; c-- > value + 1;) {
            if (text[c] != '"' && text[c] != '\'') continue;
            const std::string_view v(text.data() + value, c - value);
            const std::size_t dots = v.find("..");
            bool climbs = false;
            for (std::size_t d = dots; d != std::string_view::npos; d = v.find("..", d + 1))
                if (d + 2 < v.size()) climbs = true;
            if (climbs) continue;
            std::size_t after = c + 1;
            while (after < text.size() && xml_space(text[after])) ++after;
            if (text.compare(after, 2, "/>") != 0) continue;
            out.emplace_back(v);
            pos = after + 2;
            break;
        }
    }
    return out;
}

std::optional<std::string> read_capped(const fs::path& path, std::uint64_t& total) {
    auto bytes = paths::read_bounded(path, fingerprint_max_file_bytes, [&total](const struct stat& st) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        total += size;
        return size <= fingerprint_max_file_bytes && total <= fingerprint_max_pass_bytes;
    });
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<FileTable> files_under(const fs::path& addons, std::string_view folder) {
    FileTable table;
    struct Pending {
        addons::detail::Dir dir;
        fs::path path;
        std::string prefix;
    };
    const fs::path top_path = addons / std::string(folder);
    auto top = addons::detail::Dir::open(top_path);
    if (!top) return std::nullopt;
    std::vector<Pending> work;
    work.push_back({std::move(*top), top_path, std::string(folder)});
    std::vector<addons::detail::DirEntry> entries;
    while (!work.empty()) {
        Pending here = std::move(work.back());
        work.pop_back();
        if (!here.dir.entries(entries)) return std::nullopt;
        for (auto& e : entries) {
            if (!text::valid_utf8(e.name)) return std::nullopt;
            std::string relative = here.prefix + "/" + e.name;
            if (S_ISREG(e.metadata.st_mode)) {
                table[lower(relative)] = here.path / e.name;
            } else if (S_ISDIR(e.metadata.st_mode)) {
                auto sub = here.dir.child(e.name);
                if (!sub) return std::nullopt;
                work.push_back({std::move(*sub), here.path / e.name, std::move(relative)});
            }
            if (table.size() > fingerprint_max_files) return std::nullopt;
        }
    }
    return table;
}

std::optional<Counted> files_loaded_by(const fs::path& addons, std::string_view folder, const TocTest& toc_test) {
    auto table = files_under(addons, folder);
    if (!table) return std::nullopt;

    std::set<std::string> counted;
    std::vector<std::string> work;
    for (const auto& [name, path] : *table) {
        const std::size_t slash = name.find('/');
        const std::string_view rest = std::string_view(name).substr(slash + 1);
        if (rest == "bindings.xml") counted.insert(name);
        if (rest.find('/') == std::string_view::npos && toc_test(folder, rest)) work.push_back(name);
    }
    // The table is sorted, so the toc files are already in ascending order.
    std::set<std::string> visited;
    std::uint64_t total = 0;
    while (!work.empty()) {
        std::string name = std::move(work.back());
        work.pop_back();
        if (!visited.insert(name).second) continue;
        const auto found = table->find(name);
        if (found == table->end()) continue;
        counted.insert(name);
        const bool toc = name.ends_with(".toc");
        const bool xml = name.ends_with(".xml");
        if (!toc && !xml) continue;
        auto bytes = read_capped(found->second, total);
        if (!bytes) return std::nullopt;
        const std::string content = text::lossy_utf8(*bytes);
        const std::vector<std::string> includes = toc ? toc_includes(content) : xml_includes(content);
        const std::string_view directory = std::string_view(name).substr(0, name.rfind('/'));
        for (const std::string& include : includes)
            if (auto resolved = resolve(directory, include)) work.push_back(std::move(*resolved));
    }

    Counted out;
    out.reserve(counted.size());
    for (const std::string& name : counted) out.emplace_back(name, table->at(name));
    return out;
}

std::optional<std::uint32_t> folder_fingerprint(const fs::path& addons, std::string_view folder) {
    auto files = files_loaded_by(addons, folder, game::own_toc);
    if (!files) return std::nullopt;
    std::vector<std::uint32_t> hashes;
    hashes.reserve(files->size());
    std::uint64_t total = 0;
    for (const auto& [name, path] : *files) {
        auto bytes = read_capped(path, total);
        if (!bytes) return std::nullopt;
        hashes.push_back(hash_owned(*bytes));
    }
    return combine(hashes);
}

}  // namespace veskarn_core::curseforge
