// What the daemon learns of a datagram's sender from the kernel: its
// credentials, its path, and descriptors it passed (closed at once).
#include "riz/wdd/intake/sender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace riz::wdd {
namespace {

// A connected pair of datagram sockets, the receiver asking for
// credentials as the daemon socket does.
struct Pair {
    int send = -1, recv = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        send = fds[0];
        recv = fds[1];
        const int one = 1;
        // As the daemon socket has them: credentials and arrival stamps.
        EXPECT_EQ(setsockopt(recv, SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
        EXPECT_EQ(setsockopt(recv, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one), 0);
    }
    ~Pair() {
        close(send);
        close(recv);
    }
};

// Receives one datagram the way the daemon does and returns its sender.
Sender receive(int fd, sockaddr_un *from, unsigned char (&control)[kSenderControlRoom]) {
    char data[64];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_name = from;
    m.msg_namelen = sizeof *from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    EXPECT_GE(recvmsg(fd, &m, MSG_CMSG_CLOEXEC), 0);
    return senderOf(m, *from);
}

TEST(SenderOf, CredentialsAndTheArrivalStampComeFromTheKernel) {
    Pair p;
    timespec sent{};
    clock_gettime(CLOCK_REALTIME, &sent);
    ASSERT_EQ(::send(p.send, "x", 1, 0), 1);
    sockaddr_un from{};
    alignas(cmsghdr) unsigned char control[kSenderControlRoom];
    const Sender s = receive(p.recv, &from, control);
    EXPECT_TRUE(s.hasCredentials);
    EXPECT_EQ(s.pid, getpid());
    EXPECT_EQ(s.uid, geteuid());
    EXPECT_EQ(s.gid, getegid());
    EXPECT_FALSE(s.truncated);
    EXPECT_FALSE(s.carriedDescriptors);
    EXPECT_EQ(s.pathLen, 0u);  // an unnamed socket of a pair has no path
    // Stamped on the wall clock as it was queued.
    const int64_t sentNs = int64_t{sent.tv_sec} * 1'000'000'000 + sent.tv_nsec;
    EXPECT_GE(s.stampNs, sentNs);
    EXPECT_LT(s.stampNs, sentNs + int64_t{60} * 1'000'000'000);
}

TEST(SenderOf, PassedDescriptorsAreClosedAndTooManyAreTruncated) {
    for (const size_t count : {size_t{1}, kMaxPassedFds, kMaxPassedFds + 8}) {
        SCOPED_TRACE(count);
        Pair p;
        std::vector<int> passed;
        for (size_t i = 0; i < count; ++i)
            passed.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        alignas(cmsghdr) unsigned char out[CMSG_SPACE(sizeof(int) * (kMaxPassedFds + 8))] = {};
        char byte = 'x';
        iovec iov{&byte, 1};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = out;
        m.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), passed.data(), sizeof(int) * count);
        ASSERT_EQ(sendmsg(p.send, &m, 0), 1);
        for (int fd : passed)
            close(fd);

        const int before = open("/dev/null", O_RDONLY | O_CLOEXEC);  // lowest free number
        close(before);
        sockaddr_un from{};
        alignas(cmsghdr) unsigned char control[kSenderControlRoom];
        const Sender s = receive(p.recv, &from, control);
        EXPECT_TRUE(s.carriedDescriptors);
        EXPECT_EQ(s.truncated, count > kMaxPassedFds);
        // Every descriptor the kernel installed was closed again.
        const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(after, before);
        close(after);
    }
}

TEST(SenderOf, APathIsTakenOnlyFromABoundNonAbstractAddress) {
    struct Case {
        const char *name;
        socklen_t namelen;
        char path[5];  // copied whole: an array, so that "" still has five bytes
        size_t expectLen;
    } cases[] = {
        {"unbound", static_cast<socklen_t>(offsetof(sockaddr_un, sun_path)), "", 0},
        {"abstract", static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 4), "\0abc", 0},
        {"bound", static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 5), "/a/b", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_un from{};
        from.sun_family = AF_UNIX;
        std::memcpy(from.sun_path, c.path, 5);
        msghdr m{};
        m.msg_namelen = c.namelen;
        const Sender s = senderOf(m, from);
        EXPECT_EQ(s.pathLen, c.expectLen);
        EXPECT_FALSE(s.hasCredentials);
    }
}

}  // namespace
}  // namespace riz::wdd
