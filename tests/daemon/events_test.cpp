// The event history's ring file, and the plain logic of snapshots of
// /proc, stacks marking and the metrics text.
#include "riz/wdd/persist/events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/sys.h"
#include "riz/wdd/actions/stacks.h"
#include "riz/wdd/observe/event_text.h"
#include "riz/wdd/observe/journal.h"

namespace riz::wdd {
namespace {

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/events-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir.reset(open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
    }
    void reopen(EventLog &log, uint32_t max) {
        std::string error;
        ASSERT_TRUE(log.open(dir.get(), "events", max, &error)) << error;
    }
    static Event miss(int32_t pid, const char *desc) {
        Event e;
        e.kind = EventKind::Miss;
        e.pid = pid;
        e.tid = 7;
        e.desc = desc;
        e.level = 2;
        e.marginMs = 500;
        e.lateMs = 3;
        e.actions = "stacks,signal:TERM";
        e.snapshot.taken = true;
        e.snapshot.state = 'T';
        e.snapshot.threads = 3;
        e.snapshot.stopped = 3;
        e.snapshot.cpuMs = 12;
        e.snapshot.cpuWindowMs = 480;
        return e;
    }
    // Writes `bytes` at `offset` of the event file, as a torn write would.
    void scribble(off_t offset, const std::string &bytes) {
        UniqueFd fd(openat(dir.get(), "events", O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
    }
    UniqueFd dir;
};

TEST_F(EventLogTest, EventsAndTheirLaterResultsSurviveAReopenInOrder) {
    std::string error;
    {
        EventLog log;
        reopen(log, 100);
        const uint64_t first = log.record(miss(10, "one"));
        log.record(miss(11, "two"));
        ASSERT_TRUE(log.flush(&error)) << error;
        // The result of an action comes in a later turn, as a program's exit does.
        log.addResult(first, ActionResult{"stacks", "captured 3 threads, 4 KiB", true, 812});
        log.addResult(first, ActionResult{"signal:TERM", "sent", true, 0});
        ASSERT_TRUE(log.flush(&error)) << error;
    }
    EventLog log;
    reopen(log, 100);
    ASSERT_EQ(log.events().size(), 2u);
    const Event &e = log.events()[0];
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.desc, "one");
    EXPECT_EQ(e.kind, EventKind::Miss);
    EXPECT_EQ(e.snapshot.state, 'T');
    EXPECT_EQ(e.snapshot.cpuWindowMs, 480);
    ASSERT_EQ(e.results.size(), 2u);
    EXPECT_EQ(e.results[0].outcome, "captured 3 threads, 4 KiB");
    EXPECT_EQ(e.results[0].ms, 812);
    EXPECT_EQ(e.results[1].action, "signal:TERM");
    EXPECT_EQ(log.record(miss(12, "three")), 3u) << "numbers go on after a restart";
}

int syncs = 0;
int countedFdatasync(int fd) {
    ++syncs;
    return sys::libcOps().fdatasync(fd);
}

// The host may go down right after an event that acted (a reset, a kill of
// a service, a program): such an event is on disk before the next one is
// taken. A report alone is not worth a sync.
TEST_F(EventLogTest, AnEventThatDidMoreThanReportIsSyncedBeforeTheNextIsTaken) {
    EventLog log;
    reopen(log, 16);
    sys::ops().fdatasync = countedFdatasync;
    const struct {
        const char *actions;
        bool synced;
    } cases[] = {{"report", false},
                 {"", false},
                 {"signal:KILL", true},
                 {"report,nodedown", true},
                 {"exec:/bin/true", true}};
    for (const auto &c : cases) {
        Event e = miss(10, "acted");
        e.actions = c.actions;
        log.record(e);
        syncs = 0;
        std::string error;
        EXPECT_TRUE(log.flush(&error)) << error;
        EXPECT_EQ(syncs, c.synced ? 1 : 0) << "actions '" << c.actions << "'";
    }
    sys::ops() = sys::libcOps();
}

// A sync the disk holds, on the history's writer.
std::mutex gateMutex;
std::condition_variable gateChanged;
bool gateHeld = false;
int syncsEntered = 0;
int heldFdatasync(int fd) {
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ++syncsEntered;
        gateChanged.notify_all();
        gateChanged.wait(lock, [] { return !gateHeld; });
    }
    return sys::libcOps().fdatasync(fd);
}
void holdSyncs(bool held) {
    std::lock_guard<std::mutex> lock(gateMutex);
    gateHeld = held;
    gateChanged.notify_all();
}
void waitForSyncs(int count) {
    std::unique_lock<std::mutex> lock(gateMutex);
    gateChanged.wait(lock, [&] { return syncsEntered >= count; });
}

bool doneSignalled(const EventLog &log) {
    pollfd p{log.doneFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// While the writer's sync of a miss that acted is held, the thread that
// records goes on: what it records is kept and found at once, a flush
// hands nothing over while the job is out, and once the sync ends the
// rest follows in a second job, every record in its order on disk.
TEST_F(EventLogTest, AHeldSyncHoldsNoRecordingAndTheRecordsReachTheFileInOrder) {
    sys::ops().fdatasync = heldFdatasync;
    syncsEntered = 0;
    holdSyncs(true);
    {
        EventLog log;
        reopen(log, 100);
        std::string error;
        ASSERT_TRUE(log.startWriter(&error)) << error;
        const uint64_t acted = log.record(miss(10, "acted"));
        ASSERT_TRUE(log.flush(&error)) << error;
        waitForSyncs(1);
        for (int pid = 11; pid <= 14; ++pid) {
            Event e = miss(pid, "after");
            e.actions = "report";
            log.record(e);
            ASSERT_TRUE(log.flush(&error)) << error;
        }
        log.addResult(acted, ActionResult{"signal:TERM", "sent", true, 0});
        EXPECT_TRUE(log.busy());
        EXPECT_TRUE(log.pending()) << "handed over while a job was out";
        EXPECT_FALSE(doneSignalled(log));
        EXPECT_TRUE(log.settle(&error)) << error;
        ASSERT_EQ(log.events().size(), 5u);
        EXPECT_EQ(log.find(acted)->results.size(), 1u);

        holdSyncs(false);
        log.waitForWriter();
        EXPECT_TRUE(doneSignalled(log));
        EXPECT_TRUE(log.settle(&error)) << error;
        EXPECT_FALSE(log.busy());
        ASSERT_TRUE(log.flush(&error)) << error;
        log.waitForWriter();
        EXPECT_TRUE(log.settle(&error)) << error;
        EXPECT_FALSE(log.pending());
        log.stopWriter();
    }
    sys::ops() = sys::libcOps();
    EventLog log;
    reopen(log, 100);
    ASSERT_EQ(log.events().size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(log.events()[i].pid, static_cast<int32_t>(10 + i));
    ASSERT_EQ(log.events()[0].results.size(), 1u);
    EXPECT_EQ(log.events()[0].results[0].outcome, "sent");
}

int failingFdatasync(int) {
    errno = EIO;
    return -1;
}
ssize_t failingPwrite(int, const void *, size_t, off_t) {
    errno = ENOSPC;
    return -1;
}

// A write or sync that fails on the writer is reported when its result is
// taken, with what failed; the events stay in memory, and the history
// writes on once the disk is back.
TEST_F(EventLogTest, AFailedWriteOnTheWriterIsReportedAndLosesNothingFromMemory) {
    const struct {
        const char *what;
        void (*fail)();
        const char *said;
    } cases[] = {
        {"sync", [] { sys::ops().fdatasync = failingFdatasync; }, "cannot sync event file"},
        {"write", [] { sys::ops().pwrite = failingPwrite; }, "No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlinkat(dir.get(), "events", 0);
        EventLog log;
        reopen(log, 100);
        std::string error;
        ASSERT_TRUE(log.startWriter(&error)) << error;
        c.fail();
        const uint64_t seq = log.record(miss(20, "failed"));
        EXPECT_TRUE(log.flush(&error)) << "the failure is the writer's to find: " << error;
        log.waitForWriter();
        EXPECT_FALSE(log.settle(&error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        sys::ops() = sys::libcOps();
        ASSERT_NE(log.find(seq), nullptr);
        EXPECT_EQ(log.find(seq)->desc, "failed");

        log.record(miss(21, "later"));
        ASSERT_TRUE(log.flush(&error)) << error;
        log.waitForWriter();
        EXPECT_TRUE(log.settle(&error)) << error;
        EXPECT_EQ(log.events().size(), 2u);
    }
}

// Written by the thread that records, and by the writer, whose jobs then
// write the file afresh each time the ring comes round.
TEST_F(EventLogTest, TheRingKeepsTheNewestAcrossWrapsAndResizes) {
    std::string error;
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "on the writer" : "at once");
        unlinkat(dir.get(), "events", 0);
        {
            EventLog log;
            reopen(log, 10);
            if (writer) {
                ASSERT_TRUE(log.startWriter(&error)) << error;
            }
            auto flushed = [&] {
                if (!log.flush(&error)) return false;
                log.waitForWriter();
                return log.settle(&error);
            };
            for (int i = 1; i <= 57; ++i) {
                log.record(miss(i, "x"));
                if (i % 5 == 0) {
                    ASSERT_TRUE(flushed()) << error;
                }
            }
            ASSERT_TRUE(flushed()) << error;
            EXPECT_EQ(log.events().size(), 10u);
        }
        EventLog log;
        reopen(log, 10);
        ASSERT_EQ(log.events().size(), 10u);
        EXPECT_EQ(log.events().front().pid, 48);
        EXPECT_EQ(log.events().back().pid, 57);
    }
    // A smaller ring keeps the newest of what the larger held; a larger one all.
    EventLog smaller;
    reopen(smaller, 4);
    ASSERT_EQ(smaller.events().size(), 4u);
    EXPECT_EQ(smaller.events().front().pid, 54);
    struct stat st {};
    fstatat(dir.get(), "events", &st, 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(EventLog::kHeaderSize + 8 * EventLog::kRecordSize));
}

// One user (its subordinate ids charged to it) records far more than the
// history holds: its own oldest go, another user's miss and the host's
// event stay, in memory and across the ring's wraps on disk, and what went
// is counted for that user.
TEST_F(EventLogTest, OneUsersFloodReplacesItsOwnOldestNeverAnothersAndIsCountedForIt) {
    std::string error;
    {
        EventLog log;
        reopen(log, 10);
        Event victim = miss(1, "victim");
        victim.uid = victim.charged = 1001;
        log.record(victim);
        Event reload;
        reload.kind = EventKind::Reload;
        log.record(reload);
        for (int i = 0; i < 300; ++i) {
            Event e = miss(100 + i, "flood");
            e.uid = 200005;
            e.charged = 1002;
            log.record(e);
            if (i % 7 == 0) {
                ASSERT_TRUE(log.flush(&error)) << error;
            }
        }
        ASSERT_TRUE(log.flush(&error)) << error;
        ASSERT_EQ(log.events().size(), 10u);
        EXPECT_EQ(log.events()[0].desc, "victim");
        EXPECT_EQ(log.events()[1].kind, EventKind::Reload);
        EXPECT_EQ(log.events()[2].pid, 392);
        EXPECT_EQ(log.events().back().pid, 399);
        EXPECT_EQ(log.dropped(), (std::map<uint32_t, uint64_t>{{1002, 292}}));
    }
    EventLog again;
    reopen(again, 10);
    ASSERT_EQ(again.events().size(), 10u);
    EXPECT_EQ(again.events()[0].desc, "victim") << "on disk too";
    EXPECT_EQ(again.events()[1].kind, EventKind::Reload);
    EXPECT_EQ(again.events().back().pid, 399);
}

TEST_F(EventLogTest, ATornOrDamagedRecordIsSkippedAndTheOthersKept) {
    std::string error;
    {
        EventLog log;
        reopen(log, 10);
        for (int i = 1; i <= 4; ++i)
            log.record(miss(i, "x"));
        ASSERT_TRUE(log.flush(&error)) << error;
    }
    // Record 2 (slot 2) torn half way; record 3 gets one flipped byte.
    scribble(EventLog::kHeaderSize + 2 * EventLog::kRecordSize + 128, std::string(128, '\0'));
    scribble(EventLog::kHeaderSize + 3 * EventLog::kRecordSize + 40, "X");
    EventLog log;
    reopen(log, 10);
    EXPECT_EQ(log.ignoredAtLoad(), 2u);
    ASSERT_EQ(log.events().size(), 2u);
    EXPECT_EQ(log.events()[0].pid, 1);
    EXPECT_EQ(log.events()[1].pid, 4);
}

TEST_F(EventLogTest, AFileThatIsNoEventFileIsMovedAsideNotLost) {
    UniqueFd fd(openat(dir.get(), "events", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(write(fd.get(), "not events at all, but somebody's data", 38), 38);
    EventLog log;
    std::string error;
    ASSERT_TRUE(log.open(dir.get(), "events", 10, &error));
    EXPECT_NE(error.find("moved to events.bad"), std::string::npos) << error;
    EXPECT_TRUE(log.events().empty());
    struct stat st {};
    EXPECT_EQ(fstatat(dir.get(), "events.bad", &st, 0), 0);
    EXPECT_EQ(st.st_size, 38);
}

TEST(EventText, JsonEscapesWhatAClientWroteAndCarriesTheSnapshotAndResults) {
    Event e;
    e.seq = 9;
    e.kind = EventKind::Miss;
    e.pid = 5;
    e.tid = 6;
    e.desc = "a\"b\\c\n";
    e.snapshot.taken = true;
    e.snapshot.state = 'R';
    e.snapshot.cpuMs = 990;
    e.snapshot.cpuWindowMs = 1000;
    e.results.push_back(ActionResult{"exec:/x", "exit 3", false, 20});
    const std::string json = eventJsonLine(e);
    EXPECT_NE(json.find("\"description\":\"a\\\"b\\\\c\\u000a\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"state\":\"R\""), std::string::npos) << json;
    EXPECT_NE(json.find("{\"action\":\"exec:/x\",\"outcome\":\"exit 3\",\"ok\":false,\"ms\":20}"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.back(), '\n');
    EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line per event";
    const std::string line = eventTableLine(e);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find("cpu 990 ms in 1000 ms"), std::string::npos) << line;
}

TEST(Stacks, TheWatchedThreadIsMarkedByThePthreadBitsGdbShows) {
    const std::string text =
        "Thread 2 (Thread 0x7f3097f656c0 (LWP 1484) \"worker\"):\n"
        "#0  0x00007f309903a545 in clock_nanosleep ()\n"
        "\n"
        "Thread 1 (Thread 0x7f3098f68740 (LWP 1479) \"main\"):\n"
        "#0  main ()\n";
    int threads = 0;
    const std::string marked = markWatchedThread(text, 0x97f656c0u, &threads);
    EXPECT_EQ(threads, 2);
    EXPECT_NE(marked.find("\"worker\"):  <== watched"), std::string::npos) << marked;
    EXPECT_EQ(marked.find("\"main\"):  <=="), std::string::npos) << marked;
}

TEST(Journal, StandardErrorIsTheJournalOnlyWhenJournalStreamNamesIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fds[1], &st), 0);
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    EXPECT_TRUE(isJournalStream(mine.c_str(), fds[1]));
    for (const std::string &other :
         {std::string(""), std::string("garbage"), mine + "x",
          std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)})
        EXPECT_FALSE(isJournalStream(other.c_str(), fds[1])) << other;
    EXPECT_FALSE(isJournalStream(nullptr, fds[1]));
    close(fds[0]);
    close(fds[1]);
    // A plain line's priority from its text: warnings at 4, errors at 3.
    EXPECT_EQ(priorityOfLine("warning: open-file limit is 1024; at most about 768"), 4);
    EXPECT_EQ(priorityOfLine("error: cannot write the metrics file"), 3);
    EXPECT_EQ(priorityOfLine("cannot raise net.unix.max_dgram_qlen"), 4);
    EXPECT_EQ(priorityOfLine("cannot start: /run/wdd is not a directory"), 3);
    EXPECT_EQ(priorityOfLine("ready: serving"), 6);
    EXPECT_STREQ(journalMessageId("miss"), "8c0738f6d77c49f5bed273dcf2310fa0");
    EXPECT_EQ(journalMessageId("nonsense"), nullptr);
}

}  // namespace
}  // namespace riz::wdd
