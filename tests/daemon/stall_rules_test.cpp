// What makes a stall, on simulated time: the daemon's own evidence (a late
// wake, a suspend), and misses of many users at once, never of one user
// alone, believed only so often.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "riz/wdd/watch/stall.h"

namespace riz::wdd {
namespace {

using Verdict = StallDetector::Verdict;

constexpr int64_t kWindowUs = 500'000;

TEST(StallRules, LoopGapsAndSuspendsAreStallsOfTheHost) {
    const int64_t never = INT64_MAX;
    StallDetector d(50, kWindowUs, 1'000'000);
    EXPECT_EQ(d.onWake(10'000'000, 10'000'000, never), "");
    EXPECT_EQ(d.onWake(10'500'000, 10'500'000, 10'400'000), "") << "100 ms late is no stall";
    EXPECT_NE(d.onWake(13'000'000, 13'000'000, 11'000'000).find("2000 ms late"), std::string::npos);
    // The boot clock gains 30 s on the monotonic one: the host slept.
    EXPECT_NE(d.onWake(13'100'000, 43'100'000, never).find("suspended for 30000 ms"),
              std::string::npos);
    EXPECT_EQ(d.onWake(13'200'000, 43'200'000, never), "") << "one suspend, one stall";
}

// Stopped after a wake for a datagram, the daemon's first turn on resuming
// may not hold its long-due timer; the timer's own turn just after it must
// not tell the same late stretch again.
TEST(StallRules, OneLateStretchOfTheLoopIsOneStallWhicheverTurnSeesTheTimer) {
    StallDetector d(50, kWindowUs, 1'000'000);
    EXPECT_EQ(d.onWake(10'000'000, 10'000'000, 10'100'000), "");
    EXPECT_NE(d.onWake(13'000'000, 13'000'000, 10'100'000).find("2900 ms late"), std::string::npos);
    EXPECT_EQ(d.onWake(13'001'000, 13'001'000, 10'100'000), "") << "the same stretch";
    // A turn that itself runs past the gap is a late stretch of its own.
    EXPECT_NE(d.onWake(15'100'000, 15'100'000, 13'050'000).find("2050 ms late"), std::string::npos);
}

// Misses at one instant, of the users given (one entry per miss), among
// `timed` clients of `users` users: the verdict of the last.
struct ShareCase {
    const char *name;
    std::vector<uint32_t> uids;
    size_t timed;
    size_t users;
    Verdict last;
};

void PrintTo(const ShareCase &c, std::ostream *os) {
    *os << c.name;
}

class ShareStall : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareStall, NeedsAShareOfTheClientsAndOfTheUsersAndTwoUsersAtLeast) {
    const ShareCase &c = GetParam();
    StallDetector d(50, kWindowUs, 1'000'000);
    Verdict v = Verdict::None;
    for (size_t i = 0; i < c.uids.size(); ++i) {
        v = d.onMiss({20'000'000, c.uids[i], i + 1}, c.timed, c.users);
        if (i + 1 < c.uids.size()) {
            EXPECT_EQ(v, Verdict::None) << "early, at miss " << i;
        }
    }
    EXPECT_EQ(v, c.last);
    if (v == Verdict::Stall) {
        EXPECT_EQ(d.take().size(), c.uids.size());
    }
}

std::vector<uint32_t> repeated(uint32_t uid, size_t n) {
    return std::vector<uint32_t>(n, uid);
}

std::vector<uint32_t> distinct(size_t n) {
    std::vector<uint32_t> uids;
    for (size_t i = 0; i < n; ++i)
        uids.push_back(static_cast<uint32_t>(1000 + i));
    return uids;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareStall,
    ::testing::Values(
        ShareCase{"OneUsersClientsAreNoStall", repeated(1000, 2000), 2010, 3, Verdict::None},
        ShareCase{"OneUserAloneOnTheHostIsNoStall", repeated(0, 8), 8, 1, Verdict::None},
        ShareCase{"TwoUsersOfTwoMake", {1000, 1000, 1001, 1001}, 8, 2, Verdict::Stall},
        ShareCase{"FourOfEightClientsAtLeast", {1000, 1001, 1002}, 4, 3, Verdict::None},
        ShareCase{"ManyDistinctUsersMake", distinct(50), 100, 100, Verdict::Stall},
        ShareCase{"FewerThanTheShareOfUsersIsNot", distinct(49), 60, 100, Verdict::None},
        ShareCase{"ManyClientsOfTooFewUsersIsNot",
                  [] {
                      std::vector<uint32_t> u = repeated(1000, 40);
                      for (uint32_t x : distinct(10))
                          u.push_back(x);
                      return u;
                  }(),
                  60, 40, Verdict::None}),
    [](const ::testing::TestParamInfo<ShareCase> &info) { return std::string(info.param.name); });

TEST(StallRules, AStallByShareHoldsWhileAShareOfItsClientsAndUsersAreStillInAMiss) {
    StallDetector d(50, kWindowUs, 1'000'000);
    EXPECT_TRUE(d.holds(4, 2, 8, 3));
    EXPECT_FALSE(d.holds(3, 2, 8, 3)) << "fewer than the share of the clients";
    EXPECT_FALSE(d.holds(4, 1, 8, 3)) << "one user left in a miss is that user's";
    EXPECT_FALSE(d.holds(60, 40, 100, 100)) << "fewer than the share of the users";
    EXPECT_TRUE(d.holds(60, 50, 100, 100));
}

TEST(StallRules, MissesOutsideTheWindowDoNotAddUp) {
    StallDetector d(50, kWindowUs, 1'000'000);
    const int64_t t = 20'000'000;
    EXPECT_EQ(d.onMiss({t, 1000, 1}, 8, 2), Verdict::None);
    EXPECT_EQ(d.onMiss({t + 600'000, 1001, 2}, 8, 2), Verdict::None) << "the first fell out";
    EXPECT_EQ(d.onMiss({t + 700'000, 1000, 3}, 8, 2), Verdict::None);
    EXPECT_EQ(d.onMiss({t + 800'000, 1001, 4}, 8, 2), Verdict::None);
    EXPECT_EQ(d.recentUsers(t + 800'000), 2u);
    EXPECT_EQ(d.onMiss({t + 900'000, 1001, 5}, 8, 2), Verdict::Stall);
    StallDetector off(0, kWindowUs, 1'000'000);
    for (uint64_t i = 0; i < 8; ++i)
        EXPECT_EQ(off.onMiss({t, static_cast<uint32_t>(i), i}, 8, 8), Verdict::None);
}

TEST(StallRules, StallsByShareAreBelievedOnlySoOftenThenAgainAfterTheirPeriod) {
    StallDetector d(50, kWindowUs, 1'000'000);
    const auto stallAt = [&](int64_t t) {
        Verdict v = Verdict::None;
        for (uint64_t i = 0; i < 4; ++i)
            v = d.onMiss({t, static_cast<uint32_t>(1000 + i % 2), i}, 8, 2);
        if (v == Verdict::Stall) d.take();
        return v;
    };
    int64_t t = 20'000'000;
    for (size_t i = 0; i < StallDetector::kBelievedShareStalls; ++i, t += 1'000'000)
        EXPECT_EQ(stallAt(t), Verdict::Stall) << i;
    EXPECT_EQ(stallAt(t), Verdict::NotBelieved);
    EXPECT_EQ(d.recentMisses(t), 0u) << "what was not believed is forgotten";
    EXPECT_EQ(stallAt(t + 1'000'000), Verdict::NotBelieved);
    EXPECT_EQ(stallAt(20'000'000 + StallDetector::kBelievedWithinUs), Verdict::Stall)
        << "the first has aged out";
}

}  // namespace
}  // namespace riz::wdd
