#include "install.hpp"

#include "time.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace veskarn_core::install {

namespace detail {

std::string slot_name(std::string_view prefix, std::int64_t now) {
    std::string name(prefix);
    for (char c : time::format_utc(now))
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) name += c;
    return name;
}

bool swap_slot(std::string_view name) {
    // What slot_name gives without a prefix for any time from 1970 to 9999 (a run's time is
    // never before 1970), then what make_slot adds when that name is taken.
    auto digits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (name.size() < 16 || !digits(name.substr(0, 8)) || name[8] != 'T' || !digits(name.substr(9, 6)) ||
        name[15] != 'Z')
        return false;
    const std::string_view rest = name.substr(16);
    if (rest.empty()) return true;
    return rest.size() <= 21 && rest[0] == '-' && rest.size() > 1 && rest[1] != '0' && digits(rest.substr(1));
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
