// An interval timer fires every 100 µs while a client registers, pings and
// unregisters over and over. Interrupted sends and receives are repeated;
// an interrupted reply wait ends that call with WATCHDOG_INTERNAL_ERROR and
// exactly the one documented line; nothing else goes wrong and nothing
// leaks.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "riz/dll/vorude.h"
#include "tests/support/test_peer.h"
#include "tests/support/test_util.h"

namespace {

TEST(SignalStorm, CallsAreRetriedOrReportTheInterruptedWait) {
    constexpr int kRounds = 2000;
    constexpr int kPings = 25;
    const std::string selectLine = "Dedivira ZAV recvReply: cannot select (errno = 4).\n";
    riz::test::resetRendezvous();
    riz::test::TestPeer peer;  // its thread blocks the signal: the storm hits us
    const int descriptors = riz::test::openDescriptorCount();

    // Nothing may be asserted while stdout is captured (gtest prints its
    // failures there), so the loop only notes the first thing that is off.
    int interruptedWaits = 0;
    int badPings = 0;
    std::string anomaly;
    std::string output;
    long signals = 0;
    {
        riz::test::StdoutCapture out;
        riz::test::AlarmSignals storm(100, 100);
        for (int round = 0; round < kRounds && anomaly.empty(); ++round) {
            std::ostringstream where;
            where << "round " << round << ": ";
            // A path of its own per round: a reply that comes after its call
            // gave up must not reach the next round's socket.
            WatchdogHandle h;
            const int registered = WatchdogRegister(&h, 110, round, "storm", 0, 0, 0);
            if (registered == WATCHDOG_INTERNAL_ERROR) {
                ++interruptedWaits;
            } else if (registered != WATCHDOG_SUCCESS) {
                anomaly = where.str() + "registration gave " + std::to_string(registered);
            }
            for (int p = 0; p < kPings; ++p)
                if (WatchdogPing(&h, 0) != WATCHDOG_SUCCESS) ++badPings;
            const int unregistered = WatchdogUnregister(&h, 0);
            // After a registration that gave up waiting, its acknowledgement
            // is the next reply on the socket.
            const int expected =
                registered == WATCHDOG_SUCCESS ? WATCHDOG_SUCCESS : WATCHDOG_BAD_ACK;
            if (unregistered == WATCHDOG_INTERNAL_ERROR) {
                ++interruptedWaits;
            } else if (unregistered != expected && anomaly.empty()) {
                anomaly = where.str() + "unregistration gave " + std::to_string(unregistered);
            }
            if (riz::test::pathExists(h.name) && anomaly.empty())
                anomaly = where.str() + "client socket file left behind";
        }
        signals = storm.delivered();
        output = out.text();
    }
    EXPECT_EQ(anomaly, "");
    EXPECT_EQ(badPings, 0);
    std::string expected;
    for (int i = 0; i < interruptedWaits; ++i)
        expected += selectLine;
    EXPECT_EQ(output, expected);
    EXPECT_GT(signals, 0);
    EXPECT_EQ(riz::test::openDescriptorCount(), descriptors);
    RecordProperty("signals", static_cast<int>(signals));
    RecordProperty("interruptedWaits", interruptedWaits);

    // Calm again: everything works as usual.
    WatchdogHandle h;
    EXPECT_EQ(WatchdogRegister(&h, 110, 7, "calm", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

}  // namespace
