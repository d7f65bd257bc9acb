// One request/reply exchange with the daemon: what each kind of reply makes
// of a registration and an unregistration, silence and late replies,
// datagrams from senders other than the daemon, a daemon that stops
// reading, a daemon that restarts, and somebody squatting the daemon path.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/library/fixtures.h"
#include "tests/support/isolate.h"

namespace {

using riz::test::Datagram;
using riz::test::expectedClientPath;
using riz::test::isSocketFile;
using riz::test::monotonicMs;
using riz::test::pathExists;
using riz::test::Reply;
using riz::test::TestPeer;

struct AckCase {
    const char *what;
    Reply reply;
    int expected;
};

// Every shape of reply an acknowledgement reader can meet, and its verdict.
const AckCase kAckCases[] = {
    {"status 0", Reply::ack(0), WATCHDOG_SUCCESS},
    {"status 6 passed through", Reply::ack(6), WATCHDOG_BAD_CLIENT},
    {"arbitrary status passed through", Reply::ack(123456789), 123456789},
    {"negative status passed through", Reply::ack(-42), -42},
    {"wrong magic", Reply::badMagic(0), WATCHDOG_BAD_ACK},
    {"the other acknowledgement's type", Reply::wrongType(0), WATCHDOG_BAD_ACK},
    {"payload length 0", Reply::withLength(0), WATCHDOG_BAD_ACK},
    {"payload length 40", Reply::withLength(40), WATCHDOG_BAD_ACK},
    {"header only: the missing status reads as 0", Reply::headerOnly(), WATCHDOG_SUCCESS},
    {"over-long: the first 12 bytes count", Reply::overLong(7), WATCHDOG_BAD_OPTION},
};

using Acknowledgement = riz::test::WithPeer;

TEST_F(Acknowledgement, OfRegistration) {
    for (const AckCase &c : kAckCases) {
        SCOPED_TRACE(c.what);
        peer.script({c.reply});
        WatchdogHandle h;
        EXPECT_EQ(WatchdogRegister(&h, 40, 1, "acks", 0, 0, 0), c.expected);
        EXPECT_EQ(h.isAttached, c.expected == WATCHDOG_SUCCESS ? 1 : 0);
        // Whatever the verdict, the socket is held, and nothing of the reply
        // is left behind to confuse the next exchange.
        EXPECT_TRUE(isSocketFile(h.name));
        EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
        EXPECT_FALSE(pathExists(h.name));
    }
}

TEST_F(Acknowledgement, OfUnregistrationAlwaysReleasesTheSocket) {
    for (const AckCase &c : kAckCases) {
        SCOPED_TRACE(c.what);
        WatchdogHandle h;
        ASSERT_EQ(WatchdogRegister(&h, 41, 2, "acks", 0, 0, 0), WATCHDOG_SUCCESS);
        const int fd = h.socket;
        peer.script({c.reply});
        EXPECT_EQ(WatchdogUnregister(&h, 0), c.expected);
        EXPECT_EQ(h.isAttached, 0);
        EXPECT_FALSE(pathExists(h.name));
        EXPECT_FALSE(riz::test::isOpen(fd));
        EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_INVALID);
    }
}

// The two slow tests (three 5 s waits each); CTest runs them side by side.
TEST_F(Acknowledgement, SilenceGivesDaemonDownAndTheLateAckAnswersTheNextRequest) {
    peer.script({Reply::late(16000, WATCHDOG_BAD_CLIENT), Reply::ack(0)});
    WatchdogHandle h;
    const int64_t start = monotonicMs();
    EXPECT_EQ(WatchdogRegister(&h, 42, 3, "late", 0, 0, 0), WATCHDOG_DAEMON_DOWN);
    const int64_t waited = monotonicMs() - start;
    EXPECT_GE(waited, 14500);
    EXPECT_LT(waited, 25000);
    EXPECT_EQ(h.isAttached, 0);
    EXPECT_TRUE(isSocketFile(h.name));

    // The late acknowledgement stays queued and is taken as the reply to the
    // next answered request; that request's own reply stays queued in turn.
    ASSERT_TRUE(peer.waitForReplies(1, 10000));
    EXPECT_EQ(sendRegisterPacket(&h, 42, 3, "late", 0, 0, 0), WATCHDOG_BAD_CLIENT);
    EXPECT_EQ(recvRegisterAck(&h), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

TEST_F(Acknowledgement, SilenceOnUnregistrationGivesDaemonDownAndReleases) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 43, 4, "silent", 0, 0, 0), WATCHDOG_SUCCESS);
    peer.script({Reply::silence()});
    const int64_t start = monotonicMs();
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_DAEMON_DOWN);
    const int64_t waited = monotonicMs() - start;
    EXPECT_GE(waited, 14500);
    EXPECT_LT(waited, 25000);
    EXPECT_EQ(h.isAttached, 0);
    EXPECT_FALSE(pathExists(h.name));
}

// The exported inner layer on its own: sendRequest sends the caller's bytes
// as they are; recvReply clears the caller's whole buffer and takes at most
// 48 bytes of one reply, never more than the buffer holds.
TEST_F(Acknowledgement, InnerLayerSendsAndReadsRawDatagrams) {
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 39, 1, "raw", 0, 0, 0), WATCHDOG_SUCCESS);
    const std::vector<unsigned char> unregister = {'Z', '+', 'W', 'D', 4, 0, 4, 0, 9, 0, 0, 0};
    struct Case {
        const char *what;
        Reply reply;
        int bufSize;
        int filled;  // bytes of the reply that land in the buffer
    };
    const Case cases[] = {
        {"ack into a large buffer", Reply::ack(5), 100, 12},
        {"over-long reply: 48 bytes at most", Reply::overLong(5), 100, 48},
        {"small buffer: only what fits", Reply::ack(5), 6, 6},
    };
    size_t requests = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer.script({c.reply});
        ASSERT_EQ(sendRequest(&h, unregister.data(), static_cast<int>(unregister.size())),
                  WATCHDOG_SUCCESS);
        ASSERT_TRUE(peer.waitForDatagrams(++requests));
        EXPECT_EQ(peer.datagrams().back().bytes, unregister);

        unsigned char buf[128];
        std::memset(buf, 0xEE, sizeof buf);
        ASSERT_EQ(recvReply(&h, buf, c.bufSize), WATCHDOG_SUCCESS);
        const std::vector<unsigned char> ack =
            riz::test::ackBytes(WATCHDOG_UNREGISTER_ACK_PACKET, 5);
        for (int i = 0; i < c.bufSize; ++i) {
            const unsigned char want = i >= c.filled ? 0 : i < 12 ? ack[i] : 0x5A;
            ASSERT_EQ(buf[i], want) << "byte " << i;
        }
        EXPECT_EQ(buf[c.bufSize], 0xEE) << "written past the buffer";
    }

    unsigned char buf[48];
    EXPECT_EQ(sendRequest(&h, nullptr, 12), WATCHDOG_INVALID);
    EXPECT_EQ(sendRequest(&h, buf, -1), WATCHDOG_INVALID);
    EXPECT_EQ(recvReply(&h, nullptr, 48), WATCHDOG_INVALID);
    EXPECT_EQ(recvReply(&h, buf, -1), WATCHDOG_INVALID);
    EXPECT_EQ(sendRequest(nullptr, buf, 12), WATCHDOG_INVALID);
    EXPECT_EQ(recvReply(nullptr, buf, 48), WATCHDOG_INVALID);
    EXPECT_EQ(peer.datagramCount(), requests);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

// Only a datagram from the daemon's address is a reply. Once connected, the
// kernel itself refuses other senders; before that (the daemon was missing
// at registration) the library reads such datagrams and drops them.
TEST(ForgedAcknowledgement, IsRefusedOnceConnected) {
    riz::test::resetRendezvous();
    TestPeer peer;
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 44, 5, "forged", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(riz::test::sendDatagramFrom("/tmp/.watchdog/imposter", h.name,
                                          riz::test::ackBytes(WATCHDOG_UNREGISTER_ACK_PACKET, 77)),
              EPERM);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

TEST(ForgedAcknowledgement, IsSkippedWhileNotYetConnected) {
    riz::test::resetRendezvous();
    TestPeer peer(false);
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 45, 6, "forged", 0, 0, 0), WATCHDOG_SOCK_ERROR);
    ASSERT_TRUE(isSocketFile(h.name));

    // Look-alike senders: another path, no path at all, a path that starts
    // with the daemon's, one that the daemon's starts with, and the
    // daemon's path as an abstract name.
    using namespace std::string_literals;
    for (const std::string &from : {"/tmp/.watchdog/imposter"s, ""s, "/tmp/.watchdog/sockx"s,
                                    "/tmp/.watchdog/soc"s, "\0/tmp/.watchdog/sock"s})
        ASSERT_EQ(riz::test::sendDatagramFrom(
                      from, h.name, riz::test::ackBytes(WATCHDOG_UNREGISTER_ACK_PACKET, 77)),
                  0)
            << from.c_str();

    peer.start();
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    std::vector<Datagram> got = peer.datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type(), WATCHDOG_UNREGISTER_PACKET);
}

// A daemon that stops reading: its queue fills, and the send that finds no
// room gives up after about 5 s instead of blocking the caller for good.
class DeafDaemon : public riz::test::WithPeer, public ::testing::WithParamInterface<bool> {};

TEST_P(DeafDaemon, PingGivesUpWithinTheSendBound) {
    const bool markerPresent = GetParam();
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 46, 7, "deaf", 0, 0, 0), WATCHDOG_SUCCESS);
    peer.stopReading();
    if (markerPresent) {
        ASSERT_TRUE(riz::test::writeFile(riz::test::kMarker));
    }

    int sent = 0;
    int status = WATCHDOG_SUCCESS;
    int64_t lastCallMs = 0;
    while (status == WATCHDOG_SUCCESS && sent < 1000) {
        const int64_t start = monotonicMs();
        status = WatchdogPing(&h, 0);
        lastCallMs = monotonicMs() - start;
        if (status == WATCHDOG_SUCCESS) ++sent;
    }
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 1000) << "the queue never filled";
    EXPECT_EQ(status, markerPresent ? WATCHDOG_NODE_DOWN : WATCHDOG_SOCK_ERROR);
    EXPECT_GE(lastCallMs, 4500);
    EXPECT_LT(lastCallMs, 10000);

    // Once the daemon reads again, the same handle works.
    unlink(riz::test::kMarker);
    peer.resumeReading();
    ASSERT_TRUE(peer.waitForDatagrams(static_cast<size_t>(sent) + 1));
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Queue, DeafDaemon, ::testing::Values(false, true), [](const auto &info) {
    return info.param ? "MarkerPresent" : "MarkerAbsent";
});

// A daemon that goes away and comes back (socket file removed and bound
// afresh) gets the next request without the caller doing anything.
TEST(DaemonRestart, BetweenCallsIsTransparent) {
    enum class Second { Ping, Unregister };
    struct Case {
        const char *what;
        Second second;
    };
    for (const Case c : {Case{"between two pings", Second::Ping},
                         Case{"between a ping and an unregistration", Second::Unregister}}) {
        SCOPED_TRACE(c.what);
        riz::test::resetRendezvous();
        TestPeer peer;
        WatchdogHandle h;
        ASSERT_EQ(WatchdogRegister(&h, 47, 8, "restart", 0, 0, 0), WATCHDOG_SUCCESS);
        ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
        ASSERT_TRUE(peer.waitForDatagrams(2));
        peer.restart();
        if (c.second == Second::Ping)
            EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
        else
            EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
        ASSERT_TRUE(peer.waitForDatagrams(3));
        const Datagram last = peer.datagrams().back();
        EXPECT_EQ(last.generation, 2);
        EXPECT_EQ(last.type(),
                  c.second == Second::Ping ? WATCHDOG_PING_PACKET : WATCHDOG_UNREGISTER_PACKET);
        cleanupClient(&h);
    }
}

TEST(DaemonRestart, DaemonThatAppearsAfterRegistrationGetsThePings) {
    riz::test::resetRendezvous();
    TestPeer peer(false);
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 48, 9, "early", 0, 0, 0), WATCHDOG_SOCK_ERROR);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SOCK_ERROR);
    peer.start();
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(peer.waitForDatagrams(2));
    EXPECT_EQ(peer.datagrams()[0].type(), WATCHDOG_PING_PACKET);
}

// Somebody else binds the daemon path while the daemon is down. A socket
// owned by another user counts as no daemon at all, unless that user owns
// the rendezvous directory and nobody else may write to it: whoever merely
// made a world-writable directory first is trusted no more than anyone.
// The client runs as a third user, a member of the directory's group.
TEST(SquattedDaemonPath, OnlyTrustedOwnersAreTalkedTo) {
    if (!riz::test::haveRealRoot()) GTEST_SKIP() << "needs real root to act as other users";
    constexpr uid_t kOther = 4242, kClient = 4343;
    constexpr gid_t kGroup = 4242;
    struct Case {
        const char *what;
        uid_t dirOwner;
        mode_t dirMode;
        int expected;
        bool reached;
    };
    const Case cases[] = {
        {"socket of a stranger", 0, 01777, WATCHDOG_SOCK_ERROR, false},
        {"socket of the owner of a world-writable directory", kOther, 01777, WATCHDOG_SOCK_ERROR,
         false},
        {"socket of the owner of a group's directory", kOther, 01770, WATCHDOG_SUCCESS, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        riz::test::resetRendezvous();
        ASSERT_EQ(chown(riz::test::kDir, c.dirOwner, kGroup), 0);
        ASSERT_EQ(chmod(riz::test::kDir, c.dirMode), 0);
        int ready[2], report[2], go[2], result[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(result), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The squatter: binds the daemon path as another user, answers
            // like a daemon, and reports how many datagrams reached it.
            if (setgid(kGroup) != 0 || setuid(kOther) != 0) _exit(3);
            umask(0);  // its socket writable for the client, as a daemon's is
            TestPeer squatter;
            char byte = 'r';
            (void)!write(ready[1], &byte, 1);
            unsigned char want = 0;
            (void)!read(go[0], &want, 1);
            squatter.waitForDatagrams(want, 500);
            unsigned char count = static_cast<unsigned char>(squatter.datagramCount());
            (void)!write(report[1], &count, 1);
            _exit(0);
        }
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        struct stat st;
        ASSERT_EQ(lstat(TestPeer::kSocketPath, &st), 0);
        ASSERT_EQ(st.st_uid, kOther);

        const pid_t client = fork();
        ASSERT_GE(client, 0);
        if (client == 0) {
            const gid_t groups[] = {kGroup};
            if (setgroups(1, groups) != 0 || setgid(kClient) != 0 || setuid(kClient) != 0) _exit(3);
            umask(0);  // the client socket must be writable by the squatter for its reply
            WatchdogHandle h;
            int statuses[2];
            statuses[0] = WatchdogRegister(&h, getpid(), 10, "squat", 0, 0, 0);
            statuses[1] = WatchdogPing(&h, 0);
            cleanupClient(&h);
            (void)!write(result[1], statuses, sizeof statuses);
            _exit(0);
        }
        int statuses[2] = {-1, -1};
        ASSERT_EQ(read(result[0], statuses, sizeof statuses),
                  static_cast<ssize_t>(sizeof statuses));
        waitpid(client, nullptr, 0);
        EXPECT_EQ(statuses[0], c.expected);
        EXPECT_EQ(statuses[1], c.reached ? WATCHDOG_SUCCESS : WATCHDOG_SOCK_ERROR);

        // Anything sent has been queued by now; let the squatter drain it.
        const unsigned char want = c.reached ? 2 : 1;
        ASSERT_EQ(write(go[1], &want, 1), 1);
        unsigned char count = 0xFF;
        ASSERT_EQ(read(report[0], &count, 1), 1);
        EXPECT_EQ(count, c.reached ? 2 : 0);
        int wstatus;
        waitpid(child, &wstatus, 0);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
        for (int fd :
             {ready[0], ready[1], report[0], report[1], go[0], go[1], result[0], result[1]})
            close(fd);
    }
}

}  // namespace
