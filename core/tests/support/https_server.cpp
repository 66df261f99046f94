/*
 * Builds a test certificate authority with OpenSSL, issues server certificates from it and runs a
 * cpp-httplib server that records what it receives. An HttpsServer gets its certificate from the
 * authority on construction, binds its port in start(), and keeps requests under a mutex, because
 * handlers run on other threads than the test. The functions at the end turn a started server into
 * the addresses and options a transport needs, so start() has to come before them.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace veskarn_test {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test authority: ") + what); }

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot make a key");
    return key;
}

// Adds one extension written in OpenSSL's configuration syntax. The context names both
// certificates because values such as "hash" and "keyid:always" are worked out from them, so the
// subject's key must already be set, and the issuer must already carry its own key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) fail("cannot make an extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Makes an unsigned certificate without an issuer; the caller sets the issuer, adds extensions and
// signs last.
Cert new_certificate(EVP_PKEY* subject_key, const std::string& common_name, long serial) {
    Cert cert(X509_new());
    if (!cert) fail("cannot make a certificate");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts an hour in the past, which tolerates small clock differences, and ends two
    // days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

// Writes the certificate when one is given and otherwise the key, unencrypted, so the server can
// load it without a passphrase.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fail("cannot write a PEM file");
    const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                    : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    if (!ok) fail("cannot write a PEM file");
}

}  // namespace

struct TestAuthority::Keys {
    Key key;
    Cert cert;
};

TestAuthority::TestAuthority() : keys_(std::make_unique<Keys>()) {
    keys_->key = new_key();
    keys_->cert = new_certificate(keys_->key.get(), "Veskarn test authority", 1);
    // Issuer and subject are the same name, which makes this the self-signed root.
    X509_set_issuer_name(keys_->cert.get(), X509_get_subject_name(keys_->cert.get()));
    add_extension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(keys_->cert.get(), keys_->cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers the names, dates and extensions, so nothing may change in the
    // certificate after this.
    if (X509_sign(keys_->cert.get(), keys_->key.get(), EVP_sha256()) == 0) fail("cannot sign");
    ca_file_ = dir_ / "authority.pem";
    write_pem(ca_file_, keys_->cert.get(), nullptr);
}

TestAuthority::~TestAuthority() = default;

// The counter keeps serials and file names distinct: the first certificate gets serial 101 and the
// files server1.pem and server1.key, while the authority itself has serial 1.
TestAuthority::Issued TestAuthority::issue(const std::vector<std::string>& dns_names) {
    ++issued_;
    Key key = new_key();
    Cert cert = new_certificate(key.get(), dns_names.empty() ? "127.0.0.1" : dns_names.front(), 100 + issued_);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
    std::string alt = "IP:127.0.0.1";
    for (const auto& n : dns_names) alt += ",DNS:" + n;
    add_extension(cert.get(), keys_->cert.get(), NID_subject_alt_name, alt);
    add_extension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) == 0) fail("cannot sign");
    Issued issued{dir_ / ("server" + std::to_string(issued_) + ".pem"), dir_ / ("server" + std::to_string(issued_) + ".key")};
    write_pem(issued.certificate, cert.get(), nullptr);
    write_pem(issued.key, nullptr, key.get());
    return issued;
}

HttpsServer::HttpsServer(TestAuthority& authority, const std::vector<std::string>& dns_names) {
    const auto issued = authority.issue(dns_names);
    server_ = std::make_unique<httplib::SSLServer>(issued.certificate.c_str(), issued.key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("test server: cannot load its certificate");
    // An idle kept-alive connection is dropped after one second, so it cannot hold up the shutdown
    // for long.
    server_->set_keep_alive_timeout(1);
    // This runs before routing, so requests that match no route are recorded too; Unhandled then
    // lets the normal routes answer.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        SeenRequest seen{req.method, req.path, req.body, {}};
        for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

HttpsServer::~HttpsServer() {
    // stop() makes the listening thread return, so it must precede join(). Destroying a thread
    // that is still joinable would end the process.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void HttpsServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Polls for at most 500 times 2 ms, about one second, since the listener comes up on its own
    // thread.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string HttpsServer::origin(const std::string& dns_name) const {
    return "https://" + dns_name + ":" + std::to_string(port_);
}

std::string HttpsServer::resolve_entry(const std::string& dns_name) const {
    return dns_name + ":" + std::to_string(port_) + ":127.0.0.1";
}

std::vector<SeenRequest> HttpsServer::requests() const {
    // The copy is made under the lock, so the caller can read it while the server goes on
    // recording.
    std::lock_guard lock(mutex_);
    return seen_;
}

int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("no socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind");
    }
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

veskarn_core::addresses::Addresses test_addresses(const HttpsServer& server) {
    // Both origins share one port, so the server tells site from catalog only by the host name in
    // the request.
    return {server.origin(kTestSiteName), "veskarn-ui-test", server.origin(kTestCatalogName),
            veskarn_core::addresses::Environment::Production};
}

veskarn_core::net::TestOptions test_options(const TestAuthority& authority, const HttpsServer& server,
                                            veskarn_core::net::Limits limits) {
    // The authority is passed as a file path, so its folder must still exist when the transport
    // loads it.
    return {authority.ca_file().string(), {server.resolve_entry(kTestSiteName), server.resolve_entry(kTestCatalogName)},
            limits};
}

std::unique_ptr<veskarn_core::net::Http> test_transport(const TestAuthority& authority, const HttpsServer& server,
                                                        std::string user_agent, veskarn_core::net::Limits limits) {
    return std::make_unique<veskarn_core::net::Http>(test_addresses(server), std::move(user_agent),
                                                     test_options(authority, server, limits));
}

}  // namespace veskarn_test
