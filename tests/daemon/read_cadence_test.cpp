// When the socket is read on a cadence: from the rate on, off below half of
// it, and never where the queue could not hold what a cadence brings.
#include "riz/wdd/intake/read_cadence.h"

#include <gtest/gtest.h>

#include <vector>

namespace riz::wdd {
namespace {

// Feeds `cadence` windows at the given rates (datagrams a second, one
// window each) and returns whether it was on after each.
std::vector<bool> afterWindows(ReadCadence &cadence, const std::vector<double> &rates) {
    std::vector<bool> on;
    int64_t nowUs = 1'000'000;
    uint64_t datagrams = 0;
    cadence.read(nowUs, datagrams);
    for (const double perS : rates) {
        // Reads every 100 us through the window, as a busy loop makes them.
        for (int64_t t = 100; t <= ReadCadence::kWindowUs; t += 100)
            cadence.read(nowUs + t, datagrams + static_cast<uint64_t>(perS * t / 1e6));
        nowUs += ReadCadence::kWindowUs;
        datagrams += static_cast<uint64_t>(perS * ReadCadence::kWindowUs / 1e6);
        on.push_back(cadence.onCadence());
    }
    return on;
}

TEST(ReadCadence, OnFromItsRateOffBelowHalfOfItAndOnlyWhereTheQueueHoldsSeveralCadences) {
    struct Case {
        const char *what;
        double onPerS;
        size_t queueLength;
        std::vector<double> rates;
        std::vector<bool> on;
    };
    const std::vector<Case> cases = {
        {"below the rate nothing changes", 10000, 65536, {1000, 9000, 9900}, {false, false, false}},
        {"on from the rate, kept above half of it, off below",
         10000,
         65536,
         {12000, 6000, 4000, 9000, 10500},
         {true, true, false, false, true}},
        {"0 turns it off at any rate", 0, 65536, {100000, 500000}, {false, false}},
        {"a short queue keeps every datagram waking the loop",
         10000,
         10,
         {20000, 100000},
         {false, false}},
        {"a rate the queue cannot hold four cadences of leaves it",
         10000,
         512,
         {100000, 200000, 100000},
         {true, false, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReadCadence cadence(c.onPerS, c.queueLength);
        EXPECT_EQ(afterWindows(cadence, c.rates), c.on);
    }
}

}  // namespace
}  // namespace riz::wdd
