// The far end of the benchmarks: a stand-in daemon on a thread of the
// benchmark process.
//
// It binds a Unix datagram socket and reads everything sent to it with
// non-blocking batched reads in a loop, so that it keeps up with any single
// sender and a sender never pays for waking a sleeping reader: what a
// benchmark measures is the sender's own cost. It answers register and
// unregister requests with an acknowledgement of status 0 to their sender,
// as the daemon does; anything else is only counted.
//
// A reader held off the CPU by other load lets its queue fill, and a sender
// then waits for it: the sender's figure would measure the machine. So the
// socket's queue is made long (in this program's network namespace only)
// and giveRoom() lets a sender's socket hold as many datagrams in flight;
// a benchmark may also pin the reader's thread (tid()) to a core of its own.
#ifndef RIZ_BENCH_SUPPORT_PEER_H
#define RIZ_BENCH_SUPPORT_PEER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "riz/common/unique_fd.h"

namespace riz::bench {

// Creates /tmp/.watchdog; the benchmarks run in a private /tmp, so it is
// theirs alone.
void makeRendezvousDir();

class Peer {
public:
    // Binds `path` (removing a leftover file first) and starts reading.
    // Aborts the process if the socket cannot be set up: no figure would
    // mean anything without it.
    explicit Peer(std::string path);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    uint64_t received() const { return received_.load(std::memory_order_relaxed); }
    // The reading thread.
    pid_t tid() const { return tid_.load(); }
    // Lets the connected socket `fd` queue as much for this peer as its
    // queue holds (best effort: needs CAP_NET_ADMIN).
    static void giveRoom(int fd);
    uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

private:
    void run();

    std::string path_;
    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> answered_{0};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

}  // namespace riz::bench

#endif  // RIZ_BENCH_SUPPORT_PEER_H
