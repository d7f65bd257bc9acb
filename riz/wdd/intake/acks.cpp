/*
 * Queues acknowledgements and sends them in batches without waiting for a receiver. add() numbers
 * and appends an entry, refuseAccepted() may rewrite queued ones into refusals, and send() takes
 * the front of the queue up to a ticket, has the guard judge it, sends what passed and drops it
 * all. An entry still undoable when send() takes it ends up in exactly one of its two lists.
 * attach() has to come first, since it sets the socket and the guard's buffer size.
 */
#include "riz/wdd/intake/acks.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/core/log.h"

namespace riz::wdd {
namespace {

constexpr size_t kPerCall = 64;

}  // namespace

void AckSender::attach(int socketFd) {
    fd_ = socketFd;
    // The kernel doubles what it is given, for its bookkeeping.
    const int wanted = kWantedSendBuffer / 2;
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    int got = 0;
    socklen_t len = sizeof got;
    // The size read back is the doubled one, so it compares directly with kWantedSendBuffer. A
    // failed query leaves 0, which also brings the warning.
    sendBuffer_ = getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &got, &len) == 0 && got > 0
                      ? static_cast<size_t>(got)
                      : 0;
    if (sendBuffer_ < static_cast<size_t>(kWantedSendBuffer))
        logLine(
            "warning: the daemon socket's send buffer is %zu KiB, not %d KiB "
            "(net.core.wmem_max limits it without root): fewer acknowledgements can wait unread",
            sendBuffer_ / 1024, kWantedSendBuffer / 1024);
    guard_.setSendBuffer(sendBuffer_);
    if (!receivers_.open(fd_))
        logLine(
            "warning: no socket diagnostics (NETLINK_SOCK_DIAG: %s): receivers that do not read "
            "their acknowledgements can only be rationed, not found",
            errnoText().c_str());
}

void AckSender::add(const sockaddr_un &to, socklen_t toLen, const Outcome &out,
                    const Sender &sender, int64_t arrivedUs, uint64_t ticket) {
    Pending p;
    p.addr = to;
    p.addrLen = toLen;
    encodeAck(out, p.bytes);
    p.uid = sender.uid;
    p.pid = sender.pid;
    p.client = out.client;
    p.arrivedUs = arrivedUs;
    // Raised to the ticket of the entry before it: 3 queued after 5 is stored as 5. Tickets thus
    // never fall along the queue, and refuseAccepted() and send() can stop at the first one too
    // high.
    p.ticket = pending_.empty() ? ticket : std::max(ticket, pending_.back().ticket);
    const bool accepted = out.status == WATCHDOG_SUCCESS;
    p.ackType = out.ackType;
    p.accepted = accepted;
    p.lastWord = true;
    p.undoable = accepted && out.ackType == WATCHDOG_REGISTER_ACK_PACKET;
    // Entry n lies at pending_[n - base_] while it is queued: with base_ at 100 and three entries
    // waiting, this one becomes 103.
    const uint64_t number = base_ + pending_.size();
    uint64_t &latest = latest_.try_emplace(out.client, kNoAck).first->second;
    p.prevSame = latest != kNoAck && latest >= base_ ? latest : kNoAck;
    latest = number;
    // A later request about the same client settles what becomes of it.
    // (Those before one already settled are settled too.)
    if (accepted)
        for (uint64_t n = p.prevSame; n != kNoAck && n >= base_;) {
            // A refused request does not get here, so it leaves an earlier registration undoable.
            // Stopping at an entry already settled means each is settled at most once.
            Pending &earlier = pending_[n - base_];
            if (!earlier.lastWord) break;
            earlier.lastWord = false;
            earlier.undoable = false;
            n = earlier.prevSame;
        }
    pending_.push_back(p);
}

// Rewrites the entry in place, keeping its address and type. Clearing accepted keeps a second
// refuseAccepted() from counting it; clearing undoable keeps send() from reporting it again.
void AckSender::refuse(Pending &p, int32_t status) {
    Outcome answer;
    answer.kind = Outcome::Kind::Answer;
    answer.ackType = p.ackType;
    answer.status = status;
    encodeAck(answer, p.bytes);
    p.accepted = false;
    p.undoable = false;
}

size_t AckSender::refuseAccepted(uint64_t ticket, int32_t status,
                                 std::vector<ClientKey> *registrations) {
    size_t refused = 0;
    for (Pending &p : pending_) {
        if (p.ticket > ticket) break;
        if (!p.accepted) continue;
        ++refused;
        if (p.ackType == WATCHDOG_REGISTER_ACK_PACKET && p.lastWord)
            registrations->push_back(p.client);
        refuse(p, status);
    }
    return refused;
}

void AckSender::send(int64_t nowUs, uint64_t ticket, std::vector<ClientKey> *answered,
                     std::vector<Undelivered> *undelivered) {
    size_t due = 0;
    while (due < pending_.size() && pending_[due].ticket <= ticket)
        ++due;
    if (due == 0) return;
    const int64_t nowMs = nowUs / 1000;
    constexpr size_t pathOffset = offsetof(sockaddr_un, sun_path);
    targets_.clear();
    for (size_t i = 0; i < due; ++i) {
        Pending &p = pending_[i];
        // Exactly 10 s still passes; arrived at 2,000,000 and handled at 12,500,000 makes
        // 10,500,000, which is refused. As refuse() clears undoable, a refusal that then fails to
        // go out is not reported a second time.
        if (p.undoable && nowUs - p.arrivedUs > kAnswerWithinUs) {
            // Its library has stopped waiting, or is about to: told it
            // failed, should it still listen, and undone.
            undelivered->push_back(Undelivered{p.client, 0, AckVerdict::Send, nowUs - p.arrivedUs});
            refuse(p, WATCHDOG_INTERNAL_ERROR);
        }
        // An address that ends before its path would make the subtraction wrap, and a path that
        // fills sun_path has no NUL. The targets point into pending_, which must stay unchanged
        // until judge() returns.
        const size_t room = p.addrLen > pathOffset ? p.addrLen - pathOffset : 0;
        targets_.push_back(
            AckTarget{p.addr.sun_path, strnlen(p.addr.sun_path, room), p.uid, p.pid});
    }
    guard_.judge(targets_, &verdicts_, nowUs);
    toSend_.clear();
    for (size_t i = 0; i < due; ++i) {
        if (verdicts_[i] == AckVerdict::Send) {
            toSend_.push_back(i);
        } else {
            ++counters_.acksSkipped;
            failed(pending_[i], 0, verdicts_[i], nowMs, undelivered);
            pending_[i].undoable = false;
        }
    }

    mmsghdr msgs[kPerCall];
    iovec iov[kPerCall];
    size_t done = 0;
    while (done < toSend_.size()) {
        const size_t count = std::min(toSend_.size() - done, kPerCall);
        for (size_t i = 0; i < count; ++i) {
            Pending &a = pending_[toSend_[done + i]];
            iov[i] = iovec{a.bytes, sizeof a.bytes};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &a.addr;
            msgs[i].msg_hdr.msg_namelen = a.addrLen;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg stops at the first message that fails and returns how many went before it; the
        // error shows only when that message heads the next call. With the fourth of ten gone,
        // this gives 3, then -1, then 6.
        const int sent =
            sendmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            counters_.acksSent += static_cast<uint64_t>(sent);
            for (int i = 0; i < sent; ++i) {
                const Pending &a = pending_[toSend_[done + static_cast<size_t>(i)]];
                if (a.undoable) answered->push_back(a.client);
            }
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        // Gone, full or not ours to write to: never wait for it, say so and
        // go on with the next one.
        ++counters_.ackFailures;
        failed(pending_[toSend_[done]], sent < 0 ? errno : EIO, AckVerdict::Send, nowMs,
               undelivered);
        ++done;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(due));
    // Moves together with the erase, or the numbers in latest_ and prevSame would lead to the
    // wrong entries.
    base_ += due;
    if (pending_.empty()) {
        latest_.clear();
    } else if (latest_.size() > 2 * pending_.size() + 4096) {
        // A queue that never runs empty would let numbers of dropped entries pile up. With 1000
        // waiting, the sweep runs above 6096 and leaves at most one number per waiting entry.
        for (auto it = latest_.begin(); it != latest_.end();)
            it = it->second < base_ ? latest_.erase(it) : std::next(it);
    }
}

void AckSender::failed(const Pending &ack, int error, AckVerdict verdict, int64_t nowMs,
                       std::vector<Undelivered> *undelivered) {
    uint64_t suppressed = 0;
    if (error != 0 && failLog_.allow(nowMs, &suppressed))
        logLine("cannot answer %s: %s%s",
                printable(ack.addr.sun_path, sizeof ack.addr.sun_path).c_str(),
                errnoText(error).c_str(), suppressedText(suppressed).c_str());
    if (ack.undoable) undelivered->push_back(Undelivered{ack.client, error, verdict});
}

}  // namespace riz::wdd
