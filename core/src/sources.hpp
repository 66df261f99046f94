#pragma once

// Where each add-on of a release comes from, read from the signed release document, and the
// check that the catalog offers no download the signed document does not name with the same
// address, file, size and digest.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.hpp"
#include "verify.hpp"

namespace veskarn_core::sources {

// Why a listed add-on is not downloaded by the plan itself.
enum class Reason : std::uint8_t { ManualAddon, CurseforgeNotIntegrated, NotAvailable };

// "manual_addon", "curseforge_not_integrated" or "not_available".
std::string_view word(Reason reason) noexcept;

// An add-on the plan does not download: the user is sent to its page, when there is one.
struct Listed {
    std::string id;
    std::optional<std::string> address;
    Reason reason = Reason::NotAvailable;

    friend bool operator==(const Listed&, const Listed&) = default;
};

// A release asset on GitHub, fixed by its address, size and digest.
struct GitHub {
    std::string id;
    std::string url;
    std::string asset;   // the release asset's file name
    std::string sha256;  // 64 lower-case hex digits, exactly as the document wrote them
    std::int64_t size = 0;  // 1 to 104,857,600

    friend bool operator==(const GitHub&, const GitHub&) = default;
};

struct Source {
    std::variant<Listed, GitHub> shape;

    const std::string& id() const noexcept;
    const GitHub* github() const noexcept { return std::get_if<GitHub>(&shape); }
    const Listed* listed() const noexcept { return std::get_if<Listed>(&shape); }

    friend bool operator==(const Source&, const Source&) = default;
};

inline constexpr std::int64_t kMaxDownload = 104'857'600;
inline constexpr std::string_view kGitHubHost = "github.com";

// One source per element of the document's "addons", in order, or the first failure. A
// document that is not an object or has no "addons" array fails naming "addons".
std::expected<std::vector<Source>, verify::VerifyError> derive(const json::Value& document);

// The source of one "addons" entry.
std::expected<Source, verify::VerifyError> source_of(const json::Value& entry);

// Succeeds when every entry the catalog offers is either "manual" or a GitHub download that a
// derived source names with the same address, file name, size and digest.
std::expected<void, verify::VerifyError> check_offered(const std::vector<Source>& sources, const json::Array& offered);

// owner "/" repository: the owner of A-Z a-z 0-9 "-", the repository of those and "." "_".
bool github_project(std::string_view text) noexcept;

// The page of the repository a checked GitHub download comes from: "https://github.com/" and its
// owner and repository, when the address has the form `github_download` accepts; else none.
std::optional<std::string> repository_page(const GitHub& download);

// The GitHub download of a provider whose members are all set; any broken rule fails with the
// add-on's id (kind 32), never falling back to a listed add-on.
std::expected<Source, verify::VerifyError> github_download(std::string_view id, const json::Value& provider);

// Present and neither null, false, 0 nor "".
bool truthy(const json::Value* value) noexcept;

}  // namespace veskarn_core::sources

namespace veskarn_core::verify {

// A plan whose attestation, signed release document and offered downloads all checked out;
// the session keeps one per (flavor, channel).
struct VerifiedPlan {
    std::string flavor;          // the document's flavor id, equal to the one requested
    std::string release_sha256;  // of the exact release document text, lower-case hex
    std::string release_key_id;
    std::string attestation_key_id;
    std::vector<sources::Source> sources;  // derived from the document, one per "addons" entry
    json::Value document;                  // the parsed release document
    std::int64_t release = 0;
    std::int64_t valid_until = 0;  // ms since 1970: until when the attestation holds
    Channel channel = Channel::Stable;
};

}  // namespace veskarn_core::verify
