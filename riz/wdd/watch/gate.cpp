/*
 * Answers, on behalf of a principal, whether a signal, a stack capture or a host-wide step may go
 * ahead, and works out which uid pays for a process's shares. Gate::signal() and
 * Gate::mayCapture() read the target's credentials through its pid, then check that the pidfd is
 * still live, and only then apply the pure rules uidMaySignal() and mayTrace(). namespaceOwner()
 * supplies the owner that chargedUid() turns into the charged uid.
 */
#include "riz/wdd/watch/gate.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "riz/common/unique_fd.h"

namespace riz::wdd {
namespace {

// The kernel nests user namespaces at most 32 deep.
constexpr int kMaxNamespaceDepth = 33;

// Device and inode together identify a namespace; an inode number alone is unique only within its
// device.
bool sameFile(const struct stat &a, const struct stat &b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The daemon's own user namespace, looked at once: it never changes.
const struct stat *ownNamespace() {
    // The stat runs once, on the first call; if it fails, later calls return null too and
    // namespaceOwner() reports no owner.
    static struct stat own {};
    static const bool known = stat("/proc/self/ns/user", &own) == 0;
    return known ? &own : nullptr;
}

}  // namespace

const char *roleName(Principal::Role role) noexcept {
    switch (role) {
    case Principal::Role::Registrant:
        return "registrant";
    case Principal::Role::Requester:
        return "requester";
    case Principal::Role::Host:
        return "host";
    }
    return "host";
}

uint32_t namespaceOwner(int pidfd, pid_t pid) {
    const struct stat *own = ownNamespace();
    if (own == nullptr || pidfd < 0 || pid <= 0) return kNoNamespaceOwner;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
    UniqueFd ns(open(path, O_RDONLY | O_CLOEXEC));
    // Live after the open: the namespace is the pidfd's process's own.
    if (!ns || hasExited(pidfd)) return kNoNamespaceOwner;
    // Climbs one parent per round until the parent is the daemon's namespace. With B inside A and
    // A directly below the daemon, the first round moves from B to A and the second returns A's
    // owner, so nesting deeper does not change who is charged.
    for (int depth = 0; depth < kMaxNamespaceDepth; ++depth) {
        struct stat st {};
        if (fstat(ns.get(), &st) != 0 || sameFile(st, *own)) return kNoNamespaceOwner;
        UniqueFd parent(ioctl(ns.get(), NS_GET_PARENT));
        if (!parent) return kNoNamespaceOwner;  // not below the daemon's namespace
        struct stat up {};
        if (fstat(parent.get(), &up) == 0 && sameFile(up, *own)) {
            uid_t owner = 0;
            if (ioctl(ns.get(), NS_GET_OWNER_UID, &owner) != 0) return kNoNamespaceOwner;
            return owner;
        }
        ns = std::move(parent);
    }
    return kNoNamespaceOwner;
}

uint32_t chargedUid(uint32_t uid, uint32_t owner) noexcept {
    // Root is settled before the owner is looked at. Otherwise uid 100005 in a namespace owned by
    // 1000 is charged to 1000, and uid 1001 with no owner to 1001.
    if (uid == 0) return 0;
    return owner == kNoNamespaceOwner ? uid : owner;
}

bool uidMaySignal(uint32_t senderUid, const ProcessUids &target) noexcept {
    return senderUid == 0 || senderUid == target.real || senderUid == target.saved;
}

bool mayTrace(uint32_t uid, uint32_t gid, const ProcessCreds &target) noexcept {
    if (uid == 0) return true;
    const ProcessUids &u = target.uids;
    const ProcessUids &g = target.gids;
    // One differing id is enough to refuse: a set-user-ID program run by 1000 with effective uid 0
    // fails here, though uidMaySignal() accepts it by its real uid.
    return target.dumpable && u.real == uid && u.effective == uid && u.saved == uid &&
           g.real == gid && g.effective == gid && g.saved == gid;
}

bool Gate::mayActHostWide(const Principal &p) const noexcept {
    if (p.role == Principal::Role::Host || p.uid == 0) return true;
    // The binary search needs hostWide_ in ascending order; unsorted, it could miss an allowed
    // uid.
    return std::binary_search(hostWide_.begin(), hostWide_.end(), p.uid);
}

SignalOutcome Gate::signal(const Principal &p, int pidfd, pid_t pid, int sig) const {
    if (pidfd < 0) return SignalOutcome::Gone;
    if (p.role != Principal::Role::Host && p.uid != 0) {
        ProcessUids uids;
        const bool read = readProcessUids(pid, &uids);
        // Live after the read: the pid was still the pidfd's process, so
        // what was read is its own.
        if (hasExited(pidfd) || !read) return SignalOutcome::Gone;
        if (!uidMaySignal(p.uid, uids)) return SignalOutcome::Refused;
    }
    if (sendSignal(pidfd, sig) == 0) return SignalOutcome::Sent;
    // errno must still be the one sendSignal() left, so nothing may come between. ESRCH means that
    // the process exited after the check above.
    return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Failed;
}

Gate::Verdict Gate::mayCapture(const Principal &p, int pidfd, pid_t pid) const {
    if (pidfd < 0 || pid <= 0) return Verdict::Gone;
    ProcessCreds creds;
    const bool read = readProcessCreds(pid, &creds);
    if (hasExited(pidfd) || !read) return Verdict::Gone;
    if (p.role == Principal::Role::Host) return Verdict::Allowed;
    return mayTrace(p.uid, p.gid, creds) ? Verdict::Allowed : Verdict::Refused;
}

}  // namespace riz::wdd
