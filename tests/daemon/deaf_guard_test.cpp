// Which acknowledgements the guard lets out once unread ones pile up, with
// made-up receiver queues and a made-up clock.
#include "riz/wdd/intake/deaf_guard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace riz::wdd {
namespace {

// Feeds batches of acknowledgements to a DeafGuard and checks which it sends and why it holds back
// the rest. FakeReceivers stands in for the real queues: a test sets how much is unread in total
// and the state of each path, and the guard asks through queuedBytes and look. Time is the global
// gClockUs, which moves on by 100 µs per batch, by the cost of each look and by jumps in the
// tests. The fakes do not follow the verdicts: a sent acknowledgement adds nothing to queued, so
// tests set the pressure themselves.
constexpr size_t kBuffer = 4 * 1024 * 1024;

// Not reset between tests, so the clock just keeps growing; tests rely on differences and not on
// its absolute value.
int64_t gClockUs = 1'000'000;
int64_t fakeClock() {
    return gClockUs;
}

class FakeReceivers : public ReceiverProbe {
public:
    size_t queued = 0;
    std::map<std::string, ReceiverState> states;  // a path not listed cannot be seen
    // Moves the clock inside look, so the guard measures a look as having taken this long.
    int64_t lookCostUs = 0;
    // Counts calls to look, not paths: one call may cover a whole batch.
    int looks = 0;

    size_t queuedBytes() override { return queued; }
    void look(std::vector<ReceiverQuery> &queries) override {
        ++looks;
        gClockUs += lookCostUs;
        for (ReceiverQuery &q : queries) {
            auto it = states.find(q.path);
            q.state = it == states.end() ? ReceiverState::Unknown : it->second;
        }
    }
};

struct Ack {
    std::string path;
    uint32_t uid;
};

class DeafGuardTest : public ::testing::Test {
public:
    DeafGuardTest() : guard(receivers, kBuffer) { guard.setClock(fakeClock); }

    // Judges one batch; the verdicts in order.
    std::vector<AckVerdict> judge(const std::vector<Ack> &acks) {
        // Each target points into the path strings of acks instead of copying them, so acks must
        // stay alive and unchanged until judge returns.
        std::vector<AckTarget> targets;
        for (const Ack &a : acks)
            targets.push_back(AckTarget{a.path.data(), a.path.size(), a.uid, 100});
        std::vector<AckVerdict> verdicts;
        guard.judge(targets, &verdicts, gClockUs);
        gClockUs += 100;
        return verdicts;
    }
    AckVerdict judgeOne(const std::string &path, uint32_t uid = 1000) {
        return judge({{path, uid}}).front();
    }
    // The threshold itself already counts as pressure; one byte less, as in the next test, and the
    // guard does not look at all.
    void pileUp() { receivers.queued = guard.pressureBytes(); }

    // Declared before guard because members are built in this order, and guard's constructor is
    // given receivers.
    FakeReceivers receivers;
    DeafGuard guard;
};

TEST_F(DeafGuardTest, WhileLittleIsUnreadEverythingGoesOutWithoutALook) {
    receivers.queued = guard.pressureBytes() - 1;
    receivers.states["/deaf"] = ReceiverState::Unread;
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(judgeOne("/deaf"), AckVerdict::Send);
    EXPECT_EQ(receivers.looks, 0);
    EXPECT_FALSE(guard.watching());
}

TEST_F(DeafGuardTest, AReceiverThatNeverReadsGetsAHandfulAndThenNothingUntilItReads) {
    pileUp();
    receivers.states["/deaf"] = ReceiverState::Unread;
    receivers.states["/hearing"] = ReceiverState::Empty;
    // All ten go to one path in a single batch, so the guard must count what it has just let out
    // and not wait for the next look.
    std::vector<Ack> batch(10, Ack{"/deaf", 1000});
    batch.push_back({"/hearing", 1000});
    const std::vector<AckVerdict> first = judge(batch);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(first[i], i < DeafGuard::kDeafAcks ? AckVerdict::Send : AckVerdict::Deaf) << i;
    EXPECT_EQ(first[10], AckVerdict::Send) << "a receiver that reads is answered in the same batch";
    EXPECT_EQ(judgeOne("/deaf"), AckVerdict::Deaf);
    EXPECT_EQ(guard.deafReceivers(), 1u);

    receivers.states["/deaf"] = ReceiverState::Empty;  // it read them at last
    EXPECT_EQ(judgeOne("/deaf"), AckVerdict::Send);
    EXPECT_EQ(guard.deafReceivers(), 0u);
}

TEST_F(DeafGuardTest, AClientThatReadsEveryAnswerIsNeverSkippedHoweverOftenItAsks) {
    pileUp();
    receivers.states["/deaf"] = ReceiverState::Unread;
    receivers.states["/hearing"] = ReceiverState::Empty;
    // Both paths belong to one uid, so the unread answers of one socket must not cost a neighbour
    // of the same user its own.
    for (int i = 0; i < 500; ++i) {
        const std::vector<AckVerdict> v = judge({{"/deaf", 0}, {"/hearing", 0}});
        ASSERT_EQ(v[1], AckVerdict::Send) << "request " << i;
    }
}

// Fresh sockets of one user, one acknowledgement each, none ever read;
// returns how many were sent.
size_t answerFreshDeafSockets(DeafGuardTest &t, size_t count, uint32_t uid, size_t *next) {
    size_t sent = 0;
    // The counter lives with the caller and goes on across calls, so a path is never used twice
    // and each socket is new to the guard.
    for (size_t i = 0; i < count; ++i, ++*next) {
        const std::string path = "/deaf-" + std::to_string(*next);
        t.receivers.states[path] = ReceiverState::Unread;
        if (t.judgeOne(path, uid) == AckVerdict::Send) ++sent;
    }
    return sent;
}

TEST_F(DeafGuardTest, AUserWhoseSocketsHoldTooManyGoesUnansweredWhileOthersAreServed) {
    pileUp();
    size_t next = 0;
    // A burst within a few milliseconds, as a user's many clients might
    // make it, is answered in full.
    const size_t burst = guard.userBudget() + 10;
    EXPECT_EQ(answerFreshDeafSockets(*this, burst, 666, &next), burst);
    // Left unread for longer than any hearing client would, they count.
    gClockUs += DeafGuard::kSlowReaderUs;
    receivers.states["/mallory-hearing"] = ReceiverState::Empty;
    receivers.states["/alice"] = ReceiverState::Empty;
    // This socket reads its answers and is refused all the same: the budget belongs to the uid,
    // not to the socket. The next line shows that another uid is not affected.
    EXPECT_EQ(judgeOne("/mallory-hearing", 666), AckVerdict::OverBudget);
    EXPECT_EQ(judgeOne("/alice", 1000), AckVerdict::Send);

    // Once they are closed, the user is answered again.
    for (size_t i = 0; i < next; ++i)
        receivers.states["/deaf-" + std::to_string(i)] = ReceiverState::Gone;
    EXPECT_EQ(judgeOne("/mallory-hearing", 666), AckVerdict::Send);
}

TEST_F(DeafGuardTest, FreshDeafSocketsOfOneUserAreCappedWithoutWaiting) {
    pileUp();
    size_t next = 0;
    // The clock is not moved forward here, so the sockets are still too fresh to count as slow; a
    // second, higher limit of four times the budget stops them. Of the cap + 50 requests the last
    // 50 are refused.
    const size_t cap = 4 * guard.userBudget();
    EXPECT_EQ(answerFreshDeafSockets(*this, cap + 50, 666, &next), cap);
    receivers.states["/alice"] = ReceiverState::Empty;
    EXPECT_EQ(judgeOne("/alice", 1000), AckVerdict::Send);
}

TEST_F(DeafGuardTest, ReceiversThatCannotBeSeenAreRationedPerUserAndStoppedAtHalfTheBuffer) {
    pileUp();
    // These paths are missing from states and so come back as Unknown. At 100 µs each, 100
    // requests take 10 ms, well within one second's ration.
    int sent = 0;
    for (int i = 0; i < 100; ++i)
        if (judgeOne("/hidden-" + std::to_string(i), 666) == AckVerdict::Send) ++sent;
    EXPECT_EQ(sent, static_cast<int>(DeafGuard::kUnverifiedPerSecond));
    EXPECT_EQ(judgeOne("/hidden-other", 1000), AckVerdict::Send) << "each user has its own ration";
    gClockUs += 1'000'000;
    EXPECT_EQ(judgeOne("/hidden-again", 666), AckVerdict::Send) << "the ration is per second";

    receivers.queued = kBuffer / 2;
    // A uid not used before still has its full ration, so the refusal comes from the half-full
    // buffer (2 MiB of 4 MiB).
    EXPECT_EQ(judgeOne("/hidden-late", 2000), AckVerdict::Unverified);
    receivers.states["/seen"] = ReceiverState::Empty;
    EXPECT_EQ(judgeOne("/seen", 2000), AckVerdict::Send) << "receivers that can be seen still are";
}

TEST_F(DeafGuardTest, LooksTakeAtMostAQuarterOfTheTimeAndTheirFindingsStandBetween) {
    pileUp();
    receivers.lookCostUs = 1000;
    receivers.states["/deaf"] = ReceiverState::Unread;
    // Uses up exactly what an unread receiver is allowed, so each request in the loop below must
    // be Deaf.
    judge(std::vector<Ack>(DeafGuard::kDeafAcks, Ack{"/deaf", 1000}));
    ASSERT_EQ(receivers.looks, 1);
    // A batch every 100 µs: a look costs 1 ms, so one comes at most every
    // 4 ms, and the deaf receiver stays skipped in between.
    const int64_t startUs = gClockUs;
    for (int i = 0; i < 120; ++i)
        EXPECT_EQ(judgeOne("/deaf"), AckVerdict::Deaf) << i;
    const int64_t lookedUs = int64_t{receivers.looks} * receivers.lookCostUs;
    // The extra look allows for the one made before startUs. With four more looks the loop takes
    // 12 + 4 = 16 ms; a quarter is 4 ms, plus 1 ms gives 5 ms, just what five looks cost.
    EXPECT_LE(lookedUs, (gClockUs - startUs) / 4 + receivers.lookCostUs);
    EXPECT_GE(receivers.looks, 3) << "looks go on while unread acknowledgements pile up";
}

TEST_F(DeafGuardTest, OnceTheUnreadDrainEverythingIsForgotten) {
    pileUp();
    receivers.states["/deaf"] = ReceiverState::Unread;
    judge(std::vector<Ack>(DeafGuard::kDeafAcks + 1, Ack{"/deaf", 1000}));
    ASSERT_EQ(judgeOne("/deaf"), AckVerdict::Deaf);
    // Watching ends below half the pressure at which it starts. The gap keeps the guard from
    // switching on and off when the total hovers around one value.
    receivers.queued = guard.pressureBytes() / 2 - 1;
    const int looks = receivers.looks;
    EXPECT_EQ(judgeOne("/deaf"), AckVerdict::Send);
    EXPECT_FALSE(guard.watching());
    // The path is still marked Unread, yet its acknowledgement went out without a new look: the
    // earlier verdict was dropped, not checked again.
    EXPECT_EQ(receivers.looks, looks);
    EXPECT_EQ(guard.deafReceivers(), 0u);
}

}  // namespace
}  // namespace riz::wdd
