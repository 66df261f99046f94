// Versions, minisign signatures and the update manifest.

#include <sodium.h>

#include <cctype>
#include <charconv>

#include "base64.hpp"
#include "json.hpp"
#include "text.hpp"
#include "updates_self.hpp"
#include "versions.hpp"

namespace veskarn_ui::updates {

namespace json = veskarn_core::json;

namespace {

// Reads the text as one whole decimal number. Empty text, a leading zero before more digits, a
// sign, trailing characters and a value past 64 bits give nothing, so "0" and "10" pass while "01"
// and "1a" do not.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end has to be compared too: "1a" reads 1 and stops one short.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Padded, or without padding as the configuration writes the key.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    return veskarn_core::base64::decode(text, veskarn_core::base64::Padding::Optional);
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A line end at the very end
    // adds no empty line, while empty lines in between are kept, so the callers can count on fixed
    // positions.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

UpdateError bad(std::string detail) { return {ErrorKind::Signature, std::move(detail)}; }

}  // namespace

// Takes three dotted numbers and an optional pre-release after a dash: "1.6.0-beta.2" gives 1, 6,
// 0 and "beta.2". A dash with nothing after it is refused, and so is build metadata after a plus
// sign.
std::optional<SemanticVersion> parse_version(std::string_view text) {
    SemanticVersion v;
    // The pre-release is cut off first because it may hold dots of its own, which the search for
    // the two separators must not see. Only the first dash splits; later ones belong to the
    // pre-release.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        for (char c : v.pre)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto a = number(text.substr(0, d1)), b = number(text.substr(d1 + 1, d2 - d1 - 1)), c = number(text.substr(d2 + 1));
    if (!a || !b || !c) return std::nullopt;
    v.major = *a, v.minor = *b, v.patch = *c;
    return v;
}

// Negative, zero or positive as a is older than, equal to or newer than b. The pre-release decides
// only between versions whose three numbers are equal.
int compare(const SemanticVersion& a, const SemanticVersion& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return veskarn_core::versions::compare_pre_release(a.pre, b.pre);
}

// The two version kinds count as signature failures too. A kind that is not listed falls to the
// default and gives false, so a new signature kind has to be added here.
bool is_signature_kind(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Signature:
        case ErrorKind::SignatureBase64:
        case ErrorKind::SignatureText:
        case ErrorKind::VersionMismatch:
        case ErrorKind::VersionMissing: return true;
        default: return false;
    }
}

// The configured key is base64 twice over: the outer layer holds the text of a minisign key file,
// and the second line of that text is the key itself in base64. The comment line before it is not
// looked at.
std::optional<PublicKey> parse_public_key(std::string_view configured) {
    auto file = from_base64(configured);
    if (!file) return std::nullopt;
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (lines.size() < 2) return std::nullopt;
    auto raw = from_base64(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The exact length keeps both copies
    // below inside the buffer.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
    PublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

// Checks two signatures with the same key, one over the hash of the data and one over the trusted
// comment, and hands out the comment only when both hold. The signature file is expected as plain
// text, not wrapped in base64 as the public key is.
std::expected<std::string, UpdateError> verify_signature(const PublicKey& key, std::string_view signature_file,
                                                         std::span<const std::uint8_t> data) {
    auto lines = lines_of(signature_file);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected(bad("not a minisign signature"));
    auto sig = from_base64(lines[1]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the fixed offsets below rely
    // on this.
    if (!sig || sig->size() != 74) return std::unexpected(bad("a malformed signature line"));
    // "Ed" signs the data itself and "ED" its hash. The letters' case matters: a key carries "Ed",
    // yet only an "ED" signature goes on from here.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') return std::unexpected(bad("a legacy signature"));
    if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return std::unexpected(bad("an unsupported signature algorithm"));
    if (!std::equal(key.id.begin(), key.id.end(), sig->begin() + 2)) return std::unexpected(bad("another key's signature"));
    // A prehashed signature covers the unkeyed 64-byte BLAKE2b hash. A shorter output length would
    // give a different hash, not a prefix of this one, and nothing would verify.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    if (crypto_sign_verify_detached(sig->data() + 10, hash.data(), hash.size(), key.key.data()) != 0)
        return std::unexpected(bad("the signature does not verify"));
    std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
    auto global = from_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return std::unexpected(bad("a malformed global signature"));
    // The global signature covers the 64 signature bytes, without algorithm and key id, followed
    // by the comment without its prefix. This ties the comment to this one signature, so it cannot
    // be moved to another.
    std::vector<std::uint8_t> signed_part(sig->begin() + 10, sig->end());
    signed_part.insert(signed_part.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
        return std::unexpected(bad("the trusted comment does not verify"));
    return std::string(trusted);
}

// Looks through the words between spaces and tabs: "timestamp:1 version:1.6.0" gives "1.6.0". The
// result is not parsed as a version here.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    std::optional<std::string> found;
    std::size_t at = 0;
    while (at < trusted_comment.size()) {
        auto end = trusted_comment.find_first_of(" \t", at);
        std::string_view word = trusted_comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (word.starts_with("version:")) {
            if (found) return std::nullopt;  // two versions name none
            found = std::string(word.substr(8));
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

// Has three outcomes: an error, an empty optional when there is nothing newer, and an offer. The
// version is compared before the platform is looked up, so a manifest that is not newer is no
// error even when it lacks this target.
std::expected<std::optional<Offer>, UpdateError> read_manifest(std::string_view body, std::string_view target,
                                                               const SemanticVersion& running) {
    auto parsed = json::parse_with(body, 64 * 1024, 16);
    if (!parsed || !parsed->is_object()) return std::unexpected(UpdateError{ErrorKind::Manifest, "not a JSON object"});
    auto version = parsed->get("version") ? parsed->get("version")->as_str() : std::nullopt;
    if (!version) return std::unexpected(UpdateError{ErrorKind::Manifest, "no version"});
    auto offered = parse_version(*version);
    if (!offered) return std::unexpected(UpdateError{ErrorKind::VersionText, std::string(*version)});
    // Only a version strictly newer than the running one is an update: never a downgrade.
    if (compare(*offered, running) <= 0) return std::nullopt;
    const json::Value* platforms = parsed->get("platforms");
    const json::Value* entry = platforms ? platforms->get(target) : nullptr;
    if (!entry || !entry->is_object()) return std::unexpected(UpdateError{ErrorKind::NoPlatform, std::string(target)});
    auto url = entry->get("url") ? entry->get("url")->as_str() : std::nullopt;
    auto signature = entry->get("signature") ? entry->get("signature")->as_str() : std::nullopt;
    // Stays 0 when the size is missing or not an integer, so the one test below covers those cases
    // along with zero and negative sizes, and the cast to unsigned cannot wrap.
    std::int64_t size = 0;
    if (const json::Value* s = entry->get("size"))
        if (auto v = s->as_safe_integer()) size = *v;
    if (!url || !signature || size <= 0)
        return std::unexpected(UpdateError{ErrorKind::Manifest, "an incomplete platform entry"});
    return Offer{std::string(*version), std::string(*url), std::string(*signature), static_cast<std::uint64_t>(size)};
}

// Swaps only the file name at the end: a/latest.json becomes a/beta.json. Other addresses come
// back unchanged.
std::string beta_of(std::string_view address) {
    constexpr std::string_view stable = "latest.json";
    if (address.size() > 10 && address.ends_with(stable))
        return std::string(address.substr(0, address.size() - stable.size())) + "beta.json";
    return std::string(address);
}

// Rebuilds the endpoint up to its host from the first three pieces between slashes, such as
// "https:", "" and "host". The comparison is by exact characters, so another letter case or a
// written-out port counts as another origin.
bool same_origin(std::string_view url, std::string_view endpoint) {
    std::string prefix;
    int pieces = 0;
    std::size_t at = 0;
    while (pieces < 3) {
        auto slash = endpoint.find('/', at);
        std::string_view piece = endpoint.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (pieces > 0) prefix += '/';
        prefix += piece;
        ++pieces;
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (prefix.size() < 4 || !prefix.starts_with("http")) return false;
    // The added slash marks the end of the host; without it, a longer host that merely begins with
    // the endpoint's would match.
    return url.starts_with(prefix + "/");
}

// Only text that is not a JSON object gives nothing. A missing or wrongly typed field keeps its
// default, and endpoints that are not strings are skipped while the others keep their order.
std::optional<UpdaterConfig> config_of(std::string_view updater_json) {
    auto parsed = json::parse(updater_json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    UpdaterConfig c;
    if (const auto* endpoints = parsed->get("endpoints"); endpoints && endpoints->as_array())
        for (const auto& e : *endpoints->as_array())
            if (auto s = e.as_str()) c.endpoints.emplace_back(*s);
    if (auto k = parsed->get("pubkey") ? parsed->get("pubkey")->as_str() : std::nullopt) c.pubkey = std::string(*k);
    if (auto r = parsed->get("requireSignedVersion") ? parsed->get("requireSignedVersion")->as_bool() : std::nullopt)
        c.require_signed_version = *r;
    return c;
}

}  // namespace veskarn_ui::updates
