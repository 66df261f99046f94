#include "install.hpp"

#include "time.hpp"

#include <sys/stat.h>

#include <string>

namespace veskarn_core::install {

namespace detail {

std::string slot_name(std::string_view prefix, std::int64_t now) {
    std::string name(prefix);
    for (char c : time::format_utc(now))
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) name += c;
    return name;
}

}  // namespace detail

std::filesystem::path backup_slot(const std::filesystem::path& folder, std::string_view prefix, std::int64_t now) {
    const std::string name = detail::slot_name(prefix, now);
    std::filesystem::path candidate = folder / name;
    struct stat st {};
    // Any entry of the name counts as taken, a link or a file as well as a folder.
    for (unsigned long n = 1; ::lstat(candidate.c_str(), &st) == 0; ++n)
        candidate = folder / (name + "-" + std::to_string(n));
    return candidate;
}

}  // namespace veskarn_core::install
