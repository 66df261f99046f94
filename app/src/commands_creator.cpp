// Creator mode's commands, all of them for a signed-in admin only.

#include "commands_creator.hpp"
#include "groups.hpp"

namespace veskarn_ui::groups {

void creator(Table& table) {
    creator::state_rows(table);
    creator::link_rows(table);
    creator::release_rows(table);
    creator::edit_rows(table);
}

}  // namespace veskarn_ui::groups
