// Careless senders: clients that never read, descriptors passed to the
// daemon. (A flood of junk is in tests/faults/flood_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(Robustness, AClientThatNeverReadsItsSocketDoesNotStallTheDaemon) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();
    RawClient deaf(expectedClientPath(getpid(), 5));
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

// Sockets that send requests the daemon must answer (refusals) and never
// read a single answer, in a child process of their own.
struct DeafCase {
    const char *name;
    Wdd::Net net;
    bool connected;  // connected to the daemon socket, as the library's are
    int sockets;
    int requestsEach;
    bool otherUser;  // the deaf sockets belong to uid 65534 (needs root)
    const char *logged;
};

void PrintTo(const DeafCase &c, std::ostream *os) {
    *os << c.name;
}

class DeafReceivers : public ::testing::TestWithParam<DeafCase> {};

// Waits until `done` says so, for at most `timeoutMs`.
template <typename Done>
bool waitUntil(Done done, int timeoutMs) {
    const auto until = Clock::now() + milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

TEST_P(DeafReceivers, NeverStopTheDaemonAnsweringOtherClients) {
    const DeafCase &c = GetParam();
    if (c.otherUser && !haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    Wdd wdd;
    wdd.setNet(c.net);
    ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();

    int flooded[2], release[2];
    ASSERT_EQ(pipe(flooded), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t deaf = fork();
    if (deaf == 0) {
        if (c.otherUser && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        std::vector<std::unique_ptr<RawClient>> sockets;
        for (int i = 0; i < c.sockets; ++i) {
            sockets.push_back(std::make_unique<RawClient>(expectedClientPath(getpid(), 100 + i)));
            if (!sockets.back()->ok()) _exit(101);
            if (c.connected && !sockets.back()->connectToDaemon()) _exit(102);
        }
        const auto refused = registerDatagram(getpid(), 100, "deaf", 0, 0, /*option=*/1);
        for (int r = 0; r < c.requestsEach; ++r)
            for (const auto &s : sockets)
                if (!s->send(refused)) _exit(103);
        char ch = 'f';
        if (write(flooded[1], &ch, 1) != 1 || read(release[0], &ch, 1) != 1) _exit(104);
        _exit(0);
    }
    close(flooded[1]);
    close(release[0]);
    char ch = 0;
    ASSERT_EQ(read(flooded[0], &ch, 1), 1) << "the deaf sockets could not send";
    const int64_t total = int64_t{c.sockets} * c.requestsEach;
    ASSERT_TRUE(waitUntil([&] { return wdd.counter("rejects", "bad-option") >= total; }, 30000))
        << "the daemon did not read every request";

    const auto start = Clock::now();
    WatchdogHandle h;
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 6, "hearing", 1000, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_LT(Clock::now() - start, milliseconds(3000));

    const std::string json = wdd.statusJson();
    EXPECT_GT(jsonNumber(json, "acks_skipped"), 0) << json;
    EXPECT_EQ(jsonNumber(json, "registrations"), 0);
    EXPECT_NE(wdd.log().find(c.logged), std::string::npos) << wdd.log();
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    waitpid(deaf, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(flooded[0]);
    close(release[1]);
}

const DeafCase kDeafCases[] = {
    {"OneConnectedSocket", Wdd::Net::Own, true, 1, 8000, false, "deaf receiver: "},
    {"OneConnectedSocketInTheDaemonsNetNamespace", Wdd::Net::Shared, true, 1, 8000, false,
     "deaf receiver: "},
    {"OneConnectedSocketOfAnotherUser", Wdd::Net::Own, true, 1, 8000, true, "deaf receiver: "},
    // Each holds only a few unread (the queue-length limit), yet more than
    // a receiver that reads ever leaves: each is found deaf (with a smaller
    // send buffer, their user's share of it runs out first, as the guard's
    // own tests show).
    {"ManyUnconnectedSocketsOfAnotherUser", Wdd::Net::Own, false, 600, 12, true, "deaf receiver: "},
};

INSTANTIATE_TEST_SUITE_P(Robustness, DeafReceivers, ::testing::ValuesIn(kDeafCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Robustness, PassedDescriptorsAreClosedAndTheirDatagramsDropped) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const int before = wdd.openDescriptors();
    RawClient raw(expectedClientPath(getpid(), 1));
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
