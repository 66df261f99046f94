// The self-updater against a loopback HTTPS server, with keys and signatures made by Debian's
// minisign at test time (never stored in the checkout), and its install on real folders.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "core.hpp"
#include "linux_parts.hpp"
#include "net.hpp"
#include "services.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "updates_self.hpp"
#include "xsession.hpp"

using namespace veskarn_ui::updates;
namespace fs = std::filesystem;

namespace {

// One name shared by the server's certificate, the manifest addresses and the resolve entry. They
// have to agree, or the TLS check and the same-origin rule would fail for reasons the tests are
// not about.
const std::string host = "updates.veskarn.test";

// A file that is missing or cannot be opened reads as an empty string, with no error. Comparisons
// with non-empty text therefore also prove that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders and replaces old content. The stream is a temporary, so the file
// is flushed and closed before its mode is set and before a caller signs, packs or runs it.
void write(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), executable ? 0755 : 0644);
}

std::string b64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes. Without
    // this removal the NUL would end up inside the manifest's JSON or the configured key.
    out.pop_back();
    return out;
}

int run(const std::vector<std::string>& argv) { return veskarn_shell_test::run(argv, {}).status; }

// A minisign key pair in a folder.
struct Keys {
    fs::path pub, sec;
    explicit Keys(const fs::path& dir) : pub(dir / "key.pub"), sec(dir / "key.sec") {
        fs::create_directories(dir);
        // -W makes a key without a password, so that neither this command nor a later signature
        // stops at a prompt; -f lets it replace an existing pair.
        EXPECT_EQ(run({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", sec.string()}), 0);
    }
    // The configuration's form: base64 of the key file, without padding.
    std::string configured() const {
        std::string text = b64(read(pub));
        while (text.ends_with('=')) text.pop_back();
        return text;
    }
    // The signature file of the data, as the manifest carries it (base64).
    std::string sign(const fs::path& file, const std::string& trusted, bool legacy = false) const {
        // The signature file lies beside the data and is replaced by the next signature of the
        // same file. Callers can still sign one archive several times with different comments,
        // because the text is read back and returned before the next call.
        fs::path sig = file.string() + ".minisig";
        std::vector<std::string> argv{"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string(),
                                      "-t", trusted};
        // Position 2 is just after -S, giving "minisign -S -l -s ...". The flag asks for the
        // legacy signature, made over the data itself and not over its hash.
        if (legacy) argv.insert(argv.begin() + 2, "-l");
        EXPECT_EQ(run(argv), 0);
        return b64(read(sig));
    }
};

// A ustar header and body, for archives that the tar program would not make.
std::string tar_entry(const std::string& name, char type, const std::string& body, const std::string& link = "") {
    // The header starts as 512 zero bytes, so the fields left unset are already empty and short
    // names are NUL-terminated. The name and the link are copied without a length check: each has
    // to fit its field of 100 bytes.
    std::string h(512, '\0');
    std::copy(name.begin(), name.end(), h.begin());
    // Writes width - 1 octal digits, filled from the right and padded with zeros, and leaves the
    // field's last byte as it was. For 0755 in a field of 8 the remainders are 5, 5 and 7, which
    // gives "0000755" and the NUL already there. A value too large for the field would lose its
    // high digits.
    auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
        std::string digits(width - 1, '0');
        for (std::size_t i = width - 1; i-- > 0; v /= 8) digits[i] = static_cast<char>('0' + v % 8);
        std::copy(digits.begin(), digits.end(), h.begin() + static_cast<long>(at));
    };
    octal(100, 8, 0755);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, body.size());
    octal(136, 12, 0);
    h[156] = type;
    std::copy(link.begin(), link.end(), h.begin() + 157);
    std::string magic = "ustar";
    std::copy(magic.begin(), magic.end(), h.begin() + 257);
    h[263] = '0';
    h[264] = '0';
    // The checksum is defined over the header with its own field read as eight spaces, so they
    // have to be in place before the sum and every other field has to be final.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Width 7 gives six digits and leaves the last two spaces standing. Six are enough: 512 bytes
    // of 255 add up to 130560, which is 377000 in octal.
    octal(148, 7, sum);
    std::string padded = body;
    // Rounds the body up to whole blocks of 512 bytes: 0 stays 0, 1 becomes 512, 512 stays 512 and
    // 513 becomes 1024. The header keeps the true size, which tells a reader where the padding
    // begins.
    padded.resize((body.size() + 511) / 512 * 512, '\0');
    return h + padded;
}
// Two zero blocks of 512 bytes mark the end of a tar archive.
std::string tar_end() { return std::string(1024, '\0'); }

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// An install root at 0.1.73, a signed tarball of 0.1.74 and, once serve() has run, an HTTPS server
// that offers it. dir comes first because the initialisers of keys and root use its path. Tests
// that install directly need no server; those that download call serve() before updater(), since
// the endpoint is built from the server's port at that moment.
struct Updater : ::testing::Test {
    veskarn_test::TempDir dir;
    veskarn_test::TestAuthority authority;
    std::unique_ptr<veskarn_test::HttpsServer> server;
    Keys keys{dir.path() / "keys"};
    fs::path root = dir.path() / "opt" / "veskarn-ui";
    std::string manifest_body, beta_body;
    std::string update_tar;  // the archive served at /files/update.tar
    bool writable = true;
    std::vector<std::string> seen;

    void SetUp() override {
        write(root / "veskarn-ui", "#!/bin/sh\necho 0.1.73\n", true);
        write(root / "share" / "notes.txt", "old\n");
        // The update: a real tarball made by tar.
        fs::path next = dir.path() / "next";
        write(next / "veskarn-ui", "#!/bin/sh\necho 0.1.74\n", true);
        write(next / "share" / "notes.txt", "new\n");
        EXPECT_EQ(run({"tar", "--format=ustar", "-cf", (dir.path() / "update.tar").string(), "-C", next.string(), "."}),
                  0);
        update_tar = read(dir.path() / "update.tar");
        manifest_body = manifest("0.1.74", keys.sign(dir.path() / "update.tar", "version:0.1.74"), update_tar.size());
    }

    std::string origin() const { return server->origin(host); }
    // Before serve() the address has no port. A manifest built then would not name the running
    // server, so manifests for a download have to be made after it.
    std::string manifest(const std::string& version, const std::string& signature, std::size_t size,
                         const std::string& path = "/files/update.tar") const {
        return R"({"version":")" + version + R"(","notes":"","platforms":{"linux-x86_64":{"url":")" +
               (server ? origin() : std::string("https://") + host) + path + R"(","signature":")" + signature +
               R"(","size":)" + std::to_string(size) + "}}}";
    }

    // The handlers read the fixture's strings at each request, so a test changes the next answer
    // by assigning manifest_body, beta_body or update_tar, without a restart. The manifest and
    // update.tar handlers also note their request in seen, which lets tests check both the order
    // and the absence of requests.
    void serve() {
        server = std::make_unique<veskarn_test::HttpsServer>(authority, std::vector<std::string>{host});
        auto& r = server->routes();
        r.Get("/v1/app/linux-x86_64/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            seen.push_back("latest");
            res.set_content(manifest_body, "application/json");
        });
        r.Get("/v1/app/linux-x86_64/beta.json", [this](const httplib::Request&, httplib::Response& res) {
            seen.push_back("beta");
            // An empty beta_body stands for a server without a beta manifest.
            if (beta_body.empty()) res.status = 404;
            else res.set_content(beta_body, "application/json");
        });
        r.Get("/files/update.tar", [this](const httplib::Request&, httplib::Response& res) {
            seen.push_back("download");
            res.set_content(update_tar, "application/x-tar");
        });
        r.Get("/files/endless", [](const httplib::Request&, httplib::Response& res) {
            // The body is chunked, with no length announced, and the provider never reports an
            // end. The client has to stop the transfer itself.
            res.set_chunked_content_provider("application/x-tar", [](std::size_t, httplib::DataSink& sink) {
                static const std::string chunk(64 * 1024, 'x');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        server->start();
        // The manifest names the server's own origin now that its port is known.
        manifest_body = manifest("0.1.74", keys.sign(dir.path() / "update.tar", "version:0.1.74"), update_tar.size());
    }

    // Serves the archive as the next version, signed for it.
    void offer_next(const fs::path& tar) {
        update_tar = read(tar);
        // serve() comes before the manifest because it fixes the port and also sets manifest_body
        // to the 0.1.74 offer, which the next statement replaces.
        serve();
        manifest_body = manifest(VESKARN_NEXT_VERSION, keys.sign(tar, std::string("version:") + VESKARN_NEXT_VERSION),
                                 update_tar.size());
    }

    FetchOptions fetch_options() const {
        FetchOptions o;
        o.ca_file = authority.ca_file();
        // Maps the test's host name to the loopback server, so no DNS answer is needed while the
        // certificate is still checked against the real name.
        o.resolve = {server ? server->resolve_entry(host) : host + ":443:127.0.0.1"};
        o.timeout = std::chrono::milliseconds(10'000);
        return o;
    }

    std::shared_ptr<veskarn_ui::Core> make_core(std::unique_ptr<SelfUpdater> updater = nullptr) {
        // The program's own assembly, with the sign-in kept in memory and the data in the test's folder.
        veskarn_ui::CoreParts parts;
        parts.credentials = std::make_unique<veskarn_ui::services::MemoryCredentials>();
        parts.app_paths = std::make_unique<veskarn_ui::services::FolderPaths>(dir.path() / "data");
        parts.updater = std::move(updater);
        veskarn_ui::linux_parts::Setup setup;
        setup.addresses.site = "https://site.veskarn.test";
        setup.version = "0.1.73";
        setup.user_agent = "test";
        veskarn_ui::linux_parts::fill(parts, std::move(setup));
        return veskarn_ui::Core::make(std::move(parts));
    }

    // An empty pubkey means the fixture's own key; a case passes another one to make the
    // configured key differ from the signer. Without a server the endpoint points at port 1, where
    // these tests start nothing. The writable hook reads the fixture's flag when it is called, so
    // a test may change the flag after building the updater.
    LinuxUpdater updater(std::string pubkey = {}) {
        UpdaterConfig c;
        c.endpoints = {(server ? origin() : "https://" + host + ":1") + "/v1/app/{{target}}/latest.json"};
        c.pubkey = pubkey.empty() ? keys.configured() : pubkey;
        UpdaterEnvironment e;
        e.running_version = "0.1.73";
        e.install_root = root;
        e.program = root / "veskarn-ui";
        e.fetch = fetch_options();
        e.writable = [this](const fs::path&) { return writable; };
        return LinuxUpdater(c, e);
    }
};

// Reduces a result to one word that the table tests can compare. An error of a signature kind
// becomes "not_trusted" and every other error "unreachable", so bad JSON or a damaged archive also
// reads as "unreachable", even though the server answered.
std::string outcome_word(const std::expected<Found, UpdateError>& r) {
    if (!r) return is_signature_kind(r.error().kind) ? "not_trusted" : "unreachable";
    switch (r->kind) {
        case Found::Kind::Nothing: return "up_to_date";
        case Found::Kind::Ready: return "ready";
        case Found::Kind::ProtectedUpdate: return "protected";
    }
    return "?";
}

}  // namespace

TEST(Versions, StrictlyNewerOnly) {
    // Dereferences the parsed version without a check, so it is only for texts that must parse.
    // The malformed ones below go to parse_version directly.
    auto v = [](const char* t) { return *parse_version(t); };
    EXPECT_LT(compare(v("0.1.73"), v("0.1.74")), 0);
    // Parts compare as numbers: as text, "9" would sort after "10" and this update would never be
    // offered.
    EXPECT_LT(compare(v("0.1.9"), v("0.1.10")), 0);
    EXPECT_LT(compare(v("0.9.9"), v("1.0.0")), 0);
    EXPECT_LT(compare(v("1.0.0-rc.1"), v("1.0.0")), 0);
    EXPECT_EQ(compare(v("1.0.0"), v("1.0.0")), 0);
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "v1.2.3", " 1.2.3", "1.2.3 "})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Manifest, AddressesAndOrigins) {
    EXPECT_EQ(beta_of("https://u.example/v1/app/{{target}}/latest.json"), "https://u.example/v1/app/{{target}}/beta.json");
    EXPECT_EQ(beta_of("https://u.example/v1/app/stable"), "https://u.example/v1/app/stable");
    EXPECT_EQ(beta_of("latest.json"), "beta.json");
    // "test.json" is the tail of "latest.json", so this shows that the whole file name has to
    // match before it is replaced.
    EXPECT_EQ(beta_of("test.json"), "test.json");
    const char* endpoint = "https://u.example/v1/app/{{target}}/latest.json";
    EXPECT_TRUE(same_origin("https://u.example/files/a.tar", endpoint));
    // This host and the next both begin with the endpoint's host, so a plain comparison of
    // prefixes would accept them. The host has to end where the endpoint's ends.
    EXPECT_FALSE(same_origin("https://u.example.evil.test/files/a.tar", endpoint));
    EXPECT_FALSE(same_origin("https://u.examplex/a.tar", endpoint));
    EXPECT_FALSE(same_origin("http://u.example/a.tar", endpoint));
    EXPECT_FALSE(same_origin("https://u.example/a.tar", "ftp://u.example/latest.json"));
    EXPECT_EQ(signed_version("timestamp:1\tversion:0.1.74 file:x.tar"), "0.1.74");
    EXPECT_EQ(signed_version("timestamp:1 file:x.tar"), std::nullopt);
    // Two versions are refused rather than the first or the last being picked, as the signature
    // would not say clearly which one it covers.
    EXPECT_EQ(signed_version("version:1.0.0 version:2.0.0"), std::nullopt);
    EXPECT_EQ(signed_version("version:"), std::nullopt);
}

TEST(Manifest, OffersOnlyANewerVersionForThisTarget) {
    auto running = *parse_version("0.1.73");
    auto entry = [](const std::string& v) {
        return R"({"version":")" + v +
               R"(","platforms":{"linux-x86_64":{"url":"https://u.example/a.tar","signature":"c2ln","size":10}}})";
    };
    // The result has two layers: the outer one is an error when the manifest cannot be used, and
    // the inner one is empty when it is valid but offers nothing newer. Both have to be checked
    // before the offer is read.
    auto offer = read_manifest(entry("0.1.74"), "linux-x86_64", running);
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->version, "0.1.74");
    EXPECT_EQ((*offer)->size, 10u);
    for (const char* same_or_older : {"0.1.73", "0.1.72", "0.0.99", "0.1.73-rc.1"}) {
        auto r = read_manifest(entry(same_or_older), "linux-x86_64", running);
        ASSERT_TRUE(r) << same_or_older;
        EXPECT_FALSE(*r) << same_or_older << " is never an update";
    }
    EXPECT_EQ(read_manifest(entry("0.1.74"), "darwin-aarch64", running).error().kind, ErrorKind::NoPlatform);
    EXPECT_EQ(read_manifest(entry("latest"), "linux-x86_64", running).error().kind, ErrorKind::VersionText);
    EXPECT_EQ(read_manifest("[]", "linux-x86_64", running).error().kind, ErrorKind::Manifest);
    // Here the platform entry exists but lacks its signature and size, which counts as a malformed
    // manifest and not as a missing platform.
    EXPECT_EQ(read_manifest(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://u.example/a"}}})",
                            "linux-x86_64", running)
                  .error()
                  .kind,
              ErrorKind::Manifest);
}

TEST_F(Updater, AGoodUpdateIsReadyAndVerified) {
    serve();
    auto u = updater();
    auto found = u.download(std::nullopt, false);
    ASSERT_TRUE(found) << found.error().detail;
    ASSERT_EQ(found->kind, Found::Kind::Ready);
    EXPECT_EQ(found->update.version, "0.1.74");
    EXPECT_EQ(found->update.bytes, bytes(update_tar));
    // The same version already held is not fetched again.
    seen.clear();
    // The version passed in is the one already held. The manifest still has to be read to learn
    // what is on offer, so seen holds "latest" but no "download".
    auto again = u.download(std::string("0.1.74"), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, Found::Kind::Nothing);
    EXPECT_EQ(seen, std::vector<std::string>{"latest"});
}

// Apart from the last check, every case serves the same intact archive with its correct size; only
// the signature or the configured key differs. The verdict therefore comes from the trust checks.
// The version in the trusted comment has to equal the manifest's, or an old signed archive could
// be announced under a newer number.
TEST_F(Updater, SignaturesThatCannotBeTrusted) {
    serve();
    Keys other(dir.path() / "other");
    const fs::path tar = dir.path() / "update.tar";
    struct Case {
        std::string name;
        std::string manifest;
        std::string pubkey;
    } cases[] = {
        {"signed by another key", manifest("0.1.74", other.sign(tar, "version:0.1.74"), update_tar.size()), ""},
        {"another version in the trusted comment", manifest("0.1.74", keys.sign(tar, "version:0.1.75"), update_tar.size()),
         ""},
        {"no version in the trusted comment", manifest("0.1.74", keys.sign(tar, "timestamp:1 file:update.tar"), update_tar.size()),
         ""},
        {"a legacy Ed signature", manifest("0.1.74", keys.sign(tar, "version:0.1.74", true), update_tar.size()), ""},
        {"a signature that is not base64", manifest("0.1.74", "not base64!", update_tar.size()), ""},
        {"a signature that is not text", manifest("0.1.74", b64(std::string("\xff\xfe\x00\x01", 4)), update_tar.size()), ""},
        {"the configured key is another", manifest("0.1.74", keys.sign(tar, "version:0.1.74"), update_tar.size()),
         other.configured()},
    };
    for (const auto& c : cases) {
        manifest_body = c.manifest;
        auto u = updater(c.pubkey);
        auto r = u.download(std::nullopt, false);
        EXPECT_EQ(outcome_word(r), "not_trusted") << c.name << (r ? "" : ": " + r.error().detail);
    }
    // A download whose bytes were changed after signing.
    manifest_body = manifest("0.1.74", keys.sign(tar, "version:0.1.74"), update_tar.size());
    // Flips one bit and keeps the length, so the size check cannot notice it and only the
    // signature over the content can.
    update_tar[600] ^= 1;
    EXPECT_EQ(outcome_word(updater().download(std::nullopt, false)), "not_trusted");
}

TEST_F(Updater, NoServerIsUnreachable) {
    // No server runs yet, so the manifest cannot be fetched. After serve() the second call gets an
    // answer that is not JSON; neither failure is a signature error, so both read as
    // "unreachable".
    auto r = updater().download(std::nullopt, false);
    EXPECT_EQ(outcome_word(r), "unreachable");
    serve();
    manifest_body = "{not json";
    EXPECT_EQ(outcome_word(updater().download(std::nullopt, false)), "unreachable");
}

TEST_F(Updater, AdminsAskTheBetaManifestFirst) {
    serve();
    // The beta manifest announces 0.1.75 while its signature names 0.1.74. The stable manifest
    // would give "ready", so "not_trusted" shows that the beta answer was used and that its
    // failure does not fall back to stable.
    beta_body = manifest("0.1.75", keys.sign(dir.path() / "update.tar", "version:0.1.74"), update_tar.size());
    auto u = updater();
    auto r = u.download(std::nullopt, true);
    EXPECT_EQ(seen.front(), "beta");
    EXPECT_EQ(outcome_word(r), "not_trusted") << "the beta manifest answered, with a version its signature does not name";
    seen.clear();
    beta_body.clear();  // no beta manifest: the stable one answers
    auto stable = u.download(std::nullopt, true);
    EXPECT_EQ(seen, (std::vector<std::string>{"beta", "latest", "download"}));
    EXPECT_EQ(outcome_word(stable), "ready");
    seen.clear();
    (void)u.download(std::nullopt, false);
    EXPECT_EQ(seen.front(), "latest") << "everybody else asks the configured manifest only";
}

TEST_F(Updater, AnInstallRootThatCannotBeWrittenIsProtected) {
    serve();
    writable = false;
    auto r = updater().download(std::nullopt, false);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, Found::Kind::ProtectedUpdate);
    EXPECT_EQ(r->protected_.version, "0.1.74");
    EXPECT_EQ(r->protected_.installer, origin() + "/files/update.tar") << "on the endpoint's origin";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "download"), 0) << "nothing is downloaded";
    // The address starts with the endpoint's host name but continues into another domain. It must
    // not be handed to the user as an installer.
    manifest_body = R"({"version":"0.1.74","platforms":{"linux-x86_64":{"url":"https://)" + host +
                    R"(.evil.example/files/update.tar","signature":"c2ln","size":10}}})";
    auto elsewhere = updater().download(std::nullopt, false);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->protected_.installer, "") << "another host is never offered";
}

TEST_F(Updater, AnEndlessBodyIsCutAtTheCap) {
    serve();
    // The manifest announces 1 MiB, which is 16 of the endless route's 64 KiB chunks, so the
    // seventeenth already goes beyond it. The signature fits update.tar and not this body, but the
    // size limit ends the download before that could matter.
    manifest_body = manifest("0.1.74", keys.sign(dir.path() / "update.tar", "version:0.1.74"), 1024 * 1024,
                             "/files/endless");
    // Cut at the cap, not at the fetch's time limit (that would be a network failure).
    auto r = updater().download(std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge) << r.error().detail;
    // The fetch itself never holds more than its cap.
    auto direct = fetch(origin() + "/files/endless", 4096, fetch_options());
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, ErrorKind::TooLarge);
    // A body larger than the size the manifest announced is refused too.
    manifest_body = manifest("0.1.74", keys.sign(dir.path() / "update.tar", "version:0.1.74"), update_tar.size() - 1);
    // One byte less than the real archive is announced. The archive and its signature are
    // otherwise good, so the size alone causes the refusal.
    EXPECT_EQ(updater().download(std::nullopt, false).error().kind, ErrorKind::TooLarge);
}

TEST_F(Updater, TheCheckRecordsItsVerdictAndKeepsAReadyUpdate) {
    serve();
    auto u = std::make_unique<LinuxUpdater>(updater());
    // The core takes ownership of the updater in make_core. This plain pointer stays usable only
    // while the core lives.
    LinuxUpdater* self = u.get();
    auto core = make_core(std::move(u));

    self->check(*core);
    auto v = view(*core);
    EXPECT_EQ(v.ready, "0.1.74");
    EXPECT_EQ(v.last, "ready");
    EXPECT_TRUE(v.checked_at);
    server.reset();  // the server goes down: the verified update stays ready
    self->check(*core);
    v = view(*core);
    EXPECT_EQ(v.ready, "0.1.74");
    EXPECT_EQ(v.last, "ready");
    // Empties the slot of the held update. While it was filled, the failed check above left the
    // verdict at "ready"; with nothing held, the same failure now shows as "unreachable".
    core->updates.ready.take();
    self->check(*core);
    EXPECT_EQ(view(*core).last, "unreachable");
}

// An update signed for its version but whose program is made for another machine would verify and
// then never install: it is never ready, so the user is never offered it.
TEST_F(Updater, AnUpdateThatCouldNeverInstallHereIsNeverReady) {
    serve();
    // An ELF header of this machine's class and byte order, with the machine given.
    const std::string own = read("/proc/self/exe").substr(0, 64);
    ASSERT_EQ(own.substr(0, 4), "\x7f" "ELF");
    // Copies the running test program's header and changes only bytes 18 and 19, the ELF machine
    // field. They are written low byte first, so 0xb7 becomes the bytes b7 00.
    const auto elf = [&](std::uint16_t machine) {
        std::string h = own;
        h[18] = static_cast<char>(machine & 0xff);
        h[19] = static_cast<char>(machine >> 8);
        return h;
    };
    // The casts to unsigned char matter where char is signed: a byte such as 0xb7 would otherwise
    // widen to a negative number and spoil the combined value.
    const std::uint16_t here = static_cast<std::uint16_t>(static_cast<unsigned char>(own[18]) | static_cast<unsigned char>(own[19]) << 8);
    const std::uint16_t elsewhere = here == 0x3e ? 0xb7 : 0x3e;  // x86-64 or AArch64, whichever this is not
    // The damaged archive is cut at 700 bytes, after the 512-byte header and inside the block that
    // follows, so the entry is incomplete. Its word is "unreachable" because a broken archive is
    // not an error of a signature kind.
    struct Case {
        std::string name;
        std::string archive;
        std::string word;
    } cases[] = {
        {"a program for this machine", tar_entry("veskarn-ui", '0', elf(here)) + tar_end(), "ready"},
        {"a program for another machine", tar_entry("veskarn-ui", '0', elf(elsewhere)) + tar_end(), "not_trusted"},
        {"a damaged archive", (tar_entry("veskarn-ui", '0', elf(here)) + tar_end()).substr(0, 700), "unreachable"},
    };
    const fs::path tar = dir.path() / "case.tar";
    for (const auto& c : cases) {
        write(tar, c.archive);
        update_tar = c.archive;
        // Each archive is signed exactly as it is served, even the damaged one. Signature and size
        // therefore pass, and what the archive contains decides the result.
        manifest_body = manifest("0.1.74", keys.sign(tar, "version:0.1.74"), update_tar.size());
        auto r = updater().download(std::nullopt, false);
        EXPECT_EQ(outcome_word(r), c.word) << c.name << (r ? "" : ": " + r.error().detail);
    }
    // The check leaves nothing ready and says why.
    write(tar, cases[1].archive);
    update_tar = cases[1].archive;
    manifest_body = manifest("0.1.74", keys.sign(tar, "version:0.1.74"), update_tar.size());
    auto u = std::make_unique<LinuxUpdater>(updater());
    LinuxUpdater* self = u.get();
    auto core = make_core(std::move(u));
    self->check(*core);
    const auto v = view(*core);
    EXPECT_FALSE(v.ready);
    EXPECT_EQ(v.last, "not_trusted");
}

TEST_F(Updater, InstallSwapsTheRootAndKeepsTheOldOneBeside) {
    // The update is handed to install() directly, so this test needs no server and no signature:
    // it covers the swap of folders alone.
    ReadyUpdate update{"0.1.74", bytes(update_tar)};
    auto u = updater();
    auto r = u.install(update);
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(read(root / "veskarn-ui"), "#!/bin/sh\necho 0.1.74\n");
    EXPECT_EQ(read(root / "share" / "notes.txt"), "new\n");
    struct stat st;
    ASSERT_EQ(::stat((root / "veskarn-ui").c_str(), &st), 0);
    // The owner's execute bit has to survive packing and unpacking, or the swapped-in program
    // could not be started.
    EXPECT_TRUE(st.st_mode & 0100);
    fs::path previous = root.parent_path() / "veskarn-ui.previous";
    EXPECT_EQ(read(previous / "veskarn-ui"), "#!/bin/sh\necho 0.1.73\n");
    // The old root stays until this separate call, which is what makes a way back possible after a
    // failed restart. It must remove only the folder beside the root and leave the root itself
    // alone.
    clean_previous(root);
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_TRUE(fs::exists(root / "veskarn-ui"));
}

TEST_F(Updater, AFailedInstallLeavesTheRunningVersion) {
    // A valid program entry, put before most of the bad ones. Without it those archives would
    // already fail for having no program, and the entry under test would prove nothing.
    const std::string program = tar_entry("veskarn-ui", '0', "#!/bin/sh\n");
    struct Case {
        std::string name;
        std::string archive;
    } cases[] = {
        {"a symbolic link", program + tar_entry("share", '2', "", "/etc") + tar_end()},
        {"a hard link", program + tar_entry("again", '1', "", "veskarn-ui") + tar_end()},
        {"a path out of the folder", program + tar_entry("../escaped", '0', "x") + tar_end()},
        {"an absolute path", program + tar_entry("/tmp/escaped", '0', "x") + tar_end()},
        {"a device", program + tar_entry("dev", '3', "") + tar_end()},
        {"no program", tar_entry("share/notes.txt", '0', "x") + tar_end()},
        {"a truncated archive", program.substr(0, 700)},
        {"a damaged header", [&] {
             // The name "veskarn-ui" fills bytes 0 to 9, so byte 10 is the NUL after it. Changing
             // it to 1 raises the header's byte sum by one, and the stored checksum no longer
             // matches.
             std::string t = program + tar_end();
             t[10] ^= 1;
             return t;
         }()},
        {"the same file twice", program + program + tar_end()},
        {"not an archive", std::string(2048, 'x')},
    };
    auto u = updater();
    // One updater runs through all the cases, so each failed install also has to leave the folders
    // fit for the next attempt.
    for (const auto& c : cases) {
        auto r = u.install(ReadyUpdate{"0.1.74", bytes(c.archive)});
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(read(root / "veskarn-ui"), "#!/bin/sh\necho 0.1.73\n") << c.name;
        EXPECT_FALSE(fs::exists(root.parent_path() / "veskarn-ui.update")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
}

TEST_F(Updater, RestartGivesUpTheGuardThenStartsTheNewProgram) {
    std::vector<std::string> order;
    UpdaterConfig c;
    c.pubkey = keys.configured();
    UpdaterEnvironment e;
    e.running_version = "0.1.73";
    e.install_root = root;
    e.program = root / "veskarn-ui";
    e.argv = {"veskarn-ui", "--flag"};
    // Both hooks write to one list, so the test can compare their order. The guard has to go
    // first, because a start that finds it held defers to the running program, and the new version
    // would do so too.
    e.before_restart = [&] { order.push_back("release guard"); };
    e.exec = [&](const fs::path& program, const std::vector<std::string>& argv) {
        // The text before the version, "#!/bin/sh", a newline and "echo ", is 15 characters long,
        // so the rest is the version printed by the script. Reading it inside the hook proves that
        // the new root was already in place when exec was called.
        order.push_back("exec " + program.filename().string() + " " + argv.back() + " " + read(program).substr(15));
    };
    LinuxUpdater u(c, e);
    auto core = make_core();
    u.install_and_restart(*core, ReadyUpdate{"0.1.74", bytes(update_tar)});
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "release guard");
    EXPECT_EQ(order[1], "exec veskarn-ui --flag 0.1.74\n");
    // The stand-in exec returned, as a failed execv would: the running version is put back.
    EXPECT_EQ(read(root / "veskarn-ui"), "#!/bin/sh\necho 0.1.73\n");
}

namespace {

// The program of version N in an install root of its own, offered N+1 by the test's server.
struct Installed {
    fs::path root;
    fs::path program;
    // Works on a copy, because an install replaces the whole root and must not touch the built
    // program that other tests use. The copy keeps its file name, which the update's archive has
    // to use as well.
    Installed(const fs::path& base) : root(base / "install" / "veskarn-ui") {
        fs::create_directories(root);
        program = root / fs::path(VESKARN_SHELL_PROGRAM).filename();
        fs::copy_file(VESKARN_SHELL_PROGRAM, program);
    }
};

// The one bound of a test that watches the program under Xvfb, counted from its start: the
// program starts WebKit, downloads and unpacks a program of tens of megabytes and starts WebKit
// again, which takes minutes on a busy two-core machine. Inside ctest's own timeout, so that a
// program that never gets there fails with what was waited for.
struct Bound {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Computed from started, so the two members have to stay in this order.
    std::chrono::steady_clock::time_point end = started + std::chrono::minutes(8);
    std::chrono::milliseconds left() const {
        // All waits of a test draw on the same eight minutes: after a first wait of five, the next
        // one gets three. Once the time is used up the result is zero and never negative.
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    }
    std::string waited() const {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()) +
               " s";
    }
};

// Points the real program at the test's server, key, authority and name mapping. The server has to
// be running, since the endpoint and the resolve entry contain its port. {{target}} is passed on
// unfilled, for the program to replace.
std::vector<std::string> updater_env(const Updater& t) {
    return {"VESKARN_UI_TEST_UPDATER_ENDPOINT=" + t.origin() + "/v1/app/{{target}}/latest.json",
            "VESKARN_UI_TEST_UPDATER_PUBKEY=" + t.keys.configured(),
            "VESKARN_UI_TEST_UPDATER_CA=" + t.authority.ca_file().string(),
            "VESKARN_UI_TEST_UPDATER_RESOLVE=" + t.server->resolve_entry(host)};
}

}  // namespace

TEST_F(Updater, UnderXvfbTheProgramInstallsTheNextVersionAndRestartsIntoIt) {
    Installed installed(dir.path());
    // The update holds the next version under the program's own name.
    fs::path next = dir.path() / "next-root";
    fs::create_directories(next);
    fs::copy_file(VESKARN_SHELL_PROGRAM_NEXT, next / installed.program.filename());
    fs::path tar = dir.path() / "program.tar";
    ASSERT_EQ(run({"tar", "--format=ustar", "-cf", tar.string(), "-C", next.string(), "."}), 0);
    offer_next(tar);
    // Created after the packing and signing, so that preparation does not use up the time meant
    // for the program.
    const Bound bound;
    veskarn_shell_test::XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    veskarn_shell_test::Home home;
    veskarn_shell_test::Program app(x, home, installed.program, updater_env(*this));
    // The trace names versions with underscores for dots: 0.1.73 would be probe_version_0_1_73.
    // Waiting for the next version's name proves that the new program ran, not merely that its
    // files were put in place.
    const std::string next_probe = "probe_version_" + std::regex_replace(std::string(VESKARN_NEXT_VERSION), std::regex("\\."), "_");
    ASSERT_TRUE(app.wait_for(next_probe, bound.left()))
        << "no " << next_probe << " in the trace after " << bound.waited() << ":\n" << app.trace();
    // The same process, now the new program: it answered app_info with N+1 and holds the guard.
    EXPECT_TRUE(app.running());
    EXPECT_FALSE(fs::exists(installed.root.parent_path() / "veskarn-ui.previous")) << "the new version cleaned up";
    // Started while the first program still runs. An exit status of 0 shows that the guard, given
    // up for the restart, was taken again by the new version.
    veskarn_shell_test::Program second(x, home, installed.program, updater_env(*this));
    EXPECT_EQ(second.wait_exit(bound.left()), 0)
        << "a second start defers to the restarted program (waited " << bound.waited() << ")";
}

TEST_F(Updater, UnderXvfbAFailedInstallLeavesVersionNRunning) {
    Installed installed(dir.path());
    // Signed and newer, but it holds no program.
    update_tar = tar_entry("share/notes.txt", '0', "new\n") + tar_end();
    fs::path tar = dir.path() / "broken.tar";
    // offer_next signs and reads a file, so the archive built in memory has to be on disk first.
    write(tar, update_tar);
    offer_next(tar);
    const Bound bound;
    veskarn_shell_test::XServer x(1280, 800);
    ASSERT_TRUE(x.ok());
    veskarn_shell_test::Home home;
    veskarn_shell_test::Program app(x, home, installed.program, updater_env(*this));
    ASSERT_TRUE(app.wait_for("did not install", bound.left()))
        << "no \"did not install\" in the trace after " << bound.waited() << ":\n" << app.trace();
    ASSERT_TRUE(app.wait_for("probe_version_0_1_73", bound.left()))
        << "no probe_version_0_1_73 in the trace after " << bound.waited() << ":\n" << app.trace();
    EXPECT_TRUE(app.running());
    // Compares the whole program byte by byte with the built one, so a partly replaced file would
    // be noticed as well.
    EXPECT_EQ(read(installed.program), read(VESKARN_SHELL_PROGRAM)) << "version N is still in place";
    EXPECT_FALSE(fs::exists(installed.root.parent_path() / "veskarn-ui.update"));
    // And it starts again as it was.
    app.signal(SIGTERM);
    // The first program has to be gone before the next start, which would otherwise defer to it
    // and exit without a probe of its own. The server still offers the same broken update, so the
    // second start has to cope with it too.
    EXPECT_EQ(app.wait_exit(bound.left()), 0) << "waited " << bound.waited() << " for the program to end";
    veskarn_shell_test::Program again(x, home, installed.program, updater_env(*this));
    EXPECT_TRUE(again.wait_for("probe_version_0_1_73", bound.left()))
        << "no probe_version_0_1_73 in the trace after " << bound.waited() << ":\n" << again.trace();
}
