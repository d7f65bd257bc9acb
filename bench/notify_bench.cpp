// For users who compare: the usual service-manager keep-alive,
// sd_notify(0, "WATCHDOG=1"), against a WatchdogPing in the same run. The
// keep-alive opens a socket, sends by path and closes it on every call; a
// ping keeps its socket connected.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "bench/support/figures.h"
#include "bench/support/peer.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"

namespace {

constexpr char kNotifySocket[] = "/tmp/notify.sock";

void KeepAliveVsWatchdogPing(benchmark::State &state) {
    riz::bench::makeRendezvousDir();
    riz::bench::Peer daemon(WATCHDOG_DAEMON_SOCKET);
    riz::bench::Peer serviceManager(kNotifySocket);
    setenv("NOTIFY_SOCKET", kNotifySocket, 1);
    WatchdogHandle handle{};
    if (WatchdogRegister(&handle, getpid(), pthread_self(), "bench", 5000, WATCHDOG_LEVEL0, 0) !=
        WATCHDOG_SUCCESS) {
        state.SkipWithError("registration with the benchmark peer failed");
        return;
    }

    const auto c = riz::bench::compareInterleaved(
        state, 64, [&] { return WatchdogPing(&handle, 0) == WATCHDOG_SUCCESS; },
        [&] { return sd_notify(0, "WATCHDOG=1") > 0; });
    WatchdogUnregister(&handle, 0);

    if (c.failures != 0) {
        state.SkipWithError("a keep-alive or a ping failed");
        return;
    }
    // Reported, not held to a goal: the ratio tells how many pings cost
    // as much as one keep-alive.
    riz::bench::reportFigure(state, c.valueNs, c.baselineNs, "ns/call", "WatchdogPing", {},
                             c.ratios);
}
BENCHMARK(KeepAliveVsWatchdogPing);

}  // namespace
