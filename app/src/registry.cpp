#include "commands.hpp"
#include "groups.hpp"

namespace veskarn_ui {

// Every group of commands, one line each; a command is registered in exactly one group. Groups
// that provide hooks (Table::hooks) come before the groups whose rows use them.
void register_all(Table& table) {
    groups::session(table);
    groups::application(table);
    groups::settings_copy(table);
    groups::app_release(table);
    groups::install(table);
    groups::addon_updaters(table);
    // Groups that read hooks.
    groups::games(table);
    groups::app_settings(table);
    groups::creator(table);
}

}  // namespace veskarn_ui
