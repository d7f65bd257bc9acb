// The watching policy on simulated time, against a sink that records every
// decision: misses and their level's actions, late warnings, stalls holding
// and releasing actions, the stall hold, the pause, action lists that wait
// for a program, processes that exit meanwhile, abort-all.
#include "riz/wdd/watch/watcher.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "riz/common/unique_fd.h"
#include "tests/daemon/registry_clients.h"

namespace riz::wdd {
namespace {

constexpr int64_t kMs = 1000;

ActionList listOf(const std::string &text) {
    ActionList list;
    std::string error;
    EXPECT_TRUE(parseActionList(text, &list, &error)) << error;
    return list;
}

// Does what the watcher asks on paper: every event, result and step is
// kept. A step of a kind that waits (a program, a capture) stays under way
// until the test ends it; any other finishes with "done".
class RecordingSink : public WatchSink {
public:
    struct Step {
        uint64_t seq;
        std::string action;
        uint32_t uid;  // on whose behalf
    };
    struct Signal {
        int32_t pid;
        int sig;
        Principal::Role role;
        uint32_t uid;
    };

    uint64_t record(Event event) override {
        event.seq = ++seq_;
        events.push_back(std::move(event));
        return seq_;
    }
    uint64_t note(Event event, int, const std::string &line) override {
        lines.push_back(line);
        return record(std::move(event));
    }
    void addResult(uint64_t seq, const ActionResult &result) override {
        results[seq].push_back(result);
    }
    bool runStep(const Action &action, const EventFacts &facts, int) override {
        steps.push_back({facts.seq, action.text, facts.uid});
        if (actionKind(action.kind).waits) return false;
        addResult(facts.seq, ActionResult{action.text, "done", true, 0});
        return true;
    }
    void sequenceDone(uint64_t seq) override { finished.push_back(seq); }
    SignalOutcome signal(const Principal &p, int, int32_t pid, int sig) override {
        signals.push_back({pid, sig, p.role, p.uid});
        auto it = signalOutcomes.find(pid);
        return it == signalOutcomes.end() ? SignalOutcome::Sent : it->second;
    }
    // Only the uids listed: root among a stall's users must go first for
    // being root, not for being allowed.
    bool mayActHostWide(const Principal &p) override {
        return std::count(hostWide.begin(), hostWide.end(), p.uid) > 0;
    }
    Snapshot snapshot(int32_t, const CpuSample &, int64_t) override {
        ++snapshots;
        Snapshot s;
        s.state = 'S';
        return s;
    }
    CpuSample sampleCpu(int32_t, int64_t nowUs) override { return CpuSample{0, nowUs}; }
    size_t forgetClients(const std::vector<uint32_t> &slots) override {
        for (uint32_t slot : slots) {
            const uint32_t process = registry->client(slot).process;
            forgotten.push_back(keyPid(registry->client(slot).key));
            if (registry->remove(slot)) registry->removeProcess(process);
        }
        return 0;
    }
    void pauseOver() override { ++pausesOver; }

    std::vector<const Event *> eventsOf(EventKind kind) const {
        std::vector<const Event *> out;
        for (const Event &e : events)
            if (e.kind == kind) out.push_back(&e);
        return out;
    }
    std::vector<std::string> stepsOf(uint64_t seq) const {
        std::vector<std::string> out;
        for (const Step &s : steps)
            if (s.seq == seq) out.push_back(s.action);
        return out;
    }

    Registry *registry = nullptr;
    std::vector<Event> events;
    std::vector<std::string> lines;
    std::map<uint64_t, std::vector<ActionResult>> results;
    std::vector<Step> steps;
    std::vector<uint64_t> finished;
    std::vector<Signal> signals;
    std::map<int32_t, SignalOutcome> signalOutcomes;
    std::vector<uint32_t> hostWide;
    std::vector<int32_t> forgotten;
    int snapshots = 0;
    int pausesOver = 0;

private:
    uint64_t seq_ = 0;
};

// A child process that lives until end() (or the end of the test), for a
// pidfd whose exit the test decides.
class Child {
public:
    Child() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            char c;
            (void)!read(fds[0], &c, 1);
            _exit(0);
        }
        close(fds[0]);
        hold_.reset(fds[1]);
        pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
        EXPECT_TRUE(pidfd_);
    }
    ~Child() { end(); }
    void end() {
        if (!hold_) return;
        hold_.reset();
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    int pidfd() const { return pidfd_.get(); }

private:
    pid_t pid_ = -1;
    UniqueFd hold_;
    UniqueFd pidfd_;
};

class WatcherTest : public ::testing::Test {
protected:
    WatcherTest() {
        sink.registry = &registry;
        settings.onMiss[0] = listOf("signal:TERM");
        settings.onMiss[1] = listOf("signal:TERM");
        settings.onMiss[2] = listOf("signal:KILL");
        settings.onStall = listOf("report");
        settings.stallSharePercent = 50;
        settings.stallWindowUs = 200 * kMs;
        settings.stallGapUs = 2000 * kMs;
        settings.stallHoldUs = 10'000 * kMs;
        settings.recentMissesMax = 64;
    }
    Watcher &watcher() {
        if (!watcher_)
            watcher_ = std::make_unique<Watcher>(registry, counters, sink, settings,
                                                 [this] { return now; });
        return *watcher_;
    }
    // A client (pid, tid) of `uid`, timed from now.
    uint32_t add(int32_t pid, uint32_t tid, uint32_t uid, int marginMs, int level = 0,
                 int pidfd = -1) {
        ClientFields f;
        f.key = clientKey(pid, tid);
        f.uid = f.charged = uid;
        f.gid = uid;
        f.marginMs = marginMs;
        f.level = static_cast<int8_t>(level);
        const std::string desc = std::to_string(pid) + "/" + std::to_string(tid);
        desc.copy(f.desc, sizeof f.desc - 1);
        return addTestClient(registry, f, now, pidfd);
    }
    // One turn of the daemon's loop at `now`: deadlines judged, then the
    // chores due.
    void turnAt(int64_t atUs) {
        now = atUs;
        watcher().expire(now);
        watcher().runDue(now);
    }
    void advance(int64_t us) { turnAt(now + us); }
    void ping(uint32_t slot) { registry.ping(slot, now); }
    uint64_t lastMissSeq() const { return sink.eventsOf(EventKind::Miss).back()->seq; }

    Registry registry;
    Counters counters;
    RecordingSink sink;
    WatchSettings settings;
    int64_t now = 1'000'000 * kMs;

private:
    std::unique_ptr<Watcher> watcher_;
};

struct LevelCase {
    int level;
    const char *actions;
    std::vector<std::string> steps;
};

class MissLevels : public WatcherTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(MissLevels, AMissRunsItsLevelsActionsInOrderOnceTheMarginPassed) {
    const LevelCase &c = GetParam();
    settings.onMiss[c.level] = listOf(c.actions);
    const uint32_t slot = add(100, 100, 1000, 500, c.level);
    advance(400 * kMs);
    ping(slot);
    advance(499 * kMs);  // 499 ms after its ping: in time
    EXPECT_TRUE(sink.eventsOf(EventKind::Miss).empty());
    advance(2 * kMs);
    ASSERT_EQ(sink.eventsOf(EventKind::Miss).size(), 1u);
    const Event &miss = *sink.eventsOf(EventKind::Miss)[0];
    EXPECT_EQ(miss.actions, c.actions);
    EXPECT_EQ(miss.silentMs, 501);
    EXPECT_FALSE(miss.inStall);
    EXPECT_EQ(counters.misses, 1u);
    EXPECT_EQ(counters.missesByLevel[c.level], 1u);
    EXPECT_EQ(sink.stepsOf(miss.seq), c.steps);
    EXPECT_EQ(sink.snapshots, 1);
    // Still silent: missed once, not again each turn.
    advance(5000 * kMs);
    EXPECT_EQ(counters.misses, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Watcher, MissLevels,
    ::testing::Values(LevelCase{0, "report", {}}, LevelCase{1, "signal:TERM", {"signal:TERM"}},
                      LevelCase{2, "stacks,signal:KILL", {"stacks"}},
                      LevelCase{2, "signal:USR1,nodedown", {"signal:USR1", "nodedown"}}),
    [](const ::testing::TestParamInfo<LevelCase> &info) {
        std::string name = "Level" + std::to_string(info.param.level) + "_";
        for (const char *p = info.param.actions; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(WatcherTest, ALateWarningComesOncePerSilenceBeforeTheMiss) {
    registry.setWarnPercent(50);
    const uint32_t slot = add(100, 100, 1000, 1000);
    advance(400 * kMs);
    EXPECT_TRUE(sink.eventsOf(EventKind::Late).empty());
    advance(200 * kMs);
    ASSERT_EQ(sink.eventsOf(EventKind::Late).size(), 1u);
    EXPECT_EQ(sink.eventsOf(EventKind::Late)[0]->silentMs, 600);
    advance(300 * kMs);  // still silent, not yet missed: no second warning
    EXPECT_EQ(counters.lateWarnings, 1u);
    ping(slot);
    advance(600 * kMs);
    EXPECT_EQ(counters.lateWarnings, 2u);
    EXPECT_EQ(counters.misses, 0u);
    advance(500 * kMs);
    EXPECT_EQ(counters.misses, 1u);
    EXPECT_EQ(counters.lateWarnings, 2u);
}

TEST_F(WatcherTest, AStallOfManyUsersHoldsTheirActionsThenReleasesThoseStillSilentOnce) {
    settings.onStall = listOf("signal:HUP");
    std::vector<uint32_t> slots;
    for (uint32_t user = 0; user < 4; ++user)
        for (uint32_t t = 0; t < 2; ++t)
            slots.push_back(add(static_cast<int32_t>(100 + user), 100 + t, 1000 + user, 500));
    advance(501 * kMs);  // all eight miss in one turn

    ASSERT_EQ(sink.eventsOf(EventKind::Stall).size(), 1u);
    const uint64_t stall = sink.eventsOf(EventKind::Stall)[0]->seq;
    EXPECT_EQ(counters.stalls, 1u);
    const auto misses = sink.eventsOf(EventKind::Miss);
    ASSERT_EQ(misses.size(), 8u);
    for (const Event *miss : misses) {
        ASSERT_EQ(sink.results[miss->seq].size(), 1u);
        EXPECT_EQ(sink.results[miss->seq][0].outcome,
                  "held: stall (event " + std::to_string(stall) + ")");
    }
    // The misses that began it waited a window first; none of them ran.
    EXPECT_TRUE(std::none_of(sink.steps.begin(), sink.steps.end(),
                             [](const auto &s) { return s.action == "signal:TERM"; }));
    // --on-stall once its window is in, on behalf of one of its users.
    EXPECT_TRUE(sink.stepsOf(stall).empty());
    advance(250 * kMs);
    ASSERT_EQ(sink.stepsOf(stall), std::vector<std::string>{"signal:HUP"});

    // Five ping again: three clients of two users still in a miss are no
    // stall any more.
    const auto pingFive = [&] {
        for (size_t i = 0; i < 5; ++i)
            ping(slots[i]);
    };
    pingFive();
    advance(20 * kMs);
    EXPECT_FALSE(watcher().stall().active());
    // Those still silent were timed afresh at the stall's end: a margin
    // later they miss again, and this time their actions run at once,
    // waiting for no other stall.
    const size_t before = sink.steps.size();
    pingFive();
    advance(490 * kMs);
    EXPECT_EQ(sink.steps.size(), before);
    pingFive();
    advance(20 * kMs);
    size_t terms = 0;
    for (const auto &s : sink.steps)
        terms += s.action == "signal:TERM";
    EXPECT_EQ(terms, 3u);
    EXPECT_EQ(counters.stalls, 1u);
    EXPECT_EQ(counters.misses, 8u + 3u);
}

TEST_F(WatcherTest, OneUsersMassMissIsNoStallAndItsActionsRunAfterTheWindow) {
    std::vector<uint32_t> slots;
    for (uint32_t t = 0; t < 8; ++t)
        slots.push_back(add(100, 100 + t, 1000, 500));
    const uint32_t other = add(200, 200, 2000, 500);
    advance(400 * kMs);
    ping(other);
    advance(101 * kMs);
    EXPECT_TRUE(sink.eventsOf(EventKind::Stall).empty());
    EXPECT_EQ(sink.eventsOf(EventKind::Miss).size(), 8u);
    // Each waited to see whether a stall follows...
    EXPECT_TRUE(sink.steps.empty());
    advance(settings.stallWindowUs);
    // ...and none did.
    EXPECT_EQ(sink.steps.size(), 8u);
    EXPECT_EQ(counters.stalls, 0u);
    EXPECT_EQ(counters.misses, 8u);
}

TEST_F(WatcherTest, PastTheStallsBelievedLatelyMissesThatLookLikeOneRunTheirActions) {
    std::vector<uint32_t> slots;
    for (uint32_t user = 0; user < 4; ++user)
        slots.push_back(add(static_cast<int32_t>(100 + user), 100, 1000 + user, 500));
    for (size_t round = 0; round <= StallDetector::kBelievedShareStalls; ++round) {
        if (round == StallDetector::kBelievedShareStalls) watcher().reload(settings);  // no way out
        advance(501 * kMs);  // all four miss
        advance(settings.stallWindowUs);
        for (uint32_t slot : slots)
            ping(slot);
        advance(20 * kMs);  // back: a stall, if any, is over
        EXPECT_FALSE(watcher().stall().active());
    }
    EXPECT_EQ(counters.stalls, StallDetector::kBelievedShareStalls);
    EXPECT_EQ(counters.stallsNotBelieved, 1u);
    // The last round's misses were the clients' own: each ran its action.
    EXPECT_EQ(sink.steps.size(), 4u);
    const uint64_t lastStall = sink.eventsOf(EventKind::Stall).back()->seq;
    for (const auto &s : sink.steps)
        EXPECT_GT(s.seq, lastStall);
}

TEST_F(WatcherTest, AStallByShareHoldsNoLongerThanTheStallHold) {
    settings.stallHoldUs = 3000 * kMs;
    for (uint32_t user = 0; user < 4; ++user)
        add(static_cast<int32_t>(100 + user), 100, 1000 + user, 500);
    EXPECT_EQ(watcher().nextDueUs(), kNever);
    advance(501 * kMs);
    ASSERT_TRUE(watcher().stall().active());
    const int64_t began = now;
    EXPECT_EQ(watcher().nextDueUs(), began + settings.stallWindowUs);  // --on-stall
    advance(settings.stallWindowUs);
    EXPECT_EQ(watcher().nextDueUs(), began + settings.stallHoldUs);
    // Nobody pings: it holds up to the bound, then ends.
    turnAt(began + settings.stallHoldUs - kMs);
    EXPECT_TRUE(watcher().stall().active());
    turnAt(began + settings.stallHoldUs);
    EXPECT_FALSE(watcher().stall().active());
    EXPECT_EQ(counters.stallsEndedAtHold, 1u);
    // Their silence was held once: timed afresh, they miss a margin later
    // with their actions, all four at once, and no stall holds them again.
    advance(501 * kMs);
    EXPECT_EQ(counters.stalls, 1u);
    EXPECT_EQ(sink.steps.size(), 4u);
    for (const auto &s : sink.steps)
        EXPECT_EQ(s.action, "signal:TERM");
}

TEST_F(WatcherTest, AStallOfTheHostHoldsItsMissesApartUntilItsTurnEnds) {
    add(100, 100, 1000, 500, 1);
    add(101, 101, 1001, 500, 2);
    now += 600 * kMs;
    watcher().enterHostStall("the daemon's loop ran 600 ms late", now);
    ASSERT_TRUE(watcher().inHostStall());
    watcher().expire(now);
    // Counted as the stall's, not as the clients' misses.
    EXPECT_EQ(counters.misses, 0u);
    EXPECT_EQ(counters.stallMissesByLevel[1], 1u);
    EXPECT_EQ(counters.stallMissesByLevel[2], 1u);
    EXPECT_TRUE(sink.steps.empty());
    // A full queue keeps it up to the hold, no longer.
    watcher().endHostStallTurn(now, now, true);
    EXPECT_TRUE(watcher().inHostStall());
    now += settings.stallHoldUs;
    watcher().endHostStallTurn(now, now, true);
    EXPECT_FALSE(watcher().inHostStall());
    EXPECT_EQ(counters.stallsEndedAtHold, 1u);
    // Every timed client was timed afresh: a margin from now.
    turnAt(now + 499 * kMs);
    EXPECT_EQ(counters.misses, 0u);
    advance(2 * kMs);
    EXPECT_EQ(counters.misses, 2u);
    EXPECT_EQ(sink.steps.size(), 2u);
}

struct OnStallCase {
    const char *name;
    std::vector<uint32_t> users;  // one client each; empty: a stall of the host
    std::vector<uint32_t> hostWide;
    uint32_t principal;
};

class OnStall : public WatcherTest, public ::testing::WithParamInterface<OnStallCase> {};

TEST_P(OnStall, RunsOnceOnBehalfOfTheHostOrOfAUserOfItsMisses) {
    const OnStallCase &c = GetParam();
    settings.onStall = listOf("nodedown");
    sink.hostWide = c.hostWide;
    if (c.users.empty()) {
        add(100, 100, 1000, 500);
        watcher().enterHostStall("the host was suspended for 3000 ms", now);
    } else {
        int32_t pid = 100;
        for (uint32_t uid : c.users)
            add(pid++, 100, uid, 500);
        advance(501 * kMs);
    }
    advance(settings.stallWindowUs);
    advance(settings.stallWindowUs);
    ASSERT_EQ(sink.eventsOf(EventKind::Stall).size(), 1u);
    const uint64_t stall = sink.eventsOf(EventKind::Stall)[0]->seq;
    ASSERT_EQ(sink.stepsOf(stall), std::vector<std::string>{"nodedown"});
    const auto step = std::find_if(sink.steps.begin(), sink.steps.end(),
                                   [&](const auto &s) { return s.seq == stall; });
    EXPECT_EQ(step->uid, c.principal);
}

INSTANTIATE_TEST_SUITE_P(
    Watcher, OnStall,
    ::testing::Values(
        OnStallCase{"OfTheHost", {}, {}, 0},
        OnStallCase{"OfUsersNoneAllowedGoesAsTheLowest", {1003, 1001, 1002, 1004}, {}, 1001},
        OnStallCase{"OfUsersOneAllowedGoesAsThatOne", {1001, 1002, 1003, 1004}, {1003}, 1003},
        OnStallCase{"OfUsersSeveralAllowedGoesAsTheLowestOfThem",
                    {1001, 1004, 1002, 1003, 1005},
                    {1004, 1005, 1002},
                    1002},
        OnStallCase{"WithRootAmongItsUsersGoesAsRoot", {1001, 0, 1003, 1004}, {1003}, 0}),
    [](const ::testing::TestParamInfo<OnStallCase> &info) { return std::string(info.param.name); });

// A stall by share runs --on-stall once its window is in; a reload that
// comes meanwhile does not change what it runs from what its event says.
TEST_F(WatcherTest, AStallRunsTheOnStallItsEventNamesThoughAReloadChangedItSince) {
    settings.onStall = listOf("nodedown");
    int32_t pid = 100;
    for (uint32_t uid : {1001u, 1002u, 1003u, 1004u})
        add(pid++, 100, uid, 500);
    advance(501 * kMs);
    ASSERT_EQ(sink.eventsOf(EventKind::Stall).size(), 1u);
    const uint64_t stall = sink.eventsOf(EventKind::Stall)[0]->seq;
    EXPECT_EQ(sink.eventsOf(EventKind::Stall)[0]->actions, "nodedown");
    ASSERT_TRUE(sink.stepsOf(stall).empty()) << "its window is not in yet";
    WatchSettings next = settings;
    next.onStall = listOf("signal:HUP");
    watcher().reload(next);
    advance(settings.stallWindowUs);
    EXPECT_EQ(sink.stepsOf(stall), std::vector<std::string>{"nodedown"});
}

struct ReloadedRulesCase {
    const char *name;
    int sharePercent;
    int64_t windowMs;
    bool stall;
    size_t ranByTheLastMiss;  // level actions run by then
};

class ReloadedStallRules : public WatcherTest,
                           public ::testing::WithParamInterface<ReloadedRulesCase> {};

// Four users' clients miss 300 ms apart, among eight timed clients of eight
// users, after a reload from a share of 50 % and a window of 200 ms.
TEST_P(ReloadedStallRules, JudgeTheMissesThatFollowTheReload) {
    const ReloadedRulesCase &c = GetParam();
    for (uint32_t user = 0; user < 4; ++user) {
        add(static_cast<int32_t>(100 + user), 100, 1000 + user, 500 + 300 * static_cast<int>(user));
        add(static_cast<int32_t>(200 + user), 200, 2000 + user, 60'000);
    }
    watcher();
    WatchSettings next = settings;
    next.stallSharePercent = c.sharePercent;
    next.stallWindowUs = c.windowMs * kMs;
    watcher().reload(next);
    advance(501 * kMs);
    for (int i = 0; i < 3; ++i)
        advance(300 * kMs);
    ASSERT_EQ(sink.eventsOf(EventKind::Miss).size(), 4u);
    EXPECT_EQ(sink.eventsOf(EventKind::Stall).size(), c.stall ? 1u : 0u);
    // Each level action waited the window in force when its miss came.
    EXPECT_EQ(sink.steps.size(), c.ranByTheLastMiss);
    advance(next.stallWindowUs + kMs);
    EXPECT_EQ(sink.steps.size(), c.stall ? 0u : 4u);  // or held by the stall
}

INSTANTIATE_TEST_SUITE_P(
    Watcher, ReloadedStallRules,
    ::testing::Values(ReloadedRulesCase{"UnchangedTheyAreFourMisses", 50, 200, false, 3},
                      ReloadedRulesCase{"AWiderWindowMakesThemAStall", 50, 1000, true, 0},
                      ReloadedRulesCase{"AHigherShareNeedsMoreOfThem", 75, 1000, false, 0},
                      ReloadedRulesCase{"AShareOfNoneMakesNoneAndHoldsNone", 0, 1000, false, 4}),
    [](const ::testing::TestParamInfo<ReloadedRulesCase> &info) {
        return std::string(info.param.name);
    });

struct OngoingStallCase {
    const char *name;
    int sharePercent;
    int64_t holdMs;
    int64_t endsAtMs;  // after it began
    bool endedAtHold;
};

class AStallGoingOnAtAReload : public WatcherTest,
                               public ::testing::WithParamInterface<OngoingStallCase> {};

// Four users' clients miss together: a stall by share, 2.5 s into a hold of
// 10 s when the reload comes; nobody pings.
TEST_P(AStallGoingOnAtAReload, EndsByTheNewShareAndHoldCountedFromItsBeginning) {
    const OngoingStallCase &c = GetParam();
    for (uint32_t user = 0; user < 4; ++user)
        add(static_cast<int32_t>(100 + user), 100, 1000 + user, 500);
    advance(501 * kMs);
    ASSERT_TRUE(watcher().stall().active());
    const int64_t began = now;
    turnAt(began + 2500 * kMs);
    ASSERT_TRUE(watcher().stall().active());
    WatchSettings next = settings;
    next.stallSharePercent = c.sharePercent;
    next.stallHoldUs = c.holdMs * kMs;
    watcher().reload(next);
    // Due by the new hold, at once when it is already over.
    EXPECT_EQ(watcher().nextDueUs(), began + next.stallHoldUs);
    turnAt(began + (c.endsAtMs - 1) * kMs);
    EXPECT_EQ(watcher().stall().active(), c.endsAtMs > 2501);
    turnAt(began + c.endsAtMs * kMs);
    EXPECT_FALSE(watcher().stall().active());
    EXPECT_EQ(counters.stallsEndedAtHold, c.endedAtHold ? 1u : 0u);
    EXPECT_EQ(counters.stalls, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Watcher, AStallGoingOnAtAReload,
    ::testing::Values(OngoingStallCase{"AShorterHoldEndsItAtOnce", 50, 1000, 2501, true},
                      OngoingStallCase{"ALongerHoldKeepsItLonger", 50, 20'000, 20'000, true},
                      OngoingStallCase{"AShareOfNoneEndsItAtItsNextLook", 0, 10'000, 2501, false},
                      OngoingStallCase{"AShareItsMissesStillMakeKeepsIt", 100, 10'000, 10'000,
                                       true}),
    [](const ::testing::TestParamInfo<OngoingStallCase> &info) {
        return std::string(info.param.name);
    });

TEST_F(WatcherTest, APauseHoldsActionsUntilItEndsThenTheyRunAgain) {
    settings.onAbortAll = listOf("signal:TERM");
    const uint32_t slot = add(100, 100, 1000, 500);
    watcher().setPause(startPause(10, "upgrade", 0, now, 0));
    advance(501 * kMs);
    watcher().onAbortAll(slot, now);
    ASSERT_EQ(sink.eventsOf(EventKind::Miss).size(), 1u);
    ASSERT_EQ(sink.eventsOf(EventKind::AbortAll).size(), 1u);
    for (const Event *e :
         {sink.eventsOf(EventKind::Miss)[0], sink.eventsOf(EventKind::AbortAll)[0]}) {
        ASSERT_EQ(sink.results[e->seq].size(), 1u);
        EXPECT_EQ(sink.results[e->seq][0].outcome, "held: paused");
    }
    EXPECT_TRUE(sink.steps.empty());
    EXPECT_TRUE(sink.signals.empty());
    EXPECT_EQ(counters.misses, 1u);  // still reported and counted

    // Its end is a chore of its own: the turn it comes due ends it.
    const int64_t until = watcher().pause().untilUs;
    EXPECT_EQ(watcher().nextDueUs(), until);
    turnAt(until - 1);
    EXPECT_TRUE(sink.eventsOf(EventKind::Resume).empty());
    turnAt(until);
    ASSERT_EQ(sink.eventsOf(EventKind::Resume).size(), 1u);
    EXPECT_FALSE(watcher().paused(now));
    EXPECT_EQ(watcher().nextDueUs(), kNever);
    EXPECT_EQ(sink.pausesOver, 1);
    ping(slot);
    advance(501 * kMs);
    EXPECT_EQ(sink.stepsOf(lastMissSeq()), std::vector<std::string>{"signal:TERM"});
}

TEST_F(WatcherTest, AListGoesOnOnlyOnceItsProgramEndedWhateverItsOutcome) {
    settings.onMiss[0] = listOf("exec:/bin/true,signal:TERM,exec:/bin/false,nodedown");
    add(100, 100, 1000, 500);
    advance(501 * kMs);
    const uint64_t seq = lastMissSeq();
    EXPECT_EQ(sink.stepsOf(seq), std::vector<std::string>{"exec:/bin/true"});
    advance(60'000 * kMs);  // time alone moves nothing on
    EXPECT_EQ(sink.stepsOf(seq).size(), 1u);

    watcher().stepDone(seq, ActionResult{"exec:/bin/true", "exit 0", true, 12}, Action::Kind::Exec);
    EXPECT_EQ(sink.stepsOf(seq),
              (std::vector<std::string>{"exec:/bin/true", "signal:TERM", "exec:/bin/false"}));
    // The program ran over its time limit and was killed: a failure, and
    // the list still goes on.
    watcher().stepDone(seq, ActionResult{"exec:/bin/false", "killed by signal 15", false, 30'000},
                       Action::Kind::Exec);
    EXPECT_EQ(sink.stepsOf(seq).back(), "nodedown");
    EXPECT_EQ(sink.finished, std::vector<uint64_t>{seq});
    const auto exec = static_cast<size_t>(Action::Kind::Exec);
    EXPECT_EQ(counters.actionsByKind[exec][0], 1u);
    EXPECT_EQ(counters.actionsByKind[exec][1], 1u);
    EXPECT_EQ(counters.actionFailures, 1u);
    ASSERT_EQ(sink.results[seq].size(), 4u);
    EXPECT_EQ(sink.results[seq][2].outcome, "killed by signal 15");
}

TEST_F(WatcherTest, AProcessThatExitsMeanwhileGetsNoneOfTheStepsLeft) {
    settings.onMiss[0] = listOf("exec:/bin/true,signal:KILL,stacks");
    Child child;
    add(100, 100, 1000, 500, 0, child.pidfd());
    advance(501 * kMs);
    const uint64_t seq = lastMissSeq();
    ASSERT_EQ(sink.stepsOf(seq), std::vector<std::string>{"exec:/bin/true"});
    child.end();
    watcher().stepDone(seq, ActionResult{"exec:/bin/true", "exit 0", true, 5}, Action::Kind::Exec);
    EXPECT_EQ(sink.stepsOf(seq).size(), 1u);
    ASSERT_EQ(sink.results[seq].size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(sink.results[seq][i].outcome, "skipped: the process has exited");
        EXPECT_FALSE(sink.results[seq][i].ok);
    }
    EXPECT_EQ(sink.finished, std::vector<uint64_t>{seq});
}

TEST_F(WatcherTest, ACaptureTimesTheOtherClientsOfItsProcessAfreshWhenItEnds) {
    settings.onMiss[0] = listOf("stacks,signal:KILL");
    add(100, 100, 1000, 500);
    add(100, 101, 1000, 2000);  // silent too, but with time left
    advance(501 * kMs);
    const uint64_t seq = lastMissSeq();
    ASSERT_EQ(sink.stepsOf(seq), std::vector<std::string>{"stacks"});
    // The debugger held every thread of the process for a second.
    advance(1000 * kMs);
    const int64_t endedUs = now;
    watcher().captureDone(seq, ActionResult{"stacks", "captured", true, 1000}, now);
    EXPECT_EQ(sink.stepsOf(seq), (std::vector<std::string>{"stacks", "signal:KILL"}));
    turnAt(endedUs + 1999 * kMs);  // past its old deadline, within the new one
    EXPECT_EQ(counters.misses, 1u);
    turnAt(endedUs + 2001 * kMs);
    EXPECT_EQ(counters.misses, 2u);
}

TEST_F(WatcherTest, AnExitThatComesDueWithTheDeadlineIsNoMiss) {
    Child child;
    add(100, 100, 1000, 500, 0, child.pidfd());
    add(100, 101, 1000, 500, 0, child.pidfd());
    child.end();
    advance(501 * kMs);
    EXPECT_EQ(counters.misses, 0u);
    EXPECT_EQ(sink.eventsOf(EventKind::Exit).size(), 2u);
    EXPECT_EQ(counters.droppedExited, 2u);
    EXPECT_EQ(sink.forgotten, (std::vector<int32_t>{100, 100}));
    EXPECT_EQ(registry.size(), 0u);
}

TEST_F(WatcherTest, AbortAllSignalsOnlyWhatTheRequesterMaySignalAndSaysSo) {
    settings.onAbortAll = listOf("signal:TERM");
    const uint32_t requester = add(100, 100, 1000, 0);
    add(200, 200, 2000, 0);
    add(300, 300, 1000, 0);
    sink.signalOutcomes[200] = SignalOutcome::Refused;
    sink.signalOutcomes[300] = SignalOutcome::Gone;
    watcher().onAbortAll(requester, now);
    ASSERT_EQ(sink.signals.size(), 3u);
    for (const auto &s : sink.signals) {
        EXPECT_EQ(s.sig, 15);
        EXPECT_EQ(s.role, Principal::Role::Requester);
        EXPECT_EQ(s.uid, 1000u);
    }
    const uint64_t seq = sink.eventsOf(EventKind::AbortAll)[0]->seq;
    ASSERT_EQ(sink.results[seq].size(), 1u);
    EXPECT_EQ(sink.results[seq][0].outcome,
              "signal 15 sent to 1 process, 1 of other users left alone, 1 already gone");
    EXPECT_EQ(counters.signalsRefused, 1u);

    // Any other list runs as a list, once.
    settings.onAbortAll = listOf("signal:TERM,nodedown");
    watcher().reload(settings);
    watcher().onAbortAll(requester, now);
    EXPECT_EQ(sink.stepsOf(sink.eventsOf(EventKind::AbortAll)[1]->seq),
              (std::vector<std::string>{"signal:TERM", "nodedown"}));
    EXPECT_EQ(sink.signals.size(), 3u);
}

}  // namespace
}  // namespace riz::wdd
