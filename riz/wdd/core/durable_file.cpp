#include "riz/wdd/core/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "riz/common/sys.h"

namespace riz::wdd {

std::string withErrno(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

bool writeAllAt(int fd, uint64_t offset, const void *data, size_t size, const std::string &name,
                std::string *error) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = sys::retryOnEintr([&] {
            return sys::ops().pwrite(fd, bytes + done, size - done,
                                     static_cast<off_t>(offset + done));
        });
        if (n <= 0) {
            if (n == 0) errno = EIO;
            *error = withErrno("cannot write " + name);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

UniqueFd replaceFile(int dirFd, const std::string &name, const void *data, size_t size,
                     std::string *error) {
    const std::string tmpName = name + ".tmp";
    // A .tmp left by a crash is only ever a half-made replacement.
    unlinkat(dirFd, tmpName.c_str(), 0);
    UniqueFd tmp(
        openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tmp) {
        *error = withErrno("cannot create " + tmpName);
        return UniqueFd();
    }
    bool ok = writeAllAt(tmp.get(), 0, data, size, tmpName, error);
    if (ok && sys::ops().fsync(tmp.get()) != 0) {
        *error = withErrno("cannot sync " + tmpName);
        ok = false;
    }
    if (ok && sys::ops().renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) {
        *error = withErrno("cannot rename " + tmpName + " to " + name);
        ok = false;
    }
    if (!ok) {
        unlinkat(dirFd, tmpName.c_str(), 0);
        return UniqueFd();
    }
    // The rename itself is on disk only once the directory is; should this
    // sync fail, the new file is in place all the same.
    sys::ops().fsync(dirFd);
    return tmp;
}

}  // namespace riz::wdd
