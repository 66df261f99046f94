#pragma once

// The one way the program talks to the network: `Transport`, implemented over HTTPS by `Http`.
// It refuses every URL outside the site and the catalog, never follows redirects, hands every
// HTTP status back to the caller, and reads each answer with the caller's byte limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addresses.hpp"
#include "secret.hpp"

namespace veskarn_core::net {

// Request kinds: the method and the body's encoding.
inline constexpr std::uint8_t kind_get = 0;        // GET, no body
inline constexpr std::uint8_t kind_form = 1;       // POST, application/x-www-form-urlencoded
inline constexpr std::uint8_t kind_json_post = 2;  // POST, application/json (catalog only)
inline constexpr std::uint8_t kind_json_put = 3;   // PUT, application/json (catalog only)
inline constexpr std::uint8_t kind_zip_put = 4;    // PUT, application/zip (`upload` only)

struct Request {
    std::string url;
    std::optional<secret::SecretBuffer> body;             // kinds 1 to 3; absent: empty body
    std::optional<std::chrono::milliseconds> time_limit;  // replaces the profile's overall limit
    const secret::Secret* token = nullptr;                // sent as a bearer token; never to the site
    std::uint64_t limit = 0;                              // most bytes of answer body accepted
    bool to_catalog = false;
    std::uint8_t kind = kind_get;
};

struct Answer {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;  // absent when missing or not visible ASCII
    std::optional<std::string> date;
    secret::SecretBuffer body;  // may carry a token; empty for a streamed download
};

enum class NetError : std::uint8_t {
    Refused,      // not sent: URL, kind, address or token breaks the address policy
    Failed,       // connecting, TLS, a time limit, the exchange or reading the body failed
    TooLarge,     // the body was longer than the request's limit
    WriteFailed,  // a download's sink refused a write
};

std::string_view name(NetError error) noexcept;

// Where a download's body goes, chunk by chunk.
class Sink {
public:
    virtual ~Sink() = default;
    // False refuses the chunk and ends the download with `WriteFailed`.
    virtual bool write(std::span<const std::uint8_t> chunk) = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    // One request of kind 0 to 3; the whole body is read into memory, up to the limit.
    virtual std::expected<Answer, NetError> send(const Request& request) = 0;
    // A catalog GET whose 200 body streams into the sink, at most `limit` bytes.
    virtual std::expected<Answer, NetError> download(const Request& request, Sink& sink) = 0;
    // A catalog PUT of a zip archive held in memory.
    virtual std::expected<Answer, NetError> upload(const Request& request, std::span<const std::uint8_t> body) = 0;
};

// Whether a header value may be kept: every byte visible ASCII (0x20 to 0x7E) or tab.
bool header_value_ok(std::string_view value) noexcept;

// The overall time limits of the three profiles and the connect limit.
struct Limits {
    std::chrono::milliseconds site{15'000};
    std::chrono::milliseconds catalog{30'000};
    std::chrono::milliseconds transfer{3'600'000};
    std::chrono::milliseconds connect{10'000};
};

// One HTTP client profile: its overall time limit and whether it speaks HTTPS only.
struct Profile {
    std::string user_agent;  // empty: no User-Agent header at all
    std::chrono::milliseconds time_limit{0};
    std::chrono::milliseconds connect_limit{10'000};
    bool https_only = true;
};

Profile agent(std::string_view user_agent, std::chrono::milliseconds time_limit, bool https_only);

// For tests only: trust exactly one test authority instead of the system's store, and send
// chosen host names to the loopback server. Certificates are still verified.
struct TestOptions {
    std::string ca_file;               // PEM file of the only authority trusted
    std::vector<std::string> resolve;  // "host:port:127.0.0.1" entries
    Limits limits;
};

class Http final : public Transport {
public:
    Http(addresses::Addresses addresses, std::string user_agent);
    Http(addresses::Addresses addresses, std::string user_agent, TestOptions test_options);
    ~Http() override;
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    std::expected<Answer, NetError> send(const Request& request) override;
    std::expected<Answer, NetError> download(const Request& request, Sink& sink) override;
    std::expected<Answer, NetError> upload(const Request& request, std::span<const std::uint8_t> body) override;

    const addresses::Addresses& addresses() const noexcept { return addresses_; }

private:
    struct Pool;
    struct Exchange;

    Http(addresses::Addresses addresses, std::string user_agent, Limits limits, std::optional<TestOptions> test);
    std::expected<Answer, NetError> perform(Exchange& exchange);

    addresses::Addresses addresses_;
    Profile site_;
    Profile catalog_;
    Profile transfer_;
    std::optional<TestOptions> test_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace veskarn_core::net
