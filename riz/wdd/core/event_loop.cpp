/*
 * Waits on one epoll set and passes what it reports to handlers, turn after turn. Watches sit in a
 * table indexed by descriptor, and a tag in the event data leads dispatch to the timerfd, the
 * signalfd or a watch. open() must succeed before anything is watched or run. A turn goes from the
 * wait through wake hooks and handlers to the end-of-turn hooks, then arms the timerfd for the
 * next due time. A due timer only wakes the loop: its chore runs when runDue() is called.
 */
#include "riz/wdd/core/event_loop.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "riz/common/clock.h"

namespace riz::wdd {

namespace {

// The loop's own sources, told apart from descriptors by the tag in the
// high half of the event data; a descriptor's event carries its watch's
// generation there instead (never 0 or these).
constexpr uint32_t kTimerTag = 0xFFFF'FFFF;
constexpr uint32_t kSignalTag = 0xFFFF'FFFE;
constexpr uint32_t kLastGeneration = 0xFFFF'FFFD;

// Tag 3 with descriptor 7 gives 0x0000000300000007. The cast to 32 bits keeps a sign extension out
// of the tag's half.
uint64_t dataOf(uint32_t tag, int fd) {
    return (uint64_t{tag} << 32) | static_cast<uint32_t>(fd);
}

bool addOwn(int epoll, int fd, uint32_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = dataOf(tag, fd);
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

bool EventLoop::open() {
    sigemptyset(&mask_);
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return false;
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    return timer_ && addOwn(epoll_.get(), timer_.get(), kTimerTag);
}

EventLoop::Watch *EventLoop::find(int fd) {
    Watch *w = fd >= 0 && static_cast<size_t>(fd) < watches_.size()
                   ? &watches_[static_cast<size_t>(fd)]
                   : nullptr;
    if (w != nullptr && w->generation != 0) return w;
    errno = ENOENT;
    return nullptr;
}

const EventLoop::Watch *EventLoop::find(int fd) const {
    return const_cast<EventLoop *>(this)->find(fd);
}

bool EventLoop::control(int op, int fd, const Watch &w) {
    epoll_event ev{};
    ev.events = w.events;
    // EPOLL_CTL_MOD replaces the data as well as the events, so the generation is written again;
    // without it dispatch would drop the event.
    ev.data.u64 = dataOf(w.generation, fd);
    return epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
}

bool EventLoop::watch(int fd, uint32_t events, Handler handler) {
    if (fd < 0 || find(fd) != nullptr) {
        errno = fd < 0 ? EBADF : EEXIST;
        return false;
    }
    if (static_cast<size_t>(fd) >= watches_.size()) watches_.resize(static_cast<size_t>(fd) + 1);
    // Counts 0xFFFFFFFC, 0xFFFFFFFD, then 1 again, so it skips 0 and the two tags. A reused
    // descriptor number thus gets a generation different from the one in a stale event.
    generation_ = generation_ >= kLastGeneration ? 1 : generation_ + 1;
    Watch w{std::make_shared<Handler>(std::move(handler)), events, generation_, false};
    if (!control(EPOLL_CTL_ADD, fd, w)) return false;
    watches_[static_cast<size_t>(fd)] = std::move(w);
    return true;
}

bool EventLoop::modify(int fd, uint32_t events) {
    Watch *w = find(fd);
    if (w == nullptr) return false;
    const uint32_t before = w->events;
    w->events = events;
    // A suspended descriptor is not in the set, where a MOD would fail; the stored events take
    // effect when resume adds it again.
    if (w->suspended || control(EPOLL_CTL_MOD, fd, *w)) return true;
    w->events = before;
    return false;
}

bool EventLoop::setSuspended(int fd, bool suspend) {
    Watch *w = find(fd);
    if (w == nullptr) return false;
    if (w->suspended == suspend) return true;
    const bool done = suspend ? epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0
                              : control(EPOLL_CTL_ADD, fd, *w);
    if (done) w->suspended = suspend;
    return done;
}

bool EventLoop::suspended(int fd) const {
    const Watch *w = find(fd);
    return w != nullptr && w->suspended;
}

void EventLoop::unwatch(int fd) {
    Watch *w = find(fd);
    if (w == nullptr) return;
    if (!w->suspended) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    *w = Watch{};
}

bool EventLoop::onSignal(int signo, SignalHandler handler) {
    if (signo <= 0 || static_cast<size_t>(signo) >= signalHandlers_.size()) {
        errno = EINVAL;
        return false;
    }
    sigaddset(&mask_, signo);
    sigprocmask(SIG_BLOCK, &mask_, nullptr);
    const bool fresh = !signals_;
    // Passing the existing signalfd replaces its mask in place, so it is added to the epoll set
    // only the first time. The mask holds every signal asked for so far.
    const int fd = signalfd(fresh ? -1 : signals_.get(), &mask_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return false;
    if (fresh) {
        signals_.reset(fd);
        if (!addOwn(epoll_.get(), fd, kSignalTag)) return false;
    }
    signalHandlers_[static_cast<size_t>(signo)] = std::move(handler);
    return true;
}

void EventLoop::arm(int64_t alsoUs) {
    int64_t want = timers_.nextUs();
    if (alsoUs < want) want = alsoUs;
    if (want == armedUs_) return;
    if (want > armedUs_ && armedUs_ != kNever && want != kNever) return;
    itimerspec when{};
    // A want of 2,500,000 us becomes 2 s and 500,000,000 ns. For kNever the value stays zero,
    // which disarms the timer.
    if (want != kNever) {
        when.it_value.tv_sec = want / 1'000'000;
        when.it_value.tv_nsec = (want % 1'000'000) * 1000;
        // Zero would disarm it: a time at the clock's start is long past.
        if (want <= 0) when.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
    armedUs_ = want;
}

void EventLoop::timerFired() {
    uint64_t expirations;
    if (read(timer_.get(), &expirations, sizeof expirations) < 0) {
    }
    // The timer is one-shot and now spent. Left at the old time, this would make arm() take the
    // timer for armed and return early, and the loop would not wake for the next one.
    armedUs_ = kNever;
    if (turn_ != nullptr && turn_->timerFired) turn_->timerFired();
    for (const auto &hook : timerHooks_)
        hook();
}

void EventLoop::readSignals() {
    signalfd_siginfo info;
    while (read(signals_.get(), &info, sizeof info) == sizeof info) {
        if (info.ssi_signo < signalHandlers_.size() && signalHandlers_[info.ssi_signo])
            signalHandlers_[info.ssi_signo](info);
    }
}

void EventLoop::dispatch(uint64_t data, uint32_t events) {
    const uint32_t tag = static_cast<uint32_t>(data >> 32);
    const int fd = static_cast<int>(static_cast<uint32_t>(data));
    if (tag == kTimerTag) return timerFired();
    if (tag == kSignalTag) return readSignals();
    Watch *w = find(fd);
    // Unwatched since it was reported, and perhaps its number reused.
    if (w == nullptr || w->generation != tag) return;
    const std::shared_ptr<Handler> handler = w->handler;
    (*handler)(events);
}

int64_t EventLoop::nextDueUs() const {
    int64_t next = kNever;
    for (const auto &source : dueSources_)
        next = std::min(next, source());
    return next;
}

int EventLoop::waitMs(const Turn &turn) const {
    int wait = turn.waitMs ? turn.waitMs() : -1;
    for (const auto &source : waitSources_) {
        const int ms = source();
        // Of -1, 20 and 5 the result is 5; -1 remains only when no source sets a limit.
        if (ms >= 0 && (wait < 0 || ms < wait)) wait = ms;
    }
    return wait;
}

void EventLoop::endTurn(const Turn &turn, int ready) {
    if (turn.ended) turn.ended(ready);
    for (const auto &step : turnHooks_)
        for (const auto &hook : step)
            hook(ready);
}

int EventLoop::run(const Turn &turn) {
    turn_ = &turn;
    // Cleared here, so a stop() called before run() has no effect.
    stopping_ = false;
    epoll_event events[64];
    arm(nextDueUs());
    while (!stopping_) {
        // Takes up to 64 events; sources beyond that stay ready and are reported by a later wait.
        // A wait that times out gives 0 and still makes a full turn.
        const int n = epoll_wait(epoll_.get(), events, 64, waitMs(turn));
        if (n < 0) {
            if (errno == EINTR) continue;
            turn_ = nullptr;
            return -1;
        }
        if (turn.began) turn.began();
        if (!wakeHooks_.empty()) {
            const int64_t wokeUs = monotonicUs();
            for (const auto &hook : wakeHooks_)
                hook(wokeUs);
        }
        // After stop() the rest of the batch is left undispatched, but the end-of-turn hooks still
        // run.
        for (int i = 0; i < n && !stopping_; ++i)
            dispatch(events[i].data.u64, events[i].events);
        endTurn(turn, n);
        arm(nextDueUs());
    }
    turn_ = nullptr;
    return 0;
}

}  // namespace riz::wdd
