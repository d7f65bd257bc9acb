// When the daemon socket is read on a cadence rather than on every
// datagram. Woken per datagram, a busy daemon spends most of its time
// being woken; above a rate where batches pay, the loop leaves the socket
// unwatched once it ran dry and reads it again about a millisecond later,
// so each read takes what came meanwhile in one batch.
//
// It holds only where waiting costs no client anything: deadlines are
// still judged only after the queue has been read (the deadline timer's
// turn reads it first), and near a check the socket is read per datagram
// again, so that the check finds no backlog to read before it reports a
// miss; a registration waits at most one cadence longer,
// and a cadence is only kept while what the socket may queue holds
// several cadences of the rate seen, so that no sender ever finds the
// queue full for its sake. Below the rate (with some hysteresis) nothing
// changes. Plain logic on the counts and times it is given.
#ifndef RIZ_WDD_READ_CADENCE_H
#define RIZ_WDD_READ_CADENCE_H

#include <cstddef>
#include <cstdint>

namespace riz::wdd {

class ReadCadence {
public:
    // The rate is measured over windows this long.
    static constexpr int64_t kWindowUs = 20'000;
    // How long the socket may wait between two reads on the cadence.
    static constexpr int64_t kCadenceUs = 1000;

    // `onPerS`: from this many datagrams a second the cadence is kept (0:
    // never); it is left below half of it. `queueLength`: the most
    // datagrams the socket queues.
    ReadCadence(double onPerS, size_t queueLength) noexcept
        : onPerS_(onPerS), queueLength_(queueLength) {}
    void setQueueLength(size_t length) noexcept { queueLength_ = length; }

    // A read at `nowUs`; `datagrams`: how many were read since the start.
    void read(int64_t nowUs, uint64_t datagrams) noexcept;

    // Whether a socket that ran dry is left unwatched, to be read again
    // after kCadenceUs.
    bool onCadence() const noexcept { return on_; }

    // How near the next check of the deadlines may be before a socket that
    // ran dry is watched again. The deadline timer's turn reads what is
    // queued before it judges, and on the cadence that is up to a cadence's
    // datagrams: read per datagram from this far ahead, the check finds next
    // to none and is reported as soon as woken per datagram.
    static constexpr int64_t kCheckLeadUs = 2 * kCadenceUs;

    // Whether a socket that ran dry at `nowUs` waits for the next read on
    // the cadence, with the deadlines' next check at `nextCheckUs`.
    bool waitsFor(int64_t nowUs, int64_t nextCheckUs) const noexcept {
        return on_ && nextCheckUs - nowUs > kCheckLeadUs;
    }

private:
    bool roomFor(double perS) const noexcept;

    double onPerS_;
    size_t queueLength_;
    int64_t windowUs_ = -1;
    uint64_t windowDatagrams_ = 0;
    bool on_ = false;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_READ_CADENCE_H
