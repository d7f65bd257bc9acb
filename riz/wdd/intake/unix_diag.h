// What the kernel's socket diagnostics (NETLINK_SOCK_DIAG) tell about the
// Unix-domain datagram sockets of a network namespace: for each bound one,
// its path, the inode of its socket file and whether it holds unread data.
//
// The daemon asks this of receivers of its acknowledgements: an
// acknowledgement that its receiver leaves unread stays charged to the
// daemon socket's send buffer, so receivers that never read could fill it
// and stop every answer (see deaf_guard.h).
//
// The diagnostics only see the sockets of the namespace that the netlink
// socket lives in, while a client of another network namespace still
// reaches the daemon socket by its path. So there is one netlink socket per
// namespace, found through /proc/PID/ns/net of a process that sent the
// daemon a request; entering another namespace needs rights over it, so an
// unprivileged daemon sees its own namespace only, and one in a user
// namespace those its user namespace owns. Namespaces that cannot be
// entered are skipped and counted.
#ifndef RIZ_WDD_UNIX_DIAG_H
#define RIZ_WDD_UNIX_DIAG_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "riz/common/unique_fd.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/intake/deaf_guard.h"

namespace riz::wdd {

struct BoundSocket {
    const char *path;  // not NUL-terminated
    size_t pathLen;
    uint64_t inode;    // the socket's own inode (as in /proc/PID/fd: "socket:[INODE]")
    dev_t fileDev;     // the device and inode of its socket file, the latter
    uint32_t fileIno;  // as far as 32 bits hold it
    bool hasUnread;
};

// One netlink diagnostics socket, in the network namespace it was opened in.
class UnixDiag {
public:
    // Opens it in the calling thread's network namespace.
    bool open();
    bool isOpen() const noexcept { return static_cast<bool>(fd_); }
    // Calls visit(const BoundSocket &) for every bound datagram socket of
    // the namespace. False when the kernel's answer could not be had whole.
    template <typename Visit>
    bool dump(Visit &&visit) {
        return dumpTo([](const BoundSocket &s, void *v) { (*static_cast<Visit *>(v))(s); }, &visit);
    }

private:
    bool dumpTo(void (*visit)(const BoundSocket &, void *), void *context);

    UniqueFd fd_;
    uint32_t seq_ = 0;
};

// Opens `diag` in the network namespace `targetNs` (a namespace
// descriptor; needs rights over it), from a short-lived thread, so that
// the caller's own namespace never changes. False when it cannot be
// entered.
bool openDiagIn(int targetNs, UnixDiag *diag);

// Calls visit() for every bound socket of every network namespace that
// /proc shows (only the own one without root; one that cannot be entered
// is skipped). False when the own namespace could not be looked at whole:
// then that no socket was seen bound to a file means nothing.
bool forEveryBoundSocket(const std::function<void(const BoundSocket &)> &visit);

// The inodes of the sockets bound to the socket file `file` (as stat()
// described it), looked for as above.
std::vector<uint64_t> socketsBoundTo(const struct stat &file);

// Answers the deaf guard's questions from the kernel: the daemon socket's
// unread bytes (SIOCOUTQ) and the receivers' queues (the diagnostics of
// their network namespaces).
class KernelReceivers : public ReceiverProbe {
public:
    // Counts in counters.namespacesUnseen the namespaces it cannot look at.
    explicit KernelReceivers(Counters &counters) : counters_(counters) {}
    // `socketFd` is the daemon socket. Opens the diagnostics of the own
    // namespace; false (with errno) when the kernel offers none.
    bool open(int socketFd);
    size_t queuedBytes() override;
    void look(std::vector<ReceiverQuery> &queries) override;

private:
    struct Namespace {
        uint64_t id = 0;
        UnixDiag diag;
        uint64_t lastUse = 0;
    };
    // The network namespace of `pid`; 0 when it cannot be told (then the
    // daemon's own is looked at).
    static uint64_t namespaceOf(int32_t pid);
    // The diagnostics of namespace `ns`, in which `pid` lives; nullptr when
    // it cannot be looked at.
    UnixDiag *diagFor(uint64_t ns, int32_t pid);
    enum class Entry { Opened, Refused, Gone };
    Entry enter(uint64_t ns, int32_t pid, UnixDiag *diag);
    // Keeps `diag` (closed for one that cannot be looked at) for `ns`,
    // making room by forgetting the least recently used.
    UnixDiag *remember(uint64_t ns, UnixDiag diag);

    Counters &counters_;

    int socketFd_ = -1;
    // Kept from one look to the next, so that looks allocate nothing once
    // warmed up.
    std::vector<uint32_t> fileIno_;
    std::vector<size_t> order_;
    uint64_t ownNs_ = 0;
    UnixDiag own_;
    bool mayEnter_ = false;
    std::vector<Namespace> others_;
    uint64_t uses_ = 0;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_UNIX_DIAG_H
