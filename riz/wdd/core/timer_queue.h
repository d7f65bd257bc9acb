// The daemon's timed chores in one queue: a part of the daemon arms its own
// timer (`at`), and may take it back (`cancel`); the loop arms its one
// timerfd for nextUs() and calls runDue() once a turn, knowing no chore by
// name. Plain logic on the times it is given (the monotonic clock, in
// microseconds), so tests run it on simulated time.
#ifndef RIZ_WDD_TIMER_QUEUE_H
#define RIZ_WDD_TIMER_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

namespace riz::wdd {

class TimerQueue {
public:
    using Id = uint64_t;
    using Chore = std::function<void(int64_t nowUs)>;
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    static constexpr Id kNoTimer = 0;

    // Runs `chore` once `dueUs` has come. Never kNoTimer.
    Id at(int64_t dueUs, Chore chore);
    // Takes back a timer that has not run; false when it ran or was taken
    // back already (so a stale id is harmless).
    bool cancel(Id id);

    // When the earliest timer is due; kNone when none is armed.
    int64_t nextUs() const noexcept;
    // Runs every timer due by `nowUs`, the earliest first (those of one time
    // in the order they were armed), each once. A timer that a chore arms
    // for a time already past waits for the next call, so a chore that
    // re-arms itself cannot hold the loop.
    size_t runDue(int64_t nowUs);

    size_t size() const noexcept { return chores_.size(); }

private:
    std::map<std::pair<int64_t, Id>, Chore> chores_;  // by due time, then by arming order
    std::unordered_map<Id, int64_t> dueOf_;
    Id last_ = kNoTimer;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_TIMER_QUEUE_H
