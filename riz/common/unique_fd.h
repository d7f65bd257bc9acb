// UniqueFd: the one owner of a file descriptor. Move-only; closes on
// destruction. close() is never retried: on Linux the descriptor is gone
// even when close reports EINTR, and a retry could close a number that
// another thread has just been given.
#ifndef RIZ_COMMON_UNIQUE_FD_H
#define RIZ_COMMON_UNIQUE_FD_H

#include <utility>

#include "riz/common/sys.h"

namespace riz {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept {
        int old = std::exchange(fd_, fd);
        if (old >= 0) sys::ops().close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace riz

#endif  // RIZ_COMMON_UNIQUE_FD_H
