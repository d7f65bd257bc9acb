// wdd under a service manager. The manager is a stand-in (no machine here
// runs one for the tests): a datagram socket in the test's /tmp, named to
// wdd by NOTIFY_SOCKET, which records what libsystemd sends it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "riz/common/clock.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/stand_ins.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

// The longest gap between consecutive times, and whether any time lies
// within [fromNs, toNs].
int64_t longestGapNs(const std::vector<int64_t> &times) {
    // Fewer than two times give 0, which passes any upper bound, so a caller has to make sure
    // beforehand that enough have arrived.
    int64_t gap = 0;
    for (size_t i = 1; i < times.size(); ++i)
        gap = std::max(gap, times[i] - times[i - 1]);
    return gap;
}
// Both ends count as within; the result is how many times lie there, not just whether one does.
size_t countWithin(const std::vector<int64_t> &times, int64_t fromNs, int64_t toNs) {
    return static_cast<size_t>(std::count_if(times.begin(), times.end(),
                                             [&](int64_t t) { return t >= fromNs && t <= toNs; }));
}

TEST(Supervision, ReadyComesOnceTheSocketIsBoundAndTheStatusLineFollowsRegistrations) {
    // The manager comes before the daemon's start, which has to find the socket already there to
    // announce itself to.
    NotifySocket manager;
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    ASSERT_TRUE(manager.waitFor("READY=1", 5000)) << wdd.log();
    const std::vector<Arrival> got = manager.arrivals();
    // The wait above has already seen READY=1, so the search finds it and the iterator can be
    // dereferenced.
    const auto ready =
        std::find_if(got.begin(), got.end(), [](const Arrival &a) { return a.text == "READY=1"; });
    EXPECT_TRUE(ready->socketBound);
    EXPECT_TRUE(manager.waitFor("STATUS=0 registrations, 0 in a miss, node up", 3000));

    // Nothing pets this registration, so its margin of 100 runs out and the status line comes to
    // count it as in a miss.
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), pthread_self(), "late", 100, WATCHDOG_LEVEL0, 0),
              WATCHDOG_SUCCESS);
    EXPECT_TRUE(manager.waitFor("STATUS=1 registration, 1 in a miss, node up", 4000)) << wdd.log();
    // At most one status line a second, however much happens.
    const std::vector<Arrival> all = manager.arrivals();
    std::vector<int64_t> statusTimes;
    for (const Arrival &a : all)
        if (a.text.rfind("STATUS=", 0) == 0) statusTimes.push_back(a.atNs);
    // The times are those of arrival, so 100 ms of the second is left for uneven delivery. With
    // fewer than two status lines nothing is compared.
    for (size_t i = 1; i < statusTimes.size(); ++i)
        EXPECT_GE(statusTimes[i] - statusTimes[i - 1], 900'000'000);
    WatchdogUnregister(&h, 0);
}

TEST(Supervision, KeepAlivesComeAtHalfTheIntervalAndStopWhileTheLoopIsStopped) {
    NotifySocket manager;
    // In microseconds: 400 ms, so a keep-alive is due every 200 ms. It is set before the start so
    // that the daemon begins with it.
    setenv("WATCHDOG_USEC", "400000", 1);
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    // Six arrivals leave five gaps to measure and take a little over a second at 200 ms each.
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 2000, 6)) << wdd.log();
    // Every 200 ms: never as late as the whole interval.
    EXPECT_LT(longestGapNs(manager.timesOf("WATCHDOG=1")), 400'000'000);

    kill(wdd.pid(), SIGSTOP);
    const int64_t stoppedNs = monotonicNs();
    std::this_thread::sleep_for(milliseconds(1000));
    // Read before SIGCONT, so that a keep-alive sent on waking falls outside the counted span.
    const int64_t continuedNs = monotonicNs();
    kill(wdd.pid(), SIGCONT);
    // A pet already on its way when the stop came may still arrive.
    EXPECT_EQ(countWithin(manager.timesOf("WATCHDOG=1"), stoppedNs + 50'000'000, continuedNs), 0u);
    const size_t before = manager.timesOf("WATCHDOG=1").size();
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 2000, before + 2));
    EXPECT_EQ(wdd.stop(), 0);
}

TEST(Supervision, AKeepAliveAskedOfAnotherProcessIsNotSent) {
    NotifySocket manager;
    setenv("WATCHDOG_USEC", "200000", 1);
    setenv("WATCHDOG_PID", "1", 1);
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    ASSERT_TRUE(manager.waitFor("READY=1", 5000));
    // Half of 200 ms is 100 ms, so about five keep-alives would have come in this time.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(manager.timesOf("WATCHDOG=1").empty());
}

TEST(Supervision, AReloadIsAnnouncedAndEndsReadyAndAStopIsAnnounced) {
    NotifySocket manager;
    writeScript("/tmp/unused.sh", "#!/bin/sh\n");
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    ASSERT_TRUE(manager.waitFor("READY=1", 5000));
    const int64_t beforeUs = monotonicUs();
    kill(wdd.pid(), SIGHUP);
    // The second READY=1: the first belongs to the start.
    ASSERT_TRUE(manager.waitFor("READY=1", 5000, 2)) << wdd.log();
    const std::vector<Arrival> got = manager.arrivals();
    // The size stands for "not found", as no index reaches it.
    size_t reloading = got.size(), readyAgain = got.size();
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].text.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0) {
            reloading = i;
            // The prefix is 27 characters long: 11 for RELOADING=1, one newline and 15 for
            // MONOTONIC_USEC=.
            const int64_t stampUs = std::atoll(got[i].text.c_str() + 27);
            EXPECT_GE(stampUs, beforeUs);
            EXPECT_LE(stampUs, monotonicUs());
        }
        // The last match wins, so this ends at the READY=1 after the reload, not the one from the
        // start.
        if (got[i].text == "READY=1") readyAgain = i;
    }
    ASSERT_LT(reloading, got.size());
    EXPECT_LT(reloading, readyAgain);

    EXPECT_EQ(wdd.stop(), 0);
    ASSERT_FALSE(manager.arrivals().empty());
    EXPECT_TRUE(manager.waitFor("STOPPING=1", 1000));
    EXPECT_EQ(manager.arrivals().back().text, "STOPPING=1");
}

}  // namespace
}  // namespace riz::test
