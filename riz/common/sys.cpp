/*
 * Holds the table of system calls used through ops(), filled with libc's own at start-up, and
 * turns absolute deadlines into poll() time-outs.
 */
#include "riz/common/sys.h"

#include "riz/common/clock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace riz::sys {
namespace {

// open() is variadic and does not fit the two-argument slot; no mode is passed, so callers must
// not use O_CREAT.
int openFile(const char *path, int flags) {
    return ::open(path, flags);
}

int ioctlPointer(int fd, unsigned long request, void *arg) {
    return ::ioctl(fd, request, arg);
}

long futexCall(uint32_t *word, int op, uint32_t value, const struct timespec *timeout) {
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

constexpr Ops kLibc = {
    ::socket,          ::bind,    ::connect, ::send,       ::recvfrom,   ::poll,      ::close,
    ::unlink,          ::lstat,   openFile,  ::getsockopt, ::setsockopt, ::fstatat,   ::unlinkat,
    ioctlPointer,      ::write,   ::pread,   ::pwrite,     ::fsync,      ::fdatasync, ::renameat,
    ::clock_nanosleep, futexCall,
};

// A copy, so libcOps() still gives the real calls after a swap.
Ops current = kLibc;

}  // namespace

Ops &ops() noexcept {
    return current;
}

const Ops &libcOps() noexcept {
    return kLibc;
}

// With deadline 5000, clock 4990 gives 10.
int remainingMs(int64_t deadlineMs) noexcept {
    int64_t left = deadlineMs - riz::monotonicMs();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace riz::sys
