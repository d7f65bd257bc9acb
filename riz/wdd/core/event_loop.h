// The daemon's small loop: one epoll set, one signalfd and one timerfd over
// a TimerQueue. A part of the daemon registers its descriptors (`watch`),
// its signals (`onSignal`) and its timers (`at`) once, each with its own
// handler, and what it does around each turn (when the loop wakes, when
// the timer woke it, at the end of the turn, how long the loop may wait);
// `run` waits and dispatches, knowing no part by name.
#ifndef RIZ_WDD_EVENT_LOOP_H
#define RIZ_WDD_EVENT_LOOP_H

#include <signal.h>
#include <sys/signalfd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "riz/common/unique_fd.h"
#include "riz/wdd/core/timer_queue.h"

namespace riz::wdd {

class EventLoop {
public:
    using Handler = std::function<void(uint32_t events)>;
    using SignalHandler = std::function<void(const signalfd_siginfo &info)>;
    static constexpr int64_t kNever = TimerQueue::kNone;

    // Where a hook acts at the end of a turn, in this order (the hooks of
    // one step in the order they were added): the reads that could not
    // wait, the judgements they allow, the timers due, what the turn hands
    // to the writers, the measure of the turn's work, and the rest.
    enum class Step : uint8_t { Read, Judge, Timers, Write, Measure, Last };
    static constexpr size_t kSteps = 6;

    // A caller's own part of every turn (a test's); each may be left empty,
    // and each runs before the hooks of its kind.
    struct Turn {
        // The longest wait, in ms: -1 waits until a source is ready (the
        // timers wake the loop on their own), 0 only looks.
        std::function<int()> waitMs;
        // The loop woke, before any handler runs.
        std::function<void()> began;
        // The timer woke the loop (called among the handlers).
        std::function<void()> timerFired;
        // After the handlers; `ready` sources were reported.
        std::function<void(int ready)> ended;
    };

    EventLoop() = default;
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Makes the epoll set and the timerfd; false (errno set) on failure.
    bool open();

    // Reports `events` (EPOLLIN, ...) on `fd` to `handler` until unwatched.
    // Level-triggered. False (errno set) when the kernel refuses it.
    bool watch(int fd, uint32_t events, Handler handler);
    bool modify(int fd, uint32_t events);
    // Leaves `fd` out of the set, its handler kept for `resume`; neither
    // allocates, so a source may be left out and brought back every turn.
    bool suspend(int fd) { return setSuspended(fd, true); }
    bool resume(int fd) { return setSuspended(fd, false); }
    bool suspended(int fd) const;
    // Forgets `fd` (its descriptor stays open: its owner closes it). An
    // event of this turn already reported for it is dropped.
    void unwatch(int fd);

    // Blocks `signo` and hands it to `handler` when it comes. False (errno
    // set) when the signalfd cannot be made.
    bool onSignal(int signo, SignalHandler handler);

    TimerQueue::Id at(int64_t dueUs, TimerQueue::Chore chore) {
        return timers_.at(dueUs, std::move(chore));
    }
    // A timer with nothing to run: the loop turns at `dueUs`, for work that
    // its owner does at the end of every turn once it is due.
    TimerQueue::Id wakeAt(int64_t dueUs) {
        return timers_.at(dueUs, [](int64_t) {});
    }
    bool cancel(TimerQueue::Id id) { return timers_.cancel(id); }
    // Runs the timers due by `nowUs` (see TimerQueue::runDue).
    size_t runDue(int64_t nowUs) { return timers_.runDue(nowUs); }
    int64_t nextTimerUs() const noexcept { return timers_.nextUs(); }

    // Arms the timerfd for the earliest timer or `alsoUs`, whichever comes
    // first. A time that became later needs no new arming: the timer fires
    // early, finds nothing due and is armed again.
    void arm(int64_t alsoUs = kNever);
    // The time the timerfd is armed for; kNever once it fired.
    int64_t armedUs() const noexcept { return armedUs_; }

    // Runs `hook` at the end of every turn, after the caller's `ended`, at
    // `step` (by default last: for a part that acts once the turn's reads
    // and judgements are done, the keep-alives). `ready`: how many sources
    // the turn reported.
    void eachTurn(std::function<void(int ready)> hook, Step step = Step::Last) {
        turnHooks_[static_cast<size_t>(step)].push_back(std::move(hook));
    }
    // Runs `hook` when the loop wakes, before any handler, with the
    // monotonic time it woke at (read once for every hook).
    void atWake(std::function<void(int64_t wokeUs)> hook) { wakeHooks_.push_back(std::move(hook)); }
    // Runs `hook` when the timer woke the loop (among the handlers).
    void onTimer(std::function<void()> hook) { timerHooks_.push_back(std::move(hook)); }
    // How long the loop may wait, in ms (as Turn::waitMs): the shortest of
    // the parts' that are not -1.
    void waitFrom(std::function<int()> waitMs) { waitSources_.push_back(std::move(waitMs)); }
    // A due time that moves too often to be a timer (with every datagram
    // read): asked at the end of every turn, the timerfd armed for the
    // earliest of them and of the timers. Its owner does what is due when
    // the timer wakes the loop (timerFired) or at the end of the turn.
    void dueFrom(std::function<int64_t()> nextUs) { dueSources_.push_back(std::move(nextUs)); }
    // The earliest of the moving due times; kNever when none is set.
    int64_t nextDueUs() const;

    // Turns until stop() is called in one; returns 0, or -1 (errno set)
    // when waiting failed. stopping() stays true after it.
    int run(const Turn &turn = {});
    void stop() noexcept { stopping_ = true; }
    bool stopping() const noexcept { return stopping_; }

private:
    struct Watch {
        // Shared, so that a handler that unwatches its own descriptor, or
        // watches one that grows the table, keeps running on itself.
        std::shared_ptr<Handler> handler;
        uint32_t events = 0;
        uint32_t generation = 0;  // 0: not watched
        bool suspended = false;
    };
    bool control(int op, int fd, const Watch &w);
    bool setSuspended(int fd, bool suspend);
    // The watch of `fd`; nullptr (errno ENOENT) when it is not watched.
    Watch *find(int fd);
    const Watch *find(int fd) const;
    void dispatch(uint64_t data, uint32_t events);
    void readSignals();
    void timerFired();
    int waitMs(const Turn &turn) const;
    void endTurn(const Turn &turn, int ready);

    UniqueFd epoll_;
    UniqueFd timer_;
    UniqueFd signals_;
    sigset_t mask_{};
    std::array<SignalHandler, 65> signalHandlers_{};
    std::vector<Watch> watches_;  // by descriptor
    uint32_t generation_ = 0;
    TimerQueue timers_;
    std::array<std::vector<std::function<void(int ready)>>, kSteps> turnHooks_;
    std::vector<std::function<void(int64_t wokeUs)>> wakeHooks_;
    std::vector<std::function<void()>> timerHooks_;
    std::vector<std::function<int()>> waitSources_;
    std::vector<std::function<int64_t()>> dueSources_;
    int64_t armedUs_ = kNever;
    const Turn *turn_ = nullptr;
    bool stopping_ = false;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_EVENT_LOOP_H
