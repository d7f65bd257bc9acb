// White-box tests against the static build: the process-wide daemon
// address, failures injected at exact system calls through the seam
// (signals during sends, receives and the reply wait; a short send; a
// failing receive), the waits for room in a full queue (pauses, the line of
// a process's threads, the send time-out handed to the kernel at the end),
// and a client socket numbered past the in-process ownership table.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "riz/common/sys.h"
#include "riz/daemon/room_wait.h"
#include "riz/dll/client_socket.h"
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

// A daemon whose queue is full: the first `fullTries` non-blocking tries
// find no room (all of them while `queueFull` is set); the first
// `interruptedBlockedSends` blocking sends are interrupted by a signal
// before room comes, and the rest find none either. Every non-blocking try,
// every pause and every send time-out set is recorded.
std::atomic<int> fullTries{0};
std::atomic<int> tries{0};
std::atomic<bool> queueFull{false};
std::atomic<int> interruptedBlockedSends{0};
std::atomic<int> blockingSends{0};
std::atomic<int> sendBoundsSet{0};
std::atomic<long> firstSendBoundUs{0};
std::atomic<long> lastSendBoundUs{0};
std::atomic<bool> boundsWellFormed{true};
std::atomic<int> pauses{0};
std::atomic<long> longestPauseUs{0};

ssize_t fullQueueSend(int fd, const void *buf, size_t len, int flags) {
    if (flags & MSG_DONTWAIT) {
        ++tries;
        if (queueFull.load() || fullTries.fetch_sub(1) > 0) {
            errno = EAGAIN;
            return -1;
        }
        return riz::sys::libcOps().send(fd, buf, len, flags);
    }
    ++blockingSends;
    if (interruptedBlockedSends.fetch_sub(1) > 0) {
        // The signal comes a little into the wait, so what is left of the
        // bound is no whole number of seconds.
        usleep(30'000);
        errno = EINTR;
        return -1;
    }
    errno = EAGAIN;  // the bounded wait ran out
    return -1;
}

int recordingSleep(clockid_t clock, int flags, const timespec *until, timespec *left) {
    timespec now{};
    clock_gettime(clock, &now);
    const long us =
        (until->tv_sec - now.tv_sec) * 1'000'000L + (until->tv_nsec - now.tv_nsec) / 1000;
    ++pauses;
    if (us > longestPauseUs) longestPauseUs = us;
    return riz::sys::libcOps().clockNanosleep(clock, flags, until, left);
}

int recordingSetsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    if (level == SOL_SOCKET && name == SO_SNDTIMEO && len == sizeof(timeval)) {
        const auto *bound = static_cast<const timeval *>(value);
        if (bound->tv_sec < 0 || bound->tv_usec < 0 || bound->tv_usec >= 1'000'000)
            boundsWellFormed = false;
        const long us = bound->tv_sec * 1'000'000L + bound->tv_usec;
        if (sendBoundsSet++ == 0) firstSendBoundUs = us;
        lastSendBoundUs = us;
    }
    return riz::sys::libcOps().setsockopt(fd, level, name, value, len);
}

void fakeFullQueue(int triesWithoutRoom, int interruptedBlocked) {
    fullTries = triesWithoutRoom;
    tries = 0;
    queueFull = false;
    interruptedBlockedSends = interruptedBlocked;
    blockingSends = 0;
    sendBoundsSet = 0;
    boundsWellFormed = true;
    pauses = 0;
    longestPauseUs = 0;
    riz::sys::ops().send = fullQueueSend;
    riz::sys::ops().clockNanosleep = recordingSleep;
    riz::sys::ops().setsockopt = recordingSetsockopt;
}

// Every try finds the queue full until `queueFull` is cleared.
void fakeQueueFullUntilCleared() {
    fakeFullQueue(0, 0);
    queueFull = true;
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

// A sender waiting in the kernel costs the daemon a wake-up for every
// datagram it reads: room is waited for in user space, with growing pauses
// no longer than the daemon allows for, and a non-blocking try after each.
TEST_F(Seam, AFullQueueIsWaitedOutWithPausesAndTries) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 93, 1, "room", 0, 0, 0), WATCHDOG_SUCCESS);
    fakeFullQueue(10, 0);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(tries.load(), 11);   // the first and nine more found no room
    EXPECT_EQ(pauses.load(), 10);  // one before each try after the first
    EXPECT_LE(longestPauseUs.load(), riz::kLongestRoomPauseUs);
    EXPECT_GE(longestPauseUs.load(), riz::kLongestRoomPauseUs / 2);  // they grew
    EXPECT_EQ(blockingSends.load(), 0);
    EXPECT_EQ(sendBoundsSet.load(), 0);
    riz::sys::ops() = riz::sys::libcOps();
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(peer.waitForDatagrams(3));
    EXPECT_EQ(peer.datagramCount(), 3u);  // register, one ping, unregister
}

// The last second of the 5 s is waited in the kernel, whose waiters are
// served in the order they came (no waiter starves for the whole bound
// behind luckier ones, or behind senders that block there), with a bound of
// what is left that signals cannot stretch; then the send is a socket error.
TEST_F(Seam, AQueueThatStaysFullIsWaitedInTheKernelLastThenASocketError) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 95, 1, "room", 0, 0, 0), WATCHDOG_SUCCESS);
    fakeFullQueue(1 << 30, 2);
    const int64_t startMs = riz::monotonicMs();
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SOCK_ERROR);
    EXPECT_GE(riz::monotonicMs() - startMs, 4000);  // four seconds of pauses first
    EXPECT_EQ(blockingSends.load(), 3);             // two interrupted, the third ran out
    EXPECT_LE(longestPauseUs.load(), riz::kLongestRoomPauseUs);
    // The bound is set when the pauses are over and set again, to what is
    // left of it, after each signal: a timeval of seconds and microseconds
    // holding what is left of the 5 s after the pauses, less the 60 ms the
    // signals took: never 1 000 s, nor milliseconds read as microseconds.
    EXPECT_EQ(sendBoundsSet.load(), 3);
    EXPECT_TRUE(boundsWellFormed.load());
    EXPECT_LE(firstSendBoundUs.load(), 1'000'000);
    EXPECT_GE(firstSendBoundUs.load(), 100'000);
    EXPECT_LE(lastSendBoundUs.load(), firstSendBoundUs.load() - 50'000);
    riz::sys::ops() = riz::sys::libcOps();
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(peer.waitForDatagrams(2));
    EXPECT_EQ(peer.datagramCount(), 2u);  // register, unregister
}

// Threads of one process waiting for room stand in line: one of them tries
// at a time while the queue stays full, and once there is room every one of
// them gets in.
// Threads of one process, each with a handle registered for it, that ping
// once each when started.
class PingingThreads {
public:
    PingingThreads(int count, pid_t pid, const char *desc) : handles_(static_cast<size_t>(count)) {
        for (size_t i = 0; i < handles_.size(); ++i)
            registered_ &= WatchdogRegister(&handles_[i], pid, static_cast<pthread_t>(i + 1), desc,
                                            0, 0, 0) == WATCHDOG_SUCCESS;
    }
    ~PingingThreads() {
        for (WatchdogHandle &h : handles_)
            cleanupClient(&h);
    }
    bool registered() const { return registered_; }
    void start() {
        for (size_t i = 0; i < handles_.size(); ++i)
            threads_.emplace_back([this, i] {
                if (WatchdogPing(&handles_[i], 0) == WATCHDOG_SUCCESS) ++succeeded_;
            });
    }
    // How many of the pings succeeded, once every thread is done.
    int join() {
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
        return succeeded_.load();
    }

private:
    std::vector<WatchdogHandle> handles_;
    std::vector<std::thread> threads_;
    std::atomic<int> succeeded_{0};
    bool registered_ = true;
};

TEST_F(Seam, ThreadsWaitingForRoomTakeTurnsAndAllGetIn) {
    constexpr int kThreads = 16;
    PingingThreads line(kThreads, 96, "line");
    ASSERT_TRUE(line.registered());
    fakeQueueFullUntilCleared();
    line.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int triesWhileFull = tries.load();
    queueFull = false;
    const int succeeded = line.join();
    riz::sys::ops() = riz::sys::libcOps();
    EXPECT_EQ(succeeded, kThreads);
    // Each thread's first try, and one thread's pauses allow about ten more
    // in 300 ms; sixteen that each went on trying would make some 160 more.
    EXPECT_LE(triesWhileFull, kThreads + 3 * 10);
    ASSERT_TRUE(peer.waitForDatagrams(2 * kThreads));
    EXPECT_EQ(peer.datagramCount(), size_t{2 * kThreads});  // a registration and a ping each
}

// The daemon goes away while a process's threads wait for room: its head
// finds the peer gone, and the whole line wakes to connect afresh and get
// in, none of it sleeping out the lease of a head that is done (up to a
// second in which its pings wait for nothing).
std::atomic<bool> peerGone{false};
std::mutex refusedMutex;
std::vector<int> refusedFds;
std::atomic<int> lineWaits{0};
std::atomic<int> lineWaitsTimedOut{0};

// While the queue is full every try finds none; once the peer is gone each
// socket's first try is refused, and its tries after connecting afresh get in.
ssize_t queueThenPeerGoneSend(int fd, const void *buf, size_t len, int flags) {
    if (peerGone.load()) {
        std::lock_guard<std::mutex> lock(refusedMutex);
        if (std::find(refusedFds.begin(), refusedFds.end(), fd) == refusedFds.end()) {
            refusedFds.push_back(fd);
            errno = ECONNREFUSED;
            return -1;
        }
        return riz::sys::libcOps().send(fd, buf, len, flags);
    }
    return fullQueueSend(fd, buf, len, flags);
}

long recordingFutex(uint32_t *word, int op, uint32_t value, const timespec *timeout) {
    const bool waits = (op & FUTEX_CMD_MASK) == FUTEX_WAIT;
    if (waits) ++lineWaits;
    const long rc = riz::sys::libcOps().futex(word, op, value, timeout);
    if (waits && rc == -1 && errno == ETIMEDOUT) ++lineWaitsTimedOut;
    return rc;
}

TEST_F(Seam, ALineWhoseHeadFindsThePeerGoneAllConnectsAfreshAtOnce) {
    constexpr int kThreads = 8;
    PingingThreads line(kThreads, 97, "gone");
    ASSERT_TRUE(line.registered());
    fakeQueueFullUntilCleared();
    peerGone = false;
    refusedFds.clear();
    lineWaits = 0;
    lineWaitsTimedOut = 0;
    riz::sys::ops().send = queueThenPeerGoneSend;
    riz::sys::ops().futex = recordingFutex;
    line.start();
    // Every thread but the head asleep in the line, and the head pausing.
    for (int spins = 0; (lineWaits.load() < kThreads - 1 || pauses.load() < 1) && spins < 30'000;
         ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(lineWaits.load(), kThreads - 1);
    peerGone = true;
    const int succeeded = line.join();
    riz::sys::ops() = riz::sys::libcOps();
    EXPECT_EQ(succeeded, kThreads);
    EXPECT_EQ(lineWaitsTimedOut.load(), 0);  // each was woken, none slept its wait out
    ASSERT_TRUE(peer.waitForDatagrams(2 * kThreads));
    EXPECT_EQ(peer.datagramCount(), size_t{2 * kThreads});  // a registration and a ping each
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

// ---------------------------------------------------------------------------
// A client socket numbered past the ownership table
// ---------------------------------------------------------------------------

// Descriptors that high need a descriptor limit above 65 536, which a test
// cannot always raise. Through the seam the library is handed this number
// for each new socket instead, and every call translates it back to the
// real socket behind it.
constexpr int kHighFd = riz::client::kOwnedTableSize + 4464;
std::atomic<int> realOfHigh{-1};

int realFd(int fd) {
    return fd == kHighFd ? realOfHigh.load() : fd;
}

riz::sys::Ops highNumberedOps() {
    riz::sys::Ops ops = riz::sys::libcOps();
    ops.socket = [](int domain, int type, int protocol) {
        const int fd = riz::sys::libcOps().socket(domain, type, protocol);
        if (fd < 0) return fd;
        realOfHigh = fd;
        return kHighFd;
    };
    ops.bind = [](int fd, const sockaddr *a, socklen_t l) {
        return riz::sys::libcOps().bind(realFd(fd), a, l);
    };
    ops.connect = [](int fd, const sockaddr *a, socklen_t l) {
        return riz::sys::libcOps().connect(realFd(fd), a, l);
    };
    ops.send = [](int fd, const void *b, size_t n, int f) {
        return riz::sys::libcOps().send(realFd(fd), b, n, f);
    };
    ops.recvfrom = [](int fd, void *b, size_t n, int f, sockaddr *from, socklen_t *len) {
        return riz::sys::libcOps().recvfrom(realFd(fd), b, n, f, from, len);
    };
    ops.poll = [](pollfd *fds, nfds_t n, int timeoutMs) {
        pollfd real = fds[0];  // the library waits on one descriptor at a time
        real.fd = realFd(real.fd);
        const int rc = riz::sys::libcOps().poll(&real, n, timeoutMs);
        fds[0].revents = real.revents;
        return rc;
    };
    ops.close = [](int fd) { return riz::sys::libcOps().close(realFd(fd)); };
    ops.getsockopt = [](int fd, int level, int name, void *v, socklen_t *l) {
        return riz::sys::libcOps().getsockopt(realFd(fd), level, name, v, l);
    };
    ops.setsockopt = [](int fd, int level, int name, const void *v, socklen_t l) {
        return riz::sys::libcOps().setsockopt(realFd(fd), level, name, v, l);
    };
    return ops;
}

TEST_F(Seam, AClientSocketPastTheOwnershipTableIsProvenByTheKernelAlone) {
    riz::sys::ops() = highNumberedOps();
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 96, 1, "high", 0, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(h.socket, kHighFd);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    const WatchdogHandle copy = h;
    peer.script({Reply::ack(WATCHDOG_BAD_CLIENT)});
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_BAD_CLIENT);
    EXPECT_FALSE(riz::test::pathExists(h.name));

    // The number goes to a newer client; the stale copy is refused, its
    // file and socket left alone, though the number is not in the table.
    WatchdogHandle newer;
    ASSERT_EQ(WatchdogRegister(&newer, 96, 1, "newer", 0, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(newer.socket, kHighFd);
    WatchdogHandle stale = copy;
    EXPECT_EQ(WatchdogPing(&stale, 0), WATCHDOG_INVALID);
    EXPECT_EQ(WatchdogUnregister(&stale, 0), WATCHDOG_INVALID);
    EXPECT_TRUE(riz::test::sameBytes(stale, copy));
    EXPECT_TRUE(riz::test::isSocketFile(newer.name));
    EXPECT_EQ(WatchdogPing(&newer, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&newer, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(peer.waitForDatagrams(6));
    EXPECT_EQ(peer.datagramCount(), 6u);  // two registrations, two pings, two unregistrations
}

}  // namespace
