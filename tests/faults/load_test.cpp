// Load: a thousand threads register, ping a thousand times each and
// unregister while the daemon runs. Every call succeeds and the daemon's
// counters match what was sent exactly: no ping lost, none counted twice.
// (Under ThreadSanitizer too, at full size: about ten seconds there.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

constexpr int kPingsPerThread = 1000;
constexpr int kThreads = 1000;

TEST(Load, AThousandThreadsPingAThousandTimesEachAndEveryPingIsCountedOnce) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();

    std::atomic<int> registerFailures{0}, pingFailures{0}, unregisterFailures{0};
    std::atomic<int> registered{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            WatchdogHandle h{};
            // Half of them timed, with a margin no ping gap comes near.
            if (WatchdogRegister(&h, getpid(), pthread_self(), "load", t % 2 ? 0 : 120000, t % 3,
                                 0) != WATCHDOG_SUCCESS) {
                ++registerFailures;
                cleanupClient(&h);
                return;
            }
            ++registered;
            // Everybody pings at once.
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (int p = 0; p < kPingsPerThread; ++p)
                if (WatchdogPing(&h, 0) != WATCHDOG_SUCCESS) ++pingFailures;
            if (WatchdogUnregister(&h, 0) != WATCHDOG_SUCCESS) ++unregisterFailures;
        });
    }
    while (registered + registerFailures < kThreads)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    go.store(true, std::memory_order_release);
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(registerFailures.load(), 0);
    EXPECT_EQ(pingFailures.load(), 0);
    EXPECT_EQ(unregisterFailures.load(), 0);
    const int64_t pings = int64_t{kThreads} * kPingsPerThread;
    const std::string json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "received", "ping"), pings);
    EXPECT_EQ(jsonNumber(json, "accepted", "ping"), pings);
    EXPECT_EQ(jsonNumber(json, "accepted", "register"), kThreads);
    EXPECT_EQ(jsonNumber(json, "accepted", "unregister"), kThreads);
    EXPECT_EQ(jsonNumber(json, "datagrams"), pings + 2 * kThreads);
    EXPECT_EQ(jsonNumber(json, "rejected"), 0);
    EXPECT_EQ(jsonNumber(json, "misses"), 0);
    EXPECT_EQ(jsonNumber(json, "ack_failures"), 0);
    EXPECT_EQ(jsonNumber(json, "registrations"), 0);
}

}  // namespace
}  // namespace riz::test
