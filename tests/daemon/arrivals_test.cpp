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
    const Arrivals::Arrival at = a.arrived(stamp(3'000'000), 5'000'010);
    EXPECT_GE(at.latestUs, 3'000'000);
    EXPECT_LE(at.latestUs, 3'000'000 + 1000 + 2 * Arrivals::kSlewPpm * 2);
    EXPECT_LE(at.earliestUs, 3'000'000);
    EXPECT_GE(at.earliestUs, 3'000'000 - 1000 - 2 * Arrivals::kSlewPpm * 2);
    // Without a stamp: from its read, and as early as the one before it.
    const Arrivals::Arrival unstamped = a.arrived(0, 5'000'010);
    EXPECT_EQ(unstamped.latestUs, 5'000'010);
    EXPECT_EQ(unstamped.earliestUs, at.earliestUs);
}

// A thread preempted while it reads the clocks knows the lead of the wall
// clock only within the time the readings took: the arrivals of that read
// are spans that long, never later than the read. The next read, whose
// readings are close, finds a lead within that span: no step of the wall
// clock, so its stamps still count.
TEST(Arrivals, ClocksReadSlowlyWidenThatReadsArrivalsAndMakeNoStep) {
    Arrivals a(1024);
    read(a, 900'000);
    a.arrived(stamp(899'000), 900'005);
    // 80 ms pass between the wall clock's reading and the monotonic one
    // after it.
    const int64_t ns = 1'000'000'000;
    a.beginRead(ns - 1000, ns + kWallAheadNs, ns + 80'000'000);
    const Arrivals::Arrival slow = a.arrived(stamp(990'000), 1'080'010);
    EXPECT_LE(slow.earliestUs, 990'000);
    EXPECT_GE(slow.earliestUs, 990'000 - 100);
    EXPECT_GE(slow.latestUs, 990'000 + 79'000);
    EXPECT_LE(slow.latestUs, 1'080'010) << "not after its read";
    read(a, 1'100'000);
    const Arrivals::Arrival next = a.arrived(stamp(1'090'000), 1'100'010);
    EXPECT_GE(next.earliestUs, 1'090'000 - 100);
    EXPECT_LE(next.latestUs, 1'090'000 + 100) << "taken for a step of the wall clock";
    EXPECT_GE(a.judgeableUpToUs(), 1'090'000 - 100);
}

TEST(Arrivals, PingTimesNeverGoBackInTheQueuesOrder) {
    Arrivals a(64);
    read(a, 1'000'000);
    const Arrivals::Arrival first = a.arrived(stamp(900'000), 1'000'005);
    // A stamp that reads earlier than the one queued before it.
    const Arrivals::Arrival next = a.arrived(stamp(899'000), 1'000'005);
    EXPECT_GE(next.latestUs, first.latestUs);
    EXPECT_GE(next.earliestUs, first.earliestUs);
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
    const Arrivals::Arrival before = a.arrived(stamp(999'000), 1'000'005);
    // The wall clock jumps a minute ahead while older datagrams wait
    // (stamped before the jump): they would look a minute old.
    const int64_t stepNs = 60'000'000'000;
    read(a, 2'000'000, stepNs);
    // From its read, and it may have come as early as the last arrival
    // known: right after the one before it.
    const Arrivals::Arrival after = a.arrived(stamp(1'500'000), 2'000'005);
    EXPECT_EQ(after.latestUs, 2'000'005);
    EXPECT_EQ(after.earliestUs, before.earliestUs);
    EXPECT_LE(a.judgeableUpToUs(), 1'000'000);
    a.ranDry();
    // Trusted again once read empty, with the new offset.
    read(a, 3'000'000, stepNs);
    const Arrivals::Arrival at = a.arrived(stamp(2'900'000, stepNs), 3'000'005);
    EXPECT_GE(at.latestUs, 2'900'000);
    EXPECT_LT(at.latestUs, 2'901'000);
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

// While stamps are not trusted, no datagram tells how deep the queue was
// when a read began: a full queue is told once it is read empty.
TEST(Arrivals, AFullQueueReadAfterAStepOfTheWallClockIsToldFull) {
    Arrivals a(8);
    read(a, 1'000'000);
    a.arrived(stamp(999'000), 1'000'005);
    const int64_t stepNs = -30'000'000'000;
    int64_t readAt = 2'000'000;
    for (int left = 8; left > 0; readAt += 10) {
        read(a, readAt, stepNs);
        for (size_t i = 0; i < kBatch && left > 0; ++i, --left)
            a.arrived(stamp(1'500'000 + left), readAt + 5);
    }
    EXPECT_FALSE(a.takeFullSeen());
    read(a, readAt, stepNs);
    a.ranDry();
    EXPECT_TRUE(a.takeFullSeen());
    EXPECT_GE(a.takeDeepest(), 8u);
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
