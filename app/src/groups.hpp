#pragma once

// The registration function of each group of commands (one source file each).

namespace veskarn_ui {
class Table;
}

namespace veskarn_ui::groups {

void games(Table& table);            // game list, selection, folders, scan, removal
void session(Table& table);          // sign-in, sign-out, session state
void application(Table& table);      // app information, links, window, close policy, update state
void app_settings(Table& table);     // beta and automatic-update switches, restart into an update
void settings_copy(Table& table);    // WoW settings copy and undo
void app_release(Table& table);      // the admin's application release lines
void creator(Table& table);
void install(Table& table);           // install view, refresh, progress and the install screen's commands          // creator mode: captures, saved pack, links, releases, edits
void addon_updaters(Table& table);    // who updates the add-ons, the updater dialog, take-over

}  // namespace veskarn_ui::groups
