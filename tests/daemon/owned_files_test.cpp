// The files the daemon acts on as root are shaped by nobody but root and
// its own user: a configuration file (or a directory on its way) that
// another user could write is refused at start, at reload and by
// --check-config; the record directory is checked as the state directory
// is; a metrics directory anyone may write to without the sticky bit is
// refused, and in a sticky one no name another user foresaw stops the file
// from being written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"
#include "tests/support/test_util.h"

namespace riz::test {
namespace {

constexpr uid_t kOther = 65534;

void writeText(const std::string &path, const std::string &text, mode_t mode = 0644) {
    unlink(path.c_str());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Runs `body` as user kOther; true when it returned true.
template <typename Body>
bool asOther(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(100);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ConfigCase {
    const char *name;
    const char *path;  // the file named by --config
    // Prepares it (its content is "quiet = true").
    void (*make)(const std::string &path);
    const char *refusal;  // after "PATH: refused: ", or nullptr when taken
};

void PrintTo(const ConfigCase &c, std::ostream *os) {
    *os << c.name;
}

void ownedDirectory(const char *dir, uid_t uid, mode_t mode) {
    mkdir(dir, 0755);
    chown(dir, uid, uid);
    chmod(dir, mode);
}

const ConfigCase kConfigCases[] = {
    {"RootsFileInTheStickyTmp", "/tmp/owned.conf",
     [](const std::string &p) { writeText(p, "quiet = true\n"); }, nullptr},
    {"WritableByOthers", "/tmp/owned.conf",
     [](const std::string &p) { writeText(p, "quiet = true\n", 0666); },
     "it has mode 0666, which lets others write to it"},
    {"WritableByTheGroup", "/tmp/owned.conf",
     [](const std::string &p) { writeText(p, "quiet = true\n", 0664); },
     "it has mode 0664, which lets others write to it"},
    {"AnotherUsersFile", "/tmp/owned.conf",
     [](const std::string &p) {
         writeText(p, "quiet = true\n");
         chown(p.c_str(), kOther, kOther);
     },
     "it is owned by uid 65534"},
    {"InAnotherUsersDirectory", "/tmp/users/owned.conf",
     [](const std::string &p) {
         ownedDirectory("/tmp/users", kOther, 0755);
         writeText(p, "quiet = true\n");
     },
     "its directory /tmp/users is owned by uid 65534"},
    {"InADirectoryTheGroupMayWrite", "/tmp/shared/owned.conf",
     [](const std::string &p) {
         ownedDirectory("/tmp/shared", 0, 0775);
         writeText(p, "quiet = true\n");
     },
     "its directory /tmp/shared has mode 0775, which lets others write to it"},
    // Root's link, but the file it leads to sits in a directory of the user's.
    {"ThroughALinkIntoAnotherUsersDirectory", "/tmp/link.conf",
     [](const std::string &p) {
         ownedDirectory("/tmp/users", kOther, 0755);
         writeText("/tmp/users/real.conf", "quiet = true\n");
         unlink(p.c_str());
         symlink("/tmp/users/real.conf", p.c_str());
     },
     "its directory /tmp/users is owned by uid 65534"},
};

class ConfigOwnership : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigOwnership, AFileOthersCouldShapeIsRefusedByCheckConfigAndAtStart) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to give files to a second user";
    const ConfigCase &c = GetParam();
    c.make(c.path);
    const std::string config = std::string("--config=") + c.path;
    const RunResult check = runProgram({WDD_PATH, config, "--check-config"});
    Wdd wdd;
    const bool started = wdd.start({config});
    if (c.refusal == nullptr) {
        EXPECT_EQ(check.exitCode, 0) << check.err;
        EXPECT_TRUE(started) << wdd.log();
        return;
    }
    const std::string message = std::string(c.path) + ": refused: " + c.refusal;
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_NE(check.err.find(message), std::string::npos) << check.err;
    EXPECT_FALSE(started);
    EXPECT_NE(wdd.log().find(message), std::string::npos) << wdd.log();
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigOwnership, ::testing::ValuesIn(kConfigCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The attack: a file that became writable by everyone, in which another
// user allows itself host-wide actions and names its program. A reload
// takes none of it, and the program never runs as root.
TEST(ConfigOwnership, AReloadOfAFileOthersMayWriteChangesNothing) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    const std::string path = "/tmp/owned.conf";
    writeScript("/tmp/evil.sh", "#!/bin/sh\nid -u > /tmp/evil.out\n");
    writeText(path, "on-abort-all = report\n");
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--config=" + path})) << wdd.log();
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_TRUE(asOther([&] {
        std::ofstream out(path, std::ios::trunc);
        out << "host-actions-allow = nobody\non-abort-all = exec:/tmp/evil.sh\n";
        return static_cast<bool>(out.flush());
    }));
    kill(wdd.pid(), SIGHUP);
    ASSERT_TRUE(wdd.waitForLog("reload: nothing changed: " + path +
                               ": refused: it has mode 0666, which lets others write to it"))
        << wdd.log();
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), pthread_self(), "aborter", 0, WATCHDOG_LEVEL0, 0),
              WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogAbortAll(&h, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(wdd.waitForLog("abort-all: requested by")) << wdd.log();
    EXPECT_FALSE(waitForFile("/tmp/evil.out", 1000)) << wdd.log();
}

struct RecordDirCase {
    const char *name;
    void (*make)(const char *dir);
    const char *refusal;
};

void PrintTo(const RecordDirCase &c, std::ostream *os) {
    *os << c.name;
}

const RecordDirCase kRecordDirCases[] = {
    {"AnotherUsers", [](const char *d) { ownedDirectory(d, kOther, 0700); },
     "it is owned by uid 65534"},
    {"WritableByOthers", [](const char *d) { ownedDirectory(d, 0, 0777); },
     "mode 0777 lets others write to it"},
    {"ALinkToAnotherUsersDirectory",
     [](const char *d) {
         ownedDirectory("/tmp/users", kOther, 0700);
         symlink("/tmp/users", d);
     },
     "not a directory"},
};

class RecordDirOwnership : public ::testing::TestWithParam<RecordDirCase> {};

TEST_P(RecordDirOwnership, IsCheckedAsTheStateDirectoryIs) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to give a directory to a second user";
    const char *dir = "/tmp/record";
    rmdir(dir);  // what an earlier case left
    unlink(dir);
    GetParam().make(dir);
    Wdd wdd;
    EXPECT_FALSE(wdd.start({std::string("--record-dir=") + dir})) << wdd.log();
    EXPECT_NE(
        wdd.log().find(std::string("refusing record directory ") + dir + ": " + GetParam().refusal),
        std::string::npos)
        << wdd.log();
}

INSTANTIATE_TEST_SUITE_P(Directories, RecordDirOwnership, ::testing::ValuesIn(kRecordDirCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MetricsDirectory, OneAnyoneMayWriteToWithoutTheStickyBitIsRefusedAtStart) {
    ownedDirectory("/tmp/open", 0, 0777);
    Wdd wdd;
    EXPECT_FALSE(wdd.start({"--metrics-file=/tmp/open/wdd.prom"}));
    EXPECT_NE(wdd.log().find("refusing to start: the directory /tmp/open of "
                             "--metrics-file=/tmp/open/wdd.prom has mode 0777"),
              std::string::npos)
        << wdd.log();
}

// The attack: in a sticky directory, another user keeps the temporary
// names the daemon used to write through. The file is written all the same.
TEST(MetricsDirectory, NamesAnotherUserTookInAStickyOneNeverStopTheFile) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    ownedDirectory("/tmp/textfile", 0, 01777);
    ASSERT_TRUE(asOther([] {
        return mkdir("/tmp/textfile/wdd.prom.tmp", 0755) == 0 &&
               symlink("/tmp/textfile/stolen", "/tmp/textfile/wdd.prom.tmp.0") == 0;
    }));
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--metrics-file=/tmp/textfile/wdd.prom", "--metrics-interval=1"}))
        << wdd.log();
    ASSERT_TRUE(waitForFile("/tmp/textfile/wdd.prom", 5000)) << wdd.log();
    EXPECT_NE(readFile("/tmp/textfile/wdd.prom").find("wdd_up"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat("/tmp/textfile/wdd.prom", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(lstat("/tmp/textfile/stolen", &st), -1);
    EXPECT_EQ(wdd.log().find("error: cannot"), std::string::npos) << wdd.log();
}

}  // namespace
}  // namespace riz::test
