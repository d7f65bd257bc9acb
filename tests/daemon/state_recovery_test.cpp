// A damaged state file with the real daemon: a bad record costs only its
// own registration, a file that cannot be used is set aside and wdd starts
// anyway, and the loss is shown (log, status, JSON) until an administrator
// acknowledges it, across restarts. Also: the file is compacted as clients
// come and go.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "riz/dll/vorude.h"
#include "riz/wdd/core/proc.h"
#include "riz/wdd/persist/state_file.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

constexpr size_t kHeader = wdd::StateFile::kHeaderSize;
constexpr size_t kRecord = wdd::StateFile::kRecordSize;

std::string statePath(const Wdd &wdd) {
    return wdd.stateDir() + "/registrations";
}

off_t sizeOf(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<std::string> keptFiles(const Wdd &wdd) {
    std::vector<std::string> kept;
    DIR *d = opendir(wdd.stateDir().c_str());
    while (const dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name).rfind("registrations.damaged-", 0) == 0)
            kept.push_back(wdd.stateDir() + "/" + e->d_name);
    if (d) closedir(d);
    return kept;
}

void writeBytes(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// JSON that a real parser accepts.
void expectValidJson(const std::string &json) {
    writeBytes("/tmp/status.json", json);
    const RunResult r =
        runProgram({"/usr/bin/python3", "-c", "import json; json.load(open('/tmp/status.json'))"});
    EXPECT_EQ(r.exitCode, 0) << r.err << json;
}

TEST(StateRecovery, AFlippedByteLosesOnlyTheRegistrationOfItsRecord) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    WatchdogHandle h[10];
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(WatchdogRegister(&h[i], getpid(), i + 1, "ten", 0, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(wdd.stop(), 0);
    ASSERT_EQ(sizeOf(statePath(wdd)), static_cast<off_t>(kHeader + 10 * kRecord));

    // One byte of the second record, tid 2's.
    std::string bytes = readFile(statePath(wdd));
    bytes[kHeader + kRecord + 20] ^= 0x01;
    writeBytes(statePath(wdd), bytes);

    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("9 registrations restored")) << wdd.log();
    EXPECT_NE(wdd.log().find("1 of 10 records failed its check and was skipped (at byte offset "
                             "80); the 9 others were read"),
              std::string::npos)
        << wdd.log();
    EXPECT_EQ(wdd.log().find("never acknowledged"), std::string::npos) << "nothing was torn";
    const std::vector<std::string> kept = keptFiles(wdd);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), bytes) << "the damaged file is kept as it was";
    EXPECT_NE(wdd.log().find("kept as " + kept[0]), std::string::npos) << wdd.log();

    const std::string json = wdd.statusJson();
    expectValidJson(json);
    EXPECT_EQ(jsonNumber(json, "state_records_skipped"), 1);
    EXPECT_EQ(jsonNumber(json, "state_loss_unacknowledged"), 1);
    EXPECT_NE(json.find("\"kept_as\":\"" + kept[0] + "\",\"records_failed\":1"), std::string::npos)
        << json;
    EXPECT_EQ(json.find("\"tid\":2,"), std::string::npos) << json;
    for (int i = 0; i < 10; ++i) {
        if (i == 1) continue;
        EXPECT_NE(json.find("\"tid\":" + std::to_string(i + 1) + ","), std::string::npos) << json;
        EXPECT_EQ(WatchdogUnregister(&h[i], 0), WATCHDOG_SUCCESS);
    }
    cleanupClient(&h[1]);
}

TEST(StateRecovery, AnUnusableFileIsSetAsideAndTheLossShownUntilAcknowledged) {
    Wdd wdd;
    mkdir(wdd.stateDir().c_str(), 0700);  // unless the fixture made it
    std::mt19937 random(11);
    std::string junk(1000, '\0');
    for (char &c : junk)
        c = static_cast<char>(random());
    writeBytes(statePath(wdd), junk);

    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_NE(wdd.log().find("cannot be used: it does not begin with the header"),
              std::string::npos)
        << wdd.log();
    EXPECT_NE(wdd.log().find("Starting with no registrations"), std::string::npos);
    const std::vector<std::string> kept = keptFiles(wdd);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), junk) << "set aside, never deleted";
    WatchdogHandle h;
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 1, "after", 0, 0, 0), WATCHDOG_SUCCESS);

    // Shown in both forms of status, and still after a restart.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
        const RunResult table = wdd.ctl({"status"});
        EXPECT_NE(table.out.find("WARNING: registrations lost at start"), std::string::npos)
            << table.out;
        EXPECT_NE(table.out.find("kept as " + kept[0]), std::string::npos) << table.out;
        const std::string json = wdd.statusJson();
        expectValidJson(json);
        EXPECT_NE(json.find("\"kept_as\":\"" + kept[0] +
                            "\",\"records_failed\":0,"
                            "\"whole_file\":true"),
                  std::string::npos)
            << json;
        EXPECT_EQ(jsonNumber(json, "state_loss_unacknowledged"), 1);
        if (run == 0) {
            ASSERT_EQ(wdd.stop(), 0);
            ASSERT_TRUE(wdd.start()) << wdd.log();
            EXPECT_NE(wdd.log().find("lost at an earlier start, not yet acknowledged"),
                      std::string::npos)
                << wdd.log();
        }
    }
    EXPECT_EQ(jsonNumber(wdd.statusJson(), "registrations"), 1) << "the new one was kept";

    const RunResult ack = wdd.ctl({"state-loss", "ack"});
    EXPECT_EQ(ack.exitCode, 0) << ack.err;
    EXPECT_NE(ack.out.find("acknowledged"), std::string::npos) << ack.out;
    EXPECT_TRUE(wdd.waitForLog("registrations lost at start acknowledged")) << wdd.log();
    for (int run = 0; run < 2; ++run) {
        const RunResult table = wdd.ctl({"status"});
        EXPECT_EQ(table.out.find("WARNING"), std::string::npos) << table.out;
        const std::string json = wdd.statusJson();
        EXPECT_NE(json.find("\"state_loss\":[]"), std::string::npos) << json;
        EXPECT_EQ(jsonNumber(json, "state_loss_unacknowledged"), 0);
        if (run == 0) {
            ASSERT_EQ(wdd.stop(), 0);
            ASSERT_TRUE(wdd.start()) << wdd.log();
        }
    }
    EXPECT_EQ(readFile(kept[0]), junk) << "acknowledging keeps the file";
    EXPECT_NE(wdd.ctl({"state-loss", "ack"}).out.find("no lost registrations"), std::string::npos);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

TEST(StateRecovery, AHugeSparseFileIsSetAsideWithoutBeingRead) {
    Wdd wdd;
    mkdir(wdd.stateDir().c_str(), 0700);  // unless the fixture made it
    writeBytes(statePath(wdd), "");
    ASSERT_EQ(truncate(statePath(wdd).c_str(), off_t{64} << 30), 0);  // costs no space
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_NE(wdd.log().find("cannot be used: it is 68719476736 bytes, more than the"),
              std::string::npos)
        << wdd.log();
    EXPECT_LT(wdd.residentKiB(), 64 * 1024);
    EXPECT_EQ(sizeOf(statePath(wdd)), static_cast<off_t>(kHeader));
    ASSERT_EQ(keptFiles(wdd).size(), 1u);
    EXPECT_EQ(sizeOf(keptFiles(wdd)[0]), off_t{64} << 30);
}

// A smaller --max-clients than the one the file was written under: a sound
// file too large for the new limit, yet within what the default allows, is
// read, not set aside.
TEST(StateRecovery, ASmallerMaxClientsAtRestartKeepsASoundFile) {
    Wdd wdd;
    mkdir(wdd.stateDir().c_str(), 0700);
    {
        const int dirFd = open(wdd.stateDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        wdd::StateFile file;
        std::vector<wdd::StoredClient> live;
        wdd::LoadReport report;
        std::string error;
        ASSERT_TRUE(file.open(dirFd, "registrations", ~uint64_t{0}, &live, &report, &error))
            << error;
        wdd::StoredClient kept;
        kept.pid = getpid();
        kept.tid = 1;
        ASSERT_TRUE(wdd::readStartTime(kept.pid, &kept.startTime));
        std::strcpy(kept.desc, "kept");
        file.recordAdd(kept);
        // Clients that came and went, as many as a larger limit let pile up.
        wdd::StoredClient churn = kept;
        churn.tid = 2;
        for (int i = 0; i < 9000; ++i) {
            file.recordAdd(churn);
            file.recordRemove(churn.pid, churn.tid);
        }
        ASSERT_TRUE(file.flush(&error)) << error;
        close(dirFd);
    }
    ASSERT_GT(sizeOf(statePath(wdd)), static_cast<off_t>(wdd::StateFile::maxBytesFor(10)));
    ASSERT_TRUE(wdd.start({"--max-clients=10"})) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("1 registration restored")) << wdd.log();
    EXPECT_EQ(wdd.log().find("cannot be used"), std::string::npos) << wdd.log();
    EXPECT_TRUE(keptFiles(wdd).empty());
}

TEST(StateRecovery, RegistrationsThatComeAndGoAreCompactedToTheLiveOnes) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    WatchdogHandle kept;
    ASSERT_EQ(WatchdogRegister(&kept, getpid(), 1, "stays", 0, 0, 0), WATCHDOG_SUCCESS);
    // Enough added and removed records to pass twice the live ones plus
    // the slack.
    const int cycles = static_cast<int>(wdd::StateFile::kSlack) / 2 + 100;
    for (int i = 0; i < cycles; ++i) {
        WatchdogHandle h;
        ASSERT_EQ(WatchdogRegister(&h, getpid(), 2, "passing", 0, 0, 0), WATCHDOG_SUCCESS);
        ASSERT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    }
    const off_t written = static_cast<off_t>(kHeader + (1 + 2 * cycles) * kRecord);
    const off_t now = sizeOf(statePath(wdd));
    EXPECT_LT(now, written / 10) << "the file was rewritten with the live registration";
    EXPECT_EQ((now - static_cast<off_t>(kHeader)) % static_cast<off_t>(kRecord), 0);

    ASSERT_EQ(wdd.stop(), 0);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("1 registration restored")) << wdd.log();
    EXPECT_EQ(WatchdogUnregister(&kept, 0), WATCHDOG_SUCCESS);
}

// The daemon that strace runs. strace passes no signal on, and a killed
// strace leaves it running, so it is killed by its own pid whatever way
// the test ends.
struct TracedDaemon {
    explicit TracedDaemon(pid_t tracer) {
        const std::string children = readFile("/proc/" + std::to_string(tracer) + "/task/" +
                                              std::to_string(tracer) + "/children");
        pid = static_cast<pid_t>(std::atoi(children.c_str()));
    }
    ~TracedDaemon() {
        if (pid > 0) kill(pid, SIGKILL);
    }
    pid_t pid = 0;
};

// The daemon under the real strace: for every registration, the last of
// its state-file syncs and its acknowledgements before the acknowledgement
// is a sync.
TEST(StateRecovery, AnAcknowledgementLeavesOnlyAfterItsRecordIsSynced) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
    const std::string trace = "/tmp/wdd.trace";
    // The leak checker of a sanitizer build cannot work under ptrace.
    writeScript("/tmp/traced-wdd",
                "#!/bin/sh\nASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                "exec /usr/bin/strace -f -qq -e trace=fdatasync,sendmmsg -o " +
                    trace + " '" WDD_PATH "' \"$@\"\n");
    WddProcess wdd("/tmp/traced-wdd", WDDCTL_PATH, "/tmp/wdd-state");
    if (!wdd.start()) GTEST_SKIP() << "strace cannot trace here: " << wdd.log();
    TracedDaemon daemon(wdd.pid());
    ASSERT_GT(daemon.pid, 0);
    WatchdogHandle h[5];
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(WatchdogRegister(&h[i], getpid(), 100 + i, "traced", 0, 0, 0), WATCHDOG_SUCCESS);

    // strace writes a call's line in two parts, around the call: the
    // client may hear its acknowledgement before the line is complete.
    auto pathOf = [](int i) {
        return "cl_sock_" + std::to_string(getpid()) + "_" + std::to_string(100 + i);
    };
    std::string text;
    for (const int64_t deadline = monotonicMs() + 5000; monotonicMs() < deadline;) {
        text = readFile(trace);
        const size_t last = text.find(pathOf(4));
        if (last != std::string::npos && text.find('\n', last) != std::string::npos) break;
        usleep(10000);
    }
    std::vector<std::string> calls;
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        calls.push_back(text.substr(at, nl - at));
    }
    for (int i = 0; i < 5; ++i) {
        const std::string path = pathOf(i);
        size_t ack = 0;
        while (ack < calls.size() && calls[ack].find(path) == std::string::npos)
            ++ack;
        ASSERT_LT(ack, calls.size()) << "no acknowledgement to " << path << " in\n" << text;
        ASSERT_GT(ack, 0u) << text;
        EXPECT_NE(calls[ack - 1].find("fdatasync("), std::string::npos)
            << "the acknowledgement to " << path << " left before its record was synced:\n"
            << text;
    }
    for (WatchdogHandle &handle : h)
        EXPECT_EQ(WatchdogUnregister(&handle, 0), WATCHDOG_SUCCESS);

    // strace passes no signal on: the daemon it runs is stopped by its pid.
    ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
    EXPECT_EQ(wdd.stop(), 0);
    daemon.pid = 0;  // gone: its number may be another's by now
}

}  // namespace
}  // namespace riz::test
