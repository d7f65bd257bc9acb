// The state directory and its lock.
//
// Every check refuses rather than repairs what someone else may have
// prepared: a state directory owned by another user could hand the
// daemon's records, or its control socket, to that user.
#include "riz/wdd/persist/state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "riz/wdd/core/control_protocol.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/owned_path.h"

namespace riz::wdd {

namespace {

constexpr char kLockName[] = "lock";

// The default state directory is root's: a user who did not pick one is
// told how to.
const char *stateDirHint(const std::string &dir) {
    return geteuid() != 0 && dir == kDefaultStateDir
               ? " (not running as root: give wdd a directory of its own with --state-dir=DIR)"
               : "";
}

}  // namespace

StateDir::StateDir(std::string path) : path_(std::move(path)) {
    while (path_.size() > 1 && path_.back() == '/')
        path_.pop_back();
}

// The state directory holds the registrations, the lock and the control
// socket, so it must be ours and writable by nobody else: whoever could
// write there could feed a restart false records or squat the control
// socket. It is opened once (O_NOFOLLOW) and used through that descriptor.
bool StateDir::prepare() {
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0) {
        // Missing parents are made as mkdir -p would; the directory itself
        // is the daemon's alone.
        for (size_t slash = path_.find('/', 1); slash != std::string::npos;
             slash = path_.find('/', slash + 1))
            mkdir(path_.substr(0, slash).c_str(), 0755);
        if (mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
            logLine("cannot create state directory %s: %s%s", path_.c_str(), errnoText().c_str(),
                    stateDirHint(path_));
            return false;
        }
    }
    std::string why;
    switch (openOwnDirectory(path_, &fd_, &why)) {
    case OwnDir::Opened:
        return true;
    case OwnDir::CannotOpen:
        logLine("cannot open state directory %s: %s%s", path_.c_str(), why.c_str(),
                stateDirHint(path_));
        return false;
    case OwnDir::Refused:
        break;
    }
    logLine("refusing state directory %s: %s%s", path_.c_str(), why.c_str(), stateDirHint(path_));
    return false;
}

// One daemon per state directory. The lock comes first, before anything
// is read or written: the socket check below cannot stand in for it (a
// running daemon's socket file may have been removed), and two daemons
// appending to one state file would corrupt it. flock is released by the
// kernel when the holder dies, so a crash leaves no stale lock.
bool StateDir::lock() {
    lockFd_.reset(openat(fd_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // A read-only directory is still locked: through the lock file when it
    // is there (a daemon with a writable view uses it too), else through
    // the directory itself.
    const bool readOnly = !lockFd_ && errno == EROFS;
    if (readOnly) {
        lockFd_.reset(openat(fd_.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!lockFd_) lockFd_.reset(openat(fd_.get(), ".", O_RDONLY | O_CLOEXEC));
    }
    if (!lockFd_) {
        logLine("cannot open lock file %s/%s: %s", path_.c_str(), kLockName, errnoText().c_str());
        return false;
    }
    if (flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            logLine("cannot lock %s/%s: %s", path_.c_str(), kLockName, errnoText().c_str());
            return false;
        }
        char text[32] = {};
        ssize_t n = pread(lockFd_.get(), text, sizeof text - 1, 0);
        const int other = n > 0 ? std::atoi(text) : 0;
        if (other > 0)
            logLine("another wdd is already running (pid %d) with state directory %s", other,
                    path_.c_str());
        else
            logLine("another wdd is already running with state directory %s", path_.c_str());
        return false;
    }
    if (readOnly) return true;
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lockFd_.get(), 0) != 0 ||
        pwrite(lockFd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        logLine("warning: cannot write the pid into %s/%s: %s", path_.c_str(), kLockName,
                errnoText().c_str());
    return true;
}

}  // namespace riz::wdd
