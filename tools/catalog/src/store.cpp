/*
 * Turns the data folder's catalog.json into the server's in-memory state and makes the signed
 * texts that go with it. Loading walks the parsed document section by section through a small
 * reader that remembers the first problem, fills the state's lists and maps, and signs release and
 * add-on documents on the way, so the file itself needs to hold no signatures. Channel
 * attestations are built separately, per request, from a manifest that was signed earlier. Loading
 * writes to the shared state without taking its lock, so it has to finish before other threads use
 * that state.
 */
#include <algorithm>
#include <cstring>

#include "hash.hpp"
#include "paths.hpp"
#include "state.hpp"
#include "time.hpp"

namespace veskarn_catalog {

namespace {

// Reading the data folder's catalog.json, which the demo generator (or a person) writes.
// Every problem names the member that is wrong.
struct Reader {
    std::string problem;

    // Keeps only the first problem: if "login" is missing and "displayName" too, the message names
    // "login". Reading carries on after a failure, so load() has to look at problem before it
    // reports success.
    bool fail(std::string what) {
        if (problem.empty()) problem = std::move(what);
        return false;
    }
    // The result is a copy, so it stays valid after the parsed document is gone. An absent member
    // and one of another type give the same problem.
    std::optional<std::string> text(const json::Value& v, std::string_view name) {
        const json::Value* m = v.get(name);
        if (m == nullptr || !m->is_string()) {
            fail("\"" + std::string(name) + "\" must be a text");
            return std::nullopt;
        }
        return std::string(*m->as_str());
    }
    std::optional<std::int64_t> integer(const json::Value& v, std::string_view name) {
        const json::Value* m = v.get(name);
        auto n = m ? m->as_safe_integer() : std::nullopt;
        if (!n) fail("\"" + std::string(name) + "\" must be an integer");
        return n;
    }
    // An empty result can mean an empty list or a failure; only problem tells them apart. On a bad
    // element, the texts before it are still returned.
    std::vector<std::string> texts(const json::Value& v, std::string_view name) {
        std::vector<std::string> out;
        const json::Value* m = v.get(name);
        if (m == nullptr || !m->is_array()) {
            fail("\"" + std::string(name) + "\" must be a list of texts");
            return out;
        }
        for (const auto& e : *m->as_array()) {
            if (!e.is_string()) {
                fail("\"" + std::string(name) + "\" must be a list of texts");
                return out;
            }
            out.emplace_back(*e.as_str());
        }
        return out;
    }
    // The pointer leads into the parsed document and is valid only while that document lives and
    // is not changed. An empty list is not a failure; null is returned only when the member is
    // absent or not a list.
    const json::Array* array(const json::Value& v, std::string_view name) {
        const json::Value* m = v.get(name);
        if (m == nullptr || !m->is_array()) {
            fail("\"" + std::string(name) + "\" must be a list");
            return nullptr;
        }
        return m->as_array();
    }
    const json::Object* object(const json::Value& v, std::string_view name) {
        const json::Value* m = v.get(name);
        if (m == nullptr || !m->is_object()) {
            fail("\"" + std::string(name) + "\" must be an object");
            return nullptr;
        }
        return m->as_object();
    }
};

// Replaces a member in place or appends it, so setting a name that the document already has does
// not produce it twice. The value must be a JSON object, since as_object() is dereferenced
// unchecked; load() tests this before it hands a document to the signing methods.
void put(json::Value& object, std::string name, json::Value value) {
    if (json::Value* m = object.get(name)) {
        *m = std::move(value);
    } else {
        object.as_object()->push_back(json::Member{std::move(name), std::move(value)});
    }
}

// An absent or null line is allowed and leaves the channel without an app version. A line that is
// there but lacks either text records a problem, which makes the whole load fail.
std::optional<AppLine> app_line(Reader& r, const json::Value& app, std::string_view name) {
    const json::Value* line = app.get(name);
    if (line == nullptr || line->is_null()) return std::nullopt;
    auto version = r.text(*line, "version");
    auto date = r.text(*line, "pubDate");
    if (!version || !date) return std::nullopt;
    return AppLine{*version, *date};
}

}  // namespace

// The document comes in by value, so the parsed original stays as it was. The members set here
// override whatever the document said under the same names, so the signed purpose, environment and
// key id come from the server and not from the data.
Release Server::State::sign_release(json::Value document, std::int64_t number, std::string published_at) const {
    put(document, "purpose", "veskarn-ui/release/v1");
    put(document, "environment", std::string(veskarn_core::addresses::name(keys.environment)));
    put(document, "keyId", keys.release_id());
    put(document, "schema", 1);
    // Other members of an existing "release" object are kept. For example, {"number": 7, "notes":
    // "x"} signed as number 9 becomes number 9 with the same notes and the given date.
    json::Value release = json::Object{};
    if (const json::Value* old = document.get("release"); old != nullptr && old->is_object()) release = *old;
    put(release, "number", number);
    put(release, "publishedAt", published_at);
    put(document, "release", std::move(release));
    Release r;
    r.number = number;
    r.published_at = std::move(published_at);
    // The signature covers exactly this text, so the manifest must be handed out byte for byte;
    // writing the JSON out again with any difference would no longer match the signature.
    r.manifest = json::canonical(document);
    r.signature = keys.release.sign(r.manifest);
    return r;
}

// Works like sign_release, but "release" is replaced as a whole: it carries the number alone, and
// anything the document had there is dropped.
AddonList Server::State::sign_addons(json::Value document, std::int64_t number) const {
    put(document, "purpose", "veskarn-ui/addons/v1");
    put(document, "environment", std::string(veskarn_core::addresses::name(keys.environment)));
    put(document, "keyId", keys.release_id());
    put(document, "schema", 1);
    put(document, "release", json::Object{{"number", number}});
    AddonList list;
    list.release = number;
    list.manifest = json::canonical(document);
    list.signature = keys.release.sign(list.manifest);
    return list;
}

// Signs with the attestation key, not the release key. The hash of the manifest ties the statement
// to one exact release document, so the manifest passed in must be the stored, signed text.
json::Value Server::State::attestation(std::string_view flavor, std::string_view channel, std::int64_t release,
                                       std::string_view manifest, const std::optional<std::string>& nonce) const {
    // Whole seconds, so that the lifetime written is exactly five minutes.
    const std::int64_t issued = now_ms() / 1000 * 1000;
    // With a clock at 1700000123456 ms, issued is 1700000123000 and the expiry 1700000423000,
    // which is 300 seconds later.
    json::Object statement{
        {"purpose", "veskarn-ui/channel-attestation/v1"},
        {"environment", std::string(veskarn_core::addresses::name(keys.environment))},
        {"keyId", keys.attestation_id()},
        {"issuedAt", veskarn_core::time::format_utc(issued)},
        {"expiresAt", veskarn_core::time::format_utc(issued + 300'000)},
        {"flavor", std::string(flavor)},
        {"channel", std::string(channel)},
        {"release", release},
        {"releaseSha256", veskarn_core::hash::sha256_hex(manifest)},
    };
    // The nonce has to be added before the text is made, so that the signature covers it. Without
    // one the member is left out altogether.
    if (nonce) statement.push_back(json::Member{"nonce", *nonce});
    const std::string text = json::canonical(json::Value(std::move(statement)));
    // The statement travels as a text inside the answer rather than as a nested object, so the
    // receiver can check the signature over the very bytes that were signed.
    return json::Object{{"statement", text}, {"keyId", keys.attestation_id()}, {"signature", keys.attestation.sign(text)}};
}

// Meant for a freshly built state: accounts and projects are appended, so a second call would
// double them. When it fails, whatever was read before the error stays in the members.
std::expected<void, std::string> Server::State::load() {
    const auto path = options.data / "catalog.json";
    auto bytes = veskarn_core::paths::read_bounded(path, 16 * 1024 * 1024);
    if (!bytes) return std::unexpected(path.string() + ": " + std::strerror(bytes.error()));
    auto doc = json::parse_with(*bytes, bytes->size() + 1, 64);
    if (!doc || !doc->is_object()) return std::unexpected(path.string() + ": not a JSON object");
    // Most problems are gathered here and reported at the end; a bad flavour key or file hash
    // returns at once instead, even if an earlier problem is already recorded.
    Reader r;

    if (const json::Array* list = r.array(*doc, "accounts")) {
        for (const auto& a : *list) {
            Account account;
            account.login = r.text(a, "login").value_or("");
            account.display_name = r.text(a, "displayName").value_or("");
            const json::Value* creator = a.get("creator");
            account.creator = creator && creator->as_bool().value_or(false);
            account.channels = r.texts(a, "channels");
            account.flavors = r.texts(a, "flavors");
            accounts.push_back(std::move(account));
        }
    }

    if (const json::Object* list = r.object(*doc, "flavors")) {
        for (const auto& [key, f] : *list) {
            if (!flavor_key(key)) return std::unexpected(path.string() + ": the flavour key " + key);
            Flavor flavor;
            flavor.name = r.text(f, "name").value_or("");
            if (const json::Array* releases = r.array(f, "releases")) {
                for (const auto& rel : *releases) {
                    auto number = r.integer(rel, "number");
                    auto published = r.text(rel, "publishedAt");
                    const json::Value* document = rel.get("document");
                    if (!number || !published || document == nullptr || !document->is_object()) {
                        // Shows up only when the document is at fault; for a missing number or
                        // date the reader has already recorded its own message, and the first one
                        // wins.
                        r.fail("a release of " + key + " needs a number, a date and a document");
                        break;
                    }
                    Release signed_release = sign_release(*document, *number, *published);
                    const json::Value* stable = rel.get("beenOnStable");
                    signed_release.been_on_stable = stable && stable->as_bool().value_or(false);
                    flavor.releases.push_back(std::move(signed_release));
                }
            }
            // Sorting gives the ascending order that Release lists promise and puts equal numbers
            // side by side, so comparing neighbours finds each duplicate: 3, 1, 3 becomes 1, 3, 3.
            std::sort(flavor.releases.begin(), flavor.releases.end(),
                      [](const Release& a, const Release& b) { return a.number < b.number; });
            for (std::size_t i = 1; i < flavor.releases.size(); ++i) {
                if (flavor.releases[i].number == flavor.releases[i - 1].number) r.fail("two releases of " + key + " share a number");
            }
            if (const json::Object* channels = r.object(f, "channels")) {
                for (const auto& [channel, number] : *channels) {
                    auto n = number.as_safe_integer();
                    if (!veskarn_core::verify::channel_named(channel) || !n) {
                        r.fail("the channels of " + key);
                        break;
                    }
                    // A channel may only point at a release loaded above, which is why the
                    // releases are read before the channels.
                    if (std::none_of(flavor.releases.begin(), flavor.releases.end(),
                                     [&](const Release& rel) { return rel.number == *n; })) {
                        r.fail("the " + channel + " channel of " + key + " names no release");
                        break;
                    }
                    flavor.channels[channel] = *n;
                    // The release that stable points at now counts as having been on stable, even
                    // if its "beenOnStable" is false or absent.
                    if (channel == "stable") {
                        for (auto& rel : flavor.releases) {
                            if (rel.number == *n) rel.been_on_stable = true;
                        }
                    }
                }
            }
            flavors.emplace(key, std::move(flavor));
        }
    }

    if (const json::Object* lists = r.object(*doc, "addons")) {
        for (const auto& [channel, list] : *lists) {
            auto number = r.integer(list, "number");
            const json::Value* document = list.get("document");
            if (!veskarn_core::verify::channel_named(channel) || !number || document == nullptr ||
                !document->is_object()) {
                r.fail("the add-on list of " + channel);
                break;
            }
            addon_lists[channel] = sign_addons(*document, *number);
        }
    }

    if (const json::Array* list = r.array(*doc, "projects")) {
        for (const auto& p : *list) {
            Project project;
            project.id = static_cast<std::uint64_t>(r.integer(p, "id").value_or(0));
            project.name = r.text(p, "name").value_or("");
            project.slug = r.text(p, "slug").value_or("");
            // Both members are optional: a missing or non-text value is passed over without a
            // problem, unlike the required texts read through the reader.
            if (const json::Value* m = p.get("manual"); m && m->is_string()) project.manual = std::string(*m->as_str());
            if (const json::Value* m = p.get("page"); m && m->is_string()) project.page = std::string(*m->as_str());
            if (const json::Value* m = p.get("refuseLatest")) project.refuse_latest = m->as_bool().value_or(false);
            if (const json::Array* files = r.array(p, "files")) {
                for (const auto& f : *files) {
                    CurseFile file;
                    file.id = static_cast<std::uint64_t>(r.integer(f, "id").value_or(0));
                    file.flavors = r.texts(f, "flavors");
                    file.version = r.text(f, "version").value_or("");
                    const json::Value* beta = f.get("beta");
                    file.beta = beta && beta->as_bool().value_or(false);
                    if (const json::Array* req = r.array(f, "requires")) {
                        for (const auto& id : *req) file.requires_.push_back(static_cast<std::uint64_t>(id.as_safe_integer().value_or(0)));
                    }
                    file.size = static_cast<std::uint64_t>(r.integer(f, "size").value_or(0));
                    file.sha256 = r.text(f, "sha256").value_or("");
                    if (const json::Array* modules = r.array(f, "modules")) {
                        for (const auto& m : *modules) {
                            auto name = r.text(m, "name");
                            auto fingerprint = r.integer(m, "fingerprint");
                            // A module lacking either part has already recorded its problem; the
                            // test only keeps an empty optional from being dereferenced.
                            if (name && fingerprint) {
                                file.modules.emplace_back(*name, static_cast<std::uint32_t>(*fingerprint));
                            }
                        }
                    }
                    project.files.push_back(std::move(file));
                }
            }
            projects.push_back(std::move(project));
        }
    }

    if (const json::Object* files = r.object(*doc, "files")) {
        for (const auto& [sha, f] : *files) {
            if (!veskarn_core::hash::parse_sha256(sha)) return std::unexpected(path.string() + ": the file " + sha);
            file_types[sha] = r.text(f, "contentType").value_or("application/octet-stream");
        }
    }

    if (const json::Value* app = doc->get("app"); app != nullptr && app->is_object()) {
        app_stable = app_line(r, *app, "stable");
        app_beta = app_line(r, *app, "beta");
    }

    // This check is what makes the fallback values above harmless: an empty login or a zero
    // project id put in for a missing member also left a problem, so load() does not succeed with
    // it.
    if (!r.problem.empty()) return std::unexpected(path.string() + ": " + r.problem);
    return {};
}

}  // namespace veskarn_catalog
