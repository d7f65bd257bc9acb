// Who may shape the files the daemon trusts. The daemon acts as root on what
// its state directory, its record directory and its configuration file
// hold, so each must be shaped by nobody but root and the daemon's own
// user: never reached through another user's directory, never writable by
// others.
#ifndef RIZ_WDD_OWNED_PATH_H
#define RIZ_WDD_OWNED_PATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "riz/common/unique_fd.h"

namespace riz::wdd {

// "uid N (name)", or "uid N" for a uid without a name.
std::string userName(uid_t uid);

// What a file of `mode` is, for a message: "a regular file", "a socket", ...
const char *fileKind(mode_t mode);

enum class OwnDir {
    Opened,
    CannotOpen,  // *why: "not a directory" or the errno's text (errno kept)
    Refused,     // *why: whose it is, or the mode that lets others write
};

// Opens `path` as a directory of the daemon's own (never through a symbolic
// link at its end): owned by the daemon's effective uid and writable by
// nobody else. The checks are made on the open descriptor.
OwnDir openOwnDirectory(const std::string &path, UniqueFd *fd, std::string *why);

// Why the configuration file open as `fd` (named `path`) could have been
// shaped by a user other than root and the daemon's own, "" when it could
// not: the file, or a directory on its way (as named, and where the file
// really is), owned by another user, or writable by group or others. A
// sticky directory of root's or the daemon's (/tmp) is no way in: there
// only an entry's owner may rename or remove it, and the entries after it
// are checked in their turn. A daemon in a user namespace of its own
// cannot see who owns what its namespace does not map (root's /, as a
// rule): such directories pass, the file itself must show as its own.
std::string othersCouldShape(const std::string &path, int fd);

}  // namespace riz::wdd

#endif  // RIZ_WDD_OWNED_PATH_H
