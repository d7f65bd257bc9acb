// White-box tests against the static build: the process-wide daemon
// address, and failures injected at exact system calls through the seam
// (signals during sends, receives and the reply wait; a short send; a
// failing receive).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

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

// A daemon whose queue is full: the non-blocking first try finds no room,
// and the first `interruptedBlockedSends` blocking sends are interrupted by
// a signal before room comes. Every send time-out set is recorded.
std::atomic<int> interruptedBlockedSends{0};
std::atomic<int> blockingSends{0};
std::atomic<int> sendBoundsSet{0};
std::atomic<long> lastSendBoundMs{0};

ssize_t fullQueueSend(int fd, const void *buf, size_t len, int flags) {
    if (flags & MSG_DONTWAIT) {
        errno = EAGAIN;
        return -1;
    }
    ++blockingSends;
    if (interruptedBlockedSends.fetch_sub(1) > 0) {
        errno = EINTR;
        return -1;
    }
    return riz::sys::libcOps().send(fd, buf, len, flags);
}

int recordingSetsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    if (level == SOL_SOCKET && name == SO_SNDTIMEO && len == sizeof(timeval)) {
        const auto *bound = static_cast<const timeval *>(value);
        ++sendBoundsSet;
        lastSendBoundMs = bound->tv_sec * 1000 + bound->tv_usec / 1000;
    }
    return riz::sys::libcOps().setsockopt(fd, level, name, value, len);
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

TEST_F(Seam, AFullQueueIsWaitedOutByABoundedBlockingSendThatSurvivesSignals) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 93, 1, "room", 0, 0, 0), WATCHDOG_SUCCESS);
    riz::sys::ops().send = fullQueueSend;
    riz::sys::ops().setsockopt = recordingSetsockopt;
    interruptedBlockedSends = 2;
    blockingSends = 0;
    sendBoundsSet = 0;
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(blockingSends.load(), 3);  // two interrupted, the third went out
    // The bound is set when the queue is found full and set again, to what
    // is left of it, after each signal: a storm cannot stretch the wait.
    EXPECT_EQ(sendBoundsSet.load(), 3);
    EXPECT_GT(lastSendBoundMs.load(), 0);
    EXPECT_LE(lastSendBoundMs.load(), 5000);
    riz::sys::ops() = riz::sys::libcOps();
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(peer.waitForDatagrams(3));
    EXPECT_EQ(peer.datagramCount(), 3u);  // register, one ping, unregister
}

TEST_F(Seam, ABlockingSendThatTimesOutIsASocketError) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 95, 1, "room", 0, 0, 0), WATCHDOG_SUCCESS);
    riz::sys::ops().send = [](int, const void *, size_t, int) -> ssize_t {
        ++blockingSends;
        errno = EAGAIN;  // the first try and the bounded wait alike
        return -1;
    };
    blockingSends = 0;
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SOCK_ERROR);
    EXPECT_EQ(blockingSends.load(), 2);  // one non-blocking try, one bounded wait
    riz::sys::ops() = riz::sys::libcOps();
    WatchdogUnregister(&h, 0);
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
