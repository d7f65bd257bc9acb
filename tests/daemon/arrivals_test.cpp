// When a ping counts, how far deadlines may be judged, and when the daemon
// socket's queue was full: the rules of riz/wdd/intake/arrivals.h on
// made-up clock readings, so no host has to be loaded to show them.
#include "riz/wdd/intake/arrivals.h"

#include <gtest/gtest.h>

namespace riz::wdd {
namespace {

// The wall clock runs this far ahead of the monotonic one.
constexpr int64_t kWallAheadNs = 1'700'000'000'000'000'000;
constexpr size_t kBatch = 4;  // datagrams per read

// A read beginning at monotonic `atUs`, the three clock readings 2 µs apart.
void read(Arrivals &a, int64_t atUs, int64_t wallStepNs = 0) {
    const int64_t ns = atUs * 1000;
    a.beginRead(ns - 2000, ns - 1000 + kWallAheadNs + wallStepNs, ns);
}

// The wall-clock stamp of a datagram that came at monotonic `atUs`.
int64_t stamp(int64_t atUs, int64_t wallStepNs = 0) {
    return atUs * 1000 + kWallAheadNs + wallStepNs;
}

TEST(Arrivals, APingCountsFromWhenItReachedTheSocketNotFromItsRead) {
    Arrivals a(64);
    read(a, 5'000'000);
    // Queued 2 s before a late read, it counts from then (within the
    // clocks' reading error and the slew allowance, never earlier).
    const int64_t at = a.arrived(stamp(3'000'000), 5'000'010);
    EXPECT_GE(at, 3'000'000);
    EXPECT_LE(at, 3'000'000 + 1000 + 2 * Arrivals::kSlewPpm * 2);
    // Without a stamp: from its read.
    EXPECT_EQ(a.arrived(0, 5'000'010), 5'000'010);
}

TEST(Arrivals, PingTimesNeverGoBackInTheQueuesOrder) {
    Arrivals a(64);
    read(a, 1'000'000);
    const int64_t first = a.arrived(stamp(900'000), 1'000'005);
    // A stamp that reads earlier than the one queued before it.
    EXPECT_GE(a.arrived(stamp(899'000), 1'000'005), first);
}

TEST(Arrivals, DeadlinesAreJudgedOnlyUpToTheLastArrivalReadUntilTheQueueRunsDry) {
    Arrivals a(1024);
    read(a, 10'000'000);
    a.arrived(stamp(7'000'000), 10'000'010);
    a.arrived(stamp(7'500'000), 10'000'010);
    // A flood keeps the queue full of older datagrams: what came after
    // 7.5 s is unread, so nothing is judged past it, whatever the time
    // (less the slew allowance over the 2.5 s it waited).
    EXPECT_LE(a.judgeableUpToUs(), 7'500'000);
    EXPECT_GE(a.judgeableUpToUs(), 7'500'000 - 2'500 * Arrivals::kSlewPpm / 1000 - 10);
    read(a, 10'100'000);
    a.ranDry();
    EXPECT_EQ(a.judgeableUpToUs(), 10'100'000);
}

TEST(Arrivals, AStepOfTheWallClockMakesStampsCountFromTheirReadUntilTheQueueRunsDry) {
    Arrivals a(1024);
    read(a, 1'000'000);
    a.arrived(stamp(999'000), 1'000'005);
    // The wall clock jumps a minute ahead while older datagrams wait
    // (stamped before the jump): they would look a minute old.
    const int64_t stepNs = 60'000'000'000;
    read(a, 2'000'000, stepNs);
    EXPECT_EQ(a.arrived(stamp(1'500'000), 2'000'005), 2'000'005);
    EXPECT_LE(a.judgeableUpToUs(), 1'000'000);
    a.ranDry();
    // Trusted again once read empty, with the new offset.
    read(a, 3'000'000, stepNs);
    const int64_t at = a.arrived(stamp(2'900'000, stepNs), 3'000'005);
    EXPECT_GE(at, 2'900'000);
    EXPECT_LT(at, 2'901'000);
}

TEST(Arrivals, AQueueFoundFullIsToldOnceItsDepthIsKnown) {
    struct Case {
        const char *what;
        int waiting;  // datagrams queued before the read began
        bool full;
    };
    const Case cases[] = {
        {"a queue one short of its length", 63, false},
        {"a full queue", 64, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Arrivals a(64);
        int64_t next = 1'000;
        int left = c.waiting;
        int64_t readAt = 2'000'000;
        while (left > 0) {
            read(a, readAt);
            for (size_t i = 0; i < kBatch && left > 0; ++i, --left)
                a.arrived(stamp(next++), readAt + 5);
            readAt += 10;
        }
        // Not told until a datagram from after the first read comes, or the
        // queue runs dry.
        EXPECT_FALSE(a.takeFullSeen());
        a.arrived(stamp(2'000'001), readAt);
        EXPECT_EQ(a.takeFullSeen(), c.full);
        EXPECT_FALSE(a.takeFullSeen()) << "told once";
        EXPECT_GE(a.takeDeepest(), static_cast<size_t>(c.waiting));
    }
}

TEST(Arrivals, AFullQueueIsToldWhenTheQueueRunsDry) {
    Arrivals a(8);
    read(a, 1'000'000);
    for (int i = 0; i < 8; ++i)
        a.arrived(stamp(900'000 + i), 1'000'005);
    EXPECT_FALSE(a.takeFullSeen());
    read(a, 1'000'010);
    a.ranDry();
    EXPECT_TRUE(a.takeFullSeen());
}

}  // namespace
}  // namespace riz::wdd
