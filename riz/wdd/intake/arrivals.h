// When the datagrams read from the daemon socket reached it, up to when
// deadlines may be judged with what has been read, and whether its queue
// filled up.
//
// The kernel stamps each datagram with the wall clock as it enters the
// socket's queue (SO_TIMESTAMPNS), under the queue's lock, so stamps come
// in the order of the queue. A ping counts from that moment, not from when
// a busy daemon got round to reading it. The stamps are turned into the
// monotonic clock of the deadlines with the offset between the two clocks
// taken at each read, which is known only within the time the three clock
// readings took (a thread preempted between them may take milliseconds), so
// each arrival is a span, and each of its ends is used where it favours the
// client:
//   - a ping's time, from which its client's next deadline runs, is its
//     latest possible arrival;
//   - a ping saves its client when its earliest possible arrival is not
//     past the client's deadline (Registry::ping);
//   - deadlines may be judged up to the earliest possible arrival of the
//     last datagram read: every datagram that came before it has been
//     read, so no ping that came in time can still be waiting.
// No datagram came after its read, nor before the one queued ahead of it.
// When the wall clock is stepped while datagrams wait (the offsets of two
// reads cannot both be true), their stamps mean nothing on the monotonic
// clock: until a read finds the queue empty, pings count from their read,
// may have come as early as the last arrival known, and nothing is judged
// past the last empty read.
//
// A full queue makes senders wait in send(), and a waiting sender's ping
// gets no stamp until it gets in: it cannot be told from silence. The queue
// is deepest just as a read begins (only reads take from it), and its depth
// then is known once a datagram that came after that moment is read: the
// datagrams read in between were all waiting. A depth of the queue's length
// means senders may have waited: the daemon's own overload
// (takeFullSeen()). Deadlines judged up to the last arrival read never pass
// such a moment unseen: while the queue is full nothing new arrives, so a
// datagram read from after it comes only after every read that began while
// it was full has had its depth told.
//
// Plain logic on the times it is given, so it is tested with made-up ones;
// no allocation.
#ifndef RIZ_WDD_ARRIVALS_H
#define RIZ_WDD_ARRIVALS_H

#include <cstddef>
#include <cstdint>

namespace riz::wdd {

class Arrivals {
public:
    // A wall clock that moved by more than this against the monotonic one
    // between two reads was stepped.
    static constexpr int64_t kStepNs = 1'000'000;
    // The most a slewed wall clock drifts from the monotonic one (adjtime's
    // 500 ppm), allowed for over the time a datagram waited.
    static constexpr int64_t kSlewPpm = 500;
    // Reads whose depth is not told yet, at most (then the oldest is told
    // with what is known, a depth at least as deep as it was).
    static constexpr size_t kPendingReads = 1024;

    // When a datagram reached the socket (µs, monotonic): no earlier than
    // `earliestUs`, no later than `latestUs`.
    struct Arrival {
        int64_t earliestUs;
        int64_t latestUs;
    };

    // `queueLength`: the most datagrams the socket queues.
    explicit Arrivals(size_t queueLength) noexcept : queueLength_(queueLength) {}

    // A read begins: the monotonic clock read just before (`monoBeforeNs`)
    // and just after (`monoAfterNs`) the wall clock (`wallNs`).
    void beginRead(int64_t monoBeforeNs, int64_t wallNs, int64_t monoAfterNs) noexcept;
    // One datagram of that read, stamped `stampNs` on the wall clock (0: no
    // stamp), which ended at `readEndUs`: when it came.
    Arrival arrived(int64_t stampNs, int64_t readEndUs) noexcept;
    // The read found the queue empty.
    void ranDry() noexcept;

    // Every datagram that reached the socket before this (µs) has been read.
    int64_t judgeableUpToUs() const noexcept { return judgeableUs_; }
    // Whether the queue was found full since the last takeFullSeen(), and
    // forgets it.
    bool takeFullSeen() noexcept;
    // The deepest the queue was found since the last takeDeepest().
    size_t takeDeepest() noexcept;
    size_t queueLength() const noexcept { return queueLength_; }
    void setQueueLength(size_t length) noexcept { queueLength_ = length; }

private:
    struct Read {
        int64_t atUs;     // when it began (latest estimate)
        uint64_t before;  // datagrams read before it
    };
    void tell(const Read &read, uint64_t queuedBefore) noexcept;
    void pushRead(int64_t atUs) noexcept;

    size_t queueLength_;
    int64_t readUs_ = 0;  // the read's start: latest estimate
    // The wall clock's lead on the monotonic one lies between these at the
    // read (the latest arrival of a stamp comes from the smallest lead).
    int64_t latestOffsetNs_ = 0;
    int64_t earliestOffsetNs_ = 0;
    int64_t readNs_ = INT64_MIN;  // when the last read began (none yet)
    bool stepped_ = false;        // stamps are not to be trusted until the queue runs dry
    int64_t lastLatestUs_ = 0;    // the arrival of the datagram read last
    int64_t lastEarliestUs_ = 0;
    int64_t judgeableUs_ = 0;
    uint64_t count_ = 0;  // datagrams read
    Read pending_[kPendingReads] = {};
    size_t first_ = 0;  // ring of reads whose depth is not told yet
    size_t pendingCount_ = 0;
    bool fullSeen_ = false;
    size_t deepest_ = 0;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_ARRIVALS_H
