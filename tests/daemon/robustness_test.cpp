// Careless senders: a client that never reads, descriptors passed to the
// daemon. (A flood of junk is in tests/faults/flood_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(Robustness, AClientThatNeverReadsItsSocketDoesNotStallTheDaemon) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();
    RawClient deaf(clientPath(getpid(), 5));
    ASSERT_TRUE(deaf.ok());
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const auto reg = registerDatagram(getpid(), 5, "deaf", 0, 0);
        while (!stop)
            deaf.send(reg);
    });
    // Wait until its queue is full and the daemon has begun to skip it.
    for (int i = 0; i < 500 && wdd.counter("ack_failures") == 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_GT(wdd.counter("ack_failures"), 0);

    const auto start = Clock::now();
    WatchdogHandle h;
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 6, "hearing", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
    stop = true;
    sender.join();
    EXPECT_NE(wdd.log().find("cannot answer /tmp/.watchdog/cl_sock_"), std::string::npos);
}

TEST(Robustness, PassedDescriptorsAreClosedAndTheirDatagramsDropped) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const int before = wdd.openDescriptors();
    RawClient raw(clientPath(getpid(), 1));
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const auto reg = registerDatagram(getpid(), 1, "fds", 0, 0);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(raw.sendWithDescriptors(reg, {devNull, devNull, 0}));
    // More than the daemon makes room for: the control data is cut short.
    ASSERT_TRUE(raw.sendWithDescriptors(reg, std::vector<int>(100, devNull)));
    close(devNull);
    EXPECT_FALSE(raw.receive(300).has_value()) << "such a register is not answered";

    const std::string json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "rejects", "descriptors") + jsonNumber(json, "rejects", "truncated"),
              21);
    EXPECT_EQ(jsonNumber(json, "registrations"), 0);
    EXPECT_EQ(wdd.openDescriptors(), before) << "a passed descriptor was kept";
}

}  // namespace
}  // namespace riz::test
