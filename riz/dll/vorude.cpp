// The watchdog client library: the exchange with the daemon (daemon address,
// sending a request, waiting for and reading a reply, building requests,
// reading acknowledgements, the node-down marker) and the four public calls
// built on it.
//
// Every exported function is a thin C entry point: it checks its handle and
// delegates to a function of the anonymous namespace below, which works on
// a handle already known to hold its own client socket.

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "riz/common/clock.h"
#include "riz/common/export.h"
#include "riz/common/sys.h"
#include "riz/common/unique_fd.h"
#include "riz/common/unix_address.h"
#include "riz/daemon/client_path.h"
#include "riz/daemon/datagram.h"
#include "riz/daemon/derurodaz.h"
#include "riz/daemon/room_wait.h"
#include "riz/daemon/wddparms.h"
#include "riz/dll/client_socket.h"
#include "riz/dll/vorude_internal.h"

// ---------------------------------------------------------------------------
// Exported data and process-wide state
// ---------------------------------------------------------------------------

namespace {
char moduleName[] = "Dedivira ZAV";
}  // namespace

RIZ_EXPORT_DATA char *MODULE_NAME = moduleName;
RIZ_EXPORT const int WATCHDOG_PACKET_HEADER_SIZE = sizeof(WatchdogPacketHeader);

APIInfo apiInfo;
std::atomic<int32_t> fInitialized{0};

namespace {
pthread_mutex_t apiInfoLock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

static_assert(sizeof(sockaddr_un) == 110, "a Unix-domain address is 110 bytes");
static_assert(sizeof(WatchdogHandle) == 264, "handle layout");
static_assert(offsetof(WatchdogHandle, socket) == 0, "socket at 0");
static_assert(offsetof(WatchdogHandle, name) == 4, "name at 4");
static_assert(offsetof(WatchdogHandle, isAttached) == 260, "isAttached at 260");
static_assert(WATCHDOG_LEVEL0 == WATCHDOG_MIN_LEVEL && WATCHDOG_LEVEL2 == WATCHDOG_MAX_LEVEL,
              "the checks and the header agree on the levels");

APIInfo daemonAddress() noexcept {
    pthread_mutex_lock(&apiInfoLock);
    APIInfo copy = apiInfo;
    pthread_mutex_unlock(&apiInfoLock);
    return copy;
}

namespace {

using riz::UniqueFd;
using riz::client::holdsOwnSocket;
using riz::client::Proof;
namespace sys = riz::sys;

// Protocol constants of the library.
constexpr int MAX_RECV_TRIES = 3;
constexpr int kReplyDelayMs = 5000;  // one try of the reply wait
constexpr int kSendBoundMs = 5000;   // longest a send may wait for room
constexpr int kBlockingMs = 1000;    // the end of it, waited in the kernel
constexpr size_t kMaxReplySize = WATCHDOG_MAX_PACKET_SIZE;

// ---------------------------------------------------------------------------
// Addresses and the daemon peer
// ---------------------------------------------------------------------------

// The daemon socket may only be a socket file owned by root, by us, or by
// the owner of the rendezvous directory while nobody but its owner and group
// may write there (a daemon run as its own user with a group). Whoever
// merely made a world-writable directory first gets no trust from that:
// anyone could have. Anything else is somebody squatting the path while the
// real daemon is down, and counts as no daemon at all.
bool daemonSocketTrusted(const char *path) {
    struct stat sock {};
    if (sys::ops().lstat(path, &sock) != 0 || !S_ISSOCK(sock.st_mode)) return false;
    if (sock.st_uid == 0 || sock.st_uid == geteuid()) return true;
    struct stat dir {};
    return sys::ops().lstat(WATCHDOG_DIR, &dir) == 0 && S_ISDIR(dir.st_mode) &&
           (dir.st_mode & S_IWOTH) == 0 && dir.st_uid == sock.st_uid;
}

// Connects the client socket to the daemon socket, so that sends need no
// path lookup and the kernel refuses datagrams from any other sender.
bool connectToDaemon(int fd) {
    if (fInitialized.load(std::memory_order_acquire) == 0) initAPILayer();
    const APIInfo info = daemonAddress();
    if (!daemonSocketTrusted(info.addrDaemon.sun_path)) return false;
    return sys::retryOnEintr([&] {
               return sys::ops().connect(fd, reinterpret_cast<const sockaddr *>(&info.addrDaemon),
                                         static_cast<socklen_t>(info.addrSize));
           }) == 0;
}

bool isFromDaemon(const sockaddr_un &from, socklen_t fromLen) {
    const size_t pathOffset = offsetof(sockaddr_un, sun_path);
    if (from.sun_family != AF_UNIX || fromLen <= pathOffset) return false;
    const APIInfo info = daemonAddress();
    const size_t pathLen = strnlen(from.sun_path, fromLen - pathOffset);
    return pathLen == std::strlen(info.addrDaemon.sun_path) &&
           std::memcmp(from.sun_path, info.addrDaemon.sun_path, pathLen) == 0;
}

// ---------------------------------------------------------------------------
// Sending a request
// ---------------------------------------------------------------------------

// Lets a blocking send on `fd` wait no longer than what is left before
// `deadlineMs`. False when nothing is left (a time-out of 0 would mean
// "wait for ever").
bool boundBlockingSend(int fd, int64_t deadlineMs) {
    const int leftMs = sys::remainingMs(deadlineMs);
    if (leftMs <= 0) return false;
    const timeval bound{leftMs / 1000, (leftMs % 1000) * 1000};
    return sys::ops().setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

// Pauses between tries to send into the daemon's full queue: they grow
// from kFirstPauseUs to kLongestPauseUs, each drawn from the upper half of
// its length so that waiters spread.
class Pauses {
public:
    static constexpr int64_t kFirstPauseUs = 1000;
    static constexpr int64_t kLongestPauseUs = riz::kLongestRoomPauseUs;

    explicit Pauses(int fd) noexcept : seed_(static_cast<uint64_t>(fd) << 17) {}

    // When the next pause that begins now ends, but not past `untilUs`.
    int64_t nextEndUs(int64_t nowUs, int64_t untilUs) noexcept {
        const uint64_t mix = (static_cast<uint64_t>(nowUs) ^ seed_) * 0x9E3779B97F4A7C15ull;
        const int64_t half = pauseUs_ / 2;
        const int64_t lengthUs =
            half + static_cast<int64_t>((mix >> 33) % static_cast<uint64_t>(half + 1));
        pauseUs_ = std::min(pauseUs_ * 2, kLongestPauseUs);
        return std::min(nowUs + lengthUs, untilUs);
    }

    static void sleepUntil(int64_t endUs) noexcept {
        const timespec end{static_cast<time_t>(endUs / 1'000'000),
                           static_cast<long>(endUs % 1'000'000) * 1000};
        // A signal ends it early: that only brings the next try forward.
        sys::ops().clockNanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr);
    }

private:
    uint64_t seed_;
    int64_t pauseUs_ = kFirstPauseUs;
};

// The threads of this process that wait for room in the daemon's full queue
// stand in one line: its head alone pauses and tries, the others sleep on a
// futex. When the head is done it wakes the whole line, and each tries once
// at once, so that a line is in as soon as there is room, while a full queue
// sees one try per process and pause rather than one per waiting thread
// (and a burst from its line only when its head is done). The head
// holds its place on a lease that it renews at every pause, so that a head
// that went away (a thread cancelled, or missing in a forked child) holds
// the line up for a second at most.
class RoomLine {
public:
    static constexpr int64_t kLeaseUs = 1'000'000;

    enum class Turn { lead, tryOnce, over };

    // Waits for this thread's turn until `untilUs`: to lead (there is no
    // head), to try once (woken by a head that is done), or none (over).
    Turn wait(int64_t untilUs) noexcept {
        for (;;) {
            const uint32_t seen = turn_.load(std::memory_order_acquire);
            const int64_t nowUs = riz::monotonicUs();
            if (nowUs >= untilUs) return Turn::over;
            int64_t lease = lease_.load(std::memory_order_acquire);
            if (lease <= nowUs) {
                if (lease_.compare_exchange_strong(lease, nowUs + kLeaseUs)) return Turn::lead;
                continue;
            }
            const int64_t waitUs = std::min(lease, untilUs) - nowUs;
            const timespec relative{static_cast<time_t>(waitUs / 1'000'000),
                                    static_cast<long>(waitUs % 1'000'000) * 1000};
            if (sys::ops().futex(word(), FUTEX_WAIT_PRIVATE, seen, &relative) == 0 &&
                turn_.load(std::memory_order_acquire) != seen)
                return Turn::tryOnce;
        }
    }
    void renew(int64_t untilUs) noexcept { lease_.store(untilUs, std::memory_order_release); }
    // The head is done with the line, and the whole line wakes: to try at
    // once when the head got in, and else (the peer gone, its time up) for
    // each to find out for itself and one to lead anew. A waiter left asleep
    // would sleep out the lease of a head that is gone, up to a second,
    // while there is room or its socket waits to be connected afresh.
    void leave() noexcept {
        lease_.store(0, std::memory_order_release);
        turn_.fetch_add(1, std::memory_order_acq_rel);
        sys::ops().futex(word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    }

private:
    uint32_t *word() noexcept { return reinterpret_cast<uint32_t *>(&turn_); }

    std::atomic<int64_t> lease_{0};  // until when the head holds its place (µs); 0: no head
    std::atomic<uint32_t> turn_{0};  // the futex word, moved on by every wake
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word");

RoomLine roomLine;

// What a try at a full queue may come to besides a status: the queue is
// still full, or the socket's peer is missing or gone (the daemon not yet
// started, or restarted since), for the caller to connect afresh.
constexpr int kStillFull = -1;
constexpr int kPeerGone = -2;

int sendFailure(int err) {
    switch (err) {
    case EAGAIN:
        return kStillFull;
    case ENOTCONN:
    case ECONNREFUSED:
    case EDESTADDRREQ:
        return kPeerGone;
    default:
        return WATCHDOG_SOCK_ERROR;
    }
}

int sendResult(ssize_t sent, size_t size) {
    return static_cast<size_t>(sent) == size ? WATCHDOG_SUCCESS : WATCHDOG_SOCK_ERROR;
}

// One non-blocking try.
int tryToSend(int fd, const void *data, size_t size) {
    const ssize_t sent = sys::retryOnEintr(
        [&] { return sys::ops().send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
    return sent >= 0 ? sendResult(sent, size) : sendFailure(errno);
}

// The head of the line pauses and tries until it gets in or `untilUs`.
int leadUntil(int fd, const void *data, size_t size, int64_t untilUs) {
    Pauses pauses(fd);
    for (;;) {
        const int64_t nowUs = riz::monotonicUs();
        if (nowUs >= untilUs) return kStillFull;
        const int64_t endUs = pauses.nextEndUs(nowUs, untilUs);
        roomLine.renew(endUs + RoomLine::kLeaseUs);
        Pauses::sleepUntil(endUs);
        const int status = tryToSend(fd, data, size);
        if (status != kStillFull) return status;
    }
}

// Waits in the line, as its head or woken when the head is done, until
// `untilUs`: a status, kPeerGone, or kStillFull when the queue stayed full.
int sendFromLine(int fd, const void *data, size_t size, int64_t untilUs) {
    for (;;) {
        const RoomLine::Turn turn = roomLine.wait(untilUs);
        if (turn == RoomLine::Turn::over) return kStillFull;
        int status;
        if (turn == RoomLine::Turn::lead) {
            status = leadUntil(fd, data, size, untilUs);
            roomLine.leave();
        } else {
            status = tryToSend(fd, data, size);
        }
        if (status != kStillFull || turn == RoomLine::Turn::lead) return status;
    }
}

// A blocking send, bounded by what is left before `deadlineMs`: a status,
// or kPeerGone.
int sendBlocking(int fd, const void *data, size_t size, int64_t deadlineMs) {
    if (!boundBlockingSend(fd, deadlineMs)) return WATCHDOG_SOCK_ERROR;
    for (;;) {
        const ssize_t sent = sys::ops().send(fd, data, size, MSG_NOSIGNAL);
        if (sent >= 0) return sendResult(sent, size);
        // The kernel starts a fresh time-out with every call.
        if (errno == EINTR && boundBlockingSend(fd, deadlineMs)) continue;
        const int status = sendFailure(errno);
        return status == kPeerGone ? kPeerGone : WATCHDOG_SOCK_ERROR;
    }
}

// The daemon's queue is full: room is waited for, kSendBoundMs at most.
//
// A sender blocked in the kernel's send is woken by the daemon's reads, one
// for every datagram read, and that wake-up is paid on the daemon's core:
// with thousands waiting it costs several datagrams' worth, the daemon
// reads fewer than its clients send, and the queue stays full for as long
// as they keep sending. So the wait begins in user space: the threads of a
// process stand in one line (RoomLine), whose head pauses and tries again;
// a failed non-blocking try leaves the daemon only a cheap note to clear
// at its next read, and a process makes one such try per pause, not one per
// waiting thread. The pauses grow so that thousands of processes do not
// become a storm of tries; once the queue is read empty every client is
// timed afresh with the longest pause added, so that each waiter has tried
// again in time.
//
// The last kBlockingMs are waited in the kernel, whose waiters are served in
// the order they came, so that no waiter starves for the whole bound behind
// luckier ones that came later, or behind senders that block there (another
// program, or a flood).
int sendWhenRoom(int fd, const void *data, size_t size, int64_t startMs) {
    const int status = sendFromLine(fd, data, size, (startMs + kSendBoundMs - kBlockingMs) * 1000);
    if (status != kStillFull) return status;
    return sendBlocking(fd, data, size, startMs + kSendBoundMs);
}

// Sends one datagram to the daemon: a non-blocking try, and room waited for
// when the queue is full (sendWhenRoom), 5 s at most. A socket whose peer is
// missing or gone is connected afresh once and the datagram sent again.
int sendToDaemon(int fd, const void *data, size_t size) {
    bool reconnected = false;
    int64_t fullSinceMs = -1;  // when the queue was first found full
    for (;;) {
        int status = tryToSend(fd, data, size);
        if (status == kStillFull) {
            if (fullSinceMs < 0) fullSinceMs = riz::monotonicMs();
            status = sendWhenRoom(fd, data, size, fullSinceMs);
        }
        if (status != kPeerGone) return status;
        if (reconnected || !connectToDaemon(fd)) return WATCHDOG_SOCK_ERROR;
        reconnected = true;
    }
}

// ---------------------------------------------------------------------------
// Waiting for and reading a reply
// ---------------------------------------------------------------------------

// Reads one datagram; -1 on failure, else whether the daemon sent it.
int receiveOne(int fd, void *buf, size_t size) {
    sockaddr_un from{};
    socklen_t fromLen = sizeof from;
    ssize_t got = sys::retryOnEintr([&] {
        fromLen = sizeof from;
        return sys::ops().recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    });
    if (got < 0) return -1;
    return isFromDaemon(from, fromLen) ? 1 : 0;
}

int receiveReply(int fd, void *buf, size_t bufSize) {
    static const char ME[] = "recvReply";
    const size_t want = bufSize < kMaxReplySize ? bufSize : kMaxReplySize;
    for (int tries = 0; tries < MAX_RECV_TRIES; ++tries) {
        const int64_t tryDeadlineMs = riz::monotonicMs() + kReplyDelayMs;
        for (;;) {
            pollfd pfd{fd, POLLIN, 0};
            int ready = sys::ops().poll(&pfd, 1, sys::remainingMs(tryDeadlineMs));
            if (ready < 0) {
                std::printf("%s %s: cannot select (errno = %d).\n", MODULE_NAME, ME, errno);
                return WATCHDOG_INTERNAL_ERROR;
            }
            if (ready == 0) break;  // this try ran out
            if (bufSize > 0) std::memset(buf, 0, bufSize);
            int fromDaemon = receiveOne(fd, buf, want);
            if (fromDaemon < 0) return WATCHDOG_SOCK_ERROR;
            if (fromDaemon == 1) return WATCHDOG_SUCCESS;
            // Somebody else's datagram: dropped, and the wait goes on.
            if (bufSize > 0) std::memset(buf, 0, bufSize);
        }
    }
    return WATCHDOG_DAEMON_DOWN;
}

// ---------------------------------------------------------------------------
// Building requests and reading acknowledgements
// ---------------------------------------------------------------------------

// Reads the reply to an answered request and checks that it is an
// acknowledgement of `expectedType`: magic, then type, then length.
int readAck(WatchdogHandle &handle, int expectedType) {
    alignas(WatchdogPacketHeader) unsigned char reply[kMaxReplySize];
    int status = receiveReply(handle.socket, reply, sizeof reply);
    if (status != WATCHDOG_SUCCESS) return status;
    WatchdogPacketHeader header;
    std::memcpy(&header, reply, sizeof header);
    if (header.WatchdogMagic != WATCHDOG_MAGIC) return WATCHDOG_BAD_ACK;
    if (header.WatchdogPacketType != expectedType) return WATCHDOG_BAD_ACK;
    if (header.WatchdogPacketLength != static_cast<int16_t>(sizeof(WatchdogRegisterAckPacket)))
        return WATCHDOG_BAD_ACK;
    WatchdogRegisterAckPacket ack;
    std::memcpy(&ack, reply + sizeof header, sizeof ack);
    return ack.status;
}

// The one shape of every request: a zeroed buffer on the stack (so no byte
// of padding or of the description's tail carries stack contents), the
// header, the payload's fields, one send; for the two answered requests the
// acknowledgement of `ackType` replaces the send's result.
template <typename Payload, typename FillPayload>
int exchange(WatchdogHandle &handle, WatchdogPacketTypes type, int ackType, FillPayload fill) {
    riz::Datagram<Payload> request;
    riz::startDatagram(request, type);
    fill(request.payload);
    int status = sendToDaemon(handle.socket, &request, sizeof request);
    if (status == WATCHDOG_SUCCESS && ackType != 0) status = readAck(handle, ackType);
    return status;
}

// Copies at most 16 characters of `desc`; null is the empty text. The
// field is already zero, so it always ends in NUL.
void copyDescription(char (&field)[WATCHDOG_DESC_SIZE], const char *desc) {
    if (desc != nullptr) std::memcpy(field, desc, strnlen(desc, WATCHDOG_DESC_SIZE - 1));
}

int registerRequest(WatchdogHandle &handle, pid_t pid, pthread_t tid, const char *desc, int margin,
                    int level, int option) {
    return exchange<WatchdogRegisterPacket>(handle, WATCHDOG_REGISTER_PACKET,
                                            WATCHDOG_REGISTER_ACK_PACKET,
                                            [&](WatchdogRegisterPacket &p) {
                                                p.processID = pid;
                                                p.threadID = static_cast<uint32_t>(tid);
                                                copyDescription(p.description, desc);
                                                p.margin = margin;
                                                p.level = level;
                                                p.option = option;
                                            });
}

template <typename Payload>
int optionRequest(WatchdogHandle &handle, WatchdogPacketTypes type, int ackType, int option) {
    return exchange<Payload>(handle, type, ackType, [&](Payload &p) { p.option = option; });
}

int pingRequest(WatchdogHandle &handle, int option) {
    return optionRequest<WatchdogPingPacket>(handle, WATCHDOG_PING_PACKET, 0, option);
}

int unregisterRequest(WatchdogHandle &handle, int option) {
    return optionRequest<WatchdogUnregisterPacket>(handle, WATCHDOG_UNREGISTER_PACKET,
                                                   WATCHDOG_UNREGISTER_ACK_PACKET, option);
}

int abortAllRequest(WatchdogHandle &handle, int option) {
    return optionRequest<WatchdogAbortAllPacket>(handle, WATCHDOG_ABORT_ALL_PACKET, 0, option);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// The client socket path of (pid, tid) in handle.name, the rest of it zero.
void formClientPath(WatchdogHandle &handle, pid_t pid, pthread_t tid) {
    std::memset(handle.name, 0, sizeof handle.name);
    riz::formatClientPath(pid, static_cast<uint32_t>(tid), handle.name, sizeof handle.name);
}

// Opens and binds the client socket at handle.name, replacing a leftover
// file of an earlier client with the same identifiers, and makes the
// handle its owner. Prints the diagnostic line of a failed open or bind.
//
// The leftover file is removed only when the first bind fails, and the
// bind then tried once more: a failed bind changes nothing, so the outcome
// (files, descriptors, status, errno) is that of removing first and
// binding once, while the common case saves a failed lookup, which costs
// as much as a bind on tmpfs. A socket that cannot be opened still leaves
// no leftover file behind.
// After the bind line, for the two failures that a watched service's
// sandbox makes: a private /tmp, in which the rendezvous directory and the
// daemon's socket are not there at all (ENOENT), and a read-only one
// (EROFS). The line names the setting that lets the service see and write
// the real directory. Other failures have causes the bind line says enough of.
void printBindHint(const char *me, int err) {
    struct stat st {};
    if (err == ENOENT && sys::ops().lstat(WATCHDOG_DAEMON_SOCKET, &st) != 0)
        std::printf(
            "%s %s: %s is not visible here: wdd is not running, or this process has a "
            "private /tmp (PrivateTmp=yes); a service needs BindPaths=%s.\n",
            MODULE_NAME, me, WATCHDOG_DIR, WATCHDOG_DIR);
    else if (err == EROFS)
        std::printf(
            "%s %s: %s is read-only here (ProtectSystem=strict, or a read-only /tmp); a "
            "service needs BindPaths=%s.\n",
            MODULE_NAME, me, WATCHDOG_DIR, WATCHDOG_DIR);
}

int bindClientSocket(WatchdogHandle &handle) {
    static const char ME[] = "WatchdogRegister";
    const riz::UnixAddress addr = riz::unixAddress(handle.name);
    riz::BoundSocketFile fd(UniqueFd(sys::ops().socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    if (!fd) {
        const int err = errno;
        sys::ops().unlink(handle.name);
        std::printf("%s %s: cannot open datagram socket (errno=%d).\n", MODULE_NAME, ME, err);
        return WATCHDOG_SOCK_ERROR;
    }
    auto bindOnce = [&] { return sys::ops().bind(fd.get(), addr.get(), addr.len) == 0; };
    if (!bindOnce()) {
        // Whether the removal succeeds is of no matter: the bind says so.
        sys::ops().unlink(handle.name);
        if (!bindOnce()) {
            const int err = errno;
            std::printf("%s %s: cannot bind datagram socket (errno=%d).\n", MODULE_NAME, ME, err);
            printBindHint(ME, err);
            return WATCHDOG_SOCK_ERROR;
        }
    }
    // A file that cannot be identified is never removed by the release.
    fd.recordFile(AT_FDCWD, handle.name);
    if (!riz::client::adoptClientSocket(handle, fd)) {
        sys::ops().unlink(handle.name);
        return WATCHDOG_SOCK_ERROR;
    }
    return WATCHDOG_SUCCESS;
}

// Runs `body` on a handle that holds its own client socket; anything else
// is refused untouched.
template <typename Body>
int withOwnSocket(WatchdogHandle *hdl, Body body, Proof proof = Proof::kernel) {
    if (rizIsBadHandle(hdl) || !holdsOwnSocket(*hdl, proof)) return WATCHDOG_INVALID;
    return body(*hdl);
}

bool badBuffer(const void *buf, int size) {
    return size < 0 || (buf == nullptr && size > 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// The inner layer
// ---------------------------------------------------------------------------

RIZ_EXPORT int initAPILayer(void) {
    pthread_mutex_lock(&apiInfoLock);
    const riz::UnixAddress daemon = riz::unixAddress(WATCHDOG_DAEMON_SOCKET);
    apiInfo.addrDaemon = daemon.addr;
    apiInfo.addrSize = static_cast<int32_t>(daemon.len);
    fInitialized.store(1, std::memory_order_release);
    pthread_mutex_unlock(&apiInfoLock);
    return WATCHDOG_SUCCESS;
}

extern "C" int nodedown(void) {
    int fd = sys::ops().open(WATCHDOG_NODEDOWN_FILE, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    sys::ops().close(fd);
    return 1;
}

RIZ_EXPORT int sendRequest(WatchdogHandle *hdl, const void *request, int reqSize) {
    if (badBuffer(request, reqSize)) return WATCHDOG_INVALID;
    return withOwnSocket(hdl, [&](WatchdogHandle &h) {
        return sendToDaemon(h.socket, request, static_cast<size_t>(reqSize));
    });
}

RIZ_EXPORT int recvReply(WatchdogHandle *hdl, void *buf, int bufSize) {
    if (badBuffer(buf, bufSize)) return WATCHDOG_INVALID;
    return withOwnSocket(hdl, [&](WatchdogHandle &h) {
        return receiveReply(h.socket, buf, static_cast<size_t>(bufSize));
    });
}

RIZ_EXPORT int sendRegisterPacket(WatchdogHandle *hdl, pid_t pid, pthread_t tid, const char *desc,
                                  int margin, int level, int option) {
    return withOwnSocket(hdl, [&](WatchdogHandle &h) {
        return registerRequest(h, pid, tid, desc, margin, level, option);
    });
}

RIZ_EXPORT int recvRegisterAck(WatchdogHandle *hdl) {
    return withOwnSocket(
        hdl, [](WatchdogHandle &h) { return readAck(h, WATCHDOG_REGISTER_ACK_PACKET); });
}

RIZ_EXPORT int sendPingPacket(WatchdogHandle *hdl, int option) {
    return withOwnSocket(hdl, [&](WatchdogHandle &h) { return pingRequest(h, option); });
}

RIZ_EXPORT int sendUnregisterPacket(WatchdogHandle *hdl, int option) {
    return withOwnSocket(hdl, [&](WatchdogHandle &h) { return unregisterRequest(h, option); });
}

RIZ_EXPORT int recvUnregisterAck(WatchdogHandle *hdl) {
    return withOwnSocket(
        hdl, [](WatchdogHandle &h) { return readAck(h, WATCHDOG_UNREGISTER_ACK_PACKET); });
}

RIZ_EXPORT int sendAbortAllPacket(WatchdogHandle *hdl, int option) {
    return withOwnSocket(hdl, [&](WatchdogHandle &h) { return abortAllRequest(h, option); });
}

RIZ_EXPORT void cleanupClient(WatchdogHandle *hdl) {
    if (!rizIsBadHandle(hdl) && holdsOwnSocket(*hdl)) riz::client::releaseClientSocket(*hdl);
}

// ---------------------------------------------------------------------------
// The public calls
// ---------------------------------------------------------------------------

RIZ_EXPORT int WatchdogRegister(WatchdogHandle *handle, pid_t pid, pthread_t tid, const char *desc,
                                int margin, int level, int option) {
    if (rizIsBadHandle(handle) || rizIsBadPID(pid) || rizIsBadTID(tid) || rizIsBadMargin(margin) ||
        rizIsBadLevel(level) || option != 0)
        return WATCHDOG_INVALID;
    if (nodedown()) return WATCHDOG_NODE_DOWN;

    // A handle still holding its own socket lets go of it before it is
    // reused, so no descriptor leaks.
    if (holdsOwnSocket(*handle)) riz::client::releaseClientSocket(*handle);
    formClientPath(*handle, pid, tid);
    int status = bindClientSocket(*handle);
    if (status != WATCHDOG_SUCCESS) return status;

    if (fInitialized.load(std::memory_order_acquire) == 0) initAPILayer();
    // A missing daemon is not an error yet: the send reports it.
    connectToDaemon(handle->socket);
    status = registerRequest(*handle, pid, tid, desc, margin, level, option);
    handle->isAttached = status == WATCHDOG_SUCCESS ? 1 : 0;
    return status;
}

RIZ_EXPORT int WatchdogPing(WatchdogHandle *handle, int option) {
    if (rizIsBadHandle(handle) || option != 0) return WATCHDOG_INVALID;
    // A ping is one send: ownership is proven from the library's own table.
    return withOwnSocket(
        handle,
        [&](WatchdogHandle &h) {
            int status = pingRequest(h, option);
            if (status != WATCHDOG_SUCCESS && nodedown())
                return static_cast<int>(WATCHDOG_NODE_DOWN);
            return status;
        },
        Proof::table);
}

namespace {
// Unregistration and abort-all: one request, then the socket is released
// whatever became of it.
template <typename Request>
int requestThenRelease(WatchdogHandle *handle, int option, Request request) {
    if (rizIsBadHandle(handle) || option != 0) return WATCHDOG_INVALID;
    return withOwnSocket(handle, [&](WatchdogHandle &h) {
        int status = request(h, option);
        riz::client::releaseClientSocket(h);
        return status;
    });
}
}  // namespace

RIZ_EXPORT int WatchdogUnregister(WatchdogHandle *handle, int option) {
    return requestThenRelease(handle, option, unregisterRequest);
}

RIZ_EXPORT int WatchdogAbortAll(WatchdogHandle *handle, int option) {
    return requestThenRelease(handle, option, abortAllRequest);
}
