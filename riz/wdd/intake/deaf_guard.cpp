/*
 * Decides for each acknowledgement of a batch whether it may go out, by what its receiver and its
 * user already leave unread. judge() drives it: under low pressure the whole batch passes;
 * otherwise it tracks the batch's receivers, looks at the tracked queues if a look is due, and
 * decides one acknowledgement after another. decide() raises the counts in tracked_ and pinned_
 * with each one it lets go, and the next look corrects them. Pointers into tracked_ link the
 * steps, so no receiver of the current batch may be erased before judge() is done.
 */
#include "riz/wdd/intake/deaf_guard.h"

#include <algorithm>

#include "riz/common/clock.h"

namespace riz::wdd {

const char *verdictText(AckVerdict verdict) noexcept {
    switch (verdict) {
    case AckVerdict::Send:
        return "sent";
    case AckVerdict::Deaf:
        return "its receiver does not read its acknowledgements";
    case AckVerdict::OverBudget:
        return "sockets of its user hold too many unread acknowledgements";
    case AckVerdict::Unverified:
        return "its receiver's queue cannot be looked at and many acknowledgements are unread";
    }
    return "?";
}

DeafGuard::DeafGuard(ReceiverProbe &probe, size_t sendBufferBytes)
    : probe_(probe), clockUs_(monotonicUs) {
    setSendBuffer(sendBufferBytes);
}

void DeafGuard::setSendBuffer(size_t bytes) noexcept {
    sendBuffer_ = bytes;
    // With 212992 bytes the mark is 53248 and the user's share 13 acknowledgements, raised to the
    // floor of 16; with 64 MiB they are 65536 and 4096.
    pressureBytes_ = std::min(kPressureBytes, bytes / 4);
    // A sixteenth of the buffer each, so that even several users with deaf
    // sockets leave most of it to everybody else.
    userBudget_ = std::max<size_t>(4 * kDeafAcks, bytes / 16 / kChargePerAck);
}

size_t DeafGuard::deafReceivers() const noexcept {
    size_t deaf = 0;
    for (const auto &entry : tracked_)
        if (entry.second.state == ReceiverState::Unread && entry.second.sentUnread >= kDeafAcks)
            ++deaf;
    return deaf;
}

void DeafGuard::judge(const std::vector<AckTarget> &acks, std::vector<AckVerdict> *verdicts,
                      int64_t nowUs) {
    verdicts->assign(acks.size(), AckVerdict::Send);
    if (acks.empty()) return;
    const int64_t nowMs = nowUs / 1000;
    const size_t queued = probe_.queuedBytes();
    if (!watching_) {
        // Two marks keep the state from flipping: with a mark of 64 KiB, watching starts at 65536
        // unread bytes and ends only below 32768.
        if (queued < pressureBytes_) return;
        startWatching(queued, nowMs);
    } else if (queued < pressureBytes_ / 2) {
        stopWatching(queued, nowMs);
        return;
    }
    trackBatch(acks);
    if (nowUs >= nextLookUs_) {
        lookAtReceivers(nowUs);
        const int64_t doneUs = clockUs_();
        // A look begun at 1,000,000 and done at 1,002,000 puts the next at 1,008,000, so 2 ms of 8
        // go to looking. clockUs_ and nowUs must be the same clock.
        nextLookUs_ = doneUs + 3 * (doneUs - nowUs);
    }
    for (size_t i = 0; i < acks.size(); ++i)
        (*verdicts)[i] = decide(acks[i], batchReceivers_[i], queued, nowUs);
    for (Receiver *r : batchReceivers_)
        if (r != nullptr) r->inBatch = false;
}

// Nothing sent earlier is counted: a receiver already holding a hundred unread can get kDeafAcks
// more before it is judged deaf.
void DeafGuard::startWatching(size_t queued, int64_t nowMs) {
    watching_ = true;
    uint64_t suppressed = 0;
    if (log_.allow(nowMs, &suppressed))
        logLine(
            "unread acknowledgements hold %zu KiB of the daemon socket's %zu KiB send buffer: "
            "looking for receivers that do not read",
            queued / 1024, sendBuffer_ / 1024);
}

void DeafGuard::stopWatching(size_t queued, int64_t nowMs) {
    watching_ = false;
    // Lets the next watch begin with a look at once.
    nextLookUs_ = 0;
    tracked_.clear();
    pinned_.clear();
    unverified_.clear();
    reportedUsers_.clear();
    reportedUnverified_ = false;
    uint64_t suppressed = 0;
    if (log_.allow(nowMs, &suppressed))
        logLine("unread acknowledgements are down to %zu KiB: every receiver is answered again",
                queued / 1024);
}

void DeafGuard::trackBatch(const std::vector<AckTarget> &acks) {
    batchReceivers_.assign(acks.size(), nullptr);
    for (size_t i = 0; i < acks.size(); ++i) {
        const AckTarget &a = acks[i];
        const std::string_view path(a.path, a.pathLen);
        auto it = tracked_.find(path);
        if (it == tracked_.end()) {
            if (tracked_.size() >= kMaxTracked) continue;  // judged as one that cannot be seen
            it = tracked_.emplace(std::string(path), Receiver{}).first;
        }
        Receiver &r = it->second;
        // Another process may live in another network namespace, so the one found earlier is
        // dropped for the prober to find anew.
        if (r.pid != a.pid) {
            r.pid = a.pid;
            r.ns = 0;
        }
        r.uid = a.uid;
        r.inBatch = true;
        // Acknowledgements to one path share an entry: of six to a receiver just seen empty, four
        // go out and two are Deaf, if its user is within budget. Map nodes keep their address when
        // the table grows, so the pointer stays good.
        batchReceivers_[i] = &r;
    }
}

void DeafGuard::lookAtReceivers(int64_t nowUs) {
    // The queries' strings keep their room from one look to the next.
    queries_.resize(tracked_.size());
    queried_.clear();
    size_t n = 0;
    for (auto &entry : tracked_) {
        ReceiverQuery &q = queries_[n++];
        q.path.assign(entry.first);
        q.pid = entry.second.pid;
        q.ns = entry.second.ns;
        // Only a receiver about to be answered must be the socket now bound
        // at its path; for the others any socket of that name will do.
        q.checkFile = entry.second.inBatch;
        queried_.push_back(&entry.second);
    }
    probe_.look(queries_);
    for (size_t i = 0; i < queries_.size(); ++i) {
        Receiver &r = *queried_[i];
        r.ns = queries_[i].ns;
        r.state = queries_[i].state;
        // Reading a part earns nothing: a receiver that has read three of four still counts four
        // until its queue is seen empty.
        if (r.state != ReceiverState::Unread) r.sentUnread = 0;
    }
    // Has to follow the loop above, since it erases receivers that queried_ points at.
    forgetIdleReceivers();

    pinned_.clear();
    for (const auto &entry : tracked_) {
        const Receiver &r = entry.second;
        if (r.sentUnread == 0) continue;
        Held &held = pinned_[r.uid];
        held.all += r.sentUnread;
        // Age runs from the first unread one, so one sent 150 ms ago and two sent 10 ms ago count
        // as three aged.
        if (nowUs - r.unreadSinceUs >= kSlowReaderUs) held.aged += r.sentUnread;
    }
}

void DeafGuard::forgetIdleReceivers() {
    // Receivers that have read everything (or cannot be seen any more) need
    // no watching until they are answered again.
    for (auto it = tracked_.begin(); it != tracked_.end();) {
        // Batch members stay whatever their state, as batchReceivers_ points at them.
        if (!it->second.inBatch && it->second.state != ReceiverState::Unread)
            it = tracked_.erase(it);
        else
            ++it;
    }
    if (tracked_.size() <= kMaxTracked) return;
    for (auto it = tracked_.begin(); it != tracked_.end() && tracked_.size() > kMaxTracked;) {
        if (!it->second.inBatch && it->second.sentUnread == 0)
            it = tracked_.erase(it);
        else
            ++it;
    }
}

AckVerdict DeafGuard::decide(const AckTarget &ack, Receiver *r, size_t queued, int64_t nowUs) {
    const int64_t nowMs = nowUs / 1000;
    if (r == nullptr || r->state == ReceiverState::Unknown)
        return decideUnverified(ack, queued, nowMs);
    // Nothing is bound there: the send fails at once and is counted as such.
    if (r->state == ReceiverState::Gone) return AckVerdict::Send;
    uint64_t suppressed = 0;
    if (r->state == ReceiverState::Unread && r->sentUnread >= kDeafAcks) {
        if (!r->reported && log_.allow(nowMs, &suppressed))
            logLine(
                "deaf receiver: %s (uid %u) leaves %u or more acknowledgements unread; it gets "
                "no more until it reads them",
                printable(ack.path, ack.pathLen).c_str(), ack.uid, r->sentUnread);
        // Set even when the rate limit swallowed the line, so it is not tried again while the
        // receiver stays tracked.
        r->reported = true;
        return AckVerdict::Deaf;
    }
    Held &held = pinned_[ack.uid];
    // With a budget of 16, a user is stopped at 16 acknowledgements held for 100 ms, or at 64 of
    // any age. Between looks only the second count grows.
    if (held.aged >= userBudget_ || held.all >= 4 * userBudget_) {
        if (reportedUsers_.insert(ack.uid).second && log_.allow(nowMs, &suppressed))
            logLine(
                "uid %u: sockets that do not read hold %u acknowledgements; requests of uid %u "
                "go unanswered until they are read",
                ack.uid, held.all, ack.uid);
        return AckVerdict::OverBudget;
    }
    // Counted at the verdict, so that later ones in the same batch see it. The receiver is taken
    // as Unread until a look says otherwise, which makes kDeafAcks hold between looks too.
    ++held.all;
    if (r->sentUnread++ == 0) r->unreadSinceUs = nowUs;
    r->state = ReceiverState::Unread;
    return AckVerdict::Send;
}

AckVerdict DeafGuard::decideUnverified(const AckTarget &ack, size_t queued, int64_t nowMs) {
    bool allowed = queued < sendBuffer_ / 2;
    if (allowed) {
        Window &w = unverified_[ack.uid];
        // The window opens with an acknowledgement, not on the full second: 16 let go between
        // 5,000 and 5,200 ms use it up until 6,000. These sends enter neither sentUnread nor
        // pinned_, so only this ration and the half-buffer test limit them.
        if (nowMs - w.startMs >= 1000) {
            w.startMs = nowMs;
            w.used = 0;
        }
        allowed = w.used < kUnverifiedPerSecond;
        if (allowed) ++w.used;
    }
    if (allowed) return AckVerdict::Send;
    uint64_t suppressed = 0;
    if (!reportedUnverified_ && log_.allow(nowMs, &suppressed))
        logLine(
            "cannot look at the queue of %s (uid %u), perhaps in another network namespace: "
            "answers to such receivers are rationed while acknowledgements pile up unread",
            printable(ack.path, ack.pathLen).c_str(), ack.uid);
    reportedUnverified_ = true;
    return AckVerdict::Unverified;
}

}  // namespace riz::wdd
