// The table of clients that missed lately, which the metrics name: bounded,
// fair between users, blind to the misses of a stall, forgetful after an
// hour.
#include "riz/wdd/watch/recent_misses.h"

#include <gtest/gtest.h>

#include <string>

namespace riz::wdd {
namespace {

constexpr int64_t kSecond = 1'000'000;

RecentMisses::Key key(uint32_t uid, const std::string &desc, int level = 1) {
    return {uid, level, desc};
}

size_t shownOf(const RecentMisses &t, uint32_t uid) {
    size_t n = 0;
    for (const auto &[k, e] : t.entries())
        n += k.uid == uid && e.shownUs != 0;
    return n;
}

TEST(RecentMisses, AUserChurningDescriptionsPushesOutOnlyItsOwn) {
    RecentMisses t(10);
    int64_t now = kSecond;
    for (const char *d : {"db", "web", "queue"}) {
        now += kSecond;
        t.note(key(1000, d), now, 1.0, now);
    }
    for (int i = 0; i < 500; ++i) {
        now += kSecond;
        t.note(key(66, "churn-" + std::to_string(i)), now, 2.0, now);
    }
    t.refresh(now);
    EXPECT_EQ(t.entries().size(), 10u);
    EXPECT_EQ(shownOf(t, 1000), 3u) << "the other user's entries stay";
    EXPECT_EQ(shownOf(t, 66), 7u);
    EXPECT_EQ(t.droppedFull(), 493u);
    // The newest of the churning user are the ones kept.
    EXPECT_EQ(t.entries().count(key(66, "churn-499")), 1u);
    EXPECT_EQ(t.entries().count(key(66, "churn-492")), 0u);
    // Shrunk by a reload: the heaviest user gives way first, to a fair share.
    t.setMax(4);
    EXPECT_EQ(shownOf(t, 1000), 2u);
    EXPECT_EQ(shownOf(t, 66), 2u);
    // None at all.
    t.setMax(0);
    t.note(key(1, "x"), now, 3.0, now);
    EXPECT_TRUE(t.entries().empty());
}

TEST(RecentMisses, AMissIsShownOnlyOnceItsStallWindowPassedWithoutAStall) {
    RecentMisses t(100);
    t.note(key(1, "alone"), 10 * kSecond, 100.0, 10 * kSecond + 500'000);
    t.refresh(10 * kSecond + 100'000);
    EXPECT_EQ(t.entries().at(key(1, "alone")).shownUs, 0) << "still inside its window";
    t.refresh(11 * kSecond);
    EXPECT_EQ(t.entries().at(key(1, "alone")).shownWallS, 100.0);

    // A stall begins within the window: those misses were the stall's. An
    // entry shown before keeps its earlier miss; a new one goes.
    t.note(key(1, "alone"), 20 * kSecond, 200.0, 20 * kSecond + 500'000);
    t.note(key(2, "crowd"), 20 * kSecond, 200.0, 20 * kSecond + 500'000);
    t.discardPending();
    t.refresh(30 * kSecond);
    EXPECT_EQ(t.entries().at(key(1, "alone")).shownWallS, 100.0);
    EXPECT_EQ(t.entries().count(key(2, "crowd")), 0u);
    EXPECT_EQ(t.discardedInStall(), 2u);
}

TEST(RecentMisses, AnEntryGoesAnHourAfterItsLastMissUnlessAClientOfItIsStillInAMiss) {
    RecentMisses t(100);
    t.note(key(1, "recovered"), kSecond, 1.0, kSecond);
    t.note(key(1, "stuck", 2), kSecond, 1.0, kSecond);
    t.note(key(2, "recovered"), kSecond, 1.0, kSecond);
    t.clearInMiss();
    t.countInMiss(key(1, "stuck", 2));
    t.countInMiss(key(1, "stuck", 2));
    t.countInMiss(key(9, "never-noted"));  // not named: nothing to count on
    const int64_t later = kSecond + RecentMisses::kKeepUs;
    t.refresh(later - 1);
    EXPECT_EQ(t.entries().size(), 3u);
    t.refresh(later);
    ASSERT_EQ(t.entries().size(), 1u);
    EXPECT_EQ(t.entries().at(key(1, "stuck", 2)).inMiss, 2u);
    EXPECT_EQ(t.droppedExpired(), 2u);
    // The same description at another level is another client.
    t.note(key(1, "stuck", 0), later, 5.0, later);
    EXPECT_EQ(t.entries().size(), 2u);
}

}  // namespace
}  // namespace riz::wdd
