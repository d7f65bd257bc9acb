#include "riz/wdd/intake/arrivals.h"

#include <algorithm>

namespace riz::wdd {

void Arrivals::beginRead(int64_t monoBeforeNs, int64_t wallNs, int64_t monoAfterNs) noexcept {
    // The wall clock was read somewhere between the two monotonic reads, so
    // the lead lies between these two. A step is a lead that cannot be the
    // last read's, even allowing for the slew over the time between them.
    const int64_t leastNs = wallNs - monoAfterNs, mostNs = wallNs - monoBeforeNs;
    if (readNs_ != INT64_MIN) {
        const int64_t allowNs = kStepNs + (monoBeforeNs - readNs_) / 1'000'000 * kSlewPpm;
        if (leastNs > earliestOffsetNs_ + allowNs || mostNs < latestOffsetNs_ - allowNs)
            stepped_ = true;
    }
    latestOffsetNs_ = leastNs;
    earliestOffsetNs_ = mostNs;
    readNs_ = monoBeforeNs;
    readUs_ = monoAfterNs / 1000;
    pushRead(readUs_);
}

void Arrivals::pushRead(int64_t atUs) noexcept {
    if (pendingCount_ == kPendingReads) {
        // Told now: at least this many were waiting when it began.
        tell(pending_[first_], count_);
        first_ = (first_ + 1) % kPendingReads;
        --pendingCount_;
    }
    pending_[(first_ + pendingCount_) % kPendingReads] = Read{atUs, count_};
    ++pendingCount_;
}

void Arrivals::tell(const Read &read, uint64_t queuedBefore) noexcept {
    const size_t depth = static_cast<size_t>(queuedBefore - read.before);
    deepest_ = std::max(deepest_, depth);
    if (depth >= queueLength_) fullSeen_ = true;
}

Arrivals::Arrival Arrivals::arrived(int64_t stampNs, int64_t readEndUs) noexcept {
    int64_t latestUs = readEndUs;
    int64_t earliestUs = INT64_MIN;  // unknown: it tells no read's depth
    if (stampNs != 0 && !stepped_) {
        latestUs = (stampNs - latestOffsetNs_) / 1000;
        earliestUs = (stampNs - earliestOffsetNs_) / 1000;
        const int64_t slewUs = std::max<int64_t>(0, readUs_ - earliestUs) * kSlewPpm / 1'000'000;
        latestUs = std::min(latestUs + slewUs, readEndUs);
        earliestUs = std::min(earliestUs - slewUs, readEndUs);
    }
    // Every read that began before this one came has its depth told: the
    // datagrams read since it began were waiting then.
    while (pendingCount_ > 0 && pending_[first_].atUs <= earliestUs) {
        tell(pending_[first_], count_);
        first_ = (first_ + 1) % kPendingReads;
        --pendingCount_;
    }
    ++count_;
    // In the queue's order: never before the datagram read before it.
    lastLatestUs_ = latestUs = std::max(latestUs, lastLatestUs_);
    lastEarliestUs_ = earliestUs = std::max(earliestUs, lastEarliestUs_);
    judgeableUs_ = std::max(judgeableUs_, std::min(earliestUs, readUs_));
    return Arrival{earliestUs, latestUs};
}

void Arrivals::ranDry() noexcept {
    // Whatever was waiting when the pending reads began has been read.
    while (pendingCount_ > 0) {
        tell(pending_[first_], count_);
        first_ = (first_ + 1) % kPendingReads;
        --pendingCount_;
    }
    // What comes next came after this read began.
    judgeableUs_ = std::max(judgeableUs_, readUs_);
    lastLatestUs_ = std::max(lastLatestUs_, readUs_);
    lastEarliestUs_ = std::max(lastEarliestUs_, readUs_);
    stepped_ = false;
}

bool Arrivals::takeFullSeen() noexcept {
    const bool seen = fullSeen_;
    fullSeen_ = false;
    return seen;
}

size_t Arrivals::takeDeepest() noexcept {
    const size_t deepest = deepest_;
    deepest_ = 0;
    return deepest;
}

}  // namespace riz::wdd
