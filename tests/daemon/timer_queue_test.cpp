// The queue of timed chores, on simulated time: what runs when, in which
// order, what a cancel takes back, and a chore that re-arms itself.
#include "riz/wdd/core/timer_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace riz::wdd {
namespace {

TEST(TimerQueue, RunsWhatIsDueEarliestFirstAndKeepsTheRest) {
    TimerQueue q;
    std::vector<std::string> ran;
    q.at(300, [&](int64_t) { ran.push_back("c"); });
    q.at(100, [&](int64_t) { ran.push_back("a"); });
    q.at(100, [&](int64_t) { ran.push_back("a2"); });
    q.at(200, [&](int64_t now) { ran.push_back("b@" + std::to_string(now)); });
    EXPECT_EQ(q.nextUs(), 100);
    EXPECT_EQ(q.runDue(99), 0u);
    EXPECT_EQ(q.runDue(250), 3u);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "a2", "b@250"}));
    EXPECT_EQ(q.nextUs(), 300);
    EXPECT_EQ(q.runDue(300), 1u);
    EXPECT_EQ(q.nextUs(), TimerQueue::kNone);
}

TEST(TimerQueue, ACancelledTimerNeverRunsAndAStaleIdIsHarmless) {
    TimerQueue q;
    int ran = 0;
    const TimerQueue::Id first = q.at(100, [&](int64_t) { ++ran; });
    const TimerQueue::Id second = q.at(50, [&](int64_t) { ran += 10; });
    EXPECT_TRUE(q.cancel(second));
    EXPECT_FALSE(q.cancel(second));
    EXPECT_EQ(q.nextUs(), 100);
    q.runDue(1000);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(q.cancel(first)) << "it ran";
    EXPECT_FALSE(q.cancel(TimerQueue::kNoTimer));
}

// A periodic chore arms its next run from its own; one that falls behind
// (due again at once) runs once per call, never in a loop, and a chore may
// take back another that is due in the same call.
TEST(TimerQueue, ChoresArmAndCancelTimersFromInsideACall) {
    TimerQueue q;
    int periodic = 0;
    std::function<void(int64_t)> tick = [&](int64_t now) {
        ++periodic;
        q.at(now, tick);  // behind: due again at once
    };
    q.at(10, tick);
    TimerQueue::Id victim = TimerQueue::kNoTimer;
    bool victimRan = false;
    q.at(5, [&](int64_t) { q.cancel(victim); });
    victim = q.at(20, [&](int64_t) { victimRan = true; });
    EXPECT_EQ(q.runDue(30), 2u);
    EXPECT_EQ(periodic, 1);
    EXPECT_FALSE(victimRan);
    EXPECT_EQ(q.nextUs(), 30);
    q.runDue(40);
    EXPECT_EQ(periodic, 2);
    EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace riz::wdd
