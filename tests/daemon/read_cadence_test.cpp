// When the socket is read on a cadence: from the rate on, off below half of
// it, never where the queue could not hold what a cadence brings, and not
// near a check of the deadlines.
#include "riz/wdd/intake/read_cadence.h"

#include <gtest/gtest.h>

#include <limits>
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

// On the cadence a socket that ran dry waits for the next read only while
// no check of the deadlines is near: a check finds what is queued read
// first, so near one the socket is read per datagram again, and a miss is
// reported as soon as off the cadence.
TEST(ReadCadence, ADrySocketWaitsForTheNextReadOnlyWhileNoCheckIsNear) {
    ReadCadence on(10000, 65536);
    ASSERT_EQ(afterWindows(on, {50000}).back(), true);
    ReadCadence off(10000, 65536);
    ASSERT_EQ(afterWindows(off, {1000}).back(), false);
    constexpr int64_t kNowUs = 5'000'000;
    struct Case {
        const char *what;
        const ReadCadence &cadence;
        int64_t nextCheckUs;
        bool waits;
    };
    const Case cases[] = {
        {"no check at all", on, std::numeric_limits<int64_t>::max(), true},
        {"a check well beyond the lead", on, kNowUs + 10 * ReadCadence::kCheckLeadUs, true},
        {"a check just beyond the lead", on, kNowUs + ReadCadence::kCheckLeadUs + 1, true},
        {"a check at the lead", on, kNowUs + ReadCadence::kCheckLeadUs, false},
        {"a check within the next cadence", on, kNowUs + ReadCadence::kCadenceUs / 2, false},
        {"a check due now or held past its time", on, kNowUs - 1000, false},
        {"off the cadence, a check far away", off, kNowUs + 10 * ReadCadence::kCheckLeadUs, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.cadence.waitsFor(kNowUs, c.nextCheckUs), c.waits);
    }
}

}  // namespace
}  // namespace riz::wdd
