// Files that must survive a crash or a power loss: a write either lands
// whole or is reported as failed, and a whole-file replacement leaves the
// old file or the new one under the name, never a mix. Every write, sync
// and rename goes through the system-call seam (riz/common/sys.h), so that
// tests can count the syncs and inject a full disk.
#ifndef RIZ_WDD_DURABLE_FILE_H
#define RIZ_WDD_DURABLE_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "riz/common/unique_fd.h"

namespace riz::wdd {

// Writes all `size` bytes at `offset` of `fd`, going on after short writes.
// False, with *error naming `name`, when a write fails or writes nothing
// (errno is then that of the failure, EIO for a write of nothing).
bool writeAllAt(int fd, uint64_t offset, const void *data, size_t size, const std::string &name,
                std::string *error);

// Replaces <dirFd>/<name> by a file holding exactly `data`: written to
// <name>.tmp, fsync'd, renamed over <name>, and the directory fsync'd.
// Returns the new file, open for writing; an empty UniqueFd, with *error,
// when a step failed (the old file is then untouched and no .tmp is left).
UniqueFd replaceFile(int dirFd, const std::string &name, const void *data, size_t size,
                     std::string *error);

// "<what>: <strerror(errno)>".
std::string withErrno(const std::string &what);

}  // namespace riz::wdd

#endif  // RIZ_WDD_DURABLE_FILE_H
