#pragma once

// The server's state and the helpers its two route sets share. Private to the library.

#include <httplib.h>

#include <atomic>
#include <thread>

#include "catalog.hpp"
#include "verify.hpp"

namespace veskarn_catalog {

namespace json = veskarn_core::json;

struct Account {
    std::string login;
    std::string display_name;
    bool creator = false;
    std::vector<std::string> channels;
    std::vector<std::string> flavors;
};

// One published release of a flavour: the document as signed and where it stands.
struct Release {
    std::int64_t number = 0;
    std::string published_at;
    std::string manifest;   // the canonical document text that was signed
    std::string signature;  // by the release key
    bool been_on_stable = false;
};

struct Flavor {
    std::string name;
    std::vector<Release> releases;                   // ascending numbers
    std::map<std::string, std::int64_t> channels;    // "stable"/"beta" -> release number
};

// The signed add-on list of a channel.
struct AddonList {
    std::int64_t release = 0;
    std::string manifest;
    std::string signature;
};

struct CurseFile {
    std::uint64_t id = 0;
    std::vector<std::string> flavors;
    std::string version;
    bool beta = false;
    std::vector<std::uint64_t> requires_;
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<std::pair<std::string, std::uint32_t>> modules;  // folder, fingerprint
};

struct Project {
    std::uint64_t id = 0;
    std::string name;
    std::string slug;
    std::optional<std::string> manual;  // "not_available" or "distribution_off"
    std::optional<std::string> page;
    std::vector<CurseFile> files;       // newest last
    // For tests: a request for the newest files that names this project is refused, as a busy
    // catalog refuses one request among several.
    bool refuse_latest = false;
};

struct AppLine {
    std::string version;
    std::string pub_date;
};

struct Grant {  // an issued access token
    std::string login;
    bool revoked = false;
    std::int64_t expires = 0;  // ms; the token's lifetime as its answer gave it
};

struct Consent {  // the one-time token of a shown account-choice form, bound to its request
    std::string redirect_uri;
    std::string state;
    std::string challenge;
    std::int64_t expires = 0;
};

struct Code {  // an issued authorization code
    std::string login;
    std::string redirect_uri;
    std::string challenge;
    std::int64_t expires = 0;
};

struct Server::State {
    Options options;
    SigningKeys keys;

    mutable std::mutex mutex;  // guards everything below
    std::vector<Account> accounts;
    std::map<std::string, Flavor> flavors;
    std::map<std::string, AddonList> addon_lists;  // by channel
    std::vector<Project> projects;
    std::map<std::string, std::string> file_types;  // sha256 -> content type
    std::optional<AppLine> app_stable;
    std::optional<AppLine> app_beta;
    std::map<std::string, Grant> tokens;  // by SHA-256 of the token
    std::map<std::string, Code> codes;    // by SHA-256 of the code
    std::map<std::string, Consent> consents;  // by SHA-256 of the form's token
    std::vector<Revoked> revoked;

    httplib::Server site;
    httplib::Server catalog;
    std::thread site_thread;
    std::thread catalog_thread;
    int site_port = 0;
    int catalog_port = 0;

    State(Options o, SigningKeys k) : options(std::move(o)), keys(std::move(k)) {}

    std::int64_t now_ms() const;
    std::string site_address() const { return "http://127.0.0.1:" + std::to_string(site_port); }

    // Loading (store.cpp).
    std::expected<void, std::string> load();
    // Signs a release document of a flavour: adds the members every signed document carries.
    Release sign_release(json::Value document, std::int64_t number, std::string published_at) const;
    AddonList sign_addons(json::Value document, std::int64_t number) const;
    // The channel attestation of a release for a request.
    json::Value attestation(std::string_view flavor, std::string_view channel, std::int64_t release,
                            std::string_view manifest, const std::optional<std::string>& nonce) const;

    const Account* account(std::string_view login) const;

    // The grants file (server.cpp): read at start; one line appended per issued
    // ("<digest> <login> <expires ms>") or revoked ("<digest> -") token, under the lock. Past
    // kGrantsCompactAt bytes the file is written anew with only the live grants (revoked and
    // expired ones dropped, from memory too).
    void read_grants();
    void remember_grant(std::string_view digest, std::string_view what);
    void compact_grants();
    // Whether a token's grant holds now. The lock is held.
    const Grant* live_grant(std::string_view digest) const;
    const Project* project(std::uint64_t id) const;

    void site_routes();
    void catalog_routes();
};

inline constexpr std::size_t kGrantsCompactAt = 4'194'304;
inline constexpr std::int64_t kTokenLifetime = 2'592'000'000;  // ms; 30 days

// ---- answers (server.cpp) ----

// A JSON answer; error answers are {"error": word}.
void answer_json(httplib::Response& res, int status, const json::Value& value);
void answer_error(httplib::Response& res, int status, std::string_view word);
// The HTTP date of an instant (ms).
std::string http_date(std::int64_t ms);

// A strict application/x-www-form-urlencoded body: every piece "name=value", escapes well
// formed, no name twice. Nothing when it breaks any of these.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body);
// The one value of a query parameter; nothing when absent or given twice.
std::optional<std::string> query_one(const httplib::Request& req, const std::string& name);
// A flavour key, a nonce: the characters the catalog accepts in them.
bool flavor_key(std::string_view text);
bool url_safe(std::string_view text, std::size_t min, std::size_t max);
// Unsigned decimal ids joined with ","; nothing when any is malformed, zero or over 2^53 - 1.
std::optional<std::vector<std::uint64_t>> id_list(std::string_view text, std::size_t most);
std::optional<std::uint64_t> id_of(std::string_view text);

}  // namespace veskarn_catalog
