/*
 * Hands https links and local folders to the desktop launcher and turns its yes-or-no answer into
 * an Outcome. Links are checked before launch, and the blocking open is open_then plus a wait for
 * its callback. Folders take a separate, synchronous path.
 */
#include "common.hpp"

#include "text.hpp"

#include <sys/stat.h>

#include <future>
#include <memory>

namespace veskarn_platform::common {

namespace fs = std::filesystem;
namespace texts = veskarn_core::platform::texts;
using veskarn_core::platform::LinkOpener;

namespace {

const linux_os::DesktopLauncher desktop;

bool white_or_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || veskarn_core::text::is_white_space(cp);
}

}  // namespace

Browser::Browser() : launcher_(&desktop) {}

bool openable_link(std::string_view link) {
    if (!link.starts_with("https://")) return false;
    for (std::size_t i = 0; i < link.size();) {
        const auto d = veskarn_core::text::decode(link, i);
        if (!d.ok || white_or_control(d.cp)) return false;
        i += d.length;
    }
    return true;
}

LinkOpener::Outcome open_and_wait(const LinkOpener& opener, std::string_view link) {
    // Shared ownership keeps the lambda copyable, which a captured promise would prevent. The
    // callback must run once: a second set_value throws.
    auto word = std::make_shared<std::promise<LinkOpener::Outcome>>();
    auto outcome = word->get_future();
    opener.open_then(link, [word](LinkOpener::Outcome o) { word->set_value(o); });
    return outcome.get();
}

LinkOpener::Outcome Browser::open(std::string_view link) const { return open_and_wait(*this, link); }

void Browser::open_then(std::string_view link, Told told) const {
    // A refused link calls told before open_then returns, without reaching the launcher.
    if (!openable_link(link)) return told(std::unexpected(PlatformError::failed(texts::not_https)));
    launcher_->launch(std::string(link), [told = std::move(told)](bool took) {
        if (took) told({});
        else told(std::unexpected(PlatformError::failed(texts::browser)));
    });
}

LinkOpener::Outcome Browser::show_folder(const fs::path& folder) const {
    struct stat st {};
    // stat follows symlinks, so a link to a directory passes.
    if (!folder.is_absolute() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(PlatformError::failed(texts::not_a_folder));
    if (!launcher_->launch_and_wait(linux_os::file_uri(folder)))
        return std::unexpected(PlatformError::failed(texts::file_browser));
    return {};
}

}  // namespace veskarn_platform::common
