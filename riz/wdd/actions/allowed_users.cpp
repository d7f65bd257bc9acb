/*
 * Turns a comma-separated list of users and @groups into uids. resolveUserList() cuts the list
 * into names and hands each to addUser() or addGroup(), which append to one shared vector; the
 * first error ends the walk. The look-ups use the C library's static storage, so two resolutions
 * must not run in parallel.
 */
#include "riz/wdd/actions/allowed_users.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace riz::wdd {
namespace {

// A decimal id, or false when `text` is not one.
bool numericId(const std::string &text, uint32_t *id) {
    // Ten digits at most, so strtoull cannot overflow: "4294967295" passes here and is refused
    // below.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    if (n >= UINT32_MAX) return false;  // (uid_t)-1 is nobody's
    *id = static_cast<uint32_t>(n);
    return true;
}

bool addUser(const std::string &name, std::vector<uint32_t> *uids, std::string *error) {
    uint32_t uid = 0;
    // A number is taken as it stands, without a look-up, so the uid need not have an account.
    if (numericId(name, &uid)) {
        uids->push_back(uid);
        return true;
    }
    const passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr) {
        *error = "unknown user '" + name + "'";
        return false;
    }
    uids->push_back(pw->pw_uid);
    return true;
}

bool addGroup(const std::string &name, std::vector<uint32_t> *uids, std::string *error) {
    uint32_t gid = 0;
    const group *gr = numericId(name, &gid) ? getgrgid(gid) : getgrnam(name.c_str());
    // A gid without a group entry is still accepted, since users may have it as their primary
    // group; the walk below finds them.
    if (gr == nullptr && !numericId(name, &gid)) {
        *error = "unknown group '" + name + "'";
        return false;
    }
    if (gr != nullptr) {
        gid = gr->gr_gid;
        // The members' names are copied first: the next look-up reuses the
        // group's storage.
        std::vector<std::string> members;
        for (char **m = gr->gr_mem; m != nullptr && *m != nullptr; ++m)
            members.emplace_back(*m);
        for (const std::string &member : members)
            if (const passwd *pw = getpwnam(member.c_str())) uids->push_back(pw->pw_uid);
    }
    setpwent();
    while (const passwd *pw = getpwent())
        if (pw->pw_gid == gid) uids->push_back(pw->pw_uid);
    endpwent();
    return true;
}

}  // namespace

bool resolveUserList(const std::string &list, std::vector<uint32_t> *uids, std::string *error) {
    std::vector<uint32_t> found;
    size_t at = 0;
    // `<=` lets a trailing comma count as an empty item: in "bob," the second round starts at 4,
    // the list's size, and fails.
    while (!list.empty() && at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        at = comma + 1;
        const bool isGroup = !item.empty() && item[0] == '@';
        const std::string name = isGroup ? item.substr(1) : item;
        if (name.empty()) {
            *error = "an empty name in '" + list + "'";
            return false;
        }
        if (!(isGroup ? addGroup(name, &found, error) : addUser(name, &found, error))) return false;
    }
    // Gate's binary search relies on this order. *uids is set only after every name resolved, so a
    // failed reload leaves the old list alone.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    *uids = std::move(found);
    return true;
}

}  // namespace riz::wdd
