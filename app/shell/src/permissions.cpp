#include "permissions.hpp"

#include <algorithm>
#include <array>

namespace veskarn_ui::permissions {

namespace {
constexpr std::array<std::string_view, 69> names = {
    "addon_set", "addon_take_over", "addon_takeover_plan", "addon_updates_choose", "addon_updates_dismiss",
    "addon_updates_open", "addon_updates_state", "app_auto_update_set", "app_info", "app_release_everyone",
    "app_release_state", "app_update_restart", "app_update_state", "auto_update_set", "beta_set",
    "check_for_updates", "creator_conflict", "creator_interface", "creator_link", "creator_local",
    "creator_make_stable", "creator_profile_paste", "creator_profile_remove", "creator_publish",
    "creator_save_pack", "creator_state", "game_choose_folder", "game_list", "game_offer", "game_remove",
    "game_scan", "game_select", "game_show", "game_use_folder", "games_seen", "games_state", "install_all",
    "install_creator_tools", "install_icons", "install_one", "install_open_folder", "install_open_page",
    "install_others", "install_progress", "install_refresh", "install_resume", "install_select_addon",
    "install_state", "install_try_again", "install_uninstall", "install_use_veskarn", "on_close_set",
    "open_link", "quit_when_done", "section_remember", "sections_open", "session_state", "settings_copy",
    "settings_copy_state", "settings_copy_undo", "sign_in_cancel", "sign_in_open_browser", "sign_in_start",
    "sign_out", "window_asks", "window_close", "window_close_choose", "window_control", "window_started",
};
}  // namespace

std::span<const std::string_view> commands() { return names; }

std::string permission_name(std::string_view prefix, std::string_view command) {
    std::string out(prefix);
    out += '-';
    for (char c : command) out += c == '_' ? '-' : c;
    return out;
}

Manifest program_manifest() {
    Manifest m{"veskarn-ui", {}};
    for (auto name : names) {
        Permission allow{permission_name("allow", name), {std::string(name)}, {}};
        Permission deny{permission_name("deny", name), {}, {std::string(name)}};
        m.permissions.emplace(allow.identifier, allow);
        m.permissions.emplace(deny.identifier, deny);
    }
    return m;
}

Capability main_capability() {
    Capability c{"main", true, {"main"}, {}};
    for (auto name : names) c.permissions.push_back(permission_name("allow", name));
    return c;
}

Resolved resolve(const Manifest& manifest, const Capability& capability) {
    Resolved r;
    for (const auto& granted : capability.permissions) {
        auto it = manifest.permissions.find(granted);
        if (it == manifest.permissions.end()) continue;
        for (const auto& c : it->second.allow) r.allowed[c] = Entry{capability.local, capability.windows};
        for (const auto& c : it->second.deny) r.denied[c] = Entry{capability.local, capability.windows};
    }
    return r;
}

Verdict check(const Resolved& table, std::string_view command, std::string_view window_label, bool local) {
    if (auto d = table.denied.find(command); d != table.denied.end()) return Verdict::denied;
    auto it = table.allowed.find(command);
    if (it == table.allowed.end()) return Verdict::unknown_command;
    if (it->second.local && !local) return Verdict::not_local;
    if (std::find(it->second.windows.begin(), it->second.windows.end(), window_label) == it->second.windows.end())
        return Verdict::wrong_window;
    return Verdict::ok;
}

}  // namespace veskarn_ui::permissions
