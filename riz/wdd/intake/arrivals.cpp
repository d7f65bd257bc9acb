#include "riz/wdd/intake/arrivals.h"

#include <algorithm>
#include <cstdlib>

namespace riz::wdd {

void Arrivals::beginRead(int64_t monoBeforeNs, int64_t wallNs, int64_t monoAfterNs) noexcept {
    // The wall clock was read somewhere between the two monotonic reads.
    latestOffsetNs_ = wallNs - monoAfterNs;
    earliestOffsetNs_ = wallNs - monoBeforeNs;
    const int64_t offset = wallNs - monoBeforeNs / 2 - monoAfterNs / 2;
    if (lastOffsetNs_ != INT64_MIN &&
        std::abs(offset - lastOffsetNs_) > kStepNs + (monoAfterNs - monoBeforeNs))
        stepped_ = true;
    lastOffsetNs_ = offset;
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

int64_t Arrivals::arrived(int64_t stampNs, int64_t readEndUs) noexcept {
    int64_t pingUs = readEndUs;
    int64_t earliestUs = INT64_MAX;  // unknown: it tells no read's depth
    if (stampNs != 0 && !stepped_) {
        int64_t latestUs = (stampNs - latestOffsetNs_) / 1000;
        earliestUs = (stampNs - earliestOffsetNs_) / 1000;
        const int64_t slewUs = std::max<int64_t>(0, readUs_ - earliestUs) * kSlewPpm / 1'000'000;
        latestUs += slewUs;
        earliestUs -= slewUs;
        pingUs = latestUs;
        judgeableUs_ = std::max(judgeableUs_, std::min(earliestUs, readUs_));
    }
    // In the queue's order: never before the datagram read before it.
    pingUs = std::max(pingUs, lastPingUs_);
    lastPingUs_ = pingUs;
    // Every read that began before this one came has its depth told: the
    // datagrams read since it began were waiting then.
    while (pendingCount_ > 0 && pending_[first_].atUs <= earliestUs) {
        tell(pending_[first_], count_);
        first_ = (first_ + 1) % kPendingReads;
        --pendingCount_;
    }
    ++count_;
    return pingUs;
}

void Arrivals::ranDry() noexcept {
    // Whatever was waiting when the pending reads began has been read.
    while (pendingCount_ > 0) {
        tell(pending_[first_], count_);
        first_ = (first_ + 1) % kPendingReads;
        --pendingCount_;
    }
    judgeableUs_ = std::max(judgeableUs_, readUs_);
    lastPingUs_ = std::max(lastPingUs_, readUs_);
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
