#pragma once

// The entry of every command: one function per command, named as the command, taking the values
// its arguments decode to (in the table's order, registry.cpp) and answering the call. Each group
// of commands is one source file (or, for creator mode, a few) that ends with the entries of its
// commands, below the views and bodies it keeps to itself.

#include "commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veskarn_ui::entry {

using veskarn_core::game::Game;

// application.cpp: app information, links, the window's own actions, close policy, update state
Answer app_info(Core& core);
void open_link(Core& core, const Reply& reply, std::string target);  // answers through the reply
Answer window_control(Core& core, std::string act);
Answer window_asks(Core& core);
Answer on_close_set(Core& core, std::string choice);
Answer quit_when_done(Core& core);
Answer window_close_choose(Core& core, std::string choice, bool remember);
Answer window_close(Core& core);
Answer window_started(Core& core);
Answer app_update_state(Core& core);

// session_commands.cpp: sign-in, sign-out, session state
Answer session_state(Core& core);
Answer sign_in_start(Core& core);
Answer sign_in_open_browser(Core& core);
Answer sign_in_cancel(Core& core);
Answer sign_out(Core& core);

// app_settings.cpp: the switches of settings.json, restart into an update, the check for updates
Answer beta_set(Core& core, bool on);
Answer auto_update_set(Core& core, bool on);
Answer app_auto_update_set(Core& core, bool on);
Answer app_update_restart(Core& core);
Answer check_for_updates(Core& core);

// app_release.cpp: the admin's application release lines
Answer app_release_state(Core& core);
Answer app_release_everyone(Core& core);

// games.cpp: game list, selection, folders, scan, removal
Answer game_list(Core& core);
Answer game_select(Core& core, const Game* game);
Answer game_offer(Core& core);
Answer games_state(Core& core);
Answer games_seen(Core& core);
Answer game_remove(Core& core, const Game* game);
Answer game_scan(Core& core);
Answer game_choose_folder(Core& core);
Answer game_use_folder(Core& core, const Game* game, std::string folder);
Answer game_show(Core& core, const Game* game, std::string act);

// settings_copy.cpp: WoW settings copy and undo
Answer settings_copy_state(Core& core, const Game* target);
Answer settings_copy(Core& core, const Game* target, const Game* source, std::string from_account,
                     std::string account, std::vector<veskarn_core::wow_settings::Part> parts);
Answer settings_copy_undo(Core& core, const Game* game);

// install_commands.cpp: the install view and the progress of a running install
Answer install_state(Core& core, bool rescan);
Answer install_refresh(Core& core);
Answer install_progress(Core& core);

// install_run.cpp: install runs, uninstall, creator tools
Answer install_all(Core& core);
Answer install_one(Core& core, std::string addon);
Answer install_resume(Core& core);
Answer install_try_again(Core& core);
Answer install_uninstall(Core& core, std::string addon);
Answer install_use_veskarn(Core& core, std::string addon);
Answer install_creator_tools(Core& core);

// install_screen.cpp: the install screen's selections, icons, pages, folders and sections
Answer install_select_addon(Core& core, std::string addon, bool selected);
Answer install_icons(Core& core);
Answer install_open_page(Core& core, std::string addon);
Answer install_open_folder(Core& core, std::string addon);
Answer sections_open(Core& core);
Answer section_remember(Core& core, std::string section, bool open);

// addon_updaters.cpp: who updates the add-ons, the updater dialog, take-over, the other games
Answer addon_updates_state(Core& core);
Answer addon_updates_choose(Core& core, std::string who);
Answer addon_updates_dismiss(Core& core);
Answer addon_updates_open(Core& core, std::string who);
Answer addon_set(Core& core, std::string addon, std::string who);
Answer addon_takeover_plan(Core& core, std::string addon);
Answer addon_take_over(Core& core, std::string addon);
Answer install_others(Core& core);

// commands_creator_*.cpp: creator mode (captures, saved pack, links, releases, edits)
Answer creator_state(Core& core);
Answer creator_local(Core& core);
Answer creator_link(Core& core, std::string addon, std::string link);
Answer creator_conflict(Core& core, std::string addon, bool keep_link);
Answer creator_save_pack(Core& core, std::uint64_t capture);
Answer creator_publish(Core& core, std::int64_t number);
Answer creator_make_stable(Core& core, std::int64_t release);
Answer creator_interface(Core& core, std::uint64_t capture, std::string addon, bool on);
Answer creator_profile_paste(Core& core, std::uint64_t capture, std::string addon, std::optional<std::string> replacing,
                             std::string name, std::string import,
                             std::optional<veskarn_core::pack::Resolution> resolution);
Answer creator_profile_remove(Core& core, std::uint64_t capture, std::string profile);

}  // namespace veskarn_ui::entry
