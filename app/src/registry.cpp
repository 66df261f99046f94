#include "commands.hpp"
#include "groups.hpp"

namespace veskarn_ui {

// The command table: every command the page may call, declared once. A row gives the name, how
// the command runs (`sync` at once on the calling thread; `async` on the worker pool; `direct`
// answered at once from memory; `admin` on the pool, for a signed-in admin only), its entry
// (groups.hpp) and its arguments in the entry's order. The shell's permissions are this table's
// names (command_names); the page's calls are checked against it by a test. Rows are independent:
// their order does not matter.
void register_all(Table& t) {
    using namespace entry;
    using namespace args;

    // The application and its window
    t.sync("app_info", app_info);
    // A link is handed to the opener at once and answered from the opener's own thread once the
    // browser's verdict is known (it may come seconds later): no thread waits for it, however many
    // links are asked for.
    t.later("open_link", open_link, Text{"target"});
    t.sync("window_control", window_control, Text{"act"});
    t.sync("window_asks", window_asks);
    t.sync("on_close_set", on_close_set, Text{"choice"});
    t.sync("quit_when_done", quit_when_done);
    t.sync("window_close_choose", window_close_choose, Text{"choice"}, Bool{"remember"});
    t.sync("window_close", window_close);
    t.sync("window_started", window_started);
    t.sync("app_update_state", app_update_state);

    // The session
    t.sync("session_state", session_state);
    t.async("sign_in_start", sign_in_start);
    t.async("sign_in_open_browser", sign_in_open_browser);
    t.sync("sign_in_cancel", sign_in_cancel);
    t.sync("sign_out", sign_out);

    // Settings and updates
    t.async("beta_set", beta_set, Bool{"on"});
    t.async("auto_update_set", auto_update_set, Bool{"on"});
    t.async("app_auto_update_set", app_auto_update_set, Bool{"on"});
    t.async("app_update_restart", app_update_restart);
    t.async("check_for_updates", check_for_updates);
    t.admin("app_release_state", app_release_state);
    t.admin("app_release_everyone", app_release_everyone);

    // Games
    t.async("game_list", game_list);
    t.async("game_select", game_select, Flavor{});
    t.async("game_offer", game_offer);
    t.async("games_state", games_state);
    t.async("games_seen", games_seen);
    t.async("game_remove", game_remove, Flavor{});
    t.async("game_scan", game_scan);
    t.async("game_choose_folder", game_choose_folder);
    t.async("game_use_folder", game_use_folder, Flavor{}, Text{"folder"});
    t.async("game_show", game_show, Flavor{}, Text{"act"});
    t.async("settings_copy_state", settings_copy_state, Flavor{});
    t.async("settings_copy", settings_copy, Flavor{}, Flavor{"from"}, Text{"fromAccount"}, Text{"account"},
            WowParts{});
    t.async("settings_copy_undo", settings_copy_undo, Flavor{});

    // The install screen
    t.async("install_state", install_state, Bool{"rescan"});
    t.async("install_refresh", install_refresh);
    t.direct("install_progress", install_progress);
    t.async("install_all", install_all);
    t.async("install_one", install_one, Text{"addon"});
    t.async("install_resume", install_resume);
    t.async("install_try_again", install_try_again);
    t.async("install_uninstall", install_uninstall, Text{"addon"});
    t.async("install_use_veskarn", install_use_veskarn, Text{"addon"});
    t.admin("install_creator_tools", install_creator_tools);
    t.async("install_select_addon", install_select_addon, Text{"addon"}, Bool{"selected"});
    t.async("install_icons", install_icons);
    t.async("install_open_page", install_open_page, Text{"addon"});
    t.async("install_open_folder", install_open_folder, Text{"addon"});
    t.async("sections_open", sections_open);
    t.async("section_remember", section_remember, Text{"section"}, Bool{"open"});
    t.async("install_others", install_others);

    // Who updates the add-ons
    t.async("addon_updates_state", addon_updates_state);
    t.async("addon_updates_choose", addon_updates_choose, Text{"who"});
    t.async("addon_updates_dismiss", addon_updates_dismiss);
    t.async("addon_updates_open", addon_updates_open, Text{"who"});
    t.async("addon_set", addon_set, Text{"addon"}, Text{"who"});
    t.async("addon_takeover_plan", addon_takeover_plan, Text{"addon"});
    t.async("addon_take_over", addon_take_over, Text{"addon"});

    // Creator mode
    t.admin("creator_state", creator_state);
    t.admin("creator_local", creator_local);
    t.admin("creator_link", creator_link, Text{"addon"}, Text{"link"});
    t.admin("creator_conflict", creator_conflict, Text{"addon"}, Bool{"keepLink"});
    t.admin("creator_save_pack", creator_save_pack, UInt{"capture"});
    t.admin("creator_publish", creator_publish, Int{"number"});
    t.admin("creator_make_stable", creator_make_stable, Int{"release"});
    t.admin("creator_interface", creator_interface, UInt{"capture"}, Text{"addon"}, Bool{"on"});
    t.admin("creator_profile_paste", creator_profile_paste, UInt{"capture"}, Text{"addon"}, OptText{"replacing"},
            Text{"name"}, Text{"import"}, Resolution{});
    t.admin("creator_profile_remove", creator_profile_remove, UInt{"capture"}, Text{"profile"});
}

}  // namespace veskarn_ui
