#pragma once

// CurseForge as the program sees it: the records the install side passes between the status,
// install, finder and catalog code; the client of the catalog's CurseForge proxy (downloads,
// fingerprint look-ups, newest files, names, icons, folder links); and the fingerprint cache
// with the add-on finder that recognises what is already installed.

#include "net.hpp"
#include "session.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Records of the install side

namespace veskarn_core::curseforge {

// Why a project can only be installed by hand: "not_available", "distribution_off" or "paused",
// and the project page to send the user to (only as safe_page accepts it).
struct ManualOnly {
    std::string reason;
    std::optional<std::string> page;

    friend bool operator==(const ManualOnly&, const ManualOnly&) = default;
};

// One CurseForge file the catalog knows for a fingerprint.
struct Candidate {
    std::vector<std::string> folders;
    std::uint64_t project = 0;
    std::uint64_t file = 0;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

using Candidates = std::map<std::uint32_t, std::vector<Candidate>>;

// An add-on recognised on disk.
struct Match {
    std::vector<std::string> folders;            // the local folders recognised together, sorted
    std::vector<std::string> candidate_folders;  // the matching candidate's folders as the catalog gave them
    std::uint64_t project = 0;
    std::uint64_t file = 0;

    friend bool operator==(const Match&, const Match&) = default;
};

}  // namespace veskarn_core::curseforge

namespace veskarn_core::addons {

// A folder of a CurseForge file with its fingerprint.
using Module = std::pair<std::string, std::uint32_t>;

// The newest file of a project the program may install.
struct Latest {
    std::vector<Module> folders;
    std::vector<std::uint64_t> required;  // projects the file requires
    std::optional<std::string> version;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    bool beta = false;

    friend bool operator==(const Latest&, const Latest&) = default;
};

// A project the user must install by hand.
struct Manual {
    std::optional<std::uint64_t> newest;
    curseforge::ManualOnly details;

    friend bool operator==(const Manual&, const Manual&) = default;
};

// The catalog's answer for one project.
using Resolved = std::variant<Latest, Manual>;
using ResolvedTable = std::map<std::uint64_t, Resolved>;

// What became of one download.
struct Fetched {
    enum class Kind : std::uint8_t { Written, ManualOnly, Failed };
    Kind kind = Kind::Failed;
    std::optional<curseforge::ManualOnly> manual;  // Kind::ManualOnly only

    static Fetched written() { return {Kind::Written, std::nullopt}; }
    static Fetched failed() { return {Kind::Failed, std::nullopt}; }
    static Fetched manual_only(curseforge::ManualOnly m) { return {Kind::ManualOnly, std::move(m)}; }

    friend bool operator==(const Fetched&, const Fetched&) = default;
};

// Where the install of a group gets its archive from.
class Fetch {
public:
    virtual ~Fetch() = default;
    virtual Fetched fetch(std::uint64_t project, std::uint64_t file, net::Sink& writer) = 0;
};

// Where the finder asks which files folder fingerprints belong to; nothing when the request
// failed or its answer was unusable.
class Lookup {
public:
    virtual ~Lookup() = default;
    virtual std::optional<curseforge::Candidates> lookup(std::span<const std::uint32_t> fingerprints) = 0;
};

}  // namespace veskarn_core::addons

// ---------------------------------------------------------------------------------------------
// The catalog's CurseForge endpoints

namespace veskarn_core::curseforge {

inline constexpr std::uint64_t kMaxFile = 104'857'600;       // a CurseForge download
inline constexpr std::uint64_t kMaxLookupAnswer = 2'097'152;  // a fingerprint look-up answer
inline constexpr std::uint64_t kMaxSmallAnswer = 524'288;     // newest files, names, links
inline constexpr std::uint64_t kMaxIcon = 262'144;
inline constexpr std::size_t kLookupChunk = 2'000;  // fingerprints per look-up request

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

// The newest file of each project (a non-empty list); nothing when any asked project is
// missing or the answer is unusable.
std::optional<addons::ResolvedTable> resolve(session::Session& session, std::string_view flavor,
                                             std::span<const std::uint64_t> projects);
// The names of the asked projects the catalog knows; bad members are skipped.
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
