/*
 * Turns the catalog proxy's CurseForge endpoints into checked values, and reads what a creator
 * typed to name a project. Each request goes through the session with a size limit, and its body
 * is parsed as JSON by one shared helper, except for downloads and icons. List requests are cut
 * into batches whose answers are merged, and one failed batch discards the whole result. Readers
 * mostly refuse a whole answer over one malformed part, while project names, page addresses and
 * other display details are dropped on their own. A paused proxy or a project that must be fetched
 * by hand becomes a value of its own, so callers can tell it from a failure.
 */
#include "curseforge.hpp"

#include "json.hpp"
#include "pack.hpp"
#include "text.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace veskarn_core::curseforge {

namespace {

// Equals 2^53 - 1, the end of the range in which a double holds every whole number exactly.
constexpr std::int64_t kMaxId = 9'007'199'254'740'991;

// An answer body as JSON, within the limits every proxy answer is read with.
std::optional<json::Value> parse_answer(std::string_view body) {
    // The parser's own error is dropped, since callers only need to tell a readable body from an
    // unreadable one.
    auto parsed = json::parse_with(body, json::kMaxBytes, json::kMaxDepth);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A positive whole number not above 2^53 - 1.
std::optional<std::uint64_t> id_of(const json::Value* value) {
    // Null is accepted so that callers can pass the result of a member look-up straight in; an
    // absent member then reads as no id.
    if (!value) return std::nullopt;
    auto n = value->as_safe_integer();
    if (!n || *n <= 0 || *n > kMaxId) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

// The whole text must be digits after at most one "+": "+7" and "007" give 7, while "", "+",
// "++7", "-1" and "7 " give nothing.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Overflow shows up here as an error code, not as a wrapped number: "4294967296" read as 32
    // bits gives nothing.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Decimal ids with commas between them and none at the ends, so 5, 12 and 7 become "5,12,7"; the
// text goes into a query without further escaping.
std::string joined(std::span<const std::uint64_t> ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out;
}

// Asks for the items in requests of at most `per_request` each, in their order, and merges the
// answers (a later one's entry replaces an earlier one's); nothing when any request fails, so that
// no caller takes part of the items for all of them. No items: no request.
template <class Map, class Item, class Ask>
std::optional<Map> in_batches(std::span<const Item> items, std::size_t per_request, Ask ask) {
    // With 4,500 items and 2,000 per request the loop asks for 2,000, 2,000 and 500. `per_request`
    // must not be zero, or `at` would never advance.
    Map result;
    for (std::size_t at = 0; at < items.size(); at += per_request) {
        // The last batch is usually short; the minimum keeps the subspan from reaching past the
        // end.
        auto part = ask(items.subspan(at, std::min(per_request, items.size() - at)));
        if (!part) return std::nullopt;
        for (auto& [key, value] : *part) result.insert_or_assign(key, std::move(value));
    }
    return result;
}

// The reasons the proxy may give for a project that cannot be downloaded. "paused" is not among
// them: read_paused sets it itself, so an entry naming it is refused.
bool reason_ok(std::string_view reason) { return reason == "not_available" || reason == "distribution_off"; }

// A folder name as the catalog may announce one: 1 to 64 bytes of printable ASCII without the
// characters no platform allows, and not "." or "..".
bool module_name_ok(std::string_view name) { return pack::is_folder_name(name); }

// Reads one project's entry as either a manual download or a newest file. Giving nothing makes
// read_resolved refuse the whole answer, so only the parts that matter for installing are strict
// here.
std::optional<addons::Resolved> read_entry(const json::Value& entry) {
    const json::Object* members = entry.as_object();
    if (!members || members->empty()) return std::nullopt;
    // A string in "manual" decides the kind, and the file members are then not looked at. Any
    // other type is passed over and the entry has to hold up as a file.
    if (const json::Value* manual = entry.get("manual"); manual && manual->is_string()) {
        std::string_view reason = *manual->as_str();
        if (!reason_ok(reason)) return std::nullopt;
        addons::Manual m;
        m.details.reason = std::string(reason);
        // Page and newest file are extras: a bad value leaves them empty and the entry still
        // stands.
        m.details.page = safe_page(entry.get("page"));
        m.newest = id_of(entry.get("newest"));
        return addons::Resolved{std::move(m)};
    }
    addons::Latest latest;
    // The list must be there but may be empty. One bad folder refuses the entry, because a partial
    // folder list would pass for the full one.
    const json::Value* modules = entry.get("modules");
    if (!modules || !modules->as_array()) return std::nullopt;
    for (const json::Value& module : *modules->as_array()) {
        if (!module.is_object()) return std::nullopt;
        const json::Value* name = module.get("name");
        const json::Value* fingerprint = module.get("fingerprint");
        if (!name || !name->is_string() || !module_name_ok(*name->as_str())) return std::nullopt;
        auto fp = fingerprint ? fingerprint->as_safe_integer() : std::nullopt;
        // The fingerprint is a 32-bit hash, so 0 is a valid value and 4,294,967,295 the largest;
        // checking first keeps the cast below from cutting off bits.
        if (!fp || *fp < 0 || *fp > 4'294'967'295LL) return std::nullopt;
        latest.folders.push_back({std::string(*name->as_str()), static_cast<std::uint32_t>(*fp)});
    }
    if (const json::Value* version = entry.get("version"); version && version->is_string()) {
        // A version that fails the display check is left out without refusing the entry.
        if (addons::shown_version(*version->as_str())) latest.version = std::string(*version->as_str());
    }
    const json::Value* beta = entry.get("beta");
    // Absent, null or any non-boolean value counts as not beta.
    latest.beta = beta && beta->as_bool() == true;
    // Leaving "requires" out means no required projects, but a present member must be an array of
    // valid ids, so a dependency is not lost silently.
    if (const json::Value* required = entry.get("requires")) {
        if (!required->as_array()) return std::nullopt;
        for (const json::Value& project : *required->as_array()) {
            auto id = id_of(&project);
            if (!id) return std::nullopt;
            latest.required.push_back(*id);
        }
    }
    auto file = id_of(entry.get("file"));
    if (!file) return std::nullopt;
    latest.file = *file;
    const json::Value* size_value = entry.get("size");
    auto size = size_value ? size_value->as_safe_integer() : std::nullopt;
    // The upper bound is the same limit that fetch passes to the session, so an entry larger than
    // a download may be is refused before anyone asks for it.
    if (!size || *size < 1 || static_cast<std::uint64_t>(*size) > kMaxFile) return std::nullopt;
    latest.size = static_cast<std::uint64_t>(*size);
    return addons::Resolved{std::move(latest)};
}

std::string base64(std::string_view bytes) {
    // The length libsodium reports includes the closing NUL: 3 bytes need 4 characters plus 1, so
    // 5. The resize below cuts the string back to the 4 characters.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Changes only A-Z, independent of the locale, and leaves other bytes as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Twelve digits reach at most 999,999,999,999, well under the id limit. Leading zeros count
// towards the length, and zero itself is refused.
std::optional<std::uint64_t> project_digits(std::string_view text) {
    if (text.size() > 12 || !all_digits(text)) return std::nullopt;
    auto id = parse_unsigned<std::uint64_t>(text);
    if (!id || *id == 0) return std::nullopt;
    return id;
}

// These characters mean nothing special in an address, which is why link can put a slug into its
// query unescaped.
bool slug_ok(std::string_view text) {
    if (text.empty() || text.size() > 100) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The bytes are taken as unsigned because the shift below indexes a table: 0xE9 gives 14 and
    // 9, hence "%E9", where a negative char would index before its start.
    for (unsigned char c : text) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (kept) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// ---- the proxy's refusals ----

std::optional<ManualOnly> read_manual_only(std::string_view body) {
    auto doc = parse_answer(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* error = doc->get("error");
    const json::Value* reason = doc->get("reason");
    // A missing or non-string "error" compares unequal too, so both end here.
    if (!error || error->as_str() != "manual_only") return std::nullopt;
    if (!reason || !reason->is_string() || !reason_ok(*reason->as_str())) return std::nullopt;
    return ManualOnly{std::string(*reason->as_str()), safe_page(doc->get("page"))};
}

std::optional<ManualOnly> read_paused(std::string_view body) {
    auto doc = parse_answer(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* error = doc->get("error");
    if (!error || error->as_str() != "curseforge_paused") return std::nullopt;
    // The pause travels as a manual download with its own reason and no page, so callers handle it
    // on the path they already have for manual projects.
    return ManualOnly{"paused", std::nullopt};
}

// ---- downloads and fingerprint look-ups ----

addons::Fetched Catalog::fetch(std::uint64_t project, std::uint64_t file, net::Sink& writer) {
    const std::string path = "/v1/curseforge/files/" + std::to_string(project) + "/" + std::to_string(file) + "?flavor=" + percent_encode(flavor_);
    // The session gets the writer and the size limit, so the file itself is not returned here;
    // `answer->body` is read below only for the refusals.
    auto answer = session_->catalog_download(path, writer, kMaxFile);
    if (!answer) return addons::Fetched::failed();
    switch (answer->status) {
        case 200:
            return addons::Fetched::written();
        case 409:
            // The status alone is not enough: a 409 or 503 whose body does not state the expected
            // refusal counts as a plain failure.
            if (auto manual = read_manual_only(answer->body.expose())) return addons::Fetched::manual_only(*manual);
            return addons::Fetched::failed();
        case 503:
            if (auto paused = read_paused(answer->body.expose())) return addons::Fetched::manual_only(*paused);
            return addons::Fetched::failed();
        default:
            return addons::Fetched::failed();
    }
}

std::optional<Candidates> Catalog::lookup(std::span<const std::uint32_t> fingerprints) {
    auto ask = [&](std::span<const std::uint32_t> chunk) -> std::optional<Candidates> {
        // A form body with one field, for example "values=17,42"; digits and commas are sent as
        // they are.
        std::string body = "values=";
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (i) body += ',';
            body += std::to_string(chunk[i]);
        }
        auto answer = session_->catalog_post("/v1/curseforge/fingerprints", std::move(body), kMaxLookupAnswer);
        if (!answer || answer->status != 200) return std::nullopt;
        // A fingerprint the answer leaves out is merely absent from the result and does not fail
        // the look-up, unlike a missing project in resolve.
        return read_matches(answer->body.expose());
    };
    return in_batches<Candidates>(fingerprints, kLookupChunk, ask);
}

std::optional<Candidates> read_matches(std::string_view body) {
    auto doc = parse_answer(body);
    if (!doc) return std::nullopt;
    const json::Value* matches = doc->get("matches");
    if (!matches || !matches->as_object()) return std::nullopt;
    Candidates result;
    // Member names are the fingerprints in decimal. An empty array is kept as an entry with no
    // candidates, but one malformed candidate refuses the whole answer.
    for (const json::Member& member : *matches->as_object()) {
        auto fingerprint = parse_u32(member.name);
        if (!fingerprint || !member.value.as_array()) return std::nullopt;
        std::vector<Candidate> candidates;
        for (const json::Value& item : *member.value.as_array()) {
            const json::Value* folders = item.get("folders");
            if (!folders || !folders->as_array()) return std::nullopt;
            Candidate candidate;
            for (const json::Value& folder : *folders->as_array()) {
                if (!folder.is_string()) return std::nullopt;
                candidate.folders.emplace_back(*folder.as_str());
            }
            auto project = id_of(item.get("project"));
            auto file = id_of(item.get("file"));
            if (!project || !file) return std::nullopt;
            candidate.project = *project;
            candidate.file = *file;
            candidates.push_back(std::move(candidate));
        }
        // Names that read as the same number, such as "7" and "+7", share a key and the later one
        // wins.
        result.insert_or_assign(*fingerprint, std::move(candidates));
    }
    return result;
}

// ---- newest files, names, icons ----

std::optional<addons::ResolvedTable> read_resolved(std::string_view body) {
    auto doc = parse_answer(body);
    if (!doc) return std::nullopt;
    const json::Value* resolved = doc->get("resolved");
    if (!resolved || !resolved->as_object()) return std::nullopt;
    addons::ResolvedTable table;
    for (const json::Member& member : *resolved->as_object()) {
        // Only the number's form and its fit in 64 bits are checked here; whether the asked
        // projects are all present is checked by resolve.
        auto project = parse_u64(member.name);
        if (!project) return std::nullopt;
        auto entry = read_entry(member.value);
        if (!entry) return std::nullopt;
        table.insert_or_assign(*project, std::move(*entry));
    }
    return table;
}

std::optional<addons::ResolvedTable> resolve(session::Session& session, std::string_view flavor,
                                             std::span<const std::uint64_t> projects) {
    auto ask = [&](std::span<const std::uint64_t> chunk) -> std::optional<addons::ResolvedTable> {
        const std::string path = "/v1/curseforge/latest/" + percent_encode(flavor) + "?projects=" + joined(chunk);
        auto answer = session.catalog_get(path, kMaxSmallAnswer);
        if (!answer) return std::nullopt;
        if (answer->status == 200) {
            auto table = read_resolved(answer->body.expose());
            if (!table) return std::nullopt;
            // A gap refuses the batch, and with it the whole call, so a caller never mistakes a
            // missing project for one without a newer file.
            for (std::uint64_t project : chunk) {
                if (!table->contains(project)) return std::nullopt;
            }
            return table;
        }
        if (answer->status == 503) {
            auto paused = read_paused(answer->body.expose());
            if (!paused) return std::nullopt;
            addons::ResolvedTable table;
            // Every project of the batch gets the same paused entry with no newest file, which
            // keeps the promise that each asked project has an answer.
            for (std::uint64_t project : chunk)
                table.insert_or_assign(project, addons::Resolved{addons::Manual{std::nullopt, *paused}});
            return table;
        }
        return std::nullopt;
    };
    return in_batches<addons::ResolvedTable>(projects, kProjectsChunk, ask);
}

std::optional<std::map<std::uint64_t, std::string>> names(session::Session& session,
                                                          std::span<const std::uint64_t> projects) {
    using Names = std::map<std::uint64_t, std::string>;
    auto ask = [&](std::span<const std::uint64_t> chunk) -> std::optional<Names> {
        auto answer = session.catalog_get("/v1/curseforge/names?projects=" + joined(chunk), kMaxSmallAnswer);
        if (!answer || answer->status != 200) return std::nullopt;
        auto doc = parse_answer(answer->body.expose());
        if (!doc) return std::nullopt;
        const json::Value* members = doc->get("names");
        if (!members || !members->as_object()) return std::nullopt;
        Names result;
        for (const json::Member& member : *members->as_object()) {
            auto project = parse_u64(member.name);
            // Unlike the readers above, this skips a bad or unasked member and keeps the rest, so
            // callers must expect projects without a name.
            if (!project || std::find(chunk.begin(), chunk.end(), *project) == chunk.end()) continue;
            auto name = member.value.as_str();
            if (!name) continue;
            std::string_view trimmed = text::trim(*name);
            // The name is trimmed before the check, and the trimmed text is what gets stored.
            if (!pack::is_name(trimmed)) continue;
            result.insert_or_assign(*project, std::string(trimmed));
        }
        return result;
    };
    return in_batches<Names>(projects, kProjectsChunk, ask);
}

std::optional<std::string> icon(session::Session& session, std::uint64_t project) {
    auto answer = session.catalog_get("/v1/curseforge/icons/" + std::to_string(project), kMaxIcon);
    if (!answer || answer->status != 200 || answer->body.empty() || !answer->content_type) return std::nullopt;
    std::string_view type = *answer->content_type;
    // Parameters after ";" are cut off: "Image/PNG; q=1" becomes "image/png" after lower-casing.
    // Without a ";" the whole text is kept.
    type = type.substr(0, type.find(';'));
    const std::string media = ascii_lower(text::trim(type));
    // Only these three types go into the data address, and the compared text, not the header's
    // own, is what gets written there.
    if (media != "image/png" && media != "image/jpeg" && media != "image/webp") return std::nullopt;
    return "data:" + media + ";base64," + base64(answer->body.expose());
}

// ---- projects a creator names ----

std::optional<ProjectRef> parse_project(std::string_view typed) {
    std::string_view text = text::trim(typed);
    // Text of digits alone is settled here: "1234" is an id, while "0" or 13 digits are refused
    // and not tried as an address.
    if (all_digits(text)) {
        if (auto id = project_digits(text)) return ProjectRef(*id);
        return std::nullopt;
    }
    // At most one scheme is removed, and leaving it out is fine; a bare slug without the site's
    // host is refused further down.
    for (std::string_view scheme : {"https://", "http://"}) {
        if (text.starts_with(scheme)) {
            text.remove_prefix(scheme.size());
            break;
        }
    }
    if (text.starts_with("www.")) text.remove_prefix(4);
    // The "/" right after the host is required, so a longer host name that merely begins with the
    // same text does not pass. It also makes the removal below stay within the text.
    if (!text.starts_with(kSiteHost) || text.substr(kSiteHost.size(), 1) != "/") return std::nullopt;
    text.remove_prefix(kSiteHost.size() + 1);
    // Query and fragment go before splitting, so they cannot end up in the slug.
    text = text.substr(0, text.find_first_of("?#"));

    // From "game/addons/my-addon/files" come four pieces, and the third is the slug; pieces after
    // it are ignored. Doubled slashes give empty pieces, which shift the positions.
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        std::size_t slash = text.find('/', start);
        pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    if (pieces[0] == "projects") {
        if (auto id = project_digits(pieces[1])) return ProjectRef(*id);
        return std::nullopt;
    }
    // The first piece may be anything; only "addons" in second place and a well-formed slug in
    // third are required.
    if (pieces.size() < 3 || pieces[1] != "addons" || !slug_ok(pieces[2])) return std::nullopt;
    return ProjectRef(Slug{std::string(pieces[2])});
}

std::expected<std::uint64_t, std::string> link(session::Session& session, std::string_view flavor,
                                               std::string_view folder, const ProjectRef& project) {
    const std::string query = std::holds_alternative<std::uint64_t>(project)
                                  ? "project=" + std::to_string(std::get<std::uint64_t>(project))
                                  : "slug=" + std::get<Slug>(project).text;
    const std::string path =
        "/v1/curseforge/link/" + percent_encode(flavor) + "?folder=" + percent_encode(folder) + "&" + query;
    auto answer = session.catalog_get(path, kMaxSmallAnswer);
    if (!answer) return std::unexpected(std::string(answer.error().code));
    // The body is parsed before the status is looked at, so an unreadable body gives
    // "catalog_unexpected" even on an error status.
    auto doc = parse_answer(answer->body.expose());
    if (!doc) return std::unexpected(std::string("catalog_unexpected"));
    if (answer->status == 200) {
        if (auto id = id_of(doc->get("project"))) return *id;
        return std::unexpected(std::string("catalog_unexpected"));
    }
    // The catalog's own refusal code is passed on unchanged; "link_failed" is left for readable
    // answers that carry none.
    if (const json::Value* error = doc->get("error"); error && error->is_string()) {
        return std::unexpected(std::string(*error->as_str()));
    }
    return std::unexpected(std::string("link_failed"));
}

// parse_project reads this address back: without scheme and host, "projects/1234" gives 1234
// again, for ids of up to 12 digits.
std::string project_page(std::uint64_t project) { return std::string(kSiteRoot) + "projects/" + std::to_string(project); }

std::optional<std::string> safe_page(const json::Value* value) {
    if (!value) return std::nullopt;
    auto text = value->as_str();
    // The root ends in "/", so matching it as a prefix fixes the scheme and the full host.
    // Addresses longer than 299 bytes are refused.
    if (!text || text->size() < kSiteRoot.size() || text->size() > 299 || !text->starts_with(kSiteRoot)) {
        return std::nullopt;
    }
    // With "?", "#", "%", "@", quotes and spaces left out, only a plain path can follow the root.
    const bool clean = std::all_of(text->begin(), text->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == ':' || c == '_';
    });
    if (!clean) return std::nullopt;
    return std::string(*text);
}

}  // namespace veskarn_core::curseforge
