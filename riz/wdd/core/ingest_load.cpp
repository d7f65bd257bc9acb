/*
 * Adds up the busy time of the loop's turns until a window has lasted kWindowUs, then turns the
 * sums into figures and opens the next window at the same instant.
 */
#include "riz/wdd/core/ingest_load.h"

#include <algorithm>

namespace riz::wdd {

bool IngestLoad::turnEnded(int64_t nowUs, uint64_t datagrams) noexcept {
    if (windowUs_ < 0) {
        windowUs_ = turnUs_ >= 0 ? turnUs_ : nowUs;
        windowDatagrams_ = datagrams;
        busyUs_ = 0;
    }
    // Without a turnBegan() before it, a turn adds no busy time.
    if (turnUs_ >= 0) busyUs_ += std::max<int64_t>(0, nowUs - std::max(turnUs_, windowUs_));
    turnUs_ = -1;
    const int64_t spanUs = nowUs - windowUs_;
    if (spanUs < kWindowUs) return false;
    const uint64_t read = datagrams - windowDatagrams_;
    figures_.measured = true;
    // 50,000 datagrams in 10 s with 2.5 s busy give 5,000/s offered, a utilization of 0.25 and a
    // capacity of 20,000/s.
    figures_.offeredPerS = static_cast<double>(read) * 1e6 / static_cast<double>(spanUs);
    figures_.utilization =
        std::min(1.0, static_cast<double>(busyUs_) / static_cast<double>(spanUs));
    // A capacity once told is kept through quiet windows.
    if (read >= kMinForCapacity && busyUs_ > 0)
        figures_.capacityPerS = static_cast<double>(read) * 1e6 / static_cast<double>(busyUs_);
    windowUs_ = nowUs;
    windowDatagrams_ = datagrams;
    busyUs_ = 0;
    return true;
}

}  // namespace riz::wdd
