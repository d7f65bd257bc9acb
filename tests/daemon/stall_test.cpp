// A stalled host is not a crowd of stuck clients, and one user's clients
// are never the host: many users' watched processes stopped together, one
// user's stopped together, the daemon itself stopped, and its queue full.
// The tests with several users run their clients under real extra uids,
// and skip without root.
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
#include "tests/support/isolate.h"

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

// The first event of `kind` whose line holds `also`: its line, or "".
std::string eventLine(const Wdd &wdd, const std::string &kind, const std::string &also = "") {
    for (const std::string &line : linesOf(wdd.ctl({"events", "--json"}).out))
        if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos &&
            line.find(also) != std::string::npos)
            return line;
    return "";
}

int64_t monoMs(const std::string &eventLine) {
    return jsonNumber(eventLine, "mono_us") / 1000;
}

// Watched children, killed when the test ends.
class Children {
public:
    ~Children() {
        for (const WatchedChild &c : all_)
            endChild(c.pid);
    }
    // `n` children of `uid`; false unless all registered.
    bool start(int n, const std::string &desc, int marginMs, int level, Behaviour behaviour,
               uid_t uid = 0) {
        for (int i = 0; i < n; ++i) {
            all_.push_back(startWatchedChild((desc + std::to_string(i)).c_str(), marginMs, level,
                                             behaviour, uid));
            if (!all_.back().ok) return false;
        }
        return true;
    }
    const std::vector<WatchedChild> &all() const { return all_; }
    const WatchedChild &last() const { return all_.back(); }
    void signal(size_t from, size_t to, int sig) const {
        for (size_t i = from; i < to && i < all_.size(); ++i)
            kill(all_[i].pid, sig);
    }

private:
    std::vector<WatchedChild> all_;
};

constexpr uid_t kUserA = 4101;
constexpr uid_t kUserB = 4102;
constexpr uid_t kVictim = 4103;

// Three pinging level-0 clients of each of two users, margin 300 ms: when
// they stop together, a stall by share.
bool startTwoUsers(Children &children) {
    return children.start(3, "a", 300, 0, Behaviour::Pings, kUserA) &&
           children.start(3, "b", 300, 0, Behaviour::Pings, kUserB);
}

TEST(Stall, OneUsersClientsStoppedTogetherAreNoStallAndEachGetsItsAction) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL"})) << wdd.log();
    Children children;
    ASSERT_TRUE(children.start(8, "worker", 400, 1, Behaviour::Pings));
    children.signal(0, 8, SIGSTOP);
    for (const WatchedChild &c : children.all())
        EXPECT_EQ(waitForChild(c.pid, 5000), SIGKILL) << wdd.log();
    EXPECT_EQ(countKind(wdd, "stall"), 0) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss", "\"in_stall\":false"), 8) << wdd.ctl({"events"}).out;
}

TEST(Stall, OneStoppedAloneGetsItsOrdinaryMissAndItsAction) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL"})) << wdd.log();
    Children children;
    ASSERT_TRUE(children.start(8, "worker", 400, 1, Behaviour::Pings));
    children.signal(3, 4, SIGSTOP);
    EXPECT_EQ(waitForChild(children.all()[3].pid, 5000), SIGKILL) << wdd.log();
    EXPECT_EQ(countKind(wdd, "stall"), 0);
    EXPECT_EQ(countKind(wdd, "miss", "\"in_stall\":false"), 1) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss", "{\"action\":\"signal:KILL\",\"outcome\":\"sent\""), 1);
    const std::string metrics = wdd.ctl({"metrics"}).out;
    EXPECT_NE(metrics.find("wdd_last_miss_timestamp_seconds{uid=\"" + std::to_string(getuid()) +
                           "\",description=\"worker3\",level=\"1\"} "),
              std::string::npos)
        << metrics;
    for (size_t i = 0; i < children.all().size(); ++i)
        if (i != 3) {
            EXPECT_EQ(waitForChild(children.all()[i].pid, 0), -1);
        }
}

TEST(Stall, ManyUsersStoppedTogetherAreOneStallWithTheirMissesAndNoLevelAction) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run clients as other users";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL"})) << wdd.log();
    Children children;
    for (uid_t u = 0; u < 8; ++u)
        ASSERT_TRUE(
            children.start(1, "user" + std::to_string(u), 400, 1, Behaviour::Pings, 4200 + u));
    children.signal(0, 8, SIGSTOP);
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(countKind(wdd, "stall", " users, missed within"), 1) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss"), 8);
    EXPECT_EQ(countKind(wdd, "miss", "\"outcome\":\"held: stall"), 8) << wdd.ctl({"events"}).out;
    for (const WatchedChild &c : children.all())
        EXPECT_EQ(waitForChild(c.pid, 0), -1) << "a level action ran";
    EXPECT_EQ(wdd.counter("actions_run"), 0);
    // Going on again: the stall is over once most have pinged; its clients
    // are timed afresh from then, so none misses again.
    children.signal(0, 8, SIGCONT);
    EXPECT_TRUE(wdd.waitForLog("stall over", 3000)) << wdd.log();
    std::this_thread::sleep_for(milliseconds(800));
    const std::string metrics = wdd.ctl({"metrics"}).out;
    EXPECT_NE(metrics.find("wdd_stalls_total 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("wdd_clients_missed 0\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("wdd_last_miss_timestamp_seconds{"), std::string::npos)
        << "a stall's misses name no client: " << metrics;
    EXPECT_EQ(countKind(wdd, "miss"), 8) << wdd.log();
}

TEST(Stall, OneUsersMassMissHoldsNeitherAnotherUsersNorRootsAction) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run clients as other users";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level2=signal:KILL", "--on-stall=nodedown"})) << wdd.log();
    Children attacker, victims;
    ASSERT_TRUE(attacker.start(6, "attacker", 300, 0, Behaviour::Pings, kUserA));
    // Hung from the start, missing well after the attacker's clients.
    ASSERT_TRUE(victims.start(1, "victim", 1500, 2, Behaviour::Sleeps, kVictim));
    ASSERT_TRUE(victims.start(1, "root", 1500, 2, Behaviour::Sleeps));
    attacker.signal(0, 6, SIGSTOP);
    for (const WatchedChild &c : victims.all())
        EXPECT_EQ(waitForChild(c.pid, 6000), SIGKILL) << wdd.log();
    EXPECT_EQ(countKind(wdd, "stall"), 0) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss", "\"in_stall\":true"), 0) << wdd.ctl({"events"}).out;
    EXPECT_NE(access(kMarker, F_OK), 0) << "a stall's nodedown ran";
}

// Subordinate ids are uids of their own to the kernel, yet one user's: their
// clients missing together are that user's, no stall.
TEST(Stall, TheSubordinateIdsOfOneUserMissingTogetherAreNoStall) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to map a user namespace";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "unshare(CLONE_NEWUSER) fails with EINVAL under ThreadSanitizer";
#endif
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    Children root;
    ASSERT_TRUE(root.start(1, "root", 300, 0, Behaviour::Pings));
    SubordinateClients sub(kUserA, 300);
    ASSERT_EQ(sub.accepted(), 6) << wdd.log();
    ASSERT_TRUE(wdd.waitForLog("miss: ", 3000, 6)) << wdd.log();
    std::this_thread::sleep_for(milliseconds(600));  // a stall's window after them
    EXPECT_EQ(countKind(wdd, "stall"), 0) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss", "\"in_stall\":false"), 6) << wdd.ctl({"events"}).out;
}

// Two users' clients stop together (a stall by share); `third` says whose
// client stops with them. --on-stall's host-wide step runs only when root,
// or a user allowed host-wide actions, is among them.
struct OnStallCase {
    const char *name;
    uid_t third;
    const char *allow;  // --host-actions-allow, or nullptr
    bool fired;
};

void PrintTo(const OnStallCase &c, std::ostream *os) {
    *os << c.name;
}

class OnStall : public ::testing::TestWithParam<OnStallCase> {};

TEST_P(OnStall, HostWideStepsRunOnlyForAStallThatIncludesRootOrAnAllowedUser) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run clients as other users";
    const OnStallCase &c = GetParam();
    Wdd wdd;
    std::vector<std::string> args = {"--on-stall=nodedown"};
    if (c.allow != nullptr) args.push_back(std::string("--host-actions-allow=") + c.allow);
    ASSERT_TRUE(wdd.start(args)) << wdd.log();
    Children children;
    ASSERT_TRUE(startTwoUsers(children));
    ASSERT_TRUE(children.start(1, "third", 300, 0, Behaviour::Pings, c.third));
    children.signal(0, 7, SIGSTOP);
    ASSERT_TRUE(wdd.waitForLog("stall: ", 3000)) << wdd.log();
    EXPECT_EQ(waitForFile(kMarker, c.fired ? 3000 : 500), c.fired) << wdd.log();
    EXPECT_EQ(wdd.counter("host_actions_refused"), c.fired ? 0 : 1) << wdd.log();
    EXPECT_EQ(wdd.log().find("action: nodedown for stall") == std::string::npos, c.fired)
        << wdd.log();
    EXPECT_EQ(countKind(wdd, "stall",
                        c.fired ? "node declared down" : "refused: a stall of users not allowed"),
              1)
        << wdd.ctl({"events", "--json"}).out;
    children.signal(0, 7, SIGCONT);
    ASSERT_TRUE(wdd.waitForLog("stall over", 3000)) << wdd.log();
}

INSTANTIATE_TEST_SUITE_P(Users, OnStall,
                         ::testing::Values(OnStallCase{"OfUnprivilegedUsersOnly", kVictim, nullptr,
                                                       false},
                                           OnStallCase{"WithRoot", 0, nullptr, true},
                                           OnStallCase{"WithAnAllowedUser", kVictim, "4103", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Stall, AStallByShareTimesAfreshOnlyItsOwnClientsAnotherKeepsItsDeadline) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run clients as other users";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL"})) << wdd.log();
    Children attackers, victim;
    ASSERT_TRUE(startTwoUsers(attackers));
    // Hung from its registration: its deadline is 5 s after it.
    ASSERT_TRUE(victim.start(1, "victim", 5000, 1, Behaviour::Sleeps, kVictim));
    attackers.signal(0, 6, SIGSTOP);
    ASSERT_TRUE(wdd.waitForLog("stall: ", 3000)) << wdd.log();
    std::this_thread::sleep_for(milliseconds(2000));
    attackers.signal(0, 6, SIGCONT);
    ASSERT_TRUE(wdd.waitForLog("stall over", 3000)) << wdd.log();
    EXPECT_EQ(waitForChild(victim.last().pid, 8000), SIGKILL) << wdd.log();

    const std::string stall = eventLine(wdd, "stall");
    const std::string miss = eventLine(wdd, "miss", "\"description\":\"victim0\"");
    ASSERT_FALSE(stall.empty() || miss.empty()) << wdd.ctl({"events", "--json"}).out;
    EXPECT_NE(miss.find("\"in_stall\":false"), std::string::npos) << miss;
    // Its deadline came 5 s after its registration, which was just before
    // the stall; timed afresh at the stall's end, it would have come 5 s
    // after that, more than 7 s after the stall began.
    EXPECT_LT(monoMs(miss) - monoMs(stall), 6000) << stall << "\n" << miss;
}

TEST(Stall, AStallHoldsForStallHoldAtMostAndASilenceOnce) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run clients as other users";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL", "--stall-hold=1500"})) << wdd.log();
    Children children;
    for (uid_t u = 0; u < 6; ++u)
        ASSERT_TRUE(
            children.start(1, "user" + std::to_string(u), 300, 1, Behaviour::Pings, 4200 + u));
    // Stuck together for good: one stall, which ends at its bound; a margin
    // later each is still silent, misses again and is killed.
    children.signal(0, 6, SIGSTOP);
    for (const WatchedChild &c : children.all())
        EXPECT_EQ(waitForChild(c.pid, 8000), SIGKILL) << wdd.log();
    EXPECT_EQ(countKind(wdd, "stall"), 1) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss", "\"outcome\":\"held: stall"), 6) << wdd.ctl({"events"}).out;
    EXPECT_EQ(countKind(wdd, "miss", "{\"action\":\"signal:KILL\",\"outcome\":\"sent\""), 6);
    EXPECT_TRUE(wdd.waitForLog("it held for --stall-hold", 0)) << wdd.log();
    EXPECT_EQ(wdd.counter("stalls_ended_at_hold"), 1);
}

TEST(Stall, RepeatedStallsOfTwoUsersDoNotHideAnotherUsersMiss) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run clients as other users";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL"})) << wdd.log();
    Children attackers, victim;
    ASSERT_TRUE(startTwoUsers(attackers));
    ASSERT_TRUE(victim.start(1, "victim", 1000, 1, Behaviour::Sleeps, kVictim));
    // Miss, ping, miss again, over and over.
    int signalled = -1;
    const int64_t endMs = monotonicMs() + 12000;
    while (signalled < 0 && monotonicMs() < endMs) {
        attackers.signal(0, 6, SIGSTOP);
        std::this_thread::sleep_for(milliseconds(450));
        attackers.signal(0, 6, SIGCONT);
        signalled = waitForChild(victim.last().pid, 150);
    }
    EXPECT_EQ(signalled, SIGKILL) << wdd.log();
    EXPECT_LE(wdd.counter("stalls"), 3) << wdd.log();
}

TEST(Stall, ADaemonStoppedForSeveralMarginsMissesNoPingingClientAndHoldsTheActions) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=signal:KILL"})) << wdd.log();
    if (!wdd.inOwnNetNamespace())
        GTEST_SKIP() << "needs the daemon's own datagram queue length: a short one would block";
    // Margins of a second: the pinging client must not miss for want of
    // CPU, nor the frozen one, timed afresh at the stall's end, before the
    // test lets it go on; the daemon stops for several of them.
    const WatchedChild pinging = startWatchedChild("pinging", 1000, 1, Behaviour::Pings);
    const WatchedChild frozen = startWatchedChild("frozen", 1000, 1, Behaviour::Pings);
    ASSERT_TRUE(pinging.ok && frozen.ok);
    std::this_thread::sleep_for(milliseconds(200));
    // One client stops, and its last ping is read; then the daemon stops,
    // while the other client goes on pinging.
    kill(frozen.pid, SIGSTOP);
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_EQ(kill(wdd.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(milliseconds(3500));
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
    // Judged inside the daemon's own stall: counted apart, not as the
    // client's miss, so that the miss alert does not fire for it.
    EXPECT_EQ(wdd.counter("misses"), 0);
    EXPECT_EQ(wdd.counter("stall_misses"), 1);
    const std::string metrics = wdd.ctl({"metrics"}).out;
    EXPECT_NE(metrics.find("wdd_misses_total{level=\"1\"} 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("wdd_stall_misses_total{level=\"1\"} 1\n"), std::string::npos)
        << metrics;
    endChild(pinging.pid);
    endChild(frozen.pid);
}

// After a stall of the host every timed client is timed afresh from its
// end: a client that had not pinged for a while before it gets its whole
// margin again.
TEST(Stall, AStallOfTheHostTimesEveryTimedClientAfresh) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    if (!wdd.inOwnNetNamespace())
        GTEST_SKIP() << "needs the daemon's own datagram queue length: a short one would block";
    const WatchedChild pinging = startWatchedChild("pinging", 300, 0, Behaviour::Pings);
    const WatchedChild quiet = startWatchedChild("quiet", 2500, 0, Behaviour::Sleeps);
    ASSERT_TRUE(pinging.ok && quiet.ok);
    // The pinging client's timer comes due while the daemon is stopped.
    ASSERT_EQ(kill(wdd.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(milliseconds(1800));
    ASSERT_EQ(kill(wdd.pid(), SIGCONT), 0);
    ASSERT_TRUE(wdd.waitForLog("stall over", 3000)) << wdd.log();
    ASSERT_TRUE(wdd.waitForLog("miss: pid=" + std::to_string(quiet.pid), 6000)) << wdd.log();
    const std::string stall = eventLine(wdd, "stall");
    const std::string miss = eventLine(wdd, "miss", "\"description\":\"quiet\"");
    ASSERT_FALSE(stall.empty() || miss.empty()) << wdd.ctl({"events", "--json"}).out;
    // Its deadline was 2.5 s after its registration, about 0.7 s after the
    // stall; timed afresh at the stall's end, it misses a whole margin later.
    EXPECT_GE(monoMs(miss) - monoMs(stall), 2400) << stall << "\n" << miss;
    EXPECT_NE(miss.find("\"in_stall\":false"), std::string::npos) << miss;
    endChild(pinging.pid);
    endChild(quiet.pid);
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
