// The configuration file: what a line may hold, what --check-config prints,
// the command line on top of the file, and SIGHUP reading it again.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "riz/dll/vorude.h"
#include "tests/daemon/watched_child.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

constexpr char kConf[] = "/tmp/wdd-test.conf";

void writeConf(const std::string &text, const char *path = kConf) {
    std::ofstream(path, std::ios::trunc) << text;
}

RunResult checkConfig(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {WDD_PATH, std::string("--config=") + kConf, "--check-config"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProgram(argv);
}

// The "key = value" lines of --check-config, by key.
std::map<std::string, std::string> settingsOf(const std::string &out) {
    std::map<std::string, std::string> settings;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find(" = ");
        if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return settings;
}

TEST(ConfigFile, EachLineIsTakenOrRefusedWithItsFileAndLine) {
    const struct {
        std::string text;
        const char *key;       // for a good file: the key to look at
        const char *expected;  // its value, or the message of a bad file
        bool good;
    } cases[] = {
        {"max-clients = 4096\n", "max-clients", "4096", true},
        {"on-miss-level2 = signal:TERM\n", "on-miss-level2", "signal:TERM", true},
        {"# a comment\n\n; another\nmax-clients=12\n", "max-clients", "12", true},
        {"   quiet = yes\n", "quiet", "true", true},
        // An indented line is a setting of its own, never the continuation
        // of the value before it.
        {"max-clients = 12\n   quiet = yes\n", "quiet", "true", true},
        {"quiet = yes\n\tmax-clients = 12\n", "max-clients", "12", true},
        {"verbose = 1\n", "verbose", "true", true},
        {"keep-qlen = no\n", "keep-qlen", "false", true},
        {"quiet = true\nquiet = false\n", "quiet", "false", true},
        // Both forms of a comment after a setting; only after a blank.
        {"warn-at = 30 # early\n", "warn-at", "30", true},
        {"warn-at = 30\t; early\n", "warn-at", "30", true},
        {"on-miss-level0 = report#x\n", nullptr, ":1: --on-miss-level0: unknown action", false},
        // Settings that do not fit together: the line of the one at fault.
        {"quiet = 1\n# x\non-miss-level1 = report,reset\n", nullptr,
         ":3: the action 'reset' needs a watchdog device", false},
        {"\nbogus = 1\n", nullptr, ":2: unknown key 'bogus'", false},
        {"max-clients = 0\n", nullptr, ":1: --max-clients needs a number", false},
        {"max-clients = 12x\n", nullptr, ":1: --max-clients needs a number", false},
        {"quiet = maybe\n", nullptr, ":1: 'quiet' takes true, false", false},
        {"quiet\n", nullptr, ":1: expected 'key = value'", false},
        {"[main]\nquiet = 1\n", nullptr, ":2: sections are not used", false},
        {"config = /etc/other.conf\n", nullptr, ":1: 'config' is an option of the command line",
         false},
        {"help = true\n", nullptr, ":1: 'help' is an option of the command line", false},
        {"on-miss-level0 = explode\n", nullptr, ":1: --on-miss-level0: unknown action 'explode'",
         false},
        {"on-abort-all = exec:/no/such/program\n", nullptr, ":1: --on-abort-all: cannot execute",
         false},
        {"state-dir = relative\n", nullptr, ":1: --state-dir needs an absolute path", false},
        {"group = no-such-group-here\n", nullptr, ":1: unknown group 'no-such-group-here'", false},
        {"on-miss-level0 = exec:/" + std::string(300, 'a') + "\n", nullptr,
         ":1: line longer than 199 characters", false},
    };
    for (const auto &c : cases) {
        writeConf(c.text);
        const RunResult r = checkConfig();
        if (c.good) {
            EXPECT_EQ(r.exitCode, 0) << c.text << r.err;
            EXPECT_EQ(settingsOf(r.out)[c.key], c.expected) << c.text;
        } else {
            EXPECT_EQ(r.exitCode, 1) << c.text;
            EXPECT_NE(r.err.find(std::string(kConf) + c.expected), std::string::npos)
                << c.text << r.err;
            EXPECT_EQ(r.out, "") << c.text;
        }
    }
}

TEST(ConfigFile, AMissingNamedFileIsAnErrorAndWddRefusesToStartOnABadFile) {
    const RunResult missing = runProgram({WDD_PATH, "--config=/tmp/none.conf", "--check-config"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("/tmp/none.conf: cannot be opened"), std::string::npos)
        << missing.err;
    writeConf("max-clients = lots\n");
    Wdd wdd;
    EXPECT_FALSE(wdd.start({std::string("--config=") + kConf}));
    EXPECT_NE(wdd.log().find(std::string(kConf) + ":1: --max-clients needs a number"),
              std::string::npos)
        << wdd.log();
}

// Something else in the file's place is refused with its reason: a FIFO is
// never waited on (nobody may ever write to it), a directory never read.
TEST(ConfigFile, APathThatIsNoRegularFileIsRefusedWithoutBeingReadOrWaitedOn) {
    ASSERT_EQ(mkdir("/tmp/conf-dir", 0755), 0);
    ASSERT_EQ(mkfifo("/tmp/conf-fifo", 0644), 0);
    for (const std::string path : {"/tmp/conf-dir", "/tmp/conf-fifo"}) {
        for (const bool check : {true, false}) {
            std::vector<std::string> argv = {WDD_PATH, "--config=" + path};
            argv.push_back(check ? "--check-config" : "--state-dir=/tmp/conf-state");
            const RunResult r = runProgram(argv, 5000);
            EXPECT_EQ(r.exitCode, 1) << path << (check ? " --check-config" : "") << r.err;
            EXPECT_NE(r.err.find(path + ": not a regular file"), std::string::npos) << r.err;
        }
    }
}

// The shipped file names every setting, each with its default, and parses.
TEST(ConfigFile, CheckConfigPrintsEverySettingAndTheShippedFileListsEachWithItsDefault) {
    writeConf("");
    const RunResult defaults = checkConfig();
    ASSERT_EQ(defaults.exitCode, 0) << defaults.err;
    const std::map<std::string, std::string> printed = settingsOf(defaults.out);
    EXPECT_EQ(printed.at("max-clients"), "65536");
    EXPECT_EQ(printed.at("on-miss-level0"), "report");

    std::ifstream shipped(WDD_SHIPPED_CONFIG);
    ASSERT_TRUE(shipped) << WDD_SHIPPED_CONFIG;
    std::map<std::string, std::string> documented;
    std::string line;
    // "# key = default", or "# key =" for an empty default.
    while (std::getline(shipped, line)) {
        const size_t space = line.find(' ', 2);
        if (line.rfind("# ", 0) != 0 || space == std::string::npos ||
            line.compare(space, 2, " =") != 0)
            continue;
        documented[line.substr(2, space - 2)] =
            line.size() > space + 3 ? line.substr(space + 3) : "";
    }
    EXPECT_EQ(documented, printed);

    // A copy: the checkout may sit in directories others may write to,
    // where the daemon refuses any configuration file.
    std::ifstream whole(WDD_SHIPPED_CONFIG);
    std::stringstream copy;
    copy << whole.rdbuf();
    writeConf(copy.str());
    const RunResult parsed = checkConfig();
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
    EXPECT_EQ(parsed.out, defaults.out);
}

TEST(ConfigFile, TheCommandLineWinsOverTheFile) {
    writeConf("max-clients = 10\non-miss-level1 = signal:TERM\n");
    const std::map<std::string, std::string> s =
        settingsOf(checkConfig({"--max-clients=20", "--quiet"}).out);
    EXPECT_EQ(s.at("max-clients"), "20");
    EXPECT_EQ(s.at("on-miss-level1"), "signal:TERM");
    EXPECT_EQ(s.at("quiet"), "true");
    // Bad options of the command line keep their own exit status, and so
    // do settings that clash through the command line.
    EXPECT_EQ(checkConfig({"--max-clients=none"}).exitCode, 2);
    writeConf("on-miss-level1 = reset\n");
    EXPECT_EQ(checkConfig({"--on-miss-level1=reset"}).exitCode, 2);
}

// Registers this thread untimed and asks the daemon to abort all.
void abortAll() {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), pthread_self(), "aborter", 0, WATCHDOG_LEVEL0, 0),
              WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogAbortAll(&h, 0), WATCHDOG_SUCCESS);
}

// The group, like the state directory, is fixed at start (the fixture's
// --state-dir would win over the file's anyway).
TEST(ConfigReload, SighupAppliesAnActionChangeAndLeavesWhatNeedsARestart) {
    writeScript("/tmp/aborted.sh", "#!/bin/sh\necho \"$WDD_EVENT\" >> /tmp/aborted.out\n");
    writeConf("on-abort-all = report\n");
    Wdd wdd;
    ASSERT_TRUE(wdd.start({std::string("--config=") + kConf})) << wdd.log();

    writeConf("on-abort-all = exec:/tmp/aborted.sh\ngroup = root\n");
    kill(wdd.pid(), SIGHUP);
    ASSERT_TRUE(wdd.waitForLog("reloaded " + std::string(kConf) + ": 1 setting changed"))
        << wdd.log();
    EXPECT_NE(wdd.log().find("reload: on-abort-all = exec:/tmp/aborted.sh"), std::string::npos);
    EXPECT_NE(wdd.log().find("group changed in " + std::string(kConf) + " but needs a restart"),
              std::string::npos)
        << wdd.log();
    struct stat st {};
    ASSERT_EQ(stat("/tmp/.watchdog", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);  // not the group's 1770

    abortAll();
    EXPECT_TRUE(waitForFile("/tmp/aborted.out", 5000)) << wdd.log();
    EXPECT_EQ(wdd.stop(), 0);
}

// The soft limit of open files of process `pid`, from /proc.
long openFileLimitOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Max open files", 0) == 0) return std::atol(line.c_str() + 26);
    return -1;
}

// What a reload may change takes effect at once: an early warning at the
// new warn-at, and room in the open-file limit for a raised max-clients.
TEST(ConfigReload, AChangedWarnAtAndARaisedMaxClientsTakeEffect) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    writeConf("max-clients = 100\n");
    Wdd wdd;
    const bool started = wdd.start({std::string("--config=") + kConf});
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started) << wdd.log();
    EXPECT_EQ(openFileLimitOf(wdd.pid()), 1024);

    writeConf("max-clients = 3000\nwarn-at = 50\n");
    kill(wdd.pid(), SIGHUP);
    ASSERT_TRUE(wdd.waitForLog("reloaded " + std::string(kConf) + ": 2 settings changed"))
        << wdd.log();
    // One descriptor per client and some; no more than the hard limit
    // when the daemon may not raise it.
    const long wanted = 3000 + 256;
    const long hard = saved.rlim_max == RLIM_INFINITY ? wanted : static_cast<long>(saved.rlim_max);
    EXPECT_GE(openFileLimitOf(wdd.pid()), std::min(wanted, hard));

    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 1, "warned", 1000, WATCHDOG_LEVEL0, 0),
              WATCHDOG_SUCCESS);
    ASSERT_TRUE(wdd.waitForLog("miss: pid=", 5000)) << wdd.log();
    const std::string log = wdd.log();
    const size_t late = log.find("late: pid=");
    EXPECT_NE(late, std::string::npos) << "no early warning at 50 %:\n" << log;
    EXPECT_LT(late, log.find("miss: pid=")) << log;
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

// The stall rules change live: the daemon's own loop stopped for a second
// is a stall by the gap a reload set, where the one it started with would
// not have called it one.
TEST(ConfigReload, AReloadedStallGapJudgesTheNextLateWake) {
    writeConf("stall-gap = 600000\n");
    Wdd wdd;
    ASSERT_TRUE(wdd.start({std::string("--config=") + kConf})) << wdd.log();
    if (!wdd.inOwnNetNamespace())
        GTEST_SKIP() << "needs the daemon's own datagram queue length: a short one would block";
    const WatchedChild pinging = startWatchedChild("pinging", 300, 0, Behaviour::Pings);
    ASSERT_TRUE(pinging.ok);

    writeConf("stall-gap = 200\n");
    kill(wdd.pid(), SIGHUP);
    ASSERT_TRUE(wdd.waitForLog("reloaded " + std::string(kConf) + ": 1 setting changed"))
        << wdd.log();
    EXPECT_NE(wdd.log().find("reload: stall-gap = 200"), std::string::npos) << wdd.log();
    // Its client's deadline comes while it is stopped: the wake after it is
    // most of a second late.
    ASSERT_EQ(kill(wdd.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(kill(wdd.pid(), SIGCONT), 0);
    EXPECT_TRUE(wdd.waitForLog("stall: the daemon's loop ran", 5000)) << wdd.log();
    endChild(pinging.pid);
    EXPECT_EQ(wdd.stop(), 0);
}

TEST(ConfigReload, AFileThatNoLongerParsesChangesNothing) {
    writeScript("/tmp/aborted.sh", "#!/bin/sh\necho \"$WDD_EVENT\" >> /tmp/aborted.out\n");
    writeConf("on-abort-all = exec:/tmp/aborted.sh\n");
    Wdd wdd;
    ASSERT_TRUE(wdd.start({std::string("--config=") + kConf})) << wdd.log();

    writeConf("on-abort-all = report\nmax-clients = many\n");
    kill(wdd.pid(), SIGHUP);
    ASSERT_TRUE(wdd.waitForLog("reload: nothing changed: " + std::string(kConf) +
                               ":2: --max-clients needs a number"))
        << wdd.log();
    abortAll();
    EXPECT_TRUE(waitForFile("/tmp/aborted.out", 5000)) << wdd.log();

    unlink(kConf);  // a named file that is gone changes nothing either
    kill(wdd.pid(), SIGHUP);
    EXPECT_TRUE(
        wdd.waitForLog("reload: nothing changed: " + std::string(kConf) + ": cannot be opened"))
        << wdd.log();
    EXPECT_EQ(wdd.stop(), 0);
}

}  // namespace
}  // namespace riz::test
