// Files that must survive a crash or a power loss: a write either lands
// whole or is reported as failed, and a whole-file replacement leaves the
// old file or the new one under the name, never a mix. Every write, sync
// and rename goes through the system-call seam (riz/common/sys.h), so that
// tests can count the syncs and inject a full disk.
#ifndef RIZ_WDD_DURABLE_FILE_H
#define RIZ_WDD_DURABLE_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "riz/common/unique_fd.h"

namespace riz::wdd {

// Writes all `size` bytes at `offset` of `fd`, going on after short writes.
// False, with *error naming `name`, when a write fails or writes nothing
// (errno is then that of the failure, EIO for a write of nothing).
bool writeAllAt(int fd, uint64_t offset, const void *data, size_t size, const std::string &name,
                std::string *error);

// Replaces <dirFd>/<name> by a file holding exactly `data`: written to a
// temporary file nobody can foresee or take in advance (unnamed, O_TMPFILE,
// until it is whole, then linked as <name>.tmp.<16 random hex digits>; a
// name of that form created exclusively where the filesystem has no unnamed
// files), fsync'd, renamed over <name>, and the directory fsync'd.
// Returns the new file, open for reading and writing; an empty UniqueFd,
// with *error, when a step failed (the old file is then untouched and no
// temporary is left).
UniqueFd replaceFile(int dirFd, const std::string &name, const void *data, size_t size,
                     std::string *error);

// How a replacement is made besides its content.
struct Replacement {
    mode_t mode = 0600;
    // Synced before the rename, and the directory after it. A file that is
    // only ever a view (the metrics) skips both: an old view after a crash
    // does no harm, a sync every interval would cost the disk.
    bool durable = true;
    // What the messages put before the file's names (its directory as the
    // caller knows it, with a slash), "" for the bare names.
    std::string shownDir;
    // The group the file is given (its owner's group when -1).
    gid_t group = static_cast<gid_t>(-1);
};

// Writes the whole content of a new file `fd` (`tmpName` as the messages
// show it); false, with *error, when it cannot.
using FileFiller = std::function<bool(int fd, const std::string &tmpName, std::string *error)>;

// replaceFile() for content that `fill` writes in place.
UniqueFd replaceFileWith(int dirFd, const std::string &name, const FileFiller &fill,
                         const Replacement &how, std::string *error);

// replaceFile() of the file at `path` (a directory of its own opened for it).
bool replaceFileAt(const std::string &path, const std::string &data, const Replacement &how,
                   std::string *error);

}  // namespace riz::wdd

#endif  // RIZ_WDD_DURABLE_FILE_H
