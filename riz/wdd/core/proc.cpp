/*
 * Answers questions about processes by reading /proc as text and by holding pidfds. A pid alone
 * may pass to another process between two reads, so the look-ups that must not mix two processes
 * up read by pid while a pidfd is held and ask that pidfd for an exit afterwards. A process that
 * is gone or cannot be read is an ordinary outcome, told through the return value and never
 * logged. The only state kept between calls is the identity of the daemon's own user namespace.
 */
#include "riz/wdd/core/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "riz/common/sys.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/core/share.h"

namespace riz::wdd {
namespace {

// Reads a small /proc file whole; returns its length or -1.
ssize_t readProcFile(pid_t pid, const char *name, char *buf, size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    size_t got = 0;
    // One byte stays free for the terminator, so a file that does not fit is cut at size - 1 bytes
    // and still counts as read.
    while (got + 1 < size) {
        ssize_t n = sys::retryOnEintr([&] { return read(fd.get(), buf + got, size - 1 - got); });
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    return static_cast<ssize_t>(got);
}

// Every process id in /proc.
std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return pids;
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // The whole name must be a number: "self" parses as 0 and is skipped, "1234" is taken.
        if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    return pids;
}

// Empty when the link cannot be read. readlink() writes no terminator, so the length comes from
// its result.
std::string readLink(const std::string &path) {
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The kernel nests user namespaces at most 32 deep.
constexpr int kMaxNamespaceDepth = 33;

bool sameFile(const struct stat &a, const struct stat &b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The daemon's own user namespace, looked at once: it never changes.
const struct stat *ownNamespace() {
    static struct stat own {};
    // Runs on the first call only; a failure then is kept too, and namespaceOwner() finds no owner
    // from there on.
    static const bool known = stat("/proc/self/ns/user", &own) == 0;
    return known ? &own : nullptr;
}

}  // namespace

bool readStartTime(pid_t pid, uint64_t *startTime) {
    char buf[1024];
    if (pid <= 0 || readProcFile(pid, "stat", buf, sizeof buf) <= 0) return false;
    // The command name may hold blanks and parentheses: the fields after it
    // start behind the last ')'. State is field 3, start time field 22.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    ++p;
    // Each of the 19 rounds skips one field: from " S 1 ..." the first passes the state, the last
    // field 21. That leaves p on the blank before field 22, which strtoull() skips itself.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ')
            ++p;
        while (*p != ' ' && *p != '\0')
            ++p;
        if (*p == '\0') return false;
    }
    char *end = nullptr;
    // strtoull() reports an overflow only through errno, which must be clear beforehand.
    errno = 0;
    unsigned long long value = std::strtoull(p, &end, 10);
    if (errno != 0 || end == p) return false;
    *startTime = value;
    return true;
}

namespace {

// The four ids of a "Uid:" or "Gid:" line of /proc/PID/status.
bool parseIds(const char *status, const char *key, ProcessUids *ids) {
    // The callers' keys begin with a newline, so they match only at the start of a line.
    const char *line = std::strstr(status, key);
    if (line == nullptr) return false;
    unsigned long r, e, s, fs;
    if (std::sscanf(line + std::strlen(key), "%lu %lu %lu %lu", &r, &e, &s, &fs) != 4) return false;
    ids->real = static_cast<uint32_t>(r);
    ids->effective = static_cast<uint32_t>(e);
    ids->saved = static_cast<uint32_t>(s);
    ids->filesystem = static_cast<uint32_t>(fs);
    return true;
}

}  // namespace

bool readProcessUids(pid_t pid, ProcessUids *uids) {
    char buf[4096];
    if (pid <= 0 || readProcFile(pid, "status", buf, sizeof buf) <= 0) return false;
    return parseIds(buf, "\nUid:", uids);
}

// Uids and gids come from one read of the status file. After a false return *creds may be partly
// filled.
bool readProcessCreds(pid_t pid, ProcessCreds *creds) {
    char buf[4096];
    if (pid <= 0 || readProcFile(pid, "status", buf, sizeof buf) <= 0) return false;
    if (!parseIds(buf, "\nUid:", &creds->uids) || !parseIds(buf, "\nGid:", &creds->gids))
        return false;
    char path[32];
    // A file inside the directory is looked at, because /proc/PID itself shows the effective ids
    // even when the process is not dumpable.
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    struct stat st {};
    if (stat(path, &st) != 0) return false;
    creds->dumpable = st.st_uid == creds->uids.effective && st.st_gid == creds->gids.effective;
    return true;
}

bool readUids(pid_t pid, uint32_t *realUid, uint32_t *effectiveUid) {
    ProcessUids uids;
    if (!readProcessUids(pid, &uids)) return false;
    *realUid = uids.real;
    *effectiveUid = uids.effective;
    return true;
}

uint32_t namespaceOwner(int pidfd, pid_t pid) {
    const struct stat *own = ownNamespace();
    if (own == nullptr || pidfd < 0 || pid <= 0) return kNoNamespaceOwner;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
    UniqueFd ns(open(path, O_RDONLY | O_CLOEXEC));
    // Live after the open: the namespace is the pidfd's process's own.
    if (!ns || hasExited(pidfd)) return kNoNamespaceOwner;
    // Climbs until the parent is the daemon's namespace. With the daemon in A, B made in A and the
    // process in C below B: the first round finds B above C and moves up, the second finds A above
    // B and returns the owner of B.
    for (int depth = 0; depth < kMaxNamespaceDepth; ++depth) {
        struct stat st {};
        // In the first round this means that the process shares the daemon's namespace.
        if (fstat(ns.get(), &st) != 0 || sameFile(st, *own)) return kNoNamespaceOwner;
        UniqueFd parent(ioctl(ns.get(), NS_GET_PARENT));
        if (!parent) return kNoNamespaceOwner;  // not below the daemon's namespace
        struct stat up {};
        if (fstat(parent.get(), &up) == 0 && sameFile(up, *own)) {
            uid_t owner = 0;
            // The kernel gives this uid as the daemon's own namespace maps it.
            if (ioctl(ns.get(), NS_GET_OWNER_UID, &owner) != 0) return kNoNamespaceOwner;
            return owner;
        }
        // The move closes the child's descriptor, so the climb holds at most two.
        ns = std::move(parent);
    }
    return kNoNamespaceOwner;
}

bool readFileSystemUid(pid_t pid, uint32_t *fsUid) {
    ProcessUids uids;
    if (!readProcessUids(pid, &uids)) return false;
    *fsUid = uids.filesystem;
    return true;
}

int openPidfd(pid_t pid) {
    // pidfds are close-on-exec from birth.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// With no siginfo given, the kernel fills it in as for kill(). Returns -1 with errno on failure.
int sendSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool hasExited(int pidfd) {
    if (pidfd < 0) return false;
    pollfd pfd{pidfd, POLLIN, 0};
    // A pidfd turns readable once its process ends, even before it is reaped. The zero timeout
    // keeps the call from blocking, and a failing poll counts as not exited.
    return sys::retryOnEintr([&] { return poll(&pfd, 1, 0); }) > 0;
}

bool openProcess(pid_t pid, ProcessInfo *info) {
    if (pid <= 0) return false;
    UniqueFd pidfd(openPidfd(pid));
    if (!pidfd) return false;
    ProcessInfo got;
    got.pid = pid;
    ProcessCreds creds;
    // The exit check has to stay last: a pidfd still live here proves that the pid was not reused
    // during the reads before it.
    if (!readStartTime(pid, &got.startTime) || !readProcessCreds(pid, &creds) ||
        hasExited(pidfd.get()))
        return false;
    got.realUid = creds.uids.real;
    got.effectiveUid = creds.uids.effective;
    got.realGid = creds.gids.real;
    // Released only once nothing can fail any more; the earlier returns close it. *info is then
    // overwritten whole, without closing a pidfd it held.
    got.pidfd = pidfd.release();
    *info = got;
    return true;
}

std::vector<pid_t> socketHolders(const std::vector<uint64_t> &inodes) {
    std::vector<pid_t> holders;
    if (inodes.empty()) return holders;
    const std::set<uint64_t> wanted(inodes.begin(), inodes.end());
    for (pid_t pid : allProcesses()) {
        const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        DIR *dir = opendir(fdDir.c_str());
        // The process ended since the listing, or its descriptors are not open to the caller.
        if (dir == nullptr) continue;
        while (const dirent *e = readdir(dir)) {
            const std::string link = readLink(fdDir + "/" + e->d_name);
            // The number starts after the 8 characters of "socket:[": for "socket:[4711]"
            // strtoull() reads 4711 and stops at the bracket.
            if (link.rfind("socket:[", 0) == 0 &&
                wanted.count(std::strtoull(link.c_str() + 8, nullptr, 10)) != 0) {
                holders.push_back(pid);
                // One match is enough, so a process holding several of the sockets is listed once.
                break;
            }
        }
        closedir(dir);
    }
    return holders;
}

std::vector<pid_t> processesOfEveryNetNamespace() {
    std::vector<pid_t> firsts;
    std::set<std::string> seen;
    for (pid_t pid : allProcesses()) {
        const std::string ns = readLink("/proc/" + std::to_string(pid) + "/ns/net");
        // The link's text names the namespace, so equal texts mean the same one, and the first
        // process listed stands for it.
        if (!ns.empty() && seen.insert(ns).second) firsts.push_back(pid);
    }
    return firsts;
}

std::string commandName(pid_t pid) {
    char buf[64];
    if (readProcFile(pid, "comm", buf, sizeof buf) <= 0) return std::string();
    std::string name(buf);
    // The kernel ends the name with a newline, which is no part of it.
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

}  // namespace riz::wdd
