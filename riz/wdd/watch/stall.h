// Telling a stalled host from stuck clients. A stall is:
//   (a) the daemon's own loop woke much later than it had asked to (its
//       timer was due, the loop did not run: the daemon, or the host, was
//       stopped, starved or swapping);
//   (b) the host was suspended: CLOCK_BOOTTIME gained on CLOCK_MONOTONIC,
//       which does not count the time asleep;
//   (c) at least a share of the timed clients (and at least four) missed
//       within a short window: one fault rarely strikes most of them at once.
// Plain logic on the times it is given, so it can be tested without a host
// to stall.
#ifndef RIZ_WDD_STALL_H
#define RIZ_WDD_STALL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace riz::wdd {

class StallDetector {
public:
    static constexpr size_t kMinClients = 4;

    StallDetector(int sharePercent, int64_t windowUs, int64_t gapUs)
        : share_(sharePercent), windowUs_(windowUs), gapUs_(gapUs) {}

    // A turn of the loop begins at `monoUs` (`bootUs` on CLOCK_BOOTTIME);
    // its timer was due at `dueUs` (or never). Returns why the host stalled,
    // or "" when it did not.
    std::string onWake(int64_t monoUs, int64_t bootUs, int64_t dueUs);

    // Whether misses among `timed` clients can make a stall (c).
    bool canStall(size_t timed) const noexcept { return share_ > 0 && timed >= kMinClients; }
    // How many misses within the window make one.
    size_t needed(size_t timed) const noexcept;

    // A miss at `nowUs` among `timed` timed clients. True when it brings the
    // misses within the window to needed(timed).
    bool onMiss(int64_t nowUs, size_t timed);
    // Misses within the window before `nowUs`.
    size_t recentMisses(int64_t nowUs);
    // Forgets the misses counted so far (a stall was declared).
    void clear() noexcept { misses_.clear(); }

    int64_t windowUs() const noexcept { return windowUs_; }

private:
    int share_;
    int64_t windowUs_;
    int64_t gapUs_;
    int64_t bootOffsetUs_ = INT64_MIN;  // boot time minus monotonic time at the last wake
    std::deque<int64_t> misses_;
};

// CLOCK_BOOTTIME in microseconds.
int64_t bootTimeUs() noexcept;

}  // namespace riz::wdd

#endif  // RIZ_WDD_STALL_H
