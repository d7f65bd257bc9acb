// The daemon's headroom figures on made-up turns of its loop.
#include "riz/wdd/core/ingest_load.h"

#include <gtest/gtest.h>

namespace riz::wdd {
namespace {

// Turns of `busyUs` every `everyUs`, each reading `perTurn` datagrams, for
// one whole window from `startUs`; returns the time after it.
int64_t runWindow(IngestLoad &load, int64_t startUs, int64_t everyUs, int64_t busyUs,
                  uint64_t perTurn, uint64_t *datagrams) {
    int64_t t = startUs;
    bool closed = false;
    while (!closed) {
        load.turnBegan(t);
        *datagrams += perTurn;
        closed = load.turnEnded(t + busyUs, *datagrams);
        t += everyUs;
    }
    return t;
}

TEST(IngestLoad, TellsOfferedRateCapacityAndUtilizationOfAWindow) {
    IngestLoad load;
    uint64_t datagrams = 0;
    EXPECT_FALSE(load.figures().measured);
    // Busy 250 µs of every 1 ms, reading 100 datagrams: 100 000/s offered,
    // 400 000 per busy second, a quarter of the thread.
    runWindow(load, 1'000'000, 1000, 250, 100, &datagrams);
    const IngestFigures &g = load.figures();
    ASSERT_TRUE(g.measured);
    EXPECT_NEAR(g.offeredPerS, 100'000, 1'000);
    EXPECT_NEAR(g.capacityPerS, 400'000, 4'000);
    EXPECT_NEAR(g.utilization, 0.25, 0.01);
}

TEST(IngestLoad, AQuietWindowKeepsTheCapacityLastTold) {
    IngestLoad load;
    uint64_t datagrams = 0;
    int64_t t = runWindow(load, 0, 1000, 500, 100, &datagrams);
    const double capacity = load.figures().capacityPerS;
    ASSERT_GT(capacity, 0);
    // A turn a second with one datagram: too few to tell a cost by.
    runWindow(load, t, 1'000'000, 100, 1, &datagrams);
    EXPECT_LT(load.figures().offeredPerS, 2);
    EXPECT_LT(load.figures().utilization, 0.001);
    EXPECT_EQ(load.figures().capacityPerS, capacity);
}

}  // namespace
}  // namespace riz::wdd
