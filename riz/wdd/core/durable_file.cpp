#include "riz/wdd/core/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "riz/common/sys.h"
#include "riz/wdd/core/log.h"

namespace riz::wdd {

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

UniqueFd replaceFileWith(int dirFd, const std::string &name, const FileFiller &fill,
                         const Replacement &how, std::string *error) {
    const std::string tmpName = name + ".tmp";
    // A .tmp left by a crash is only ever a half-made replacement.
    unlinkat(dirFd, tmpName.c_str(), 0);
    const std::string shownTmp = how.shownDir + tmpName;
    UniqueFd tmp(openat(dirFd, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        how.mode));
    if (!tmp) {
        *error = withErrno("cannot create " + shownTmp);
        return UniqueFd();
    }
    bool ok = fill(tmp.get(), shownTmp, error);
    if (ok && how.durable && sys::ops().fsync(tmp.get()) != 0) {
        *error = withErrno("cannot sync " + shownTmp);
        ok = false;
    }
    if (ok && sys::ops().renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) {
        *error = withErrno("cannot rename " + shownTmp + " to " + how.shownDir + name);
        ok = false;
    }
    if (!ok) {
        unlinkat(dirFd, tmpName.c_str(), 0);
        return UniqueFd();
    }
    // The rename itself is on disk only once the directory is; should this
    // sync fail, the new file is in place all the same.
    if (how.durable) sys::ops().fsync(dirFd);
    return tmp;
}

UniqueFd replaceFile(int dirFd, const std::string &name, const void *data, size_t size,
                     std::string *error) {
    return replaceFileWith(
        dirFd, name,
        [&](int fd, const std::string &tmpName, std::string *why) {
            return writeAllAt(fd, 0, data, size, tmpName, why);
        },
        Replacement{}, error);
}

bool replaceFileAt(const std::string &path, const std::string &data, const Replacement &how,
                   std::string *error) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        *error = withErrno("cannot open the directory " + dir);
        return false;
    }
    Replacement shown = how;
    shown.shownDir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return static_cast<bool>(replaceFileWith(
        dirFd.get(), name,
        [&](int fd, const std::string &tmpName, std::string *why) {
            return writeAllAt(fd, 0, data.data(), data.size(), tmpName, why);
        },
        shown, error));
}

}  // namespace riz::wdd
