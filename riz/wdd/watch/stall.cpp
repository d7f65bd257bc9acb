/*
 * Judges whether time was lost by the host or the daemon itself rather than by single clients.
 * onWake() does so from the clocks, returning a reason or an empty string; onMiss() does so from
 * how many clients and users missed within a sliding window. After a Stall verdict the gathered
 * misses stay until take() hands them over or they age out.
 */
#include "riz/wdd/watch/stall.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace riz::wdd {

// Unlike the monotonic clock, this one runs on while the host is suspended.
int64_t bootTimeUs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

std::string StallDetector::onWake(int64_t monoUs, int64_t bootUs, int64_t dueUs) {
    const int64_t offset = bootUs - monoUs;
    // The gap between the two clocks grows by the time suspended: from 5,000,000 to 65,000,000
    // means 60,000 ms. The first call has nothing to compare with and counts as 0.
    const int64_t slept = bootOffsetUs_ == INT64_MIN ? 0 : offset - bootOffsetUs_;
    bootOffsetUs_ = offset;
    if (slept >= gapUs_)
        return "the host was suspended for " + std::to_string(slept / 1000) + " ms";
    // Late since the due time or since the last turn began, whichever is
    // later: a turn that ran after the due time (its timer not among what it
    // was woken for) already counted the loop's lateness, and the timer's
    // own turn next is not a second stall.
    previousWakeUs_ = lastWakeUs_;
    lastWakeUs_ = monoUs;
    if (dueUs == std::numeric_limits<int64_t>::max()) return "";
    // Due at 100 ms, with the last turn begun at 400 and this one at 450, the loop is 50 ms late,
    // not 350.
    const int64_t lateUs = monoUs - std::max(dueUs, previousWakeUs_);
    if (lateUs >= gapUs_)
        return "the daemon's loop ran " + std::to_string(lateUs / 1000) + " ms late";
    return "";
}

namespace {

size_t shareOf(size_t n, int percent, size_t floor) {
    // Rounds up: 50 percent of 7 is 449 / 100, so 4.
    const size_t share = (n * static_cast<size_t>(percent) + 99) / 100;
    return share > floor ? share : floor;
}

}  // namespace

size_t StallDetector::needed(size_t timed) const noexcept {
    return shareOf(timed, share_, kMinClients);
}

size_t StallDetector::neededUsers(size_t users) const noexcept {
    return shareOf(users, share_, kMinUsers);
}

void StallDetector::push(const Miss &miss) {
    misses_.push_back(miss);
    ++perUser_[miss.uid];
}

void StallDetector::pop() {
    const auto it = perUser_.find(misses_.front().uid);
    // Erased at zero because the map's size serves as the number of users.
    if (it != perUser_.end() && --it->second == 0) perUser_.erase(it);
    misses_.pop_front();
}

void StallDetector::forgetBefore(int64_t nowUs) {
    // Stops at the first entry still in the window, which relies on misses being added in time
    // order.
    while (!misses_.empty() && misses_.front().atUs <= nowUs - windowUs_)
        pop();
    while (!stalls_.empty() && stalls_.front() <= nowUs - kBelievedWithinUs)
        stalls_.pop_front();
}

size_t StallDetector::recentMisses(int64_t nowUs) {
    forgetBefore(nowUs);
    return misses_.size();
}

size_t StallDetector::recentUsers(int64_t nowUs) {
    forgetBefore(nowUs);
    return perUser_.size();
}

size_t StallDetector::recentStalls(int64_t nowUs) {
    forgetBefore(nowUs);
    return stalls_.size();
}

StallDetector::Verdict StallDetector::onMiss(const Miss &miss, size_t timed, size_t users) {
    if (!canStall(timed, users)) return Verdict::None;
    // Added before counting, so this miss can itself complete the share.
    push(miss);
    forgetBefore(miss.atUs);
    if (misses_.size() < needed(timed) || perUser_.size() < neededUsers(users))
        return Verdict::None;
    // No stall is recorded here, so the earlier ones age out and later bursts can be believed
    // again.
    if (stalls_.size() >= kBelievedShareStalls) {
        misses_.clear();
        perUser_.clear();
        return Verdict::NotBelieved;
    }
    stalls_.push_back(miss.atUs);
    return Verdict::Stall;
}

// Empties the misses but keeps stalls_, which onMiss() still needs.
std::vector<StallDetector::Miss> StallDetector::take() {
    std::vector<Miss> taken(misses_.begin(), misses_.end());
    misses_.clear();
    perUser_.clear();
    return taken;
}

}  // namespace riz::wdd
