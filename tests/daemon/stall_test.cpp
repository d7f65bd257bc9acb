// A stalled host is not a crowd of stuck clients: many watched processes
// stopped together, one of them alone, and the daemon itself stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "tests/daemon/watched_child.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

int countKind(const Wdd &wdd, const std::string &kind, const std::string &also = "") {
    int n = 0;
    for (const std::string &line : linesOf(wdd.ctl({"events", "--json"}).out))
        n += line.find("\"kind\":\"" + kind + "\"") != std::string::npos &&
             line.find(also) != std::string::npos;
    return n;
}

class EightClients : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL"})) << wdd.log();
        for (int i = 0; i < 8; ++i) {
            children.push_back(startWatchedChild(("worker" + std::to_string(i)).c_str(), 400, 1,
                                                 Behaviour::Pings));
            ASSERT_TRUE(children.back().ok);
        }
    }
    void TearDown() override {
        for (const WatchedChild &c : children)
            endChild(c.pid);
    }
    Wdd wdd;
    std::vector<WatchedChild> children;
};

TEST_F(EightClients, AllStoppedTogetherAreOneStallWithTheirMissesAndNoLevelAction) {
    for (const WatchedChild &c : children)
        kill(c.pid, SIGSTOP);
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(countKind(wdd, "stall"), 1) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss"), 8);
    EXPECT_EQ(countKind(wdd, "miss", "\"outcome\":\"held: stall"), 8) << wdd.ctl({"events"}).out;
    for (const WatchedChild &c : children)
        EXPECT_EQ(waitForChild(c.pid, 0), -1) << "a level action ran";
    EXPECT_EQ(wdd.counter("actions_run"), 0);
    // Going on again: the stall is over once most have pinged; every client
    // is timed afresh from then, so none misses again.
    for (const WatchedChild &c : children)
        kill(c.pid, SIGCONT);
    EXPECT_TRUE(wdd.waitForLog("stall over", 3000)) << wdd.log();
    std::this_thread::sleep_for(milliseconds(800));
    const std::string metrics = wdd.ctl({"metrics"}).out;
    EXPECT_NE(metrics.find("wdd_stalls_total 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("wdd_clients_missed 0\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("wdd_last_miss_timestamp_seconds{"), std::string::npos)
        << "a stall's misses name no client: " << metrics;
    EXPECT_EQ(countKind(wdd, "miss"), 8) << wdd.log();
}

TEST_F(EightClients, OneStoppedAloneGetsItsOrdinaryMissAndItsAction) {
    kill(children[3].pid, SIGSTOP);
    EXPECT_EQ(waitForChild(children[3].pid, 5000), SIGKILL) << wdd.log();
    EXPECT_EQ(countKind(wdd, "stall"), 0);
    EXPECT_EQ(countKind(wdd, "miss", "\"in_stall\":false"), 1) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss", "{\"action\":\"signal:KILL\",\"outcome\":\"sent\""), 1);
    const std::string metrics = wdd.ctl({"metrics"}).out;
    EXPECT_NE(metrics.find("wdd_last_miss_timestamp_seconds{uid=\"" + std::to_string(getuid()) +
                           "\",description=\"worker3\",level=\"1\"} "),
              std::string::npos)
        << metrics;
    for (size_t i = 0; i < children.size(); ++i)
        if (i != 3) {
            EXPECT_EQ(waitForChild(children[i].pid, 0), -1);
        }
}

TEST(Stall, ADaemonStoppedForSeveralMarginsMissesNoPingingClientAndHoldsTheActions) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL"})) << wdd.log();
    if (!wdd.inOwnNetNamespace())
        GTEST_SKIP() << "needs the daemon's own datagram queue length: a short one would block";
    const WatchedChild pinging = startWatchedChild("pinging", 300, 1, Behaviour::Pings);
    const WatchedChild frozen = startWatchedChild("frozen", 300, 1, Behaviour::Pings);
    ASSERT_TRUE(pinging.ok && frozen.ok);
    std::this_thread::sleep_for(milliseconds(200));
    // One client stops, and its last ping is read; then the daemon stops,
    // while the other client goes on pinging.
    kill(frozen.pid, SIGSTOP);
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_EQ(kill(wdd.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(milliseconds(2000));
    ASSERT_EQ(kill(wdd.pid(), SIGCONT), 0);
    ASSERT_TRUE(wdd.waitForLog("stall: the daemon's loop ran", 3000)) << wdd.log();
    // Still stopped while the stall's turn judges what came due.
    ASSERT_TRUE(wdd.waitForLog("stall over", 3000)) << wdd.log();
    kill(frozen.pid, SIGCONT);
    std::this_thread::sleep_for(milliseconds(800));

    EXPECT_EQ(countKind(wdd, "stall"), 1) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss", "\"description\":\"pinging\""), 0) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss", "\"description\":\"frozen\""), 1) << wdd.log();
    EXPECT_EQ(countKind(wdd, "miss", "\"in_stall\":true"), 1);
    EXPECT_EQ(waitForChild(frozen.pid, 0), -1) << "its level action ran";
    EXPECT_EQ(waitForChild(pinging.pid, 0), -1);
    EXPECT_EQ(wdd.counter("actions_run"), 0) << wdd.log();
    endChild(pinging.pid);
    endChild(frozen.pid);
}

// Sets net.unix.max_dgram_qlen of the test's own network namespace (every
// test program runs in one), for the sockets made after it.
bool setQueueLength(int length) {
    const int fd = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(length) + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Clients blocked in send() on a full queue cannot be told from silent
// ones: the daemon judges nobody until it has read the queue empty, and then
// times everybody afresh. (The loop-gap check is set out of reach, so that
// the full queue alone has to tell.)
TEST(Stall, AFullDaemonQueueHoldsEveryVerdictUntilItIsReadEmpty) {
    if (!setQueueLength(4)) GTEST_SKIP() << "cannot set the queue length of the test's namespace";
    Wdd wdd;
    wdd.setNet(WddProcess::Net::Shared);
    ASSERT_TRUE(wdd.start({"--stall-gap=60000", "--on-miss-level1=signal:KILL"})) << wdd.log();
    std::vector<WatchedChild> children;
    for (int i = 0; i < 12; ++i) {
        children.push_back(
            startWatchedChild(("busy" + std::to_string(i)).c_str(), 400, 1, Behaviour::Pings));
        ASSERT_TRUE(children.back().ok) << wdd.log();
    }
    std::this_thread::sleep_for(milliseconds(300));
    // Twelve clients pinging every 20 ms fill a queue of four at once and
    // wait in send() for the rest of the daemon's stop, three margins long.
    ASSERT_EQ(kill(wdd.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(milliseconds(1200));
    ASSERT_EQ(kill(wdd.pid(), SIGCONT), 0);
    EXPECT_TRUE(wdd.waitForLog("queue was full", 5000)) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("stall over", 5000)) << wdd.log();
    std::this_thread::sleep_for(milliseconds(500));

    EXPECT_EQ(countKind(wdd, "miss"), 0) << wdd.ctl({"events"}).out;
    EXPECT_GE(countKind(wdd, "stall", "queue was full"), 1) << wdd.ctl({"events"}).out;
    EXPECT_GE(wdd.counter("queue_full_stalls"), 1);
    for (const WatchedChild &c : children) {
        EXPECT_EQ(waitForChild(c.pid, 0), -1) << "an action ran on a healthy client";
        endChild(c.pid);
    }
}

}  // namespace
}  // namespace riz::test
