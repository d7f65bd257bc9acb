#include "riz/wdd/core/durable_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

namespace {

// 16 hex digits nobody can guess.
std::string randomSuffix() {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits ^= static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(now.tv_sec);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

constexpr int kNameTries = 8;

// A new file in `dirFd` that nobody else can have made or can open by a
// name they foresaw: unnamed (O_TMPFILE) where the filesystem has them,
// else created exclusively under a random name, in *named.
UniqueFd createTemporary(int dirFd, const std::string &name, mode_t mode, std::string *named) {
    named->clear();
    UniqueFd fd(openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    for (int i = 0; i < kNameTries; ++i) {
        *named = name + ".tmp." + randomSuffix();
        fd.reset(openat(dirFd, named->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode));
        if (fd || errno != EEXIST) break;
    }
    if (!fd) named->clear();
    return fd;
}

// Gives the unnamed file `fd` a random name in `dirFd`, in *named.
bool nameTemporary(int fd, int dirFd, const std::string &name, std::string *named) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int i = 0; i < kNameTries; ++i) {
        *named = name + ".tmp." + randomSuffix();
        if (linkat(AT_FDCWD, self.c_str(), dirFd, named->c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST) break;
    }
    named->clear();
    return false;
}

}  // namespace

UniqueFd replaceFileWith(int dirFd, const std::string &name, const FileFiller &fill,
                         const Replacement &how, std::string *error) {
    // The temporary has a name nobody can foresee, so that no other user
    // of a shared directory can take it in advance and stop every
    // replacement.
    std::string tmpName;
    const std::string shownNew = how.shownDir + name + ".tmp";
    UniqueFd tmp = createTemporary(dirFd, name, how.mode, &tmpName);
    if (!tmp) {
        *error = withErrno("cannot create " + shownNew);
        return UniqueFd();
    }
    bool ok = true;
    // The mode again after the group: the creation's is cut by the umask.
    if (how.group != static_cast<gid_t>(-1) &&
        (fchown(tmp.get(), static_cast<uid_t>(-1), how.group) != 0 ||
         fchmod(tmp.get(), how.mode) != 0)) {
        *error = withErrno("cannot give " + shownNew + " to group " + std::to_string(how.group));
        ok = false;
    }
    ok = ok && fill(tmp.get(), shownNew, error);
    if (ok && how.durable && sys::ops().fsync(tmp.get()) != 0) {
        *error = withErrno("cannot sync " + shownNew);
        ok = false;
    }
    if (ok && tmpName.empty() && !nameTemporary(tmp.get(), dirFd, name, &tmpName)) {
        *error = withErrno("cannot link " + shownNew + " into its directory");
        ok = false;
    }
    if (ok && sys::ops().renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) {
        *error =
            withErrno("cannot rename " + how.shownDir + tmpName + " to " + how.shownDir + name);
        ok = false;
    }
    if (!ok) {
        if (!tmpName.empty()) unlinkat(dirFd, tmpName.c_str(), 0);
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
