// Reading add-on folders on disk: the walk of every file under a set of add-on folders, the
// record's file entries with their digests, the toc files of all add-ons and the folder list.

#include "addons.hpp"
#include "fsx.hpp"
#include "hash.hpp"
#include "text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace veskarn_core::addons {

namespace detail {

// Whole milliseconds, with the rest cut off: 5 s and 250,999,999 ns give 5250. A time before 1970
// gives nothing, and walk_into then fails.
std::optional<std::int64_t> modified_ms(const struct stat& metadata) {
    if (metadata.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(metadata.st_mtim.tv_sec) * 1000 + metadata.st_mtim.tv_nsec / 1'000'000;
}

// Checks the last part of each path before the visitor sees it: "Foo/a.lua" gives "a.lua". Without
// a slash, rfind returns npos, and adding 1 wraps to 0, so the whole name is checked. A name that
// is not UTF-8 is answered with false, as if the visitor had refused it.
bool visit_tree(fsx::Look& look, std::string_view name, const Seen& visit) {
    return look.walk(name, [&](std::string_view relative, const struct stat& st) {
        const std::string_view entry = relative.substr(relative.rfind('/') + 1);
        return text::valid_utf8(entry) && visit(relative, st);
    });
}

bool visit_tree(const fs::path& root, std::string_view name, const Visitor& visit) {
    fsx::Look look(root);
    return visit_tree(look, name, [&](std::string_view relative, const struct stat& st) {
        return visit(std::string(relative), root / relative, st);
    });
}

// Collects the regular files under all the names into one sorted list. On false, `out` may hold
// part of the files and must not be used.
bool walk_into(fsx::Look& look, std::span<const std::string> names, std::vector<WalkEntry>& out, bool full_paths) {
    out.clear();
    for (const std::string& name : names) {
        const bool walked = visit_tree(look, name, [&](std::string_view relative, const struct stat& st) {
            // Directories are passed without an entry, so an empty folder leaves no trace in the
            // list.
            if (S_ISDIR(st.st_mode)) return true;
            if (!S_ISREG(st.st_mode)) return false;  // a link, a pipe, a device
            auto modified = modified_ms(st);
            if (!modified) return false;
            out.push_back({std::string(relative), full_paths ? look.root() / relative : fs::path(),
                           static_cast<std::uint64_t>(st.st_size), *modified});
            return true;
        });
        if (!walked) return false;
    }
    // Sorted over all folders together, by the bytes of the relative path, so that the list does
    // not depend on the order in which the disk returns names; compare pairs it with the record by
    // position.
    std::stable_sort(out.begin(), out.end(),
                     [](const WalkEntry& a, const WalkEntry& b) { return a.relative < b.relative; });
    return true;
}

// Touches ASCII capitals only, so the bytes of multi-byte UTF-8 letters stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Hands over to the install's own rule, so that names count as the same folder here exactly when
// they do there.
bool same_ci(std::string_view a, std::string_view b) { return install::same_folder_name(a, b); }

bool listed_ci(std::span<const std::string> names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_ci(n, name); });
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists_as_itself(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace detail

namespace {

// Files of an installed add-on are never larger than an archive may unpack.
constexpr std::size_t file_read_bound = 1'073'741'824;

// The names in a folder; empty when it cannot be listed.
std::vector<std::string> names_in(const fsx::Dir& dir) {
    // A failed listing reads as an empty folder, so callers cannot tell the two apart.
    auto names = dir.list();
    return names ? std::move(*names) : std::vector<std::string>{};
}

}  // namespace

std::optional<std::vector<WalkEntry>> walk(const fs::path& root, std::span<const std::string> names) {
    fsx::Look look(root);
    std::vector<WalkEntry> result;
    if (!detail::walk_into(look, names, result, true)) return std::nullopt;
    return result;
}

// Builds the record's file entries in the order given. A single file that cannot be read within
// the bound makes the whole result empty, so a partial manifest is never returned.
std::optional<std::vector<FileEntry>> manifest(std::span<const WalkEntry> entries, const KnownDigests* known) {
    std::vector<FileEntry> out;
    out.reserve(entries.size());
    for (const WalkEntry& e : entries) {
        if (known) {
            const auto it = known->find(e.relative);
            // A known digest is reused when path and size both match, without reading the file;
            // the time still comes from the walk. The caller must therefore pass only digests that
            // belong to these very files.
            if (it != known->end() && it->second.first == e.size) {
                out.push_back({e.relative, e.size, it->second.second, e.modified});
                continue;
            }
        }
        auto bytes = paths::read_bounded(e.full, file_read_bound);
        if (!bytes) return std::nullopt;
        out.push_back({e.relative, e.size, hash::sha256_hex(*bytes), e.modified});
    }
    return out;
}

std::set<std::string> tocs(const fs::path& addons) {
    std::set<std::string> out;
    auto dir = fsx::Dir::open(addons);
    if (!dir) return out;
    for (const std::string& folder : names_in(*dir)) {
        if (!text::valid_utf8(folder)) continue;
        // One level only; a linked add-on folder is listed too, since the game loads it.
        auto inner = fsx::Dir::open(addons / folder);
        if (!inner) continue;
        for (const std::string& file : names_in(*inner)) {
            if (!text::valid_utf8(file)) continue;
            const std::string lower = detail::ascii_lower(file);
            // Folder and file are both lowered, so "Foo/Foo.TOC" becomes "foo/foo.toc" and a
            // change of letter case alone makes no difference between two sets.
            if (lower.size() >= 4 && lower.ends_with(".toc")) out.insert(detail::ascii_lower(folder) + "/" + lower);
        }
    }
    return out;
}

// Finds the entries of the AddOns folder that hold one of the names, in any letter case, and were
// not put there under an old name.
std::vector<std::string> in_the_way(fsx::Look& addons, std::span<const std::string> names,
                                    std::span<const std::string> old, int* unlisted) {
    std::vector<std::string> out;
    auto add = [&](const std::string& entry) {
        // Two names that differ only in case would match the same entry, which is to be reported
        // once.
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
    };
    // The AddOns folder's names, as kept while the folder is unchanged.
    std::optional<fsx::Dir> dir;
    std::shared_ptr<const std::vector<std::string>> listed;
    int error = 0;
    if (auto opened = fsx::Dir::open(addons.root())) {
        if (auto st = opened->stat()) {
            if (auto kept = fsx::kept_list(*opened, *st)) listed = std::move(*kept);
            else error = kept.error().code;
        } else {
            error = st.error().code;
        }
        // Kept open past the listing, because put_there_before looks up entries through it.
        dir = std::move(*opened);
    } else {
        error = opened.error().code;
    }
    // Zero means listed. A failure without a code of its own becomes EIO, so that it is never
    // mistaken for success.
    if (unlisted) *unlisted = listed ? 0 : error ? error : EIO;
    if (!listed) {
        // Not listed: only what stands under the names themselves is known.
        for (const std::string& name : names)
            if (!detail::listed_ci(old, name) && addons.exists(name)) add(name);
        return out;
    }
    // Whether the entry is the one an old name reaches: that very name, or another letter case of
    // it where the disk ignores case (both names then reach the same entry).
    auto put_there_before = [&](const std::string& entry) {
        if (std::find(old.begin(), old.end(), entry) != old.end()) return true;
        auto st = dir->stat(entry);
        if (!st) return false;
        // Device and inode decide, not the spelling. Where the disk tells case apart, an old "Foo"
        // and an entry "foo" are two folders, and "foo" is in the way; where it does not, both
        // reach one inode.
        return std::any_of(old.begin(), old.end(), [&](const std::string& o) {
            if (!detail::same_ci(o, entry)) return false;
            auto reached = dir->stat(o);
            return reached && reached->st_dev == st->st_dev && reached->st_ino == st->st_ino;
        });
    };
    for (const std::string& name : names)
        for (const std::string& entry : *listed)
            if (detail::same_ci(entry, name) && !put_there_before(entry)) add(entry);
    return out;
}

// Puts together what an install needs to know beforehand: entries in the way, old folders still on
// disk that the new file no longer has, and whether all its folders exist. With no names,
// all_present is true.
Standing standing(fsx::Look& addons, std::span<const std::string> names, std::span<const std::string> old) {
    Standing s;
    s.others = in_the_way(addons, names, old, &s.unlisted);
    s.stale = std::any_of(old.begin(), old.end(),
                          [&](const std::string& o) { return addons.exists(o) && !detail::listed_ci(names, o); });
    s.all_present = std::all_of(names.begin(), names.end(), [&](const std::string& n) { return addons.exists(n); });
    return s;
}

// Lists directories only; plain files, names that are not UTF-8 and entries that cannot be
// examined are left out. The order is that of the listing.
std::vector<std::string> installed_folders(const fs::path& addons) {
    std::vector<std::string> out;
    auto dir = fsx::Dir::open(addons);
    if (!dir) return out;
    for (std::string& name : names_in(*dir)) {
        auto st = dir->stat(name);
        if (st && S_ISDIR(st->st_mode) && text::valid_utf8(name)) out.push_back(std::move(name));
    }
    return out;
}

}  // namespace veskarn_core::addons
