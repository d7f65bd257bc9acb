// A C++17 program built against the installed library as a user builds it:
// riz/dll/watchdog.hpp from include/, flags from pkg-config or the CMake
// package.
#include <chrono>
#include <cstdio>
#include <system_error>

#include "riz/dll/watchdog.hpp"

int main() {
    // The test runs it in a private /tmp without a rendezvous directory.
    std::error_code ec;
    riz::Watchdog wd("consumer", std::chrono::milliseconds(500), ec);
    if (ec != WATCHDOG_SOCK_ERROR || wd.registered()) return 1;
    if (wd.kick() != WATCHDOG_INVALID) return 1;
    std::printf("consumer (C++): %s: %s\n", ec.category().name(), ec.message().c_str());
    return 0;
}
