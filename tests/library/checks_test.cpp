// The argument checks: boundaries, and exactly 1 (not merely non-zero) for
// every bad value.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "riz/daemon/wddparms.h"
#include "riz/dll/vorude.h"

namespace {

struct IntCase {
    int value;
    int expected;
};

TEST(ArgumentChecks, MarginAcceptsZeroAndTheClosedRange) {
    // Neighbours on both sides of each bound are tried: 99 and 100, 180000 and 180001. Zero is
    // accepted apart from the range, which is why 1 is bad although 0 is fine.
    const IntCase cases[] = {{0, 0},  {99, 1}, {100, 0},     {180000, 0},  {180001, 1},
                             {-1, 1}, {1, 1},  {INT_MIN, 1}, {INT_MAX, 1}, {5000, 0}};
    for (const IntCase &c : cases)
        EXPECT_EQ(rizIsBadMargin(c.value), c.expected) << c.value;
}

TEST(ArgumentChecks, LevelAcceptsZeroToTwo) {
    const IntCase cases[] = {{-1, 1}, {0, 0}, {1, 0}, {2, 0}, {3, 1}, {INT_MIN, 1}, {INT_MAX, 1}};
    for (const IntCase &c : cases)
        EXPECT_EQ(rizIsBadLevel(c.value), c.expected) << c.value;
}

TEST(ArgumentChecks, PidRejectsOnlyNegatives) {
    // Zero counts as a valid pid; the refusals begin at -1.
    const IntCase cases[] = {{0, 0}, {1, 0}, {INT_MAX, 0}, {-1, 1}, {INT_MIN, 1}};
    for (const IntCase &c : cases)
        EXPECT_EQ(rizIsBadPID(c.value), c.expected) << c.value;
}

TEST(ArgumentChecks, HandleIsBadOnlyWhenNull) {
    // The contents are deliberately meaningless: the check must judge the pointer alone and not
    // look into the handle.
    WatchdogHandle garbage;
    std::memset(&garbage, 0xA5, sizeof garbage);
    EXPECT_EQ(rizIsBadHandle(nullptr), 1);
    EXPECT_EQ(rizIsBadHandle(&garbage), 0);
}

}  // namespace
