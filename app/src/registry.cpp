#include "commands.hpp"
#include "groups.hpp"

namespace veskarn_ui {

// Every group of commands, one line each. A command is registered in exactly one group.
void register_all(Table& table) {
    groups::games(table);
}

}  // namespace veskarn_ui
