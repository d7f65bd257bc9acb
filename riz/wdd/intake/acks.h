// The acknowledgements of one batch of requests, and their sending.
//
// They are sent with sendmmsg(MSG_DONTWAIT) and never waited for: a
// receiver whose socket is gone, full or not writable for the daemon is
// skipped with a line, and one that does not read is not sent any more
// (DeafGuard). An accepted registration whose acknowledgement does not go
// out is handed back, so that the daemon undoes it: its client was told
// nothing (and its library reports a failure after its wait), so it must
// not be watched.
#ifndef RIZ_WDD_ACKS_H
#define RIZ_WDD_ACKS_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/intake/deaf_guard.h"
#include "riz/wdd/intake/request.h"
#include "riz/wdd/intake/unix_diag.h"
#include "riz/wdd/watch/registry.h"

namespace riz::wdd {

// An accepted registration whose acknowledgement did not go out, or went
// out as a refusal for coming too late (AckSender::kAnswerWithinUs).
struct Undelivered {
    ClientKey key;
    int error;  // the send's errno; 0 when it was not sent (AckVerdict) or late
    AckVerdict verdict;
    int64_t lateUs = 0;  // > 0: refused, this long after its request came
};

class AckSender {
public:
    // The send buffer asked for: room for the acknowledgements of tens of
    // thousands of clients that register at once and are slow to read them
    // (about 768 bytes each as the kernel charges them), so that a burst of
    // slow readers never fills it, nor a quarter of it (the most one user
    // may hold unread, see DeafGuard). Memory is taken only while they wait.
    static constexpr int kWantedSendBuffer = 64 * 1024 * 1024;
    // The latest a registration is acknowledged as done after its request
    // reached the socket. Its library waits 15 s (three waits of 5 s) from
    // its send and then reports the registration failed, keeping its
    // socket bound: an acknowledgement later than that would be read by
    // nobody, and the daemon would watch a client whose library holds it
    // failed (and call it missed). A third of the wait is left for the
    // arrival being known only from the read (a wall clock that stepped).
    static constexpr int64_t kAnswerWithinUs = 10'000'000;

    explicit AckSender(Counters &counters)
        : counters_(counters), receivers_(counters), guard_(receivers_) {}

    // Sets up sending on the daemon socket: enlarges its send buffer (beyond
    // net.core.wmem_max when root) and opens the look at receivers. Logs
    // what falls short; sending works in any case.
    void attach(int socketFd);
    size_t sendBufferBytes() const noexcept { return sendBuffer_; }
    size_t deafReceivers() const noexcept { return guard_.deafReceivers(); }

    // Queues the acknowledgement of an answered request from `sender`, at
    // address `to`, that arrived at `arrivedUs` (monotonic) and may go out
    // once the state file's job `ticket` is settled (StateWriter: its
    // records are then on disk, or known not to be). Acknowledgements go
    // out in the order they were queued, so a later ticket never goes
    // before an earlier one.
    void add(const sockaddr_un &to, socklen_t toLen, const Outcome &out, const Sender &sender,
             int64_t arrivedUs, uint64_t ticket);
    bool empty() const noexcept { return pending_.empty(); }

    // Turns every queued acknowledgement of acceptance up to `ticket` into
    // one carrying `status`, for what it accepted could not be made
    // durable; appends to *registrations the client of each registration
    // among them that is still the last word on its client, which the
    // daemon must undo (its client will hold it failed). Returns how many
    // acknowledgements it changed.
    size_t refuseAccepted(uint64_t ticket, int32_t status, std::vector<ClientKey> *registrations);

    // Sends the queued acknowledgements up to `ticket` and forgets them;
    // appends to *answered every accepted registration whose
    // acknowledgement went out (its client's clock starts now), and to
    // *undelivered every one whose acknowledgement did not go out or came
    // too late (unless a later request settled its client). `nowUs` is the
    // monotonic clock.
    void send(int64_t nowUs, uint64_t ticket, std::vector<ClientKey> *answered,
              std::vector<Undelivered> *undelivered);

private:
    struct Pending {
        sockaddr_un addr;
        socklen_t addrLen;
        unsigned char bytes[kAckSize];
        uint32_t uid;
        int32_t pid;
        ClientKey client;
        int64_t arrivedUs;
        uint64_t ticket;
        int16_t ackType;
        bool accepted;      // an acknowledgement of acceptance
        bool lastWord;      // no later request about its client is queued
        bool undoable;      // an accepted registration, still the last word on its client
        uint64_t prevSame;  // the number of the one before it of its client, or kNoAck
    };
    static constexpr uint64_t kNoAck = UINT64_MAX;
    void failed(const Pending &ack, int error, AckVerdict verdict, int64_t nowMs,
                std::vector<Undelivered> *undelivered);
    // Turns an acknowledgement of acceptance into one carrying `status`.
    static void refuse(Pending &p, int32_t status);

    Counters &counters_;
    int fd_ = -1;
    size_t sendBuffer_ = 0;
    KernelReceivers receivers_;
    DeafGuard guard_;
    // The queue's blocks and the index's nodes are kept for reuse once
    // freed: answering allocates nothing per request once the busiest
    // queue so far has been seen.
    std::pmr::unsynchronized_pool_resource pool_;
    // Queued in order, numbered from base_ on: many wait while the state
    // file is slow, so that a client's earlier ones are found through its
    // latest (and prevSame), never by a walk through them all.
    std::pmr::deque<Pending> pending_{&pool_};
    uint64_t base_ = 0;
    std::pmr::unordered_map<ClientKey, uint64_t> latest_{&pool_};
    std::vector<AckTarget> targets_;
    std::vector<AckVerdict> verdicts_;
    std::vector<size_t> toSend_;
    RateLimit failLog_{20, 10000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_ACKS_H
