// Requests whose acknowledgement cannot be handed to the client: the
// client's socket is gone by the time the daemon answers, or the daemon may
// not write to it. A registration that its client never heard of is not
// kept; an unregistration is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

int ackStatus(const RawClient &raw) {
    const auto ack = parseAck(raw.receive(3000).value_or(std::vector<uint8_t>{}));
    return ack ? ack->status : -1;
}

struct GoneCase {
    const char *what;
    bool registeredBefore;
    bool unregisters;  // else it registers (anew or replacing)
    int64_t undone;
};

void PrintTo(const GoneCase &c, std::ostream *os) {
    *os << c.what;
}

class ClientGoneBeforeItsAck : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ClientGoneBeforeItsAck, LeavesNoRegistrationInMemoryOrOnDisk) {
    const GoneCase &c = GetParam();
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const pid_t me = getpid();
    auto raw = std::make_unique<RawClient>(expectedClientPath(me, 7));
    if (c.registeredBefore) {
        ASSERT_TRUE(raw->send(registerDatagram(me, 7, "first", 200, 1)));
        ASSERT_EQ(ackStatus(*raw), WATCHDOG_SUCCESS);
    }
    // The request waits in the stopped daemon's queue while its sender goes
    // away, socket file and all.
    ASSERT_EQ(kill(wdd.pid(), SIGSTOP), 0);
    raw->send(c.unregisters ? shortDatagram(WATCHDOG_UNREGISTER_PACKET)
                            : registerDatagram(me, 7, "second", 200, 2));
    raw.reset();
    ASSERT_EQ(kill(wdd.pid(), SIGCONT), 0);
    ASSERT_TRUE(waitForCounter(wdd, "ack_failures", 1)) << wdd.log();

    const std::string json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "registrations"), 0) << json;
    EXPECT_EQ(jsonNumber(json, "registrations_undone"), c.undone);
    EXPECT_EQ(wdd.countInLog("registration undone: pid=" + std::to_string(me) + " tid=7"), c.undone)
        << wdd.log();
    // The metrics say so under the cause their documentation names.
    const std::string metrics = wdd.ctl({"metrics"}).out;
    EXPECT_NE(metrics.find("\nwdd_clients_dropped_total{cause=\"ack-undelivered\"} " +
                           std::to_string(c.undone) + "\n"),
              std::string::npos)
        << metrics;
    // Nothing of it comes back after a restart either.
    EXPECT_EQ(wdd.stop(), 0);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_EQ(wdd.countInLog("0 registrations restored"), 2) << wdd.log();
}

const GoneCase kGoneCases[] = {
    {"ANewRegistration", false, false, 1},
    {"AReplacement", true, false, 1},
    {"AnUnregistration", true, true, 0},
};

INSTANTIATE_TEST_SUITE_P(UndeliveredAck, ClientGoneBeforeItsAck, ::testing::ValuesIn(kGoneCases),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(UndeliveredAck, ADaemonThatMayNotWriteToTheClientsSocketKeepsNoRegistration) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run the daemon as another user";
    Wdd wdd;
    wdd.runAs(65534, 65534);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const pid_t me = getpid();
    RawClient raw(expectedClientPath(me, 8));
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(chmod(expectedClientPath(me, 8).c_str(), 0755),
              0);  // root's, not writable for the daemon
    ASSERT_TRUE(raw.send(registerDatagram(me, 8, "unwritable", 200, 0)));
    ASSERT_TRUE(waitForCounter(wdd, "ack_failures", 1)) << wdd.log();

    const std::string json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "registrations"), 0) << json;
    EXPECT_EQ(jsonNumber(json, "registrations_undone"), 1);
    EXPECT_NE(wdd.log().find("its acknowledgement could not be sent: Permission denied"),
              std::string::npos)
        << wdd.log();
}

}  // namespace
}  // namespace riz::test
