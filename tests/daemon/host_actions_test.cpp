// Actions whose effect reaches beyond the client's own processes run only
// for root and the users and groups of --host-actions-allow; everybody
// else's misses are reported and counted, not acted on.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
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
#include "riz/wdd/actions/allowed_users.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"
#include "tests/support/test_util.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;  // "nobody", whose primary group is "nogroup"

// A process of `uid` that registers one level-0 thread and never pings.
pid_t startStalledClient(uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
        WatchdogHandle h;
        const char c = WatchdogRegister(&h, getpid(), 1, "stalled", 100, 0, 0) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(101);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 'n';
    const bool registered = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    if (!registered && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

struct HostCase {
    const char *name;
    const char *action;  // "nodedown" or "exec"
    const char *allow;   // --host-actions-allow, or nullptr for none
    bool fired;
};

void PrintTo(const HostCase &c, std::ostream *os) {
    *os << c.name;
}

class HostActions : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostActions, RunOnlyForTheUsersAndGroupsAllowedThem) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    const HostCase &c = GetParam();
    const std::string done = "/tmp/host-action.done";
    writeScript("/tmp/host-action.sh", "#!/bin/sh\ntouch " + done + "\n");
    std::vector<std::string> args = {
        std::string("--on-miss-level0=") +
        (c.action[0] == 'n' ? "nodedown" : "exec:/tmp/host-action.sh")};
    if (c.allow != nullptr) args.push_back(std::string("--host-actions-allow=") + c.allow);
    Wdd wdd;
    ASSERT_TRUE(wdd.start(args)) << wdd.log();
    const pid_t client = startStalledClient(kNobody);
    ASSERT_GT(client, 0) << wdd.log();

    ASSERT_TRUE(wdd.waitForLog("miss: pid=" + std::to_string(client))) << wdd.log();
    const std::string effect = c.action[0] == 'n' ? std::string(kMarker) : done;
    EXPECT_EQ(waitForFile(effect, c.fired ? 3000 : 500), c.fired) << wdd.log();
    EXPECT_EQ(wdd.counter("misses"), 1);
    EXPECT_EQ(wdd.counter("host_actions_refused"), c.fired ? 0 : 1);
    EXPECT_EQ(wdd.log().find("not run: it reaches beyond the processes of uid 65534") ==
                  std::string::npos,
              c.fired)
        << wdd.log();
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
}

const HostCase kHostCases[] = {
    {"NodedownOfAnUnlistedUser", "nodedown", nullptr, false},
    {"NodedownOfAListedUser", "nodedown", "daemon,nobody", true},
    {"NodedownOfAMemberOfAListedGroup", "nodedown", "@nogroup", true},
    {"NodedownOfAnotherGroupsMember", "nodedown", "@daemon,0", false},
    {"ExecOfAnUnlistedUser", "exec", nullptr, false},
    {"ExecOfAUserListedByNumber", "exec", "65534", true},
};

INSTANTIATE_TEST_SUITE_P(Allow, HostActions, ::testing::ValuesIn(kHostCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HostActionsAllow, NamesResolveToUidsAndUnknownOnesAreRefusedAtStart) {
    struct Case {
        const char *list;
        std::vector<uint32_t> uids;  // those that must be in it
        bool ok;
    };
    const Case cases[] = {
        {"", {}, true},
        {"root,nobody", {0, 65534}, true},
        {"1234", {1234}, true},
        {"@nogroup", {65534}, true},
        {"@65534", {65534}, true},
        {"@99999", {}, true},  // a gid without a name: its members, if any
        {"nobody,", {}, false},
        {"@", {}, false},
        {"no-such-user-here", {}, false},
        {"@no-such-group-here", {}, false},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> uids;
        std::string error;
        ASSERT_EQ(riz::wdd::resolveUserList(c.list, &uids, &error), c.ok)
            << c.list << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.list;
            continue;
        }
        EXPECT_TRUE(std::is_sorted(uids.begin(), uids.end())) << c.list;
        for (uint32_t uid : c.uids)
            EXPECT_TRUE(std::binary_search(uids.begin(), uids.end(), uid)) << c.list << " " << uid;
    }
    const RunResult r = runProgram({WDD_PATH, "--host-actions-allow=nobody,no-such-user-here"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("unknown user 'no-such-user-here'"), std::string::npos) << r.err;
}

// A group stands for the users it lists (its supplementary members) as
// well as for those whose primary group it is. The group database is the
// test's own: a file bind-mounted over /etc/group in its mount namespace.
TEST(HostActionsAllow, AGroupStandsForTheUsersItListsToo) {
    std::ofstream("/tmp/group") << readFile("/etc/group") << "wdd-helpers:x:4321:nobody,daemon\n";
    if (mount("/tmp/group", "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot mount over /etc/group: " << std::strerror(errno);
    std::vector<uint32_t> uids;
    std::string error;
    const bool resolved = riz::wdd::resolveUserList("@wdd-helpers", &uids, &error);
    umount2("/etc/group", MNT_DETACH);
    ASSERT_TRUE(resolved) << error;
    // Neither has 4321 for its primary group.
    const passwd *daemonUser = getpwnam("daemon");
    ASSERT_NE(daemonUser, nullptr);
    EXPECT_EQ(uids, (std::vector<uint32_t>{daemonUser->pw_uid, kNobody}));
}

// host-actions-allow may change without a restart: a user allowed by a
// reload fires its host-wide action at the next miss.
TEST(HostActionsAllow, AReloadChangesWhoMayFireThem) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    const std::string conf = "/tmp/host-actions.conf";
    std::ofstream(conf) << "on-miss-level0 = nodedown\n";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--config=" + conf})) << wdd.log();
    std::ofstream(conf, std::ios::trunc)
        << "on-miss-level0 = nodedown\nhost-actions-allow = nobody\n";
    kill(wdd.pid(), SIGHUP);
    ASSERT_TRUE(wdd.waitForLog("reloaded " + conf + ": 1 setting changed")) << wdd.log();
    const pid_t client = startStalledClient(kNobody);
    ASSERT_GT(client, 0) << wdd.log();
    ASSERT_TRUE(wdd.waitForLog("miss: pid=" + std::to_string(client))) << wdd.log();
    EXPECT_TRUE(waitForFile(kMarker, 3000)) << wdd.log();
    EXPECT_EQ(wdd.counter("host_actions_refused"), 0);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
}

}  // namespace
}  // namespace riz::test
