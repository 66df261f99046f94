#pragma once

// The install side's add-ons: the records passed between status, install, removal, finder and
// catalog; the installed record installed.json; the readers of add-on folders on disk; the
// groups with their status and comparison; the install of one group with its streamed,
// counted and hashed download; uninstalling and the removal of dropped add-ons.

#include "hash.hpp"
#include "install.hpp"
#include "json.hpp"
#include "net.hpp"
#include "paths.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace veskarn_core::pack {
class Pack;
}

namespace veskarn_core::fsx {
class Look;
}

// ---------------------------------------------------------------------------------------------
// Records the catalog side shares with the add-on side

namespace veskarn_core::curseforge {

// Why the catalog offers a project only by hand, and its page on the CurseForge site.
struct ManualOnly {
    std::string reason;               // "not_available", "distribution_off" or "paused"
    std::optional<std::string> page;  // only an address the page check accepts
    friend bool operator==(const ManualOnly&, const ManualOnly&) = default;
};

// One file the catalog names for a fingerprint.
struct Candidate {
    std::vector<std::string> folders;
    std::uint64_t project = 0;
    std::uint64_t file = 0;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Local folders recognised together as one CurseForge file.
struct Match {
    std::vector<std::string> folders;            // local names, sorted ascending
    std::vector<std::string> candidate_folders;  // the candidate's folder list as the catalog gave it
    std::uint64_t project = 0;
    std::uint64_t file = 0;
    friend bool operator==(const Match&, const Match&) = default;
};

// A lookup reply: the candidates of each fingerprint (possibly none).
using Candidates = std::map<std::uint32_t, std::vector<Candidate>>;

}  // namespace veskarn_core::curseforge

namespace veskarn_core::addons {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Records of the install side

// One add-on of a pack as the install side sees it.
struct Group {
    std::optional<std::uint64_t> project;  // none: the catalog cannot install it
    std::string name;
    std::vector<std::string> folders;
    friend bool operator==(const Group&, const Group&) = default;
};

// A folder of a release file with its CurseForge fingerprint.
struct Module {
    std::string name;
    std::uint32_t fingerprint = 0;
    friend bool operator==(const Module&, const Module&) = default;
};

// The newest file of a project the catalog can install.
struct Latest {
    std::vector<Module> folders;
    std::vector<std::uint64_t> required;  // projects the file requires
    std::optional<std::string> version;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    bool beta = false;
    friend bool operator==(const Latest&, const Latest&) = default;
};

// A project the catalog offers only by hand.
struct Manual {
    std::optional<std::uint64_t> newest;
    curseforge::ManualOnly details;
    friend bool operator==(const Manual&, const Manual&) = default;
};

// The catalog's answer for one project.
struct Resolved {
    std::variant<Latest, Manual> kind;
    const Latest* latest() const { return std::get_if<Latest>(&kind); }
    const Manual* manual() const { return std::get_if<Manual>(&kind); }
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Project id to the catalog's answer.
using ResolvedTable = std::map<std::uint64_t, Resolved>;

// The release file to install for a group.
struct Target {
    std::vector<Module> folders;
    std::optional<std::string> version;
    std::uint64_t project = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    bool beta = false;
    friend bool operator==(const Target&, const Target&) = default;
};

// A successful call. Callers treat the values alike.
enum class Done { Installed, Unchanged, NothingToInstall, Removed };

// A failed call, kept by the command layer per (project, file).
struct Outcome {
    enum class Kind { ManualOnly, DownloadFailed, VerificationFailed, Unwritten, InstalledSeparately, ChangedLocally };
    Kind kind = Kind::DownloadFailed;
    std::optional<curseforge::ManualOnly> manual;  // ManualOnly only
    install::Failure failure{};                    // Unwritten only: Cause, error number and folder
    bool kept = true;                              // Unwritten only: the previous folders are in place

    static Outcome manual_only(curseforge::ManualOnly m) { return {Kind::ManualOnly, std::move(m), {}, true}; }
    static Outcome of(Kind kind) { return {kind, {}, {}, true}; }
    static Outcome unwritten(install::Failure failure, bool kept) { return {Kind::Unwritten, {}, failure, kept}; }

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What an install, uninstall or removal gives.
using Result = std::expected<Done, Outcome>;

using OutcomeTable = std::map<std::pair<std::uint64_t, std::uint64_t>, Outcome>;
// Project id to the file id recognised on this computer.
using FoundTable = std::map<std::uint64_t, std::uint64_t>;

// The result of one fetch of a release file.
struct Fetched {
    enum class Kind { Written, ManualOnly, Failed };
    Kind kind = Kind::Failed;
    std::optional<curseforge::ManualOnly> manual;  // ManualOnly only
    static Fetched written() { return {Kind::Written, {}}; }
    static Fetched failed() { return {Kind::Failed, {}}; }
    static Fetched manual_only(curseforge::ManualOnly m) { return {Kind::ManualOnly, std::move(m)}; }
    friend bool operator==(const Fetched&, const Fetched&) = default;
};

// Downloads one CurseForge file into the writer.
class Fetch {
public:
    virtual ~Fetch() = default;
    virtual Fetched fetch(std::uint64_t project, std::uint64_t file, net::Sink& writer) = 0;
};

// Asks the catalog which files have these fingerprints; none when the request or its answer failed.
class Lookup {
public:
    virtual ~Lookup() = default;
    virtual std::optional<curseforge::Candidates> lookup(std::span<const std::uint32_t> fingerprints) = 0;
};

// ---------------------------------------------------------------------------------------------
// The installed record: .veskarn-ui/installed.json in the game folder

// Files larger than this are not read; also the parser's byte limit.
inline constexpr std::size_t record_max_bytes = 33'554'432;
inline constexpr std::size_t record_max_depth = 8;
// An installed.json that cannot be read is kept before the rewrite over it, as
// installed.json.rejected (fsx::Dir::set_aside: "-1", "-2", ... after it when taken).

struct FileEntry {
    std::string path;  // relative to the AddOns folder, "/"-separated, beginning with the add-on folder
    std::uint64_t size = 0;
    std::string sha256;
    std::int64_t modified = 0;  // ms since 1970 UTC
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// One add-on the program installed.
struct Owned {
    std::uint64_t project = 0;
    std::uint64_t file = 0;
    std::string sha256;  // of the downloaded archive
    std::uint64_t size = 0;
    std::vector<std::string> folders;
    std::vector<FileEntry> files;
    std::optional<std::string> version;
    friend bool operator==(const Owned&, const Owned&) = default;
};

// The recorded add-ons; empty when the record is missing or cannot be read whole.
std::vector<Owned> record(const fs::path& game);

// Replaces the record whole (part file, fsync, rename). An existing record that cannot be read is
// first kept aside as installed.json.rejected, so what it listed is not lost.
std::expected<void, install::InstallError> write_record(const fs::path& game, std::span<const Owned> owned,
                                                        const paths::PathPolicy& policy);

json::Value record_value(std::span<const Owned> owned);
std::optional<Owned> owned_from(const json::Value& value);

// Whether a version text may be shown and stored: 1 to 100 characters, no control character,
// no white space at either end.
bool shown_version(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Add-on folders and toc files on disk

// One regular file under an add-on folder.
struct WalkEntry {
    std::string relative;  // folder name, sub-folders and file name joined by "/"
    fs::path full;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // ms since 1970 UTC
    friend bool operator==(const WalkEntry&, const WalkEntry&) = default;
};

// Every file under root/name for each name, sorted by relative path in byte order; none when a
// folder is missing, is a link or holds a link or any entry that is neither a file nor a folder.
std::optional<std::vector<WalkEntry>> walk(const fs::path& root, std::span<const std::string> names);

// Files whose SHA-256 is already known, by relative path: their size and lower-case hex digest.
using KnownDigests = std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>>;

// The record's file entries of a walk (each file read and hashed, unless `known` has its digest
// for its present size); none when a file cannot be read.
std::optional<std::vector<FileEntry>> manifest(std::span<const WalkEntry> entries, const KnownDigests* known = nullptr);

// "folder/file.toc" in ASCII lower case for every toc file one level inside each add-on folder.
std::set<std::string> tocs(const fs::path& addons);

// The names of the folders directly in the AddOns folder, in listing order (links are not folders).
std::vector<std::string> installed_folders(const fs::path& addons);

// What stands in the AddOns folder where an install would put folders of these names, but for
// the folders the project's earlier install put there (`old`): for each name every entry whose
// name is it or differs from it only in ASCII letter case (the game takes those for the same
// folder), of any kind (a folder, a file, a link), unless it is the entry one of the old names
// reaches (the very name, or on a disk that ignores letter case, another case of it). Each as the
// disk names it, once, in the order of the names. An install leaves them alone unless it takes
// the add-on over, and then moves them aside as they are.
// With `unlisted`, the error that kept AddOns from being listed is put there (0 when it was):
// then only what stands under the names themselves is known, not another letter case of them.
std::vector<std::string> in_the_way(fsx::Look& addons, std::span<const std::string> names,
                                    std::span<const std::string> old, int* unlisted = nullptr);

// What an install of folders of these names finds where they go, beside the folders the project's
// earlier install put there (`old`). The install decides by it, and the status asks it before a
// run, so that the row says beforehand what the run will do.
struct Standing {
    std::vector<std::string> others;  // in_the_way
    bool stale = false;               // an old folder stands that none of the names is
    bool all_present = false;         // every name stands as itself
    int unlisted = 0;                 // the error that kept AddOns from being listed, else 0

    // The install first compares what stands with what it unpacked: alike, it moves nothing.
    bool compared() const { return !stale && all_present; }
    // Whether an install that does not take the add-on over leaves it alone: something it did not
    // put there stands where a folder goes. The install answers installed separately then, unless
    // everything there is what it unpacked, byte for byte (which only the unpacked archive shows);
    // a run leaves a row that says so before it alone, and "Use Veskarn's version" decides.
    bool left_alone() const { return !others.empty(); }
};
Standing standing(fsx::Look& addons, std::span<const std::string> names, std::span<const std::string> old);
// The same for an install of the target: every folder its file brings (not only those the pack
// lists), beside the folders the record of the add-on says the earlier install put there.
Standing standing_for(fsx::Look& addons, const Target& target, const Owned* record);

// ---------------------------------------------------------------------------------------------
// Groups, status and comparison

enum class Status : std::uint8_t {
    NotManaged,
    Installed,
    ManualInstall,
    Missing,
    Unchecked,
    InstalledOutside,
    OutsideCurrent,
    OutsideBehind,
    UpToDate,
    UpdateAvailable,
    ChangedLocally,
    InstalledSeparately,
    CouldntDownload,
    CouldntVerify,
    WillRemove,
    Retired,
    CouldntWrite,
};

// "not_managed", "installed", ... "couldnt_write".
std::string_view word(Status status);

enum class Comparison { Gone, Intact, Changed };

// A CurseForge project the chosen add-ons need that no group of the pack holds.
struct Required {
    Group group;
    std::vector<std::string> needed_by;
    friend bool operator==(const Required&, const Required&) = default;
};

// One group per add-on of the pack, in pack order.
std::vector<Group> groups(const pack::Pack& pack);

namespace detail {

// The projects and folder names (ASCII letter case ignored) that some entries hold, each found at
// once. It views the entries' folder names, which must outlive it.
class Claims {
public:
    void add(std::optional<std::uint64_t> project, std::span<const std::string> folders);
    // Whether an entry added holds the project or one of the folders.
    bool any(std::optional<std::uint64_t> project, std::span<const std::string> folders) const;

private:
    struct FoldedHash {
        std::size_t operator()(std::string_view name) const;
    };
    struct FoldedEqual {
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::unordered_set<std::uint64_t> projects_;
    std::unordered_set<std::string_view, FoldedHash, FoldedEqual> folders_;
};

}  // namespace detail

// The installed records found by project and by folder, made once for all the groups an answer
// decides: a large pack then costs one lookup a group, not a pass over every record. It refers
// to the records, which must outlive it.
class Records {
public:
    explicit Records(std::span<const Owned> records);
    // The project's first record, in record order.
    const Owned* first_of(std::uint64_t project) const;
    // The project's first record that holds a version, in record order.
    const Owned* first_versioned(std::uint64_t project) const;
    // Whether a record is of the project or lists one of the folders (in any letter case).
    bool claim(std::uint64_t project, std::span<const std::string> folders) const;

private:
    std::unordered_map<std::uint64_t, const Owned*> first_;
    std::unordered_map<std::uint64_t, const Owned*> versioned_;
    detail::Claims claims_;
};

Status status(const Group& group, bool wanted, const fs::path& addons, const Records& records,
              const OutcomeTable& outcomes, const ResolvedTable& resolved);
// The same through one look at the AddOns folder, shared by every add-on of an answer.
Status status(const Group& group, bool wanted, fsx::Look& addons, const Records& records,
              const OutcomeTable& outcomes, const ResolvedTable& resolved);

// Refines "installed_outside" by the file found on this computer.
Status compared(Status status, const Group& group, const ResolvedTable& resolved, const FoundTable& found);

Comparison compare(const fs::path& addons, const Owned& record, bool thorough);
Comparison compare(fsx::Look& addons, const Owned& record, bool thorough);

std::optional<Target> target(const Group& group, const ResolvedTable& resolved);
std::optional<curseforge::ManualOnly> resolved_manual(const Group& group, const ResolvedTable& resolved);

// The write failure kept for the group's target file: Cause with error number and folder, and kept.
std::optional<std::pair<install::Failure, bool>> unwritten_of(const Group& group, const OutcomeTable& outcomes,
                                                              const ResolvedTable& resolved);
Outcome unwritten(const install::InstallError& error);

// The records no group claims, in record order.
std::vector<Owned> dropped(std::span<const Group> groups, std::span<const Owned> records);

std::vector<Required> required(std::span<const Group> groups, const std::function<bool(const Group&)>& start,
                               const ResolvedTable& resolved);

// The version shown for a release file name or a toc's version line.
std::optional<std::string> version_text(std::string_view text, std::span<const std::string> names);

// "reload" when every toc file of before is still there after, else "restart".
std::string_view to_load(const std::set<std::string>& before, const std::set<std::string>& after);

// ---------------------------------------------------------------------------------------------
// Installing one group

// Downloads are never larger than this.
inline constexpr std::uint64_t download_limit = 104'857'600;
inline constexpr std::string_view over_limit_text = "larger than the file allowed";

// What an install, an uninstall and a removal share for one run.
struct Context {
    fs::path game;
    fs::path downloads;  // the application data folder's "staging"
    const paths::PathPolicy* policy = nullptr;
    std::int64_t now = 0;  // ms since 1970 UTC, taken once for the run
    const install::Ops* ops = &install::system_ops();
};

// The result of one download.
struct Got {
    enum class Kind { File, ManualOnly, DownloadFailed, VerificationFailed };
    Kind kind = Kind::DownloadFailed;
    fs::path path;       // File
    std::string sha256;  // File: lower-case hex
    std::uint64_t size = 0;
    std::optional<curseforge::ManualOnly> manual;  // ManualOnly
    // DownloadFailed: a write error of this computer (a full disk) stopped it, not the network.
    std::optional<install::Failure> unwritten = std::nullopt;
};

// Writes a download to its file while counting and hashing it; refuses the first chunk that
// would pass the limit (the announced size in verifying mode), before any of it is written.
class Hashing final : public net::Sink {
public:
    // Plain mode: any bytes up to the limit.
    Hashing(paths::Fd file, std::uint64_t limit);
    // Verifying mode: exactly the expected size and digest.
    Hashing(paths::Fd file, const hash::Digest& digest, std::uint64_t size);
    ~Hashing() override;
    Hashing(const Hashing&) = delete;
    Hashing& operator=(const Hashing&) = delete;

    bool write(std::span<const std::uint8_t> chunk) override;

    bool over_limit() const { return over_limit_; }
    // The text of the last refusal ("larger than the file allowed" or the system's).
    const std::string& error() const { return error_; }
    // Why writing the file failed, when it did.
    const std::optional<install::Failure>& write_failure() const { return write_failure_; }
    std::uint64_t counted() const;
    // Closes the file; false when closing failed.
    bool close();

    // Verifying mode: the digest or the mismatch. Plain mode: the SHA-256 of all bytes.
    std::expected<hash::Digest, hash::StreamingHash::Mismatch> finish();

private:
    struct Plain;
    std::unique_ptr<Plain> plain_;
    std::optional<hash::StreamingHash> verifying_;
    std::uint64_t limit_ = 0;
    paths::Fd file_;
    bool over_limit_ = false;
    std::string error_;
    std::optional<install::Failure> write_failure_;
};

// Passes chunks on and reports the bytes the inner writer took.
class Counting final : public net::Sink {
public:
    Counting(net::Sink& inner, std::function<void(std::uint64_t)> progress)
        : inner_(inner), progress_(std::move(progress)) {}
    bool write(std::span<const std::uint8_t> chunk) override;

private:
    net::Sink& inner_;
    std::function<void(std::uint64_t)> progress_;
};

// A fetcher that reports the bytes received to a progress callback.
class Counted final : public Fetch {
public:
    Counted(Fetch& inner, std::function<void(std::uint64_t)> progress)
        : inner_(inner), progress_(std::move(progress)) {}
    Fetched fetch(std::uint64_t project, std::uint64_t file, net::Sink& writer) override;

private:
    Fetch& inner_;
    std::function<void(std::uint64_t)> progress_;
};

// Downloads into the path through the fetch action. With an expected digest and size the bytes
// must match both; otherwise, with a known size, the count must equal it. A partial or refused
// file is removed.
Got download_into(const fs::path& path, const std::optional<std::pair<hash::Digest, std::uint64_t>>& expected,
                  std::optional<std::uint64_t> known_size, const std::function<Fetched(net::Sink&)>& fetch);

// The download step of an install: <downloads>/<project>-<file>.zip, the target's size known.
Got download(Fetch& fetcher, const Target& target, const fs::path& downloads);

// Every top-level folder of the archive is one the target lists, and every listed folder is
// there with the listed fingerprint.
bool fingerprints_match(const fs::path& extracted, std::span<const std::string> names,
                        std::span<const Module> expected);

// The files under the named folders of both roots are the same paths with the same bytes.
bool same_trees(const fs::path& first, const fs::path& second, std::span<const std::string> names);

Result install_group(const Context& context, const std::optional<Target>& target, Fetch& fetcher, bool take_over);

// What a run over several groups asks and tells its caller, each on the caller's thread.
struct GroupHooks {
    // Whether the run may go on with group i: asked before its download starts and again before
    // it is put in place; false ends the run there, with nothing of group i left.
    std::function<bool(std::size_t)> go_on;
    // Group i's download starts (it may run while the group before is still put in place).
    std::function<void(std::size_t)> downloading;
    // Group i is the one being installed now: the groups before it are done.
    std::function<void(std::size_t)> current;
    // Group i is in the run's record in memory, as this entry: it replaced the project's earlier
    // entries and went to the end, as the record will list it once written.
    std::function<void(std::size_t, const Owned&)> noted;
    // Group i's result, in order; false ends the run.
    std::function<bool(std::size_t, const Result&)> done;
};

// The groups installed in order as install_group installs each, with the same results and the
// same state left after a failure or a stop; the next group's download and extraction run while
// the current group is swapped in. The record is read once and written once, when the run ends
// (however it ends); the journal keeps every group swapped in until then. Nothing when the record
// is written; when it cannot be, the outcome of the write, which every group of the run then has:
// the journal stays, and the next install work on the folder takes the run's swaps back out.
std::optional<Outcome> install_groups(const Context& context, std::span<const std::optional<Target>> targets,
                                      Fetch& fetcher, bool take_over, const GroupHooks& hooks);

// ---------------------------------------------------------------------------------------------
// Uninstalling and removing dropped add-ons

Result uninstall(const Context& context, const Group& group);

// The record filter gets a dropped record; the folder test a folder name (true: wanted).
Result remove_dropped(const Context& context, std::span<const Group> groups,
                      const std::function<bool(const Owned&)>& filter,
                      const std::function<bool(std::string_view)>& folder_wanted);

namespace detail {

// The modification time in ms since 1970 (none before 1970).
std::optional<std::int64_t> modified_ms(const struct stat& metadata);

// Visits every entry under root/name with an explicit stack, never through a link (the folder
// itself included): the entry's relative path ("name/sub/file"), full path and own metadata.
// Folders are visited, then entered. False when a folder cannot be opened or listed, an entry's
// metadata cannot be read, a name is not UTF-8, or the visitor answers false.
using Visitor = std::function<bool(std::string relative, fs::path full, const struct stat& metadata)>;
bool visit_tree(const fs::path& root, std::string_view name, const Visitor& visit);
// The same through a look at the root, without full paths; `relative` lasts for the call only.
using Seen = std::function<bool(std::string_view relative, const struct stat& metadata)>;
bool visit_tree(fsx::Look& look, std::string_view name, const Seen& visit);
// walk through a look into `out` (emptied first); the full paths are left empty unless asked for.
bool walk_into(fsx::Look& look, std::span<const std::string> names, std::vector<WalkEntry>& out, bool full_paths);

// Letter case of ASCII ignored, as folder names are compared.
std::string ascii_lower(std::string_view text);
bool same_ci(std::string_view a, std::string_view b);
bool listed_ci(std::span<const std::string> names, std::string_view name);
// Whether an entry of any kind is at the path (a link counts as itself).
bool exists_as_itself(const fs::path& path);

}  // namespace detail

}  // namespace veskarn_core::addons
