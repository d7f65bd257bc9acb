// Reading datagrams: the daemon socket drained in recvmmsg batches, each
// datagram decided by handleRequest(), the batch's records written, then
// its acknowledgements sent; and the process probe and event sink that
// request handling calls back into.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/intake/sender.h"
#include "riz/wdd/watch/gate.h"
#include "riz/wdd/watch/proc.h"

namespace riz::wdd {

namespace {

// Datagrams read per recvmmsg, and how many batches, or how much time, one
// turn of the loop spends on the daemon socket before the control socket and
// process exits get their turn. (Deadlines are judged whenever a read finds
// the queue empty, and at the end of every turn.)
// When the queue is full and many senders wait on it, the kernel wakes them
// all for every datagram read, which can make one batch slow: the time limit
// keeps `wddctl` answered even then.
constexpr unsigned kBatch = 64;
constexpr int kBatchesPerWake = 64;
constexpr int64_t kDrainBudgetUs = 5000;
// Room for any request and then some: a longer datagram is reported as
// truncated by the kernel and dropped.
constexpr size_t kDataRoom = 128;

// Every buffer of one recvmmsg batch, reused for every batch.
struct Batch {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_un names[kBatch];
    alignas(8) unsigned char data[kBatch][kDataRoom];
    alignas(cmsghdr) unsigned char control[kBatch][kSenderControlRoom];

    Batch() {
        std::memset(msgs, 0, sizeof msgs);
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i].iov_base = data[i];
            iov[i].iov_len = kDataRoom;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_control = control[i];
        }
    }
    void reset() {
        for (unsigned i = 0; i < kBatch; ++i) {
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_un);
            msgs[i].msg_hdr.msg_controllen = kSenderControlRoom;
            msgs[i].msg_hdr.msg_flags = 0;
            msgs[i].msg_len = 0;
        }
    }
};

Batch &batch() {
    static Batch b;
    return b;
}

}  // namespace

bool Daemon::Probe::open(int32_t pid, ProcessInfo *info) {
    if (!openProcess(pid, info)) {
        uint64_t suppressed = 0;
        if ((errno == EMFILE || errno == ENFILE) &&
            d_.refusedRegistrationLog_.allow(monotonicUs() / 1000, &suppressed))
            logLine(
                "cannot watch process %d: out of descriptors for pidfds (raise the "
                "open-file limit or lower --max-clients)",
                pid);
        return false;
    }
    info->namespaceOwner = namespaceOwner(info->pidfd, pid);
    // The start of the window a miss's snapshot measures its CPU time over.
    const CpuSample cpu = sampleCpu(pid, monotonicUs());
    info->cpuMs = cpu.cpuMs;
    info->cpuAtUs = cpu.atUs;
    if (!d_.addToEpoll(info->pidfd, kTagProcess, static_cast<uint32_t>(pid), EPOLLIN)) {
        logLine("cannot watch process %d: %s", pid, errnoText().c_str());
        release(*info);
        return false;
    }
    return true;
}

void Daemon::Probe::release(ProcessInfo &info) {
    if (info.pidfd < 0) return;
    epoll_ctl(d_.epoll_.get(), EPOLL_CTL_DEL, info.pidfd, nullptr);
    close(info.pidfd);
    info.pidfd = -1;
}

// The name is looked up in the rendezvous directory the daemon opened at
// start, one fstatat and no path walk. Only a name directly in it can be
// answered: that directory is sticky, so a file there is renamed or
// removed by its owner alone, and the name still means this file when the
// answer goes out; a path elsewhere could be switched in between.
bool Daemon::Probe::senderOwnsSocket(const Sender &sender) {
    static constexpr char kDirPrefix[] = WATCHDOG_DIR "/";
    constexpr size_t kPrefixLen = sizeof kDirPrefix - 1;
    char name[sizeof(sockaddr_un::sun_path) + 1];
    if (sender.pathLen <= kPrefixLen || sender.pathLen - kPrefixLen >= sizeof name ||
        std::memcmp(sender.path, kDirPrefix, kPrefixLen) != 0)
        return false;
    const size_t nameLen = sender.pathLen - kPrefixLen;
    std::memcpy(name, sender.path + kPrefixLen, nameLen);
    name[nameLen] = '\0';
    if (std::memchr(name, '/', nameLen) != nullptr) return false;
    struct stat st {};
    if (fstatat(d_.rendezvousFd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode))
        return false;
    if (st.st_uid == sender.uid) return true;
    uint32_t fsUid = 0;
    return readFileSystemUid(sender.pid, &fsUid) && fsUid == st.st_uid;
}

void Daemon::Events::registered(uint32_t slot, bool replaced) {
    d_.state_.recordAdd(d_.stored(slot));
    const Client &c = d_.registry_.client(slot);
    if (!d_.options_.quiet)
        logLine("%s: pid=%d tid=%d desc=\"%s\" margin=%dms level=%d uid=%u",
                replaced ? "re-registered" : "registered", keyPid(c.key),
                static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str(),
                c.marginMs, c.level, c.uid);
}

void Daemon::Events::unregistered(uint32_t slot) {
    const Client &c = d_.registry_.client(slot);
    d_.state_.recordRemove(keyPid(c.key), keyTid(c.key));
    if (!d_.options_.quiet)
        logLine("unregistered: pid=%d tid=%d desc=\"%s\"", keyPid(c.key),
                static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str());
}

void Daemon::Events::recovered(uint32_t slot, int64_t silentUs) {
    const Client &c = d_.registry_.client(slot);
    Event e = d_.clientEvent(slot, EventKind::Recovery);
    e.silentMs = silentUs / 1000;
    LogFields fields;
    fields.event = "recovery";
    fields.client = true;
    fields.pid = e.pid;
    fields.tid = e.tid;
    fields.desc = e.desc.c_str();
    fields.level = e.level;
    logEvent(fields, "recovered: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms silent=%lldms",
             keyPid(c.key), static_cast<int32_t>(keyTid(c.key)),
             printable(c.desc, sizeof c.desc).c_str(), c.level, c.marginMs,
             static_cast<long long>(silentUs / 1000));
    d_.recordEvent(std::move(e));
}

void Daemon::watchSocket(bool watch) {
    if (watch == socketWatched_) return;
    if (watch) {
        // Level-triggered: a datagram that came after the last read is
        // reported at once, so none waits unnoticed.
        if (!addToEpoll(socket_.get(), kTagSocket, 0, EPOLLIN)) {
            uint64_t suppressed = 0;
            if (watchLog_.allow(monotonicUs() / 1000, &suppressed))
                logLine("cannot watch the daemon socket: %s; reading it without waiting",
                        errnoText().c_str());
            // Stay unwatched: the loop reads it at least every millisecond.
            return;
        }
    } else if (epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket_.get(), nullptr) != 0) {
        return;
    }
    socketWatched_ = watch;
}

void Daemon::drainSocket() {
    Batch &b = batch();
    RequestContext ctx{registry_, *probe_, *events_, counters_, options_.maxClients, 0};
    ctx.maxClientsPerUser = options_.maxClientsPerUser;
    const int64_t startUs = monotonicUs();
    for (int round = 0; round < kBatchesPerWake; ++round) {
        b.reset();
        const int64_t beforeReadUs = monotonicUs();
        const int n =
            recvmmsg(socket_.get(), b.msgs, kBatch, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logLine("cannot read the daemon socket: %s", errnoText().c_str());
            socketDry_ = true;
            watchSocket(true);
            expireDeadlines(beforeReadUs);
            return;
        }
        socketDry_ = false;
        if (static_cast<unsigned>(n) == kBatch) watchSocket(false);
        ctx.nowUs = monotonicUs();
        for (int i = 0; i < n; ++i) {
            const mmsghdr &m = b.msgs[i];
            const Sender sender = senderOf(m.msg_hdr, b.names[i]);
            const sockaddr_un &from = b.names[i];
            const Outcome out = handleRequest(ctx, b.data[i], m.msg_len, sender);
            if (options_.verbose && out.kind == Outcome::Kind::Accepted)
                logLine("accepted datagram of type %d from %s", b.data[i][6],
                        printable(sender.path, sender.pathLen).c_str());
            if (out.kind == Outcome::Kind::Answer)
                acks_.add(from, m.msg_hdr.msg_namelen, out, sender);
        }
        // Every registration of this batch is on disk before any of its
        // acknowledgements leaves.
        flushState();
        sendAcks();
        if (static_cast<unsigned>(n) < kBatch) {
            // The queue ran empty: every datagram sent before this read has
            // been read, so the deadlines up to it can be judged. A watched
            // socket says when more comes; an unwatched one is read until
            // it runs dry.
            expireDeadlines(beforeReadUs);
            if (socketWatched_) return;
        }
        if (ctx.nowUs - startUs > kDrainBudgetUs) break;
    }
    // More is waiting (a flood fills the queue as fast as it is read), but
    // deadlines cannot wait for ever: judged now, with what was read.
    expireDeadlines(monotonicUs());
}

void Daemon::flushState() {
    std::string error;
    if (state_.pending() && !state_.flush(&error)) {
        ++counters_.stateWriteFailures;
        logLine("error: %s; registrations are kept in memory only until the next rewrite",
                error.c_str());
    }
    if (state_.wantsRewrite(registry_.size())) {
        std::vector<StoredClient> live;
        live.reserve(registry_.size());
        registry_.forEachClient(
            [&](uint32_t slot, const Client &) { live.push_back(stored(slot)); });
        if (!state_.rewrite(live, &error)) {
            ++counters_.stateWriteFailures;
            logLine("error: %s", error.c_str());
        }
    }
}

void Daemon::sendAcks() {
    if (acks_.empty()) return;
    undelivered_.clear();
    acks_.send(monotonicUs(), &undelivered_);
    if (!undelivered_.empty()) undoUndelivered();
}

// A registration whose acknowledgement did not go out is not kept: its
// client heard nothing (its library reports a failure after its wait and
// leaves the handle unattached), so watching it could only bring a false
// miss and its action. A replaced registration is removed as well rather
// than put back: the client asked to replace it, and its library has
// already bound a new socket in the old one's place. (An unregistration
// whose acknowledgement is lost stays done: the library releases its
// socket whatever the answer.)
void Daemon::undoUndelivered() {
    for (const Undelivered &u : undelivered_) {
        const uint32_t slot = registry_.find(u.key);
        if (slot == kNone) continue;
        const Client &c = registry_.client(slot);
        ++counters_.registrationsUndone;
        uint64_t suppressed = 0;
        if (undoLog_.allow(monotonicUs() / 1000, &suppressed))
            logLine("registration undone: pid=%d tid=%d desc=\"%s\": its acknowledgement %s%s%s",
                    keyPid(c.key), static_cast<int32_t>(keyTid(c.key)),
                    printable(c.desc, sizeof c.desc).c_str(),
                    u.error != 0 ? "could not be sent: " : "was not sent: ",
                    u.error != 0 ? std::strerror(u.error) : verdictText(u.verdict),
                    suppressed ? (" (" + std::to_string(suppressed) + " more not logged)").c_str()
                               : "");
        state_.recordRemove(keyPid(c.key), keyTid(c.key));
        dropClient(registry_, *probe_, slot);
    }
    // On disk before anything else happens, as the registration was.
    flushState();
}

void Daemon::logRejected(Reject reason, const Sender &sender, int type) {
    uint64_t suppressed = 0;
    if (reason == Reject::TooManyForUser) {
        if (userLimitLog_.allow(monotonicUs() / 1000, &suppressed)) {
            UniqueFd pidfd(openPidfd(sender.pid));
            const uint32_t charged =
                chargedUid(sender.uid, namespaceOwner(pidfd.get(), sender.pid));
            const std::string owner = charged == sender.uid ? std::string("it")
                                                            : "the owner of its user namespace, " +
                                                                  userName(charged) + ",";
            logLine(
                "refused a registration of %s: %s holds %u, the most --max-clients-per-user "
                "allows%s",
                userName(sender.uid).c_str(), owner.c_str(), registry_.clientsOfUser(charged),
                suppressedText(suppressed).c_str());
        }
        return;
    }
    if (!options_.verbose && !rejectLog_.allow(monotonicUs() / 1000, &suppressed)) return;
    std::string from =
        sender.pathLen ? printable(sender.path, sender.pathLen) : "an unbound socket";
    std::string creds = sender.hasCredentials ? " (pid " + std::to_string(sender.pid) + ", uid " +
                                                    std::to_string(sender.uid) + ")"
                                              : "";
    logLine("refused: datagram of type %d from %s%s: %s%s", type, from.c_str(), creds.c_str(),
            rejectName(reason),
            suppressed ? (" (" + std::to_string(suppressed) + " more not logged)").c_str() : "");
}

}  // namespace riz::wdd
