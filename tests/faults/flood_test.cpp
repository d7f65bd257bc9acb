// A hostile local sender fires junk at the daemon at full speed for ten
// seconds while a hundred real clients ping with a 200 ms margin: no client
// is taken for missed whose pings were in time, the daemon's memory stays
// bounded, every junk datagram is counted, and once the flood stops the
// daemon answers at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 100;
constexpr int kMarginMs = 200;
constexpr auto kPingEvery = milliseconds(50);
constexpr auto kFlood = milliseconds(10000);
// A host so loaded that this process sleeps this much longer than it asked
// can leave a real client unscheduled past its margin through no fault of
// the daemon's: such a run is not judged but made again, a few times.
constexpr auto kHostStall = milliseconds(100);
constexpr int kRuns = 3;

std::vector<uint8_t> junk(std::mt19937 &rng) {
    std::vector<uint8_t> bytes(rng() % 160);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(rng());
    // Often well-formed up to a point, so every check gets its share.
    if (bytes.size() >= 8 && rng() % 2) {
        const WatchdogPacketHeader h{WATCHDOG_MAGIC, static_cast<int16_t>(rng() % 50),
                                     static_cast<int16_t>(rng() % 8)};
        std::memcpy(bytes.data(), &h, sizeof h);
    }
    return bytes;
}

// The longest this process's sleeps of 10 ms overran while it lived: how
// long the host kept a thread of the test from running.
class StallWatch {
public:
    StallWatch()
        : thread_([this] {
              auto last = Clock::now();
              while (!stop_) {
                  std::this_thread::sleep_for(milliseconds(10));
                  const auto now = Clock::now();
                  const auto late =
                      std::chrono::duration_cast<milliseconds>(now - last) - milliseconds(10);
                  if (late.count() > longest_) longest_ = late.count();
                  last = now;
              }
          }) {}
    ~StallWatch() {
        stop_ = true;
        thread_.join();
    }
    milliseconds longest() const { return milliseconds(longest_.load()); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> longest_{0};
    std::thread thread_;
};

// What one run of the flood saw, judged by the test.
struct FloodRun {
    bool started = false;
    std::string startLog;
    milliseconds stall{0};
    int failures = 0;
    int64_t pings = 0;
    int64_t junkSent = 0;
    long rssGrowthKiB = 0;
    int64_t idleCpuNs = 0;
    int lateRegister = -1;
    int lateUnregister = -1;
    milliseconds lateServedIn{0};
    std::string json;
    std::string events;
    size_t logSize = 0;
    // For each client, the longest from one call's start to the next one's
    // return: two of its datagrams may have reached the daemon this far
    // apart (each arrived somewhere inside its call), and no further.
    std::vector<milliseconds> widestGap = std::vector<milliseconds>(kClients);
};

// Whether a miss of client `tid` may have been the client's own: its
// datagrams may have arrived a whole margin apart (its thread held off the
// CPU inside or between its calls). Any other miss is the daemon's fault.
bool missMayBeDeserved(const FloodRun &run, int64_t tid) {
    return tid >= 1 && tid <= kClients && run.widestGap[tid - 1] >= milliseconds(kMarginMs);
}

FloodRun floodOnce() {
    FloodRun run;
    StallWatch watch;
    Wdd wdd;
    run.started = wdd.start({"--quiet"});
    if (!run.started) {
        run.startLog = wdd.log();
        return run;
    }
    const long rssBefore = wdd.residentKiB();

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int64_t> pings{0};
    std::vector<std::thread> clients;
    std::atomic<int> ready{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            WatchdogHandle h{};
            // The daemon times a client from its registration's answer on.
            auto started = Clock::now();
            if (WatchdogRegister(&h, getpid(), 1 + c, "real", kMarginMs, c % 3, 0) !=
                WATCHDOG_SUCCESS) {
                ++failures;
                cleanupClient(&h);
                ++ready;
                return;
            }
            ++ready;
            auto next = Clock::now();
            const auto called = [&](Clock::time_point callStart) {
                const auto now = Clock::now();
                run.widestGap[c] = std::max(
                    run.widestGap[c], std::chrono::duration_cast<milliseconds>(now - started));
                started = callStart;
            };
            while (!stop) {
                const auto callStart = Clock::now();
                if (WatchdogPing(&h, 0) == WATCHDOG_SUCCESS)
                    ++pings;
                else
                    ++failures;
                called(callStart);
                next += kPingEvery;
                std::this_thread::sleep_until(next);
            }
            const auto callStart = Clock::now();
            if (WatchdogUnregister(&h, 0) != WATCHDOG_SUCCESS) ++failures;
            called(callStart);
        });
    }
    while (ready < kClients)
        std::this_thread::sleep_for(milliseconds(5));

    // Full speed on at most half the cores, so that on a small machine the
    // daemon and the real clients are not simply starved of CPU.
    std::atomic<int64_t> junkSent{0};
    std::vector<std::thread> flooders;
    const int flooderCount =
        static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    const auto until = Clock::now() + kFlood;
    for (int t = 0; t < flooderCount; ++t) {
        flooders.emplace_back([&, t] {
            std::mt19937 rng(t);
            // Unbound, at a client path of nobody, and at the path of a pid
            // that exists (ours) with a tid nobody registered.
            RawClient unbound("");
            RawClient bound(expectedClientPath(99999 + t, 7));
            RawClient near(expectedClientPath(getpid(), 1000 + t));
            const RawClient *senders[] = {&unbound, &bound, &near};
            while (Clock::now() < until) {
                for (int i = 0; i < 64; ++i)
                    if (senders[rng() % 3]->send(junk(rng))) ++junkSent;
            }
        });
    }
    for (std::thread &t : flooders)
        t.join();
    run.rssGrowthKiB = wdd.residentKiB() - rssBefore;

    // The flood is over: once it has read what the flood left queued (a
    // slow build on a loaded host takes a while over a full queue), the
    // daemon goes back to sleeping between pings (a generous bound: the
    // hundred clients still ping) ...
    const int64_t drainedBy = monotonicMs() + 10000;
    for (int64_t read = wdd.counter("datagrams"); monotonicMs() < drainedBy;) {
        std::this_thread::sleep_for(milliseconds(100));
        const int64_t now = wdd.counter("datagrams");
        // The real clients alone send about 200 in 100 ms.
        if (now >= junkSent.load() && now - read < 1000) break;
        read = now;
    }
    const int64_t cpuBefore = wdd.cpuNs();
    std::this_thread::sleep_for(milliseconds(500));
    run.idleCpuNs = wdd.cpuNs() - cpuBefore;
    // ... and a newcomer is served at once.
    const auto start = Clock::now();
    WatchdogHandle late{};
    run.lateRegister = WatchdogRegister(&late, getpid(), 5000, "after", 0, 0, 0);
    run.lateUnregister = WatchdogUnregister(&late, 0);
    run.lateServedIn = std::chrono::duration_cast<milliseconds>(Clock::now() - start);

    stop = true;
    for (std::thread &t : clients)
        t.join();
    run.failures = failures.load();
    run.pings = pings.load();
    run.junkSent = junkSent.load();
    run.json = wdd.statusJson();
    run.events = wdd.ctl({"events", "--json"}).out;
    run.logSize = wdd.log().size();
    run.stall = watch.longest();
    return run;
}

TEST(Flood, JunkAtFullSpeedNeitherMissesRealClientsNorGrowsTheDaemon) {
    FloodRun run;
    for (int i = 0; i < kRuns; ++i) {
        run = floodOnce();
        ASSERT_TRUE(run.started) << run.startLog;
        if (run.stall <= kHostStall) break;
        std::printf("the host stalled the test for %lld ms: run %d not judged\n",
                    static_cast<long long>(run.stall.count()), i + 1);
    }
    EXPECT_LT(run.idleCpuNs, 100'000'000) << "the daemon keeps spinning";
    EXPECT_EQ(run.lateRegister, WATCHDOG_SUCCESS);
    EXPECT_EQ(run.lateUnregister, WATCHDOG_SUCCESS);
    EXPECT_LT(run.lateServedIn, milliseconds(1000));
    EXPECT_EQ(run.failures, 0);
    const std::string &json = run.json;
    // A client thread the host kept from running for its whole margin has
    // a miss of its own; every other miss is the daemon's fault.
    int64_t misses = 0;
    for (const std::string &line : linesOf(run.events)) {
        if (line.find("\"kind\":\"miss\"") == std::string::npos) continue;
        ++misses;
        EXPECT_TRUE(missMayBeDeserved(run, jsonNumber(line, "tid")))
            << "a real client was taken for missed while its pings were in time (the host "
               "stalled the test for at most "
            << run.stall.count() << " ms): " << line;
    }
    EXPECT_EQ(jsonNumber(json, "misses"), misses) << run.events;
    EXPECT_EQ(jsonNumber(json, "accepted", "ping"), run.pings);
    EXPECT_GT(jsonNumber(json, "rejected"), 10000);
    // Every datagram is either a real client's, accepted, or counted as
    // refused; nothing the flood sent goes uncounted.
    const int64_t real = run.pings + 2 * kClients + 2;
    EXPECT_EQ(jsonNumber(json, "datagrams"), jsonNumber(json, "rejected") + real);
    EXPECT_EQ(jsonNumber(json, "datagrams") - real, run.junkSent);
    // Under AddressSanitizer freed blocks are held back for a while, so
    // there this also finds any allocation made per datagram.
    EXPECT_LT(run.rssGrowthKiB, 8 * 1024) << "memory grew under junk";
    EXPECT_LT(run.logSize, 64u * 1024) << "refusals are logged at a bounded rate";
}

}  // namespace
}  // namespace riz::test
