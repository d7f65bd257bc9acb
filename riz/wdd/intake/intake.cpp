// Reading datagrams: the daemon socket drained in recvmmsg batches, each
// datagram decided by handleRequest(), the batch's records handed to the
// state writer, and its acknowledgements sent once they are on disk; and
// the process probe and event sink that request handling calls back into.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "riz/daemon/client_path.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/core/proc.h"
#include "riz/wdd/core/share.h"
#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/intake/sender.h"
#include "riz/wdd/intake/unix_diag.h"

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
// Checks of clients that pinged since are moved on this far ahead of what
// has been judged, at the end of every read, so that the loop's timer wakes
// it only for what may be a miss or a warning (several reads on the
// cadence apart).
constexpr int64_t kRearmAheadUs = 5 * ReadCadence::kCadenceUs;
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

// The client a datagram's sender address names, if it names one.
bool clientOfAddress(const mmsghdr &m, const sockaddr_un &from, ClientKey *key) {
    const size_t pathOffset = offsetof(sockaddr_un, sun_path);
    if (m.msg_hdr.msg_namelen <= pathOffset || from.sun_path[0] == '\0') return false;
    const size_t len = strnlen(from.sun_path, m.msg_hdr.msg_namelen - pathOffset);
    int32_t pid;
    uint32_t tid;
    if (!parseClientPath(from.sun_path, len, &pid, &tid)) return false;
    *key = clientKey(pid, tid);
    return true;
}

// Asks for the index buckets of all the batch's senders, then for their
// records, before any datagram is handled: with tens of thousands of
// clients nearly every lookup misses the caches, and so the misses of a
// batch overlap instead of coming one after the other.
void prefetchSenders(const Registry &registry, const Batch &b, int n) {
    ClientKey keys[kBatch];
    int found = 0;
    for (int i = 0; i < n; ++i)
        if (clientOfAddress(b.msgs[i], b.names[i], &keys[found]))
            registry.prefetchIndex(keys[found++]);
    for (int i = 0; i < found; ++i)
        registry.prefetchClient(keys[i]);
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
    Daemon &d = d_;
    if (!d.loop_.watch(info->pidfd, EPOLLIN,
                       [&d, pid](uint32_t) { d.watcher_.onProcessEvent(pid); })) {
        logLine("cannot watch process %d: %s", pid, errnoText().c_str());
        release(*info);
        return false;
    }
    return true;
}

void Daemon::Probe::release(ProcessInfo &info) {
    if (info.pidfd < 0) return;
    d_.loop_.unwatch(info.pidfd);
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

// Logged once its record is on disk (logRegistrations): a registration
// refused for want of it was never made. Until its answer leaves, its client
// cannot ping, so it is not judged (timeFromAnswer times it).
void Daemon::Events::registered(uint32_t slot, bool replaced) {
    d_.writer_.recordAdd(d_.stored(slot));
    d_.registry_.hold(slot);
    if (!d_.options_.quiet)
        d_.justRegistered_.push_back(
            {d_.registry_.client(slot).key, replaced, d_.writer_.ticketOfRecorded()});
}

void Daemon::logRegistrations(uint64_t ticket, bool kept) {
    size_t settled = 0;
    for (; settled < justRegistered_.size() && justRegistered_[settled].ticket <= ticket;
         ++settled) {
        const JustRegistered &r = justRegistered_[settled];
        const uint32_t slot = kept ? registry_.find(r.key) : kNone;
        if (slot == kNone) continue;
        const Client &c = registry_.client(slot);
        logLine("%s: pid=%d tid=%d desc=\"%s\" margin=%dms level=%d uid=%u",
                r.replaced ? "re-registered" : "registered", keyPid(c.key),
                static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str(),
                c.marginMs, c.level, c.uid);
    }
    justRegistered_.erase(justRegistered_.begin(),
                          justRegistered_.begin() + static_cast<std::ptrdiff_t>(settled));
}

// Applied in memory at once, in the order the requests came: a ping or a
// registration that follows finds it gone. Its record follows the records
// before it to the disk, and its answer theirs.
void Daemon::Events::unregistered(uint32_t slot) {
    const Client &c = d_.registry_.client(slot);
    d_.writer_.recordRemove(keyPid(c.key), keyTid(c.key));
    if (!d_.options_.quiet)
        logLine("unregistered: pid=%d tid=%d desc=\"%s\"", keyPid(c.key),
                static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str());
}

size_t Daemon::removeLeftSockets(const std::vector<LeftSocket> &clients) {
    struct Candidate {
        std::string name;
        struct stat st;
        bool bound;
    };
    std::vector<Candidate> left;
    for (const LeftSocket &c : clients) {
        char path[kClientPathRoom];
        if (formatClientPath(c.pid, c.tid, path, sizeof path) == 0) continue;
        Candidate candidate{std::strrchr(path, '/') + 1, {}, false};
        if (fstatat(rendezvousFd_.get(), candidate.name.c_str(), &candidate.st,
                    AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(candidate.st.st_mode) && candidate.st.st_uid == c.uid)
            left.push_back(std::move(candidate));
    }
    if (left.empty()) return 0;
    // A child that inherited a socket may still hold it: only a file that
    // nothing is bound to goes, and only when the kernel could tell.
    const bool seen = forEveryBoundSocket([&](const BoundSocket &s) {
        for (Candidate &c : left)
            if (s.fileIno == static_cast<uint32_t>(c.st.st_ino) && s.fileDev == c.st.st_dev)
                c.bound = true;
    });
    if (!seen) return 0;
    size_t removed = 0;
    for (const Candidate &c : left)
        removed += !c.bound && unlinkat(rendezvousFd_.get(), c.name.c_str(), 0) == 0;
    return removed;
}

void Daemon::Events::recovered(uint32_t slot, int64_t silentUs) {
    const Client &c = d_.registry_.client(slot);
    Event e = clientEvent(c, EventKind::Recovery);
    e.silentMs = silentUs / 1000;
    d_.noteEvent(std::move(e), LOG_INFO,
                 "recovered: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms silent=%lldms",
                 keyPid(c.key), static_cast<int32_t>(keyTid(c.key)),
                 printable(c.desc, sizeof c.desc).c_str(), c.level, c.marginMs,
                 static_cast<long long>(silentUs / 1000));
}

void Daemon::watchSocket(bool watch) {
    if (watch == socketWatched_) return;
    if (watch) {
        // Level-triggered: a datagram that came after the last read is
        // reported at once, so none waits unnoticed.
        if (!loop_.resume(socket_.get())) {
            uint64_t suppressed = 0;
            if (watchLog_.allow(monotonicUs() / 1000, &suppressed))
                logLine("cannot watch the daemon socket: %s; reading it without waiting",
                        errnoText().c_str());
            // Stay unwatched: the loop reads it at least every millisecond.
            return;
        }
    } else if (!loop_.suspend(socket_.get())) {
        return;
    }
    socketWatched_ = watch;
}

void Daemon::beginRead() {
    const int64_t beforeNs = monotonicNs();
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t afterNs = monotonicNs();
    arrivals_.beginRead(beforeNs, int64_t{wall.tv_sec} * 1'000'000'000 + wall.tv_nsec, afterNs);
}

void Daemon::drainSocket() {
    Batch &b = batch();
    RequestContext ctx{registry_, *probe_, *events_, counters_, options_.maxClients, 0};
    ctx.maxClientsPerUser = options_.maxClientsPerUser;
    const int64_t startUs = monotonicUs();
    for (int round = 0; round < kBatchesPerWake; ++round) {
        b.reset();
        beginRead();
        const int n =
            recvmmsg(socket_.get(), b.msgs, kBatch, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        readCadence_.read(monotonicUs(),
                          counters_.datagrams + static_cast<uint64_t>(std::max(n, 0)));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logLine("cannot read the daemon socket: %s", errnoText().c_str());
            ranDryUntilNextRead();
            return;
        }
        socketDry_ = false;
        if (static_cast<unsigned>(n) == kBatch) watchSocket(false);
        ctx.nowUs = monotonicUs();
        prefetchSenders(registry_, b, n);
        for (int i = 0; i < n; ++i) {
            const mmsghdr &m = b.msgs[i];
            const Sender sender = senderOf(m.msg_hdr, b.names[i]);
            const sockaddr_un &from = b.names[i];
            ctx.arrivedUs = arrivals_.arrived(sender.stampNs, ctx.nowUs);
            const Outcome out = handleRequest(ctx, b.data[i], m.msg_len, sender);
            if (options_.verbose && out.kind == Outcome::Kind::Accepted)
                logLine("accepted datagram of type %d from %s", datagramType(b.data[i], m.msg_len),
                        printable(sender.path, sender.pathLen).c_str());
            if (out.kind == Outcome::Kind::Answer)
                acks_.add(from, m.msg_hdr.msg_namelen, out, sender, ctx.arrivedUs,
                          writer_.ticketOfRecorded());
        }
        // Every record of this batch is on disk before any of its
        // acknowledgements leaves: they wait for the writer, and the loop
        // reads on meanwhile. (The answers that wait for no record go now,
        // unless earlier ones still wait.)
        writeState();
        sendAcks();
        if (static_cast<unsigned>(n) < kBatch) {
            // The queue ran empty: every datagram that came before this
            // read has been read. A watched socket says when more comes
            // (or, on the cadence, the next read); an unwatched one is
            // read until it runs dry.
            if (socketWatched_) {
                if (readCadence_.onCadence()) {
                    ranDryUntilNextRead();
                    return;
                }
                endDrain(true);
                return;
            }
            arrivals_.ranDry();
        }
        if (ctx.nowUs - startUs > kDrainBudgetUs) break;
    }
    // More is waiting (a flood fills the queue as fast as it is read), but
    // deadlines cannot wait for ever: judged now, up to the last arrival read.
    endDrain(false);
}

// A client can ping only once it has its answer, which leaves after its
// record is on disk (an fdatasync, slow on a busy disk): its clock starts
// then, not when its registration was read.
void Daemon::timeFromAnswer() {
    if (answered_.empty()) return;
    const int64_t nowUs = monotonicUs();
    for (const ClientKey key : answered_) {
        const uint32_t slot = registry_.find(key);
        if (slot != kNone) registry_.retime(slot, nowUs);
    }
    answered_.clear();
}

// The socket ran dry: watched again, so that the next datagram wakes the
// loop, or, on the cadence, left unwatched and read again in a millisecond
// (the loop then waits at most that long), whatever comes meanwhile read in
// one batch.
void Daemon::ranDryUntilNextRead() {
    socketDry_ = true;
    watchSocket(!readCadence_.onCadence());
    endDrain(true);
}

void Daemon::endDrain(bool ranDry) {
    if (ranDry) arrivals_.ranDry();
    const size_t deepest = arrivals_.takeDeepest();
    if (deepest > counters_.deepestQueue) counters_.deepestQueue = deepest;
    if (arrivals_.takeFullSeen() && !queueFull_) {
        queueFull_ = true;
        ++counters_.queueFullStalls;
        logLine(
            "warning: the daemon socket's queue was full (%zu datagrams): senders may have waited "
            "in send(), so no client is judged until it is read empty",
            arrivals_.queueLength());
        // A stall by share going on becomes the host's.
        watcher_.enterHostStall("the daemon socket's queue was full (" +
                                    std::to_string(arrivals_.queueLength()) + " datagrams)",
                                monotonicUs());
    }
    if (queueFull_ && ranDry) {
        // Whoever waited has got in and been read: everybody timed afresh
        // (a silence once, as after any stall).
        queueFull_ = false;
        registry_.retimeAfterStall(monotonicUs());
        logLine("the daemon socket's queue is read empty: every timed client is timed afresh");
    }
    // A full queue holds the verdicts only as long as its stall may hold
    // (--stall-hold).
    if (!queueFull_ || !watcher_.inHostStall()) {
        const int64_t upToUs = arrivals_.judgeableUpToUs();
        watcher_.expire(upToUs);
        registry_.rearmAhead(upToUs + kRearmAheadUs,
                             [&](uint32_t slot) { watcher_.onRearm(slot, upToUs); });
    }
}

// Hands what was recorded to the writer, with the state file's rewrite
// when one is due, unless a job is out: then it goes with the next one, as
// soon as that job is settled.
void Daemon::writeState() {
    if (writer_.busy()) return;
    const int64_t nowMs = monotonicUs() / 1000;
    // A failed write leaves the file behind the registry, and only a
    // rewrite brings it level. Tried at once, then at most once a second:
    // a full disk must not cost a rewrite per batch.
    bool rewrite = false;
    if (!state_.wantsRewrite(registry_.size()))
        retryStateRewriteAt(0);
    else
        rewrite = nowMs >= nextStateRewriteMs_;
    if (!rewrite && !writer_.pending()) return;
    std::vector<StoredClient> live;
    if (rewrite) {
        live.reserve(registry_.size());
        registry_.forEachClient(
            [&](uint32_t slot, const Client &) { live.push_back(stored(slot)); });
    }
    writer_.submit(rewrite ? &live : nullptr);
}

void Daemon::onStateWritten() {
    StateWriter::Result result;
    if (writer_.take(&result)) settleState(result);
}

// A job of the writer is done: counted, logged within bounds, shown; its
// answers go out (refusals, should its records not be on disk), and the
// next job, whatever was recorded meanwhile, is handed over.
void Daemon::settleState(const StateWriter::Result &result) {
    const int64_t nowMs = monotonicUs() / 1000;
    if (result.appendTried) {
        if (result.appended)
            stateWritten(nowMs);
        else
            stateWriteFailed(result.appendError, nowMs);
    }
    if (result.rewriteTried) {
        if (result.rewritten) {
            retryStateRewriteAt(0);
            stateWritten(nowMs);
        } else {
            retryStateRewriteAt(nowMs + kStateRetryMs);
            // Only a batch left unwritten makes the file one that cannot
            // be written; a compaction put off is just logged.
            if (!result.appended)
                stateWriteFailed(result.rewriteError, nowMs);
            else
                logStateError(result.rewriteError, nowMs);
        }
    }
    if (!result.durable()) refuseUndurable(result.ticket);
    logRegistrations(result.ticket, result.durable());
    sendAcks();
    writeState();
}

// The start and the clean stop: everything recorded is written, waited for
// and answered. (A few rounds at most: a failed job records only the undoing
// of what it refused.)
void Daemon::waitForStateWrites() {
    for (int round = 0; round < 4; ++round) {
        if (!writer_.busy()) writeState();
        if (!writer_.busy()) return;
        settleState(writer_.finish());
    }
}

// A timer only wakes the loop: the end of that turn flushes, and rewrites.
void Daemon::retryStateRewriteAt(int64_t ms) {
    if (ms == nextStateRewriteMs_) return;
    nextStateRewriteMs_ = ms;
    loop_.cancel(stateRetry_);
    stateRetry_ = ms > 0 ? loop_.wakeAt(ms * 1000) : TimerQueue::kNoTimer;
}

// One budget of lines for the warning, the errors after it and the all
// clear: a disk at the edge of full may fail and succeed by turns.
void Daemon::logStateError(const std::string &error, int64_t nowMs) {
    ++counters_.stateWriteFailures;
    uint64_t suppressed = 0;
    if (stateLog_.allow(nowMs, &suppressed))
        logLine("error: %s%s", error.c_str(), suppressedText(suppressed).c_str());
}

void Daemon::stateWriteFailed(const std::string &error, int64_t nowMs) {
    const bool fresh = stateProblem_.empty();
    stateProblem_ = error;
    if (!fresh) return logStateError(error, nowMs);
    ++counters_.stateWriteFailures;
    stateProblemSince_ = time(nullptr);
    uint64_t suppressed = 0;
    if (stateLog_.allow(nowMs, &suppressed))
        logLine(
            "WARNING: %s. The registrations are kept in memory and watched; new registrations "
            "and unregistrations are refused (status %d) until the state file can be written "
            "again, retried every %d ms%s",
            error.c_str(), WATCHDOG_INTERNAL_ERROR, kStateRetryMs,
            suppressedText(suppressed).c_str());
}

void Daemon::stateWritten(int64_t nowMs) {
    if (stateProblem_.empty()) return;
    stateProblem_.clear();
    uint64_t suppressed = 0;
    if (stateLog_.allow(nowMs, &suppressed))
        logLine("the state file is written again; registrations are taken again%s",
                suppressedText(suppressed).c_str());
    stateDirWritableAgain();
}

// What could not be made durable is never acknowledged as done: a client
// told so would be lost (or come back) at the next restart. Every
// acceptance of the batch becomes a refusal, WATCHDOG_INTERNAL_ERROR: the
// daemon's own failure, not the request's, and one that its caller may try
// again. The protocol wants an answer to every register and unregister, so
// silence (which its library reports only after 15 s, as the daemon being
// down) would be wrong too. The registrations are undone, so that none is
// watched whose client holds it failed; an unregistration stays done, as its
// library releases the socket whatever the answer, and the next rewrite
// takes it off the disk as well.
void Daemon::refuseUndurable(uint64_t ticket) {
    refusedRegistrations_.clear();
    counters_.refusedNotDurable +=
        acks_.refuseAccepted(ticket, WATCHDOG_INTERNAL_ERROR, &refusedRegistrations_);
    for (const ClientKey key : refusedRegistrations_) {
        const uint32_t slot = registry_.find(key);
        if (slot == kNone) continue;
        writer_.recordRemove(keyPid(key), keyTid(key));
        dropClient(registry_, *probe_, slot);
    }
}

// The acknowledgements whose records are settled, in the order they came.
void Daemon::sendAcks() {
    if (acks_.empty()) return;
    undelivered_.clear();
    answered_.clear();
    acks_.send(monotonicUs(), writer_.settled(), &answered_, &undelivered_);
    timeFromAnswer();
    if (!undelivered_.empty()) undoUndelivered();
}

// A registration whose acknowledgement did not go out is not kept: its
// client heard nothing (its library reports a failure after its wait and
// leaves the handle unattached), so watching it could only bring a false
// miss and its action. So is one whose answer would have come too late
// (AckSender::kAnswerWithinUs): its library has stopped waiting, holds it
// failed and keeps its socket bound, so the answer would be delivered and
// never read. A replaced registration is removed as well rather than put
// back: the client asked to replace it, and its library has already bound a
// new socket in the old one's place. (An unregistration whose
// acknowledgement is lost stays done: the library releases its socket
// whatever the answer.)
void Daemon::undoUndelivered() {
    for (const Undelivered &u : undelivered_) {
        const uint32_t slot = registry_.find(u.key);
        if (slot == kNone) continue;
        const Client &c = registry_.client(slot);
        // Refused for its lateness, or accepted and its answer lost.
        ++(u.lateUs > 0 ? counters_.registrationsTooLate : counters_.registrationsUndone);
        uint64_t suppressed = 0;
        if (undoLog_.allow(monotonicUs() / 1000, &suppressed)) {
            const std::string why =
                u.lateUs > 0 ? "would have come " + std::to_string(u.lateUs / 1000) +
                                   " ms after its request, too late for its library (refused)"
                : u.error != 0 ? "could not be sent: " + errnoText(u.error)
                               : std::string("was not sent: ") + verdictText(u.verdict);
            logLine("registration undone: pid=%d tid=%d desc=\"%s\": its acknowledgement %s%s",
                    keyPid(c.key), static_cast<int32_t>(keyTid(c.key)),
                    printable(c.desc, sizeof c.desc).c_str(), why.c_str(),
                    suppressedText(suppressed).c_str());
        }
        writer_.recordRemove(keyPid(c.key), keyTid(c.key));
        dropClient(registry_, *probe_, slot);
    }
    // On disk with the next job, as soon as it can go.
    writeState();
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
            rejectName(reason), suppressedText(suppressed).c_str());
}

}  // namespace riz::wdd
