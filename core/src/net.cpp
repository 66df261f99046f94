#include "net.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

namespace veskarn_core::net {
namespace {

constexpr std::size_t kChunk = 65'536;
constexpr std::uint64_t kErrorBodyLimit = 65'536;

// Appends to `body` while never holding more than `limit` bytes: the buffer grows by doubling
// up to the limit (the buffer wipes what it leaves behind).
bool append_bounded(secret::SecretBuffer& body, const char* data, std::size_t n, std::uint64_t limit) {
    if (n > limit || body.size() > limit - n) return false;
    const std::size_t needed = body.size() + n;
    if (needed > body.capacity()) {
        const std::uint64_t doubled = std::max<std::uint64_t>(std::uint64_t{body.capacity()} * 2, 4'096);
        body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(doubled, needed), limit)));
    }
    body.append(std::string_view(data, n));
    return true;
}

// A header line's value without the surrounding blanks and line ending.
std::string_view trimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value;
}

bool named(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The Authorization header as curl keeps it: its copy is wiped before curl frees the list.
struct HeaderList {
    curl_slist* list = nullptr;
    bool ok = true;

    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* item = list; item != nullptr; item = item->next) {
            sodium_memzero(item->data, std::strlen(item->data));
        }
        curl_slist_free_all(list);
    }
    void add(const char* line) {
        curl_slist* grown = curl_slist_append(list, line);
        if (grown == nullptr) {
            ok = false;
            return;
        }
        list = grown;
    }
};

}  // namespace

std::string_view name(NetError error) noexcept {
    switch (error) {
        case NetError::Refused: return "refused";
        case NetError::Failed: return "failed";
        case NetError::TooLarge: return "too large";
        case NetError::WriteFailed: return "write failed";
    }
    return "failed";
}

bool header_value_ok(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

Profile agent(std::string_view user_agent, std::chrono::milliseconds time_limit, bool https_only) {
    return Profile{std::string(user_agent), time_limit, std::chrono::milliseconds{10'000}, https_only};
}

// What one transport keeps across requests and threads. Name lookups and TLS sessions are
// shared through one share handle with a lock per kind of data, which libcurl supports across
// threads. Its connection cache is not safe to share between threads, so connections stay with
// the easy handles: a finished request gives its handle, with its open connections, back to a
// small pool, and the next request on any thread takes it from there (one thread at a time).
struct Http::Pool {
    static constexpr std::size_t kIdleHandles = 8;

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_lock;
    std::vector<CURL*> idle;

    Pool() {
        share = curl_share_init();
        if (share == nullptr) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // Only name look-ups are shared. A shared TLS session cache lets two threads resume the
        // same OpenSSL session object at once, and OpenSSL copies and frees parts of it outside
        // curl's share lock (seen as a data race under ThreadSanitizer); each pooled handle keeps
        // its own sessions and connections instead.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Pool() {
        // The handles leave the share before it goes.
        for (CURL* c : idle) curl_easy_cleanup(c);
        if (share != nullptr) curl_share_cleanup(share);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A handle with every option back at its default; its live connections stay.
    CURL* take() {
        {
            std::lock_guard guard(idle_lock);
            if (!idle.empty()) {
                CURL* c = idle.back();
                idle.pop_back();
                curl_easy_reset(c);
                return c;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* c) {
        if (c == nullptr) return;
        {
            std::lock_guard guard(idle_lock);
            if (idle.size() < kIdleHandles) {
                idle.push_back(c);
                return;
            }
        }
        curl_easy_cleanup(c);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }
};

// Everything one request needs while curl runs it.
struct Http::Exchange {
    Exchange(const Request& r, const Profile& p, std::chrono::milliseconds limit)
        : request(r), profile(p), time_limit(limit) {}

    const Request& request;
    const Profile& profile;
    std::chrono::milliseconds time_limit;
    const char* method = "GET";
    const char* accept = "application/json";
    const char* content_type = nullptr;
    std::span<const std::uint8_t> body;
    bool has_body = false;
    Sink* sink = nullptr;  // set for a download

    CURL* curl = nullptr;
    Answer answer;
    bool too_large = false;
    bool sink_failed = false;
    bool status_known = false;
    bool streaming = false;  // a download's 200 body
    std::uint64_t written = 0;
    bool error_body_too_long = false;

    // curl calls these from C: nothing may be thrown through it.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        try {
            return static_cast<Exchange*>(user)->header(data, size * count);
        } catch (...) {
            return 0;
        }
    }
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        try {
            return static_cast<Exchange*>(user)->body_chunk(data, size * count);
        } catch (...) {
            return CURL_WRITEFUNC_ERROR;
        }
    }

    std::size_t header(char* data, std::size_t n) {
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new status line: headers of an interim answer do not carry over.
            answer.content_type.reset();
            answer.date.reset();
            return n;
        }
        std::optional<std::string>* field = nullptr;
        std::size_t name_size = 0;
        if (named(line, "content-type")) {
            field = &answer.content_type;
            name_size = 12;
        } else if (named(line, "date")) {
            field = &answer.date;
            name_size = 4;
        }
        if (field != nullptr && !field->has_value()) {
            const std::string_view value = trimmed(line.substr(name_size + 1));
            if (header_value_ok(value)) field->emplace(value);
        }
        return n;
    }

    std::size_t body_chunk(char* data, std::size_t n) {
        if (sink != nullptr) {
            if (!status_known) {
                long code = 0;
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
                status_known = true;
                streaming = code == 200;
                written = 0;
            }
            if (streaming) {
                if (n > request.limit || written > request.limit - n) {
                    too_large = true;
                    return CURL_WRITEFUNC_ERROR;
                }
                written += n;
                if (n > 0 && !sink->write({reinterpret_cast<const std::uint8_t*>(data), n})) {
                    sink_failed = true;
                    return CURL_WRITEFUNC_ERROR;
                }
                return n;
            }
            // Any other status: a short explanation at most, kept in memory, never written.
            if (!append_bounded(answer.body, data, n, kErrorBodyLimit)) {
                error_body_too_long = true;
                return CURL_WRITEFUNC_ERROR;
            }
            return n;
        }
        if (!append_bounded(answer.body, data, n, request.limit)) {
            too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }

};

Http::Http(addresses::Addresses addresses, std::string user_agent)
    : Http(std::move(addresses), std::move(user_agent), Limits{}, std::nullopt) {}

Http::Http(addresses::Addresses addresses, std::string user_agent, TestOptions test_options)
    : Http(std::move(addresses), std::move(user_agent), test_options.limits, std::move(test_options)) {}

Http::Http(addresses::Addresses addresses, std::string user_agent, Limits limits, std::optional<TestOptions> test)
    : addresses_(std::move(addresses)), test_(std::move(test)) {
    global_init();
    const bool site_https = addresses_.site.starts_with("https://");
    const bool catalog_https = !addresses_.catalog || addresses_.catalog->starts_with("https://");
    site_ = agent(user_agent, limits.site, site_https);
    catalog_ = agent(user_agent, limits.catalog, catalog_https);
    transfer_ = agent(user_agent, limits.transfer, catalog_https);
    for (Profile* p : {&site_, &catalog_, &transfer_}) p->connect_limit = limits.connect;
    pool_ = std::make_unique<Pool>();
}

Http::~Http() = default;

std::expected<Answer, NetError> Http::send(const Request& request) {
    const bool ok = addresses_.permits(request.to_catalog, request.url);
    const Profile* profile = nullptr;
    switch (request.kind) {
        case kind_json_post:
        case kind_json_put:
            if (!ok || !request.to_catalog) return std::unexpected(NetError::Refused);
            profile = &catalog_;
            break;
        case kind_get:
        case kind_form:
            if (!ok) return std::unexpected(NetError::Refused);
            // The token is the user's key to the catalog: it never goes to the site.
            if (request.token != nullptr && !request.to_catalog) return std::unexpected(NetError::Refused);
            profile = request.to_catalog ? &catalog_ : &site_;
            break;
        default:
            return std::unexpected(NetError::Refused);
    }
    // curl reads a zero limit as none at all; the shortest limit it honours is 1 ms.
    const auto time_limit = std::max(request.time_limit.value_or(profile->time_limit), std::chrono::milliseconds{1});
    Exchange exchange(request, *profile, time_limit);
    if (request.kind != kind_get) {
        exchange.method = request.kind == kind_json_put ? "PUT" : "POST";
        exchange.content_type = request.kind == kind_form ? "application/x-www-form-urlencoded" : "application/json";
        exchange.has_body = true;
        if (request.body) {
            exchange.body = {reinterpret_cast<const std::uint8_t*>(request.body->data()), request.body->size()};
        }
    }
    return perform(exchange);
}

std::expected<Answer, NetError> Http::download(const Request& request, Sink& sink) {
    if (!request.to_catalog || !addresses_.permits(true, request.url) || request.kind != kind_get) {
        return std::unexpected(NetError::Refused);
    }
    Exchange exchange(request, transfer_, transfer_.time_limit);
    exchange.accept = "application/octet-stream, application/json";
    exchange.sink = &sink;
    return perform(exchange);
}

std::expected<Answer, NetError> Http::upload(const Request& request, std::span<const std::uint8_t> body) {
    if (!request.to_catalog || !addresses_.permits(true, request.url) || request.kind != kind_zip_put) {
        return std::unexpected(NetError::Refused);
    }
    Exchange exchange(request, transfer_, transfer_.time_limit);
    exchange.method = "PUT";
    exchange.content_type = "application/zip";
    exchange.body = body;
    exchange.has_body = true;
    return perform(exchange);
}

std::expected<Answer, NetError> Http::perform(Exchange& exchange) {
    const Request& request = exchange.request;
    const Profile& profile = exchange.profile;

    HeaderList headers;
    std::string accept = std::string("Accept: ") + exchange.accept;
    headers.add(accept.c_str());
    if (exchange.content_type != nullptr) {
        const std::string content_type = std::string("Content-Type: ") + exchange.content_type;
        headers.add(content_type.c_str());
    }
    if (request.token != nullptr) {
        const std::string_view token = request.token->expose();
        std::string authorization;
        authorization.reserve(32 + token.size());
        authorization.append("Authorization: Bearer ").append(token);
        headers.add(authorization.c_str());
        secret::wipe(authorization);
    }
    // Bodies go out at once; curl would otherwise wait for a "100 Continue" on large ones.
    headers.add("Expect:");
    if (!headers.ok) return std::unexpected(NetError::Failed);

    CURL* curl = pool_->take();
    if (curl == nullptr) return std::unexpected(NetError::Failed);
    exchange.curl = curl;
    // Back to the pool on every way out; the options that point into this call's memory are
    // cleared by the reset of the next take.
    struct GiveBack {
        Pool& pool;
        CURL* c;
        ~GiveBack() { pool.give_back(c); }
    } give_back{*pool_, curl};

    curl_slist* resolve = nullptr;
    struct ResolveCleanup {
        curl_slist*& r;
        ~ResolveCleanup() { curl_slist_free_all(r); }
    } resolve_cleanup{resolve};

    bool set = true;
    auto opt = [&](CURLoption option, auto value) { set = set && curl_easy_setopt(curl, option, value) == CURLE_OK; };
    opt(CURLOPT_URL, request.url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, profile.https_only ? "https" : "http,https");
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy turns off every proxy, also those named in the environment.
    opt(CURLOPT_PROXY, "");
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(profile.connect_limit.count()));
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.time_limit.count()));
    opt(CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
    opt(CURLOPT_HTTPHEADER, headers.list);
    opt(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    opt(CURLOPT_HEADERDATA, &exchange);
    opt(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    opt(CURLOPT_WRITEDATA, &exchange);
    if (!profile.user_agent.empty()) opt(CURLOPT_USERAGENT, profile.user_agent.c_str());
    if (pool_->share != nullptr) opt(CURLOPT_SHARE, pool_->share);
    if (std::strcmp(exchange.method, "GET") != 0) opt(CURLOPT_CUSTOMREQUEST, exchange.method);
    if (exchange.has_body) {
        // The body is sent from the caller's memory, never copied.
        static const char empty[1] = {0};
        const char* data = exchange.body.empty() ? empty : reinterpret_cast<const char*>(exchange.body.data());
        opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
        opt(CURLOPT_POSTFIELDS, data);
    }
    if (test_) {
        // Narrower trust, never none: only the test authority, still fully verified.
        opt(CURLOPT_CAINFO, test_->ca_file.c_str());
        opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        for (const std::string& entry : test_->resolve) {
            curl_slist* grown = curl_slist_append(resolve, entry.c_str());
            if (grown == nullptr) return std::unexpected(NetError::Failed);
            resolve = grown;
        }
        opt(CURLOPT_RESOLVE, resolve);
    }
    if (!set) return std::unexpected(NetError::Failed);

    const CURLcode result = curl_easy_perform(curl);
    if (exchange.sink_failed) return std::unexpected(NetError::WriteFailed);
    if (exchange.too_large) return std::unexpected(NetError::TooLarge);
    if (result != CURLE_OK) return std::unexpected(NetError::Failed);

    long code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code < 100 || code > 999) {
        return std::unexpected(NetError::Failed);
    }
    exchange.answer.status = static_cast<std::uint16_t>(code);
    return std::move(exchange.answer);
}

}  // namespace veskarn_core::net
