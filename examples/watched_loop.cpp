// watched_loop.cpp - a C++ program watched by wdd through riz::Watchdog.
//
// The main thread registers with a margin of 400 ms and runs a busy loop
// that calls kick() on every turn: kick() costs a clock read and pings
// only once every 100 ms. Each tenth round also does a "job" inside a
// WatchdogScope, a block that must finish within the margin; the last job
// takes too long, so the daemon reports a miss for it. The Watchdog
// unregisters when it goes out of scope.
//
// Build: C++17, linked against zuduzudov.so, e.g.
//     c++ -std=c++17 watched_loop.cpp $(pkg-config --cflags --libs zuduzudov) -pthread
// Run with wdd running; the first argument is the number of jobs
// (default 3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "riz/dll/watchdog.hpp"

using namespace std::chrono_literals;

namespace {

// Spins for `d` with the watchdog kicked all along, as a hot loop would.
bool spin(riz::Watchdog &wd, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (const std::error_code ec = wd.kick()) {
            std::fprintf(stderr, "kick failed: %s\n", ec.message().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::error_code ec;
    riz::Watchdog wd("watched-loop", 400ms, WATCHDOG_LEVEL1, ec);
    if (ec) {
        // The message says what went wrong, e.g. "socket error: ... (is wdd
        // running?)"; ec.value() is the library's WatchdogAPIStatus.
        std::fprintf(stderr, "registration failed: %s (status %d)\n", ec.message().c_str(),
                     ec.value());
        return 1;
    }
    std::printf("registered, margin %lld ms\n", static_cast<long long>(wd.margin().count()));

    for (int job = 1; job <= jobs; ++job) {
        if (!spin(wd, 300ms)) return 1;
        // The last job overruns the margin: the daemon reports it.
        const auto takes = job == jobs ? 700ms : 100ms;
        riz::WatchdogScope within(wd);
        std::printf("job %d: %lld ms within a margin of 400 ms\n", job,
                    static_cast<long long>(takes.count()));
        std::this_thread::sleep_for(takes);
        if (const std::error_code e = within.end())
            std::fprintf(stderr, "job %d: ping failed: %s\n", job, e.message().c_str());
    }

    ec = wd.unregister();
    std::printf("unregistered: %s\n", ec.message().c_str());
    return ec ? 1 : 0;
}
