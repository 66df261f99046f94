#pragma once

// The page's picture of the sign-in: the session snapshot turned into words.

#include "commands.hpp"

#include <optional>
#include <string>
#include <vector>

namespace veskarn_ui::commands {

struct SessionView {
    std::string_view state;
    std::optional<veskarn_core::account::Account> account;
    std::vector<std::string> flavors;
    std::vector<veskarn_core::verify::Channel> channels;
    std::optional<bool> sign_in_finishing;  // none: no sign-in waiting
    std::optional<std::string> sign_in_address;  // the address to open by hand, until the browser came back
    bool sign_in_browser_failed = false;         // no browser took the address: it is the way on
    std::optional<RefusalView> notice;
    std::string free_site_url;
    bool beta = false;
    bool auto_update = false;
    bool app_auto_update = false;
    std::optional<std::string_view> on_close;
    // Whether a tray icon can bring a hidden window back: without one "Keep running" minimises.
    bool tray_available = true;
    bool saving = false;  // checking: the new sign-in is being kept (the keyring may be asking)

    static SessionView of(veskarn_core::session::Snapshot snapshot, std::string free_site_url);
    void write(Writer& w) const;
};

struct SignedOutView {
    std::optional<RefusalView> warning;
    void write(Writer& w) const;
};

SessionView session_state(Core& core);

}  // namespace veskarn_ui::commands
