#pragma once

// The creator's client for the catalog's admin endpoints (publish a numbered release, move a
// channel, read the releases and one signed release, read and promote the application's own
// release lines), and the creator's release-list cache on disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json.hpp"
#include "keys.hpp"
#include "session.hpp"
#include "verify.hpp"

namespace veskarn_core::session {
class Session;
}
namespace veskarn_core::pack {
class Pack;
}

namespace veskarn_core::publishing {

using session::Refusal;

// One row of the catalog's release list.
struct Release {
    std::int64_t number = 0;
    std::optional<std::int64_t> published_at;  // ms since 1970
    std::vector<verify::Channel> channels;
    bool been_on_stable = false;
    friend bool operator==(const Release&, const Release&) = default;
};

// A signed release as the creator fetches it; empty texts are left for verification to refuse.
struct Signed {
    std::string manifest;  // the signed document text, byte for byte
    std::string key_id;
    std::string signature;
    friend bool operator==(const Signed&, const Signed&) = default;
};

struct AppLine {
    std::string version;
    std::optional<std::int64_t> pub_date;  // ms since 1970
    friend bool operator==(const AppLine&, const AppLine&) = default;
};

struct AppLines {
    std::optional<AppLine> stable;
    std::optional<AppLine> beta;

    // The beta line when it is strictly newer than the stable line (or there is no stable
    // line); nothing when either version does not read as dot-separated numbers.
    std::optional<AppLine> waiting() const;
    friend bool operator==(const AppLines&, const AppLines&) = default;
};

// Answer limits of the admin endpoints.
inline constexpr std::uint64_t kSmallAnswer = 65'536;
inline constexpr std::uint64_t kReleaseListAnswer = 1'048'576;
inline constexpr std::uint64_t kSignedReleaseAnswer = 2'097'152;

// The refusal for an error answer of the publishing and channel endpoints: one of the
// catalog's known words, otherwise "publish_failed".
Refusal refused(std::string_view body);

// The refusal for an error answer of the application promotion: "not_newer", "no_beta_app",
// "installer_missing", otherwise "app_release_failed".
Refusal promote_refused(std::string_view body);

// An answer body read as JSON: at most 2 MiB, UTF-8, parsed with the usual limits; otherwise
// "catalog_unexpected".
std::expected<json::Value, Refusal> answer_json(std::string_view body);

// The release list answer's rows, in answer order; one bad row spoils the whole list
// ("catalog_unexpected").
std::expected<std::vector<Release>, Refusal> parse_releases(const json::Value& value);

// Both lines must be present, each null or an object with a string "version".
std::expected<AppLines, Refusal> parse_app_lines(const json::Value& value);

// The canonical publish body {"number":N,"pack":P} for a pack's JSON value (with its id).
std::string publish_body(std::int64_t number, const json::Value& pack);

// ---- the admin endpoints (the caller has checked the admin role) ----

// Publishes the pack as release `number` of the flavour; gives the number the catalog assigned.
std::expected<std::int64_t, Refusal> publish(session::Session& session, std::string_view flavour,
                                             const pack::Pack& pack, std::int64_t number);

// Makes release `number` the one on the channel.
std::expected<void, Refusal> move_channel(session::Session& session, std::string_view flavour,
                                          verify::Channel channel, std::int64_t number);

// Releases the application's beta line to everyone; gives the new lines.
std::expected<AppLines, Refusal> promote_app(session::Session& session);

std::expected<AppLines, Refusal> app_lines(session::Session& session);

// The release list answer as it came (parse_releases reads it).
std::expected<json::Value, Refusal> release_list(session::Session& session, std::string_view flavour);

std::expected<Signed, Refusal> signed_release(session::Session& session, std::string_view flavour,
                                              std::int64_t number);

// The pack of a signed release after its signature and document checks; nothing when the
// verified document carries no "pack".
std::expected<std::optional<pack::Pack>, Refusal> verified_pack(const keys::TrustedKeys& keys, const Signed& release);

// A catalog GET whose 200 answer is read as JSON; any other status is "catalog_unreachable".
std::expected<json::Value, Refusal> read(session::Session& session, std::string_view path, std::uint64_t limit);

// ---- the release-list cache ----

struct Newest {
    std::int64_t number = 0;
    Signed release;
    friend bool operator==(const Newest&, const Newest&) = default;
};

struct Kept {
    json::Value list;  // judged later by parse_releases
    std::optional<Newest> newest;
    friend bool operator==(const Kept&, const Kept&) = default;
};

// The largest cache file that is read.
inline constexpr std::size_t kMaxCache = 2'097'152;

// The canonical text of the cache file; without a newest release there is no "newest" member.
std::string cache_text(const json::Value& list, std::int64_t newest_number, const std::optional<Signed>& newest);

// Writes the cache through "<name>.json.part" and one rename, creating the parent folders.
std::expected<void, std::error_code> keep_cache(const std::filesystem::path& path, const json::Value& list,
                                                std::int64_t newest_number, const std::optional<Signed>& newest);

// The cache read back strictly: nothing when the file is missing, unreadable, too large, not
// UTF-8, malformed or of the wrong shape; a "newest" of the wrong shape is left out.
std::optional<Kept> kept_cache(const std::filesystem::path& path);
std::optional<Kept> read_cache(std::string_view text);

}  // namespace veskarn_core::publishing
