// One HTTPS GET of the self-updater, bounded in time and in bytes.

#include <curl/curl.h>

#include <memory>

#include "updates_self.hpp"

namespace veskarn_ui::updates {

namespace {

// Collects the body of one HTTPS GET in memory under a byte cap. fetch() hands curl a Sink on its
// own stack, on_data() fills it during the transfer, and fetch() then reads the flag, the curl
// code and the HTTP status in that order. The cap is enforced twice: curl refuses a larger
// announced length, and on_data() counts what really arrives.
struct Sink {
    std::vector<std::uint8_t> body;
    std::uint64_t cap = 0;
    bool too_large = false;
};

// Returning fewer bytes than were offered makes curl abort. With a cap of 100 and 90 bytes held, a
// chunk of 10 still fits, while one of 11 sets too_large.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body.size() + n > sink->cap) {
        sink->too_large = true;
        return 0;  // ends the transfer before the body outgrows the cap
    }
    sink->body.insert(sink->body.end(), data, data + n);
    return n;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, UpdateError> fetch(const std::string& url, std::uint64_t cap,
                                                            const FetchOptions& options) {
    if (!url.starts_with("https://")) return std::unexpected(UpdateError{ErrorKind::InsecureEndpoint, url});
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(UpdateError{ErrorKind::Network, "no HTTP client"});
    Sink sink;
    sink.cap = cap;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed; its 3xx status fails the test for 200 below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which is unsuitable in a program with
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_slist* resolve = nullptr;
    for (const auto& entry : options.resolve) resolve = curl_slist_append(resolve, entry.c_str());
    // curl does not copy this list, so it must live until the transfer ends.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_list(resolve, &curl_slist_free_all);
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    CURLcode code = curl_easy_perform(c);
    // Tested before the general failure: a transfer stopped by on_data() ends as a curl write
    // error and would otherwise be reported as Network.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(UpdateError{ErrorKind::TooLarge, url});
    if (code != CURLE_OK) return std::unexpected(UpdateError{ErrorKind::Network, curl_easy_strerror(code)});
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return std::unexpected(UpdateError{ErrorKind::Status, std::to_string(status)});
    return std::move(sink.body);
}

}  // namespace veskarn_ui::updates
