// The state file: what one run records, the next run reads back, whatever
// way the first one ended, and whatever happened to the file in between.
#include "riz/wdd/persist/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "riz/common/sys.h"
#include "tests/daemon/temp_dir.h"

namespace riz::wdd {
namespace {

// The offsets and sizes in the cases below follow from a 16-byte header and 64-byte records:
// record 1 starts at 80, and five records end at 336.
constexpr size_t kHeader = StateFile::kHeaderSize;
constexpr size_t kRecord = StateFile::kRecordSize;
// The bound reopen() passes to every open. A file above it is set aside by its size alone.
constexpr uint64_t kMaxBytes = StateFile::maxBytesFor(65536);

class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override { makeDir(); }
    // Kept apart from SetUp() so that a loop over cases can call it again and start each case in
    // an empty directory. mkdtemp writes the name into its argument, hence the local array.
    void makeDir() {
        char tmpl[] = "/tmp/state-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dirPath = tmpl;
        dir.reset(open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
    }
    // The caller owns the StateFile and goes on using it for appends after this returns. EXPECT is
    // used because ASSERT needs a function that returns void. A caller that passes no report does
    // not learn of damage.
    std::vector<StoredClient> reopen(StateFile &file, LoadReport *report = nullptr) {
        std::vector<StoredClient> live;
        LoadReport ignored;
        std::string error;
        EXPECT_TRUE(file.open(dir.get(), "registrations", kMaxBytes, &live,
                              report ? report : &ignored, &error))
            << error;
        return live;
    }
    static StoredClient client(int32_t pid, uint32_t tid, const char *desc = "d") {
        StoredClient c;
        c.pid = pid;
        c.tid = tid;
        c.uid = 1000;
        c.startTime = 123456789;
        c.marginMs = 500;
        c.level = 2;
        std::strncpy(c.desc, desc, sizeof c.desc - 1);
        return c;
    }
    // A file of `count` registrations of pid 1, tids 0 to count-1.
    void writeClients(uint32_t count) {
        // recordAdd only gathers records; flush writes them. The tids go in ascending order, so
        // tid t lands in record t of the file.
        StateFile file;
        reopen(file);
        for (uint32_t t = 0; t < count; ++t)
            file.recordAdd(client(1, t));
        std::string error;
        ASSERT_TRUE(file.flush(&error)) << error;
    }
    // A link is measured itself, not its target. st starts zeroed, so a name that does not exist
    // gives 0, the same as an empty file.
    off_t fileSize(const std::string &name = "registrations") {
        struct stat st {};
        fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        return st.st_size;
    }
    std::vector<std::string> names(const std::string &prefix) {
        std::vector<std::string> found;
        DIR *d = opendir(dirPath.c_str());
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(e->d_name);
        closedir(d);
        // readdir promises no order, so the names are sorted to make them comparable.
        std::sort(found.begin(), found.end());
        return found;
    }
    // Keeps the order in which the records were loaded, so a comparison with a list of tids checks
    // the order as well as the content.
    static std::vector<uint32_t> tids(const std::vector<StoredClient> &live) {
        std::vector<uint32_t> out;
        for (const StoredClient &c : live)
            out.push_back(c.tid);
        return out;
    }
    std::string dirPath;
    UniqueFd dir;
};

TEST_F(StateFileTest, AddsAndRemovesSurviveAReopen) {
    std::string error;
    {
        StateFile file;
        EXPECT_TRUE(reopen(file).empty());
        file.recordAdd(client(1, 1, "one"));
        file.recordAdd(client(2, 2, "two"));
        file.recordAdd(client(3, 3, "three"));
        file.recordRemove(2, 2);
        // The same pid and tid as the first record. The later add replaces the earlier one on
        // load, so five records come down to two live clients, pids 1 and 3.
        file.recordAdd(client(1, 1, "one again"));
        ASSERT_TRUE(file.flush(&error)) << error;
    }
    StateFile file;
    const std::vector<StoredClient> live = reopen(file);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].pid, 1);
    EXPECT_STREQ(live[0].desc, "one again");
    EXPECT_EQ(live[0].startTime, 123456789u);
    EXPECT_EQ(live[0].uid, 1000u);
    EXPECT_EQ(live[0].marginMs, 500);
    EXPECT_EQ(live[0].level, 2);
    EXPECT_EQ(live[1].pid, 3);
}

TEST_F(StateFileTest, RewriteKeepsOnlyTheLiveRegistrations) {
    std::string error;
    StateFile file;
    reopen(file);
    for (uint32_t t = 0; t < 100; ++t)
        file.recordAdd(client(1, t));
    for (uint32_t t = 0; t < 99; ++t)
        file.recordRemove(1, t);
    ASSERT_TRUE(file.flush(&error));
    // The caller supplies the live set. Before this the file holds 199 records, 16 + 199 * 64 =
    // 12752 bytes; afterwards it holds one, 80 bytes.
    ASSERT_TRUE(file.rewrite({client(1, 99)}, &error)) << error;
    EXPECT_EQ(fileSize(), static_cast<off_t>(kHeader + kRecord));
    // The object must have moved over to the new file. An append to the old one would be lost with
    // it, and the reopen would find one registration instead of two.
    file.recordAdd(client(5, 5));
    ASSERT_TRUE(file.flush(&error)) << "appends go on into the new file";
    StateFile again;
    EXPECT_EQ(reopen(again).size(), 2u);
    EXPECT_NE(access((dirPath + "/registrations.tmp").c_str(), F_OK), 0);
}

// What was done to a file of five registrations (tids 0 to 4), and what
// the next open must make of it.
struct Damage {
    const char *what;
    // Gets a read-write descriptor of the intact file. The damage is done in place, before the
    // StateFile under test opens it.
    std::function<void(int fd)> arrange;
    std::vector<uint32_t> live;
    uint64_t failed;
    // Byte offsets from the start of the file at which the failed records begin, in file order.
    std::vector<uint64_t> failedOffsets;
    // Bytes after the last whole record. They are counted here and not in failed, since they never
    // made up a record.
    uint64_t torn;
    bool unusable;
    const char *why;  // part of the reason, when unusable
};

// Returns void because ASSERT needs it. A failed ASSERT leaves this function only, and the case
// that called it goes on.
void flipByte(int fd, off_t at) {
    unsigned char b = 0;
    ASSERT_EQ(pread(fd, &b, 1, at), 1);
    // XOR with a mask that is not zero changes the byte whatever its value was, so the damage is
    // certain.
    b ^= 0x5a;
    ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
}

// k counts from 0, while the case names count from 1: "record 2" is recordAt(1), at byte 80.
// recordAt(5) is the end of a file of five records.
off_t recordAt(int k) {
    return static_cast<off_t>(kHeader + k * kRecord);
}

TEST_F(StateFileTest, DamageSkipsOnlyWhatFailedItsCheckOrSetsTheWholeFileAside) {
    const off_t whole = recordAt(5);
    const Damage cases[] = {
        {"a flipped byte in record 2",
         [](int fd) { flipByte(fd, recordAt(1) + 20); },
         {0, 2, 3, 4},
         1,
         {80},
         0,
         false,
         ""},
        {"a flipped byte in the first and the last record",
         [](int fd) {
             // The very first byte of record 0 and the last byte of record 4, at 272 + 63. The
             // check has to cover a record from end to end for both to be noticed.
             flipByte(fd, recordAt(0));
             flipByte(fd, recordAt(4) + 63);
         },
         {1, 2, 3},
         2,
         {16, 272},
         0,
         false,
         ""},
        {"a flipped byte in record 3 and a torn tail",
         [&](int fd) {
             flipByte(fd, recordAt(2) + 1);
             // Cuts the file to 326 bytes. The last record starts at 272, so 54 bytes of it
             // remain: a torn tail, reported apart from the record that failed its check.
             ASSERT_EQ(ftruncate(fd, whole - 10), 0);
         },
         {0, 1, 3},
         1,
         {144},
         54,
         false,
         ""},
        {"a torn tail",
         [&](int fd) { ASSERT_EQ(ftruncate(fd, whole - 32), 0); },
         {0, 1, 2, 3},
         0,
         {},
         32,
         false,
         ""},
        {"a few bytes beyond the last record",
         [&](int fd) { ASSERT_EQ(pwrite(fd, "0123456789", 10, whole), 10); },
         {0, 1, 2, 3, 4},
         0,
         {},
         10,
         false,
         ""},
        {"a flipped header byte",
         [](int fd) { flipByte(fd, 3); },
         {},
         0,
         {},
         0,
         true,
         "does not begin with the header"},
        {"another version",
         [](int fd) {
             // The version is a four-byte number at offset 12. The 12 bytes before it stay intact,
             // so the reason given is the version and not a missing header.
             const uint32_t v = 2;
             ASSERT_EQ(pwrite(fd, &v, sizeof v, 12), 4);
         },
         {},
         0,
         {},
         0,
         true,
         "version 2, not of version 1"},
        {"random bytes",
         [](int fd) {
             // A fixed seed gives the same junk on every run, so a failure can be repeated.
             std::mt19937 random(7);
             std::string junk(4000, '\0');
             for (char &c : junk)
                 c = static_cast<char>(random());
             ASSERT_EQ(ftruncate(fd, 0), 0);
             ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), 4000);
         },
         {},
         0,
         {},
         0,
         true,
         "does not begin with the header"},
        {"shorter than a header",
         [](int fd) {
             // Without this cut the five bytes would land on top of a 336-byte file, and the case
             // would test a wrong header instead of a short one.
             ASSERT_EQ(ftruncate(fd, 0), 0);
             ASSERT_EQ(pwrite(fd, "WDD-S", 5, 0), 5);
         },
         {},
         0,
         {},
         0,
         true,
         "shorter than the header"},
        {"a sparse file of 64 GiB",
         [](int fd) { ASSERT_EQ(ftruncate(fd, off_t{64} << 30), 0); },
         {},
         0,
         {},
         0,
         true,
         "68719476736 bytes, more than the"},
        {"an empty file", [](int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }, {}, 0, {}, 0, false, ""},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        makeDir();
        writeClients(5);
        {
            UniqueFd fd(openat(dir.get(), "registrations", O_RDWR | O_CLOEXEC));
            c.arrange(fd.get());
        }
        // Size and content are taken before the open, because the open itself cuts or replaces the
        // file.
        const off_t damagedSize = fileSize();
        // The 64 GiB file is left out, as reading it would fill memory. An empty string here means
        // that only its size is compared later.
        const std::string damaged =
            damagedSize < (1 << 20) ? fileText(dir.get(), "registrations") : std::string();
        StateFile file;
        LoadReport report;
        const std::vector<StoredClient> live = reopen(file, &report);
        EXPECT_EQ(tids(live), c.live);
        EXPECT_EQ(report.recordsFailed, c.failed);
        EXPECT_EQ(report.failedOffsets, c.failedOffsets);
        EXPECT_EQ(report.tornBytes, c.torn);
        EXPECT_EQ(report.unusable, c.unusable);
        EXPECT_NE(report.why.find(c.why), std::string::npos) << report.why;

        // Right after the open, before any write: the file holds exactly
        // what was read, the torn tail included.
        EXPECT_EQ(fileSize(), static_cast<off_t>(kHeader + c.live.size() * kRecord));
        const std::vector<std::string> kept = names("registrations.damaged-");
        // A torn tail alone does not count as damage: it is what an interrupted append leaves. It
        // is cut off without keeping a copy, and damaged() stays false.
        if (c.failed > 0 || c.unusable) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(report.keptAs, kept[0]);
            EXPECT_EQ(fileSize(kept[0]), damagedSize) << "the damaged file is kept as it was";
            if (!damaged.empty()) {
                EXPECT_EQ(fileText(dir.get(), kept[0]), damaged);
            }
        } else {
            EXPECT_TRUE(kept.empty());
            EXPECT_FALSE(report.damaged());
        }
        EXPECT_TRUE(names("registrations.tmp").empty());

        // Appends go on after what was kept, and read back cleanly.
        file.recordAdd(client(1, 9));
        std::string error;
        ASSERT_TRUE(file.flush(&error)) << error;
        StateFile again;
        LoadReport clean;
        // Tid 9 is not among the five, so it adds a registration rather than replacing one, and it
        // must come last.
        std::vector<uint32_t> expected = c.live;
        expected.push_back(9);
        EXPECT_EQ(tids(reopen(again, &clean)), expected);
        EXPECT_EQ(clean.recordsFailed + clean.tornBytes, 0u);
        EXPECT_FALSE(clean.damaged());
    }
}

TEST_F(StateFileTest, SomethingOtherThanAFileInItsPlaceIsSetAside) {
    // A directory, a link and a FIFO. A read-only open of a FIFO that has no writer would normally
    // wait, so that case also shows that the open does not hang.
    const std::function<void(const char *)> arrangements[] = {
        [](const char *path) { ASSERT_EQ(mkdir(path, 0700), 0); },
        [](const char *path) { ASSERT_EQ(symlink("/etc/passwd", path), 0); },
        [](const char *path) { ASSERT_EQ(mkfifo(path, 0600), 0); },
    };
    for (const auto &arrange : arrangements) {
        makeDir();
        arrange((dirPath + "/registrations").c_str());
        StateFile file;
        LoadReport report;
        EXPECT_TRUE(reopen(file, &report).empty());
        EXPECT_TRUE(report.unusable);
        EXPECT_EQ(report.why, "it is not a regular file");
        const std::vector<std::string> kept = names("registrations.damaged-");
        ASSERT_EQ(kept.size(), 1u);
        struct stat st {};
        // The link must not be followed: a link still in place would otherwise pass for a regular
        // file through its target.
        ASSERT_EQ(fstatat(dir.get(), "registrations", &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "a fresh state file took its place";
        EXPECT_EQ(st.st_size, static_cast<off_t>(kHeader));
    }
    struct stat target {};
    ASSERT_EQ(stat("/etc/passwd", &target), 0);
    EXPECT_GT(target.st_size, 0) << "the link's target was never touched";
}

TEST_F(StateFileTest, SetAsideFilesNeverReplaceEachOtherAndOnlyTheNewestAreKept) {
    std::vector<std::string> keptNames;
    // Ten losses in quick succession, so names made only from a time in seconds would clash.
    for (int i = 0; i < 10; ++i) {
        const std::string junk = "junk " + std::to_string(i) + " of something else entirely";
        // From the second round on, this overwrites the fresh state file that the round before
        // left behind.
        UniqueFd fd(openat(dir.get(), "registrations", O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ASSERT_EQ(write(fd.get(), junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        fd.reset();
        StateFile file;
        LoadReport report;
        reopen(file, &report);
        ASSERT_TRUE(report.unusable);
        // Each round's junk carries its own number, so a set-aside file that got another round's
        // content would show.
        EXPECT_EQ(fileText(dir.get(), report.keptAs), junk);
        keptNames.push_back(report.keptAs);
    }
    std::vector<std::string> left = names("registrations.damaged-");
    // The last kKeptDamaged names in the order they were made. The constant must not exceed the
    // ten rounds, or the range would start before the vector.
    std::vector<std::string> newest(keptNames.end() - StateFile::kKeptDamaged, keptNames.end());
    std::sort(left.begin(), left.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(left, newest);
}

// Records every pread's length, and the order of the calls that make the
// file durable, with the descriptor each was made on.
struct SeamLog {
    std::vector<std::string> calls;
    std::vector<int> fds;
    size_t largestRead = 0;
    size_t reads = 0;
    int failPwriteAfter = -1;  // bytes written before ENOSPC; -1: never
    int failOn = -1;           // index into calls at which that call fails with EIO
};
// Global because the replacement calls below are plain functions with no argument to carry a log.
// Tests assign a fresh SeamLog to drop earlier calls and set up failures.
SeamLog seamLog;

// Logs the call first, then tells whether it is the one to fail. Indexes count from 0, so with
// failOn at -1 none matches. In a flush, index 1 is the fdatasync; in a rewrite, 1 is the fsync
// and 2 the renameat.
bool note(const char *call, int fd) {
    seamLog.calls.push_back(call);
    seamLog.fds.push_back(fd);
    return static_cast<int>(seamLog.calls.size()) - 1 == seamLog.failOn;
}

// Counted but not put in calls, so that the call lists show only writes, syncs and renames.
ssize_t loggedPread(int fd, void *buf, size_t len, off_t offset) {
    seamLog.largestRead = std::max(seamLog.largestRead, len);
    ++seamLog.reads;
    return sys::libcOps().pread(fd, buf, len, offset);
}
ssize_t loggedPwrite(int fd, const void *buf, size_t len, off_t offset) {
    if (note("pwrite", fd)) return errno = EIO, -1;
    if (seamLog.failPwriteAfter == 0) return errno = ENOSPC, -1;
    // Models a disk that fills up midway: this call is cut short and the next one gets ENOSPC.
    // With a limit of 100 and three records, 192 bytes, one record and 36 bytes of the second are
    // written.
    if (seamLog.failPwriteAfter > 0) {
        len = std::min(len, static_cast<size_t>(seamLog.failPwriteAfter));
        seamLog.failPwriteAfter = 0;
    }
    return sys::libcOps().pwrite(fd, buf, len, offset);
}
int loggedFsync(int fd) {
    return note("fsync", fd) ? (errno = EIO, -1) : sys::libcOps().fsync(fd);
}
int loggedFdatasync(int fd) {
    return note("fdatasync", fd) ? (errno = EIO, -1) : sys::libcOps().fdatasync(fd);
}
int loggedRenameat(int oldDir, const char *oldPath, int newDir, const char *newPath) {
    return note("renameat", oldDir) ? (errno = EIO, -1)
                                    : sys::libcOps().renameat(oldDir, oldPath, newDir, newPath);
}

class StateFileSeamTest : public StateFileTest {
protected:
    // The directory is made first, then the table of system calls is pointed at the logging
    // versions.
    void SetUp() override {
        StateFileTest::SetUp();
        seamLog = SeamLog();
        sys::Ops &ops = sys::ops();
        ops.pread = loggedPread;
        ops.pwrite = loggedPwrite;
        ops.fsync = loggedFsync;
        ops.fdatasync = loggedFdatasync;
        ops.renameat = loggedRenameat;
    }
    // The table is shared by the whole process, so replacements left in it would reach the tests
    // that run next.
    void TearDown() override { sys::ops() = sys::libcOps(); }
};

TEST_F(StateFileSeamTest, AFlushIsWrittenThenSyncedBeforeItReturns) {
    StateFile file;
    reopen(file);
    // Drops whatever calls the open made, so that the list below holds those of the flush alone.
    seamLog = SeamLog();
    file.recordAdd(client(1, 1));
    file.recordAdd(client(1, 2));
    std::string error;
    ASSERT_TRUE(file.flush(&error)) << error;
    // Two records, one write: a flush sends everything gathered since the last one together and
    // pays for a single sync.
    EXPECT_EQ(seamLog.calls, (std::vector<std::string>{"pwrite", "fdatasync"}));
    EXPECT_EQ(seamLog.fds[0], seamLog.fds[1]) << "the file written is the file synced";
}

TEST_F(StateFileSeamTest, ARewriteSyncsTheNewFileBeforeItsRenameAndTheDirectoryAfter) {
    StateFile file;
    reopen(file);
    seamLog = SeamLog();
    std::string error;
    ASSERT_TRUE(file.rewrite({client(1, 1)}, &error)) << error;
    // The order is what survives a power cut. A rename before the first fsync could leave the name
    // on a file whose data never arrived; without the last one the rename itself could be lost.
    EXPECT_EQ(seamLog.calls, (std::vector<std::string>{"pwrite", "fsync", "renameat", "fsync"}));
    EXPECT_EQ(seamLog.fds[1], seamLog.fds[0]) << "the new file is synced before its rename";
    EXPECT_EQ(seamLog.fds[2], dir.get());
    EXPECT_EQ(seamLog.fds[3], dir.get()) << "then the directory that holds the rename";
}

TEST_F(StateFileSeamTest, AFailedFlushLeavesNoPartOfARecordAndLaterAppendsRead) {
    const struct {
        const char *what;
        int failPwriteAfter;
        int failOn;
        const char *error;
    } cases[] = {
        {"a full disk", 0, -1, "No space left on device"},
        {"a short write, then a full disk", 100, -1, "No space left on device"},
        {"a failed sync", -1, 1, "cannot sync"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        makeDir();
        StateFile file;
        reopen(file);
        std::string error;
        file.recordAdd(client(1, 0));
        ASSERT_TRUE(file.flush(&error)) << error;

        // Set only now, so that the flush of tid 0 above succeeds and leaves one good record to
        // fall back to.
        seamLog = SeamLog();
        seamLog.failPwriteAfter = c.failPwriteAfter;
        seamLog.failOn = c.failOn;
        for (uint32_t t = 1; t <= 3; ++t)
            file.recordAdd(client(1, t));
        EXPECT_FALSE(file.flush(&error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Back to 80 bytes in all three cases, even after the failed sync, where all the bytes had
        // been written.
        EXPECT_EQ(fileSize(), static_cast<off_t>(kHeader + kRecord)) << "cut back";
        // The three records of the failed flush are not tried again, so only a rewrite from the
        // live registrations can bring them back.
        EXPECT_TRUE(file.wantsRewrite(1)) << "the file is behind the registry";

        seamLog = SeamLog();
        file.recordAdd(client(1, 7));
        ASSERT_TRUE(file.flush(&error)) << error;
        StateFile again;
        LoadReport report;
        // Tids 1 to 3 are absent, and tid 7 follows tid 0 directly with no fragment between them.
        EXPECT_EQ(tids(reopen(again, &report)), (std::vector<uint32_t>{0, 7}));
        EXPECT_EQ(report.recordsFailed + report.tornBytes, 0u);
    }
}

TEST_F(StateFileSeamTest, AFailedRewriteLeavesTheOldFileInUse) {
    const struct {
        const char *what;
        int failPwriteAfter;
        int failOn;
    } cases[] = {
        {"a full disk", 0, -1},
        {"a failed sync of the new file", -1, 1},
        {"a failed rename", -1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        makeDir();
        writeClients(3);
        StateFile file;
        reopen(file);
        const std::string before = fileText(dir.get(), "registrations");
        seamLog = SeamLog();
        seamLog.failPwriteAfter = c.failPwriteAfter;
        seamLog.failOn = c.failOn;
        std::string error;
        // The new content would hold tid 0 only, so a rewrite that took effect in spite of its
        // error would show in the file.
        EXPECT_FALSE(file.rewrite({client(1, 0)}, &error));
        EXPECT_EQ(fileText(dir.get(), "registrations"), before);
        EXPECT_TRUE(names("registrations.tmp").empty());

        seamLog = SeamLog();
        // Shows that the object still appends to the old file: tids 0 to 2 are there with 8 behind
        // them.
        file.recordAdd(client(1, 8));
        ASSERT_TRUE(file.flush(&error)) << error;
        StateFile again;
        EXPECT_EQ(tids(reopen(again)), (std::vector<uint32_t>{0, 1, 2, 8}));
    }
}

TEST_F(StateFileSeamTest, AFileIsReadInBoundedPiecesAndAnOversizedOneNotAtAll) {
    writeClients(3000);
    seamLog = SeamLog();
    StateFile file;
    EXPECT_EQ(reopen(file).size(), 3000u);
    EXPECT_LE(seamLog.largestRead, StateFile::kRecordsPerRead * kRecord);
    // The file is 16 + 3000 * 64 = 192016 bytes. Reading it in one piece would break the bound
    // above and take too few calls.
    EXPECT_GE(seamLog.reads, 3u);

    std::string error;
    std::vector<StoredClient> live;
    LoadReport report;
    seamLog = SeamLog();
    StateFile small;
    // The bound is 64000 bytes, a third of the file. The open still returns true: an unusable file
    // is reported through the report, not as an error.
    ASSERT_TRUE(small.open(dir.get(), "registrations", 1000 * kRecord, &live, &report, &error))
        << error;
    EXPECT_TRUE(report.unusable) << "3000 records are more than the bound";
    EXPECT_EQ(seamLog.reads, 0u) << "an oversized file is never read";
}

}  // namespace
}  // namespace riz::wdd
