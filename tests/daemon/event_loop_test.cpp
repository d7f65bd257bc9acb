// The daemon's loop on its own: a descriptor's handler runs when it is
// ready and only while it is watched for it, a stale event never reaches
// a descriptor that took the number over, signals reach their handlers
// (one added later too), and the timer wakes the loop for what is due.
#include "riz/wdd/core/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "riz/common/unique_fd.h"

namespace riz::wdd {
namespace {

struct Pipe {
    UniqueFd in, out;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            in.reset(fds[0]);
            out.reset(fds[1]);
        }
    }
    void poke() const { EXPECT_EQ(write(out.get(), "x", 1), 1); }
};

int64_t nowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
}

// Runs the loop for `turns` turns. Unless `onlyLook`, the first waits for a
// source (no longer than a guard against a hang); the others only look.
void runTurns(EventLoop &loop, int turns, EventLoop::Turn turn = {}, bool onlyLook = false) {
    int done = 0;
    turn.waitMs = [&] { return done == 0 && !onlyLook ? 5000 : 0; };
    const auto ended = turn.ended;
    turn.ended = [&](int ready) {
        if (ended) ended(ready);
        if (++done >= turns) loop.stop();
    };
    EXPECT_EQ(loop.run(turn), 0);
}

TEST(EventLoop, RunsADescriptorsHandlerOnlyWhileItIsWatchedForWhatIsReady) {
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    Pipe p;
    size_t seen = 0;
    ASSERT_TRUE(loop.watch(p.in.get(), EPOLLIN, [&](uint32_t events) {
        EXPECT_EQ(events, uint32_t{EPOLLIN});
        ++seen;
    }));
    EXPECT_FALSE(loop.watch(p.in.get(), EPOLLIN, [](uint32_t) {})) << "watched twice";
    p.poke();  // stays readable: level-triggered
    struct Case {
        const char *what;
        bool (*change)(EventLoop &, int);
        size_t runs;
    };
    const Case cases[] = {
        {"watched", [](EventLoop &, int) { return true; }, 1},
        {"modified to nothing", [](EventLoop &l, int fd) { return l.modify(fd, 0); }, 0},
        {"modified back", [](EventLoop &l, int fd) { return l.modify(fd, EPOLLIN); }, 1},
        {"suspended", [](EventLoop &l, int fd) { return l.suspend(fd); }, 0},
        {"modified while suspended", [](EventLoop &l, int fd) { return l.modify(fd, EPOLLIN); }, 0},
        {"resumed", [](EventLoop &l, int fd) { return l.resume(fd); }, 1},
        {"unwatched",
         [](EventLoop &l, int fd) {
             l.unwatch(fd);
             return !l.modify(fd, EPOLLIN) && !l.resume(fd);
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.change(loop, p.in.get()));
        const size_t before = seen;
        runTurns(loop, 1, {}, c.runs == 0);
        EXPECT_EQ(seen - before, c.runs);
    }
}

TEST(EventLoop, AHandlerMayUnwatchAndWatchAndAStaleEventOfThisTurnReachesNoHandler) {
    // Two ready pipes whose handlers each unwatch the other and put a fresh
    // pipe on the freed number: the other's event of this turn is stale.
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    Pipe a, b;
    std::vector<Pipe> fresh;
    fresh.reserve(2);
    int ran = 0, staleRan = 0;
    auto replace = [&](Pipe &other) {
        ++ran;
        const int number = other.in.get();
        loop.unwatch(number);
        other.in.reset();
        fresh.emplace_back();
        fresh.back().poke();
        ASSERT_EQ(fresh.back().in.get(), number) << "the number is taken over";
        ASSERT_TRUE(loop.watch(number, EPOLLIN, [&](uint32_t) { ++staleRan; }));
    };
    // The running handler also grows the table (a high number watched),
    // then reads what it holds: it must not have moved under it. Its two
    // pointers are small enough to be kept inside the handler itself.
    UniqueFd high;
    struct Scene {
        std::function<void()> grow;
        std::function<void(Pipe &)> replace;
    } scene{[&] {
                high.reset(fcntl(a.out.get(), F_DUPFD_CLOEXEC, 900));
                ASSERT_TRUE(high);
                ASSERT_TRUE(loop.watch(high.get(), EPOLLOUT, [](uint32_t) {}));
            },
            replace};
    ASSERT_TRUE(loop.watch(a.in.get(), EPOLLIN, [s = &scene, other = &b](uint32_t) {
        s->grow();
        s->replace(*other);
    }));
    ASSERT_TRUE(loop.watch(b.in.get(), EPOLLIN, [s = &scene, other = &a](uint32_t) {
        s->grow();
        s->replace(*other);
    }));
    a.poke();
    b.poke();
    runTurns(loop, 1);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(staleRan, 0);
}

TEST(EventLoop, HandsEachSignalToItsHandlerIncludingOneAddedLater) {
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    std::vector<uint32_t> seen;
    ASSERT_TRUE(
        loop.onSignal(SIGUSR1, [&](const signalfd_siginfo &i) { seen.push_back(i.ssi_signo); }));
    ASSERT_TRUE(loop.onSignal(SIGUSR2, [&](const signalfd_siginfo &i) {
        seen.push_back(i.ssi_signo);
        loop.stop();
    }));
    EXPECT_FALSE(loop.onSignal(0, [](const signalfd_siginfo &) {}));
    raise(SIGUSR1);
    raise(SIGUSR2);
    runTurns(loop, 3);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint32_t>{SIGUSR1, SIGUSR2}));
}

TEST(EventLoop, ItsTimerWakesTheLoopForTheEarliestDueAndIsNotMovedLater) {
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    int chores = 0, fired = 0;
    EXPECT_EQ(loop.armedUs(), EventLoop::kNever);
    // Due long ago (the very start of the clock too): fires at once.
    for (const int64_t due : {int64_t{0}, nowUs() - 1000}) {
        SCOPED_TRACE(due);
        loop.at(due, [&](int64_t) { ++chores; });
        loop.arm();
        EXPECT_EQ(loop.armedUs(), due);
        EventLoop::Turn turn;
        turn.timerFired = [&] { ++fired; };
        turn.ended = [&](int) { loop.runDue(nowUs()); };
        const int before = fired;
        runTurns(loop, 1, turn);
        EXPECT_EQ(fired - before, 1);
        EXPECT_EQ(loop.armedUs(), EventLoop::kNever) << "it fired";
    }
    EXPECT_EQ(chores, 2);

    // An earlier time than the one armed re-arms; a later one waits for
    // the timer to fire early. The owner's own due time counts as a timer.
    const int64_t soon = nowUs() + 3'600'000'000;
    const TimerQueue::Id late = loop.at(soon + 10, [](int64_t) {});
    loop.arm();
    EXPECT_EQ(loop.armedUs(), soon + 10);
    loop.arm(soon);
    EXPECT_EQ(loop.armedUs(), soon);
    loop.arm(soon + 5);
    EXPECT_EQ(loop.armedUs(), soon);
    EXPECT_TRUE(loop.cancel(late));
    EXPECT_EQ(loop.nextTimerUs(), TimerQueue::kNone);
}

// What parts do at the end of every turn runs after the owner's end, in the
// order they were added, told how many sources were ready; a moving due
// time arms the timer like a timer does, asked afresh at every turn's end.
TEST(EventLoop, TurnHooksRunAfterTheTurnInOrderAndMovingDueTimesArmTheTimer) {
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    std::vector<std::string> order;
    std::vector<int> readyTold;
    loop.eachTurn([&](int ready) {
        order.push_back("first");
        readyTold.push_back(ready);
    });
    loop.eachTurn([&](int) { order.push_back("second"); });
    int64_t due = EventLoop::kNever;
    loop.dueFrom([&] { return due; });
    loop.dueFrom([] { return EventLoop::kNever; });
    Pipe p;
    ASSERT_TRUE(loop.watch(p.in.get(), EPOLLIN, [&](uint32_t) {
        char c;
        EXPECT_EQ(read(p.in.get(), &c, 1), 1);
        order.push_back("handler");
        // Due at once: the loop arms for it when the turn ends.
        due = nowUs() - 1;
    }));
    p.poke();
    EventLoop::Turn turn;
    bool fired = false;
    turn.timerFired = [&] {
        fired = true;
        due = EventLoop::kNever;
    };
    turn.ended = [&](int) { order.push_back("ended"); };
    runTurns(loop, 2, turn);
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
              (std::vector<std::string>{"handler", "ended", "first", "second"}));
    EXPECT_EQ(readyTold.front(), 1);
    // The second turn only looks, and finds the timer armed for the due time.
    EXPECT_TRUE(fired);
    EXPECT_EQ(loop.nextDueUs(), EventLoop::kNever);
}

// The parts' own hooks run by step, whatever order they were added in:
// the wake hooks (one time for all) before any handler, a timer hook when
// the timer woke the loop, and at the end the reads, the judgements, the
// timers, the writes, the measure and the rest.
TEST(EventLoop, PartsHooksRunByStepAndWakeHooksShareOneTime) {
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    std::vector<std::string> order;
    std::vector<int64_t> woke;
    using Step = EventLoop::Step;
    for (const auto &[step, name] :
         std::vector<std::pair<Step, std::string>>{{Step::Last, "last"},
                                                   {Step::Measure, "measure"},
                                                   {Step::Write, "write"},
                                                   {Step::Timers, "timers"},
                                                   {Step::Judge, "judge"},
                                                   {Step::Read, "read"}})
        loop.eachTurn([&order, name](int) { order.push_back(name); }, step);
    loop.atWake([&](int64_t us) { woke.push_back(us); });
    loop.atWake([&](int64_t us) {
        woke.push_back(us);
        order.push_back("wake");
    });
    loop.onTimer([&] { order.push_back("timer"); });
    // A part with no bound of its own leaves the caller's.
    loop.waitFrom([] { return -1; });
    loop.at(0, [](int64_t) {});
    loop.arm();
    runTurns(loop, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"wake", "timer", "read", "judge", "timers", "write",
                                               "measure", "last"}));
    ASSERT_EQ(woke.size(), 2u);
    EXPECT_EQ(woke[0], woke[1]);
}

}  // namespace
}  // namespace riz::wdd
