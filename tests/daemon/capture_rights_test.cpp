// Stack captures on behalf of a client: the debugger attaches only where
// the registrant's own ptrace would at that moment, never to a process that
// exited meanwhile, and no user's stuck processes take more than half of
// the debuggers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "tests/daemon/as_user.h"
#include "tests/daemon/watched_child.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"
#include "tests/support/test_util.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

constexpr uid_t kUserA = 65534;  // its gid is the same number

// The outcome of step `action` of the miss of `pid`, once there is one; ""
// after `timeoutMs`.
std::string outcomeOf(const Wdd &wdd, pid_t pid, const std::string &action, int timeoutMs = 15000) {
    const std::string tag = "{\"action\":\"" + action + "\",\"outcome\":\"";
    const int64_t end = monotonicMs() + timeoutMs;
    do {
        for (const std::string &line : linesOf(wdd.ctl({"events", "--json"}).out)) {
            if (line.find("\"kind\":\"miss\"") == std::string::npos ||
                line.find("\"pid\":" + std::to_string(pid) + ",") == std::string::npos)
                continue;
            const size_t at = line.find(tag);
            if (at == std::string::npos) continue;
            const size_t from = at + tag.size();
            return line.substr(from, line.find('"', from) - from);
        }
        std::this_thread::sleep_for(milliseconds(50));
    } while (monotonicMs() < end);
    return "";
}

struct CaptureCase {
    const char *name;
    Ids before;  // when user A registers it
    Ids after;   // when it misses
    Ids gids;
    bool dumpable;
    bool captured;  // what A's own ptrace would do then
};

void PrintTo(const CaptureCase &c, std::ostream *os) {
    *os << c.name;
}

class CaptureRights : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureRights, TheDebuggerAttachesOnlyWhereTheRegistrantsPtraceWouldNow) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "needs gdb";
    const CaptureCase &c = GetParam();
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=stacks"})) << wdd.log();
    Target target(c.before, c.after, c.gids, c.dumpable);
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(registerAs(kUserA, target.pid(), 1, 400, 1)) << wdd.log();
    ASSERT_TRUE(target.change());

    const std::string outcome = outcomeOf(wdd, target.pid(), "stacks");
    if (c.captured) {
        // One thread, and any a sanitizer's runtime runs in the forked child.
        EXPECT_EQ(outcome.rfind("captured ", 0), 0u) << outcome << wdd.log();
    } else {
        EXPECT_EQ(outcome, "refused: uid 65534 may not trace it now") << wdd.log();
        EXPECT_NE(wdd.log().find("action: stacks for miss of pid " + std::to_string(target.pid()) +
                                 " not captured: uid 65534"),
                  std::string::npos)
            << wdd.log();
    }
    EXPECT_EQ(wdd.counter("captures_refused"), c.captured ? 0 : 1) << wdd.log();
    EXPECT_EQ(target.endedBy(0), -1) << "a capture leaves its process running";
}

constexpr Ids kA{kUserA, kUserA, kUserA};
const CaptureCase kCaptureCases[] = {
    {"ItsOwnProcess", kA, kA, kA, true, true},
    {"ARootProcessWearingItsEffectiveUid", {0, kUserA, 0}, {0, kUserA, 0}, kA, true, false},
    {"AProcessThatBecameRootAfterRegistering", {kUserA, kUserA, 0}, {0, 0, 0}, kA, true, false},
    // Its uids are A's, but a set-group-ID program keeps the group it gained.
    {"AProcessWithAGroupItGained", kA, kA, {kUserA, 0, 0}, true, false},
    {"AProcessThatMadeItselfUndumpable", kA, kA, kA, false, false},
};

INSTANTIATE_TEST_SUITE_P(Registrant, CaptureRights, ::testing::ValuesIn(kCaptureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A client that exits while its actions wait (here for a program) leaves
// its pid free for anybody's process: the steps left are skipped, so none
// reaches whatever now has that pid.
TEST(ActionSteps, TheStepsLeftForAProcessThatExitedAreSkipped) {
    writeScript("/tmp/hold.sh", "#!/bin/sh\nwhile [ ! -e /tmp/go ]; do sleep 0.05; done\n");
    Wdd wdd;
    // The program is a host-wide step: allowed to the test's user.
    ASSERT_TRUE(wdd.start({"--on-miss-level1=exec:/tmp/hold.sh,stacks,signal:KILL",
                           "--host-actions-allow=" + std::to_string(getuid())}))
        << wdd.log();
    const WatchedChild child = startWatchedChild("exits", 300, 1, Behaviour::Sleeps);
    ASSERT_TRUE(child.ok);
    ASSERT_TRUE(wdd.waitForLog("miss: pid=" + std::to_string(child.pid))) << wdd.log();
    endChild(child.pid);
    writeScript("/tmp/go", "");
    EXPECT_EQ(outcomeOf(wdd, child.pid, "stacks"), "skipped: the process has exited") << wdd.log();
    EXPECT_EQ(outcomeOf(wdd, child.pid, "signal:KILL"), "skipped: the process has exited");
    EXPECT_EQ(wdd.log().find("stacks: event"), std::string::npos) << wdd.log();
}

// A process of user A that registers itself and then blocks in the D state
// (a vfork whose child never execs), where a debugger that attaches hangs
// until timeout(1) kills it. The whole group is killed at the end.
class StuckProcess {
public:
    explicit StuckProcess(uint32_t tid) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (setpgid(0, 0) != 0 || setgid(kUserA) != 0 || setuid(kUserA) != 0) _exit(100);
            prctl(PR_SET_DUMPABLE, 1);
            RawClient client(expectedClientPath(getpid(), tid));
            if (!client.send(registerDatagram(getpid(), tid, "stuck", 300, 1))) _exit(101);
            const auto reply = client.receive(5000);
            const auto ack = reply ? parseAck(*reply) : std::nullopt;
            const char ok = ack && ack->status == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            if (vfork() == 0) {
                for (;;)
                    sleep(60);
            }
            _exit(0);
        }
        close(ready[1]);
        char ok = 'n';
        ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~StuckProcess() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    StuckProcess(const StuckProcess &) = delete;
    StuckProcess &operator=(const StuckProcess &) = delete;
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

TEST(CaptureShare, OneUsersStuckProcessesLeaveHalfTheDebuggersToTheOthers) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "needs gdb";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer makes vfork a fork: no process stays in the D state";
#endif
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=stacks", "--stall-share=0"})) << wdd.log();
    std::vector<std::unique_ptr<StuckProcess>> stuck;
    for (uint32_t tid = 1; tid <= 4; ++tid) {
        stuck.push_back(std::make_unique<StuckProcess>(tid));
        ASSERT_TRUE(stuck.back()->ok()) << wdd.log();
    }
    // Root's client misses while A's captures hang.
    ASSERT_TRUE(wdd.waitForLog("miss: pid=" + std::to_string(stuck.back()->pid()))) << wdd.log();
    const WatchedChild victim = startWatchedChild("victim", 300, 1, Behaviour::Sleeps);
    ASSERT_TRUE(victim.ok);
    const std::string captured = outcomeOf(wdd, victim.pid, "stacks");
    endChild(victim.pid);
    EXPECT_EQ(captured.rfind("captured", 0), 0u) << captured << wdd.log();

    int skipped = 0;
    for (const auto &p : stuck)
        skipped += outcomeOf(wdd, p->pid(), "stacks", 100) ==
                   "skipped: uid 65534 has 2 of the 4 captures running, its share";
    EXPECT_EQ(skipped, 2) << wdd.ctl({"events"}).out;
}

}  // namespace
}  // namespace riz::test
