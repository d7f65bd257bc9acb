/*
 * Plays the receiving end of a datagram socket for benchmarks: a thread drains arrivals in
 * batches, counts them, and answers register and unregister requests with a success
 * acknowledgement. The constructor binds the path before it starts the thread and returns once
 * that thread has published its id. The socket is non-blocking, so the loop gets back to the stop
 * flag even when nothing arrives; the destructor sets that flag, joins the thread and then removes
 * the path.
 */
#include "bench/support/peer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "riz/common/unix_address.h"
#include "riz/daemon/datagram.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"

namespace riz::bench {
namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "benchmark peer: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

constexpr int kBatch = 32;
// Datagrams the peer's queue holds: some tens of milliseconds of a sender
// at full speed.
constexpr int kQueueLength = 65536;
constexpr int kSendRoom = 64 << 20;

// The namespace's queue length for sockets made from now on; this program
// has a network namespace of its own (tests/support/isolate.h), so no other
// program's sockets change.
void lengthenQueues() {
    const int fd = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string value = std::to_string(kQueueLength);
    if (write(fd, value.data(), value.size()) < 0) {
        // Left as it was: the figures then show a sender that waits.
    }
    close(fd);
}

// The acknowledgement a request of `type` gets, or 0 if it gets none.
int16_t ackTypeFor(int16_t type) {
    if (type == WATCHDOG_REGISTER_PACKET) return WATCHDOG_REGISTER_ACK_PACKET;
    if (type == WATCHDOG_UNREGISTER_PACKET) return WATCHDOG_UNREGISTER_ACK_PACKET;
    return 0;
}

}  // namespace

void makeRendezvousDir() {
    if (mkdir(WATCHDOG_DIR, 0755) != 0 && errno != EEXIST) fail("mkdir " WATCHDOG_DIR);
}

void Peer::giveRoom(int fd) {
    // The forced option may exceed the system's send buffer limit but needs a privilege; without
    // it, the plain option asks for the same size and the kernel caps it.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSendRoom, sizeof kSendRoom) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendRoom, sizeof kSendRoom);
}

Peer::Peer(std::string path) : path_(std::move(path)) {
    // Must come before socket(), because a socket takes its queue length from the setting at
    // creation.
    lengthenQueues();
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) fail("socket");
    const UnixAddress addr = unixAddress(path_.data(), path_.size());
    if (!addr) fail("path too long");
    // A socket file left at this path would make bind() fail with EADDRINUSE.
    unlink(path_.c_str());
    if (bind(fd_.get(), addr.get(), addr.len) != 0) fail("bind");
    thread_ = std::thread([this] {
        tid_ = gettid();
        run();
    });
    while (tid_.load() == 0)
        sched_yield();
}

Peer::~Peer() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
    unlink(path_.c_str());
}

void Peer::run() {
    struct Slot {
        unsigned char data[256];
        sockaddr_un from;
        iovec iov;
    };
    Slot slots[kBatch];
    mmsghdr msgs[kBatch];
    while (!stop_.load(std::memory_order_relaxed)) {
        // The headers are rebuilt before every receive because recvmmsg() overwrites msg_namelen
        // with the sender's address length; a short one left over would truncate the next address.
        for (int i = 0; i < kBatch; ++i) {
            slots[i].iov = {slots[i].data, sizeof slots[i].data};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &slots[i].from;
            msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
            msgs[i].msg_hdr.msg_iov = &slots[i].iov;
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd_.get(), msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) fail("recvmmsg");
            // Yielding instead of sleeping keeps the wait for the next datagram short, at the
            // price of a busy core.
            sched_yield();
            continue;
        }
        // Counted before the checks below, so short and unanswered datagrams are included.
        received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        for (int i = 0; i < n; ++i) {
            if (msgs[i].msg_len < sizeof(WatchdogPacketHeader)) continue;
            WatchdogPacketHeader request;
            std::memcpy(&request, slots[i].data, sizeof request);
            const int16_t ackType = ackTypeFor(request.WatchdogPacketType);
            if (request.WatchdogMagic != WATCHDOG_MAGIC || ackType == 0) continue;
            Datagram<WatchdogRegisterAckPacket> ack;
            startDatagram(ack, static_cast<WatchdogPacketTypes>(ackType));
            ack.payload.status = WATCHDOG_SUCCESS;
            if (sendto(fd_.get(), &ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&slots[i].from),
                       msgs[i].msg_hdr.msg_namelen) == static_cast<ssize_t>(sizeof ack))
                answered_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace riz::bench
