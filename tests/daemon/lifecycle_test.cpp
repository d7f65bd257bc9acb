// Starting and stopping: what wdd refuses to start on, one daemon at a
// time, restarts that keep every live registration, the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "riz/common/unix_address.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/core/proc.h"
#include "riz/wdd/persist/state_file.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

// Runs the real wdd binary against the fixed rendezvous directory and checks exit codes, log text
// and what is left on disk. Tests of a refusal use runProgram, which gives the exit code and
// output of a daemon that ends by itself; tests of a serving daemon use Wdd, whose start and stop
// can be repeated on one state directory to play a restart. Clients are registered through the
// library, in the test's own process or in forked children whose end is timed with pipes. The
// rendezvous directory is shared by all of them, so a test that needs a certain state there sets
// it up before starting the daemon.
void removeRendezvous() {
    runProgram({"/bin/rm", "-rf", WATCHDOG_DIR});
}

// A socket bound at `path`; closed (leaving a stale file) unless kept.
int bindSocket(const char *path) {
    // The descriptor is the caller's. While it is open the socket is live; closing it leaves a
    // file that refuses connections.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const riz::UnixAddress addr = riz::unixAddress(path);
    bind(fd, addr.get(), addr.len);
    return fd;
}

// One thing the daemon must refuse: `arrange` puts it in place in a fresh directory, `message` is
// a part of the expected error, and `what` names the case in failures. Cases with `rootOnly` are
// passed over without real root.
struct Refusal {
    const char *what;
    std::function<void()> arrange;
    const char *message;
    bool rootOnly;
};

// After each refusal the path must still hold what was there before: saying no is not enough if
// the daemon has already replaced the file.
TEST(Lifecycle, RefusesToStartOnAnythingItMustNotRemoveOrTrust) {
    // Outlives the table because a case stores its open socket here; it must stay open while wdd
    // probes it.
    int liveFd = -1;
    const Refusal cases[] = {
        {"a regular file at the socket path",
         [] { close(open(WATCHDOG_DAEMON_SOCKET, O_CREAT | O_WRONLY, 0644)); },
         "/tmp/.watchdog/sock is a regular file owned by uid 0", false},
        {"a directory at the socket path", [] { mkdir(WATCHDOG_DAEMON_SOCKET, 0755); },
         "/tmp/.watchdog/sock is a directory", false},
        {"a symbolic link at the socket path",
         [] { (void)!symlink("/tmp/elsewhere", WATCHDOG_DAEMON_SOCKET); },
         "/tmp/.watchdog/sock is a symbolic link", false},
        {"a live socket of somebody else", [&] { liveFd = bindSocket(WATCHDOG_DAEMON_SOCKET); },
         "/tmp/.watchdog/sock is a live socket owned by uid 0", false},
        {"a world-writable directory without the sticky bit", [] { chmod(WATCHDOG_DIR, 0777); },
         "writable by others without the sticky bit", false},
        {"a directory owned by another user", [] { (void)!chown(WATCHDOG_DIR, 65534, 65534); },
         "is owned by uid 65534", true},
    };
    for (const Refusal &c : cases) {
        // Giving a directory to another user needs real root.
        if (c.rootOnly && !haveRealRoot()) continue;
        removeRendezvous();
        ASSERT_EQ(mkdir(WATCHDOG_DIR, 0700), 0);
        // chmod sets the exact mode, which mkdir cannot promise, since the umask takes bits away
        // from its argument.
        chmod(WATCHDOG_DIR, 01777);
        c.arrange();
        // Zeroed, because two cases put nothing at the socket path. lstat then fails and both
        // inode numbers stay 0, and the comparison also catches a socket the daemon made there.
        struct stat before {};
        lstat(WATCHDOG_DAEMON_SOCKET, &before);
        const RunResult r = runProgram({WDD_PATH, "--state-dir", "/tmp/refusal", "--keep-qlen"});
        EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        struct stat after {};
        lstat(WATCHDOG_DAEMON_SOCKET, &after);
        EXPECT_EQ(before.st_ino, after.st_ino) << c.what << ": the path was touched";
        // Closed before the next case, so a live socket does not outlast the case that needs it.
        if (liveFd >= 0) close(liveFd);
        liveFd = -1;
    }

    removeRendezvous();
    // The target is a real sticky directory, so it is the link itself that must be refused.
    ASSERT_EQ(symlink("/tmp", WATCHDOG_DIR), 0);
    const RunResult viaLink = runProgram({WDD_PATH, "--state-dir", "/tmp/refusal", "--keep-qlen"});
    EXPECT_EQ(viaLink.exitCode, 1);
    EXPECT_NE(viaLink.err.find("is a symbolic link"), std::string::npos) << viaLink.err;
    // Removes the link only, not /tmp behind it.
    unlink(WATCHDOG_DIR);
}

TEST(Lifecycle, AStaleSocketOfADeadDaemonIsRemoved) {
    mkdir(WATCHDOG_DIR, 0700);
    chmod(WATCHDOG_DIR, 01777);
    // Bound and closed at once, as a daemon that died would leave it: the file is there and nobody
    // listens.
    close(bindSocket(WATCHDOG_DAEMON_SOCKET));
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_NE(wdd.log().find("removed the stale socket"), std::string::npos);
    WatchdogHandle h;
    // A client getting through shows that a new socket was bound in place of the old one.
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 1, "after-stale", 0, 0, 0), WATCHDOG_SUCCESS);
    WatchdogUnregister(&h, 0);
}

TEST(Lifecycle, CreatesTheDirectoryAndSocketWritableByEveryClient) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    struct stat dir {
    }, sock{};
    ASSERT_EQ(lstat(WATCHDOG_DIR, &dir), 0);
    ASSERT_EQ(lstat(WATCHDOG_DAEMON_SOCKET, &sock), 0);
    // Masked with 07777 to leave out the file type. 01777 lets any client create its socket here,
    // while the sticky bit keeps users from removing each other's.
    EXPECT_EQ(dir.st_mode & 07777, 01777u);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 07777, 0666u);
    struct stat state {};
    ASSERT_EQ(lstat(wdd.stateDir().c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 077, 0u) << "the state directory is the daemon's alone";
}

TEST(Lifecycle, WithAGroupTheDirectoryAndSocketAreTheGroups) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to hand files to a group";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--group=daemon"})) << wdd.log();
    struct stat dir {
    }, sock{};
    ASSERT_EQ(lstat(WATCHDOG_DIR, &dir), 0);
    ASSERT_EQ(lstat(WATCHDOG_DAEMON_SOCKET, &sock), 0);
    // The same sticky directory as without a group, but closed to users outside it; the socket
    // likewise goes from 0666 to 0660.
    EXPECT_EQ(dir.st_mode & 07777, 01770u);
    EXPECT_EQ(sock.st_mode & 07777, 0660u);
    // Group daemon has id 1 on the systems this runs on.
    EXPECT_EQ(dir.st_gid, 1u);
    EXPECT_EQ(sock.st_gid, 1u);
}

TEST(Lifecycle, TheDaemonSocketAloneGetsALongQueue) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    // Checked after the start, since only then is it known whether the daemon got a network
    // namespace of its own.
    if (!wdd.inOwnNetNamespace() || !haveRealRoot())
        GTEST_SKIP() << "needs real root and a network namespace of the daemon's own";
    EXPECT_NE(wdd.log().find("the daemon socket queues 65536 datagrams "
                             "(net.unix.max_dgram_qlen is 10, and stays so"),
              std::string::npos)
        << wdd.log();
    Wdd other("/tmp/other-state");
    // Both daemons would bind the same daemon socket, so the first has to go before the second
    // starts, even though their state directories differ.
    wdd.stop();
    ASSERT_TRUE(other.start({"--keep-qlen"}));
    // With --keep-qlen the log has no word about the queue.
    EXPECT_EQ(other.log().find("queues"), std::string::npos);
}

// What the unit runs the daemon with to stay ahead of a loaded host: its
// memory locked, its thread under SCHED_RR (and what it starts not). Where
// either is refused, the daemon says so and serves.
TEST(Lifecycle, LockedMemoryAndTheRealtimePolicyTakeEffectOrAreSaidToFail) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--lock-memory", "--realtime"})) << wdd.log();
    // The sum must be 1: the daemon reports success or failure, not both and not neither.
    EXPECT_EQ(
        wdd.countInLog("running under SCHED_RR") + wdd.countInLog("cannot run under SCHED_RR"), 1)
        << wdd.log();
    if (wdd.countInLog("running under SCHED_RR") == 1) {
        // The kernel returns the policy with the reset-on-fork flag or'ed in. That flag is what
        // gives the programs the daemon starts the normal policy again.
        EXPECT_EQ(sched_getscheduler(wdd.pid()), SCHED_RR | SCHED_RESET_ON_FORK);
    }
    if (wdd.countInLog("a sanitizer build") > 0) return;  // nothing to lock
    EXPECT_EQ(wdd.countInLog("memory locked") + wdd.countInLog("cannot lock"), 1) << wdd.log();
    if (!haveRealRoot()) return;  // the lock may be refused
    EXPECT_EQ(wdd.countInLog("memory locked (mlockall)"), 1) << wdd.log();
    const std::string status = readFile("/proc/" + std::to_string(wdd.pid()) + "/status");
    const size_t at = status.find("VmLck:");
    ASSERT_NE(at, std::string::npos) << status;
    // Skips the 6 characters of "VmLck:"; atol then passes over the blanks and stops at the unit.
    // More than 1000 KiB shows that real memory is locked and not just a page or two.
    EXPECT_GT(std::atol(status.c_str() + at + 6), 1000) << "KiB locked";
}

// Only ECONNREFUSED proves a socket at the daemon path dead. A socket file
// the daemon may not connect to (mode 0000: EACCES, even for its owner) is
// left alone, and the daemon refuses to start; once it may connect, the
// same leftover is found dead and removed.
TEST(Lifecycle, ASocketThatCannotBeProbedIsNeverTakenForStale) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run the daemon as another user";
    constexpr uid_t kUser = 65534;
    resetRendezvous();
    // Nobody holds this socket, so it really is stale; only the mode set below keeps the daemon
    // from finding that out.
    close(bindSocket(WATCHDOG_DAEMON_SOCKET));
    ASSERT_EQ(chown(WATCHDOG_DAEMON_SOCKET, kUser, kUser), 0);
    ASSERT_EQ(chmod(WATCHDOG_DAEMON_SOCKET, 0), 0);
    struct stat before {};
    ASSERT_EQ(lstat(WATCHDOG_DAEMON_SOCKET, &before), 0);

    Wdd wdd;
    wdd.runAs(kUser, kUser);
    EXPECT_FALSE(wdd.start());
    EXPECT_NE(wdd.log().find("cannot tell whether the socket /tmp/.watchdog/sock"),
              std::string::npos)
        << wdd.log();
    struct stat after {};
    ASSERT_EQ(lstat(WATCHDOG_DAEMON_SOCKET, &after), 0) << "the socket file is left alone";
    // The same inode shows that the file was not removed and made again.
    EXPECT_EQ(after.st_ino, before.st_ino);

    // Connecting needs write permission on the socket file, which 0600 gives its owner. The probe
    // can now be refused by the socket itself.
    ASSERT_EQ(chmod(WATCHDOG_DAEMON_SOCKET, 0600), 0);
    wdd.runAs(kUser, kUser);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_NE(wdd.log().find("removed the stale socket"), std::string::npos) << wdd.log();
}

// The lock alone keeps a second daemon off a state directory in use, before
// it reads or writes anything there: with the first one's socket file
// removed, the socket check would no longer stop it.
TEST(Lifecycle, ASecondDaemonOnTheSameStateIsStoppedByTheLockAndTouchesNothing) {
    // Stays up for the whole test; its files are compared before and after the second start.
    Wdd first;
    ASSERT_TRUE(first.start()) << first.log();
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 1, "kept", 5000, 0, 0), WATCHDOG_SUCCESS);
    const std::string statePath = first.stateDir() + "/registrations";
    const std::string controlPath = first.stateDir() + "/control";
    // Taken once a registration is stored, so there is something a second daemon could damage.
    const std::string stateBytes = readFile(statePath);
    ASSERT_FALSE(stateBytes.empty());
    struct stat state {
    }, control{};
    ASSERT_EQ(lstat(statePath.c_str(), &state), 0);
    ASSERT_EQ(lstat(controlPath.c_str(), &control), 0);
    // With the path free, a second daemon that got past the lock would bind it, which is checked
    // below.
    ASSERT_EQ(unlink(WATCHDOG_DAEMON_SOCKET), 0);

    const RunResult same = runProgram({WDD_PATH, "--state-dir", first.stateDir(), "--keep-qlen"});
    EXPECT_EQ(same.exitCode, 1);
    EXPECT_NE(
        same.err.find("another wdd is already running (pid " + std::to_string(first.pid()) + ")"),
        std::string::npos)
        << same.err;
    // Contents and inode are both compared: the contents show a rewrite in place, the inode a
    // replacement by a new file with the same bytes.
    EXPECT_EQ(readFile(statePath), stateBytes) << "the state file is not rewritten";
    struct stat now {};
    ASSERT_EQ(lstat(statePath.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, state.st_ino) << "nor replaced";
    ASSERT_EQ(lstat(controlPath.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, control.st_ino) << "the control socket is the first one's";
    EXPECT_FALSE(pathExists(WATCHDOG_DAEMON_SOCKET)) << "the daemon path was not bound";
    EXPECT_EQ(first.ctl({"status"}).exitCode, 0) << "the first one is still serving";
    cleanupClient(&h);
}

TEST(Lifecycle, ADaemonWithAnotherStateIsRefusedByTheLiveSocketAndNamesTheRunningOne) {
    Wdd first;
    ASSERT_TRUE(first.start()) << first.log();
    // A state directory of its own has a lock of its own, so here only the live socket can stop
    // the second daemon.
    mkdir("/tmp/second-state", 0700);
    const RunResult other =
        runProgram({WDD_PATH, "--state-dir", "/tmp/second-state", "--keep-qlen"});
    EXPECT_EQ(other.exitCode, 1);
    // The first one runs in a network namespace of its own, and is named
    // all the same.
    EXPECT_NE(
        other.err.find("is a live socket owned by uid 0 (root); another daemon serves it (pid " +
                       std::to_string(first.pid()) + ", wdd)"),
        std::string::npos)
        << other.err;
    EXPECT_EQ(first.ctl({"status"}).exitCode, 0) << "the first one is still serving";
}

// The parameter is the signal that ends the first run.
class Restart : public ::testing::TestWithParam<int> {};

// Registers two clients that live on and one that ends while no daemon runs, then starts again on
// the same state and checks what became of each.
TEST_P(Restart, KeepsEveryLiveRegistrationAndDropsTheGoneOnes) {
    const int sig = GetParam();
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    WatchdogHandle timed, untimed;
    // Margin 5000 ms here and 0 below, so both a timed and an untimed registration go through the
    // restart.
    ASSERT_EQ(WatchdogRegister(&timed, getpid(), 1, "keep-timed", 5000, 1, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&untimed, getpid(), 2, "keep-untimed", 0, 2, 0), WATCHDOG_SUCCESS);

    // A second process that ends while the daemon is away.
    int go[2], ready[2];
    // The child reports on `ready` once it has registered and then waits on `go`, so it can be
    // held alive until the daemon has stopped. Otherwise the first daemon could notice the exit
    // itself.
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        WatchdogHandle h;
        const char ok = WatchdogRegister(&h, getpid(), 1, "goner", 0, 0, 0) == 0 ? 'y' : 'n';
        char c;
        // Blocks in read until the test writes its byte.
        if (write(ready[1], &ok, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    // A run ended by a signal is given as 128 plus its number, so 137 for SIGKILL; a clean stop on
    // SIGTERM gives 0.
    EXPECT_EQ(wdd.stop(sig), sig == SIGKILL ? 128 + SIGKILL : 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    // Reaped before the restart: an unreaped child would still have its pid.
    waitpid(child, nullptr, 0);

    ASSERT_TRUE(wdd.start()) << wdd.log();
    // Two of the three stored registrations; the goner is named in the next check.
    EXPECT_TRUE(wdd.waitForLog("2 registrations restored")) << wdd.log();
    EXPECT_NE(wdd.log().find("not restored: pid=" + std::to_string(child)), std::string::npos);
    // The goner exited without unregistering: its socket file goes too.
    EXPECT_NE(wdd.log().find("removed 1 client socket left by processes gone since"),
              std::string::npos)
        << wdd.log();
    // Client sockets are named cl_sock_PID_TID in the rendezvous directory; the goner had
    // registered with tid 1.
    EXPECT_NE(
        access((std::string(WATCHDOG_DIR) + "/cl_sock_" + std::to_string(child) + "_1").c_str(),
               F_OK),
        0);
    // A killed daemon cannot remove its socket, so the next one finds it; after SIGTERM there is
    // none to find.
    if (sig == SIGKILL) {
        EXPECT_NE(wdd.log().find("removed the stale socket"), std::string::npos);
    }
    // The start event says whether the run before stopped cleanly; the
    // kill came without the service manager's word on it.
    const std::string events = wdd.ctl({"events", "--json"}).out;
    // Searched from the end, because the events of the run before are listed too.
    const size_t lastStart = events.rfind("\"kind\":\"start\"");
    ASSERT_NE(lastStart, std::string::npos) << events;
    const std::string startLine =
        events.substr(lastStart, events.find('\n', lastStart) - lastStart);
    // Compares two truth values, so the words must be there after SIGKILL and must be missing
    // after SIGTERM.
    EXPECT_EQ(startLine.find("the previous run did not stop cleanly (it left no clean-stop mark; "
                             "the service manager told no reason)") != std::string::npos,
              sig == SIGKILL)
        << startLine;

    // The clients go on as if nothing happened.
    EXPECT_EQ(WatchdogPing(&timed, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogPing(&untimed, 0), WATCHDOG_SUCCESS);
    const std::string json = wdd.statusJson();
    // No ping was sent before the restart, so the two counted are the ones just above.
    EXPECT_EQ(jsonNumber(json, "accepted", "ping"), 2);
    EXPECT_EQ(jsonNumber(json, "dropped_at_restart"), 1);
    EXPECT_NE(json.find("\"description\":\"keep-timed\",\"margin_ms\":5000,\"level\":1"),
              std::string::npos)
        << json;
    EXPECT_EQ(WatchdogUnregister(&timed, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&untimed, 0), WATCHDOG_SUCCESS);
}

// Runs the test once for each signal and names the two runs, since bare numbers would say little
// in a report.
INSTANTIATE_TEST_SUITE_P(CleanAndKilled, Restart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto &info) {
                             return std::string(info.param == SIGKILL ? "Kill9" : "Sigterm");
                         });

// The unit's ExecStopPost= leaves the manager's word on the end of the
// service: the next start gives it when the run did not stop cleanly, and
// never reads it again; after a clean stop it is only removed.
TEST(Lifecycle, TheStartAfterAnUncleanStopGivesTheManagersReason) {
    Wdd wdd;
    // Written while the daemon is stopped, as the service manager would. The three words are the
    // result, how the process ended and its code or signal. A failed ASSERT in here leaves only
    // the lambda, not the test.
    auto note = [&](const char *words) {
        const std::string path = wdd.stateDir() + "/manager-stop";
        ASSERT_TRUE(riz::test::writeFile(path, words)) << path;
    };
    // The last start event up to the end of its line. With none found it returns all events, so a
    // failure prints them.
    auto lastStart = [&] {
        const std::string events = wdd.ctl({"events", "--json"}).out;
        const size_t at = events.rfind("\"kind\":\"start\"");
        return at == std::string::npos ? events : events.substr(at, events.find('\n', at) - at);
    };
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    // "watchdog killed ABRT" must come back as "result watchdog, killed, ABRT" in the start event.
    note("watchdog killed ABRT\n");
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_NE(lastStart().find("did not stop cleanly (the service manager: result watchdog, "
                               "killed, ABRT)"),
              std::string::npos)
        << lastStart();
    EXPECT_NE(wdd.log().find("restored; the previous run did not stop cleanly"), std::string::npos);
    // The note is gone after one start, so a later start cannot repeat an old reason.
    EXPECT_NE(access((wdd.stateDir() + "/manager-stop").c_str(), F_OK), 0);

    EXPECT_EQ(wdd.stop(), 0);
    // A note after a clean stop: it must not show in the start event, yet must be removed all the
    // same.
    note("success exited 0\n");
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_EQ(lastStart().find("did not stop cleanly"), std::string::npos) << lastStart();
    EXPECT_NE(access((wdd.stateDir() + "/manager-stop").c_str(), F_OK), 0);
}

// A client killed before it could unregister leaves its socket file; the
// daemon removes it once the process is gone, unless a socket is still
// bound to it (here a child that inherited it) or it is not the client's.
TEST(Lifecycle, AKilledClientsSocketIsRemovedOnlyWhenNothingHoldsIt) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    auto socketPath = [](pid_t pid, int tid) {
        return std::string(WATCHDOG_DIR) + "/cl_sock_" + std::to_string(pid) + "_" +
               std::to_string(tid);
    };
    // A client that registers and then waits to be killed, or exits leaving
    // a child that holds its socket (*holder).
    auto client = [](int tid, pid_t *holder) {
        int ready[2];
        if (pipe(ready) != 0) return pid_t{-1};
        const pid_t pid = fork();
        if (pid == 0) {
            WatchdogHandle h;
            pid_t child = 0;
            if (WatchdogRegister(&h, getpid(), tid, "killed", 0, 0, 0) != 0) _exit(1);
            // Forked after the registration, so the second child inherits the bound socket and
            // keeps it open when the client exits.
            if (holder != nullptr && (child = fork()) == 0) {
                pause();  // holds the bound socket until killed
                _exit(0);
            }
            // Sent only once the registration has succeeded, and carries the holder's pid, which
            // the test cannot learn otherwise, as the holder is its grandchild. It is 0 when no
            // holder was asked for.
            if (write(ready[1], &child, sizeof child) != sizeof child) _exit(1);
            if (holder != nullptr) _exit(0);
            pause();
            _exit(0);
        }
        pid_t child = -1;
        const bool registered = read(ready[0], &child, sizeof child) == sizeof child;
        close(ready[0]);
        close(ready[1]);
        if (holder != nullptr) *holder = child;
        return registered ? pid : pid_t{-1};
    };

    const pid_t killed = client(7, nullptr);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(access(socketPath(killed, 7).c_str(), F_OK), 0);
    kill(killed, SIGKILL);
    // Reaped, so that the process is fully gone.
    waitpid(killed, nullptr, 0);
    ASSERT_TRUE(wdd.waitForLog("dropped: pid=" + std::to_string(killed) +
                               " exited with 1 registration (tid 7 \"killed\"); 1 client "
                               "socket it left removed"))
        << wdd.log();
    EXPECT_NE(access(socketPath(killed, 7).c_str(), F_OK), 0) << "removed";

    pid_t holder = -1;
    const pid_t parent = client(8, &holder);
    ASSERT_GT(parent, 0);
    waitpid(parent, nullptr, 0);
    ASSERT_TRUE(wdd.waitForLog("dropped: pid=" + std::to_string(parent) + " exited")) << wdd.log();
    // Still the one line from the first client; the second client's exit added none.
    EXPECT_EQ(wdd.countInLog("socket it left removed"), 1) << wdd.log();
    EXPECT_EQ(access(socketPath(parent, 8).c_str(), F_OK), 0) << "still bound: kept";
    // The holder is not the test's own child, so it is killed without being waited for. The daemon
    // kept the socket file, so the test removes it.
    if (holder > 0) kill(holder, SIGKILL);
    unlink(socketPath(parent, 8).c_str());
}

TEST(Lifecycle, ARestartNeverTakesAReusedPidForTheRegisteredProcess) {
    // The start time tells a process from an earlier one that had the same pid.
    uint64_t myStart = 0, initStart = 0;
    ASSERT_TRUE(wdd::readStartTime(getpid(), &myStart));
    ASSERT_TRUE(wdd::readStartTime(1, &initStart));
    Wdd wdd;
    {
        // Writes the state file the daemon will find, using the daemon's own StateFile. The scope
        // ends that object before the daemon opens the file.
        const int dir = open(wdd.stateDir().c_str(), O_RDONLY | O_DIRECTORY);
        wdd::StateFile file;
        std::vector<wdd::StoredClient> live;
        wdd::LoadReport report;
        std::string error;
        // Sized for 16 clients, more than the three stored below.
        ASSERT_TRUE(file.open(dir, "registrations", wdd::StateFile::maxBytesFor(16), &live, &report,
                              &error))
            << error;
        // Adds one stored client; only pid, tid and start time matter to this test.
        auto add = [&](int32_t pid, uint32_t tid, uint64_t start) {
            wdd::StoredClient c;
            c.pid = pid;
            c.tid = tid;
            c.startTime = start;
            std::strcpy(c.desc, "stored");
            file.recordAdd(c);
        };
        add(getpid(), 1, myStart);
        add(getpid(), 2, myStart + 1);  // an earlier process that had our pid
        // Pid 1 is surely alive, so only the start time, one off, can show that this registration
        // is not its own.
        add(1, 1, initStart + 1);
        // The records must reach the file here, since the daemon reads only what is on disk.
        ASSERT_TRUE(file.flush(&error)) << error;
        close(dir);
    }
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_NE(wdd.log().find("1 registration restored"), std::string::npos) << wdd.log();
    const std::string json = wdd.statusJson();
    // Both entries with a wrong start time, although each of their pids belongs to a living
    // process.
    EXPECT_EQ(jsonNumber(json, "dropped_at_restart"), 2);
    EXPECT_NE(json.find("{\"pid\":" + std::to_string(getpid()) + ",\"tid\":1,"), std::string::npos)
        << json;
}

TEST(Lifecycle, ACleanStopRemovesItsSocketButNotAFileThatReplacedIt) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_EQ(wdd.stop(), 0);
    // After a clean stop neither the daemon socket nor the control socket is left.
    EXPECT_NE(access(WATCHDOG_DAEMON_SOCKET, F_OK), 0);
    EXPECT_NE(access((wdd.stateDir() + "/control").c_str(), F_OK), 0);

    ASSERT_TRUE(wdd.start()) << wdd.log();
    // Swaps the socket for a regular file at the same path while the daemon runs. On stopping it
    // must see that the file there is not its own.
    ASSERT_EQ(unlink(WATCHDOG_DAEMON_SOCKET), 0);
    close(open(WATCHDOG_DAEMON_SOCKET, O_CREAT | O_WRONLY, 0644));
    EXPECT_EQ(wdd.stop(), 0);
    struct stat st {};
    EXPECT_EQ(lstat(WATCHDOG_DAEMON_SOCKET, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Left in place, the file would make a later daemon here refuse to start.
    unlink(WATCHDOG_DAEMON_SOCKET);
}

// The default state directory is root's: a user who named none is told to,
// one who named a directory gets the plain reason.
TEST(Lifecycle, AUserWhoNamedNoStateDirectoryIsToldToNameOne) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run wdd as another user";
    const std::string wdd = programAnyUserCanRun(WDD_PATH);
    // setpriv changes user and group and drops the extra groups before it runs wdd, so nothing of
    // root's rights is left to it.
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups", wdd};
    const RunResult plain = runProgram(asNobody);
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_NE(plain.err.find("state directory /run/wdd"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("not running as root: give wdd a directory of its own with "
                             "--state-dir=DIR"),
              std::string::npos)
        << plain.err;

    std::vector<std::string> named = asNobody;
    // Nobody can make a directory in /proc, so this named directory is sure to fail.
    named.push_back("--state-dir=/proc/no-such-dir");
    const RunResult given = runProgram(named);
    EXPECT_EQ(given.exitCode, 1);
    EXPECT_NE(given.err.find("state directory /proc/no-such-dir"), std::string::npos) << given.err;
    // The hint would be of no use to somebody who has just given that option.
    EXPECT_EQ(given.err.find("--state-dir=DIR"), std::string::npos) << given.err;
}

TEST(Lifecycle, MaxClientsRefusesRegistrationsBeyondTheLimit) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--max-clients=2"})) << wdd.log();
    WatchdogHandle h[3];
    EXPECT_EQ(WatchdogRegister(&h[0], getpid(), 1, "one", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogRegister(&h[1], getpid(), 2, "two", 0, 0, 0), WATCHDOG_SUCCESS);
    // The third registration is over the limit; the client sees WATCHDOG_BAD_CLIENT and the
    // daemon's log gives the reason.
    EXPECT_EQ(WatchdogRegister(&h[2], getpid(), 3, "three", 0, 0, 0), WATCHDOG_BAD_CLIENT);
    EXPECT_TRUE(wdd.waitForLog("too-many-clients")) << wdd.log();
    // Covers the refused handle as well as the two accepted ones.
    for (WatchdogHandle &handle : h)
        cleanupClient(&handle);
}

TEST(CommandLine, HelpVersionAndAMessageForEveryBadOption) {
    for (const char *flag : {"--help", "-h"}) {
        const RunResult help = runProgram({WDD_PATH, flag});
        EXPECT_EQ(help.exitCode, 0) << flag;
        EXPECT_NE(help.out.find("Usage: wdd"), std::string::npos) << flag;
        EXPECT_NE(help.out.find("--on-miss-level2=ACTION"), std::string::npos) << flag;
    }
    const RunResult version = runProgram({WDD_PATH, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("wdd ", 0), 0u);

    // Each row is a command line and a part of the error it must give. The checks range from
    // unknown and misplaced words to values that are well formed but name a group, signal or
    // program that does not exist.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } bad[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unexpected argument '-x'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--state-dir"}, "option '--state-dir' needs a value"},
        {{"--state-dir=relative"}, "needs an absolute path"},
        {{"--max-clients=0"}, "--max-clients needs a number"},
        {{"--max-clients=12x"}, "--max-clients needs a number"},
        {{"--max-clients=-5"}, "--max-clients needs a number"},
        {{"--keep-qlen=yes"}, "takes no value"},
        {{"--group=no-such-group-here"}, "unknown group 'no-such-group-here'"},
        {{"--on-miss-level0=explode"}, "unknown action 'explode'"},
        {{"--on-miss-level1=signal:NOPE"}, "unknown signal 'NOPE'"},
        {{"--on-miss-level2=exec:relative/path"}, "needs an absolute path"},
        {{"--on-abort-all=exec:/no/such/program"}, "cannot execute '/no/such/program'"},
        {{"--verbose", "--quiet"}, "exclude each other"},
    };
    for (const auto &c : bad) {
        std::vector<std::string> argv = {WDD_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = runProgram(argv);
        // A bad command line gives 2, where a refusal to start on what is found at run time gives
        // 1.
        EXPECT_EQ(r.exitCode, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("Try 'wdd --help'"), std::string::npos) << c.args[0];
    }
}

}  // namespace
}  // namespace riz::test
