// What one local user can do to the service of the others: take the daemon
// path while no daemon holds it, fill the registrations, and aim the
// daemon's answers at somebody else's client socket.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "riz/common/unix_address.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"
#include "tests/support/test_peer.h"
#include "tests/support/test_util.h"

namespace riz::test {
namespace {

constexpr uid_t kOther = 65534;

// A child process running as another user: it runs `body` once it has
// switched, tells the parent that it is ready, and then waits until the
// object dies (which ends it).
class AsOtherUser {
public:
    template <typename Body>
    explicit AsOtherUser(Body body, uid_t uid = kOther) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold_, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(hold_[1]);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
            const char ok = body() ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char byte;
            (void)!read(hold_[0], &byte, 1);
            _exit(0);
        }
        close(hold_[0]);
        close(ready[1]);
        char ok = 'n';
        ok_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~AsOtherUser() {
        if (pid_ <= 0) return;
        close(hold_[1]);
        waitpid(pid_, nullptr, 0);
    }
    AsOtherUser(const AsOtherUser &) = delete;
    AsOtherUser &operator=(const AsOtherUser &) = delete;
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    int hold_[2] = {-1, -1};
    bool ok_ = false;
};

TEST(DaemonPath, ASocketOfAnotherUserAtTheDaemonPathIsRemovedAndTheDaemonServes) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    resetRendezvous();  // root's, 1777: the squatter may bind in it
    TestPeer *squatter = nullptr;
    AsOtherUser other([&] {
        // Bound and served: it answers like a daemon would.
        squatter = new TestPeer;
        return squatter->running();
    });
    ASSERT_TRUE(other.ok());
    struct stat st {};
    ASSERT_EQ(lstat(WATCHDOG_DAEMON_SOCKET, &st), 0);
    ASSERT_EQ(st.st_uid, kOther);

    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("removed the socket " WATCHDOG_DAEMON_SOCKET " of uid 65534"))
        << wdd.log();
    ASSERT_EQ(lstat(WATCHDOG_DAEMON_SOCKET, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    WatchdogHandle h;
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 1, "after-squat", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(wdd.counter("accepted", "register"), 1);
}

// Registers `count` threads of the calling process and lets go of their
// sockets (the registrations stay, as a user filling the table would leave
// them); true when every status was `expected`.
bool registerThreads(uint32_t firstTid, int count, int expected) {
    for (int i = 0; i < count; ++i) {
        WatchdogHandle h;
        const int rc =
            WatchdogRegister(&h, getpid(), firstTid + static_cast<uint32_t>(i), "fill", 0, 0, 0);
        cleanupClient(&h);
        if (rc != expected) return false;
    }
    return true;
}

TEST(PerUserLimit, OneUserCannotTakeMoreThanItsShareRootIsBoundOnlyByMaxClients) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    Wdd wdd;
    const std::vector<std::string> args = {"--max-clients-per-user=3"};
    ASSERT_TRUE(wdd.start(args)) << wdd.log();
    AsOtherUser filler([] {
        return registerThreads(1, 3, WATCHDOG_SUCCESS) &&
               registerThreads(10, 2, WATCHDOG_BAD_CLIENT);
    });
    ASSERT_TRUE(filler.ok()) << wdd.log();
    EXPECT_TRUE(registerThreads(1, 5, WATCHDOG_SUCCESS)) << "root is not bound by it";
    EXPECT_TRUE(wdd.waitForLog("refused a registration of uid 65534")) << wdd.log();

    const std::string json = wdd.statusJson();
    EXPECT_NE(json.find("\"users\":[{\"uid\":0,\"registrations\":5},"
                        "{\"uid\":65534,\"registrations\":3}]"),
              std::string::npos)
        << json;
    EXPECT_EQ(jsonNumber(json, "max_clients_per_user"), 3);
    EXPECT_EQ(jsonNumber(json, "rejects", "too-many-for-user"), 2);
    const RunResult table = wdd.ctl({"status"});
    EXPECT_NE(table.out.find("registrations per user (at most 3 each, root excepted)"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("  65534                  3\n"), std::string::npos) << table.out;

    // Registrations brought back at a restart count as well.
    ASSERT_EQ(wdd.stop(), 0);
    ASSERT_TRUE(wdd.start(args)) << wdd.log();
    EXPECT_EQ(wdd.counter("registrations"), 8);
    AsOtherUser again([] { return registerThreads(20, 1, WATCHDOG_BAD_CLIENT); });
    EXPECT_TRUE(again.ok()) << wdd.log();
}

// The history is shared: another user's misses and exits, far more than
// it holds, replace that user's own oldest events, never root's miss.
TEST(HistoryShare, OneUsersFloodOfEventsLeavesAnotherUsersMissInTheHistory) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--events-max=20", "--stall-share=0"})) << wdd.log();
    WatchdogHandle victim;
    ASSERT_EQ(WatchdogRegister(&victim, getpid(), 9, "victim", 200, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(wdd.waitForLog("desc=\"victim\"")) << wdd.log();
    {
        AsOtherUser flood([] {
            for (uint32_t tid = 100; tid < 140; ++tid) {
                WatchdogHandle h;
                if (WatchdogRegister(&h, getpid(), tid, "flood", 100, 0, 0) != WATCHDOG_SUCCESS)
                    return false;
                cleanupClient(&h);
            }
            return true;
        });
        ASSERT_TRUE(flood.ok()) << wdd.log();
        ASSERT_TRUE(waitForCounter(wdd, "misses", 41)) << wdd.log();
    }
    ASSERT_TRUE(wdd.waitForLog("dropped: pid=")) << wdd.log();
    const std::string events = wdd.ctl({"events", "--json"}).out;
    EXPECT_NE(events.find("\"description\":\"victim\""), std::string::npos) << events;
    EXPECT_EQ(linesOf(events).size(), 20u) << "the 20 kept";
    const std::string json = wdd.statusJson();
    EXPECT_NE(json.find("\"history_dropped\":[{\"uid\":65534,\"events\":"), std::string::npos)
        << json;
    EXPECT_EQ(WatchdogUnregister(&victim, 0), WATCHDOG_SUCCESS);
}

bool writeText(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool ok =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    return ok;
}

TEST(PerUserLimit, TheSubordinateIdsOfAUserNamespaceShareTheirOwnersLimit) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "unshare(CLONE_NEWUSER) fails with EINVAL under ThreadSanitizer";
#endif
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--max-clients-per-user=3"})) << wdd.log();
    // Six registrations of three subordinate ids, one owner.
    std::string json;
    {
        SubordinateClients sub(kOther, 0);
        json = wdd.statusJson();
        ASSERT_GE(sub.accepted(), 0) << wdd.log();
        EXPECT_EQ(sub.accepted(), 3) << wdd.log();
    }
    EXPECT_NE(json.find("\"users\":[{\"uid\":65534,\"registrations\":3}]"), std::string::npos)
        << json;
    EXPECT_EQ(jsonNumber(json, "rejects", "too-many-for-user"), 3);
    EXPECT_NE(wdd.log().find("the owner of its user namespace, uid 65534"), std::string::npos)
        << wdd.log();
}

// The attacker: as another user, connects a socket to the daemon, then goes
// into a user and mount namespace of its own with a private /tmp and binds
// that socket at `victimPath` there, which is free in its /tmp, and sends
// requests that the daemon refuses. Returns the step that failed, or 0.
int sendFromAnotherUsersPath(const std::string &victimPath,
                             const std::vector<std::vector<uint8_t>> &requests) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const UnixAddress daemon = unixAddress(WATCHDOG_DAEMON_SOCKET);
    if (fd < 0 || setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0)
        return 1;
    if (connect(fd, daemon.get(), daemon.len) != 0) return 2;
    // Its own /proc files, as any process of an ordinary user has them.
    prctl(PR_SET_DUMPABLE, 1);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 3;
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", "0 " + std::to_string(kOther) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(kOther) + " 1"))
        return 4;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 || mkdir(WATCHDOG_DIR, 01777) != 0)
        return 5;
    const UnixAddress own = unixAddress(victimPath.data(), victimPath.size());
    if (bind(fd, own.get(), own.len) != 0) return 6;
    for (const std::vector<uint8_t> &request : requests)
        if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
            return 7;
    return 0;
}

TEST(ForeignSocket, RequestsFromAnotherUsersClientPathInAPrivateNamespaceGetNoAnswer) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime keeps a thread of its own in the forked
    // attacker, and the kernel refuses a new user namespace to a process with
    // more than one thread.
    GTEST_SKIP() << "unshare(CLONE_NEWUSER) fails with EINVAL under ThreadSanitizer";
#endif
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const pid_t me = getpid();
    WatchdogHandle victim;
    ASSERT_EQ(WatchdogRegister(&victim, me, 5, "victim", 2000, 0, 0), WATCHDOG_SUCCESS);

    // Each would have been answered to the victim's socket: refused as not
    // the sender's to ask, or for a bad option.
    const std::vector<std::vector<uint8_t>> requests = {
        registerDatagram(me, 5, "evil", 0, 0, 3),
        registerDatagram(me, 5, "evil", 0, 0),
        shortDatagram(WATCHDOG_UNREGISTER_PACKET),
        shortDatagram(WATCHDOG_UNREGISTER_PACKET, 1),
    };
    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) _exit(sendFromAnotherUsersPath(expectedClientPath(me, 5), requests));
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "attacker failed at step " << WEXITSTATUS(status);
    ASSERT_TRUE(
        waitForCounter(wdd, "rejects", static_cast<int64_t>(requests.size()), "foreign-socket"))
        << wdd.statusJson();

    unsigned char byte;
    EXPECT_EQ(recv(victim.socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK), -1)
        << "an answer reached the victim's socket";
    EXPECT_EQ(wdd.counter("registrations"), 1);
    EXPECT_EQ(WatchdogPing(&victim, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&victim, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(wdd.counter("accepted", "unregister"), 1);
}

// A set-user-ID program: its socket file is its effective user's, while the
// kernel's credentials name its real user. Its own socket all the same.
TEST(ForeignSocket, ASetUserIdProgramsOwnSocketIsAnswered) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresuid(kOther, 0, 0) != 0) _exit(1);
        RawClient raw(expectedClientPath(getpid(), 3));
        struct stat st {};
        if (!raw.ok() || lstat(expectedClientPath(getpid(), 3).c_str(), &st) != 0 || st.st_uid != 0)
            _exit(2);
        if (!raw.send(registerDatagram(getpid(), 3, "setuid", 0, 0))) _exit(3);
        const auto ack = parseAck(raw.receive(3000).value_or(std::vector<uint8_t>{}));
        _exit(ack && ack->status == WATCHDOG_SUCCESS ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "failed at step " << WEXITSTATUS(status) << "\n"
        << wdd.log();
    EXPECT_EQ(wdd.counter("rejects", "foreign-socket"), 0);
}

}  // namespace
}  // namespace riz::test
