// The state writer on its own thread, with the disk's sync held or failed
// through the system-call seam: the recording side goes on while a job is
// written, hears of it only once it is synced, gets the records on disk in
// the order it recorded them, learns of a failure, and a stop waits for the
// job out.
#include "riz/wdd/persist/state_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/sys.h"
#include "tests/daemon/stored_client.h"
#include "tests/daemon/temp_dir.h"

namespace riz::wdd {
namespace {

// fdatasync held shut until the test opens it, then passed on or failed.
struct SyncGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    bool fail = false;
    int waiting = 0;  // syncs held now
};
SyncGate gate;

int gatedFdatasync(int fd) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ++gate.waiting;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return !gate.closed; });
    --gate.waiting;
    if (gate.fail) {
        errno = EIO;
        return -1;
    }
    lock.unlock();
    return sys::libcOps().fdatasync(fd);
}

void setGate(bool closed, bool fail = false) {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.closed = closed;
    gate.fail = fail;
    gate.changed.notify_all();
}

// Waits until a sync is held: the writer is inside it.
void awaitHeldSync() {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.changed.wait(lock, [] { return gate.waiting > 0; });
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

class StateWriterTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        reopen(file);
        setGate(false);
        sys::ops().fdatasync = gatedFdatasync;
        std::string error;
        ASSERT_TRUE(writer.start(&error)) << error;
    }
    void TearDown() override {
        setGate(false);
        writer.stop();
        sys::ops() = sys::libcOps();
    }
    std::vector<StoredClient> reopen(StateFile &f) {
        std::vector<StoredClient> live;
        LoadReport report;
        std::string error;
        EXPECT_TRUE(f.open(dir.get(), "registrations", StateFile::maxBytesFor(1024), &live, &report,
                           &error))
            << error;
        return live;
    }
    std::vector<uint32_t> tidsOnDisk() {
        StateFile other;
        std::vector<uint32_t> tids;
        for (const StoredClient &c : reopen(other))
            tids.push_back(c.tid);
        return tids;
    }

    StateFile file;
    StateWriter writer{file};
};

TEST_F(StateWriterTest, RecordingGoesOnWhileASyncIsHeldAndItsEndIsToldOnlyOnceItIsDone) {
    setGate(true);
    writer.recordAdd(storedClient(1));
    EXPECT_EQ(writer.ticketOfRecorded(), 1u);
    EXPECT_EQ(writer.submit(nullptr), 1u);
    awaitHeldSync();
    // The loop's side is free meanwhile: it records the next batch.
    writer.recordAdd(storedClient(2));
    writer.recordRemove(1, 1);
    EXPECT_EQ(writer.ticketOfRecorded(), 2u) << "what comes meanwhile goes with the next job";
    EXPECT_TRUE(writer.busy());
    EXPECT_FALSE(readable(writer.doneFd(), 0)) << "told done while the sync is held";
    StateWriter::Result result;
    EXPECT_FALSE(writer.take(&result));

    setGate(false);
    ASSERT_TRUE(readable(writer.doneFd(), 10000));
    ASSERT_TRUE(writer.take(&result));
    EXPECT_EQ(result.ticket, 1u);
    EXPECT_TRUE(result.durable());
    EXPECT_FALSE(writer.busy());
    EXPECT_EQ(writer.settled(), 1u);
    EXPECT_EQ(tidsOnDisk(), std::vector<uint32_t>{1});

    EXPECT_EQ(writer.submit(nullptr), 2u);
    result = writer.finish();
    EXPECT_TRUE(result.durable());
    EXPECT_EQ(tidsOnDisk(), std::vector<uint32_t>{2}) << "the removal came after the add";
    EXPECT_EQ(writer.ticketOfRecorded(), 2u) << "nothing waits: an answer may go at once";
}

TEST_F(StateWriterTest, AFailedSyncIsToldAndLeavesNothingOfItsJobOnDiskUntilARewrite) {
    setGate(true, true);
    writer.recordAdd(storedClient(1));
    writer.submit(nullptr);
    awaitHeldSync();
    setGate(false, true);
    StateWriter::Result result = writer.finish();
    EXPECT_FALSE(result.durable());
    EXPECT_TRUE(result.appendTried);
    EXPECT_NE(result.appendError.find("sync"), std::string::npos) << result.appendError;
    EXPECT_TRUE(writer.file().behind());
    EXPECT_TRUE(tidsOnDisk().empty());

    // The rewrite that brings the file level goes with a later job.
    setGate(false);
    writer.recordAdd(storedClient(3));
    std::vector<StoredClient> live{storedClient(2)};
    writer.submit(&live);
    result = writer.finish();
    EXPECT_TRUE(result.durable());
    EXPECT_TRUE(result.rewritten);
    EXPECT_FALSE(writer.file().behind());
    EXPECT_EQ(tidsOnDisk(), (std::vector<uint32_t>{2})) << "the rewrite holds what is live";
}

TEST_F(StateWriterTest, AStopWaitsForTheJobOutAndKeepsItsResult) {
    setGate(true);
    writer.recordAdd(storedClient(7));
    writer.submit(nullptr);
    awaitHeldSync();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        writer.stop();
        stopped = true;
    });
    // Whatever the scheduling, the stop cannot end while the sync is held.
    EXPECT_FALSE(stopped.load());
    setGate(false);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    StateWriter::Result result;
    ASSERT_TRUE(writer.take(&result));
    EXPECT_TRUE(result.durable());
    EXPECT_EQ(tidsOnDisk(), std::vector<uint32_t>{7});

    // With the thread gone, a job is written by whoever hands it over.
    writer.recordAdd(storedClient(8));
    writer.submit(nullptr);
    ASSERT_TRUE(writer.take(&result));
    EXPECT_TRUE(result.durable());
    EXPECT_EQ(tidsOnDisk(), (std::vector<uint32_t>{7, 8}));
}

}  // namespace
}  // namespace riz::wdd
