// Many registered clients in one benchmark process: one library handle per
// client, each bound at the client path of this process and a thread id of
// its own (the ids need not be real threads: the daemon checks the address
// and the process, which are real).
#ifndef RIZ_BENCH_SUPPORT_CLIENT_FLEET_H
#define RIZ_BENCH_SUPPORT_CLIENT_FLEET_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "riz/dll/vorude.h"

namespace riz::bench {

// Raises the soft limit of open descriptors to the hard one (the machine's
// root cannot go beyond it); returns the limit now in effect.
long raiseDescriptorLimit();

class ClientFleet {
public:
    // Clients get the thread ids firstTid, firstTid + 1, ...
    explicit ClientFleet(size_t clients, uint32_t firstTid = 1);
    ~ClientFleet();
    ClientFleet(const ClientFleet &) = delete;
    ClientFleet &operator=(const ClientFleet &) = delete;

    size_t size() const { return handles_.size(); }
    WatchdogHandle &handle(size_t i) { return handles_[i]; }
    uint32_t tid(size_t i) const { return firstTid_ + static_cast<uint32_t>(i); }

    // Registers clients [from, to) from `threads` threads at once; returns
    // how many registrations failed.
    size_t registerRange(size_t from, size_t to, int marginMs, int level, int threads);
    // Unregisters every client still registered, from `threads` threads;
    // returns how many unregistrations failed.
    size_t unregisterAll(int threads);

private:
    std::vector<WatchdogHandle> handles_;
    std::vector<uint8_t> registered_;
    uint32_t firstTid_;
};

}  // namespace riz::bench

#endif  // RIZ_BENCH_SUPPORT_CLIENT_FLEET_H
