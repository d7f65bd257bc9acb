// Many threads making the first registrations of the process at the same
// moment: the one-time fill-in of the daemon address is shared, everything
// else is per handle. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/library/fixtures.h"

namespace {

constexpr int kThreads = 64;
constexpr int kPings = 20;

// The statuses start at -1, which is not success, so a result that was never stored fails the
// checks.
struct Outcome {
    int registered = -1;
    int pingFailures = 0;
    int unregistered = -1;
    std::string path;
};

using FirstRegistrations = riz::test::WithPeer;

TEST_F(FirstRegistrations, SixtyFourThreadsAtOnce) {
    const int descriptors = riz::test::openDescriptorCount();
    // Sized in full before any thread starts and never resized, so each thread can write its own
    // element without a lock.
    std::vector<Outcome> outcomes(kThreads);
    // Holds every thread until all 64 have arrived. They are then all alive at once, so their
    // pthread_self values differ and so must their client paths.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Outcome &out = outcomes[i];
            WatchdogHandle h;
            start.arrive_and_wait();
            out.registered = WatchdogRegister(&h, getpid(), pthread_self(), "thread", 0, 0, 0);
            out.path = h.name;
            for (int p = 0; p < kPings; ++p)
                if (WatchdogPing(&h, 0) != WATCHDOG_SUCCESS) ++out.pingFailures;
            out.unregistered = WatchdogUnregister(&h, 0);
        });
    }
    for (std::thread &t : threads)
        t.join();

    std::set<std::string> paths;
    for (const Outcome &out : outcomes) {
        EXPECT_EQ(out.registered, WATCHDOG_SUCCESS) << out.path;
        EXPECT_EQ(out.pingFailures, 0) << out.path;
        EXPECT_EQ(out.unregistered, WATCHDOG_SUCCESS) << out.path;
        EXPECT_FALSE(riz::test::pathExists(out.path));
        paths.insert(out.path);
    }
    // The pid is the same for all, so 64 distinct paths show that the thread value keeps the
    // clients apart.
    EXPECT_EQ(paths.size(), static_cast<size_t>(kThreads));

    // Each thread sends a registration, 20 pings and an unregistration: 64 * 22 = 1408 datagrams.
    ASSERT_TRUE(peer.waitForDatagrams(kThreads * (kPings + 2)));
    std::set<std::string> senders;
    for (const riz::test::Datagram &d : peer.datagrams())
        if (d.type() == WATCHDOG_REGISTER_PACKET) senders.insert(d.sender);
    // Each registration must have come from the very path its handle reported.
    EXPECT_EQ(senders, paths);
    EXPECT_EQ(riz::test::openDescriptorCount(), descriptors);
}

}  // namespace
