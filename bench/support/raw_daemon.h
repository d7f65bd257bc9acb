// The raw baseline of the daemon benchmarks: a receiver with nothing of its
// own, in a child process so that its CPU time and memory are measured the
// same way as wdd's.
//
// Like wdd, it runs under SCHED_RR (priority 1) where the benchmark may,
// and in a network namespace of its own where it raises
// net.unix.max_dgram_qlen to 512 (when that is impossible, neither does
// wdd, which the launcher then starts with --keep-qlen), binds the daemon
// socket path and reads with blocking recvmmsg() batches of 64 datagrams and
// their sender addresses, and, when asked to, their senders' credentials
// (SO_PASSCRED), which any daemon that authenticates its clients must read,
// and their arrival times (SO_TIMESTAMPNS); or, when given a cadence, drains
// the socket without waiting and then sleeps that long. It answers every
// register and unregister request with an acknowledgement of status 0 (so it is also the raw echo
// peer of a registration), counts what it read in memory shared with the parent, and can keep a
// copy of each register request: the bare information of a registration, against which wdd's memory
// per client is set.
//
// Everything it uses is prepared before the fork, and the child makes only
// system calls, so it may be started from a process that runs threads.
#ifndef RIZ_BENCH_SUPPORT_RAW_DAEMON_H
#define RIZ_BENCH_SUPPORT_RAW_DAEMON_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace riz::bench {

class RawDaemon {
public:
    struct Options {
        bool credentials = false;  // read SCM_CREDENTIALS with every datagram
        size_t keepRequests = 0;   // room for that many register requests
        bool timestamps = false;   // and the kernel's arrival time (SO_TIMESTAMPNS)
        // 0: blocking reads; else the socket drained without waiting every
        // this many microseconds.
        int cadenceUs = 0;
    };
    explicit RawDaemon(Options options);
    ~RawDaemon();
    RawDaemon(const RawDaemon &) = delete;
    RawDaemon &operator=(const RawDaemon &) = delete;

    // Forks the receiver and waits until its socket is bound. The daemon
    // socket path must be free. False when the child could not set up.
    bool start();
    // Kills the receiver and removes its socket file.
    void stop();

    pid_t pid() const { return pid_; }
    // Datagrams read and acknowledgements sent since start().
    uint64_t received() const;
    uint64_t answered() const;
    int64_t cpuNs() const;
    long residentKiB() const;

private:
    struct Shared {
        std::atomic<uint64_t> received;
        std::atomic<uint64_t> answered;
        std::atomic<int> state;  // 0 starting, 1 serving, -1 failed
    };
    [[noreturn]] void serve();

    Options options_;
    Shared *shared_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace riz::bench

#endif  // RIZ_BENCH_SUPPORT_RAW_DAEMON_H
