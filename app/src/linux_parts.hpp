#pragma once

// The one assembly of Core's parts on Linux. The program, the command harness and the tests all
// start from it: each sets beforehand only the parts it replaces (the harness's reporting link
// opener, a test's fake transport) and `fill` builds every part still empty as the program ships
// it, so what runs under the harness and the tests is the program's own wiring.

#include "core.hpp"
#include "linux.hpp"
#include "macos.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace veskarn_ui::linux_parts {

struct Setup {
    veskarn_core::addresses::Addresses addresses;
    veskarn_core::keys::TrustedKeys keys;
    std::string version;       // the running program's version
    std::string user_agent;    // the transport's
    std::string identifier;    // the data folder's name under the user's data folder
    std::string product_name;  // the keyring entry's service
    std::string free_site;     // empty: the site's address with "/"
    // Where game folders are looked for: the Mac places (the system's unless a harness moves them
    // away) and the roots the user configured.
    veskarn_platform::macos::Roots mac_roots = veskarn_platform::macos::Roots::of_system();
    std::vector<std::filesystem::path> game_roots;
    // The Wine prefixes Linux players keep the game in: the program looks in the system's; the
    // harness and the tests look in none unless they say so.
    veskarn_platform::linux_os::WinePlaces wine;
    std::filesystem::path proc = "/proc";
};

// The setup's values into `parts`, and every service part still empty built as the program's.
// The shell and the self-updater are the caller's (the program's window, or none).
void fill(CoreParts& parts, Setup setup);

}  // namespace veskarn_ui::linux_parts
