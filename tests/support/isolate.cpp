#include "tests/support/isolate.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace riz::test {
namespace {

bool realRoot = false;

bool writeFile(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string failure(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool enterUserAndMountNamespace(std::string *why) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        *why = failure("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
        return false;
    }
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        *why = failure("writing the user namespace's id maps");
        return false;
    }
    return true;
}

}  // namespace

bool enterPrivateTmp(std::string *why) {
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) {
        realRoot = true;
    } else if (!enterUserAndMountNamespace(why)) {
        return false;
    }
    // Keep our mounts to ourselves, and theirs out of our view.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = failure("making / private");
        return false;
    }
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=256m") != 0) {
        *why = failure("mounting a tmpfs on /tmp");
        return false;
    }
    return true;
}

bool haveRealRoot() {
    return realRoot;
}

}  // namespace riz::test
