// The daemon killed (SIGKILL) under its clients: in the middle of a
// registration, between a ping and an unregistration, while thousands are
// registered, and again and again while threads come and go. Every call
// ends within its bounded wait with a documented status; once the daemon is
// back, the clients reconnect by themselves, and it holds every live
// registration; nothing is left behind in the clients, the rendezvous
// directory or the daemon.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/test_util.h"

namespace riz::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The longest a call may take when the daemon never answers: three reply
// waits of five seconds, and some slack for a loaded machine.
constexpr auto kBoundedWait = seconds(17);

// Entries of /tmp/.watchdog other than the daemon's socket.
std::set<std::string> leftInRendezvous() {
    std::set<std::string> names;
    DIR *dir = opendir(WATCHDOG_DIR);
    if (dir == nullptr) return names;
    while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "sock") names.insert(name);
    }
    closedir(dir);
    return names;
}

std::string tidEntry(uint32_t tid) {
    return "\"pid\":" + std::to_string(getpid()) + ",\"tid\":" + std::to_string(tid) + ",";
}

bool isOneOf(int status, std::initializer_list<int> allowed) {
    for (int s : allowed)
        if (status == s) return true;
    return false;
}

TEST(DaemonKilled, InTheMiddleOfARegistrationTheCallEndsWithinItsWaitAndTheNextOneWorks) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const int descriptorsBefore = openDescriptorCount();

    // The request waits in the queue of a daemon that is stopped, and dies
    // with it.
    ASSERT_EQ(kill(wdd.pid(), SIGSTOP), 0);
    WatchdogHandle h{};
    std::atomic<int> status{-1};
    const auto start = Clock::now();
    std::thread registering(
        [&] { status = WatchdogRegister(&h, getpid(), 1, "midway", 5000, 0, 0); });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    registering.join();
    const auto took = Clock::now() - start;

    EXPECT_TRUE(isOneOf(status, {WATCHDOG_DAEMON_DOWN, WATCHDOG_SOCK_ERROR})) << status;
    EXPECT_LT(took, kBoundedWait);
    EXPECT_EQ(wdd.counter("registrations"), 0) << "the restarted daemon never heard of it";

    // The same handle registers with the restarted daemon.
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 1, "midway", 5000, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_TRUE(leftInRendezvous().empty());
}

TEST(DaemonKilled, BetweenAPingAndAnUnregistrationTheRestartedDaemonKeepsTheClient) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const int descriptorsBefore = openDescriptorCount();
    WatchdogHandle timed{}, untimed{};
    ASSERT_EQ(WatchdogRegister(&timed, getpid(), 1, "timed", 5000, 1, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&untimed, getpid(), 2, "untimed", 0, 2, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogPing(&timed, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogPing(&untimed, 0), WATCHDOG_SUCCESS);

    // While it is gone, a ping cannot go out and says so at once.
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(WatchdogPing(&timed, 0), WATCHDOG_SOCK_ERROR);

    ASSERT_TRUE(wdd.start()) << wdd.log();
    const std::string json = wdd.statusJson();
    EXPECT_NE(json.find(tidEntry(1)), std::string::npos) << json;
    EXPECT_NE(json.find(tidEntry(2)), std::string::npos) << json;
    // The library reconnects to the new socket by itself.
    EXPECT_EQ(WatchdogPing(&timed, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogPing(&untimed, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&timed, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&untimed, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(wdd.counter("accepted", "ping"), 2);
    EXPECT_EQ(wdd.counter("registrations"), 0);
    EXPECT_EQ(wdd.counter("misses"), 0);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_TRUE(leftInRendezvous().empty());
}

TEST(DaemonKilled, AnUnregistrationWhileItIsGoneFailsAtOnceAndReleasesTheSocket) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const int descriptorsBefore = openDescriptorCount();
    WatchdogHandle h{};
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 3, "orphan", 0, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);

    const auto start = Clock::now();
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SOCK_ERROR);
    EXPECT_LT(Clock::now() - start, seconds(2)) << "nothing to wait for when nobody listens";
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_TRUE(leftInRendezvous().empty());

    // The daemon never heard the unregistration, so its restart keeps the
    // registration of a process that still runs; registering the same
    // thread again replaces it, and then it can go.
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_EQ(wdd.counter("registrations"), 1);
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 3, "again", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(wdd.counter("registrations"), 0);
}

// Runs body(i) for i in [0, n) on `threads` threads.
template <typename Body>
void inParallel(size_t n, int threads, Body body) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (size_t i = next++; i < n; i = next++)
                body(i);
        });
    for (std::thread &w : workers)
        w.join();
}

TEST(DaemonKilled, WithThousandsRegisteredTheRestartHoldsEveryOneAndAllReconnect) {
    constexpr size_t kClients = 3000;
    // One client socket each, besides what the test itself holds.
    if (!allowDescriptors(kClients + 256))
        GTEST_SKIP() << "needs " << kClients + 256 << " descriptors; the hard limit is lower";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();
    const int descriptorsBefore = openDescriptorCount();
    std::vector<WatchdogHandle> handles(kClients);
    std::atomic<int> failures{0};
    inParallel(kClients, 8, [&](size_t i) {
        const int margin = i % 2 ? 0 : 30000;
        if (WatchdogRegister(&handles[i], getpid(), 1 + i, "many", margin, i % 3, 0) !=
                WATCHDOG_SUCCESS ||
            WatchdogPing(&handles[i], 0) != WATCHDOG_SUCCESS)
            ++failures;
    });
    ASSERT_EQ(failures.load(), 0);

    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog(std::to_string(kClients) + " registrations restored")) << wdd.log();
    const int daemonDescriptors = wdd.openDescriptors();
    const std::string json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "registrations"), static_cast<int64_t>(kClients));
    EXPECT_EQ(jsonNumber(json, "dropped_at_restart"), 0);

    inParallel(kClients, 8, [&](size_t i) {
        if (WatchdogPing(&handles[i], 0) != WATCHDOG_SUCCESS ||
            WatchdogUnregister(&handles[i], 0) != WATCHDOG_SUCCESS)
            ++failures;
    });
    EXPECT_EQ(failures.load(), 0);
    const std::string after = wdd.statusJson();
    EXPECT_EQ(jsonNumber(after, "accepted", "ping"), static_cast<int64_t>(kClients));
    EXPECT_EQ(jsonNumber(after, "accepted", "unregister"), static_cast<int64_t>(kClients));
    EXPECT_EQ(jsonNumber(after, "registrations"), 0);
    EXPECT_EQ(jsonNumber(after, "rejected"), 0);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_LE(wdd.openDescriptors(), daemonDescriptors) << "the daemon kept a descriptor";
    EXPECT_TRUE(leftInRendezvous().empty());
}

// Threads register, ping and unregister in a loop while the daemon is
// killed and restarted at random moments. Each call gets one of the
// statuses its situation allows; a registration that was acknowledged is
// never lost (its unregistration is never refused as unknown).
TEST(DaemonKilled, RepeatedlyWhileClientsComeAndGoNoCallHangsOrGetsAStrayStatus) {
    constexpr int kThreads = 16;
    constexpr int kKills = 3;
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();
    const int descriptorsBefore = openDescriptorCount();

    std::atomic<bool> stop{false};
    std::atomic<int> strays{0}, slow{0};
    std::atomic<int64_t> cycles{0};
    std::vector<std::string> strayText(kThreads);
    auto timed = [&](int t, const char *what, std::initializer_list<int> allowed, auto call) {
        const auto start = Clock::now();
        const int status = call();
        if (Clock::now() - start > kBoundedWait) ++slow;
        if (!isOneOf(status, allowed)) {
            ++strays;
            strayText[t] += std::string(what) + " gave " + std::to_string(status) + "; ";
        }
        return status;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            WatchdogHandle h{};
            const uint32_t tid = 100 + t;
            auto cycle = [&](bool settled) {
                const int reg = timed(
                    t, "register",
                    settled ? std::initializer_list<int>{WATCHDOG_SUCCESS}
                            : std::initializer_list<int>{WATCHDOG_SUCCESS, WATCHDOG_SOCK_ERROR,
                                                         WATCHDOG_DAEMON_DOWN},
                    [&] {
                        return WatchdogRegister(&h, getpid(), tid, "storm", t % 2 ? 0 : 20000, 0,
                                                0);
                    });
                if (reg != WATCHDOG_SUCCESS) {
                    cleanupClient(&h);
                    return;
                }
                for (int p = 0; p < 20; ++p)
                    timed(t, "ping", {WATCHDOG_SUCCESS, WATCHDOG_SOCK_ERROR},
                          [&] { return WatchdogPing(&h, 0); });
                timed(t, "unregister",
                      settled ? std::initializer_list<int>{WATCHDOG_SUCCESS}
                              : std::initializer_list<int>{WATCHDOG_SUCCESS, WATCHDOG_SOCK_ERROR,
                                                           WATCHDOG_DAEMON_DOWN},
                      [&] { return WatchdogUnregister(&h, 0); });
                ++cycles;
            };
            while (!stop)
                cycle(false);
            // With the daemon up for good: one clean cycle, which also ends
            // any registration whose unregistration was lost with a daemon.
            cycle(true);
        });
    }

    std::mt19937 rng(7);
    for (int k = 0; k < kKills; ++k) {
        std::this_thread::sleep_for(milliseconds(200 + rng() % 600));
        EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
        std::this_thread::sleep_for(milliseconds(rng() % 200));
        ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();
    }
    std::this_thread::sleep_for(milliseconds(300));
    stop = true;
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(strays.load(), 0) << [&] {
        std::string all;
        for (const std::string &s : strayText)
            all += s;
        return all;
    }();
    EXPECT_EQ(slow.load(), 0) << "a call outlasted the bounded wait";
    EXPECT_GT(cycles.load(), kThreads * kKills) << "the clients hardly ran";
    EXPECT_EQ(wdd.counter("registrations"), 0);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_TRUE(leftInRendezvous().empty());
}

}  // namespace
}  // namespace riz::test
