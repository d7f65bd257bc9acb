/*
 * Registers and unregisters many watchdog clients from one process, spreading the index range over
 * several threads that draw from a shared atomic counter. Each worker touches only the handle and
 * flag at the index it drew, so the vectors, sized once in the constructor, need no lock. The
 * flags carry over between calls and tell the destructor which handles still need cleaning up.
 */
#include "bench/support/client_fleet.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace riz::bench {
namespace {

// Runs body(i) for every i in [from, to), spread over `threads` threads.
template <typename Body>
void spread(size_t from, size_t to, int threads, Body body) {
    std::atomic<size_t> next{from};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // The atomic increment gives an index to one worker only. With from 0, to 3 and two
            // threads, the counter ends at 5, because each worker draws one index past the end
            // before it stops.
            for (size_t i = next++; i < to; i = next++)
                body(i);
        });
    for (std::thread &w : workers)
        w.join();
}

}  // namespace

long raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    return static_cast<long>(lim.rlim_cur);
}

ClientFleet::ClientFleet(size_t clients, uint32_t firstTid)
    : handles_(clients), registered_(clients, 0), firstTid_(firstTid) {}

ClientFleet::~ClientFleet() {
    for (size_t i = 0; i < handles_.size(); ++i)
        if (registered_[i]) cleanupClient(&handles_[i]);
}

size_t ClientFleet::registerRange(size_t from, size_t to, int marginMs, int level, int threads) {
    std::atomic<size_t> failed{0};
    const pid_t pid = getpid();
    spread(from, to, threads, [&](size_t i) {
        const int rc = WatchdogRegister(&handles_[i], pid, tid(i), "bench", marginMs, level, 0);
        // A failed registration may still hold its bound socket.
        registered_[i] = 1;
        if (rc != WATCHDOG_SUCCESS) ++failed;
    });
    return failed.load();
}

size_t ClientFleet::unregisterAll(int threads) {
    std::atomic<size_t> failed{0};
    spread(0, handles_.size(), threads, [&](size_t i) {
        if (!registered_[i]) return;
        if (WatchdogUnregister(&handles_[i], 0) != WATCHDOG_SUCCESS) ++failed;
        registered_[i] = 0;
    });
    return failed.load();
}

}  // namespace riz::bench
