/*
 * Forks a child that receives datagrams in a loop, while the parent follows it through one shared
 * mapping. The constructor maps that memory. start() zeroes it, forks, and polls `state` until
 * serve(), in the child, has bound the socket or failed; stop() kills and reaps the child. The
 * child sets its scheduling and queue length before it creates the socket, then repeats: read a
 * batch, answer the requests in it, publish the totals. CPU and memory are looked up by pid, so
 * those readings belong between start() and stop().
 */
#include "bench/support/raw_daemon.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "riz/common/unix_address.h"
#include "riz/daemon/datagram.h"
#include "riz/daemon/derurodaz.h"
#include "tests/support/wdd_process.h"

namespace riz::bench {
namespace {

constexpr unsigned kBatch = 64;
// A longer datagram is cut to this size by the kernel. It must stay at least kRequestSize, since
// keeping a request copies that many bytes out of one slot.
constexpr size_t kRoom = 128;
constexpr size_t kRequestSize = sizeof(WatchdogPacketHeader) + sizeof(WatchdogRegisterPacket);

using Ack = Datagram<WatchdogRegisterAckPacket>;

// Runs this process under the policy wdd gives its loop (SCHED_RR,
// priority 1) where the benchmark may, so that on a loaded machine both
// are woken alike: a baseline held off the CPU by other load reads bigger
// batches, and so more cheaply, than one that is not.
void matchDaemonScheduling() {
    sched_param param{};
    param.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
        // Left at the ordinary policy, as wdd then is too.
    }
}

// Gives this process the queue length wdd gives itself, in a network
// namespace of its own; where that is impossible both keep the machine's.
void matchDaemonQueueLength() {
    // max_dgram_qlen belongs to the network namespace, so raising it here leaves the machine's
    // value alone. Clients still reach the socket, because a path-bound Unix socket is found
    // through the file system.
    if (unshare(CLONE_NEWNET) != 0) return;
    const int fd = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, "512\n", 4) != 4) {
    }
    close(fd);
}

}  // namespace

RawDaemon::RawDaemon(Options options) : options_(options) {
    // MAP_SHARED makes the child's stores visible to the parent after the fork; a private mapping
    // would leave the parent polling a `state` that stays 0.
    void *shared =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared_ = shared == MAP_FAILED ? nullptr : new (shared) Shared{};
}

RawDaemon::~RawDaemon() {
    stop();
    if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
}

bool RawDaemon::start() {
    if (shared_ == nullptr || pid_ > 0) return false;
    // Reset before the fork, so a restart cannot mistake the previous child's `state` of 1 for
    // readiness.
    shared_->received.store(0);
    shared_->answered.store(0);
    shared_->state.store(0);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) serve();
    while (shared_->state.load() == 0) {
        int status;
        // Catches a child that died before it reported. It is reaped here, so pid_ is cleared to
        // keep stop() from signalling a pid that may be reused.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (shared_->state.load() < 0) {
        stop();
        return false;
    }
    return true;
}

void RawDaemon::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // SIGKILL leaves the child no chance to clean up, so the parent reaps it and removes the
    // socket file. With pid_ at -1, a second call, such as the destructor's, does nothing.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    unlink(WATCHDOG_DAEMON_SOCKET);
}

uint64_t RawDaemon::received() const {
    return shared_->received.load(std::memory_order_relaxed);
}

uint64_t RawDaemon::answered() const {
    return shared_->answered.load(std::memory_order_relaxed);
}

int64_t RawDaemon::cpuNs() const {
    return test::cpuNsOf(pid_);
}

long RawDaemon::residentKiB() const {
    return test::residentKiBOf(pid_);
}

// Runs only in the child and leaves through _exit(), which skips the exit handlers and stdio
// buffers copied from the parent. The death signal is tied to the thread that forked, so the
// thread calling start() must live as long as the receiver is needed.
void RawDaemon::serve() {
    // Never outlive the benchmark.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    matchDaemonScheduling();
    // Must precede socket(): a Unix socket takes its queue limit from the namespace when it is
    // created.
    matchDaemonQueueLength();
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const UnixAddress addr = unixAddress(WATCHDOG_DAEMON_SOCKET);
    unsigned char *kept = nullptr;
    if (options_.keepRequests > 0) {
        // Pages take memory only once a request is copied into them, so resident size follows the
        // requests kept, not the room asked for.
        void *room = mmap(nullptr, options_.keepRequests * kRequestSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        kept = room == MAP_FAILED ? nullptr : static_cast<unsigned char *>(room);
    }
    const int one = 1;
    if (fd < 0 || (options_.keepRequests > 0 && kept == nullptr) ||
        (options_.credentials && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) ||
        (options_.timestamps &&
         setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) ||
        bind(fd, addr.get(), addr.len) != 0 || chmod(WATCHDOG_DAEMON_SOCKET, 0666) != 0) {
        shared_->state.store(-1);
        _exit(1);
    }
    shared_->state.store(1);

    // Buffers live on this process's stack: nothing is allocated after the
    // fork.
    unsigned char data[kBatch][kRoom];
    alignas(cmsghdr) unsigned char
        control[kBatch][CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(timespec))];
    sockaddr_un names[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {data[i], kRoom};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &names[i];
        if (options_.credentials || options_.timestamps) msgs[i].msg_hdr.msg_control = control[i];
    }
    const bool withControl = options_.credentials || options_.timestamps;
    // For example, 1500000 us becomes 1 s and 500000000 ns.
    const timespec cadence{static_cast<time_t>(options_.cadenceUs / 1'000'000),
                           static_cast<long>(options_.cadenceUs % 1'000'000) * 1000};
    Ack ack;
    startDatagram(ack, WATCHDOG_REGISTER_ACK_PACKET);
    size_t keptCount = 0;
    uint64_t received = 0, answered = 0;
    for (;;) {
        for (unsigned i = 0; i < kBatch; ++i) {
            // The kernel overwrites both lengths with what it delivered, so they are restored
            // before each read; otherwise a short address or control block would limit the next
            // one.
            msgs[i].msg_hdr.msg_namelen = sizeof names[i];
            if (withControl) msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        // MSG_WAITFORONE blocks for the first datagram only, then takes what is already queued.
        // With a cadence, 200 queued datagrams come as 64, 64, 64 and 8, and only the short batch
        // leads to a sleep.
        const int n = recvmmsg(fd, msgs, kBatch,
                               options_.cadenceUs > 0 ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (options_.cadenceUs > 0 && errno == EAGAIN) {
                nanosleep(&cadence, nullptr);
                continue;
            }
            _exit(2);
        }
        for (int i = 0; i < n; ++i) {
            // Skipped datagrams still count as received, because the total grows by the whole
            // batch.
            if (msgs[i].msg_len < sizeof(WatchdogPacketHeader)) continue;
            WatchdogPacketHeader h;
            std::memcpy(&h, data[i], sizeof h);
            if (h.WatchdogPacketType == WATCHDOG_REGISTER_PACKET) {
                ack.header.WatchdogPacketType = WATCHDOG_REGISTER_ACK_PACKET;
                // Once the room is full, further requests are still acknowledged but no longer
                // copied.
                if (kept != nullptr && keptCount < options_.keepRequests)
                    std::memcpy(kept + kRequestSize * keptCount++, data[i], kRequestSize);
            } else if (h.WatchdogPacketType == WATCHDOG_UNREGISTER_PACKET) {
                ack.header.WatchdogPacketType = WATCHDOG_UNREGISTER_ACK_PACKET;
            } else {
                continue;
            }
            // Without waiting, a client whose queue is full loses its acknowledgement instead of
            // stalling the loop, and `answered` does not count it.
            if (sendto(fd, &ack, sizeof ack, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&names[i]),
                       msgs[i].msg_hdr.msg_namelen) == static_cast<ssize_t>(sizeof ack))
                ++answered;
        }
        received += static_cast<uint64_t>(n);
        // The child is the only writer while it serves, so plain stores of its local totals are
        // enough. The parent sees them advance once per batch.
        shared_->received.store(received, std::memory_order_relaxed);
        shared_->answered.store(answered, std::memory_order_relaxed);
        // On a cadence, a short batch means the queue ran dry.
        if (options_.cadenceUs > 0 && static_cast<unsigned>(n) < kBatch)
            nanosleep(&cadence, nullptr);
    }
}

}  // namespace riz::bench
