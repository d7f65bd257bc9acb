/*
 * Remembers a socket file's device and inode, so that a later unlink goes ahead only if the name
 * is then found to hold that same socket.
 */
#include "riz/common/bound_socket_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "riz/common/sys.h"

namespace riz {

bool BoundSocketFile::recordFile(int dirFd, const char *name) noexcept {
    // Cleared first, so that after a failed call the inode is 0, which unlinkIfOurs refuses.
    dev_ = ino_ = 0;
    struct stat st {};
    if (sys::ops().fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return ino_ != 0;
}

bool BoundSocketFile::unlinkIfOurs(int dirFd, const char *name) const noexcept {
    struct stat st {};
    if (ino_ == 0 || sys::ops().fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_)
        return false;
    return sys::ops().unlinkat(dirFd, name, 0) == 0;
}

}  // namespace riz
