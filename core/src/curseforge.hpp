#pragma once

// CurseForge as the program sees it: the folder fingerprints that recognise an add-on folder as a
// CurseForge file, and the client of the catalog's CurseForge proxy (downloads, fingerprint
// look-ups, newest files, names, icons, folder links). The records the install side passes
// between them and the add-on code (candidates, matches, resolved projects, fetch and look-up
// interfaces) are declared with the add-ons.

#include "addons.hpp"
#include "net.hpp"
#include "pack.hpp"
#include "session.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veskarn_core::curseforge {

// ---------------------------------------------------------------------------------------------
// Folder fingerprints
//
// Only the files the game loads for a folder count: its own toc files, what they list, what the
// listed XML files include, and a top-level bindings.xml. Each is hashed with 32-bit MurmurHash2
// (seed 1) over its bytes without TAB, LF, CR and space; the file hashes are combined by hashing
// their sorted decimal texts.

// Limits, all inclusive.
inline constexpr std::size_t fingerprint_max_files = 20'000;
inline constexpr std::uint64_t fingerprint_max_file_bytes = 67'108'864;
inline constexpr std::uint64_t fingerprint_max_pass_bytes = 268'435'456;

// Lower-cased relative name ("folder/sub/file.lua") to the file's path.
using FileTable = std::map<std::string, std::filesystem::path>;
// The counting files, ascending by relative name.
using Counted = std::vector<std::pair<std::string, std::filesystem::path>>;
// Whether a file name directly in the folder is one of the folder's own toc files.
using TocTest = std::function<bool(std::string_view folder, std::string_view file)>;

// The fingerprint of addons/folder; none when it cannot be fingerprinted.
std::optional<std::uint32_t> folder_fingerprint(const std::filesystem::path& addons, std::string_view folder);
// The fingerprints of several folders, in their order: the same as folder_fingerprint of each,
// with the listing of one folder overlapping the hashing of the ones before.
std::vector<std::optional<std::uint32_t>> folder_fingerprints(const std::filesystem::path& addons,
                                                             std::span<const std::string> folders);

std::optional<Counted> files_loaded_by(const std::filesystem::path& addons, std::string_view folder,
                                       const TocTest& toc_test);

// Every regular file under the folder (links and other entries ignored, never followed); none
// when a folder cannot be listed, a name is not UTF-8 or there are more than 20,000 files.
std::optional<FileTable> files_under(const std::filesystem::path& addons, std::string_view folder);

// The .lua and .xml lines of a toc text, in file order and their own case.
std::vector<std::string> toc_includes(std::string_view text);
// The file values of the Script and Include elements of an XML text.
std::vector<std::string> xml_includes(std::string_view text);

// One file's bytes when it is a regular file of at most 64 MiB and the pass's running total,
// which this adds the file's size to, stays within 256 MiB.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::uint64_t& total);

// MurmurHash2 (seed 1) of the bytes without TAB, LF, CR and space.
std::uint32_t file_hash(std::string_view bytes);
namespace detail {
// The same, without the processor's vector instructions: what processors without them use (ARM).
std::uint32_t file_hash_portable(std::string_view bytes);
}  // namespace detail
// The hash of the ascending file hashes written in decimal one after the other.
std::uint32_t combine(std::span<const std::uint32_t> hashes);

}  // namespace veskarn_core::curseforge

// ---------------------------------------------------------------------------------------------
// The catalog's CurseForge endpoints

namespace veskarn_core::curseforge {

inline constexpr std::uint64_t kMaxFile = 104'857'600;       // a CurseForge download
inline constexpr std::uint64_t kMaxLookupAnswer = 2'097'152;  // a fingerprint look-up answer
inline constexpr std::uint64_t kMaxSmallAnswer = 524'288;     // newest files, names, links
inline constexpr std::uint64_t kMaxIcon = 262'144;
inline constexpr std::size_t kLookupChunk = 2'000;  // fingerprints per look-up request
// Projects per request for the newest files and the names: they travel in the address, and 200
// ids of at most 16 digits (2^53 - 1) with their commas are at most 3,400 bytes, well inside the
// 8 KB that servers and proxies commonly allow a request line.
inline constexpr std::size_t kProjectsChunk = 200;

// The CurseForge site's root address: scheme, host with its www label, "/".
inline constexpr std::string_view kSiteRoot = "https://www.curseforge.com/";
inline constexpr std::string_view kSiteHost = "curseforge.com";

// The catalog's CurseForge proxy for the selected game.
class Catalog final : public addons::Fetch, public addons::Lookup {
public:
    Catalog(std::shared_ptr<session::Session> session, std::string flavor)
        : session_(std::move(session)), flavor_(std::move(flavor)) {}

    // The file into the writer, at most 104,857,600 bytes.
    addons::Fetched fetch(std::uint64_t project, std::uint64_t file, net::Sink& writer) override;
    // Every fingerprint's candidates, asked in requests of at most 2,000; nothing when any
    // request fails (no partial answer).
    std::optional<Candidates> lookup(std::span<const std::uint32_t> fingerprints) override;

    const std::string& flavor() const { return flavor_; }

private:
    std::shared_ptr<session::Session> session_;
    std::string flavor_;
};

// Readers of the proxy's answers: used whole or not at all.
std::optional<Candidates> read_matches(std::string_view body);
std::optional<addons::ResolvedTable> read_resolved(std::string_view body);
std::optional<ManualOnly> read_manual_only(std::string_view body);
std::optional<ManualOnly> read_paused(std::string_view body);

// The newest file of each project, asked in requests of at most 200 projects; nothing when any
// asked project is missing or any answer is unusable.
std::optional<addons::ResolvedTable> resolve(session::Session& session, std::string_view flavor,
                                             std::span<const std::uint64_t> projects);
// The names of the asked projects the catalog knows, asked in requests of at most 200 projects;
// bad members are skipped, and any failed request gives nothing.
std::optional<std::map<std::uint64_t, std::string>> names(session::Session& session,
                                                          std::span<const std::uint64_t> projects);
// The project's icon as a data address.
std::optional<std::string> icon(session::Session& session, std::uint64_t project);

// What a creator typed to name a project: its id or its slug.
struct Slug {
    std::string text;
    friend bool operator==(const Slug&, const Slug&) = default;
};
using ProjectRef = std::variant<std::uint64_t, Slug>;

std::optional<ProjectRef> parse_project(std::string_view text);

// The project a creator's folder links to, or the code of the refusal to answer.
std::expected<std::uint64_t, std::string> link(session::Session& session, std::string_view flavor,
                                               std::string_view folder, const ProjectRef& project);

// The project's page on the CurseForge site.
std::string project_page(std::uint64_t project);
// A page address the catalog sent, when it is plainly one of the site's.
std::optional<std::string> safe_page(const json::Value* value);

// Every byte but A-Z a-z 0-9 "-" "." "_" "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// Digits with an optional leading "+": the number when it fits.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace veskarn_core::curseforge

// ---------------------------------------------------------------------------------------------
// The fingerprint cache and the add-on finder

namespace veskarn_core::curseforge {

// The local folders whose candidates all name one project and together exactly one file of it,
// in ascending project order.
std::vector<Match> exact_matches(std::span<const std::pair<std::string, std::uint32_t>> folders,
                                 const Candidates& candidates);

}  // namespace veskarn_core::curseforge

namespace veskarn_core::addons {

// What the finder must ask the catalog before it can answer.
struct Ask {
    std::vector<std::uint32_t> fingerprints;                      // every fingerprinted folder, in name order
    std::vector<std::pair<std::string, std::uint32_t>> folders;  // the wanted folders that have one
    friend bool operator==(const Ask&, const Ask&) = default;
};

// No answer could be had from the catalog.
struct Unreachable {
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
};

inline constexpr std::string_view kFingerprintsFile = "fingerprints.txt";
// fingerprints.txt is read at most this large; a larger one counts as no cache at all.
inline constexpr std::size_t kFingerprintsMaxBytes = 16 * 1024 * 1024;
// After a failed look-up the catalog is asked again only once this much time has passed.
inline constexpr std::int64_t kLookupPauseMs = 30'000;

// Recognises the CurseForge files of a game's add-on folders. Owned by the command layer behind
// its lock; holds no lock of its own.
class Finder {
public:
    struct Entry {
        std::string digest;  // 64 lower-case hex: SHA-256 of the folder's file list
        std::optional<std::uint32_t> fingerprint;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // The cache kept in the data folder; an empty finder when it cannot be read.
    static Finder on_this_pc(const std::filesystem::path& data_folder);
    // The cache of a file text.
    static Finder read(std::string_view text);

    // The matches of the wanted folders when everything fingerprinted is already known, else
    // what to ask the catalog.
    std::variant<std::vector<curseforge::Match>, Ask> known_or_ask(const std::filesystem::path& addons,
                                                                   std::span<const std::string> wanted);
    // Takes the catalog's reply (none: the look-up failed).
    std::optional<std::vector<curseforge::Match>> answer(const std::filesystem::path& addons, const Ask& ask,
                                                         std::optional<curseforge::Candidates> reply,
                                                         std::int64_t now);
    // Both halves with the look-up between, not asking within 30 s of a failed look-up unless
    // forced.
    std::optional<std::vector<curseforge::Match>> matches(const std::filesystem::path& addons,
                                                          std::span<const std::string> wanted, Lookup& lookup,
                                                          std::int64_t now, bool force);
    std::expected<std::vector<pack::Found>, Unreachable> sources(const std::filesystem::path& addons,
                                                                  std::span<const std::string> wanted,
                                                                  Lookup& lookup, std::int64_t now, bool force);
    // Forgets the remembered empty answers of those folders so they are asked again.
    void forget_unmatched(const std::filesystem::path& addons, std::span<const std::string> names);

    // The file text when the cache changed since the last call.
    std::optional<std::string> kept();
    // Writes fingerprints.txt when the cache changed; failures are dropped.
    void keep(const std::filesystem::path& data_folder);

    // The fingerprint of one folder through the cache.
    std::optional<std::uint32_t> fingerprint(const std::filesystem::path& addons, const std::string& name);

    const std::map<std::string, Entry>& cache() const { return cache_; }
    std::optional<std::int64_t> last_failed() const { return last_failed_; }

private:
    // The fingerprints of the folders, in their order, through the cache.
    std::vector<std::optional<std::uint32_t>> fingerprints(const std::filesystem::path& addons,
                                                           std::span<const std::string> names);

    std::optional<std::int64_t> last_failed_;
    std::map<std::string, Entry> cache_;
    std::map<std::filesystem::path, curseforge::Candidates> candidates_;
    bool changed_ = false;
};

}  // namespace veskarn_core::addons
