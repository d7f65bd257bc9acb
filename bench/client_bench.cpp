// The client library's own calls against the system calls they are made
// of, on the same sockets, against the same peer, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "bench/support/figures.h"
#include "bench/support/peer.h"
#include "bench/support/pinning.h"
#include "bench/support/raw_client.h"
#include "riz/common/unix_address.h"
#include "riz/daemon/client_path.h"
#include "riz/daemon/datagram.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "riz/dll/watchdog.hpp"

namespace {

using riz::bench::atLeast;
using riz::bench::atMost;

constexpr int kMargin = 5000;

using riz::Datagram;
using riz::bench::rawExchange;
using riz::bench::request;

// The benchmark peer with its reader on a core of its own and the calling
// thread on another, so that neither waits for the other's turn on a core
// and neither moves between rounds (bench/support/pinning.h).
class PinnedPeer {
public:
    PinnedPeer() {
        pinning_.pinReceiverThread(peer_.tid());
        pinning_.pinSender(0);
    }
    const riz::bench::Peer &peer() const { return peer_; }

private:
    riz::bench::Pinning pinning_;
    bool dir_ = (riz::bench::makeRendezvousDir(), true);
    riz::bench::Peer peer_{WATCHDOG_DAEMON_SOCKET};
};

bool registerOk(WatchdogHandle &handle) {
    static const pid_t pid = getpid();
    return WatchdogRegister(&handle, pid, pthread_self(), "bench", kMargin, WATCHDOG_LEVEL0, 0) ==
           WATCHDOG_SUCCESS;
}

// WatchdogPing against send() of the same 12 bytes on the handle's own
// connected client socket, on this thread's CPU clock: with room in the
// peer's queue neither ever waits, so a call costs the CPU it takes, and
// the wall clock would add the time other load holds this thread off its
// core.
void WatchdogPingVsSend(benchmark::State &state) {
    const PinnedPeer peer;
    WatchdogHandle handle{};
    if (!registerOk(handle)) {
        state.SkipWithError("registration with the benchmark peer failed");
        return;
    }
    riz::bench::Peer::giveRoom(handle.socket);
    const auto ping = request<WatchdogPingPacket>(WATCHDOG_PING_PACKET);

    const auto c = riz::bench::compareInterleaved(
        state, 128,
        [&] {
            return send(handle.socket, &ping, sizeof ping, 0) == static_cast<ssize_t>(sizeof ping);
        },
        [&] { return WatchdogPing(&handle, 0) == WATCHDOG_SUCCESS; },
        riz::bench::Timing::threadCpu);
    WatchdogUnregister(&handle, 0);

    if (c.failures != 0) {
        state.SkipWithError("a send or a ping failed");
        return;
    }
    state.counters["allocs_per_call"] = c.allocsPerCall;
    riz::bench::reportFigure(state, c.valueNs, c.baselineNs, "ns/call", "send() of 12 bytes",
                             {atMost("ratio", 1.10), atMost("allocs_per_call", 0)}, c.ratios);
}
BENCHMARK(WatchdogPingVsSend);

// One registration's system calls written by hand: socket, bind, connect,
// send, poll, recv; then the unregistration's send, poll, recv; close,
// unlink. Same path, same requests, same peer as the library's.
//
// With `requiredLookups`, it also makes the path lookups that the
// library's behaviour asks for and the bare sequence leaves out: the
// node-down marker test before anything else, the owner check of the
// daemon socket before connecting, and the identity of the bound file,
// taken after the bind and compared before the file is removed. Measured
// against that, the figure shows what the library's own code costs.
class HandWrittenClient {
public:
    explicit HandWrittenClient(bool requiredLookups) : requiredLookups_(requiredLookups) {
        const pid_t pid = getpid();
        const auto tid = static_cast<int32_t>(static_cast<uint32_t>(pthread_self()));
        char path[riz::kClientPathRoom];
        riz::formatClientPath(pid, static_cast<uint32_t>(tid), path, sizeof path);
        addr_ = riz::unixAddress(path);
        register_.payload.processID = pid;
        register_.payload.threadID = static_cast<uint32_t>(tid);
        std::strcpy(register_.payload.description, "bench");
        register_.payload.margin = kMargin;
    }

    bool registerAndUnregister() {
        struct stat st {};
        if (requiredLookups_) {
            const int marker = open(WATCHDOG_NODEDOWN_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (marker >= 0) {
                close(marker);
                return false;
            }
        }
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool ok = bind(fd, addr_.get(), addr_.len) == 0;
        if (requiredLookups_)
            ok = ok && lstat(addr_.addr.sun_path, &st) == 0 &&
                 lstat(daemon_.addr.sun_path, &st) == 0;
        ok = ok && connect(fd, daemon_.get(), daemon_.len) == 0 &&
             rawExchange(fd, &register_, sizeof register_, WATCHDOG_REGISTER_ACK_PACKET) &&
             rawExchange(fd, &unregister_, sizeof unregister_, WATCHDOG_UNREGISTER_ACK_PACKET);
        close(fd);
        if (requiredLookups_) ok = ok && lstat(addr_.addr.sun_path, &st) == 0;
        unlink(addr_.addr.sun_path);
        return ok;
    }

private:
    bool requiredLookups_;
    riz::UnixAddress addr_;
    riz::UnixAddress daemon_ = riz::unixAddress(WATCHDOG_DAEMON_SOCKET);
    Datagram<WatchdogRegisterPacket> register_ =
        request<WatchdogRegisterPacket>(WATCHDOG_REGISTER_PACKET);
    Datagram<WatchdogUnregisterPacket> unregister_ =
        request<WatchdogUnregisterPacket>(WATCHDOG_UNREGISTER_PACKET);
};

// WatchdogRegister + WatchdogUnregister against HandWrittenClient, on the
// wall clock: both wait for the peer's answers (the same peer, reading on
// a core of its own), and a wait the library made longer must count.
void compareRegistration(benchmark::State &state, bool requiredLookups) {
    const PinnedPeer peer;
    HandWrittenClient raw(requiredLookups);
    WatchdogHandle handle{};

    const auto c = riz::bench::compareInterleaved(
        state, 8, [&] { return raw.registerAndUnregister(); },
        [&] {
            const bool registered = registerOk(handle);
            return WatchdogUnregister(&handle, 0) == WATCHDOG_SUCCESS && registered;
        });

    if (c.failures != 0) {
        state.SkipWithError("a registration or unregistration failed");
        return;
    }
    state.counters["allocs_per_call"] = c.allocsPerCall;
    riz::bench::reportFigure(
        state, c.valueNs, c.baselineNs, "ns/pair",
        std::string("socket, bind, connect, send, poll, recv + send, poll, recv + close, unlink") +
            (requiredLookups ? " + marker, owner and file-identity lookups" : ""),
        {atMost("ratio", 1.15), atMost("allocs_per_call", 0)}, c.ratios);
}

void WatchdogRegisterUnregisterVsSyscalls(benchmark::State &state) {
    compareRegistration(state, false);
}

void WatchdogRegisterUnregisterVsRequiredSyscalls(benchmark::State &state) {
    compareRegistration(state, true);
}
BENCHMARK(WatchdogRegisterUnregisterVsSyscalls);
BENCHMARK(WatchdogRegisterUnregisterVsRequiredSyscalls);

// Runs `measure(wd, peer)` on a riz::Watchdog registered with the
// benchmark peer. Its margin is the longest, so that no ping falls due
// while the benchmark runs (a quarter is 45 s): kick() only reads the clock.
template <typename Measure>
void withKickedWatchdog(benchmark::State &state, Measure measure) {
    const PinnedPeer peer;
    std::error_code ec;
    riz::Watchdog wd("bench", std::chrono::milliseconds(180000), ec);
    if (ec) {
        state.SkipWithError("registration with the benchmark peer failed");
        return;
    }
    measure(wd, peer.peer());
}

bool bareClockRead() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
    return true;
}

// kick() with no ping due against the one clock read it is made of.
void WatchdogKickVsClockRead(benchmark::State &state) {
    withKickedWatchdog(state, [&](riz::Watchdog &wd, const riz::bench::Peer &peer) {
        const auto c =
            riz::bench::compareInterleaved(state, 1024, bareClockRead, [&] { return !wd.kick(); });
        if (c.failures != 0 || peer.received() != 1) {
            state.SkipWithError("a kick failed or sent a ping");
            return;
        }
        state.counters["allocs_per_call"] = c.allocsPerCall;
        riz::bench::reportFigure(state, c.valueNs, c.baselineNs, "ns/call",
                                 "clock_gettime(CLOCK_MONOTONIC)",
                                 {atMost("value", 50), atMost("allocs_per_call", 0)}, c.ratios);
    });
}
BENCHMARK(WatchdogKickVsClockRead);

// WatchdogPing against kick() with no ping due, on the same registration:
// how much a hot loop saves by kicking. The ping goes through a copy of
// the handle, which the library accepts while the original holds its socket.
void WatchdogPingVsKick(benchmark::State &state) {
    withKickedWatchdog(state, [&](riz::Watchdog &wd, const riz::bench::Peer &) {
        WatchdogHandle handle = wd.nativeHandle();
        const auto c = riz::bench::compareInterleaved(
            state, 256, [&] { return !wd.kick(); },
            [&] { return WatchdogPing(&handle, 0) == WATCHDOG_SUCCESS; });
        if (c.failures != 0) {
            state.SkipWithError("a kick or a ping failed");
            return;
        }
        riz::bench::reportFigure(state, c.valueNs, c.baselineNs, "ns/call",
                                 "riz::Watchdog::kick() with no ping due", {atLeast("ratio", 20)},
                                 c.ratios);
    });
}
BENCHMARK(WatchdogPingVsKick);

}  // namespace
