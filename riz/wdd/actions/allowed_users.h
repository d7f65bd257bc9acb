// Lists of users and groups given on the command line, such as
// --host-actions-allow=alice,1001,@operators,@27: resolved once, at start
// (or at a reload), into the uids they name, so that the loop never asks
// the user database (which may be remote and slow) anything.
#ifndef RIZ_WDD_ALLOWED_USERS_H
#define RIZ_WDD_ALLOWED_USERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace riz::wdd {

// Resolves a comma-separated list: USER (a name or a numeric uid) or
// @GROUP (a name or a numeric gid; it stands for the users whose primary
// group it is and the users listed as its members). Fills *uids sorted and
// without repeats; "" (an empty list) names nobody. False with *error for
// an unknown name or an empty item.
bool resolveUserList(const std::string &list, std::vector<uint32_t> *uids, std::string *error);

}  // namespace riz::wdd

#endif  // RIZ_WDD_ALLOWED_USERS_H
