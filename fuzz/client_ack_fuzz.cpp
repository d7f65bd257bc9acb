// Fuzz target: how the client library reads acknowledgements.
//
// The input is one reply datagram: any bytes, of any length. It reaches
// the real calls of the library (the static build) through their own
// recvfrom(), with the system-call seam standing in for the kernel:
//   1. WatchdogRegister: the datagram first arrives from a stranger (to be
//      dropped), the receive is then interrupted once, then the datagram
//      comes from the daemon's address;
//   2. recvReply into a heap buffer of exactly 0..64 bytes (the size taken
//      from the first input byte), so that any write past it is caught;
//   3. WatchdogUnregister: the datagram from the daemon;
//   4. WatchdogRegister again with only the stranger's copy: silence.
// The result of 1 and 3 must be exactly what the protocol says: the
// daemon's status word (bytes 8..11, zero where the datagram is shorter)
// when magic, type and payload length are right, else WATCHDOG_BAD_ACK.
// No receive may ask for more than 48 bytes or more than the buffer, and
// the socket must be released by 3 and 4. A fake kernel keeps every input
// deterministic and fast: no file, socket or clock is touched.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "riz/common/sys.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"

namespace {

constexpr int kClientFd = 1000;  // never a real descriptor of this process
constexpr uint64_t kCookie = 0x5EED5EEDu;
constexpr char kClientPath[] = WATCHDOG_CLIENT_SOCKET_PREFIX "_300_5";
constexpr char kStrangerPath[] = WATCHDOG_CLIENT_SOCKET_PREFIX "_301_6";
constexpr ino_t kClientIno = 4242;

[[noreturn]] void fail(const char *what, long got, long want) {
    std::fprintf(stderr, "client_ack: %s: got %ld, want %ld\n", what, got, want);
    std::abort();
}

void expectEq(const char *what, long got, long want) {
    if (got != want) fail(what, got, want);
}

enum class From { Daemon, Stranger, Interrupt };

// What the fake kernel has queued on the client socket, and what the
// library did to it.
struct FakeKernel {
    const uint8_t *reply = nullptr;
    size_t replySize = 0;
    From queue[4];
    int queued = 0;
    int next = 0;
    bool socketOpen = false;
    bool fileExists = false;
    int16_t lastRequestType = 0;
    size_t lastRecvLen = 0;

    void enqueue(std::initializer_list<From> items) {
        queued = 0;
        next = 0;
        for (From f : items)
            queue[queued++] = f;
    }
    bool pending() const { return next < queued; }
};

FakeKernel kernel;

void fillAddress(sockaddr *out, socklen_t *outLen, const char *path) {
    if (out == nullptr || outLen == nullptr) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    const socklen_t full =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path) + 1);
    std::memcpy(out, &addr, std::min<socklen_t>(*outLen, full));
    *outLen = full;
}

ssize_t fakeRecvfrom(int fd, void *buf, size_t len, int, sockaddr *from, socklen_t *fromLen) {
    expectEq("recvfrom descriptor", fd, kClientFd);
    if (len > WATCHDOG_MAX_PACKET_SIZE) fail("recvfrom asked for more than 48 bytes", len, 48);
    if (!kernel.pending()) {
        errno = EAGAIN;
        return -1;
    }
    const From f = kernel.queue[kernel.next++];
    if (f == From::Interrupt) {
        errno = EINTR;
        return -1;
    }
    kernel.lastRecvLen = len;
    // A datagram longer than the buffer is cut, as the kernel does.
    const size_t n = std::min(len, kernel.replySize);
    if (n > 0) std::memcpy(buf, kernel.reply, n);
    fillAddress(from, fromLen, f == From::Daemon ? WATCHDOG_DAEMON_SOCKET : kStrangerPath);
    return static_cast<ssize_t>(n);
}

int fakePoll(pollfd *fds, nfds_t n, int) {
    expectEq("poll count", static_cast<long>(n), 1);
    expectEq("poll descriptor", fds[0].fd, kClientFd);
    // An interruption is delivered by the receive, not the wait.
    fds[0].revents = kernel.pending() ? (fds[0].events & (POLLIN | POLLOUT)) : 0;
    return fds[0].revents != 0 ? 1 : 0;
}

ssize_t fakeSend(int fd, const void *buf, size_t len, int) {
    expectEq("send descriptor", fd, kClientFd);
    WatchdogPacketHeader header;
    if (len < sizeof header) fail("request shorter than its header", len, sizeof header);
    std::memcpy(&header, buf, sizeof header);
    kernel.lastRequestType = header.WatchdogPacketType;
    return static_cast<ssize_t>(len);
}

int fakeLstat(const char *path, struct stat *st) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, kClientPath) == 0 && kernel.fileExists) {
        st->st_mode = S_IFSOCK | 0755;
        st->st_ino = kClientIno;
        st->st_dev = 1;
        return 0;
    }
    if (std::strcmp(path, WATCHDOG_DAEMON_SOCKET) == 0) {
        st->st_mode = S_IFSOCK | 0755;
        st->st_ino = 1;
        st->st_dev = 1;
        return 0;
    }
    if (std::strcmp(path, WATCHDOG_DIR) == 0) {
        st->st_mode = S_IFDIR | 01777;
        return 0;
    }
    errno = ENOENT;
    return -1;
}

int fakeUnlink(const char *path) {
    if (std::strcmp(path, kClientPath) != 0 || !kernel.fileExists) {
        errno = ENOENT;
        return -1;
    }
    kernel.fileExists = false;
    return 0;
}

void installFakeKernel() {
    riz::sys::Ops &ops = riz::sys::ops();
    ops.socket = [](int, int, int) {
        kernel.socketOpen = true;
        return kClientFd;
    };
    ops.bind = [](int fd, const sockaddr *, socklen_t) {
        expectEq("bind descriptor", fd, kClientFd);
        kernel.fileExists = true;
        return 0;
    };
    ops.connect = [](int, const sockaddr *, socklen_t) { return 0; };
    ops.send = fakeSend;
    ops.recvfrom = fakeRecvfrom;
    ops.poll = fakePoll;
    ops.close = [](int fd) {
        expectEq("close descriptor", fd, kClientFd);
        kernel.socketOpen = false;
        return 0;
    };
    ops.unlink = fakeUnlink;
    ops.lstat = fakeLstat;
    // The library passes absolute paths only.
    ops.fstatat = [](int, const char *path, struct stat *st, int) { return fakeLstat(path, st); };
    ops.unlinkat = [](int, const char *path, int) { return fakeUnlink(path); };
    ops.open = [](const char *, int) {
        errno = ENOENT;  // no node-down marker
        return -1;
    };
    ops.getsockopt = [](int fd, int, int name, void *value, socklen_t *len) {
        if (fd != kClientFd || name != SO_COOKIE || *len < sizeof kCookie) {
            errno = EINVAL;
            return -1;
        }
        std::memcpy(value, &kCookie, sizeof kCookie);
        *len = sizeof kCookie;
        return 0;
    };
}

// What an acknowledgement of `type` made of `data` must yield.
int expectedAckResult(const uint8_t *data, size_t size, int16_t type) {
    uint8_t reply[WATCHDOG_MAX_PACKET_SIZE] = {};
    if (size > 0) std::memcpy(reply, data, std::min(size, sizeof reply));
    WatchdogPacketHeader header;
    std::memcpy(&header, reply, sizeof header);
    if (header.WatchdogMagic != WATCHDOG_MAGIC || header.WatchdogPacketType != type ||
        header.WatchdogPacketLength != 4)
        return WATCHDOG_BAD_ACK;
    int32_t status;
    std::memcpy(&status, reply + sizeof header, sizeof status);
    return status;
}

int registerClient(WatchdogHandle &handle) {
    return WatchdogRegister(&handle, 300, 5, "fuzz", 1000, WATCHDOG_LEVEL1, 0);
}

void checkRegistration(WatchdogHandle &handle, const uint8_t *data, size_t size) {
    kernel.enqueue({From::Stranger, From::Interrupt, From::Daemon});
    const int result = registerClient(handle);
    expectEq("register request type", kernel.lastRequestType, WATCHDOG_REGISTER_PACKET);
    expectEq("register result", result, expectedAckResult(data, size, 2));
    expectEq("isAttached", handle.isAttached, result == WATCHDOG_SUCCESS ? 1 : 0);
    expectEq("datagrams left unread", kernel.queued - kernel.next, 0);
}

void checkRawReply(WatchdogHandle &handle, const uint8_t *data, size_t size) {
    const size_t bufSize = size > 0 ? data[0] % 65 : 0;
    // Exactly bufSize bytes on the heap: a write past them is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);
    std::memset(buf.get(), 0xEE, bufSize);
    kernel.enqueue({From::Daemon});
    expectEq("recvReply result", recvReply(&handle, buf.get(), static_cast<int>(bufSize)),
             WATCHDOG_SUCCESS);
    const size_t asked = std::min<size_t>(bufSize, WATCHDOG_MAX_PACKET_SIZE);
    expectEq("recvReply receive size", kernel.lastRecvLen, asked);
    const size_t copied = std::min(asked, size);
    for (size_t i = 0; i < bufSize; ++i)
        expectEq("recvReply buffer byte", buf[i], i < copied ? data[i] : 0);
}

void checkUnregistration(WatchdogHandle &handle, const uint8_t *data, size_t size) {
    kernel.enqueue({From::Daemon});
    const int result = WatchdogUnregister(&handle, 0);
    expectEq("unregister request type", kernel.lastRequestType, WATCHDOG_UNREGISTER_PACKET);
    expectEq("unregister result", result, expectedAckResult(data, size, 5));
    expectEq("socket released", kernel.socketOpen, false);
    expectEq("socket file removed", kernel.fileExists, false);
    expectEq("isAttached after release", handle.isAttached, 0);
}

void checkSilence(WatchdogHandle &handle) {
    kernel.enqueue({From::Stranger});
    expectEq("register with only a stranger's datagram", registerClient(handle),
             WATCHDOG_DAEMON_DOWN);
    cleanupClient(&handle);
    expectEq("socket released after silence", kernel.socketOpen, false);
    expectEq("socket file removed after silence", kernel.fileExists, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    installFakeKernel();
    kernel = FakeKernel{};
    kernel.reply = data;
    kernel.replySize = size;

    WatchdogHandle handle{};
    checkRegistration(handle, data, size);
    checkRawReply(handle, data, size);
    checkUnregistration(handle, data, size);
    checkSilence(handle);
    return 0;
}
