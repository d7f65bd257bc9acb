#include "riz/wdd/watch/stall.h"

#include <time.h>

#include <limits>

namespace riz::wdd {

int64_t bootTimeUs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

std::string StallDetector::onWake(int64_t monoUs, int64_t bootUs, int64_t dueUs) {
    const int64_t offset = bootUs - monoUs;
    const int64_t slept = bootOffsetUs_ == INT64_MIN ? 0 : offset - bootOffsetUs_;
    bootOffsetUs_ = offset;
    if (slept >= gapUs_)
        return "the host was suspended for " + std::to_string(slept / 1000) + " ms";
    if (dueUs != std::numeric_limits<int64_t>::max() && monoUs - dueUs >= gapUs_)
        return "the daemon's loop ran " + std::to_string((monoUs - dueUs) / 1000) + " ms late";
    return "";
}

size_t StallDetector::needed(size_t timed) const noexcept {
    const size_t share = (timed * static_cast<size_t>(share_) + 99) / 100;
    return share > kMinClients ? share : kMinClients;
}

size_t StallDetector::recentMisses(int64_t nowUs) {
    while (!misses_.empty() && misses_.front() <= nowUs - windowUs_)
        misses_.pop_front();
    return misses_.size();
}

bool StallDetector::onMiss(int64_t nowUs, size_t timed) {
    if (!canStall(timed)) return false;
    misses_.push_back(nowUs);
    return recentMisses(nowUs) >= needed(timed);
}

}  // namespace riz::wdd
