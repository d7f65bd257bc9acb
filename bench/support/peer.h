// The far end of the benchmarks: a stand-in daemon on a thread of the
// benchmark process.
//
// It binds a Unix datagram socket and reads everything sent to it with
// non-blocking batched reads in a loop, so that it keeps up with any single
// sender and a sender never pays for waking a sleeping reader: what a
// benchmark measures is the sender's own cost. It answers register and
// unregister requests with an acknowledgement of status 0 to their sender,
// as the daemon does; anything else is only counted.
#ifndef RIZ_BENCH_SUPPORT_PEER_H
#define RIZ_BENCH_SUPPORT_PEER_H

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
    uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

private:
    void run();

    std::string path_;
    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> answered_{0};
    std::thread thread_;
};

}  // namespace riz::bench

#endif  // RIZ_BENCH_SUPPORT_PEER_H
