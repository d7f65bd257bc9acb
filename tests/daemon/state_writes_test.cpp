// The state file's writes as the daemon wires them: a job that could not
// be made durable is settled as such and makes the file one that cannot be
// written; the rewrite of what is live tried at once after it brings the
// file level, and the file is told writable again once.
#include "riz/wdd/persist/state_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "riz/common/sys.h"
#include "tests/daemon/stored_client.h"
#include "tests/daemon/temp_dir.h"

namespace riz::wdd {
namespace {

// The appends' next syncs to fail (they run on the writer's thread).
std::atomic<int> failingSyncs{0};

int maybeFailingFdatasync(int fd) {
    if (failingSyncs == 0) return sys::libcOps().fdatasync(fd);
    --failingSyncs;
    errno = EIO;
    return -1;
}

class StateWritesTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(loop.open());
        failingSyncs = 0;
        sys::ops().fdatasync = maybeFailingFdatasync;
        ASSERT_TRUE(writes.start(loop));
        std::vector<StoredClient> saved;
        LoadReport report;
        ASSERT_TRUE(writes.open(dir.get(), StateFile::maxBytesFor(1024), &saved, &report));
    }
    void TearDown() override {
        failingSyncs = 0;
        writes.finish();
        sys::ops() = sys::libcOps();
    }

    EventLoop loop;
    Counters counters;
    std::vector<StoredClient> live;
    std::vector<std::pair<uint64_t, bool>> settled;
    int writableAgain = 0;
    StateWrites writes{
        counters,
        {[this] { return live.size(); }, [this](std::vector<StoredClient> *out) { *out = live; },
         [this](uint64_t ticket, bool durable) {
             settled.push_back({ticket, durable});
         },
         [this] { ++writableAgain; }}};
};

TEST_F(StateWritesTest, AnUndurableJobIsSettledAsSuchAndARewriteOfWhatIsLiveBringsTheFileLevel) {
    failingSyncs = 1;
    live = {storedClient(1), storedClient(2)};
    writes.writer().recordAdd(storedClient(1));
    writes.writer().recordAdd(storedClient(2));
    writes.waitForWrites();
    // The append failed and is never acknowledged as on disk; the rewrite
    // tried at once after it goes with the next job.
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_FALSE(settled[0].second);
    EXPECT_TRUE(settled[1].second);
    EXPECT_GT(settled[1].first, settled[0].first);
    EXPECT_EQ(counters.stateWriteFailures, 1u);
    EXPECT_EQ(writes.problem(), "");
    EXPECT_EQ(writableAgain, 1) << "told once, as the file is level again";

    StateFile onDisk;
    std::vector<StoredClient> read;
    LoadReport report;
    std::string error;
    ASSERT_TRUE(
        onDisk.open(dir.get(), kStateName, StateFile::maxBytesFor(1024), &read, &report, &error))
        << error;
    ASSERT_EQ(read.size(), 2u) << "the rewrite holds what is live";
    EXPECT_EQ(read[0].tid + read[1].tid, 3u);
}

}  // namespace
}  // namespace riz::wdd
