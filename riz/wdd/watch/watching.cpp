// The watching policy on the loop.
#include "riz/wdd/watch/watching.h"

#include "riz/common/clock.h"

namespace riz::wdd {

// Feeds the options to the policy and hooks it onto the loop. start() registers callbacks that the
// loop calls later for the next due time, at a wake and in each turn; reload() replaces the
// settings and leaves those callbacks as they are.
WatchSettings Watching::settingsFrom(const Options &options) {
    WatchSettings s;
    for (int level = 0; level < 3; ++level)
        s.onMiss[level] = options.onMiss[level];
    s.onAbortAll = options.onAbortAll;
    s.onStall = options.onStall;
    s.stallSharePercent = options.stallSharePercent;
    // Widened before multiplying: 3,000,000 ms is 3,000,000,000 us, more than a 32-bit int holds.
    s.stallWindowUs = int64_t{options.stallWindowMs} * 1000;
    s.stallGapUs = int64_t{options.stallGapMs} * 1000;
    s.stallHoldUs = int64_t{options.stallHoldMs} * 1000;
    s.recentMissesMax = options.metricsMissesMax;
    return s;
}

bool Watching::start(EventLoop &loop) {
    registry_.setWarnPercent(options_.warnAtPercent);
    loop.dueFrom([this] {
        const int64_t next = registry_.nextCheckUs();
        // kNever goes through unchanged, since adding 1 would make it some other time.
        return next == kNever ? next : next + 1;  // a client is late once its deadline has passed
    });
    loop.dueFrom([this] { return watcher_.nextDueUs(); });
    EventLoop *const on = &loop;
    loop.atWake(
        [this, on](int64_t wokeUs) { watcher_.checkWake(wokeUs, bootTimeUs(), on->armedUs()); });
    loop.eachTurn([this](int) { watcher_.runDue(monotonicUs()); }, EventLoop::Step::Judge);
    return true;
}

void Watching::reload(const Options &next, std::vector<std::string> *) {
    registry_.setWarnPercent(next.warnAtPercent);
    watcher_.reload(settingsFrom(next));
}

}  // namespace riz::wdd
