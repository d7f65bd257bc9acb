// The four public calls around the exchange: argument failures, the
// node-down marker, a missing daemon or directory, the release of the
// socket, and the diagnostic lines on stdout. (Leftovers at the client path:
// leftover_file_test.cpp.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/library/fixtures.h"
#include "tests/support/isolate.h"

namespace {

using riz::test::expectedClientPath;
using riz::test::isOpen;
using riz::test::isSocketFile;
using riz::test::kMarker;
using riz::test::monotonicMs;
using riz::test::pathExists;
using riz::test::sameBytes;
using riz::test::StdoutCapture;
using riz::test::TestPeer;
using riz::test::writeFile;

// ---------------------------------------------------------------------------
// Argument checks
// ---------------------------------------------------------------------------

using Arguments = riz::test::WithPeer;

// Each row spoils a single argument and keeps the rest valid, so a wrong verdict points at one
// check. The null handle is tried separately below.
TEST_F(Arguments, BadRegistrationArgumentsTouchNothing) {
    struct Case {
        const char *what;
        pid_t pid;
        int margin;
        int level;
        int option;
    };
    const Case cases[] = {
        {"negative pid", -1, 0, 0, 0},      {"margin 99", 1, 99, 0, 0},
        {"margin 180001", 1, 180001, 0, 0}, {"negative margin", 1, -1, 0, 0},
        {"level -1", 1, 0, -1, 0},          {"level 3", 1, 0, 3, 0},
        {"option 1", 1, 0, 0, 1},           {"option -1", 1, 0, 0, -1},
    };
    WatchdogHandle h;
    // A known byte pattern makes a write to any part of the handle show up in the comparison with
    // the copy.
    std::memset(&h, 0x3C, sizeof h);
    const WatchdogHandle before = h;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WatchdogRegister(&h, c.pid, 5, "bad", c.margin, c.level, c.option),
                  WATCHDOG_INVALID);
        EXPECT_TRUE(sameBytes(h, before));
        EXPECT_FALSE(pathExists(expectedClientPath(c.pid, 5)));
    }
    EXPECT_EQ(WatchdogRegister(nullptr, 1, 5, "null", 0, 0, 0), WATCHDOG_INVALID);
    // Eight rows plus the null handle make nine refused calls, and none of them may reach the
    // daemon.
    EXPECT_EQ(peer.datagramCount(), 0u);
}

TEST_F(Arguments, BadOptionOrNullHandleChangesNothing) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 50, 1, "options", 0, 0, 0), WATCHDOG_SUCCESS);
    const WatchdogHandle before = h;
    // The three calls share one signature, so the same refusals can be run against each of them.
    const std::function<int(WatchdogHandle *, int)> calls[] = {WatchdogPing, WatchdogUnregister,
                                                               WatchdogAbortAll};
    for (const auto &call : calls) {
        for (int option : {1, -1, 0x7FFFFFFF})
            EXPECT_EQ(call(&h, option), WATCHDOG_INVALID);
        // The option is valid here, which leaves the null handle as the only ground for refusal.
        EXPECT_EQ(call(nullptr, 0), WATCHDOG_INVALID);
        EXPECT_TRUE(sameBytes(h, before));
        EXPECT_EQ(h.isAttached, 1);
        EXPECT_TRUE(isSocketFile(h.name));
        EXPECT_TRUE(isOpen(h.socket));
    }
    // A null handle has to be harmless here too: h must still ping successfully below.
    cleanupClient(nullptr);
    // Three calls with three bad options and one null handle each make twelve refusals, so the
    // count must not move.
    EXPECT_EQ(peer.datagramCount(), 1u);  // only the registration
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

// ---------------------------------------------------------------------------
// Releasing the client socket
// ---------------------------------------------------------------------------

using Release = riz::test::WithPeer;

TEST_F(Release, UnregisterAbortAllAndCleanupClientCloseAndRemove) {
    // The first two ways send a request and check its status; cleanupClient is only local and
    // sends nothing, which the datagram count at the end relies on.
    const std::function<void(WatchdogHandle *)> releases[] = {
        [](WatchdogHandle *h) { EXPECT_EQ(WatchdogUnregister(h, 0), WATCHDOG_SUCCESS); },
        [](WatchdogHandle *h) { EXPECT_EQ(WatchdogAbortAll(h, 0), WATCHDOG_SUCCESS); },
        [](WatchdogHandle *h) { cleanupClient(h); },
    };
    for (const auto &release : releases) {
        WatchdogHandle h;
        ASSERT_EQ(WatchdogRegister(&h, 51, 2, "release", 0, 0, 0), WATCHDOG_SUCCESS);
        // Copied before the release, so that the fields meant to survive it can be compared
        // afterwards.
        const WatchdogHandle before = h;
        release(&h);
        EXPECT_EQ(h.isAttached, 0);
        // h.socket still holds the old number, so this asks about the closed descriptor. It would
        // mislead if something opened a new descriptor with that number in between.
        EXPECT_FALSE(isOpen(h.socket));
        EXPECT_FALSE(pathExists(h.name));
        // socket and the path keep their old contents.
        EXPECT_EQ(h.socket, before.socket);
        EXPECT_STREQ(h.name, before.name);
        // A released handle is no client any more.
        EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_INVALID);
        EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_INVALID);
    }
    // The rounds send register and unregister, register and abort-all, then register alone: 2 + 2
    // + 1 = 5. Index 3 is therefore the abort-all, and the refused calls on released handles add
    // nothing.
    ASSERT_TRUE(peer.waitForDatagrams(5));
    EXPECT_EQ(peer.datagrams()[3].type(), WATCHDOG_ABORT_ALL_PACKET);
    EXPECT_EQ(peer.datagramCount(), 5u);
}

// ---------------------------------------------------------------------------
// The node-down marker
// ---------------------------------------------------------------------------

using NodeDown = riz::test::WithPeer;

// Anything at the marker path that can be opened for reading means down:
// a file, a directory, or a FIFO without a writer (which must not hang).
TEST_F(NodeDown, RegistrationIsRefusedBeforeAnythingElse) {
    const std::function<bool()> markers[] = {
        [] { return writeFile(kMarker, "any contents"); },
        [] { return mkdir(kMarker, 0755) == 0; },
        [] { return mkfifo(kMarker, 0644) == 0; },
    };
    const std::string path = expectedClientPath(52, 3);
    // An ordinary file waits at the client path. If it is still there and still no socket after
    // the call, the refusal came before the path was touched.
    ASSERT_TRUE(writeFile(path, "earlier file"));
    for (const auto &makeMarker : markers) {
        ASSERT_TRUE(makeMarker());
        WatchdogHandle h;
        std::memset(&h, 0x11, sizeof h);
        const WatchdogHandle before = h;
        // Opening a FIFO for reading blocks until a writer appears unless it is opened
        // non-blocking, so the time limit is what catches a hang on the third marker.
        const int64_t start = monotonicMs();
        EXPECT_EQ(WatchdogRegister(&h, 52, 3, "down", 0, 0, 0), WATCHDOG_NODE_DOWN);
        EXPECT_LT(monotonicMs() - start, 2000);
        EXPECT_TRUE(sameBytes(h, before));
        EXPECT_TRUE(pathExists(path) && !isSocketFile(path));
        // The argument checks still come first.
        EXPECT_EQ(WatchdogRegister(&h, 52, 3, "down", 99, 0, 0), WATCHDOG_INVALID);
        // remove() deletes a file, an empty directory or a FIFO alike. The marker must be gone
        // before the next round, or mkdir and mkfifo would fail because the path exists.
        ASSERT_EQ(remove(kMarker), 0);
    }
    EXPECT_EQ(peer.datagramCount(), 0u);
}

TEST_F(NodeDown, PingConsultsTheMarkerOnlyWhenTheSendFails) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 53, 4, "ping", 0, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(writeFile(kMarker));
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    // Both the registration and the ping must have arrived before the peer is stopped, so that
    // only the next ping meets a missing daemon.
    ASSERT_TRUE(peer.waitForDatagrams(2));

    peer.stop();
    // The same failed send gives two results: node down while the marker exists, a plain socket
    // error once it is removed.
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_NODE_DOWN);
    ASSERT_EQ(remove(kMarker), 0);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SOCK_ERROR);
    cleanupClient(&h);
}

// Unregistration and abort-all never look at the marker: the request goes
// out (or fails with WATCHDOG_SOCK_ERROR) and the socket is released.
TEST_F(NodeDown, UnregisterAndAbortAllIgnoreTheMarker) {
    struct Case {
        const char *what;
        int (*call)(WatchdogHandle *, int);
        bool daemonUp;
        int expected;
    };
    const Case cases[] = {
        {"unregister, daemon up", WatchdogUnregister, true, WATCHDOG_SUCCESS},
        {"abort-all, daemon up", WatchdogAbortAll, true, WATCHDOG_SUCCESS},
        {"unregister, daemon gone", WatchdogUnregister, false, WATCHDOG_SOCK_ERROR},
        {"abort-all, daemon gone", WatchdogAbortAll, false, WATCHDOG_SOCK_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The last case follows one that stopped the peer, so the daemon has to be brought up
        // again before each registration.
        peer.start();
        WatchdogHandle h;
        ASSERT_EQ(WatchdogRegister(&h, 54, 5, "ignore", 0, 0, 0), WATCHDOG_SUCCESS);
        // The marker is created only after registering, because a registration would be refused
        // while it exists.
        ASSERT_TRUE(writeFile(kMarker));
        if (!c.daemonUp) peer.stop();
        const int64_t start = monotonicMs();
        EXPECT_EQ(c.call(&h, 0), c.expected);
        EXPECT_LT(monotonicMs() - start, 2000);  // nothing waited for
        EXPECT_FALSE(pathExists(h.name));
        EXPECT_EQ(h.isAttached, 0);
        ASSERT_EQ(remove(kMarker), 0);
    }
}

// As root every file can be opened; a second user shows that a marker the
// caller may not read counts as absent.
TEST(NodeDownMarker, UnreadableMarkerCountsAsAbsent) {
    if (!riz::test::haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    struct Case {
        mode_t mode;
        int expected;  // no daemon: a registration past the marker fails to send
    };
    // With mode 0644 the second user can open the marker and is refused. With 0000 the open fails,
    // so the registration goes on until it finds no daemon.
    for (const Case c : {Case{0644, WATCHDOG_NODE_DOWN}, Case{0000, WATCHDOG_SOCK_ERROR}}) {
        SCOPED_TRACE(c.mode);
        riz::test::resetRendezvous();
        ASSERT_TRUE(writeFile(kMarker, "", c.mode));
        // The change of user cannot be undone, so it happens in a child and the parent stays root
        // for the next round.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: once setuid has given up root, setgid would no longer be
            // permitted. Exit code 100 marks a failed switch and matches neither expected status.
            if (setgid(4343) != 0 || setuid(4343) != 0) _exit(100);
            WatchdogHandle h;
            // The status travels as the exit code, which keeps only the low eight bits. _exit
            // leaves without running the exit handlers inherited from the test process.
            _exit(WatchdogRegister(&h, 55, 6, "unreadable", 0, 0, 0));
        }
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        ASSERT_TRUE(WIFEXITED(wstatus));
        EXPECT_EQ(WEXITSTATUS(wstatus), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Missing daemon, missing directory
// ---------------------------------------------------------------------------

using Rendezvous = riz::test::NoDaemon;

TEST_F(Rendezvous, MissingDaemonSocketKeepsTheClientSocketUntilReleased) {
    WatchdogHandle h;
    StdoutCapture out;
    EXPECT_EQ(WatchdogRegister(&h, 56, 7, "nodaemon", 0, 0, 0), WATCHDOG_SOCK_ERROR);
    EXPECT_EQ(out.text(), "");
    // Not attached, yet the ping and the unregistration below fail in the send and not with
    // WATCHDOG_INVALID: a zero isAttached alone does not make a handle unusable.
    EXPECT_EQ(h.isAttached, 0);
    EXPECT_TRUE(isSocketFile(h.name));
    EXPECT_TRUE(isOpen(h.socket));
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SOCK_ERROR);
    // A request that could not be sent has no reply to wait for, so the call must return quickly.
    const int64_t start = monotonicMs();
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SOCK_ERROR);
    EXPECT_LT(monotonicMs() - start, 2000);
    EXPECT_FALSE(pathExists(h.name));
    EXPECT_FALSE(isOpen(h.socket));
}

TEST_F(Rendezvous, MissingDirectoryLeavesNoSocket) {
    riz::test::resetRendezvous(false);
    WatchdogHandle h;
    std::memset(&h, 0, sizeof h);
    // Values that a successful registration would not leave behind. They must survive, which shows
    // that only the name is filled in when bind fails.
    h.socket = -7;
    h.isAttached = 5;
    // Counted beforehand, so that a socket opened and then not closed after the failed bind shows
    // up as one descriptor too many.
    const int descriptors = riz::test::openDescriptorCount();
    EXPECT_EQ(WatchdogRegister(&h, 57, 8, "nodir", 0, 0, 0), WATCHDOG_SOCK_ERROR);
    EXPECT_STREQ(h.name, "/tmp/.watchdog/cl_sock_57_8");
    EXPECT_EQ(h.socket, -7);
    EXPECT_EQ(h.isAttached, 5);
    EXPECT_EQ(riz::test::openDescriptorCount(), descriptors);
    EXPECT_FALSE(pathExists(riz::test::kDir));  // the library never creates it
}

// ---------------------------------------------------------------------------
// Diagnostics: exactly three lines exist, each printed on standard output
// ---------------------------------------------------------------------------

// Lowers the descriptor limit to what is open now, so that opening any
// descriptor fails with EMFILE.
class NoFreeDescriptors {
public:
    // dup returns the lowest free number, and the soft limit is one above the highest number
    // allowed. With 0 to 4 open, probe is 5 and the limit becomes 5, so the next descriptor would
    // need number 5 and is refused.
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &old_);
        int probe = dup(2);
        rlimit tight = old_;
        tight.rlim_cur = static_cast<rlim_t>(probe);
        // Closing the probe frees its number again, but the new limit already excludes it.
        close(probe);
        setrlimit(RLIMIT_NOFILE, &tight);
    }
    // Only the soft limit was lowered, so raising it back to the old value needs no privilege.
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &old_); }

private:
    rlimit old_{};
};

TEST(DiagnosticLines, ArePrintedExactlyOnStdout) {
    riz::test::resetRendezvous();
    {
        SCOPED_TRACE("open");
        WatchdogHandle h;
        // The capture begins before the limit and is read after it is lifted, so the shortage
        // falls on the registration alone.
        StdoutCapture out;
        int status;
        {
            NoFreeDescriptors limit;
            status = WatchdogRegister(&h, 60, 1, "open", 0, 0, 0);
        }
        EXPECT_EQ(status, WATCHDOG_SOCK_ERROR);
        // On Linux 24 is EMFILE, the error the lowered limit provokes.
        EXPECT_EQ(out.text(),
                  "Dedivira ZAV WatchdogRegister: cannot open datagram socket (errno=24).\n");
        EXPECT_FALSE(pathExists(h.name));
    }
    {
        SCOPED_TRACE("bind");
        riz::test::resetRendezvous(false);
        WatchdogHandle h;
        StdoutCapture out;
        EXPECT_EQ(WatchdogRegister(&h, 60, 2, "bind", 0, 0, 0), WATCHDOG_SOCK_ERROR);
        // Errno 2 is ENOENT: the directory is missing. That case adds the second line with the
        // likely cause.
        EXPECT_EQ(out.text(),
                  "Dedivira ZAV WatchdogRegister: cannot bind datagram socket (errno=2).\n"
                  "Dedivira ZAV WatchdogRegister: /tmp/.watchdog is not visible here: wdd is not "
                  "running, or this process has a private /tmp (PrivateTmp=yes); a service needs "
                  "BindPaths=/tmp/.watchdog.\n");
    }
    {
        SCOPED_TRACE("select");
        riz::test::resetRendezvous();
        TestPeer peer;
        // A silent peer keeps the registration waiting in select, where the alarm signal then
        // interrupts it; errno 4 is EINTR.
        peer.setDefaultReply(riz::test::Reply::silence());
        WatchdogHandle h;
        int status;
        StdoutCapture out;
        {
            riz::test::AlarmSignals alarm(200 * 1000, 0);
            status = WatchdogRegister(&h, 60, 3, "select", 0, 0, 0);
        }
        EXPECT_EQ(status, WATCHDOG_INTERNAL_ERROR);
        EXPECT_EQ(out.text(), "Dedivira ZAV recvReply: cannot select (errno = 4).\n");
        EXPECT_EQ(h.isAttached, 0);
        // The failed registration still holds its socket, so it is released here.
        cleanupClient(&h);
    }
}

TEST(DiagnosticLines, BeginWithWhateverModuleNamePointsAt) {
    riz::test::resetRendezvous(false);
    char *saved = MODULE_NAME;
    // MODULE_NAME is a plain char pointer, so it needs a writable array that outlives the call.
    // The old pointer goes back before the text is checked.
    char other[] = "Other Name";
    MODULE_NAME = other;
    WatchdogHandle h;
    StdoutCapture out;
    EXPECT_EQ(WatchdogRegister(&h, 61, 1, "name", 0, 0, 0), WATCHDOG_SOCK_ERROR);
    MODULE_NAME = saved;
    // The bind line and the line that names the likely cause, both.
    const std::string text = out.text();
    // rfind with position 0 can match only at the very start, so this is a prefix test; the rest
    // of the second line is left open.
    EXPECT_EQ(text.rfind("Other Name WatchdogRegister: cannot bind datagram socket (errno=2).\n"
                         "Other Name WatchdogRegister: /tmp/.watchdog is not visible here",
                         0),
              0u)
        << text;
}

TEST(DiagnosticLines, NothingElseIsEverPrinted) {
    riz::test::resetRendezvous();
    TestPeer peer;
    // Scripted replies go to requests that expect one. The registration takes status 6, the ping
    // takes none, and the unregistration takes the bad magic; the second registration then gets
    // the default reply.
    peer.script({riz::test::Reply::ack(6), riz::test::Reply::badMagic()});
    StdoutCapture out;
    WatchdogHandle h;
    EXPECT_EQ(WatchdogRegister(&h, 62, 1, "quiet", 0, 0, 0), WATCHDOG_BAD_CLIENT);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_BAD_ACK);
    // A bad acknowledgement still releases the socket, so the handle is no longer usable.
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_INVALID);
    EXPECT_EQ(WatchdogRegister(&h, 62, 1, "quiet", 0, 0, 0), WATCHDOG_SUCCESS);
    peer.stop();
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SOCK_ERROR);
    EXPECT_EQ(WatchdogAbortAll(&h, 0), WATCHDOG_SOCK_ERROR);
    EXPECT_EQ(out.text(), "");
}

}  // namespace
