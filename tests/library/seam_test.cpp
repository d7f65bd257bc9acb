// White-box tests against the static build: the process-wide daemon
// address, and failures injected at exact system calls through the seam
// (signals during sends, receives and the reply wait; a short send; a
// failing receive).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "riz/common/sys.h"
#include "riz/dll/vorude.h"
#include "riz/dll/vorude_internal.h"
#include "tests/library/fixtures.h"

namespace {

using riz::test::Reply;
using riz::test::StdoutCapture;

// ---------------------------------------------------------------------------
// The daemon address
// ---------------------------------------------------------------------------

void expectDaemonAddress(const APIInfo &info) {
    sockaddr_un expected;
    std::memset(&expected, 0, sizeof expected);
    expected.sun_family = AF_UNIX;
    std::strcpy(expected.sun_path, "/tmp/.watchdog/sock");
    EXPECT_EQ(std::memcmp(&info.addrDaemon, &expected, sizeof expected), 0);
    EXPECT_EQ(info.addrSize, 21);
}

TEST(DaemonAddress, FilledInByTheFirstRegistration) {
    if (fInitialized.load() != 0) GTEST_SKIP() << "this process has registered before";
    riz::test::resetRendezvous();
    riz::test::TestPeer peer;
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 90, 1, "first", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(fInitialized.load(), 1);
    expectDaemonAddress(apiInfo);
    WatchdogUnregister(&h, 0);
}

TEST(DaemonAddress, InitApiLayerTwiceLeavesItTheSame) {
    EXPECT_EQ(initAPILayer(), WATCHDOG_SUCCESS);
    APIInfo first;
    std::memcpy(&first, &apiInfo, sizeof first);
    EXPECT_EQ(initAPILayer(), WATCHDOG_SUCCESS);
    EXPECT_EQ(std::memcmp(&first, &apiInfo, sizeof first), 0);
    EXPECT_EQ(fInitialized.load(), 1);
    expectDaemonAddress(apiInfo);
}

// ---------------------------------------------------------------------------
// Injected failures
// ---------------------------------------------------------------------------

// Each fake fails its first `failures` calls with `error` (only calls that
// match its filter count), then behaves like the real call.
std::atomic<int> failures{0};
std::atomic<int> error{0};
std::atomic<int> calls{0};

bool injectNow() {
    ++calls;
    if (failures.load() <= 0) return false;
    --failures;
    errno = error.load();
    return true;
}

ssize_t failingSend(int fd, const void *buf, size_t len, int flags) {
    if (injectNow()) return -1;
    return riz::sys::libcOps().send(fd, buf, len, flags);
}

ssize_t shortSend(int fd, const void *buf, size_t len, int flags) {
    return riz::sys::libcOps().send(fd, buf, len > 4 ? len - 4 : len, flags);
}

ssize_t failingRecvfrom(int fd, void *buf, size_t len, int flags, sockaddr *from,
                        socklen_t *fromLen) {
    if (injectNow()) return -1;
    return riz::sys::libcOps().recvfrom(fd, buf, len, flags, from, fromLen);
}

// Fails reply waits only (POLLIN); waits for room to send pass through.
int failingReplyPoll(pollfd *fds, nfds_t n, int timeoutMs) {
    if ((fds[0].events & POLLIN) && injectNow()) return -1;
    return riz::sys::libcOps().poll(fds, n, timeoutMs);
}

// The first `queueFull` sends find the daemon's queue full.
std::atomic<int> queueFull{0};

ssize_t fullThenSend(int fd, const void *buf, size_t len, int flags) {
    if (queueFull.fetch_sub(1) > 0) {
        errno = EAGAIN;
        return -1;
    }
    return riz::sys::libcOps().send(fd, buf, len, flags);
}

// Interrupts waits for room to send; reply waits pass through.
int interruptedRoomPoll(pollfd *fds, nfds_t n, int timeoutMs) {
    if ((fds[0].events & POLLOUT) && injectNow()) return -1;
    return riz::sys::libcOps().poll(fds, n, timeoutMs);
}

class Seam : public riz::test::WithPeer {
protected:
    void TearDown() override { riz::sys::ops() = riz::sys::libcOps(); }

    void inject(int count, int err) {
        failures = count;
        error = err;
        calls = 0;
    }
};

TEST_F(Seam, InterruptedSendsAreRepeated) {
    riz::sys::ops().send = failingSend;
    WatchdogHandle h;
    inject(3, EINTR);
    EXPECT_EQ(WatchdogRegister(&h, 91, 1, "eintr", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(calls.load(), 4);
    inject(3, EINTR);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    inject(3, EINTR);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    // Each request went out exactly once.
    ASSERT_TRUE(peer.waitForDatagrams(3));
    EXPECT_EQ(peer.datagramCount(), 3u);
}

TEST_F(Seam, InterruptedReceivesAreRepeated) {
    riz::sys::ops().recvfrom = failingRecvfrom;
    peer.script({Reply::ack(WATCHDOG_BAD_CLIENT), Reply::ack(0)});
    WatchdogHandle h;
    inject(3, EINTR);
    EXPECT_EQ(WatchdogRegister(&h, 92, 1, "eintr", 0, 0, 0), WATCHDOG_BAD_CLIENT);
    EXPECT_EQ(calls.load(), 4);
    inject(2, EINTR);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

TEST_F(Seam, InterruptedWaitForRoomIsRepeated) {
    riz::sys::ops().send = fullThenSend;
    riz::sys::ops().poll = interruptedRoomPoll;
    WatchdogHandle h;
    queueFull = 2;
    inject(1, EINTR);
    EXPECT_EQ(WatchdogRegister(&h, 93, 1, "room", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(calls.load(), 3);  // two waits for room, the first one interrupted
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

TEST_F(Seam, InterruptedReplyWaitIsNotRepeated) {
    riz::sys::ops().poll = failingReplyPoll;
    for (bool unregistering : {false, true}) {
        SCOPED_TRACE(unregistering ? "unregister" : "register");
        WatchdogHandle h;
        if (unregistering) {
            ASSERT_EQ(WatchdogRegister(&h, 94, 1, "wait", 0, 0, 0), WATCHDOG_SUCCESS);
        }
        inject(1, EINTR);
        StdoutCapture out;
        const int status = unregistering ? WatchdogUnregister(&h, 0)
                                         : WatchdogRegister(&h, 94, 1, "wait", 0, 0, 0);
        EXPECT_EQ(status, WATCHDOG_INTERNAL_ERROR);
        EXPECT_EQ(out.text(), "Dedivira ZAV recvReply: cannot select (errno = 4).\n");
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(h.isAttached, 0);
        if (unregistering) {
            EXPECT_FALSE(riz::test::pathExists(h.name));
        } else {
            cleanupClient(&h);
        }
    }
}

TEST_F(Seam, FailedSendOrReceiveIsASocketError) {
    struct Case {
        const char *what;
        riz::sys::Ops ops;
        int err;
    };
    riz::sys::Ops shortSends = riz::sys::libcOps();
    shortSends.send = shortSend;
    riz::sys::Ops brokenSends = riz::sys::libcOps();
    brokenSends.send = failingSend;
    riz::sys::Ops brokenReceives = riz::sys::libcOps();
    brokenReceives.recvfrom = failingRecvfrom;
    const Case cases[] = {
        {"request not sent whole", shortSends, 0},
        {"send fails", brokenSends, EIO},
        {"receive fails", brokenReceives, ECONNRESET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WatchdogHandle h;
        riz::sys::ops() = c.ops;
        inject(1, c.err);
        StdoutCapture out;
        EXPECT_EQ(WatchdogRegister(&h, 95, 1, "fail", 0, 0, 0), WATCHDOG_SOCK_ERROR);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(h.isAttached, 0);
        EXPECT_TRUE(riz::test::isSocketFile(h.name));
        riz::sys::ops() = riz::sys::libcOps();
        cleanupClient(&h);
    }
}

}  // namespace
