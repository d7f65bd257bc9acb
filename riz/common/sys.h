// The system-call seam. Library and daemon code reach the kernel through sys::ops(),
// a table of plain function pointers that starts out pointing at libc. A
// test linked against the static library swaps single entries to inject
// EINTR, EAGAIN or any other failure at an exact call; nothing in the
// shipped .so ever changes the table, and it is not exported.
//
// retryOnEintr() is the one place that repeats an interrupted call. close()
// never goes through it (see unique_fd.h).
#ifndef RIZ_COMMON_SYS_H
#define RIZ_COMMON_SYS_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace riz::sys {

struct Ops {
    int (*socket)(int domain, int type, int protocol);
    int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
    int (*connect)(int fd, const struct sockaddr *addr, socklen_t len);
    ssize_t (*send)(int fd, const void *buf, size_t len, int flags);
    ssize_t (*recvfrom)(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                        socklen_t *fromLen);
    int (*poll)(struct pollfd *fds, nfds_t n, int timeoutMs);
    int (*close)(int fd);
    int (*unlink)(const char *path);
    int (*lstat)(const char *path, struct stat *st);
    int (*open)(const char *path, int flags);
    int (*getsockopt)(int fd, int level, int name, void *value, socklen_t *len);
    int (*setsockopt)(int fd, int level, int name, const void *value, socklen_t len);
    int (*fstatat)(int dirFd, const char *path, struct stat *st, int flags);
    int (*unlinkat)(int dirFd, const char *path, int flags);
    // The watchdog device of the daemon is driven through these two.
    int (*ioctl)(int fd, unsigned long request, void *arg);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    // Files that must survive a crash (the daemon's state file).
    ssize_t (*pread)(int fd, void *buf, size_t len, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buf, size_t len, off_t offset);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*renameat)(int oldDir, const char *oldPath, int newDir, const char *newPath);
    // The library's pauses between tries to send into a full queue.
    int (*clockNanosleep)(clockid_t clock, int flags, const struct timespec *until,
                          struct timespec *left);
    // The line of the library's threads that wait for room: FUTEX_WAIT (a
    // relative time-out) and FUTEX_WAKE, as the raw system call returns them.
    long (*futex)(uint32_t *word, int op, uint32_t value, const struct timespec *timeout);
};

// The table in use. Tests may assign entries; restore them afterwards.
Ops &ops() noexcept;

// The table of the real libc calls.
const Ops &libcOps() noexcept;

// Calls `call` until it stops failing with EINTR; returns its last result.
template <typename Call>
auto retryOnEintr(Call call) noexcept -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// What is left of `deadlineMs` as a poll() time-out: never negative,
// rounded so that a wait never ends before the deadline.
int remainingMs(int64_t deadlineMs) noexcept;

}  // namespace riz::sys

#endif  // RIZ_COMMON_SYS_H
