#pragma once

// The steps of a second local user: `nobody`, with no groups, reached through setpriv, which
// only root may do. A test that needs one skips, saying why, when none can act here.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_test {

// Why no second user can act here (not root, no setpriv, no user `nobody`); empty when one can.
std::string other_user_missing();
// The second user's id, and the id of the one group it acts in (`nogroup`): a folder of that
// group is open to it by the group's bits.
uid_t other_uid();
gid_t other_gid();
// Runs the program (its path, then its arguments) as the second user; its exit status.
int as_other_user(std::vector<std::string> args);

// The entries below the folder (never through a link) that the second user owns.
std::vector<std::filesystem::path> owned_by_other_user(const std::filesystem::path& folder);
// The entries below the folder that this process's user owns and that lie in a folder the second
// user owns: this user's things handed over to the other.
std::vector<std::filesystem::path> mine_in_other_users_folders(const std::filesystem::path& folder);

// What the second user plants in a work folder it may write in, in this program's own shapes,
// made as that user: this user's backups renamed away (with `rename_backups`), its own backups
// with a slot holding its own folder of the add-on's name, staging/9, and a journal saying that
// the add-on went aside into that slot and came in from staging/9/<addon>. Recovery of it would
// put the other user's folder in AddOns and the user's in the other user's backups. Copies for
// the other user to read are made in `scratch`. Answers the journal; a failed step is a test
// failure.
std::string plant_swap_as_other_user(const std::filesystem::path& scratch, const std::filesystem::path& work,
                                     std::string_view addon, bool rename_backups);

}  // namespace veskarn_test
