// wdd feeding a watchdog device. No machine here has one, so the device is
// a stand-in: a FIFO, which wdd accepts with a warning and drives by
// writes. (The ioctl paths are tested through the system-call seam in
// hw_watchdog_test.cpp.)
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "riz/common/clock.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/stand_ins.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

// The device options go in front of the test's own. The timeout of 1 s given here is what the
// timings below rest on: wdd feeds at a third of it, about every 333 ms.
std::vector<std::string> deviceArgs(const FifoDevice &device, std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--watchdog-device=" + device.path(), "--watchdog-timeout=1"});
    return more;
}

// Expects the times in order of arrival. Fewer than two leave no gap and give 0, which would pass
// any upper bound, so a caller first waits for enough arrivals.
int64_t longestGapNs(const std::vector<int64_t> &times) {
    int64_t gap = 0;
    for (size_t i = 1; i < times.size(); ++i)
        gap = std::max(gap, times[i] - times[i - 1]);
    return gap;
}

TEST(WatchdogDevice, IsFedAtAThirdOfItsTimeoutAndDisarmedOnACleanStop) {
    FifoDevice device;
    Wdd wdd;
    ASSERT_TRUE(wdd.start(deviceArgs(device))) << wdd.log();
    EXPECT_NE(wdd.log().find("is not a character device; feeding it by writes"), std::string::npos);
    // Five feeds give four gaps to measure, and at 333 ms apart they take about 1.3 s of the 3 s
    // allowed.
    ASSERT_TRUE(device.waitFor(".", 3000, 5)) << wdd.log();
    const std::vector<int64_t> pets = device.timesOf(".");
    // The bound leaves room for one skipped feed (a gap of about 666 ms) but not for two (about 1
    // s, the whole timeout).
    EXPECT_LT(longestGapNs(pets), 700'000'000);  // every 333 ms, well inside the 1 s
    EXPECT_NE(wdd.ctl({"status"}).out.find("watchdog device: " + device.path()), std::string::npos);
    EXPECT_NE(wdd.statusJson().find("\"watchdog\":{\"device\":\"" + device.path() + "\""),
              std::string::npos);

    EXPECT_EQ(wdd.stop(), 0);
    ASSERT_TRUE(device.waitFor("V", 1000));
    // The V must come last: by the Linux watchdog convention, a write without it after that would
    // cancel the disarming.
    EXPECT_EQ(device.arrivals().back().text, "V");
}

TEST(WatchdogDevice, KeepArmedLeavesItArmedAtStop) {
    FifoDevice device;
    Wdd wdd;
    ASSERT_TRUE(wdd.start(deviceArgs(device, {"--watchdog-keep-armed"}))) << wdd.log();
    ASSERT_TRUE(device.waitFor(".", 3000, 2));
    EXPECT_EQ(wdd.stop(), 0);
    // That nothing was written can be judged only after a V, had there been one, has had time to
    // arrive.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(device.timesOf("V").empty());
}

TEST(WatchdogDevice, IsNotFedWhileTheLoopIsStopped) {
    FifoDevice device;
    Wdd wdd;
    ASSERT_TRUE(wdd.start(deviceArgs(device))) << wdd.log();
    ASSERT_TRUE(device.waitFor(".", 3000, 2));
    kill(wdd.pid(), SIGSTOP);
    const int64_t stoppedNs = monotonicNs();
    // Spans three feeding periods, so feeds that did not depend on the loop would show up.
    std::this_thread::sleep_for(milliseconds(1200));
    // Copied before the daemon continues, or the feeds it makes once it runs again would be
    // counted as made while stopped.
    const std::vector<int64_t> pets = device.timesOf(".");
    kill(wdd.pid(), SIGCONT);
    // The 50 ms allow for a feed written just before the stop took effect and read from the FIFO a
    // little later.
    EXPECT_EQ(std::count_if(pets.begin(), pets.end(),
                            [&](int64_t t) { return t > stoppedNs + 50'000'000; }),
              0);
    // One more than were seen while stopped, so that only a new feed can satisfy it.
    EXPECT_TRUE(device.waitFor(".", 2000, pets.size() + 1));
}

TEST(WatchdogDevice, ADeviceThatCannotBeOpenedStopsTheStartNamingTheCause) {
    const struct {
        std::vector<std::string> args;
        const char *message;
        int exitCode;
    } cases[] = {
        {{"--watchdog-device=/tmp/no-such-watchdog"}, "(no such device", 1},
        {{"--watchdog-device=/tmp/unread.fifo"}, "(a FIFO with no reader)", 1},
        {{"--watchdog-device=relative"}, "--watchdog-device needs an absolute path", 2},
        {{"--on-abort-all=reset"}, "the action 'reset' needs a watchdog device", 2},
    };
    // Nobody opens this FIFO for reading, which is what the second case needs; the first names a
    // path that must not exist.
    mkfifo("/tmp/unread.fifo", 0600);
    for (const auto &c : cases) {
        Wdd wdd;
        EXPECT_FALSE(wdd.start(c.args)) << c.args[0];
        EXPECT_NE(wdd.log().find(c.message), std::string::npos) << c.args[0] << wdd.log();
        EXPECT_EQ(wdd.stop(), -1);  // already gone
    }
}

// A start that fails once the device is open (here: another daemon serves
// the socket) disarms it again rather than leave it to reset the node.
TEST(WatchdogDevice, AStartThatFailsAfterOpeningTheDeviceDisarmsIt) {
    Wdd first;
    ASSERT_TRUE(first.start()) << first.log();
    FifoDevice device;
    // A state directory of its own, so that the two daemons meet only at the socket and the second
    // start fails there.
    Wdd second("/tmp/second-state");
    EXPECT_FALSE(second.start(deviceArgs(device)));
    EXPECT_NE(second.log().find("another daemon serves it"), std::string::npos) << second.log();
    EXPECT_TRUE(device.waitFor("V", 1000)) << second.log();
    // No feed was written, so the start failed before the first one was due, yet the V above still
    // came.
    EXPECT_TRUE(device.timesOf(".").empty());
}

// Registers this thread untimed and asks the daemon to abort all.
void abortAll() {
    WatchdogHandle h;
    // A failed ASSERT returns only from this helper; the caller goes on and then fails at its wait
    // for the daemon's log.
    ASSERT_EQ(WatchdogRegister(&h, getpid(), pthread_self(), "resetter", 0, WATCHDOG_LEVEL0, 0),
              WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogAbortAll(&h, 0), WATCHDOG_SUCCESS);
}

// reset reaches the whole host: a user not named by --host-actions-allow
// cannot fire it.
TEST(WatchdogDevice, AResetAskedByAUserNotAllowedHostWideActionsIsNotRun) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    FifoDevice device;
    Wdd wdd;
    ASSERT_TRUE(wdd.start(deviceArgs(device, {"--on-abort-all=reset"}))) << wdd.log();
    const pid_t child = fork();
    if (child == 0) {
        // Groups and gid go before the uid: once setuid has given up root, the process may no
        // longer change them.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        WatchdogHandle h;
        if (WatchdogRegister(&h, getpid(), 1, "user", 0, WATCHDOG_LEVEL0, 0) != WATCHDOG_SUCCESS)
            _exit(2);
        // The child leaves by _exit, so it never runs the destructors of the daemon and device
        // objects it shares with the parent. Its codes tell which step failed: 1 the change of
        // user, 2 the registration, 3 the request.
        _exit(WatchdogAbortAll(&h, 0) == WATCHDOG_SUCCESS ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The request itself succeeds even for this user; the refusal shows only in what the daemon
    // then does.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Waiting for the action's own line first gives the next check its meaning: the reset was
    // dealt with by then, and the feeding did not stop.
    ASSERT_TRUE(wdd.waitForLog("action: reset for abort-all")) << wdd.log();
    EXPECT_EQ(wdd.log().find("is no longer fed"), std::string::npos);
    const size_t pets = device.timesOf(".").size();
    EXPECT_TRUE(device.waitFor(".", 2000, pets + 2));
    EXPECT_FALSE(waitForFile(wdd.stateDir() + "-record/reset-reason", 0));
}

TEST(WatchdogDevice, ResetRecordsWhyStopsTheFeedingAndIsToldAtTheNextStartUntilCleared) {
    // One daemon object serves both starts, so the second finds the record the first left in the
    // same place. The device of the first start is scoped, so that the second gets a new one with
    // no arrivals yet.
    Wdd wdd;
    {
        FifoDevice device;
        ASSERT_TRUE(wdd.start(deviceArgs(device, {"--on-abort-all=reset"}))) << wdd.log();
        ASSERT_TRUE(device.waitFor(".", 3000, 2));
        abortAll();
        ASSERT_TRUE(wdd.waitForLog("is no longer fed and resets the node")) << wdd.log();
        const int64_t resetNs = monotonicNs();
        const std::string record = readFile(wdd.stateDir() + "-record/reset-reason");
        EXPECT_NE(record.find("count=1\nlast=abort-all of pid=" + std::to_string(getpid())),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find("desc=\"resetter\" level=0 at 20"), std::string::npos) << record;
        // Three feeding periods without a feed; as above, 50 ms are allowed for one already on its
        // way.
        std::this_thread::sleep_for(milliseconds(1000));
        const std::vector<int64_t> pets = device.timesOf(".");
        EXPECT_EQ(std::count_if(pets.begin(), pets.end(),
                                [&](int64_t t) { return t > resetNs + 50'000'000; }),
                  0);
        EXPECT_NE(wdd.ctl({"status"}).out.find("NO LONGER FED"), std::string::npos);
        // A stop after a reset never disarms the device.
        EXPECT_EQ(wdd.stop(), 0);
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_TRUE(device.timesOf("V").empty());
    }

    FifoDevice device;
    // Started without the reset action this time: the record alone makes it tell of the previous
    // reset.
    ASSERT_TRUE(wdd.start(deviceArgs(device))) << wdd.log();
    EXPECT_NE(wdd.log().find("the previous reset: abort-all of pid=" + std::to_string(getpid())),
              std::string::npos)
        << wdd.log();
    EXPECT_NE(wdd.ctl({"status"}).out.find("resets recorded: 1, the last: abort-all"),
              std::string::npos);
    EXPECT_EQ(jsonNumber(wdd.statusJson(), "resets", "count"), 1);

    const RunResult cleared = wdd.ctl({"reset-reason", "clear"});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    // The running daemon drops the count at once, with no restart, and its plain status then
    // leaves the line out rather than showing a zero.
    EXPECT_EQ(jsonNumber(wdd.statusJson(), "resets", "count"), 0);
    EXPECT_EQ(wdd.ctl({"status"}).out.find("resets recorded"), std::string::npos);
    EXPECT_EQ(wdd.stop(), 0);
}

}  // namespace
}  // namespace riz::test
