// Every file the daemon replaces whole (the event ring when it is resized,
// the stored pause, the metrics file) is replaced by one routine through
// the system-call seam: a failure at any step leaves the old file as it
// was and no temporary file behind, and a durable file is synced before
// its rename and its directory after it.
#include "riz/wdd/core/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "riz/common/sys.h"
#include "riz/wdd/persist/events.h"
#include "riz/wdd/watch/pause.h"
#include "tests/daemon/temp_dir.h"

namespace riz::wdd {
namespace {

// Which call of the seam fails: the n-th (from 0) of the given name.
struct Fault {
    std::string call;
    int nth = 0;
    int seen = 0;
    std::vector<std::string> calls;
} fault;

bool failsNow(const char *call) {
    fault.calls.push_back(call);
    return fault.call == call && fault.seen++ == fault.nth;
}
ssize_t faultyPwrite(int fd, const void *buf, size_t len, off_t offset) {
    return failsNow("pwrite") ? (errno = ENOSPC, -1) : sys::libcOps().pwrite(fd, buf, len, offset);
}
int faultyFsync(int fd) {
    return failsNow("fsync") ? (errno = EIO, -1) : sys::libcOps().fsync(fd);
}
int faultyRenameat(int oldDir, const char *oldPath, int newDir, const char *newPath) {
    return failsNow("renameat") ? (errno = EIO, -1)
                                : sys::libcOps().renameat(oldDir, oldPath, newDir, newPath);
}

class ReplacementTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fault = Fault();
        sys::Ops &ops = sys::ops();
        ops.pwrite = faultyPwrite;
        ops.fsync = faultyFsync;
        ops.renameat = faultyRenameat;
    }
    void TearDown() override { sys::ops() = sys::libcOps(); }

    // Each way a replacement can fail, applied to one kind of file: `make`
    // writes its first version, `replace` tries another (false on failure).
    void eachFailureKeepsTheOldFile(const char *name, const std::function<void()> &make,
                                    const std::function<bool(std::string *)> &replace,
                                    std::vector<std::string> faults) {
        make();
        const std::string before = fileText(dir.get(), name);
        ASSERT_TRUE(fileExists(dir.get(), name));
        for (const std::string &call : faults) {
            SCOPED_TRACE(std::string(name) + ", failing " + call);
            fault = Fault();
            fault.call = call;
            std::string error;
            EXPECT_FALSE(replace(&error));
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(fileText(dir.get(), name), before);
            EXPECT_EQ(temporariesOf(name), "") << "no temporary is left";
        }
        fault = Fault();
        std::string error;
        EXPECT_TRUE(replace(&error)) << error;
        EXPECT_NE(fileText(dir.get(), name), before) << "replaced once nothing fails";
    }

    // The names in the directory that start with `name`.tmp.
    std::string temporariesOf(const char *name) const {
        std::string found;
        DIR *d = opendir(path.c_str());
        while (const dirent *e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(std::string(name) + ".tmp", 0) == 0)
                found += std::string(e->d_name) + " ";
        if (d) closedir(d);
        return found;
    }
};

TEST_F(ReplacementTest, ADurableReplacementSyncsTheFileBeforeItsRenameAndTheDirectoryAfter) {
    std::string error;
    ASSERT_TRUE(replaceFile(dir.get(), "f", "abc", 3, &error)) << error;
    EXPECT_EQ(fault.calls, (std::vector<std::string>{"pwrite", "fsync", "renameat", "fsync"}));
    EXPECT_EQ(fileText(dir.get(), "f"), "abc");

    fault = Fault();
    ASSERT_TRUE(replaceFileAt(path + "/view.prom", "x 1\n", Replacement{0644, false, ""}, &error))
        << error;
    EXPECT_EQ(fault.calls, (std::vector<std::string>{"pwrite", "renameat"})) << "a view: no syncs";
    struct stat st {};
    ASSERT_EQ(fstatat(dir.get(), "view.prom", &st, 0), 0);
    EXPECT_EQ(
        st.st_mode & 0077, 0044 &
                               ~[] {
                                   const mode_t mask = umask(0);
                                   umask(mask);
                                   return mask;
                               }())
        << "readable by others as asked, within the umask";
}

// A crash right after `wddctl pause` keeps the pause: the file is on disk
// before it takes the name, and the name before the command is answered.
TEST_F(ReplacementTest, AStoredPauseIsSyncedBeforeItsRenameAndItsDirectoryAfter) {
    std::string error;
    ASSERT_TRUE(storePause(dir.get(), startPause(60, "upgrade", 0, 0, 1000), &error)) << error;
    EXPECT_EQ(fault.calls, (std::vector<std::string>{"pwrite", "fsync", "renameat", "fsync"}));
}

TEST_F(ReplacementTest, TheEventRingThePauseAndTheMetricsFileSurviveAFailedReplacement) {
    EventLog log;
    eachFailureKeepsTheOldFile(
        "events",
        [&] {
            std::string error;
            ASSERT_TRUE(log.open(dir.get(), "events", 16, &error)) << error;
            Event e;
            e.kind = EventKind::Start;
            log.record(e);
            ASSERT_TRUE(log.flush(&error)) << error;
        },
        // A new size for the ring is a rewrite of the whole file.
        [&, slots = 16u](std::string *error) mutable {
            EventLog again;
            return again.open(dir.get(), "events", slots += 16, error);
        },
        {"pwrite", "fsync", "renameat"});

    long seconds = 60;
    eachFailureKeepsTheOldFile(
        kPauseName,
        [&] {
            std::string error;
            ASSERT_TRUE(storePause(dir.get(), startPause(seconds, "first", 0, 0, 1000), &error))
                << error;
        },
        [&](std::string *error) {
            return storePause(dir.get(), startPause(++seconds, "next", 0, 0, 1000), error);
        },
        {"pwrite", "fsync", "renameat"});

    int version = 0;
    auto metrics = [&](std::string *error) {
        return replaceFileAt(path + "/wdd.prom", "wdd_up " + std::to_string(version++) + "\n",
                             Replacement{0644, false, ""}, error);
    };
    eachFailureKeepsTheOldFile("wdd.prom",
                               [&] {
                                   std::string error;
                                   ASSERT_TRUE(metrics(&error)) << error;
                               },
                               metrics, {"pwrite", "renameat"});
}

TEST_F(ReplacementTest, AMessageNamesThePathAsTheCallerGaveIt) {
    fault.call = "renameat";
    std::string error;
    EXPECT_FALSE(replaceFileAt(path + "/m.prom", "x", Replacement{0644, false, ""}, &error));
    const std::string start = "cannot rename " + path + "/m.prom.tmp.";
    const std::string end = " to " + path + "/m.prom: Input/output error";
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
    EXPECT_EQ(error.size(), start.size() + 16 + end.size()) << error;
    EXPECT_EQ(error.substr(error.size() - end.size()), end) << error;
}

// In a directory others may write to, whatever they put at names they can
// foresee (the old <name>.tmp, as a file, a directory or a link) keeps no
// replacement from happening, and none of it is followed or written.
TEST_F(ReplacementTest, NamesOthersCanForeseeNeitherStopNorRedirectAReplacement) {
    ASSERT_EQ(chmod(path.c_str(), 01777), 0);
    ASSERT_EQ(mkdirat(dir.get(), "a.prom.tmp", 0755), 0);
    ASSERT_EQ(symlinkat("/tmp/target-of-link", dir.get(), "b.prom.tmp"), 0);
    for (const char *name : {"a.prom", "b.prom"}) {
        std::string error;
        ASSERT_TRUE(replaceFileAt(path + "/" + name, "x 1\n", Replacement{0644, false, ""}, &error))
            << name << ": " << error;
        EXPECT_EQ(fileText(dir.get(), name), "x 1\n");
    }
    struct stat st {};
    EXPECT_EQ(lstat("/tmp/target-of-link", &st), -1) << "the link was not followed";
    EXPECT_EQ(temporariesOf("a.prom"), "a.prom.tmp ") << "nothing else left behind";
}

}  // namespace
}  // namespace riz::wdd
