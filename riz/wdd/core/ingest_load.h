// How much of its loop thread the daemon uses, and what that says about the
// pings it could carry: measured continuously over windows of the loop's
// own turns, so it holds for this host as loaded now.
//
// A turn is busy from the moment epoll_wait returns until the loop waits
// again; the share of a window's wall time spent busy is the utilisation,
// and the datagrams read per busy second the capacity at today's cost per
// datagram (everything the loop did counts against them, so the figure is
// on the safe side). Plain logic on the times it is given.
#ifndef RIZ_WDD_INGEST_LOAD_H
#define RIZ_WDD_INGEST_LOAD_H

#include <cstdint>

namespace riz::wdd {

struct IngestFigures {
    bool measured = false;    // a whole window has been seen
    double offeredPerS = 0;   // datagrams read per second
    double capacityPerS = 0;  // datagrams read per busy second; 0: too few to tell
    double utilization = 0;   // busy share of the window, 0-1
};

class IngestLoad {
public:
    static constexpr int64_t kWindowUs = 10'000'000;
    // Fewer datagrams in a window tell no capacity: their cost is mostly
    // the loop's waking up.
    static constexpr uint64_t kMinForCapacity = 10'000;

    // The loop stopped waiting at `nowUs`.
    void turnBegan(int64_t nowUs) noexcept { turnUs_ = nowUs; }
    // It waits again at `nowUs`, having read `datagrams` in all since the
    // start. True when this closed a window (figures() changed).
    bool turnEnded(int64_t nowUs, uint64_t datagrams) noexcept;

    const IngestFigures &figures() const noexcept { return figures_; }

private:
    int64_t windowUs_ = -1;  // the window's start; -1: none yet
    uint64_t windowDatagrams_ = 0;
    int64_t busyUs_ = 0;
    int64_t turnUs_ = -1;
    IngestFigures figures_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_INGEST_LOAD_H
