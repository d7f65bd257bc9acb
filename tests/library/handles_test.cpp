// Which handles the library acts on: only those holding the live client
// socket they bound. Zero-filled, garbage, hand-made, released and copied
// handles are refused without touching any descriptor or file, even when
// their numbers and paths now belong to a file or to a newer client.
// Also: descriptor numbers past 1024 and 65536, re-registration through a
// live handle, and close-on-exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/library/fixtures.h"
#include "tests/support/isolate.h"

namespace {

using riz::test::expectedClientPath;
using riz::test::isOpen;
using riz::test::isSocketFile;
using riz::test::monotonicMs;
using riz::test::openDescriptorCount;
using riz::test::pathExists;
using riz::test::sameBytes;
using riz::test::writeFile;

// Every call and inner function that takes a handle refuses `h` with
// WATCHDOG_INVALID, at once, and leaves it byte for byte as it was.
void expectRefusedUntouched(WatchdogHandle &h) {
    const WatchdogHandle before = h;
    unsigned char buf[48] = {};
    const int64_t start = monotonicMs();
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_INVALID);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_INVALID);
    EXPECT_EQ(WatchdogAbortAll(&h, 0), WATCHDOG_INVALID);
    EXPECT_EQ(sendRequest(&h, buf, 12), WATCHDOG_INVALID);
    EXPECT_EQ(recvReply(&h, buf, sizeof buf), WATCHDOG_INVALID);
    EXPECT_EQ(sendRegisterPacket(&h, 1, 1, "x", 0, 0, 0), WATCHDOG_INVALID);
    EXPECT_EQ(recvRegisterAck(&h), WATCHDOG_INVALID);
    EXPECT_EQ(sendPingPacket(&h, 0), WATCHDOG_INVALID);
    EXPECT_EQ(sendUnregisterPacket(&h, 0), WATCHDOG_INVALID);
    EXPECT_EQ(recvUnregisterAck(&h), WATCHDOG_INVALID);
    EXPECT_EQ(sendAbortAllPacket(&h, 0), WATCHDOG_INVALID);
    cleanupClient(&h);
    EXPECT_LT(monotonicMs() - start, 1000);  // nothing waited on
    EXPECT_TRUE(sameBytes(h, before));
}

using Handles = riz::test::WithPeer;

TEST_F(Handles, ThatNeverHeldASocketAreRefused) {
    // A live client, whose descriptor and path the hand-made handles borrow.
    WatchdogHandle live;
    ASSERT_EQ(WatchdogRegister(&live, 70, 1, "live", 0, 0, 0), WATCHDOG_SUCCESS);
    const std::string file = "/tmp/.watchdog/a_file";
    ASSERT_TRUE(writeFile(file, "keep"));
    const int fileFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fileFd, 0);

    WatchdogHandle zero;
    std::memset(&zero, 0, sizeof zero);  // socket 0: standard input
    WatchdogHandle garbage;
    std::memset(&garbage, 0xA5, sizeof garbage);
    WatchdogHandle onFile;
    std::memset(&onFile, 0, sizeof onFile);
    onFile.socket = fileFd;
    std::strcpy(onFile.name, file.c_str());
    WatchdogHandle borrowed;  // the live client's number and path, typed in
    std::memset(&borrowed, 0, sizeof borrowed);
    borrowed.socket = live.socket;
    std::strcpy(borrowed.name, live.name);
    borrowed.isAttached = 1;

    for (WatchdogHandle *h : {&zero, &garbage, &onFile, &borrowed})
        expectRefusedUntouched(*h);

    EXPECT_TRUE(isOpen(0));
    EXPECT_TRUE(isOpen(fileFd));
    EXPECT_TRUE(pathExists(file));
    EXPECT_TRUE(isSocketFile(live.name));
    EXPECT_EQ(peer.datagramCount(), 1u);
    EXPECT_EQ(WatchdogPing(&live, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&live, 0), WATCHDOG_SUCCESS);
    close(fileFd);
}

// After a release, the old descriptor number and path may be handed on.
// Neither the released handle nor a copy taken before the release may act
// on what now lives there.
TEST_F(Handles, ReleasedOrCopiedHandlesLeaveReusedNumbersAlone) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 71, 2, "first", 0, 0, 0), WATCHDOG_SUCCESS);
    WatchdogHandle copy = h;
    ASSERT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    const size_t sent = peer.datagramCount();

    {
        SCOPED_TRACE("number reused by a file, path by a plain file");
        ASSERT_TRUE(writeFile(h.name, "not a socket"));
        int file = open(h.name, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        if (file != h.socket) {
            ASSERT_EQ(dup2(file, h.socket), h.socket);
            close(file);
        }
        expectRefusedUntouched(h);
        expectRefusedUntouched(copy);
        EXPECT_TRUE(isOpen(h.socket));
        EXPECT_TRUE(pathExists(h.name));
        close(h.socket);
        unlink(h.name);
    }
    {
        SCOPED_TRACE("number and path reused by a newer client of the same ids");
        WatchdogHandle newer;
        ASSERT_EQ(WatchdogRegister(&newer, 71, 2, "newer", 0, 0, 0), WATCHDOG_SUCCESS);
        ASSERT_EQ(newer.socket, h.socket);
        ASSERT_STREQ(newer.name, h.name);
        expectRefusedUntouched(h);
        expectRefusedUntouched(copy);
        EXPECT_TRUE(isSocketFile(newer.name));
        EXPECT_TRUE(isOpen(newer.socket));
        EXPECT_EQ(peer.datagramCount(), sent + 1);  // the newer registration only

        // Registering through the stale copy opens a socket of its own and
        // leaves the newer client's socket and file alone.
        WatchdogHandle again = copy;
        ASSERT_EQ(WatchdogRegister(&again, 71, 3, "again", 0, 0, 0), WATCHDOG_SUCCESS);
        EXPECT_NE(again.socket, newer.socket);
        EXPECT_TRUE(isSocketFile(newer.name));
        EXPECT_EQ(WatchdogPing(&newer, 0), WATCHDOG_SUCCESS);
        EXPECT_EQ(WatchdogUnregister(&again, 0), WATCHDOG_SUCCESS);
        EXPECT_EQ(WatchdogUnregister(&newer, 0), WATCHDOG_SUCCESS);
    }
}

// A caller that closes the handle's descriptor itself lets the number go to
// anything. Every call that could wait on, close or remove what the handle
// names asks the kernel whether the socket there is still the one bound; a
// ping, which is one send and trusts the library's own record, is the
// documented exception and is not made here.
TEST_F(Handles, ADescriptorTheCallerClosedAndReusedIsLeftAlone) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 72, 1, "closed", 0, 0, 0), WATCHDOG_SUCCESS);
    const size_t sent = peer.datagramCount();
    ASSERT_EQ(close(h.socket), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    if (pair[0] != h.socket) {
        ASSERT_EQ(dup2(pair[0], h.socket), h.socket);
        close(pair[0]);
    }
    const WatchdogHandle before = h;
    unsigned char buf[48] = {};
    const int64_t start = monotonicMs();
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_INVALID);
    EXPECT_EQ(WatchdogAbortAll(&h, 0), WATCHDOG_INVALID);
    EXPECT_EQ(sendRequest(&h, buf, 12), WATCHDOG_INVALID);
    EXPECT_EQ(recvReply(&h, buf, sizeof buf), WATCHDOG_INVALID);
    EXPECT_EQ(sendUnregisterPacket(&h, 0), WATCHDOG_INVALID);
    EXPECT_EQ(recvUnregisterAck(&h), WATCHDOG_INVALID);
    cleanupClient(&h);
    EXPECT_LT(monotonicMs() - start, 1000);  // nothing waited on
    EXPECT_TRUE(sameBytes(h, before));
    EXPECT_TRUE(isOpen(h.socket));
    EXPECT_EQ(recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing written to it
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(isSocketFile(h.name));  // not released, so not removed
    EXPECT_EQ(peer.datagramCount(), sent);
    close(h.socket);
    close(pair[1]);
    unlink(h.name);
}

// A live client whose file was replaced (by a newer client of the same ids,
// or by anything else) releases its own socket and leaves the file alone.
// (Replies to it would now reach the newer client, so the older one is let
// go by calls that wait for none.)
TEST_F(Handles, ReleaseLeavesAFileThatReplacedItsOwn) {
    for (bool byNewerClient : {true, false}) {
        SCOPED_TRACE(byNewerClient ? "newer client" : "plain file");
        WatchdogHandle older;
        ASSERT_EQ(WatchdogRegister(&older, 75, 1, "older", 0, 0, 0), WATCHDOG_SUCCESS);
        WatchdogHandle newer;
        if (byNewerClient) {
            ASSERT_EQ(WatchdogRegister(&newer, 75, 1, "newer", 0, 0, 0), WATCHDOG_SUCCESS);
        } else {
            ASSERT_EQ(unlink(older.name), 0);
            ASSERT_TRUE(writeFile(older.name, "somebody else's"));
        }
        const int olderFd = older.socket;
        if (byNewerClient) {
            EXPECT_EQ(WatchdogAbortAll(&older, 0), WATCHDOG_SUCCESS);
        } else {
            cleanupClient(&older);
        }
        EXPECT_FALSE(isOpen(olderFd));
        EXPECT_TRUE(pathExists(older.name));
        if (byNewerClient) {
            EXPECT_TRUE(isSocketFile(newer.name));
            EXPECT_EQ(WatchdogPing(&newer, 0), WATCHDOG_SUCCESS);
            EXPECT_EQ(WatchdogUnregister(&newer, 0), WATCHDOG_SUCCESS);
            EXPECT_FALSE(pathExists(newer.name));
        } else {
            ASSERT_EQ(unlink(older.name), 0);
        }
    }
}

// Registering again through a handle that holds its socket releases that
// socket first: no descriptor or file is left behind.
TEST_F(Handles, ReRegistrationLeaksNothing) {
    const int descriptors = openDescriptorCount();
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 72, 1, "again", 0, 0, 0), WATCHDOG_SUCCESS);
    for (int i = 0; i < 5; ++i) {
        const std::string oldPath = h.name;
        const pthread_t tid = 1 + static_cast<pthread_t>(i % 2);
        ASSERT_EQ(WatchdogRegister(&h, 72, tid, "again", 0, 0, 0), WATCHDOG_SUCCESS);
        EXPECT_EQ(openDescriptorCount(), descriptors + 1);
        EXPECT_TRUE(isSocketFile(h.name));
        if (oldPath != h.name) {
            EXPECT_FALSE(pathExists(oldPath));
        }
    }
    // A failed re-registration (node down) leaves the live socket alone.
    ASSERT_TRUE(writeFile(riz::test::kMarker));
    EXPECT_EQ(WatchdogRegister(&h, 72, 1, "again", 0, 0, 0), WATCHDOG_NODE_DOWN);
    unlink(riz::test::kMarker);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// The client socket is not inherited by programs the caller runs.
TEST_F(Handles, ClientSocketIsCloseOnExec) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 73, 1, "exec", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_TRUE(fcntl(h.socket, F_GETFD) & FD_CLOEXEC);
    const std::string probe = "test ! -e /proc/self/fd/" + std::to_string(h.socket);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", probe.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "descriptor inherited";
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

// Client sockets numbered past what a select() set holds (1024), and past
// the library's in-process ownership table (65536), work the same way.
class HighDescriptor : public riz::test::WithPeer, public ::testing::WithParamInterface<int> {};

TEST_P(HighDescriptor, WorksLikeAnyOther) {
    const int floor = GetParam();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(floor) + 64) {
        rlimit raised{static_cast<rlim_t>(floor) + 1024, static_cast<rlim_t>(floor) + 1024};
        if (raised.rlim_max < limit.rlim_max) raised.rlim_max = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit to " << raised.rlim_cur << ": "
                         << std::strerror(errno)
                         << " (raising the hard limit needs CAP_SYS_RESOURCE; "
                            "Seam.AClientSocketPastTheOwnershipTableIsProvenByTheKernelAlone "
                            "covers such numbers through the seam)";
    }
    riz::test::LowDescriptorFiller filler(floor);
    ASSERT_TRUE(filler.ok());

    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 74, 1, "high", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_GE(h.socket, floor);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    WatchdogHandle copy = h;
    peer.script({riz::test::Reply::ack(6)});
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_BAD_CLIENT);
    EXPECT_FALSE(isOpen(h.socket));
    EXPECT_FALSE(pathExists(h.name));

    // The number goes to a newer client; the stale copy stays refused.
    WatchdogHandle newer;
    ASSERT_EQ(WatchdogRegister(&newer, 74, 1, "newer", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(newer.socket, copy.socket);
    expectRefusedUntouched(copy);
    EXPECT_EQ(WatchdogUnregister(&newer, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(peer.datagramCount(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Numbered, HighDescriptor, ::testing::Values(1024, 65536),
                         [](const auto &info) { return "From" + std::to_string(info.param); });

}  // namespace
