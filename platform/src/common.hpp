#pragma once

// The link opener shared by every platform: only HTTPS links and existing folders are handed to
// the desktop.

#include "linux.hpp"
#include "platform.hpp"

#include <filesystem>
#include <string_view>

namespace veskarn_platform::common {

using veskarn_core::platform::PlatformError;

// Whether a link may be opened: it begins with "https://" and holds no white space and no
// control character.
bool openable_link(std::string_view link);

// Hands the link over with `open_then` and waits for the outcome.
veskarn_core::platform::LinkOpener::Outcome open_and_wait(const veskarn_core::platform::LinkOpener& opener,
                                                          std::string_view link);

class Browser final : public veskarn_core::platform::LinkOpener {
public:
    Browser();  // the desktop's default handlers
    explicit Browser(const linux_os::UriLauncher& launcher) : launcher_(&launcher) {}
    Outcome open(std::string_view link) const override;
    Outcome show_folder(const std::filesystem::path& folder) const override;
    void open_then(std::string_view link, Told told) const override;

private:
    const linux_os::UriLauncher* launcher_;
};

}  // namespace veskarn_platform::common
