// The state directory (the registrations, the events, the lock, the
// control socket): made or checked at start, the daemon's own and writable
// by nobody else, opened once and used through its descriptor; and the
// lock that lets one daemon use it.
#ifndef RIZ_WDD_STATE_DIR_H
#define RIZ_WDD_STATE_DIR_H

#include <string>

#include "riz/common/unique_fd.h"

namespace riz::wdd {

class StateDir {
public:
    // `path` as given (--state-dir); trailing slashes are dropped.
    explicit StateDir(std::string path);

    // Makes the directory (its missing parents as mkdir -p would) or
    // checks the one there, and opens it; false, logged, stops the start.
    bool prepare();
    // Takes the lock (flock, released by the kernel when the holder dies)
    // before anything is read or written, and writes the pid into it;
    // false, logged, when another daemon holds it.
    bool lock();

    const std::string &path() const noexcept { return path_; }
    const UniqueFd &fd() const noexcept { return fd_; }

private:
    std::string path_;
    UniqueFd fd_;
    UniqueFd lockFd_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_STATE_DIR_H
