#pragma once

// The local stand-in for the maker's site and catalog: OAuth sign-in with PKCE, the account
// document, signed plans and add-on lists, release files, the CurseForge endpoints over real zip
// archives and the admin endpoints, served on 127.0.0.1 only from a data folder. The program
// `veskarn-catalog` and the tests share this library; a target linking it gets the demo data
// folder of the build as the macro VESKARN_DEMO_DATA.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addresses.hpp"
#include "json.hpp"
#include "keys.hpp"

namespace veskarn_catalog {

// ---------------------------------------------------------------------------------------------
// Signing keys

// An Ed25519 key pair the server signs with. The secret half is wiped when dropped.
class SigningKey {
public:
    // A fresh key from the system's random source.
    static SigningKey generate();
    // The key of a 32-byte seed.
    static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
    SigningKey(const SigningKey& other);
    SigningKey& operator=(const SigningKey& other);
    ~SigningKey();

    const veskarn_core::keys::PublicKey& public_key() const { return public_; }
    // The signature of the exact bytes as padded standard base64.
    std::string sign(std::string_view bytes) const;
    // The seed as padded standard base64 (what a key file holds).
    std::string seed_text() const;

private:
    SigningKey() = default;
    std::array<std::uint8_t, 64> secret_{};
    veskarn_core::keys::PublicKey public_{};
};

// The two keys of the catalog: release documents and channel attestations.
struct SigningKeys {
    SigningKey release;
    SigningKey attestation;
    veskarn_core::addresses::Environment environment = veskarn_core::addresses::Environment::Local;

    std::string release_id() const;
    std::string attestation_id() const;
    // The trusted keys document a build of the environment embeds to trust these keys.
    std::string trusted_keys_document() const;
    // The same, read as the program reads its embedded document.
    veskarn_core::keys::TrustedKeys trusted() const;

    static SigningKeys generate(veskarn_core::addresses::Environment environment);
};

// The key folder: "release.key" and "attestation.key" (the seeds, readable by the owner only)
// and "trusted-keys.json" beside them. Makes the keys when they are missing; an existing key
// is never replaced. Gives the keys or a message.
std::expected<SigningKeys, std::string> make_keys(const std::filesystem::path& folder);
std::expected<SigningKeys, std::string> load_keys(const std::filesystem::path& folder);

// Padded standard base64.
std::string base64(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// The server

struct Options {
    std::filesystem::path data;  // the data folder: catalog.json and files/
    std::string client_id = "veskarn-ui-local";
    // The account signed in without asking (tests, the harness); empty: the page asks.
    std::string approve;
    // Writes one line per answered request (method, path without its query, status) to stdout.
    bool log = false;
    // Where issued and revoked sign-ins are kept (digests and logins only), so that a restarted
    // server still knows a signed-in program; empty: in memory only.
    std::filesystem::path grants;
};

// What the server remembers of a revoked token: never the token itself.
struct Revoked {
    std::string login;
    std::string token_sha256;
};

class Server {
public:
    // Reads the data folder and signs every release with the keys. A message when the data
    // cannot be used.
    static std::expected<std::unique_ptr<Server>, std::string> open(Options options, SigningKeys keys);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the site and the catalog on 127.0.0.1 (port 0: any free port) and serves on
    // threads of their own. A message when a port cannot be bound.
    std::expected<void, std::string> start(int site_port, int catalog_port);
    void stop();
    // Blocks until stop() (the program's foreground mode).
    void wait();

    int site_port() const;
    int catalog_port() const;
    std::string site() const;     // http://127.0.0.1:<port>
    std::string catalog() const;  // http://127.0.0.1:<port>

    std::vector<Revoked> revoked() const;

    struct State;

private:
    Server();
    std::unique_ptr<State> state_;
};

}  // namespace veskarn_catalog
