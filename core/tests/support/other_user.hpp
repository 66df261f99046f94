#pragma once

// The steps of a second local user: `nobody`, with no groups, reached through setpriv, which
// only root may do. A test that needs one skips, saying why, when none can act here.

#include <sys/types.h>

#include <string>
#include <vector>

namespace veskarn_test {

// Why no second user can act here (not root, no setpriv, no user `nobody`); empty when one can.
std::string other_user_missing();
// The second user's id.
uid_t other_uid();
// Runs the program (its path, then its arguments) as the second user; its exit status.
int as_other_user(std::vector<std::string> args);

}  // namespace veskarn_test
