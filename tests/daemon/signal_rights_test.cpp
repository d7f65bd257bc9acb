// Signals sent on behalf of a client reach exactly what that client's own
// kill(2) would reach at that moment, however the target's uids changed
// since it was registered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "tests/daemon/as_user.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"
#include "tests/support/test_util.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

// The refusal text that MissSignal looks for spells this value out as 65534, so the two have to
// change together.
constexpr uid_t kUserA = 65534;
constexpr uid_t kUserB = 65533;

using Uids = Ids;

// Each Uids triple is in the order real, effective, saved. kill(2) compares the sender's real and
// effective uid with the target's real and saved uid, so the target's effective uid decides
// nothing.
struct MissCase {
    const char *name;
    Uids before;  // when user A registers it
    Uids after;   // when it misses
    bool killed;  // what A's own kill(2) would do then
};

void PrintTo(const MissCase &c, std::ostream *os) {
    *os << c.name;
}

class MissSignal : public ::testing::TestWithParam<MissCase> {};

TEST_P(MissSignal, ReachesTheProcessOnlyWhenTheRegistrantCouldSignalItNow) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    const MissCase &c = GetParam();
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL"})) << wdd.log();
    Target target(c.before, c.after);
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(registerAs(kUserA, target.pid(), 1, 400, 1)) << wdd.log();
    // The change has to follow the registration and land within its 400 ms margin; otherwise the
    // miss would be judged against the old uids.
    ASSERT_TRUE(target.change());

    ASSERT_TRUE(wdd.waitForLog("miss: pid=" + std::to_string(target.pid()))) << wdd.log();
    // A kill ends the wait as soon as it arrives, so 3000 ms is only a ceiling. A refusal has to
    // sit out its whole 500 ms, and -1 then means the process is still running.
    EXPECT_EQ(target.endedBy(c.killed ? 3000 : 500), c.killed ? SIGKILL : -1) << wdd.log();
    EXPECT_EQ(wdd.counter("signals_refused"), c.killed ? 0 : 1) << wdd.log();
    const std::string refusal =
        "action: signal 9 for miss of pid " + std::to_string(target.pid()) + " not sent: uid 65534";
    EXPECT_EQ(wdd.log().find(refusal) != std::string::npos, !c.killed) << wdd.log();
}

// For {kUserA, 0, 0} the real uid matches user A, so the signal goes out; for {0, kUserA, 0} only
// the effective uid matches, so it is refused.
const MissCase kMissCases[] = {
    {"ItsOwnProcess", {kUserA, kUserA, kUserA}, {kUserA, kUserA, kUserA}, true},
    // A setuid program that its user started keeps the user's real uid.
    {"ASetuidProgramItStarted", {kUserA, 0, 0}, {kUserA, 0, 0}, true},
    {"AProcessThatBecameRootAfterRegistering", {kUserA, kUserA, 0}, {0, 0, 0}, false},
    {"ARootProcessWearingItsEffectiveUid", {0, kUserA, 0}, {0, kUserA, 0}, false},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Registrant, MissSignal, ::testing::ValuesIn(kMissCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AbortAllSignal, ReachesOnlyWhatTheRequesterCouldSignalNow) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second and third user";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-abort-all=signal:TERM"})) << wdd.log();
    const Uids a{kUserA, kUserA, kUserA}, b{kUserB, kUserB, kUserB}, root{0, 0, 0};
    // The saved uid 0 is what lets becameRoot take root back after running as user A.
    Target own(a, a), others(b, b), roots(root, root), becameRoot({kUserA, kUserA, 0}, root);
    for (Target *t : {&own, &others, &roots, &becameRoot})
        ASSERT_TRUE(t->ok());
    ASSERT_TRUE(registerAs(kUserA, own.pid(), 1, 0, 0));
    ASSERT_TRUE(registerAs(kUserB, others.pid(), 1, 0, 0));
    ASSERT_TRUE(registerAs(0, roots.pid(), 1, 0, 0));
    ASSERT_TRUE(registerAs(kUserA, becameRoot.pid(), 1, 0, 0));
    for (Target *t : {&own, &others, &roots, &becameRoot})
        ASSERT_TRUE(t->change());

    // User A asks from a registration of its own process.
    const pid_t requester = fork();
    if (requester == 0) {
        // The group goes first, since after setuid the process may no longer change it.
        if (setgid(kUserA) != 0 || setuid(kUserA) != 0) _exit(100);
        RawClient client(expectedClientPath(own.pid(), 2));
        // The answer is awaited so that the abort-all comes from a client already registered.
        if (!client.send(registerDatagram(own.pid(), 2, "requester", 0, 0)) ||
            !client.receive(5000) || !client.send(shortDatagram(WATCHDOG_ABORT_ALL_PACKET)))
            _exit(101);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(requester, &status, 0), requester);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(own.endedBy(3000), SIGTERM) << wdd.log();
    // own is registered under both 1 and 2 yet counts as one process; the three left alone are
    // others, roots and becameRoot.
    ASSERT_TRUE(
        wdd.waitForLog("abort-all: signal 15 sent to 1 process, 3 of other users left alone"))
        << wdd.log();
    // This 200 ms gives a stray signal time to show for all three, so the next two checks need no
    // wait.
    EXPECT_EQ(others.endedBy(200), -1);
    EXPECT_EQ(roots.endedBy(0), -1);
    EXPECT_EQ(becameRoot.endedBy(0), -1);
    EXPECT_EQ(wdd.counter("signals_refused"), 3);
}

}  // namespace
}  // namespace riz::test
