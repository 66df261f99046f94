/*
 * Turns JSON answers about releases and app versions into typed values or refusals, writes the
 * body of a publish request, and keeps the release list in a cache file. `answer_json` parses an
 * answer once, and `parse_releases` or `parse_app_lines` then checks its shape; either step fails
 * with the same refusal, catalog_unexpected. `keep_cache` stores what `cache_text` builds and
 * `kept_cache` reads it back through `read_cache`, so the two sides must agree on the key names. A
 * cache that cannot be used gives nothing instead of an error.
 */
#include "publishing.hpp"
#include "fsx.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "time.hpp"

namespace veskarn_core::publishing {

namespace {

using session::refusal;

// Gives nothing unless the body is a JSON object whose error is a string, which sends the callers
// to their general refusal.
std::optional<std::string> error_word(std::string_view body) {
    auto value = json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* error = value->get("error");
    if (error == nullptr) return std::nullopt;
    auto word = error->as_str();
    if (!word) return std::nullopt;
    // The word is matched against fixed texts; the answer's own bytes never become a code.
    return std::string(*word);
}

// A missing or non-text time gives nothing, and the callers keep the entry around it without a
// time.
std::optional<std::int64_t> instant(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    auto text = value->as_str();
    if (!text) return std::nullopt;
    return time::parse_utc(*text);
}

// The parts of a version text, each an unsigned 64-bit decimal ("+" allowed once in front).
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view version) {
    // An empty part fails the whole text, so "1..2" and "1.2." give nothing, while "1.2.10" gives
    // 1, 2, 10.
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        if (part.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying whether n * 10 + digit still fits: after
            // 1844674407370955161 a 5 reaches exactly the 64-bit maximum and a 6 is refused.
            if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
            n = n * 10 + digit;
        }
        parts.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The outer optional tells whether the value is well formed, the inner one whether there is a
// version: JSON null gives a filled outer with an empty inner, a wrong shape an empty outer.
std::optional<std::optional<AppLine>> app_line(const json::Value& value) {
    if (value.is_null()) return std::optional<AppLine>();
    if (!value.is_object()) return std::nullopt;
    const json::Value* version = value.get("version");
    if (version == nullptr || !version->is_string()) return std::nullopt;
    return std::optional<AppLine>(AppLine{std::string(*version->as_str()), instant(value.get("pubDate"))});
}

}  // namespace

Refusal refused(std::string_view body) {
    using session::Code;
    // Just these words reach the caller as codes. Another word, or a body that is not such JSON,
    // ends in publish_failed.
    static constexpr std::array<Code, 7> kWords = {
        Code::number_taken,           Code::earlier_publish_completed, Code::publish_in_progress, Code::release_too_large,
        Code::revisions_out_of_order, Code::publish_refused,           Code::not_on_beta_yet,
    };
    if (auto word = error_word(body)) {
        for (Code known : kWords)
            if (*word == session::name(known)) return refusal(known);
    }
    return refusal("publish_failed");
}

Refusal promote_refused(std::string_view body) {
    using session::Code;
    // Kept apart from the list in `refused`, so a word known only for publishing falls back to
    // app_release_failed here.
    static constexpr std::array<Code, 3> kWords = {Code::not_newer, Code::no_beta_app, Code::installer_missing};
    if (auto word = error_word(body)) {
        for (Code known : kWords)
            if (*word == session::name(known)) return refusal(known);
    }
    return refusal("app_release_failed");
}

std::expected<json::Value, Refusal> answer_json(std::string_view body) {
    auto value = json::parse(body);
    if (!value) return std::unexpected(refusal("catalog_unexpected"));
    return std::move(*value);
}

std::expected<std::vector<Release>, Refusal> parse_releases(const json::Value& value) {
    const auto unexpected = [] { return std::unexpected(refusal("catalog_unexpected")); };
    const json::Value* releases = value.get("releases");
    if (releases == nullptr || !releases->is_array()) return unexpected();
    std::vector<Release> out;
    // One element without a usable number or channel list refuses the whole answer, so a caller
    // never works with a shortened list.
    for (const json::Value& element : *releases->as_array()) {
        if (!element.is_object()) return unexpected();
        const json::Value* number = element.get("number");
        const auto n = number != nullptr ? number->as_safe_integer() : std::nullopt;
        const json::Value* channels = element.get("channels");
        if (!n || channels == nullptr || !channels->is_array()) return unexpected();
        Release release;
        release.number = *n;
        release.published_at = instant(element.get("publishedAt"));
        // Names that `channel_named` does not know are skipped, not refused, so a release can end
        // up with fewer channels than the answer lists, or none.
        for (const json::Value& channel : *channels->as_array()) {
            if (auto name = channel.as_str())
                if (auto c = verify::channel_named(*name)) release.channels.push_back(*c);
        }
        const json::Value* stable = element.get("beenOnStable");
        release.been_on_stable = stable != nullptr && stable->as_bool() == true;
        out.push_back(std::move(release));
    }
    return out;
}

std::expected<AppLines, Refusal> parse_app_lines(const json::Value& value) {
    const json::Value* stable = value.get("stable");
    const json::Value* beta = value.get("beta");
    if (stable == nullptr || beta == nullptr) return std::unexpected(refusal("catalog_unexpected"));
    auto s = app_line(*stable);
    auto b = app_line(*beta);
    if (!s || !b) return std::unexpected(refusal("catalog_unexpected"));
    return AppLines{std::move(*s), std::move(*b)};
}

std::optional<AppLine> AppLines::waiting() const {
    if (!beta) return std::nullopt;
    if (!stable) return beta;
    // Compared as numbers, since "1.10.0" must come after "1.9.3", which a text comparison would
    // reverse. If either version does not parse, nothing waits.
    const auto b = version_parts(beta->version);
    const auto s = version_parts(stable->version);
    if (!b || !s) return std::nullopt;
    // Lexicographic order with the shorter list smaller on a shared prefix: "1.2" < "1.2.0".
    if (*b > *s) return beta;
    return std::nullopt;
}

std::string publish_body(std::int64_t number, const json::Value& pack) {
    // Written by hand so that "number" precedes "pack" without re-sorting a large value; both
    // parts are canonical, so the whole body is.
    return "{\"number\":" + std::to_string(number) + ",\"pack\":" + json::canonical(pack) + "}";
}

std::string cache_text(const json::Value& list, std::int64_t newest_number, const std::optional<Signed>& newest) {
    json::Object top{{"list", list}};
    // `newest_number` is written only along with a signed manifest; without one it is ignored.
    if (newest) {
        top.push_back({"newest", json::Object{{"number", newest_number},
                                              {"manifest", newest->manifest},
                                              {"keyId", newest->key_id},
                                              {"signature", newest->signature}}});
    }
    return json::canonical(json::Value(std::move(top)));
}

std::expected<void, std::error_code> keep_cache(const std::filesystem::path& path, const json::Value& list,
                                                std::int64_t newest_number, const std::optional<Signed>& newest) {
    // A bare file name has an empty parent path, which stands for the current directory.
    auto dir = fsx::Dir::open_making(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    if (!dir) return std::unexpected(dir.error().error_code());
    const std::string name = path.filename().native();
    const std::string text = cache_text(list, newest_number, newest);
    // The work file is the name with its extension replaced by "json.part"; a link in its place
    // is never written through.
    auto part = dir->write_part(std::filesystem::path(name).replace_extension("json").native(), text, 0644);
    if (!part) return std::unexpected(part.error().error_code());
    // The rename swaps the finished file in under its name, so a reader finds the old cache or the
    // new one, not a half-written one. A failed rename removes the work file.
    if (auto renamed = dir->rename(*part, *dir, name); !renamed) {
        (void)dir->unlink(*part);
        return std::unexpected(renamed.error().error_code());
    }
    // Makes the rename itself durable. A failure is reported although the new cache is already in
    // place.
    if (auto synced = dir->sync(); !synced) return std::unexpected(synced.error().error_code());
    return {};
}

std::optional<Kept> read_cache(std::string_view text) {
    auto value = json::parse_with(text, kMaxCache, json::kMaxDepth);
    if (!value || !value->is_object()) return std::nullopt;
    json::Value* list = value->get("list");
    if (list == nullptr) return std::nullopt;
    // Moves the list out of `value`; the `newest` member read below is a separate one and stays
    // intact.
    Kept kept{std::move(*list), std::nullopt};
    if (const json::Value* newest = value->get("newest"); newest != nullptr && newest->is_object()) {
        const json::Value* number = newest->get("number");
        const auto n = number != nullptr ? number->as_safe_integer() : std::nullopt;
        const json::Value* manifest = newest->get("manifest");
        const json::Value* key_id = newest->get("keyId");
        const json::Value* signature = newest->get("signature");
        // All four fields must be there with the right types, or `newest` is left empty while the
        // list is still kept.
        if (n && manifest != nullptr && manifest->is_string() && key_id != nullptr && key_id->is_string() &&
            signature != nullptr && signature->is_string()) {
            kept.newest = Newest{*n, Signed{std::string(*manifest->as_str()), std::string(*key_id->as_str()),
                                            std::string(*signature->as_str())}};
        }
    }
    return kept;
}

std::optional<Kept> kept_cache(const std::filesystem::path& path) {
    auto text = paths::read_bounded(path, kMaxCache);
    if (!text || !text::valid_utf8(*text)) return std::nullopt;
    return read_cache(*text);
}

}  // namespace veskarn_core::publishing
