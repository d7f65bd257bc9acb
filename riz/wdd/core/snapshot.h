// What a process was doing when one of its clients missed: read from /proc
// without stopping anything (no ptrace, no signal), so it can be taken in
// the loop at every miss.
//
// The CPU time is measured over a window that starts at the daemon's last
// look at the process's CPU time (ProcessCpu below: at registration, and
// whenever a client of the process is re-armed, at most every 100 ms) and
// ends at the miss. For a client that goes silent, that look was taken at
// or after its last ping, so the window lies inside the silence: a process
// that spins shows about as much CPU time as the window is long, a blocked
// one almost none.
#ifndef RIZ_WDD_SNAPSHOT_H
#define RIZ_WDD_SNAPSHOT_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace riz::wdd {

struct Snapshot {
    bool taken = false;
    char state = '?';         // the process's state: R, S, D, T, t, Z, ...
    uint32_t threads = 0;     // threads of the process
    uint16_t running = 0;     // threads in R
    uint16_t sleeping = 0;    // in S (or I)
    uint16_t disk = 0;        // in D: uninterruptible sleep
    uint16_t stopped = 0;     // in T or t
    uint16_t zombie = 0;      // in Z or X
    std::string wchan;        // where sleeping threads wait: "futex_wait_queue:3 do_nanosleep"
    int64_t cpuMs = -1;       // CPU time used in the window, -1 when unknown
    int64_t cpuWindowMs = 0;  // the window's length
};

// The CPU time (user + system, in ms) a process has used so far, and when
// the daemon read it.
struct CpuSample {
    int64_t cpuMs = -1;
    int64_t atUs = 0;
};

// Reads the process's CPU time now; cpuMs -1 when it cannot be read.
CpuSample sampleCpu(pid_t pid, int64_t nowUs);

// Takes the snapshot of `pid` now, its CPU time counted since `since`.
// At most kMaxThreadsRead threads are looked at one by one (their states and
// wait channels); the thread count is exact.
Snapshot takeSnapshot(pid_t pid, const CpuSample &since, int64_t nowUs);
inline constexpr size_t kMaxThreadsRead = 512;

// "S, 4 threads (3 S, 1 R), cpu 12 ms in 980 ms, waiting in futex_wait_queue:3".
std::string snapshotText(const Snapshot &s);

}  // namespace riz::wdd

#endif  // RIZ_WDD_SNAPSHOT_H
