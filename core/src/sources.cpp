/*
 * Turns the signed document's "addons" array into one source per entry, then holds catalog entries
 * against that list. `derive` runs `source_of` on each entry, which either lists it with a page to
 * visit or passes a provider with its four members set to `github_download` for strict checks. The
 * first failure ends the derivation, so a caller gets a complete list or an error. `check_offered`
 * takes the finished list and compares the exact texts kept in it.
 */
#include "sources.hpp"

#include "hash.hpp"
#include "try.hpp"

namespace veskarn_core::sources {

namespace {

using verify::VerifyError;

// An absent member and one of another type both give nullopt, so callers treat them alike. The
// text is copied and does not depend on the parsed document staying alive.
std::optional<std::string> string_of(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (auto s = value->as_str()) return std::string(*s);
    return std::nullopt;
}

// The ASCII ranges are spelled out because std::isalnum depends on the locale and is undefined for
// negative char values.
bool owner_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool repository_char(char c) noexcept { return owner_char(c) || c == '.' || c == '_'; }

Source listed(std::string id, std::optional<std::string> address, Reason reason) {
    return Source{Listed{std::move(id), std::move(address), reason}};
}

}  // namespace

std::string_view word(Reason reason) noexcept {
    switch (reason) {
        case Reason::ManualAddon: return "manual_addon";
        case Reason::CurseforgeNotIntegrated: return "curseforge_not_integrated";
        case Reason::NotAvailable: break;
    }
    return "not_available";
}

const std::string& Source::id() const noexcept {
    // Both shapes have an `id`. The lambda's explicit reference return type matters: without it
    // the lambda would return a copy and the caller would get a dangling reference.
    return std::visit([](const auto& s) -> const std::string& { return s.id; }, shape);
}

bool truthy(const json::Value* value) noexcept {
    if (value == nullptr) return false;
    switch (value->kind()) {
        case json::Kind::Null: return false;
        case json::Kind::Bool: return *value->as_bool();
        case json::Kind::Number: return *value->as_number() != 0.0;
        case json::Kind::String: return !value->as_str()->empty();
        // Empty containers count as set, so a "url" of [] goes on to `github_download` and fails
        // there instead of being listed.
        case json::Kind::Array:
        case json::Kind::Object: return true;
    }
    return false;
}

bool github_project(std::string_view text) noexcept {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const auto owner = text.substr(0, slash);
    const auto repository = text.substr(slash + 1);
    if (owner.empty() || repository.empty()) return false;
    for (char c : owner)
        if (!owner_char(c)) return false;
    for (char c : repository)
        if (!repository_char(c)) return false;  // a second "/" is no repository character
    return true;
}

// The part of a download address after its signed prefix may not lead anywhere else once a client
// collapses the path: no "." or ".." segment (also with its dots percent-encoded), no backslash,
// no percent-encoded slash or backslash.
bool stays_under_prefix(std::string_view rest) noexcept {
    // These are searched for in the whole rest, query included, so "a.zip?x=%2F" is refused too.
    for (std::string_view encoded : {"%2f", "%2F", "%5c", "%5C"})
        if (rest.find(encoded) != std::string_view::npos) return false;
    if (rest.find('\\') != std::string_view::npos) return false;
    // Segments are only judged before the query or fragment; with neither present, npos makes
    // substr take everything.
    const auto end = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, end);
    while (true) {
        const auto slash = path.find('/');
        std::string segment(path.substr(0, slash));
        // Each pass shrinks three characters to one, so the loop ends. Mixed spellings such as
        // ".%2e" and "%2E%2e" both become ".." before the comparison.
        for (std::size_t at; (at = segment.find("%2e")) != std::string::npos || (at = segment.find("%2E")) != std::string::npos;)
            segment.replace(at, 3, ".");
        if (segment == "." || segment == "..") return false;
        // Tested after the segment check, so the last segment is judged as well.
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

std::optional<std::string> repository_page(const GitHub& download) {
    const std::string host = "https://" + std::string(kGitHubHost) + "/";
    std::string_view rest = download.url;
    if (!rest.starts_with(host)) return std::nullopt;
    rest.remove_prefix(host.size());
    const auto owner_end = rest.find('/');
    // Finds the slash that ends the repository: for "o/r/releases/download/v1/a.zip" `owner_end`
    // is 1, `end` is 3 and the project is "o/r".
    const auto end = owner_end == std::string_view::npos ? owner_end : rest.find('/', owner_end + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const auto project = rest.substr(0, end);
    const auto repository = project.substr(owner_end + 1);
    // `github_project` accepts "." and ".." as repository names, and a client would collapse them
    // out of the page's path, so they are refused here.
    if (!github_project(project) || repository == "." || repository == ".." ||
        !rest.substr(end).starts_with("/releases/download/"))
        return std::nullopt;
    return host + std::string(project);
}

std::expected<Source, VerifyError> github_download(std::string_view id, const json::Value& provider) {
    const auto broken = [&] { return std::unexpected(VerifyError::with_text(32, std::string(id))); };
    const auto project = string_of(provider.get("project"));
    const auto url = string_of(provider.get("url"));
    const auto sha256 = string_of(provider.get("sha256"));
    const auto asset = string_of(provider.get("asset"));
    const json::Value* size_value = provider.get("size");
    if (!project || !url || !sha256 || !asset || size_value == nullptr) return broken();
    const std::int64_t size = size_value->as_safe_integer().value_or(0);
    if (!github_project(*project)) return broken();
    // Built only after the project passed its check, so no "?" or extra "/" can enter through it.
    // The slash after the host keeps out longer host names that merely begin the same.
    const std::string prefix = "https://" + std::string(kGitHubHost) + "/" + *project + "/releases/download/";
    if (!url->starts_with(prefix)) return broken();
    if (!stays_under_prefix(std::string_view(*url).substr(prefix.size()))) return broken();
    // The parsed digest is not kept; the source holds the text as written, which `check_offered`
    // later compares character by character.
    if (!hash::parse_sha256(*sha256)) return broken();
    if (size < 1 || size > kMaxDownload) return broken();  // a fraction or a text reads as 0 here
    return Source{GitHub{std::string(id), std::move(*url), std::move(*asset), std::move(*sha256), size}};
}

std::expected<Source, VerifyError> source_of(const json::Value& entry) {
    const auto id = entry.is_object() ? string_of(entry.get("id")) : std::nullopt;
    if (!id) return std::unexpected(VerifyError::with_item(22, "an addon's id"));

    const auto website = string_of(entry.get("websiteUrl"));
    std::optional<std::string> manual;
    // Only an absent or null "manualUrl" falls back to the website; a number there leaves the
    // add-on without an address even when "websiteUrl" is set.
    if (const json::Value* m = entry.get("manualUrl"); m == nullptr || m->is_null()) {
        manual = website;
    } else {
        manual = string_of(m);  // another type: no address at all
    }

    // Decided before the provider is looked at, so a manual entry needs no provider at all.
    if (const json::Value* delivery = entry.get("delivery"); delivery != nullptr && delivery->as_str() == "manual")
        return listed(*id, manual, Reason::ManualAddon);

    const json::Value* provider = entry.get("provider");
    // Only a missing provider is an error. One that is null or a plain text is present but has no
    // name, and ends as NotAvailable below.
    if (provider == nullptr) return std::unexpected(VerifyError::with_item(22, "an addon's provider"));

    const auto name = provider->is_object() ? string_of(provider->get("name")) : std::nullopt;
    if (!name) return listed(*id, manual, Reason::NotAvailable);
    if (*name == "github") {
        // An unset member means there is no download to check, so the add-on is listed; once all
        // four are set, a bad value is a failure. A size of 0 is therefore listed, while a size of
        // -1 fails in `github_download`.
        if (truthy(provider->get("url")) && truthy(provider->get("sha256")) && truthy(provider->get("size")) &&
            truthy(provider->get("asset")))
            return github_download(*id, *provider);
        return listed(*id, manual, Reason::NotAvailable);
    }
    // Here the website comes first and "manualUrl" is the fallback, the reverse of the other
    // listed cases.
    if (*name == "curseforge") return listed(*id, website ? website : manual, Reason::CurseforgeNotIntegrated);
    return listed(*id, manual, Reason::NotAvailable);
}

std::expected<std::vector<Source>, VerifyError> derive(const json::Value& document) {
    const json::Value* addons = document.get("addons");
    const json::Array* entries = addons != nullptr ? addons->as_array() : nullptr;
    if (entries == nullptr) return std::unexpected(VerifyError::with_item(22, "addons"));
    std::vector<Source> out;
    out.reserve(entries->size());
    for (const json::Value& entry : *entries) {
        // Returns the entry's error from `derive`, dropping what was collected so far; past this
        // line `source` holds a value.
        VESKARN_TRY(source, source_of(entry));
        out.push_back(std::move(*source));
    }
    return out;
}

std::expected<void, VerifyError> check_offered(const std::vector<Source>& sources, const json::Array& offered) {
    for (const json::Value& entry : offered) {
        // Settled before the shape check, because the failure carries this name even for an entry
        // that is no object.
        std::string name = "(unnamed)";
        if (entry.is_object()) {
            if (auto addon = entry.get("addon"); addon != nullptr && addon->is_string()) name = *addon->as_str();
        }
        const auto unbacked = [&] { return std::unexpected(VerifyError::with_text(33, name)); };
        if (!entry.is_object()) return unbacked();

        const json::Value* kind = entry.get("kind");
        if (kind != nullptr && kind->as_str() == "manual") continue;

        // A missing member or one that is not a text never matches, not even an empty expected
        // text.
        const auto text_is = [&](std::string_view member, std::string_view expected) {
            const json::Value* v = entry.get(member);
            return v != nullptr && v->as_str() == expected;
        };
        const json::Value* size = entry.get("size");
        const auto size_value = size != nullptr ? size->as_safe_integer() : std::nullopt;
        bool backed = false;
        // Ids may repeat, since `derive` does not refuse duplicates. A mismatch therefore moves on
        // to the next source of that id instead of failing at once.
        for (const Source& source : sources) {
            const GitHub* g = source.github();
            if (g == nullptr || g->id != name) continue;
            if (text_is("provider", "github") && text_is("url", g->url) && text_is("fileName", g->asset) &&
                size_value == g->size && text_is("sha256", g->sha256) && text_is("kind", "download")) {
                backed = true;
                break;
            }
        }
        if (!backed) return unbacked();
    }
    return {};
}

}  // namespace veskarn_core::sources
