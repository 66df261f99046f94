/*
 * Works out which project and file each installed add-on folder comes from, by comparing folder
 * fingerprints with candidates a lookup returns. A folder is walked and digested by names, sizes
 * and times. Only when that digest differs from the one in cache_ is it hashed again. matches
 * first tries known_or_ask, which answers from candidates_ when they cover each installed
 * fingerprint. Otherwise the Ask goes to the lookup and its reply through answer, which stores the
 * candidates for the next call. Both ways end in exact_matches. changed_ marks the cache as due
 * for writing, and last_failed_ spaces out lookups after a failure.
 */
#include "curseforge.hpp"

#include "fsx.hpp"
#include "hash.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <algorithm>
#include <set>

namespace veskarn_core::curseforge {

namespace {

// Folds only the ASCII letters, so bytes of 0x80 and above must be equal as they stand.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// A project is matched only when its folders agree on exactly one file. If folder A is listed by
// files 10 and 11, and folder B by 11 and 12 of the same project, the intersection is 11 and one
// Match holds both folders. If B were listed by 12 alone, nothing would be common and the project
// would be left out. The groups point into the candidates, which must stay unchanged during the
// call.
std::vector<Match> exact_matches(std::span<const std::pair<std::string, std::uint32_t>> folders,
                                 const Candidates& candidates) {
    // Project to its folders, each with the candidates that list it.
    std::map<std::uint64_t, std::vector<std::pair<std::string, std::vector<const Candidate*>>>> groups;
    for (const auto& [name, fingerprint] : folders) {
        auto found = candidates.find(fingerprint);
        if (found == candidates.end()) continue;
        std::vector<const Candidate*> listing;
        std::set<std::uint64_t> projects;
        for (const Candidate& candidate : found->second) {
            // The same fingerprint is not enough: the candidate must also list a folder of this
            // name.
            const bool lists = std::any_of(candidate.folders.begin(), candidate.folders.end(),
                                           [&](const std::string& folder) { return iequals_ascii(folder, name); });
            if (!lists) continue;
            listing.push_back(&candidate);
            projects.insert(candidate.project);
        }
        // No project means no candidate lists the folder, and two or more make it ambiguous.
        // Either way the folder joins no group, so it can't spoil the agreement of the others.
        if (projects.size() != 1) continue;
        groups[*projects.begin()].emplace_back(name, std::move(listing));
    }

    std::vector<Match> out;
    for (const auto& [project, members] : groups) {
        std::set<std::uint64_t> common;
        // A group exists only once a folder was put into it, so front() is valid here. Its files
        // are the starting set that each further folder can only narrow.
        for (const Candidate* c : members.front().second) common.insert(c->file);
        for (std::size_t i = 1; i < members.size(); ++i) {
            std::set<std::uint64_t> files;
            for (const Candidate* c : members[i].second) {
                if (common.contains(c->file)) files.insert(c->file);
            }
            common = std::move(files);
        }
        // Several common files are refused like none at all: the folders then can't tell which
        // file is installed.
        if (common.size() != 1) continue;
        const std::uint64_t file = *common.begin();
        Match match;
        for (const auto& member : members) match.folders.push_back(member.first);
        std::sort(match.folders.begin(), match.folders.end());
        // The chosen file came out of the first folder's listing, so this loop finds it there.
        for (const Candidate* c : members.front().second) {
            if (c->file == file) {
                match.candidate_folders = c->folders;
                break;
            }
        }
        match.project = project;
        match.file = file;
        out.push_back(std::move(match));
    }
    return out;
}

}  // namespace veskarn_core::curseforge

namespace veskarn_core::addons {

namespace {

// With an empty name this gives the prefix shared by the keys of one add-ons folder, which
// known_or_ask uses to find them.
std::string key_of(const std::filesystem::path& addons, std::string_view name) {
    std::string key = addons.string();
    key += '|';
    key += name;
    return key;
}

// A key that would break the line format (a TAB or a line end in a folder name) is never
// written: the folder is fingerprinted again next time instead of corrupting other lines.
bool writable_key(std::string_view key) { return key.find_first_of("\t\r\n") == std::string_view::npos; }

// Covers names, sizes and modification times, not contents, so checking a folder needs no file to
// be read. The order of the entries counts too: the same entries in another order give another
// digest.
std::string digest_of(std::span<const WalkEntry> entries) {
    std::string lines;
    for (const WalkEntry& entry : entries) {
        lines += entry.relative;
        lines += '\t';
        lines += std::to_string(entry.size);
        lines += '\t';
        lines += std::to_string(entry.modified);
        lines += '\n';
    }
    return hash::sha256_hex(lines);
}

}  // namespace

Finder Finder::on_this_pc(const std::filesystem::path& data_folder) {
    auto text = paths::read_bounded(data_folder / std::string(kFingerprintsFile), kFingerprintsMaxBytes);
    // Without a readable cache the finder starts empty, which costs only fingerprinting the
    // folders again.
    if (!text || !text::valid_utf8(*text)) return Finder{};
    return read(*text);
}

Finder Finder::read(std::string_view text) {
    Finder finder;
    std::size_t start = 0;
    // The bound includes text.size(), so a last line without a line end is still read. After it,
    // start is set one past the size, which ends the loop. An empty line has no TAB and is
    // skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;

        const std::size_t first = line.find('\t');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find('\t', first + 1);
        // A line needs exactly two TABs: key, digest, value. Any other line is skipped alone and
        // the rest are still read.
        if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos) continue;
        const std::string_view key = line.substr(0, first);
        const std::string_view digest = line.substr(first + 1, second - first - 1);
        const std::string_view value = line.substr(second + 1);
        // A SHA-256 in hex has 64 digits. Only the length is checked, since a wrong digest merely
        // fails to match later and the folder is hashed again.
        if (digest.size() != 64) continue;
        std::optional<std::uint32_t> fingerprint;
        // A dash records that the folder had no fingerprint, so it isn't tried again until its
        // digest changes.
        if (value != "-") {
            fingerprint = curseforge::parse_u32(value);
            if (!fingerprint) continue;
        }
        finder.cache_.insert_or_assign(std::string(key), Entry{std::string(digest), fingerprint});
    }
    return finder;
}

std::optional<std::uint32_t> Finder::fingerprint(const std::filesystem::path& addons, const std::string& name) {
    const std::string names[] = {name};
    return fingerprints(addons, names).front();
}

std::vector<std::optional<std::uint32_t>> Finder::fingerprints(const std::filesystem::path& addons,
                                                               std::span<const std::string> listed) {
    // Folders whose files are as they were keep their fingerprint; the others are fingerprinted
    // together, so listing one overlaps hashing another.
    std::vector<std::optional<std::uint32_t>> out(listed.size());
    std::vector<std::string> unknown;
    std::vector<std::pair<std::size_t, std::string>> unknown_digests;  // index into listed, digest
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const std::string names[] = {listed[i]};
        // A folder that can't be walked gets no fingerprint, and its cache entry stays as it was.
        auto entries = walk(addons, names);
        if (!entries) continue;
        std::string digest = digest_of(*entries);
        if (auto cached = cache_.find(key_of(addons, listed[i]));
            cached != cache_.end() && cached->second.digest == digest) {
            // This may be none as well: a remembered lack of a fingerprint counts as a hit.
            out[i] = cached->second.fingerprint;
            continue;
        }
        unknown.push_back(listed[i]);
        unknown_digests.emplace_back(i, std::move(digest));
    }
    // The result runs parallel to unknown, and unknown_digests leads each place back to its index
    // in listed. If only the folders at 1 and 4 are unknown, found[1] goes to out[4].
    const auto found = curseforge::folder_fingerprints(addons, unknown);
    for (std::size_t u = 0; u < unknown.size(); ++u) {
        auto& [i, digest] = unknown_digests[u];
        out[i] = found[u];
        // The digest was taken before the hashing. If a file's size or time changes in between,
        // the next walk gives a different digest and the folder is hashed again.
        cache_.insert_or_assign(key_of(addons, listed[i]), Entry{std::move(digest), found[u]});
        changed_ = true;
    }
    return out;
}

std::variant<std::vector<curseforge::Match>, Ask> Finder::known_or_ask(const std::filesystem::path& addons,
                                                                       std::span<const std::string> wanted) {
    std::vector<std::string> listed = installed_folders(addons);
    // The order matters below: the binary search over listed needs it, and so does the lower_bound
    // over fingerprinted, which is filled in the same order.
    std::sort(listed.begin(), listed.end());

    const std::string prefix = key_of(addons, "");
    // Keys with the same prefix lie together in the ordered cache, so the walk can stop at the
    // first one without it. Entries of folders no longer installed are dropped here.
    for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.starts_with(prefix);) {
        const std::string_view rest = std::string_view(it->first).substr(prefix.size());
        if (std::binary_search(listed.begin(), listed.end(), rest)) {
            ++it;
        } else {
            it = cache_.erase(it);
            changed_ = true;
        }
    }

    const std::vector<std::optional<std::uint32_t>> prints = fingerprints(addons, listed);
    std::vector<std::pair<std::string, std::uint32_t>> fingerprinted;
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (prints[i]) fingerprinted.emplace_back(listed[i], *prints[i]);

    Ask ask;
    // The question covers all fingerprinted folders, not just the wanted ones, so a later call for
    // other names can be answered from the stored candidates. ask.folders holds the wanted ones; a
    // wanted name that isn't installed or has no fingerprint is left out.
    for (const auto& item : fingerprinted) ask.fingerprints.push_back(item.second);
    for (const std::string& name : wanted) {
        auto at = std::lower_bound(fingerprinted.begin(), fingerprinted.end(), name,
                                   [](const auto& item, const std::string& n) { return item.first < n; });
        if (at != fingerprinted.end() && at->first == name) ask.folders.push_back(*at);
    }

    if (auto known = candidates_.find(addons); known != candidates_.end()) {
        const bool all = std::all_of(ask.fingerprints.begin(), ask.fingerprints.end(),
                                     [&](std::uint32_t fp) { return known->second.contains(fp); });
        // One fingerprint not asked about before makes the whole list be asked again. With 7 and 9
        // stored, asking for 7 and 9 is answered here, while 7 and 12 returns the Ask. A stored
        // empty list counts as known.
        if (all) return curseforge::exact_matches(ask.folders, known->second);
    }
    return ask;
}

std::optional<std::vector<curseforge::Match>> Finder::answer(const std::filesystem::path& addons, const Ask& ask,
                                                             std::optional<curseforge::Candidates> reply,
                                                             std::int64_t now) {
    // No reply means the lookup failed. Candidates from an earlier reply are kept, and the time
    // starts the pause that matches observes.
    if (!reply) {
        last_failed_ = now;
        return std::nullopt;
    }
    curseforge::Candidates fresh;
    for (std::uint32_t fp : ask.fingerprints) {
        auto given = reply->find(fp);
        // A fingerprint missing from the reply is stored with an empty list, otherwise
        // known_or_ask would take it for unasked and look it up each time.
        fresh.insert_or_assign(fp, given == reply->end() ? std::vector<curseforge::Candidate>{} : given->second);
    }
    // Matching comes before the store, because fresh is moved from there.
    auto result = curseforge::exact_matches(ask.folders, fresh);
    candidates_.insert_or_assign(addons, std::move(fresh));
    last_failed_.reset();
    return result;
}

std::optional<std::vector<curseforge::Match>> Finder::matches(const std::filesystem::path& addons,
                                                              std::span<const std::string> wanted, Lookup& lookup,
                                                              std::int64_t now, bool force) {
    auto known = known_or_ask(addons, wanted);
    if (auto* found = std::get_if<std::vector<curseforge::Match>>(&known)) {
        last_failed_.reset();
        return std::move(*found);
    }
    const Ask& ask = std::get<Ask>(known);
    // In whole milliseconds this means at least the pause has passed: with a pause of 1000, a
    // difference of 999 is too early and 1000 is due. force skips the wait.
    const bool due = force || !last_failed_ || now - *last_failed_ > kLookupPauseMs - 1;
    // The caller gets the same empty result as from a failed lookup, without a lookup being made.
    if (!due) return std::nullopt;
    return answer(addons, ask, lookup.lookup(ask.fingerprints), now);
}

std::expected<std::vector<pack::Found>, Unreachable> Finder::sources(const std::filesystem::path& addons,
                                                                      std::span<const std::string> wanted,
                                                                      Lookup& lookup, std::int64_t now, bool force) {
    auto found = matches(addons, wanted, lookup, now, force);
    // Unreachable covers both a failed lookup and one held back by the pause. A reply that matches
    // nothing gives an empty list instead.
    if (!found) return std::unexpected(Unreachable{});
    std::vector<pack::Found> out;
    out.reserve(found->size());
    for (curseforge::Match& match : *found) out.push_back(pack::Found{std::move(match.folders), match.project});
    return out;
}

// Drops the stored empty answers for these folders, so the next known_or_ask has to ask again.
// Fingerprints with candidates stay. The fingerprints come from the cache as they are, without
// walking the folders.
void Finder::forget_unmatched(const std::filesystem::path& addons, std::span<const std::string> names) {
    auto known = candidates_.find(addons);
    if (known == candidates_.end()) return;
    for (const std::string& name : names) {
        auto cached = cache_.find(key_of(addons, name));
        if (cached == cache_.end() || !cached->second.fingerprint) continue;
        auto remembered = known->second.find(*cached->second.fingerprint);
        if (remembered != known->second.end() && remembered->second.empty()) known->second.erase(remembered);
    }
}

// Gives the text once per change: the flag is cleared here, so a second call returns none until
// the cache changes again.
std::optional<std::string> Finder::kept() {
    if (!changed_) return std::nullopt;
    changed_ = false;
    std::vector<std::string> lines;
    lines.reserve(cache_.size());
    for (const auto& [key, entry] : cache_) {
        if (!writable_key(key)) continue;
        lines.push_back(key + "\t" + entry.digest + "\t" +
                        (entry.fingerprint ? std::to_string(*entry.fingerprint) : std::string("-")));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Line ends go between lines only, and read accepts a last line without one.
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

void Finder::keep(const std::filesystem::path& data_folder) {
    auto text = kept();
    if (!text) return;
    // A cache the program can rebuild: no syncing to the disk.
    auto folder = fsx::Dir::open_making(data_folder);
    if (folder) (void)folder->save(kFingerprintsFile, *text, 0666, fsx::Durability::Plain);
}

}  // namespace veskarn_core::addons
