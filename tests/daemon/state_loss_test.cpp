// The marker of registrations lost at start: what one start writes the
// next reads back, and a marker that cannot be read is still shown.
#include "riz/wdd/persist/state_loss.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "riz/common/unique_fd.h"
#include "tests/daemon/temp_dir.h"

namespace riz::wdd {
namespace {

class StateLossTest : public TempDirTest {
protected:
    bool markerExists() { return fileExists(dir.get(), "state-loss"); }
};

TEST_F(StateLossTest, ALossIsKeptAcrossRestartsUntilAcknowledged) {
    StateLoss loss;
    loss.when = 1798057334;
    loss.keptAs = "registrations.damaged-20261223T202214Z";
    loss.recordsFailed = 3;
    // The tab and the newline are there on purpose; each has to come back as a single space.
    loss.what = "3 of 10 records failed\ttheir check\n(tabs and newlines stay out)";
    std::string error;
    {
        StateLossNotice notice;
        // No marker exists yet, which is the normal case and gives no losses. The load also comes
        // before any add, as it tells the notice which directory and name to use.
        notice.load(dir.get(), "state-loss");
        EXPECT_TRUE(notice.losses().empty());
        ASSERT_TRUE(notice.add(loss, &error)) << error;
        // The same loss again, now of a whole file. Nothing is saved explicitly: each add has to
        // reach the marker by itself for the reload below to find both.
        loss.wholeFile = true;
        loss.recordsFailed = 0;
        ASSERT_TRUE(notice.add(loss, &error)) << error;
    }
    StateLossNotice again;
    again.load(dir.get(), "state-loss");
    ASSERT_EQ(again.losses().size(), 2u);
    const StateLoss &first = again.losses()[0];
    EXPECT_EQ(first.when, 1798057334);
    EXPECT_EQ(first.keptAs, loss.keptAs);
    EXPECT_EQ(first.recordsFailed, 3u);
    EXPECT_FALSE(first.wholeFile);
    EXPECT_EQ(first.what, "3 of 10 records failed their check (tabs and newlines stay out)");
    EXPECT_TRUE(again.losses()[1].wholeFile);

    // Clears both losses at once, in memory and on disk, by removing the marker.
    ASSERT_TRUE(again.acknowledge(&error)) << error;
    EXPECT_TRUE(again.losses().empty());
    EXPECT_FALSE(markerExists());
    StateLossNotice after;
    after.load(dir.get(), "state-loss");
    EXPECT_TRUE(after.losses().empty());
}

TEST_F(StateLossTest, AMarkerThatCannotBeReadIsStillALoss) {
    const struct {
        const char *what;
        std::function<void(const std::string &)> arrange;
        const char *said;
    } cases[] = {
        {"a line that does not parse",
         [](const std::string &path) {
             const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_EQ(write(fd, "garbage\n", 8), 8);
             close(fd);
         },
         "does not parse"},
        {"an empty marker",
         [](const std::string &path) { close(open(path.c_str(), O_WRONLY | O_CREAT, 0600)); },
         "says nothing"},
        {"a directory", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
         "cannot be read"},
        {"a symbolic link",
         [](const std::string &path) { ASSERT_EQ(symlink("/etc/passwd", path.c_str()), 0); },
         "cannot be read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Called by hand for a new directory in each case; mkdir and symlink would fail on a
        // marker left by the case before.
        SetUp();
        c.arrange(path + "/state-loss");
        StateLossNotice notice;
        notice.load(dir.get(), "state-loss");
        // The load itself makes up this one entry, with the reason as its text. An unreadable
        // marker must not look like a missing one, which means no loss.
        ASSERT_EQ(notice.losses().size(), 1u);
        EXPECT_NE(notice.losses()[0].what.find(c.said), std::string::npos)
            << notice.losses()[0].what;
    }
}

TEST_F(StateLossTest, OnlyTheNewestLossesAreRemembered) {
    StateLossNotice notice;
    notice.load(dir.get(), "state-loss");
    std::string error;
    // Five more than are kept, numbered from 0. Losses 0 to 4 drop out, so the oldest left is
    // "loss 5" and the newest is numbered kMaxKept + 4.
    for (size_t i = 0; i < StateLossNotice::kMaxKept + 5; ++i) {
        StateLoss loss;
        loss.when = static_cast<time_t>(i);
        loss.what = "loss " + std::to_string(i);
        ASSERT_TRUE(notice.add(loss, &error)) << error;
    }
    StateLossNotice again;
    again.load(dir.get(), "state-loss");
    ASSERT_EQ(again.losses().size(), StateLossNotice::kMaxKept);
    // The list runs from oldest to newest, and the reload keeps that order.
    EXPECT_EQ(again.losses().front().what, "loss 5");
    EXPECT_EQ(again.losses().back().what, "loss " + std::to_string(StateLossNotice::kMaxKept + 4));
}

}  // namespace
}  // namespace riz::wdd
