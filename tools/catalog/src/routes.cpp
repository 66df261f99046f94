// The catalog: the account document, signed plans and add-on lists, release files, the
// CurseForge endpoints and the admin endpoints. Every route needs a valid bearer token.

#include <algorithm>

#include "hash.hpp"
#include "icon.hpp"
#include "pack.hpp"
#include "paths.hpp"
#include "state.hpp"
#include "time.hpp"

namespace veskarn_catalog {

namespace {

using Lock = std::unique_lock<std::mutex>;

// Checked before a value is added, so 2000 values pass and one more refuses the whole request.
constexpr std::size_t kMaxFingerprints = 2'000;
constexpr std::size_t kMaxProjects = 500;
// 100 MiB (100 * 1024 * 1024), the bound handed to read_bounded() for files sent from the data
// folder.
constexpr std::size_t kMaxFile = 104'857'600;

// An exact comparison, case included. An empty list holds nothing, so an account without channels
// or flavours is refused wherever this decides.
bool has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// JSON member names are strings, so ids and fingerprints pass through here before they become keys
// of an answer.
std::string decimal(std::uint64_t n) { return std::to_string(n); }

// The offered downloads of a release document: what its GitHub and manual add-ons say.
json::Array offered(const json::Value& document) {
    // Stays empty when the document has no add-on array; an add-on without a string id is skipped
    // and the others are still listed.
    json::Array out;
    const json::Value* addons = document.get("addons");
    if (addons == nullptr || !addons->is_array()) return out;
    for (const auto& a : *addons->as_array()) {
        const auto id = a.get("id") ? a.get("id")->as_str() : std::nullopt;
        if (!id) continue;
        const json::Value* delivery = a.get("delivery");
        // Manual delivery is decided before the provider is looked at, so a manual add-on that
        // also names GitHub gives a "manual" entry without any download fields.
        if (delivery && delivery->as_str() == "manual") {
            out.push_back(json::Object{{"addon", std::string(*id)}, {"kind", "manual"}});
            continue;
        }
        const json::Value* p = a.get("provider");
        // Add-ons of other providers, or with none, get no entry at all.
        if (p == nullptr || !p->is_object() || p->get("name") == nullptr || p->get("name")->as_str() != "github") continue;
        json::Object entry{{"addon", std::string(*id)}, {"kind", "download"}, {"provider", "github"}};
        // A field the provider lacks is left out rather than sent as null: with a url and sha256
        // but no size, the entry carries just those two.
        for (const char* m : {"url", "size", "sha256"}) {
            if (const json::Value* v = p->get(m)) entry.push_back(json::Member{m, *v});
        }
        // The one field that changes its name on the way out: "asset" in the release document is
        // "fileName" in the answer.
        if (const json::Value* v = p->get("asset")) entry.push_back(json::Member{"fileName", *v});
        out.push_back(json::Value(std::move(entry)));
    }
    return out;
}

// The channel map points from name to release number and is read backwards here. With beta at 7
// and stable at 6, row 7 lists beta, row 6 lists stable and row 5 has an empty array; a release on
// both channels lists both.
json::Value release_row(const Flavor& flavor, const Release& r) {
    json::Array channels;
    for (const auto& [name, number] : flavor.channels) {
        if (number == r.number) channels.emplace_back(name);
    }
    return json::Object{{"number", r.number},
                        {"publishedAt", r.published_at},
                        {"channels", std::move(channels)},
                        {"beenOnStable", r.been_on_stable}};
}

// Both members are present in the answer even when a line has no app; its value is then null.
json::Value app_lines(const std::optional<AppLine>& stable, const std::optional<AppLine>& beta) {
    auto line = [](const std::optional<AppLine>& l) -> json::Value {
        if (!l) return nullptr;
        return json::Object{{"version", l->version}, {"pubDate", l->pub_date}};
    };
    return json::Object{{"stable", line(stable)}, {"beta", line(beta)}};
}

// "1.10.0" > "1.9.9": dotted decimal parts compared as numbers; nothing for other forms.
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view v) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    // The test is <= so that a trailing dot is seen as an empty last part: for "1." start becomes
    // 2, equal to the size, and the empty part refuses the text. The empty string is refused the
    // same way.
    while (start <= v.size()) {
        const std::size_t end = std::min(v.find('.', start), v.size());
        auto part = v.substr(start, end - start);
        // Eighteen digits stay below 10^18 and so fit in 64 bits; the sum below cannot overflow.
        if (part.empty() || part.size() > 18) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        parts.push_back(n);
        start = end + 1;
    }
    return parts;
}

// Takes the last file in the list that supports the flavour, so "newest" rests on the order of
// project.files and not on a version or date. Gives null when no file supports it. The pointer is
// into the project's own list, so use it while the lock is held.
const CurseFile* newest_for(const Project& project, std::string_view flavor) {
    for (auto it = project.files.rbegin(); it != project.files.rend(); ++it) {
        if (has(it->flavors, flavor)) return &*it;
    }
    return nullptr;
}

}  // namespace

// Registers the handlers of the catalog server. Each one takes the mutex before it calls
// signed_in() or admin(), because requests run on several threads and share accounts, flavours and
// channels. The helper lambdas answer the error themselves and give null or nothing, so a handler
// just returns when that happens; answering again would overwrite the first error. Handlers
// capture the helpers by value since they are called long after this method has returned, when its
// locals are gone.
void Server::State::catalog_routes() {
    // The account of the request's bearer token; answers 401 itself when there is none.
    auto signed_in = [this](const httplib::Request& req, httplib::Response& res) -> const Account* {
        const std::string header = req.get_header_value("Authorization");
        constexpr std::string_view scheme = "Bearer ";
        const Account* who = nullptr;
        if (header.starts_with(scheme)) {
            // Grants are looked up by the digest of the token, so the token itself need not be
            // kept. The scheme is matched exactly, with its capital letter and one space.
            const std::string digest = veskarn_core::hash::sha256_hex(std::string_view(header).substr(scheme.size()));
            // A live grant is not enough: its login must still name an account, otherwise who
            // stays null and the answer is 401.
            if (const Grant* grant = live_grant(digest)) who = account(grant->login);
        }
        if (who == nullptr) {
            answer_error(res, 401, "unauthorized");
            res.set_header("WWW-Authenticate", "Bearer");
        }
        return who;
    };
    // A missing sign-in has already been answered with 401 by signed_in(), so only an account that
    // is no creator gets the 403 here. Null means that the response is complete.
    auto admin = [signed_in](const httplib::Request& req, httplib::Response& res) -> const Account* {
        const Account* who = signed_in(req, res);
        if (who != nullptr && !who->creator) {
            answer_error(res, 403, "forbidden");
            return nullptr;
        }
        return who;
    };
    // The flavour of a path; answers 404 "unknown_flavor" itself when the catalog has none such.
    auto flavor_of = [this](const std::string& key, httplib::Response& res) -> Flavor* {
        auto it = flavors.find(key);
        if (it == flavors.end()) {
            answer_error(res, 404, "unknown_flavor");
            return nullptr;
        }
        return &it->second;
    };
    // The channel and nonce of a plan or add-on list request, checked against the account.
    struct Asked {
        std::string channel;
        // Empty when the request carried no nonce, which is allowed; a nonce that is present but
        // malformed is refused instead of being ignored.
        std::optional<std::string> nonce;
    };
    auto asked = [](const httplib::Request& req, httplib::Response& res, const Account& who) -> std::optional<Asked> {
        auto channel = query_one(req, "channel");
        // A name that is no channel gives 400, while a real channel the account may not use gives
        // 403. The order matters: with the checks swapped, a misspelt name would be reported as
        // forbidden.
        if (!channel || !veskarn_core::verify::channel_named(*channel)) {
            answer_error(res, 400, "unknown_channel");
            return std::nullopt;
        }
        if (!has(who.channels, *channel)) {
            answer_error(res, 403, "channel_not_allowed");
            return std::nullopt;
        }
        std::optional<std::string> nonce;
        if (req.has_param("nonce")) {
            nonce = query_one(req, "nonce");
            if (!nonce || !url_safe(*nonce, 16, 128)) {
                answer_error(res, 400, "bad_request");
                return std::nullopt;
            }
        }
        return Asked{*channel, nonce};
    };

    catalog.Get("/v1/me", [this, signed_in](const httplib::Request& req, httplib::Response& res) {
        Lock lock(mutex);
        const Account* who = signed_in(req, res);
        if (who == nullptr) return;
        json::Array channels;
        for (const auto& c : who->channels) channels.emplace_back(c);
        json::Object free;
        // One address for each flavour of the account, built on the site's own address, so it
        // follows whatever port the site was given.
        for (const auto& f : who->flavors) free.push_back(json::Member{f, site_address() + "/free/" + f});
        answer_json(res, 200,
                    json::Object{{"account", json::Object{{"login", who->login}, {"displayName", who->display_name}}},
                                 {"access", json::Object{{"channels", std::move(channels)}, {"creator", who->creator}}},
                                 {"freeSiteUrls", std::move(free)}});
    });

    catalog.Get(R"(/v1/plan/files/([^/]+))", [this, signed_in](const httplib::Request& req, httplib::Response& res) {
        std::string type;
        {
            // The lock covers the lookup only and is released before the file is read, so a large
            // download does not hold up other requests. That is why the type is copied out rather
            // than kept as an iterator.
            Lock lock(mutex);
            if (signed_in(req, res) == nullptr) return;
            auto it = file_types.find(req.matches[1]);
            // The name from the path must be a key of file_types before it becomes part of a file
            // path; other names end here.
            if (it == file_types.end()) return answer_error(res, 404, "not_found");
            type = it->second;
        }
        auto bytes = veskarn_core::paths::read_bounded(options.data / "files" / std::string(req.matches[1]), kMaxFile);
        // A file that is listed but cannot be read within the bound gets the same 404 as an
        // unlisted one.
        if (!bytes) return answer_error(res, 404, "not_found");
        res.status = 200;
        res.set_content(std::move(*bytes), type.c_str());
    });

    catalog.Get(R"(/v1/plan/([^/]+))", [this, signed_in, flavor_of, asked](const httplib::Request& req,
                                                                           httplib::Response& res) {
        Lock lock(mutex);
        const Account* who = signed_in(req, res);
        if (who == nullptr) return;
        const std::string key = req.matches[1];
        Flavor* flavor = flavor_of(key, res);
        if (flavor == nullptr) return;
        // Comes after flavor_of(), so an unknown flavour is a 404 and a known one the account
        // lacks is a 403.
        if (!has(who->flavors, key)) return answer_error(res, 403, "not_available");
        auto a = asked(req, res, *who);
        if (!a) return;
        auto channel = flavor->channels.find(a->channel);
        const Release* release = nullptr;
        // Resolves the channel to its number and the number to a release. A channel that points
        // nowhere, or at a number not in the list, leaves release null and ends in the 404 below.
        for (const auto& r : flavor->releases) {
            if (channel != flavor->channels.end() && r.number == channel->second) release = &r;
        }
        if (release == nullptr) return answer_error(res, 404, "no_release_on_channel");
        // Parsed only to work out the sources. The answer carries the stored manifest text itself,
        // since the signature sent with it belongs to that exact text and writing the JSON out
        // anew could change its bytes.
        auto document = json::parse(release->manifest);
        answer_json(res, 200,
                    json::Object{{"flavor", key},
                                 {"channel", a->channel},
                                 {"manifest", release->manifest},
                                 {"release", release->number},
                                 {"sources", offered(*document)},
                                 {"attestation", attestation(key, a->channel, release->number, release->manifest, a->nonce)},
                                 {"releaseSignature",
                                  json::Object{{"keyId", keys.release_id()}, {"signature", release->signature}}}});
    });

    catalog.Get("/v1/addons", [this, signed_in, asked](const httplib::Request& req, httplib::Response& res) {
        Lock lock(mutex);
        const Account* who = signed_in(req, res);
        if (who == nullptr) return;
        auto a = asked(req, res, *who);
        if (!a) return;
        // Add-on lists are kept by channel alone, without a flavour, so the attestation gets the
        // fixed name "addons" where a plan passes its flavour key.
        auto list = addon_lists.find(a->channel);
        if (list == addon_lists.end()) return answer_error(res, 404, "no_release_on_channel");
        const AddonList& l = list->second;
        answer_json(res, 200,
                    json::Object{{"line", "addons"},
                                 {"channel", a->channel},
                                 {"manifest", l.manifest},
                                 {"release", l.release},
                                 {"attestation", attestation("addons", a->channel, l.release, l.manifest, a->nonce)},
                                 {"releaseSignature", json::Object{{"keyId", keys.release_id()}, {"signature", l.signature}}}});
    });

    // ---- CurseForge ----

    catalog.Get(R"(/v1/curseforge/files/([0-9]+)/([0-9]+))", [this, signed_in, flavor_of](const httplib::Request& req,
                                                                                          httplib::Response& res) {
        // Filled under the lock and used after it, so the file is read from disk without blocking
        // other requests. Still empty after the search means that no file matched.
        std::string sha;
        {
            Lock lock(mutex);
            if (signed_in(req, res) == nullptr) return;
            auto flavor = query_one(req, "flavor");
            if (!flavor) return answer_error(res, 400, "bad_request");
            if (flavor_of(*flavor, res) == nullptr) return;
            auto project_id = id_of(req.matches[1].str());
            auto file_id = id_of(req.matches[2].str());
            // The pattern admits digits of any length, so id_of() may still refuse the text; an
            // unusable id is treated like an unknown project.
            const Project* p = project_id ? project(*project_id) : nullptr;
            if (p == nullptr || !file_id) return answer_error(res, 404, "not_found");
            // Decided before the file is searched for: a manual project answers 409 with its
            // reason whichever file id was asked for, and adds the page when it has one.
            if (p->manual) {
                json::Object body{{"error", "manual_only"}, {"reason", *p->manual}};
                if (p->page) body.push_back(json::Member{"page", *p->page});
                return answer_json(res, 409, json::Value(std::move(body)));
            }
            for (const auto& f : p->files) {
                // The file must also support the flavour asked for; an existing file of another
                // flavour is a 404.
                if (f.id == *file_id && has(f.flavors, *flavor)) sha = f.sha256;
            }
            if (sha.empty()) return answer_error(res, 404, "not_found");
        }
        auto bytes = veskarn_core::paths::read_bounded(options.data / "files" / sha, kMaxFile);
        if (!bytes) return answer_error(res, 404, "not_found");
        res.status = 200;
        res.set_content(std::move(*bytes), "application/zip");
    });

    catalog.Post("/v1/curseforge/fingerprints", [this, signed_in](const httplib::Request& req, httplib::Response& res) {
        Lock lock(mutex);
        if (signed_in(req, res) == nullptr) return;
        auto form = parse_form(req.body);
        // The form must hold "values" and nothing else; an extra field refuses the request.
        if (!form || form->size() != 1 || !form->count("values")) return answer_error(res, 400, "bad_request");
        // Fingerprints may be 0, so they are read here rather than as ids.
        std::vector<std::uint32_t> values;
        const std::string& text = form->at("values");
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find(',', start), text.size());
            const std::string_view piece = std::string_view(text).substr(start, end - start);
            std::uint64_t n = 0;
            // Ten digits are enough for 4294967295, the largest 32-bit value, and keep n far below
            // the 64-bit limit, so the range test after the loop sees the true number. An empty
            // piece, as in "5,,6" or after a trailing comma, is refused.
            bool ok = !piece.empty() && piece.size() <= 10;
            for (char c : piece) {
                ok = ok && c >= '0' && c <= '9';
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (!ok || n > 0xFFFF'FFFFULL || values.size() == kMaxFingerprints) {
                return answer_error(res, 400, "bad_request");
            }
            values.push_back(static_cast<std::uint32_t>(n));
            start = end + 1;
        }
        json::Object matches;
        for (std::uint32_t fingerprint : values) {
            json::Array candidates;
            for (const auto& p : projects) {
                for (const auto& f : p.files) {
                    const bool hit = std::any_of(f.modules.begin(), f.modules.end(),
                                                 [&](const auto& m) { return m.second == fingerprint; });
                    if (!hit) continue;
                    json::Array folders;
                    // A hit on one module lists the folders of all modules in that file, so the
                    // caller sees which other folders belong to the same archive.
                    for (const auto& m : f.modules) folders.emplace_back(m.first);
                    candidates.push_back(json::Object{{"folders", std::move(folders)}, {"project", p.id}, {"file", f.id}});
                }
            }
            const std::string name = decimal(fingerprint);
            // Repeated fingerprints give one member: "5,05" is read as 5 twice and answered once.
            // A value without a hit still gets a member, with an empty array.
            if (std::none_of(matches.begin(), matches.end(), [&](const json::Member& m) { return m.name == name; })) {
                matches.push_back(json::Member{name, std::move(candidates)});
            }
        }
        answer_json(res, 200, json::Object{{"matches", std::move(matches)}});
    });

    catalog.Get(R"(/v1/curseforge/latest/([^/]+))", [this, signed_in, flavor_of](const httplib::Request& req,
                                                                                  httplib::Response& res) {
        Lock lock(mutex);
        if (signed_in(req, res) == nullptr) return;
        const std::string key = req.matches[1];
        if (flavor_of(key, res) == nullptr) return;
        auto asked_for = query_one(req, "projects");
        // A missing list and a malformed one both leave ids empty and are refused alike.
        auto ids = asked_for ? id_list(*asked_for, kMaxProjects) : std::nullopt;
        if (!ids) return answer_error(res, 400, "bad_request");
        // A pass of its own before anything is resolved: one project marked refuse_latest makes
        // the whole request a 503, never a partial answer.
        for (std::uint64_t id : *ids) {
            if (const Project* p = project(id); p && p->refuse_latest) return answer_error(res, 503, "busy");
        }
        json::Object resolved;
        for (std::uint64_t id : *ids) {
            const Project* p = project(id);
            const CurseFile* f = p ? newest_for(*p, key) : nullptr;
            json::Object entry;
            // Three cases share this form. An unknown project gives just "not_available"; a manual
            // one gives its own reason, with its page and newest file id where they exist; a
            // project without a file for the flavour gives "not_available" and its page, if any.
            if (p == nullptr || p->manual || f == nullptr) {
                entry.push_back(json::Member{"manual", p && p->manual ? *p->manual : std::string("not_available")});
                if (p && p->page) entry.push_back(json::Member{"page", *p->page});
                if (f != nullptr) entry.push_back(json::Member{"newest", f->id});
            } else {
                json::Array modules;
                for (const auto& [name, fingerprint] : f->modules) {
                    modules.push_back(json::Object{{"name", name}, {"fingerprint", fingerprint}});
                }
                json::Array requires_list;
                for (std::uint64_t r : f->requires_) requires_list.emplace_back(r);
                entry = json::Object{{"modules", std::move(modules)}, {"version", f->version}, {"beta", f->beta},
                                     {"requires", std::move(requires_list)}, {"file", f->id}, {"size", f->size}};
            }
            resolved.push_back(json::Member{decimal(id), json::Value(std::move(entry))});
        }
        answer_json(res, 200, json::Object{{"resolved", std::move(resolved)}});
    });

    catalog.Get("/v1/curseforge/names", [this, signed_in](const httplib::Request& req, httplib::Response& res) {
        Lock lock(mutex);
        if (signed_in(req, res) == nullptr) return;
        auto asked_for = query_one(req, "projects");
        auto ids = asked_for ? id_list(*asked_for, kMaxProjects) : std::nullopt;
        if (!ids) return answer_error(res, 400, "bad_request");
        json::Object names;
        for (std::uint64_t id : *ids) {
            const Project* p = project(id);
            const std::string name = decimal(id);
            // Unknown ids are left out of the answer, unlike in the latest route, which gives each
            // an entry. A repeated id is skipped so that the object has no member twice.
            if (p == nullptr ||
                std::any_of(names.begin(), names.end(), [&](const json::Member& m) { return m.name == name; })) {
                continue;
            }
            names.push_back(json::Member{name, p->name});
        }
        answer_json(res, 200, json::Object{{"names", std::move(names)}});
    });

    catalog.Get(R"(/v1/curseforge/icons/([0-9]+))", [this, signed_in](const httplib::Request& req, httplib::Response& res) {
        Lock lock(mutex);
        if (signed_in(req, res) == nullptr) return;
        auto id = id_of(req.matches[1].str());
        // The picture can be drawn for any number, so the project is looked up first to keep
        // unknown ids a 404.
        if (!id || project(*id) == nullptr) return answer_error(res, 404, "not_found");
        res.status = 200;
        res.set_content(icon_png(*id), "image/png");
    });

    catalog.Get(R"(/v1/curseforge/link/([^/]+))", [this, signed_in, flavor_of](const httplib::Request& req,
                                                                                httplib::Response& res) {
        Lock lock(mutex);
        if (signed_in(req, res) == nullptr) return;
        const std::string key = req.matches[1];
        if (flavor_of(key, res) == nullptr) return;
        auto folder = query_one(req, "folder");
        auto by_id = query_one(req, "project");
        auto by_slug = query_one(req, "slug");
        // Exactly one of project and slug must be given: the two tests are equal when both are
        // present or both are missing, and either case is refused.
        if (!folder || folder->empty() || by_id.has_value() == by_slug.has_value()) {
            return answer_error(res, 400, "link_input");
        }
        const Project* p = nullptr;
        if (by_id) {
            auto id = id_of(*by_id);
            if (!id) return answer_error(res, 400, "link_input");
            p = project(*id);
        } else {
            for (const auto& candidate : projects) {
                if (candidate.slug == *by_slug) p = &candidate;
            }
        }
        if (p == nullptr) return answer_error(res, 404, "link_not_found");
        // Only this one reason blocks linking; a project that is manual for another reason goes on
        // to the checks below.
        if (p->manual && *p->manual == "distribution_off") return answer_error(res, 409, "link_distribution_off");
        const CurseFile* f = newest_for(*p, key);
        if (f == nullptr) return answer_error(res, 404, "link_no_release");
        // The folder must be among the modules of the newest file for this flavour. A folder found
        // just in an older file is refused with 422.
        if (std::none_of(f->modules.begin(), f->modules.end(), [&](const auto& m) { return m.first == *folder; })) {
            return answer_error(res, 422, "link_folder_missing");
        }
        answer_json(res, 200, json::Object{{"project", p->id}});
    });

    // ---- admin ----

    catalog.Get(R"(/v1/admin/releases/([^/]+))", [this, admin, flavor_of](const httplib::Request& req,
                                                                          httplib::Response& res) {
        Lock lock(mutex);
        if (admin(req, res) == nullptr) return;
        Flavor* flavor = flavor_of(req.matches[1], res);
        if (flavor == nullptr) return;
        json::Array rows;
        // Walked from the back, so the release added last comes first in the answer.
        for (auto it = flavor->releases.rbegin(); it != flavor->releases.rend(); ++it) {
            rows.push_back(release_row(*flavor, *it));
        }
        answer_json(res, 200, json::Object{{"releases", std::move(rows)}});
    });

    catalog.Get(R"(/v1/admin/releases/([^/]+)/([0-9]+))", [this, admin, flavor_of](const httplib::Request& req,
                                                                                   httplib::Response& res) {
        Lock lock(mutex);
        if (admin(req, res) == nullptr) return;
        Flavor* flavor = flavor_of(req.matches[1], res);
        if (flavor == nullptr) return;
        auto number = id_of(req.matches[2].str());
        for (const auto& r : flavor->releases) {
            // The manifest is returned as stored, together with its signature and key id, so a
            // caller can check the text it receives.
            if (number && r.number == static_cast<std::int64_t>(*number)) {
                return answer_json(res, 200, json::Object{{"manifest", r.manifest},
                                                          {"keyId", keys.release_id()},
                                                          {"signature", r.signature}});
            }
        }
        answer_error(res, 404, "unknown_release");
    });

    catalog.Post(R"(/v1/admin/publish/([^/]+)/pack)", [this, admin, flavor_of](const httplib::Request& req,
                                                                               httplib::Response& res) {
        if (req.body.size() > veskarn_core::json::kMaxBytes) return answer_error(res, 413, "release_too_large");
        Lock lock(mutex);
        if (admin(req, res) == nullptr) return;
        const std::string key = req.matches[1];
        Flavor* flavor = flavor_of(key, res);
        if (flavor == nullptr) return;
        auto body = json::parse(req.body);
        const json::Value* number_value = body && body->is_object() ? body->get("number") : nullptr;
        // Zero stands for a missing number or one that is no safe integer, so the single test n <=
        // 0 below refuses those together with zero and negative numbers.
        const std::int64_t n = number_value ? number_value->as_safe_integer().value_or(0) : 0;
        const json::Value* pack = body && body->is_object() ? body->get("pack") : nullptr;
        if (n <= 0 || pack == nullptr || !pack->is_object()) return answer_error(res, 400, "publish_refused");
        // The pack must read as the program reads it, for the game of this flavour.
        auto read = veskarn_core::pack::Pack::from_json(json::canonical(*pack));
        const json::Value* pack_flavor = pack->get("flavor");
        // The pack names its own flavour, which must equal the one in the path; this keeps a pack
        // for one game from being published under another.
        if (!read || pack_flavor == nullptr || pack_flavor->as_str() != key) {
            return answer_error(res, 422, "publish_refused");
        }
        // Release numbers must rise, though gaps are fine. With releases 3 and 7, publishing 7 is
        // "number_taken", 5 is "revisions_out_of_order" and 9 is accepted. This keeps the last
        // element the highest, which the comparison with back() and the copy of the newest
        // document below rely on.
        for (const auto& r : flavor->releases) {
            if (r.number == n) return answer_error(res, 409, "number_taken");
        }
        if (!flavor->releases.empty() && flavor->releases.back().number > n) {
            return answer_error(res, 409, "revisions_out_of_order");
        }
        // The new release keeps the add-ons, profiles and builds of the newest one and carries
        // the published pack; it goes to the beta channel.
        json::Value document = json::Object{};
        if (!flavor->releases.empty()) {
            if (auto newest = json::parse(flavor->releases.back().manifest)) document = std::move(*newest);
        }
        // Replaces the pack carried over from the newest release; a document without one, such as
        // the empty first one, gets it appended.
        if (json::Value* m = document.get("pack")) {
            *m = *pack;
        } else {
            document.as_object()->push_back(json::Member{"pack", *pack});
        }
        Release r = sign_release(std::move(document), n, veskarn_core::time::format_utc(now_ms()));
        // Needed besides the check of the body: the finished manifest also holds what was carried
        // over, so a small pack can still produce a document above the limit. Nothing has been
        // stored at this point, so a refusal leaves the flavour unchanged.
        if (r.manifest.size() > veskarn_core::json::kMaxBytes) return answer_error(res, 413, "release_too_large");
        flavor->releases.push_back(std::move(r));
        // Only beta moves; stable stays where it is until the channel route below points it
        // elsewhere.
        flavor->channels["beta"] = n;
        answer_json(res, 201, json::Object{{"number", n}});
    });

    catalog.Put(R"(/v1/admin/channels/([^/]+)/(stable|beta))", [this, admin, flavor_of](const httplib::Request& req,
                                                                                         httplib::Response& res) {
        Lock lock(mutex);
        if (admin(req, res) == nullptr) return;
        Flavor* flavor = flavor_of(req.matches[1], res);
        if (flavor == nullptr) return;
        const std::string channel = req.matches[2];
        auto body = json::parse(req.body);
        const json::Value* number_value = body && body->is_object() ? body->get("release") : nullptr;
        const auto number = number_value ? number_value->as_safe_integer() : std::nullopt;
        // Unlike publishing, zero or a negative number is not refused here; it simply finds no
        // release and ends as a 404.
        if (!number) return answer_error(res, 400, "publish_refused");
        const std::int64_t n = *number;
        Release* release = nullptr;
        for (auto& r : flavor->releases) {
            if (r.number == n) release = &r;
        }
        if (release == nullptr) return answer_error(res, 404, "unknown_release");
        if (channel == "stable") {
            // A release reaches everyone only after it was offered on beta.
            auto beta = flavor->channels.find("beta");
            // Beta must point at the release now, or it must have been on stable before, which
            // allows going back. With beta at 8 and stable at 6, release 8 may move up and an
            // earlier stable 5 may return, but 7, replaced on beta before it reached stable, gets
            // a 409. The beta channel has no such condition.
            const bool on_beta = beta != flavor->channels.end() && beta->second == n;
            if (!on_beta && !release->been_on_stable) return answer_error(res, 409, "not_on_beta_yet");
            // Set here and not cleared when stable moves on; the test above needs it to let the
            // release return later.
            release->been_on_stable = true;
        }
        flavor->channels[channel] = n;
        answer_json(res, 200, json::Object{{"channel", channel}, {"release", n}});
    });

    catalog.Get("/v1/admin/app", [this, admin](const httplib::Request& req, httplib::Response& res) {
        Lock lock(mutex);
        if (admin(req, res) == nullptr) return;
        answer_json(res, 200, app_lines(app_stable, app_beta));
    });

    catalog.Post("/v1/admin/app/promote", [this, admin](const httplib::Request& req, httplib::Response& res) {
        Lock lock(mutex);
        if (admin(req, res) == nullptr) return;
        auto body = json::parse(req.body);
        // The body must be a JSON object, but none of its members are read.
        if (!body || !body->is_object()) return answer_error(res, 400, "bad_request");
        if (!app_beta) return answer_error(res, 409, "no_beta_app");
        if (app_stable) {
            auto beta = version_parts(app_beta->version);
            auto stable = version_parts(app_stable->version);
            // Vectors compare part by part, so 1.10.0 is newer than 1.9.9. An equal version or one
            // that is not dotted decimal is refused too. Without a stable app there is nothing to
            // compare and the beta goes through unread.
            if (!beta || !stable || !(*beta > *stable)) return answer_error(res, 409, "not_newer");
        }
        // A copy: beta keeps its line and both now show the same version, so promoting again
        // without a new beta gives "not_newer".
        app_stable = app_beta;
        answer_json(res, 200, app_lines(app_stable, app_beta));
    });
}

}  // namespace veskarn_catalog
