#include "common.hpp"

#include "game_find.hpp"

#include <sys/stat.h>

namespace veskarn_platform::common {

namespace fs = std::filesystem;
namespace texts = veskarn_core::platform::texts;

namespace {

const linux_os::DesktopLauncher desktop;

bool white_or_control(std::uint32_t cp) {
    return cp <= 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

}  // namespace

Browser::Browser() : launcher_(&desktop) {}

bool openable_link(std::string_view link) {
    if (!link.starts_with("https://") || !veskarn_core::game::text::valid_utf8(link)) return false;
    for (std::size_t i = 0; i < link.size();) {
        auto c = static_cast<unsigned char>(link[i]);
        std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(link[i + k]) & 0x3f);
        if (white_or_control(cp)) return false;
        i += n;
    }
    return true;
}

std::expected<void, PlatformError> Browser::open(std::string_view link) const {
    if (!openable_link(link)) return std::unexpected(PlatformError::failed(texts::not_https));
    if (!launcher_->launch(std::string(link))) return std::unexpected(PlatformError::failed(texts::browser));
    return {};
}

std::expected<void, PlatformError> Browser::show_folder(const fs::path& folder) const {
    struct stat st {};
    if (!folder.is_absolute() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(PlatformError::failed(texts::not_a_folder));
    if (!launcher_->launch(linux_os::file_uri(folder)))
        return std::unexpected(PlatformError::failed(texts::file_browser));
    return {};
}

}  // namespace veskarn_platform::common
