#include "riz/wdd/intake/unix_diag.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "riz/common/sys.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/proc.h"

namespace riz::wdd {
namespace {

constexpr size_t kMaxNamespaces = 8;
constexpr size_t kReplyRoom = 32 * 1024;

// Reads one socket's record of a dump; false when it is not a bound
// datagram socket with everything asked for.
bool parseSocket(const nlmsghdr *h, BoundSocket *out) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
    const auto *msg = static_cast<const unix_diag_msg *>(NLMSG_DATA(h));
    if (msg->udiag_type != SOCK_DGRAM) return false;
    out->inode = msg->udiag_ino;
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    const auto *attr = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(msg) +
                                                        NLMSG_ALIGN(sizeof *msg));
    bool named = false, located = false, measured = false;
    for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        const void *data = RTA_DATA(attr);
        const size_t size = RTA_PAYLOAD(attr);
        switch (attr->rta_type) {
        case UNIX_DIAG_NAME:
            out->path = static_cast<const char *>(data);
            out->pathLen = strnlen(out->path, size);
            // Abstract names start with a NUL; only paths are ours to answer.
            named = out->pathLen > 0;
            break;
        case UNIX_DIAG_VFS:
            if (size >= sizeof(unix_diag_vfs)) {
                unix_diag_vfs vfs;
                std::memcpy(&vfs, data, sizeof vfs);
                out->fileIno = vfs.udiag_vfs_ino;
                // The kernel's own encoding: 12 bits of major, 20 of minor.
                out->fileDev = makedev(vfs.udiag_vfs_dev >> 20, vfs.udiag_vfs_dev & 0xfffff);
                located = true;
            }
            break;
        case UNIX_DIAG_RQLEN:
            if (size >= sizeof(unix_diag_rqlen)) {
                // For a datagram socket this is the size of the first
                // datagram waiting: it tells whether one waits, not how many.
                unix_diag_rqlen rq;
                std::memcpy(&rq, data, sizeof rq);
                out->hasUnread = rq.udiag_rqueue > 0;
                measured = true;
            }
            break;
        default:
            break;
        }
    }
    return named && located && measured;
}

}  // namespace

// ---------------------------------------------------------------------------
// UnixDiag
// ---------------------------------------------------------------------------

bool UnixDiag::open() {
    fd_.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd_) return false;
    // The kernel answers at once; the time-out only keeps a daemon whose
    // kernel misbehaves from hanging here.
    const timeval wait{1, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return true;
}

bool UnixDiag::dumpTo(void (*visit)(const BoundSocket &, void *), void *context) {
    if (!fd_) return false;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = ++seq_;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sys::retryOnEintr([&] {
            return sendto(fd_.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel),
                          sizeof kernel);
        }) != static_cast<ssize_t>(sizeof ask))
        return false;
    // One buffer for every dump: only the loop thread asks.
    alignas(nlmsghdr) static unsigned char reply[kReplyRoom];
    for (;;) {
        const ssize_t n =
            sys::retryOnEintr([&] { return recv(fd_.get(), reply, sizeof reply, 0); });
        if (n <= 0) return false;
        const size_t got = static_cast<size_t>(n);
        for (size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(reply + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_seq != seq_) continue;  // the rest of an earlier, abandoned dump
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            BoundSocket s{};
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && parseSocket(h, &s)) visit(s, context);
        }
    }
}

namespace {

struct EnterTask {
    int targetNs;
    UnixDiag *diag;
    bool opened;
};

void *openInTargetNamespace(void *arg) {
    auto *task = static_cast<EnterTask *>(arg);
    task->opened = setns(task->targetNs, CLONE_NEWNET) == 0 && task->diag->open();
    return nullptr;
}

}  // namespace

bool openDiagIn(int targetNs, UnixDiag *diag) {
    // A network namespace belongs to a thread: a short-lived thread enters
    // the target, opens the socket and ends, so the daemon's own thread
    // never leaves its namespace and never has to find a way back (which a
    // daemon in a user namespace may lack for a namespace it could enter).
    EnterTask task{targetNs, diag, false};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, openInTargetNamespace, &task) != 0) return false;
    pthread_join(thread, nullptr);
    return task.opened;
}

bool forEveryBoundSocket(const std::function<void(const BoundSocket &)> &visit) {
    auto collect = [&](UnixDiag &diag) {
        return diag.dump([&](const BoundSocket &s) { visit(s); });
    };
    UnixDiag own;
    const bool ownSeen = own.open() && collect(own);
    struct stat ownSt {};
    if (geteuid() != 0 || stat("/proc/thread-self/ns/net", &ownSt) != 0) return ownSeen;
    for (pid_t pid : processesOfEveryNetNamespace()) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
        UniqueFd ns(::open(path, O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!ns || fstat(ns.get(), &st) != 0 || st.st_ino == ownSt.st_ino) continue;
        UnixDiag diag;
        if (openDiagIn(ns.get(), &diag)) collect(diag);  // one that cannot be entered is skipped
    }
    return ownSeen;
}

std::vector<uint64_t> socketsBoundTo(const struct stat &file) {
    std::vector<uint64_t> inodes;
    forEveryBoundSocket([&](const BoundSocket &s) {
        if (s.fileIno == static_cast<uint32_t>(file.st_ino) && s.fileDev == file.st_dev)
            inodes.push_back(s.inode);
    });
    return inodes;
}

// ---------------------------------------------------------------------------
// KernelReceivers
// ---------------------------------------------------------------------------

bool KernelReceivers::open(int socketFd) {
    socketFd_ = socketFd;
    struct stat st {};
    if (stat("/proc/thread-self/ns/net", &st) == 0) ownNs_ = st.st_ino;
    mayEnter_ = ownNs_ != 0 && geteuid() == 0;
    return own_.open();
}

size_t KernelReceivers::queuedBytes() {
    int bytes = 0;
    if (ioctl(socketFd_, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<size_t>(bytes);
}

uint64_t KernelReceivers::namespaceOf(int32_t pid) {
    if (pid <= 0) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

UnixDiag *KernelReceivers::diagFor(uint64_t ns, int32_t pid) {
    if (ns == 0 || ns == ownNs_) return own_.isOpen() ? &own_ : nullptr;
    for (Namespace &n : others_) {
        if (n.id == ns) {
            n.lastUse = ++uses_;
            return n.diag.isOpen() ? &n.diag : nullptr;
        }
    }
    UnixDiag diag;
    const Entry entry = mayEnter_ ? enter(ns, pid, &diag) : Entry::Refused;
    if (entry == Entry::Opened) return remember(ns, std::move(diag));
    // Not ours to look at (or its process is gone): its receivers stay
    // unknown, which the deaf guard rations. One we have no rights over is
    // not tried again while it is remembered.
    ++counters_.namespacesUnseen;
    if (entry == Entry::Refused) remember(ns, UnixDiag());
    return nullptr;
}

KernelReceivers::Entry KernelReceivers::enter(uint64_t ns, int32_t pid, UnixDiag *diag) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
    UniqueFd target(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The process may have moved on (or its pid been reused) since.
    if (!target || fstat(target.get(), &st) != 0 || st.st_ino != ns) return Entry::Gone;
    return openDiagIn(target.get(), diag) ? Entry::Opened : Entry::Refused;
}

UnixDiag *KernelReceivers::remember(uint64_t ns, UnixDiag diag) {
    Namespace *slot = nullptr;
    if (others_.size() < kMaxNamespaces) {
        slot = &others_.emplace_back();
    } else {
        slot = &others_.front();
        for (Namespace &n : others_)
            if (n.lastUse < slot->lastUse) slot = &n;
    }
    slot->id = ns;
    slot->diag = std::move(diag);
    slot->lastUse = ++uses_;
    return &slot->diag;
}

void KernelReceivers::look(std::vector<ReceiverQuery> &queries) {
    // The inode of the file bound at each path that must be matched exactly,
    // and the namespace of each query.
    fileIno_.assign(queries.size(), 0);
    order_.clear();
    for (size_t i = 0; i < queries.size(); ++i) {
        ReceiverQuery &q = queries[i];
        q.state = ReceiverState::Unknown;
        if (q.checkFile) {
            struct stat st {};
            if (lstat(q.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
                q.state = ReceiverState::Gone;
                continue;
            }
            fileIno_[i] = static_cast<uint32_t>(st.st_ino);
        }
        if (q.ns == 0) q.ns = namespaceOf(q.pid);
        order_.push_back(i);
    }
    // By namespace (one that cannot be told is looked for in the own), then
    // by path: one dump per namespace, and a binary search per socket.
    auto nsOf = [&](size_t i) { return queries[i].ns == 0 ? ownNs_ : queries[i].ns; };
    auto before = [&](size_t a, size_t b) {
        if (nsOf(a) != nsOf(b)) return nsOf(a) < nsOf(b);
        return queries[a].path < queries[b].path;
    };
    std::sort(order_.begin(), order_.end(), before);
    for (size_t first = 0; first < order_.size();) {
        const uint64_t ns = nsOf(order_[first]);
        size_t last = first;
        while (last < order_.size() && nsOf(order_[last]) == ns)
            ++last;
        UnixDiag *diag = diagFor(ns, queries[order_[first]].pid);
        if (diag != nullptr) {
            const auto begin = order_.begin() + static_cast<std::ptrdiff_t>(first);
            const auto end = order_.begin() + static_cast<std::ptrdiff_t>(last);
            diag->dump([&](const BoundSocket &s) {
                const std::string_view path(s.path, s.pathLen);
                auto it = std::lower_bound(begin, end, path, [&](size_t i, std::string_view p) {
                    return std::string_view(queries[i].path) < p;
                });
                for (; it != end && queries[*it].path == path; ++it) {
                    ReceiverQuery &q = queries[*it];
                    if (q.checkFile && fileIno_[*it] != s.fileIno) continue;
                    if (s.hasUnread)
                        q.state = ReceiverState::Unread;
                    else if (q.state != ReceiverState::Unread)
                        q.state = ReceiverState::Empty;
                }
            });
        }
        first = last;
    }
}

}  // namespace riz::wdd
