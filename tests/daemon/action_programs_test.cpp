// exec: programs cannot be starved or hung for good: a time limit for each,
// users taking turns for the slots, repeated misses of one client merged
// while its program waits; at most 16 at once; a failing one counted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"
#include "tests/support/test_util.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

// An action program that, for clients whose description starts with
// "hog", records its pid in /tmp/hogs and sleeps for a minute; for the
// others it appends the description to /tmp/runs.
constexpr char kProgram[] =
    "#!/bin/sh\n"
    "case \"$WDD_DESC\" in\n"
    "hog*) echo $$ >> /tmp/hogs; exec sleep 60 ;;\n"
    "*) echo \"$WDD_DESC\" >> /tmp/runs ;;\n"
    "esac\n";

// Ends the slow programs that are still running.
void endHogs() {
    std::ifstream in("/tmp/hogs");
    pid_t pid;
    while (in >> pid)
        kill(pid, SIGKILL);
}

int linesOf(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        ++n;
    return n;
}

template <typename Done>
bool waitUntil(Done done, int timeoutMs) {
    for (int waited = 0; !done(); waited += 20) {
        if (waited > timeoutMs) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// A child process of `uid` that registers `count` level-0 clients of its
// own (tids 1..count) with a margin of 100 ms and never pings them. Each
// registration's socket is released once acknowledged; the registration
// stays while the process lives. Its pid once all were accepted, or -1.
pid_t startStalledClients(uid_t uid, int count, const char *desc) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(100);
        for (int tid = 1; tid <= count; ++tid) {
            RawClient client(expectedClientPath(getpid(), tid));
            if (!client.send(registerDatagram(getpid(), tid, desc, 100, 0))) _exit(101);
            const auto reply = client.receive(5000);
            const auto ack = reply ? parseAck(*reply) : std::nullopt;
            if (!ack || ack->status != 0) _exit(102);
        }
        if (write(ready[1], "y", 1) != 1) _exit(103);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 'n';
    const bool ok = child > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!ok && child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return ok ? child : -1;
}

// Entries of a directory, "." and ".." not counted; 0 when it is missing.
int countEntries(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return 0;
    int n = 0;
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

void endProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(ActionPrograms, OneUsersFloodOfSlowProgramsDoesNotHoldUpAnotherUsersAction) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second and third user";
    writeScript("/tmp/action.sh", kProgram);
    Wdd wdd;
    // So many misses at once would be a stall of the host (their actions
    // held) but for --stall-share=0.
    ASSERT_TRUE(
        wdd.start({"--quiet", "--on-miss-level0=exec:/tmp/action.sh",
                   "--host-actions-allow=65534,65533", "--action-timeout=120", "--stall-share=0"}))
        << wdd.log();
    const pid_t hog = startStalledClients(65534, 2000, "hog");
    ASSERT_GT(hog, 0) << wdd.log();
    // 2000 misses of one user: far more than the slots and the queue hold.
    EXPECT_TRUE(waitUntil([&] { return wdd.counter("misses") >= 2000; }, 30000)) << wdd.log();

    const pid_t other = startStalledClients(65533, 1, "other");
    EXPECT_GT(other, 0) << wdd.log();
    const bool ran = waitForFile("/tmp/runs", 5000);
    endHogs();
    EXPECT_TRUE(ran) << "another user's program did not run while the hog's slept\n"
                     << wdd.statusJson();
    EXPECT_GT(wdd.counter("programs_dropped"), 0);
    endProcess(hog);
    endProcess(other);
}

TEST(ActionPrograms, RepeatedMissesOfAClientWhoseProgramStillWaitsAreMerged) {
    writeScript("/tmp/action.sh", kProgram);
    Wdd wdd;
    // Eight clients missing together are no stall here (--stall-share=0).
    ASSERT_TRUE(wdd.start({"--on-miss-level0=exec:/tmp/action.sh", "--stall-share=0"}))
        << wdd.log();
    // Slow programs of the same user take its share of the slots.
    const pid_t hogs = startStalledClients(0, 8, "hog");
    ASSERT_GT(hogs, 0) << wdd.log();
    ASSERT_TRUE(waitUntil([] { return linesOf("/tmp/hogs") == 8; }, 5000)) << wdd.log();

    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 100, "again", 100, 0, 0), WATCHDOG_SUCCESS);
    for (int round = 1; round <= 4; ++round) {
        ASSERT_TRUE(waitUntil([&] { return wdd.counter("misses") >= 8 + round; }, 3000))
            << wdd.log();
        if (round < 4) {
            ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);  // recovers, to miss again
        }
    }
    EXPECT_EQ(wdd.counter("programs_merged"), 3) << wdd.log();

    endHogs();
    EXPECT_TRUE(waitForFile("/tmp/runs", 3000)) << wdd.log();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(linesOf("/tmp/runs"), 1) << "one program for the merged misses";
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    endProcess(hogs);
}

// However many misses of however many users come at once, at most 16
// programs run side by side; one that exits with a status other than 0 is
// counted as failed. Three users, so that their shares together exceed 16.
TEST(ActionPrograms, AtMostSixteenRunAtOnceAndThoseExitingNonZeroCountAsFailed) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second and third user";
    mkdir("/tmp/running", 01777);
    ASSERT_EQ(chmod("/tmp/running", 01777), 0);
    writeScript("/tmp/slow.sh",
                "#!/bin/sh\n"
                "touch /tmp/running/$$\n"
                "sleep 1\n"
                "rm /tmp/running/$$\n"
                "[ $((WDD_TID % 2)) -eq 1 ] && exit 3\n"
                "exit 0\n");
    Wdd wdd;
    // All of them miss together: no stall here (--stall-share=0).
    ASSERT_TRUE(wdd.start({"--quiet", "--on-miss-level0=exec:/tmp/slow.sh",
                           "--host-actions-allow=65534,65533", "--stall-share=0"}))
        << wdd.log();
    constexpr int kEach = 12;
    const pid_t users[] = {startStalledClients(0, kEach, "root"),
                           startStalledClients(65534, kEach, "nobody"),
                           startStalledClients(65533, kEach, "another")};
    for (pid_t pid : users)
        ASSERT_GT(pid, 0) << wdd.log();
    constexpr int kAll = 3 * kEach;
    int most = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            most = std::max(most, countEntries("/tmp/running"));
            return wdd.counter("actions_run") >= kAll && countEntries("/tmp/running") == 0;
        },
        20000))
        << wdd.log();
    EXPECT_LE(most, 16);
    EXPECT_GT(most, 8) << "the programs of more than one user ran side by side";
    EXPECT_TRUE(waitUntil([&] { return wdd.counter("action_failures") >= kAll / 2; }, 3000));
    EXPECT_EQ(wdd.counter("action_failures"), kAll / 2) << "the odd thread ids exit with 3";
    for (pid_t pid : users)
        endProcess(pid);
}

struct TimeoutCase {
    const char *name;
    const char *program;
    int endedBy;
};

void PrintTo(const TimeoutCase &c, std::ostream *os) {
    *os << c.name;
}

class ActionTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ActionTimeout, EndsAProgramStillRunningAtItsLimit) {
    const TimeoutCase &c = GetParam();
    writeScript("/tmp/hang.sh", c.program);
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level0=exec:/tmp/hang.sh", "--action-timeout=1"}))
        << wdd.log();
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 1, "hangs", 100, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_TRUE(wdd.waitForLog("killed by signal " + std::to_string(c.endedBy), 10000))
        << wdd.log();
    EXPECT_EQ(wdd.counter("programs_timed_out"), 1);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

const TimeoutCase kTimeoutCases[] = {
    {"OneThatObeysSigterm", "#!/bin/sh\nexec sleep 60\n", SIGTERM},
    // Its children ignore SIGTERM too; SIGKILL reaches the whole group.
    {"OneThatIgnoresSigterm", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n", SIGKILL},
};

INSTANTIATE_TEST_SUITE_P(Programs, ActionTimeout, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A program reads nothing of what the daemon was given on its standard
// input (here a pipe that never ends, which it would wait on for good).
TEST(ActionPrograms, AProgramsStandardInputIsDevNullNeverTheDaemons) {
    writeScript("/tmp/stdin.sh",
                "#!/bin/sh\nreadlink /proc/self/fd/0 > /tmp/stdin.tmp\n"
                "mv /tmp/stdin.tmp /tmp/stdin.out\n");
    int never[2];
    ASSERT_EQ(pipe(never), 0);
    const int ownStdin = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(never[0], STDIN_FILENO), STDIN_FILENO);
    Wdd wdd;
    const bool started = wdd.start({"--on-miss-level0=exec:/tmp/stdin.sh"});
    dup2(ownStdin, STDIN_FILENO);
    close(ownStdin);
    close(never[0]);
    ASSERT_TRUE(started) << wdd.log();
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 1, "reads", 100, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(waitForFile("/tmp/stdin.out", 5000)) << wdd.log();
    EXPECT_EQ(readFile("/tmp/stdin.out"), "/dev/null\n");
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    close(never[1]);
}

// The daemon runs ahead of what it watches (the unit gives it a negative
// nice value and an OOM score that spares it); a program it starts gets
// the ordinary ones, so that a runaway action neither starves the host nor
// escapes the OOM killer.
TEST(ActionPrograms, AProgramRunsWithTheOrdinaryPriorityAndOomScoreNotTheDaemons) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to raise the daemon's priority";
    writeScript("/tmp/priority.sh",
                "#!/bin/sh\n{ cut -d' ' -f19 /proc/self/stat; cat /proc/self/oom_score_adj; } "
                "> /tmp/priority.tmp\nmv /tmp/priority.tmp /tmp/priority.out\n");
    auto setOomScoreAdj = [](const char *value) {
        const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, value, strlen(value)) > 0;
        if (fd >= 0) close(fd);
        return ok;
    };
    // The daemon inherits both from this process, as from the unit.
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, -10), 0);
    // Lowering it needs CAP_SYS_RESOURCE, which some sandboxes withhold:
    // then only the nice value is checked.
    const bool oomLowered = setOomScoreAdj("-1000");
    Wdd wdd;
    const bool started = wdd.start({"--on-miss-level0=exec:/tmp/priority.sh"});
    setpriority(PRIO_PROCESS, 0, 0);
    setOomScoreAdj("0");
    ASSERT_TRUE(started) << wdd.log();
    ASSERT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(wdd.pid())), -10);
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 1, "priority", 100, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(waitForFile("/tmp/priority.out", 30000)) << wdd.log();
    const std::string seen = readFile("/tmp/priority.out");
    EXPECT_EQ(seen.substr(0, seen.find('\n')), "0") << "its nice value";
    if (oomLowered) {
        EXPECT_EQ(seen.substr(seen.find('\n') + 1), "0\n") << "its OOM score adjustment";
    }
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

}  // namespace
}  // namespace riz::test
