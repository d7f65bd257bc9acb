// Stalls of the whole host: told apart from stuck clients by the daemon's
// own loop (a turn much later than its timer asked for), the boot-time
// clock (the host was suspended), or most timed clients missing at once
// (riz/wdd/watch/stall.h). The misses inside a stall are reported and recorded,
// their level actions held; --on-stall runs once instead; when the stall is
// over every client is timed afresh.
#include <syslog.h>

#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"

namespace riz::wdd {

void Daemon::checkWake(int64_t nowUs) {
    enterHostStall(stall_.onWake(nowUs, bootTimeUs(), armedUs_), nowUs);
}

void Daemon::enterHostStall(const std::string &why, int64_t nowUs) {
    // A host that stalls with nothing to watch has nothing to hold.
    if (why.empty() || registry_.timedCount() == 0 || stallSeq_ != 0) return;
    beginStall(why, nowUs, 0);
    stallTurn_ = true;
}

void Daemon::beginStall(const std::string &why, int64_t /*nowUs*/, size_t missed) {
    ++counters_.stalls;
    Event e;
    e.kind = EventKind::Stall;
    e.detail = why;
    e.count = static_cast<uint32_t>(missed);
    e.actions = options_.onStall.text;
    const uint64_t seq =
        noteEvent(std::move(e), LOG_WARNING,
                  "stall: %s; the level actions of misses inside it are held, action=%s",
                  why.c_str(), options_.onStall.text.c_str());
    stallSeq_ = seq;
    // Misses that came just before and waited to see: held as well.
    for (const HeldMiss &held : heldMisses_)
        holdActions(held.list, held.facts.seq, "held: stall (event " + std::to_string(seq) + ")");
    heldMisses_.clear();
    recentMisses_.discardPending();
    stall_.clear();
    EventFacts facts;
    facts.event = "stall";
    facts.seq = seq;
    runActions(options_.onStall, facts, -1);
}

void Daemon::endStallTurn(int64_t nowUs) {
    // Judge what the stall left due (the pings queued meanwhile first), then
    // time everybody afresh from its end.
    (void)nowUs;
    drainSocket();
    // Senders may still wait on a full queue: the stall lasts until it runs dry.
    if (queueFull_) return;
    registry_.retimeAll(monotonicUs());
    logLine("stall over: every timed client is timed afresh from now");
    stallTurn_ = false;
    stallSeq_ = 0;
}

void Daemon::checkStallOver(int64_t nowUs) {
    if (stallSeq_ == 0 || stallTurn_) return;
    const size_t missed = registry_.missedCount();
    if (missed >= stall_.needed(registry_.timedCount())) return;
    registry_.retimeAll(nowUs);
    logLine("stall over: %zu client%s still in a miss, every timed client timed afresh from now",
            missed, missed == 1 ? "" : "s");
    stallSeq_ = 0;
}

}  // namespace riz::wdd
