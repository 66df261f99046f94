#pragma once

// The rules the main window lives by, decided without a display: its opening size from the
// primary monitor, and which navigations of its page may go ahead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veskarn_ui {

// The custom scheme that serves the embedded page, and the host name that stands for it over
// http and https (intercepted by the shell, never resolved).
inline constexpr std::string_view asset_scheme = "veskarn";
inline constexpr std::string_view asset_host = "veskarn.localhost";
// The address the window opens.
inline constexpr std::string_view start_address = "veskarn://localhost/index.html";

struct Monitor {
    std::uint32_t width = 0;   // physical pixels
    std::uint32_t height = 0;
    double scale = 1.0;        // positive and finite
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

inline constexpr double min_width = 960, max_width = 1100, min_height = 640, max_height = 840;

// 90 % of the monitor's logical size, held within 960 x 640 and 1100 x 840; 1100 x 840 without one.
Size opening_size(const std::optional<Monitor>& monitor);

// An address as navigation sees it: scheme in lower case, host in lower case, port when given.
struct Url {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
};
std::optional<Url> parse_url(std::string_view text);

// The page's own scheme, the asset host over http(s), or the development origin.
bool may_navigate(const Url& url, const std::optional<std::string>& development_origin);
bool may_navigate(std::string_view address, const std::optional<std::string>& development_origin);

// Whether an address is one of the program's own embedded pages (the asset scheme).
bool is_own_page(std::string_view address);

}  // namespace veskarn_ui
