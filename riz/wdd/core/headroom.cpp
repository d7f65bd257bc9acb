// The load on the daemon's thread, and the warning when little is left.
#include "riz/wdd/core/headroom.h"

#include "riz/common/clock.h"

namespace riz::wdd {

namespace {
// The share of its thread's time past which the daemon warns that it is
// near what it can carry.
constexpr double kHeadroomWarnRatio = 0.7;
}  // namespace

bool Headroom::start(EventLoop &loop) {
    loop.atWake([this](int64_t wokeUs) { ingest_.turnBegan(wokeUs); });
    loop.eachTurn(
        [this](int) {
            if (ingest_.turnEnded(monotonicUs(), counters_.datagrams)) check();
        },
        EventLoop::Step::Measure);
    return true;
}

void Headroom::check() {
    const IngestFigures &g = ingest_.figures();
    uint64_t suppressed = 0;
    if (g.utilization < kHeadroomWarnRatio || !log_.allow(monotonicUs() / 1000, &suppressed))
        return;
    logLine(
        "warning: the daemon's thread was busy %.0f %% of the last 10 s (%.0f pings/s, capacity "
        "about %.0f/s): little headroom is left before pings wait and clients block",
        g.utilization * 100, g.offeredPerS, g.capacityPerS);
}

}  // namespace riz::wdd
