// riz::Watchdog (riz/dll/watchdog.hpp) served by the real wdd: a kicked
// loop never misses, a scope that overruns its margin is reported, and the
// destructor's unregistration leaves the daemon with nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "riz/dll/watchdog.hpp"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogClassWithWdd, AKickedLoopNeverMissesAndAnOverrunScopeIsReported) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    {
        std::error_code ec;
        riz::Watchdog wd("kicked", 300ms, WATCHDOG_LEVEL1, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_NE(wdd.statusJson().find("\"description\":\"kicked\",\"margin_ms\":300,\"level\":1"),
                  std::string::npos)
            << wdd.statusJson();

        const auto until = std::chrono::steady_clock::now() + 1200ms;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_FALSE(wd.kick());
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(wdd.counter("misses"), 0) << wdd.log();
        // About 240 kicks, of which one every 75 ms pings.
        const int64_t pings = wdd.counter("accepted", "ping");
        EXPECT_GE(pings, 3) << wdd.statusJson();
        EXPECT_LE(pings, 1200 / 75 + 2) << wdd.statusJson();

        {
            riz::WatchdogScope within(wd);
            std::this_thread::sleep_for(500ms);  // the block overruns its 300 ms
            EXPECT_TRUE(wdd.waitForLog("miss: pid=" + std::to_string(getpid()))) << wdd.log();
        }
        EXPECT_TRUE(wdd.waitForLog("recovered: pid=" + std::to_string(getpid()))) << wdd.log();
        EXPECT_EQ(wdd.counter("misses"), 1);
    }
    EXPECT_EQ(wdd.counter("registrations"), 0) << wdd.statusJson();
}

}  // namespace
}  // namespace riz::test
