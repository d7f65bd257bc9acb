/*
 * Moves the calling process into fresh mount and network namespaces and covers /tmp with a tmpfs.
 * Descriptors opened on the source and build trees before that mount carry them across it, and a
 * tree that got hidden is bind-mounted back through /proc/self/fd. Root first tries a plain
 * unshare; a user namespace serves everyone else, and root too when that fails.
 * programAnyUserCanRun() makes its mounts below /tmp, so it belongs after enterPrivateTmp().
 */
#include "tests/support/isolate.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace riz::test {
namespace {

// Set only when the direct unshare as uid 0 succeeded; root that fell back to a user namespace
// leaves it false.
bool realRoot = false;

// The trees the tests name programs and files in (set by the build).
const char *const kTrees[] = {RIZ_TEST_SOURCE_DIR, RIZ_TEST_BINARY_DIR};

// Where programAnyUserCanRun() puts its mounts: inside the private /tmp.
constexpr const char *kProgramsDir = "/tmp/.riz-test-programs";

bool writeFile(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string failure(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

bool enterUserNamespaceToo(int namespaces, std::string *why) {
    // Read before unshare: the maps need the ids as seen outside, which geteuid() no longer
    // reports in a namespace without maps.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | namespaces) != 0) {
        *why = failure("unshare(CLONE_NEWUSER|CLONE_NEWNS|CLONE_NEWNET)");
        return false;
    }
    // The kernel refuses an unprivileged gid_map write until setgroups is denied. The result is
    // ignored because a failure that matters shows up in the gid_map write.
    writeFile("/proc/self/setgroups", "deny");
    // For uid 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, for a range of one
    // id.
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        *why = failure("writing the user namespace's id maps");
        return false;
    }
    return true;
}

// Creates every missing directory of `path` (mode 0755).
bool makeDirectories(const std::string &path) {
    // For /a/b this makes /a, then /a/b. The search starts at 1 to skip the root slash, and npos
    // makes substr() return the whole path for the last round.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A tree opened before the tmpfs covers /tmp, to be mounted back after.
struct HeldTree {
    std::string path;
    int fd;
    struct stat st;
};

std::vector<HeldTree> holdTrees() {
    std::vector<HeldTree> held;
    for (const char *path : kTrees) {
        HeldTree tree{path, open(path, O_PATH | O_DIRECTORY | O_CLOEXEC), {}};
        if (tree.fd >= 0 && fstat(tree.fd, &tree.st) == 0)
            held.push_back(tree);
        else if (tree.fd >= 0)
            close(tree.fd);
    }
    return held;
}

// Mounts each held tree back at its own path where the tmpfs hid it (a
// tree inside another one comes back with it).
bool mountTreesBack(const std::vector<HeldTree> &held, std::string *why) {
    bool ok = true;
    for (const HeldTree &tree : held) {
        struct stat now {};
        // Checked anew for each tree, so one that came back inside an earlier tree is left alone.
        // Comparing device and inode also catches another directory at the same path.
        const bool hidden = stat(tree.path.c_str(), &now) != 0 || !sameFile(now, tree.st);
        const std::string source = "/proc/self/fd/" + std::to_string(tree.fd);
        if (ok && hidden &&
            (!makeDirectories(tree.path) ||
             mount(source.c_str(), tree.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)) {
            *why = failure("mounting " + tree.path + " back into the private /tmp");
            ok = false;
        }
        // The loop goes on after a failure so that the remaining descriptors are closed; `ok`
        // keeps the first reason in *why.
        close(tree.fd);
    }
    return ok;
}

}  // namespace

bool enterPrivateTmp(std::string *why) {
    const int namespaces = CLONE_NEWNS | CLONE_NEWNET;
    if (geteuid() == 0 && unshare(namespaces) == 0) {
        realRoot = true;
    } else if (!enterUserNamespaceToo(namespaces, why)) {
        return false;
    }
    // Keep our mounts to ourselves, and theirs out of our view.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = failure("making / private");
        return false;
    }
    const std::vector<HeldTree> trees = holdTrees();
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=256m") != 0) {
        *why = failure("mounting a tmpfs on /tmp");
        for (const HeldTree &tree : trees)
            close(tree.fd);
        return false;
    }
    return mountTreesBack(trees, why);
}

bool haveRealRoot() {
    return realRoot;
}

std::string programAnyUserCanRun(const std::string &path) {
    const std::string reachable = kProgramsDir + path.substr(path.rfind('/'));
    struct stat program {};
    struct stat placed {};
    if (stat(path.c_str(), &program) != 0) return path;
    // A second call for the same program reuses its mount. Another program with the same file name
    // cannot take the place and keeps its own path.
    if (stat(reachable.c_str(), &placed) == 0) return sameFile(program, placed) ? reachable : path;
    if (mkdir(kProgramsDir, 0755) == 0) chmod(kProgramsDir, 0755);  // whatever the umask
    // A bind mount of a file needs an existing file as its target.
    const int placeholder = open(reachable.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (placeholder < 0) return path;
    close(placeholder);
    if (mount(path.c_str(), reachable.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        unlink(reachable.c_str());
        return path;
    }
    return reachable;
}

}  // namespace riz::test
