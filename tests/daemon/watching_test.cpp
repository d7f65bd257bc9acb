// Watching: misses with their actions, recoveries, exits, abort-all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

// A child process that registers one thread and then either pings every
// 20 ms or stalls; the parent learns through a pipe once it is registered.
struct Child {
    pid_t pid = -1;
    bool ok = false;
};

Child startChild(const char *desc, int margin, int level, bool pings, uid_t uid = 0) {
    int ready[2];
    if (pipe(ready) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
        WatchdogHandle h;
        const int rc = WatchdogRegister(&h, getpid(), 1, desc, margin, level, 0);
        const char c = rc == WATCHDOG_SUCCESS ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) {
            if (pings) WatchdogPing(&h, 0);
            std::this_thread::sleep_for(milliseconds(20));
        }
    }
    close(ready[1]);
    char c = 'n';
    const bool got = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return {pid, got && c == 'y'};
}

// Waits up to `timeoutMs` for the child to end; its signal, or 0 when it
// exited, or -1 when it is still running.
int waitForChild(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
}

void endChild(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(Watching, AMissIsReportedOnceRunsItsProgramWithTheFactsAndThePingAfterRecovers) {
    writeScript("/tmp/on-miss.sh",
                "#!/bin/sh\n"
                "env | grep '^WDD_' | sort > /tmp/on-miss.tmp\n"
                "echo \"args=$#\" >> /tmp/on-miss.tmp\n"
                "mv /tmp/on-miss.tmp /tmp/on-miss.out\n");
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level2=exec:/tmp/on-miss.sh"})) << wdd.log();

    // A description that a shell would run; it must arrive as plain text.
    const char *hostile = "$(touch /tmp/P)";
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 4242, hostile, 150, WATCHDOG_LEVEL2, 0),
              WATCHDOG_SUCCESS);
    ASSERT_TRUE(waitForFile("/tmp/on-miss.out", 5000)) << wdd.log();
    const std::string facts = readFile("/tmp/on-miss.out");
    for (const std::string &line :
         {std::string("WDD_EVENT=miss"), "WDD_PID=" + std::to_string(getpid()),
          std::string("WDD_TID=4242"), std::string("WDD_DESC=") + hostile,
          std::string("WDD_LEVEL=2"), std::string("WDD_MARGIN=150"), std::string("args=0")})
        EXPECT_NE(facts.find(line + "\n"), std::string::npos) << line << " in\n" << facts;
    EXPECT_NE(access("/tmp/P", F_OK), 0) << "the description was run by a shell";

    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(wdd.countInLog("miss: pid="), 1) << "one report per miss";
    EXPECT_TRUE(wdd.log().find("desc=\"$(touch /tmp/P)\" level=2 margin=150ms late=") !=
                std::string::npos)
        << wdd.log();

    ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_TRUE(wdd.waitForLog("recovered: pid=" + std::to_string(getpid()) + " tid=4242"));
    const std::string json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "misses"), 1);
    EXPECT_EQ(jsonNumber(json, "recoveries"), 1);
    EXPECT_EQ(jsonNumber(json, "actions_run"), 1);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

TEST(Watching, AClientThatPingsInTimeNeverMissesAndMarginZeroIsNeverTimed) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    WatchdogHandle timed, untimed;
    ASSERT_EQ(WatchdogRegister(&timed, getpid(), 1, "steady", 400, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&untimed, getpid(), 2, "idle", 0, 0, 0), WATCHDOG_SUCCESS);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(WatchdogPing(&timed, 0), WATCHDOG_SUCCESS);
        std::this_thread::sleep_for(milliseconds(40));
    }
    EXPECT_EQ(wdd.counter("misses"), 0) << wdd.log();
    EXPECT_EQ(WatchdogUnregister(&timed, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&untimed, 0), WATCHDOG_SUCCESS);
}

TEST(Watching, AKilledClientIsDroppedAtOnceWithoutAMiss) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const Child child = startChild("victim", 150, 0, true);
    ASSERT_TRUE(child.ok);
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    EXPECT_TRUE(wdd.waitForLog("dropped: pid=" + std::to_string(child.pid) + " exited", 2000))
        << wdd.log();
    std::this_thread::sleep_for(milliseconds(300));  // past the margin
    const std::string json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "misses"), 0);
    EXPECT_EQ(jsonNumber(json, "dropped_exited"), 1);
    EXPECT_EQ(jsonNumber(json, "registrations"), 0);
}

TEST(Watching, SignalAndNodedownActionsAreTakenForTheirLevels) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL", "--on-miss-level2=signal:SIGTERM",
                           "--on-miss-level0", "nodedown"}))
        << wdd.log();
    // The signal by its bare name and with its SIG prefix.
    for (const auto &[level, sig] : {std::pair{1, SIGKILL}, std::pair{2, SIGTERM}}) {
        const Child stalled = startChild("stalled", 150, level, false);
        ASSERT_TRUE(stalled.ok);
        EXPECT_EQ(waitForChild(stalled.pid, 3000), sig) << "level " << level << "\n" << wdd.log();
        if (stalled.pid > 0) endChild(stalled.pid);
    }

    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 1, "level0", 100, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(waitForFile(WATCHDOG_NODEDOWN_FILE, 3000)) << wdd.log();
    struct stat st {};
    ASSERT_EQ(stat(WATCHDOG_NODEDOWN_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "every client must be able to read it";
    WatchdogHandle refused;
    EXPECT_EQ(WatchdogRegister(&refused, getpid(), 2, "late", 0, 0, 0), WATCHDOG_NODE_DOWN);
    WatchdogUnregister(&h, 0);
}

// The daemon is stopped (SIGSTOP) while a client's deadline passes, and the
// client is killed just before it: on waking, the daemon finds the deadline
// and the exit due together, and the exit wins. Another client's earlier
// deadline has fired the timer before the exit, so the daemon meets the
// deadlines before it hears of the exit.
TEST(Watching, AClientKilledBeforeItsDeadlineWhileTheDaemonWasStoppedIsDroppedNotMissed) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const Child child = startChild("stopped-on", 1500, 0, false);
    ASSERT_TRUE(child.ok);
    WatchdogHandle earlier;
    ASSERT_EQ(WatchdogRegister(&earlier, getpid(), 9, "earlier", 200, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(kill(wdd.pid(), SIGSTOP), 0);
    // The earlier deadline fires the timer; then the child dies before its
    // own deadline, which passes too.
    std::this_thread::sleep_for(milliseconds(350));
    endChild(child.pid);
    std::this_thread::sleep_for(milliseconds(1300));
    ASSERT_EQ(kill(wdd.pid(), SIGCONT), 0);
    EXPECT_TRUE(wdd.waitForLog("dropped: pid=" + std::to_string(child.pid) + " exited", 3000))
        << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("miss: pid=" + std::to_string(getpid()) + " tid=9", 3000));
    const std::string json = wdd.statusJson();
    // Judged inside the daemon's own stall, that miss is counted apart.
    EXPECT_EQ(jsonNumber(json, "misses") + jsonNumber(json, "stall_misses"), 1) << wdd.log();
    EXPECT_EQ(jsonNumber(json, "dropped_exited"), 1);
    EXPECT_EQ(wdd.countInLog("miss: pid=" + std::to_string(child.pid)), 0) << wdd.log();
    WatchdogUnregister(&earlier, 0);
}

// Each watched process holds one pidfd in the daemon; it goes with the
// process's last registration, whether that is unregistered or its process
// exits.
TEST(Watching, ProcessesThatComeAndGoLeaveTheDaemonsDescriptorsAsTheyWere) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const int baseline = wdd.openDescriptors();
    ASSERT_GT(baseline, 0);
    constexpr int kProcesses = 40;
    for (int i = 0; i < kProcesses; ++i) {
        const bool unregisters = i % 2 == 0;
        const pid_t pid = fork();
        if (pid == 0) {
            WatchdogHandle a, b;
            if (WatchdogRegister(&a, getpid(), 1, "comes", 0, 0, 0) != WATCHDOG_SUCCESS ||
                WatchdogRegister(&b, getpid(), 2, "goes", 0, 0, 0) != WATCHDOG_SUCCESS)
                _exit(1);
            if (unregisters && (WatchdogUnregister(&a, 0) != WATCHDOG_SUCCESS ||
                                WatchdogUnregister(&b, 0) != WATCHDOG_SUCCESS))
                _exit(2);
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
    }
    for (int i = 0; i < 300 && wdd.counter("dropped_exited") < kProcesses; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(wdd.counter("dropped_exited"), kProcesses) << "two of each exited process";
    EXPECT_EQ(wdd.counter("registrations"), 0);
    EXPECT_EQ(wdd.openDescriptors(), baseline) << wdd.log();
}

TEST(Watching, AbortAllSignalsOnlyTheProcessesOfTheRequestersUser) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-abort-all=signal:TERM"})) << wdd.log();
    const Child roots = startChild("roots", 0, 0, false);
    const Child theirs = startChild("theirs", 0, 0, false, 65534);
    ASSERT_TRUE(roots.ok);
    ASSERT_TRUE(theirs.ok);

    // The requester is a third process of the other user.
    const pid_t requester = fork();
    if (requester == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        WatchdogHandle h;
        if (WatchdogRegister(&h, getpid(), 1, "requester", 0, 0, 0) != WATCHDOG_SUCCESS) _exit(2);
        if (WatchdogAbortAll(&h, 0) != WATCHDOG_SUCCESS) _exit(3);
        pause();  // until the signal it asked for, as one of its user's processes
        _exit(4);
    }
    EXPECT_EQ(waitForChild(requester, 3000), SIGTERM) << wdd.log();

    EXPECT_EQ(waitForChild(theirs.pid, 3000), SIGTERM) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("1 of other users left alone")) << wdd.log();
    EXPECT_EQ(waitForChild(roots.pid, 200), -1) << "root's process was signalled";
    endChild(roots.pid);
}

// The calls of one client, as its thread saw them: how far apart its
// datagrams can have reached the daemon at most.
class CallSpacing {
public:
    using Clock = std::chrono::steady_clock;
    // Runs one call (which sends one datagram), returns its result.
    template <typename Call>
    int call(Call run) {
        const auto start = Clock::now();
        const int result = run();
        const auto end = Clock::now();
        if (started_) widest_ = std::max(widest_, end - *started_);
        started_ = start;
        return result;
    }
    milliseconds widest() const { return std::chrono::duration_cast<milliseconds>(widest_); }

private:
    std::optional<Clock::time_point> started_;
    Clock::duration widest_{0};
};

// A ping that was queued before the deadline counts, however late the
// daemon reads it: here the daemon is held up while more than a batch of
// other datagrams waits in front of the ping. A try in which the host kept
// the test from calling within the margin (its own datagrams more than a
// margin apart, a miss of its own) is not judged but made again.
TEST(Watching, APingQueuedBeforeTheDeadlineIsNoMissWhenTheDaemonReadsItLate) {
    constexpr int kMarginMs = 200;
    constexpr int kPings = 9;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        Wdd wdd;
        ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();
        if (!wdd.inOwnNetNamespace())
            GTEST_SKIP() << "needs the daemon's own datagram queue length: a short one would block";
        CallSpacing spacing;
        WatchdogHandle h;
        ASSERT_EQ(spacing.call(
                      [&] { return WatchdogRegister(&h, getpid(), 1, "queued", kMarginMs, 0, 0); }),
                  WATCHDOG_SUCCESS);
        RawClient other("");
        ASSERT_TRUE(other.ok());

        ASSERT_EQ(kill(wdd.pid(), SIGSTOP), 0);
        // Two batches' worth: fewer than one sender may have in flight.
        for (int i = 0; i < 128; ++i)
            ASSERT_TRUE(other.send({1, 2, 3}));
        // The client goes on pinging, well within its margin each time,
        // while two margins pass before the daemon reads any of it.
        for (int i = 0; i < kPings; ++i) {
            if (i > 0) std::this_thread::sleep_for(milliseconds(50));
            ASSERT_EQ(spacing.call([&] { return WatchdogPing(&h, 0); }), WATCHDOG_SUCCESS);
        }
        ASSERT_EQ(kill(wdd.pid(), SIGCONT), 0);
        // Answered once the daemon has read all that came before it.
        ASSERT_EQ(spacing.call([&] { return WatchdogUnregister(&h, 0); }), WATCHDOG_SUCCESS);

        for (int i = 0; i < 3000 && wdd.counter("accepted", "ping") < kPings; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(wdd.counter("accepted", "ping"), kPings);
        if (spacing.widest() < milliseconds(kMarginMs)) {
            EXPECT_EQ(wdd.counter("misses"), 0) << wdd.log();
            return;
        }
        std::printf("the test's own calls came up to %lld ms apart: try %d not judged\n",
                    static_cast<long long>(spacing.widest().count()), attempt);
    }
    GTEST_SKIP() << "the host kept the test from calling within its margin on every try";
}

}  // namespace
}  // namespace riz::test
