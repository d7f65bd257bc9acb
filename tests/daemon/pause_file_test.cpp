// The maintenance pause as its file keeps it: what a restart brings back
// never lasts beyond the day a pause may last, and its reason comes back
// bounded and printable whatever the file holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <string>

#include "riz/common/unique_fd.h"
#include "riz/wdd/watch/pause.h"

namespace riz::wdd {
namespace {

// Checks that a pause read back from its file is cut to the longest allowed length and that its
// reason comes out short and printable. Each test writes raw text into a fresh temporary directory
// and loads it through the same directory descriptor. Both clocks are passed in as numbers, so no
// test waits or depends on the real time.
class PauseFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pause-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir.reset(open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
    }
    void writePauseFile(const std::string &text) {
        // O_TRUNC matters because tests rewrite the file: a shorter text must not keep the tail of
        // a longer one.
        UniqueFd fd(openat(dir.get(), kPauseName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    Pause load(int64_t nowUs, std::time_t nowWall) {
        Pause p;
        std::string error;
        loadPause(dir.get(), nowUs, nowWall, &p, &error);
        // An out-of-range end must be cut down silently, not reported as an error. EXPECT is used
        // because ASSERT cannot return from a non-void function.
        EXPECT_EQ(error, "");
        return p;
    }
    UniqueFd dir;
};

TEST_F(PauseFileTest, ARestoredPauseNeverLastsPastTheDayWhateverTheFileOrTheClockSays) {
    const std::time_t now = 1'800'000'000;
    const int64_t nowUs = 5'000'000;
    const struct {
        const char *what;
        long long until;
        std::time_t nowWall;
    } cases[] = {
        {"a file that says a week", now + 7 * 86400LL, now},
        {"a file that says the end of time", LLONG_MAX, now},
        {"a clock set back a year since the pause", now + 3600, now - 365 * 86400L},
        {"an hour, as it was stored", now + 3600, now},
    };
    for (const auto &c : cases) {
        writePauseFile("until=" + std::to_string(c.until) + "\nby=0\nreason=maintenance\n");
        const Pause p = load(nowUs, c.nowWall);
        ASSERT_TRUE(p.active) << c.what;
        EXPECT_LE(p.untilUs - nowUs, int64_t{kMaxPauseS} * 1'000'000) << c.what;
        EXPECT_LE(p.untilWall - c.nowWall, kMaxPauseS) << c.what;
        EXPECT_GT(p.untilUs, nowUs) << c.what;
    }
    // Reads the file the last loop pass left, so the one-hour case must stay last: 3605000000 -
    // 5000000 = 3600000000.
    EXPECT_EQ(load(nowUs, now).untilUs - nowUs, int64_t{3600} * 1'000'000)
        << "a pause within the bound keeps its end";
}

TEST_F(PauseFileTest, AReasonIsBoundedAndPrintableWhenGivenAndWhenRestored) {
    // 25 mixed characters plus 400 'r' make 425 bytes.
    const std::string wild = "line\none\x1b[31mred\x7f\"quote\"\\" + std::string(400, 'r');
    const auto plain = [](const std::string &s) {
        for (const char c : s)
            if (c < 0x20 || c >= 0x7f) return false;
        return true;
    };
    const Pause given = startPause(600, wild, 0, 0, 1'800'000'000);
    EXPECT_TRUE(plain(given.reason)) << given.reason;
    // The factor of four leaves room for escapes such as \x1b, four characters for one byte.
    EXPECT_LE(given.reason.size(), 4 * kMaxPauseReason);
    EXPECT_LT(given.reason.size(), wild.size());

    writePauseFile("until=1800000600\nby=0\nreason=" + wild + "\n");
    const Pause restored = load(0, 1'800'000'000);
    ASSERT_TRUE(restored.active);
    EXPECT_TRUE(plain(restored.reason)) << restored.reason;
    EXPECT_LE(restored.reason.size(), 4 * kMaxPauseReason);
    // Unlike wild, this has no newline to split the reason line, so its full 2000 bytes test the
    // bound.
    const std::string longPlain(2000, 'p');
    writePauseFile("until=1800000600\nby=0\nreason=" + longPlain + "\n");
    EXPECT_LE(load(0, 1'800'000'000).reason.size(), 4 * kMaxPauseReason);
}

}  // namespace
}  // namespace riz::wdd
