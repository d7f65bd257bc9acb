// BoundSocketFile: a socket this process bound at a path, and which file
// that bind made (device and inode). The path is removed only while it
// still names that very file: after the bind, somebody may have removed it
// and put a file of their own there, which is not ours to delete. The
// library's client sockets and the daemon's two sockets share it.
//
// The path is given to each call, relative to a directory descriptor
// (AT_FDCWD for an absolute path), so that the object holds no string and
// allocates nothing. File calls go through the system-call seam.
#ifndef RIZ_COMMON_BOUND_SOCKET_FILE_H
#define RIZ_COMMON_BOUND_SOCKET_FILE_H

#include <cstdint>
#include <utility>

#include "riz/common/unique_fd.h"

namespace riz {

class BoundSocketFile {
public:
    BoundSocketFile() noexcept = default;
    explicit BoundSocketFile(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    // A socket whose file was recorded earlier, e.g. in a caller's record.
    BoundSocketFile(UniqueFd fd, uint64_t dev, uint64_t ino) noexcept
        : fd_(std::move(fd)), dev_(dev), ino_(ino) {}

    int get() const noexcept { return fd_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
    uint64_t dev() const noexcept { return dev_; }
    uint64_t ino() const noexcept { return ino_; }

    // Takes `fd`, not yet bound; any file recorded before is forgotten.
    void reset(int fd = -1) noexcept {
        fd_.reset(fd);
        dev_ = ino_ = 0;
    }
    // Gives up the descriptor without closing it; the file is forgotten.
    int release() noexcept {
        dev_ = ino_ = 0;
        return fd_.release();
    }
    // Closes the descriptor; the file stays recorded for unlinkIfOurs().
    void close() noexcept { fd_.reset(); }

    // Records the file at `name` (relative to `dirFd`), just made by binding
    // this socket. False, and nothing recorded, when it is no socket file.
    bool recordFile(int dirFd, const char *name) noexcept;

    // Removes `name` (relative to `dirFd`) if it is still the recorded
    // file; true when it did.
    bool unlinkIfOurs(int dirFd, const char *name) const noexcept;

private:
    UniqueFd fd_;
    uint64_t dev_ = 0;
    uint64_t ino_ = 0;  // 0: no file recorded
};

}  // namespace riz

#endif  // RIZ_COMMON_BOUND_SOCKET_FILE_H
