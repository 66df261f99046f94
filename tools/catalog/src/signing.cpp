/*
 * Makes, stores and uses the two Ed25519 key pairs, one for releases and one for attestations,
 * with libsodium. On disk a key is only its 32-byte seed in base64; from_seed() derives the pair
 * again, and seed_text() gives the seed back. make_keys() creates the key files that are missing,
 * reads both back through load_keys() and writes the public halves as the trusted keys document.
 * Buffers holding secret text are wiped once used, and a SigningKey wipes its secret when
 * destroyed.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base64.hpp"
#include "catalog.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "try.hpp"

namespace veskarn_catalog {

namespace json = veskarn_core::json;
namespace keys = veskarn_core::keys;

namespace {

// sodium_init() gives 0 the first time, 1 if already done and -1 on failure. The static runs it
// once, even when several threads arrive together.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::array<std::uint8_t, 32>> decode_seed(std::string_view text) {
    std::array<std::uint8_t, 32> seed{};
    if (!veskarn_core::base64::decode_exact(text, seed)) {
        sodium_memzero(seed.data(), seed.size());
        return std::nullopt;
    }
    return seed;
}

// Writes a new file readable by its owner alone; never replaces one.
std::expected<void, std::string> write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // O_EXCL makes an existing file an error, so a key can't be overwritten even if it appeared
    // after the caller looked.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    veskarn_core::paths::Fd file(fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    // Success is reported only once the bytes are on disk, as a lost key can't be made again.
    if (::fsync(fd) != 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    return {};
}

std::expected<SigningKey, std::string> read_key(const std::filesystem::path& path) {
    auto text = veskarn_core::paths::read_bounded(path, 256);
    if (!text) return std::unexpected(path.string() + ": " + std::strerror(text.error()));
    std::string_view trimmed = veskarn_core::text::trim(*text);
    auto seed = decode_seed(trimmed);
    // `trimmed` is a view into `text`, so the wipe must wait until the seed is decoded, and it
    // happens on failure too.
    sodium_memzero(text->data(), text->size());
    if (!seed) return std::unexpected(path.string() + ": not a key made by veskarn-catalog");
    SigningKey key = SigningKey::from_seed(*seed);
    sodium_memzero(seed->data(), seed->size());
    return key;
}

json::Value key_entry(std::string_view purpose, const SigningKey& key, keys::Environment environment) {
    const auto& pk = key.public_key();
    return json::Object{
        {"keyId", keys::key_id_of(purpose, environment, pk)},
        {"publicKey", base64(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()))},
        {"since", "2026-01-01"},
        {"status", "active"},
    };
}

}  // namespace

std::string base64(std::string_view bytes) {
    // The length libsodium reports includes a terminating NUL: 32 bytes need 45 characters, cut to
    // 44 below. This is the standard alphabet with padding, not the URL-safe one.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

SigningKey SigningKey::generate() {
    std::array<std::uint8_t, 32> seed{};
    if (!sodium_ready()) std::abort();
    randombytes_buf(seed.data(), seed.size());
    SigningKey key = from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

// The same seed gives the same pair each time, which is why storing the seed is enough. Without a
// working libsodium the process aborts, since no key could be relied on.
SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    if (!sodium_ready()) std::abort();
    SigningKey key;
    crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
    return key;
}

// A copy holds the secret a second time; each object wipes its own in its destructor.
SigningKey::SigningKey(const SigningKey& other) : secret_(other.secret_), public_(other.public_) {}

SigningKey& SigningKey::operator=(const SigningKey& other) {
    secret_ = other.secret_;
    public_ = other.public_;
    return *this;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

// Returns the detached signature alone, 64 bytes as 88 base64 characters; the signed bytes are not
// included, so a verifier needs exactly the same ones.
std::string SigningKey::sign(std::string_view bytes) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         secret_.data());
    return base64(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

// The result is as secret as the key itself, so the caller should wipe it after use, as
// make_keys() does.
std::string SigningKey::seed_text() const {
    // libsodium keeps the seed as the first half of the secret key.
    return base64(std::string_view(reinterpret_cast<const char*>(secret_.data()), 32));
}

// Must use the same purpose word and environment as key_entry(), or the id would not be found in
// the trusted keys document.
std::string SigningKeys::release_id() const { return keys::key_id_of("release", environment, release.public_key()); }

std::string SigningKeys::attestation_id() const {
    return keys::key_id_of("attestation", environment, attestation.public_key());
}

std::string SigningKeys::trusted_keys_document() const {
    json::Object env{
        {"attestation", json::Array{key_entry("attestation", attestation, environment)}},
        {"release", json::Array{key_entry("release", release, environment)}},
    };
    json::Object top{{std::string(veskarn_core::addresses::name(environment)), json::Value(std::move(env))}};
    return json::canonical(json::Value(std::move(top)));
}

// Parses the very document that make_keys() publishes, so verification in this process rests on
// the same text.
keys::TrustedKeys SigningKeys::trusted() const {
    auto trusted = keys::TrustedKeys::from_embedded(trusted_keys_document(), environment);
    // The document is made right here; a failure would be a fault of this file.
    if (!trusted) std::abort();
    return *trusted;
}

SigningKeys SigningKeys::generate(keys::Environment environment) {
    return SigningKeys{SigningKey::generate(), SigningKey::generate(), environment};
}

// Both files must be present and readable; the environment is set to Local whatever the folder.
std::expected<SigningKeys, std::string> load_keys(const std::filesystem::path& folder) {
    VESKARN_TRY(release, read_key(folder / "release.key"));
    VESKARN_TRY(attestation, read_key(folder / "attestation.key"));
    return SigningKeys{*release, *attestation, keys::Environment::Local};
}

// Can be run again on the same folder: existing keys are kept, missing ones are made and the
// document is written anew.
std::expected<SigningKeys, std::string> make_keys(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(folder.string() + ": " + ec.message());
    ::chmod(folder.c_str(), 0700);
    for (const char* name : {"release.key", "attestation.key"}) {
        const auto path = folder / name;
        // symlink_status does not follow links, so even a dangling link counts as present and is
        // left alone; reading it then fails in load_keys().
        if (std::filesystem::exists(std::filesystem::symlink_status(path))) continue;
        SigningKey key = SigningKey::generate();
        std::string text = key.seed_text() + "\n";
        auto written = write_new(path, text, 0600);
        sodium_memzero(text.data(), text.size());
        if (!written) return std::unexpected(written.error());
    }
    // Reads the files back even when just written, so the caller gets what a later load_keys()
    // would give.
    auto keys = load_keys(folder);
    if (!keys) return keys;
    // The trusted keys document follows the keys; it holds public keys only.
    const auto document = folder / "trusted-keys.json";
    const auto part = folder / "trusted-keys.json.part";
    // An earlier run that was cut short may have left this file, and write_new() refuses to
    // replace one.
    std::filesystem::remove(part, ec);
    VESKARN_TRY(written, write_new(part, keys->trusted_keys_document() + "\n", 0644));
    // The rename swaps the document in one step, so a reader sees the old text or the new one,
    // never half.
    std::filesystem::rename(part, document, ec);
    if (ec) return std::unexpected(document.string() + ": " + ec.message());
    return keys;
}

}  // namespace veskarn_catalog
