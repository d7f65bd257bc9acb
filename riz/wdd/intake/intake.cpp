// The intake: the daemon socket drained in recvmmsg batches, each datagram
// decided by handleRequest(), the batch's records handed to the state
// writer, and its acknowledgements sent once they are on disk.
#include "riz/wdd/intake/intake.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "riz/common/clock.h"
#include "riz/daemon/derurodaz.h"
#include "riz/daemon/room_wait.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/intake/sender.h"

namespace riz::wdd {

namespace {

// Datagrams read per recvmmsg, and how many batches, or how much time, one
// turn of the loop spends on the daemon socket before the control socket and
// process exits get their turn. (Deadlines are judged whenever a read finds
// the queue empty, and at the end of every turn.) A batch holds what a
// millisecond on the read cadence brings at the highest rates, so that such
// a read is one call.
// When the queue is full and many senders wait on it, the kernel wakes them
// all for every datagram read, which can make one batch slow: the time limit
// keeps `wddctl` answered even then.
constexpr unsigned kBatch = 256;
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
// The three clock readings of a read take well under a microsecond; a
// thread preempted between them takes longer, and every arrival of that
// read is known only that much less closely: such readings are taken again,
// a few times at most.
constexpr int64_t kClockReadingsNs = 20'000;
constexpr int kClockTries = 3;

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
    // Makes ready for the next read the headers that the last one filled
    // (the kernel writes back only those of the datagrams it returned).
    void reset() {
        for (unsigned i = 0; i < used; ++i) {
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_un);
            msgs[i].msg_hdr.msg_controllen = kSenderControlRoom;
            msgs[i].msg_hdr.msg_flags = 0;
            msgs[i].msg_len = 0;
        }
        used = 0;
    }
    unsigned used = kBatch;  // headers filled by the last read
    Sender senders[kBatch];
};

Batch &batch() {
    static Batch b;
    return b;
}

// Reads who sent each datagram of the batch, and asks for the index
// buckets of all the batch's senders, then for their records, before any
// datagram is handled: with tens of thousands of clients nearly every
// lookup misses the caches, and so the misses of a batch overlap instead of
// coming one after the other.
void readSenders(const Registry &registry, Batch &b, int n) {
    for (int i = 0; i < n; ++i) {
        b.senders[i] = senderOf(b.msgs[i].msg_hdr, b.names[i]);
        if (b.senders[i].namesClient) registry.prefetchIndex(b.senders[i].client);
    }
    for (int i = 0; i < n; ++i)
        if (b.senders[i].namesClient) registry.prefetchClient(b.senders[i].client);
}

}  // namespace

Intake::Intake(EventLoop &loop, Parts parts, std::function<IntakeSettings()> settings,
               std::function<bool()> open)
    : loop_(loop),
      parts_(parts),
      settings_(std::move(settings)),
      open_(std::move(open)),
      acks_(parts.counters) {}

bool Intake::start(EventLoop &loop) {
    if (!open_()) return false;
    // Backed up: the loop looks at the other sources and comes back at
    // once (or soon, should the socket have run dry without being watched).
    loop.waitFrom([this] { return waitMs(); });
    // A deadline is judged only after the pings sent before it are read:
    // reading the socket judges them.
    loop.onTimer([this] { drain(); });
    loop.eachTurn([this](int) { endTurn(); }, EventLoop::Step::Read);
    return true;
}

void Intake::endTurn() {
    if (waitMs() >= 0 && !loop_.stopping()) drain();
    if (!parts_.watching.inHostStall()) return;
    // The stall of the host going on: what it left due is judged (the
    // pings queued meanwhile read first), and it is over unless the queue
    // is still full.
    const int64_t turnUs = monotonicUs();
    drain();
    parts_.watching.endHostStallTurn(turnUs, monotonicUs(), queueFull_);
}

void Intake::opened(size_t queueLength, uint32_t cadenceAbove) {
    arrivals_.setQueueLength(queueLength);
    readCadence_ = ReadCadence(cadenceAbove, arrivals_.queueLength());
    acks_.attach(socket_.get());
}

void Intake::watchSocket(bool watch) {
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

void Intake::beginRead() {
    int64_t beforeNs = 0, wallNs = 0, afterNs = INT64_MAX;
    for (int tries = 0; tries < kClockTries && afterNs - beforeNs > kClockReadingsNs; ++tries) {
        const int64_t before = monotonicNs();
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const int64_t after = monotonicNs();
        if (tries > 0 && after - before >= afterNs - beforeNs) continue;
        beforeNs = before;
        wallNs = int64_t{wall.tv_sec} * 1'000'000'000 + wall.tv_nsec;
        afterNs = after;
    }
    arrivals_.beginRead(beforeNs, wallNs, afterNs);
}

void Intake::drain() {
    Batch &b = batch();
    const IntakeSettings settings = settings_();
    RequestContext ctx{parts_.registry, parts_.probe,        parts_.events,
                       parts_.counters, settings.maxClients, 0};
    ctx.maxClientsPerUser = settings.maxClientsPerUser;
    const int64_t startUs = monotonicUs();
    for (int round = 0; round < kBatchesPerWake; ++round) {
        b.reset();
        beginRead();
        const int n =
            recvmmsg(socket_.get(), b.msgs, kBatch, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        ctx.nowUs = monotonicUs();
        readCadence_.read(ctx.nowUs,
                          parts_.counters.datagrams + static_cast<uint64_t>(std::max(n, 0)));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logLine("cannot read the daemon socket: %s", errnoText().c_str());
            ranDryUntilNextRead(ctx.nowUs);
            return;
        }
        b.used = static_cast<unsigned>(n);
        socketDry_ = false;
        if (static_cast<unsigned>(n) == kBatch) watchSocket(false);
        readSenders(parts_.registry, b, n);
        for (int i = 0; i < n; ++i) {
            const mmsghdr &m = b.msgs[i];
            const Sender &sender = b.senders[i];
            const sockaddr_un &from = b.names[i];
            const Arrivals::Arrival arrival = arrivals_.arrived(sender.stampNs, ctx.nowUs);
            ctx.arrivedUs = arrival.latestUs;
            ctx.arrivedFromUs = arrival.earliestUs;
            const Outcome out = handleRequest(ctx, b.data[i], m.msg_len, sender);
            if (settings.verbose && out.kind == Outcome::Kind::Accepted)
                logLine("accepted datagram of type %d from %s", datagramType(b.data[i], m.msg_len),
                        printable(sender.path, sender.pathLen).c_str());
            if (out.kind == Outcome::Kind::Answer)
                acks_.add(from, m.msg_hdr.msg_namelen, out, sender, ctx.arrivedUs,
                          parts_.state.ticketOfRecorded());
        }
        // Every record of this batch is on disk before any of its
        // acknowledgements leaves: they wait for the writer, and the loop
        // reads on meanwhile. (The answers that wait for no record go now,
        // unless earlier ones still wait.)
        parts_.state.write();
        sendAcks();
        if (static_cast<unsigned>(n) < kBatch) {
            // The queue ran empty: every datagram that came before this
            // read has been read.
            ranDryUntilNextRead(ctx.nowUs);
            return;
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
void Intake::timeFromAnswer() {
    if (answered_.empty()) return;
    const int64_t nowUs = monotonicUs();
    for (const ClientKey key : answered_) {
        const uint32_t slot = parts_.registry.find(key);
        if (slot != kNone) parts_.registry.retime(slot, nowUs);
    }
    answered_.clear();
}

// The socket ran dry: what could be judged is, and then the socket is
// watched, so that the next datagram wakes the loop, or, on the cadence and
// with no check of the deadlines near, left unwatched and read again in a
// millisecond (the loop then waits at most that long), whatever comes
// meanwhile read in one batch.
void Intake::ranDryUntilNextRead(int64_t nowUs) {
    socketDry_ = true;
    endDrain(true);
    watchSocket(!readCadence_.waitsFor(nowUs, parts_.registry.nextCheckUs()));
}

void Intake::endDrain(bool ranDry) {
    if (ranDry) arrivals_.ranDry();
    const size_t deepest = arrivals_.takeDeepest();
    if (deepest > parts_.counters.deepestQueue) parts_.counters.deepestQueue = deepest;
    if (arrivals_.takeFullSeen() && !queueFull_) {
        queueFull_ = true;
        ++parts_.counters.queueFullStalls;
        logLine(
            "warning: the daemon socket's queue was full (%zu datagrams): senders may have waited "
            "in send(), so no client is judged until it is read empty",
            arrivals_.queueLength());
        // A stall by share going on becomes the host's.
        parts_.watching.enterHostStall("the daemon socket's queue was full (" +
                                           std::to_string(arrivals_.queueLength()) + " datagrams)",
                                       monotonicUs());
    }
    if (queueFull_ && ranDry) {
        // Whoever waited has got in and been read: everybody timed afresh
        // (a silence once, as after any stall), with the longest pause of
        // the library's waiters added, as each of them tries again within
        // it.
        queueFull_ = false;
        parts_.watching.queueReadEmpty(monotonicUs(), kLongestRoomPauseUs);
    }
    // A full queue holds the verdicts only as long as its stall may hold
    // (--stall-hold).
    if (!queueFull_ || !parts_.watching.inHostStall()) {
        const int64_t upToUs = arrivals_.judgeableUpToUs();
        parts_.watching.expire(upToUs);
        parts_.registry.rearmAhead(upToUs + kRearmAheadUs,
                                   [&](uint32_t slot) { parts_.watching.onRearm(slot, upToUs); });
    }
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
void Intake::refuseUndurable(uint64_t ticket) {
    refused_.clear();
    parts_.counters.refusedNotDurable +=
        acks_.refuseAccepted(ticket, WATCHDOG_INTERNAL_ERROR, &refused_);
    for (const ClientKey key : refused_) {
        const uint32_t slot = parts_.registry.find(key);
        if (slot == kNone) continue;
        parts_.state.recordRemove(keyPid(key), keyTid(key));
        dropClient(parts_.registry, parts_.probe, slot);
    }
}

// The acknowledgements whose records are settled, in the order they came.
void Intake::sendAcks() {
    if (acks_.empty()) return;
    undelivered_.clear();
    answered_.clear();
    acks_.send(monotonicUs(), parts_.state.settled(), &answered_, &undelivered_);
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
void Intake::undoUndelivered() {
    for (const Undelivered &u : undelivered_) {
        const uint32_t slot = parts_.registry.find(u.key);
        if (slot == kNone) continue;
        const Client &c = parts_.registry.client(slot);
        // Refused for its lateness, or accepted and its answer lost.
        ++(u.lateUs > 0 ? parts_.counters.registrationsTooLate
                        : parts_.counters.registrationsUndone);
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
        parts_.state.recordRemove(keyPid(c.key), keyTid(c.key));
        dropClient(parts_.registry, parts_.probe, slot);
    }
    // On disk with the next job, as soon as it can go.
    parts_.state.write();
}

}  // namespace riz::wdd
