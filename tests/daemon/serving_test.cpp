// The daemon serving the library: many threads at once, every validation
// status on the wire, and who may act on a registration.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

// Runs a real daemon for each test and talks to it over its socket, either through the library or
// with raw datagrams that the library would not send. After the requests, the tests read the
// daemon's status and log to check that its counters agree with what was sent. Since a new fixture
// comes with each test, the expected counts are exact totals for that test. Tests that need a
// second user fork a child that gives up root, and are skipped without real root.
class Serving : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(wdd.start()) << wdd.log(); }
    Wdd wdd;
};

// Threads 0 to 19 unregister and 20 to 23 end with abort-all; margins and levels vary with the
// index. Worker threads just count failures, and the main thread judges the sum after joining
// them.
TEST_F(Serving, ManyThreadsRegisterPingUnregisterAndAbortAllAndEveryPingIsCounted) {
    constexpr int kUnregistering = 20, kAborting = 4, kPings = 250, kAbortPings = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kUnregistering + kAborting; ++i) {
        threads.emplace_back([&, i] {
            const bool aborts = i >= kUnregistering;
            WatchdogHandle h;
            // The thread's own id makes the client's address unique. All threads stay unjoined
            // until the loop further down, so no id is reused while the test is registering.
            if (WatchdogRegister(&h, getpid(), pthread_self(), "worker", i % 2 ? 0 : 5000, i % 3,
                                 0) != WATCHDOG_SUCCESS) {
                ++failures;
                return;
            }
            for (int p = 0; p < (aborts ? kAbortPings : kPings); ++p)
                if (WatchdogPing(&h, 0) != WATCHDOG_SUCCESS) ++failures;
            const int rc = aborts ? WatchdogAbortAll(&h, 0) : WatchdogUnregister(&h, 0);
            if (rc != WATCHDOG_SUCCESS) ++failures;
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);

    const std::string json = wdd.statusJson();
    // 20 * 250 + 4 * 50 = 5200. Pings get no answer, so a lost one would go unnoticed by the
    // threads and shows just in this comparison.
    const int64_t pings = kUnregistering * kPings + kAborting * kAbortPings;
    EXPECT_EQ(jsonNumber(json, "received", "ping"), pings);
    EXPECT_EQ(jsonNumber(json, "accepted", "ping"), pings);
    EXPECT_EQ(jsonNumber(json, "accepted", "register"), kUnregistering + kAborting);
    EXPECT_EQ(jsonNumber(json, "accepted", "unregister"), kUnregistering);
    EXPECT_EQ(jsonNumber(json, "accepted", "abort-all"), kAborting);
    EXPECT_EQ(jsonNumber(json, "rejected"), 0);
    // Reaches zero although four clients never unregister: an abort-all ends the registration of
    // the client that asked for it.
    EXPECT_EQ(jsonNumber(json, "registrations"), 0);
    EXPECT_EQ(wdd.countInLog("abort-all: requested by"), kAborting);
}

struct WireCase {
    const char *what;
    std::vector<uint8_t> bytes;
    int16_t ackType;  // 0: never answered
    int32_t status;
};

// Works on a copy and pads with zeros when the patch runs past the end, so one valid datagram can
// serve as the base for many broken ones.
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> patch) {
    if (bytes.size() < at + patch.size()) bytes.resize(at + patch.size());
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<long>(at));
    return bytes;
}
std::vector<uint8_t> sized(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// Uses one socket for everything and first sends the whole silent group without reading. The order
// of the answered group matters as well: the unregister that expects BAD_CLIENT must precede the
// first register, and the ping and the final unregister must follow it. Margin 0 is accepted in
// the second register, while 99 and -1 are refused.
TEST_F(Serving, EveryValidationStatusReachesTheSenderAndUnansweredTypesStaySilent) {
    const pid_t me = getpid();
    RawClient raw(expectedClientPath(me, 77));
    ASSERT_TRUE(raw.ok());
    const auto reg = registerDatagram(me, 77, "raw", 500, 1);
    const auto unreg = shortDatagram(WATCHDOG_UNREGISTER_PACKET);
    const auto ping = shortDatagram(WATCHDOG_PING_PACKET);
    const auto abortAll = shortDatagram(WATCHDOG_ABORT_ALL_PACKET);
    const WireCase silent[] = {
        {"3 bytes", {1, 2, 3}, 0, 0},
        {"ping, bad magic", patched(ping, 0, {'Q'}), 0, 0},
        {"ping, option 1", shortDatagram(WATCHDOG_PING_PACKET, 1), 0, 0},
        {"ping, 13 bytes", sized(ping, 13), 0, 0},
        {"ping before registering", ping, 0, 0},
        {"abort-all, option 1", shortDatagram(WATCHDOG_ABORT_ALL_PACKET, 1), 0, 0},
        {"abort-all before registering", abortAll, 0, 0},
        {"type 42", patched(ping, 6, {42, 0}), 0, 0},
        {"200 bytes", sized(reg, 200), 0, 0},
    };
    for (const WireCase &c : silent)
        ASSERT_TRUE(raw.send(c.bytes)) << c.what;

    const WireCase answered[] = {
        {"register, bad magic", patched(reg, 1, {'x'}), 2, WATCHDOG_BAD_MAGIC},
        {"unregister, bad magic", patched(unreg, 0, {0, 0, 0, 0}), 5, WATCHDOG_BAD_MAGIC},
        {"register, 40 bytes", sized(reg, 40), 2, WATCHDOG_WRONG_SIZE},
        {"register, length field 36", patched(reg, 4, {36, 0}), 2, WATCHDOG_WRONG_SIZE},
        {"unregister, 8 bytes", sized(unreg, 8), 5, WATCHDOG_WRONG_SIZE},
        {"margin 99", registerDatagram(me, 77, "raw", 99, 1), 2, WATCHDOG_BAD_MARGIN},
        {"margin -1", registerDatagram(me, 77, "raw", -1, 1), 2, WATCHDOG_BAD_MARGIN},
        {"level -1", registerDatagram(me, 77, "raw", 500, -1), 2, WATCHDOG_BAD_LEVEL},
        {"register, option 3", registerDatagram(me, 77, "raw", 500, 1, 3), 2, WATCHDOG_BAD_OPTION},
        {"unregister, option 1", shortDatagram(WATCHDOG_UNREGISTER_PACKET, 1), 5,
         WATCHDOG_BAD_OPTION},
        {"register for another thread's address", registerDatagram(me, 78, "raw", 500, 1), 2,
         WATCHDOG_BAD_CLIENT},
        {"unregister before registering", unreg, 5, WATCHDOG_BAD_CLIENT},
        {"register", reg, 2, WATCHDOG_SUCCESS},
        {"register again replaces", registerDatagram(me, 77, "raw2", 0, 2), 2, WATCHDOG_SUCCESS},
        {"ping", ping, 0, 0},
        {"unregister", unreg, 5, WATCHDOG_SUCCESS},
    };
    for (const WireCase &c : answered) {
        ASSERT_TRUE(raw.send(c.bytes)) << c.what;
        // A ping has no answer to wait for. That it was accepted is checked further down through
        // the counter.
        if (c.ackType == 0) continue;
        // Requests are answered in order, so a stray answer to any silent
        // datagram would show up here instead of this one.
        const auto reply = raw.receive(3000);
        ASSERT_TRUE(reply.has_value()) << c.what << ": no answer";
        const auto ack = parseAck(*reply);
        ASSERT_TRUE(ack.has_value()) << c.what << ": malformed answer";
        EXPECT_EQ(ack->type, c.ackType) << c.what;
        EXPECT_EQ(ack->status, c.status) << c.what;
    }
    EXPECT_FALSE(raw.receive(200).has_value()) << "nothing more is sent";

    const std::string json = wdd.statusJson();
    // These totals cover both groups. Bad magic, for example, is one ping, one register and one
    // unregister, and unknown-client is a ping, an abort-all and an unregister sent before
    // registering. The datagram of 200 bytes counts as truncated, not as wrong-size.
    EXPECT_EQ(jsonNumber(json, "rejects", "bad-magic"), 3);
    EXPECT_EQ(jsonNumber(json, "rejects", "wrong-size"), 4);
    EXPECT_EQ(jsonNumber(json, "rejects", "truncated"), 1);
    EXPECT_EQ(jsonNumber(json, "rejects", "unknown-client"), 3);
    EXPECT_EQ(jsonNumber(json, "rejects", "bad-option"), 4);
    EXPECT_EQ(jsonNumber(json, "accepted", "ping"), 1);
    // 9 silent and 16 answered datagrams make 25; each counts, whatever became of it.
    EXPECT_EQ(jsonNumber(json, "datagrams"),
              static_cast<int64_t>(std::size(silent) + std::size(answered)));
}

TEST_F(Serving, ARegistrationForAProcessThatIsGoneIsRefused) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    // Reaping the child is what makes its pid vanish. Until then it would remain as a zombie,
    // which still has an entry in the process table.
    waitpid(child, nullptr, 0);
    // This process binds the path that belongs to the dead child's ids, so the address check
    // passes and the refusal comes from the missing process.
    RawClient raw(expectedClientPath(child, 1));
    ASSERT_TRUE(raw.send(registerDatagram(child, 1, "ghost", 500, 0)));
    const auto ack = parseAck(raw.receive(3000).value_or(std::vector<uint8_t>{}));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->status, WATCHDOG_BAD_CLIENT);
    EXPECT_EQ(wdd.counter("rejects", "no-process"), 1);
}

// Runs `body` in a child process as uid/gid 65534; returns its exit code.
template <typename Body>
int asOtherUser(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the uid is no longer root, the process may not change its gid
        // any more.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        // _exit ends the child without running the cleanup of the test program it was forked from,
        // which belongs to the parent.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Waits up to 3 seconds for an answer; -1 stands for none or one that cannot be parsed.
int ackStatus(const RawClient &raw) {
    const auto ack = parseAck(raw.receive(3000).value_or(std::vector<uint8_t>{}));
    return ack ? ack->status : -1;
}

TEST_F(Serving, AnotherUserCanNeitherTakeOverNorEndARegistration) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    const pid_t me = getpid();
    {
        RawClient owner(expectedClientPath(me, 1));
        ASSERT_TRUE(owner.send(registerDatagram(me, 1, "mine", 0, 0)));
        ASSERT_EQ(ackStatus(owner), WATCHDOG_SUCCESS);
    }  // the owner's socket is released; its path is free to bind

    // The child returns the number of the step that failed, or 0. Ping and abort-all are not
    // answered, so steps 2 and 3 check just the sending; their refusal shows in the counter below.
    const int failedStep = asOtherUser([me] {
        // The very address that registered, bound again by somebody else.
        RawClient intruder(expectedClientPath(me, 1));
        if (!intruder.ok()) return 1;
        if (!intruder.send(shortDatagram(WATCHDOG_PING_PACKET))) return 2;
        if (!intruder.send(shortDatagram(WATCHDOG_ABORT_ALL_PACKET))) return 3;
        if (!intruder.send(shortDatagram(WATCHDOG_UNREGISTER_PACKET)) ||
            ackStatus(intruder) != WATCHDOG_BAD_CLIENT)
            return 4;
        if (!intruder.send(registerDatagram(me, 1, "stolen", 0, 0)) ||
            ackStatus(intruder) != WATCHDOG_BAD_CLIENT)
            return 5;
        // Its own process, through the library: allowed.
        WatchdogHandle h;
        if (WatchdogRegister(&h, getpid(), 1, "theirs", 0, 0, 0) != WATCHDOG_SUCCESS) return 6;
        if (WatchdogUnregister(&h, 0) != WATCHDOG_SUCCESS) return 7;
        return 0;
    });
    EXPECT_EQ(failedStep, 0);

    const std::string json = wdd.statusJson();
    // Ping, abort-all, unregister and register make four. The child bound the path itself, so the
    // socket there is its own and the refusals can be answered; what stops it is the uid.
    EXPECT_EQ(jsonNumber(json, "rejects", "not-owner"), 4);
    // The child's own registration came and went, so the one left must be the first, still with
    // its old description.
    EXPECT_EQ(jsonNumber(json, "registrations"), 1);
    EXPECT_NE(json.find("\"description\":\"mine\""), std::string::npos);
}

// Tests both directions against live processes. The two pipes keep the child in step: it reports
// once it has given up root, then stays alive until released, so the daemon finds a running
// process of the other user when root registers it.
TEST_F(Serving, RootMayRegisterAnotherUsersProcessButThatUserMayNotRegisterRoots) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t theirs = fork();
    if (theirs == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        char c = 'r';
        // Written after the change of user, since before it the process would still belong to root
        // and the test would prove nothing.
        if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    RawClient asRoot(expectedClientPath(theirs, 9));
    ASSERT_TRUE(asRoot.send(registerDatagram(theirs, 9, "by-root", 0, 0)));
    EXPECT_EQ(ackStatus(asRoot), WATCHDOG_SUCCESS);

    const pid_t me = getpid();
    EXPECT_EQ(asOtherUser([me] {
                  RawClient raw(expectedClientPath(me, 3));
                  raw.send(registerDatagram(me, 3, "not-yours", 0, 0));
                  // A failed send also ends here, as no answer arrives and ackStatus returns -1.
                  return ackStatus(raw) == WATCHDOG_BAD_CLIENT ? 0 : 1;
              }),
              0);
    ASSERT_EQ(write(release[1], "x", 1), 1);
    waitpid(theirs, nullptr, 0);
}

}  // namespace
}  // namespace riz::test
