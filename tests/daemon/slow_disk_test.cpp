// The state file on a disk that is slow or failing (its fdatasync held or
// failed by a preloaded stand-in, slow_disk_shim.c): the daemon goes on
// reading and judging pings while a registration is written, answers it
// only once it is on disk, refuses (status 11) and undoes what cannot be
// made durable, applies an unregistration that follows in order, waits for
// the write at a clean stop, and keeps no registration whose answer would
// come after its library stopped waiting; the event history's syncs hold
// the loop no more than the state file's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

const char kGate[] = "/tmp/sync-held";
const char kFail[] = "/tmp/sync-fails";
const char kShimCopy[] = "/tmp/slow_disk_shim.so";

void touch(const char *path) {
    close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

// A daemon whose syncs go through the stand-in, and the environment it
// was started with put back.
class SlowDiskWdd : public Wdd {
public:
    SlowDiskWdd() {
        unlink(kGate);
        unlink(kFail);
    }
    ~SlowDiskWdd() {
        unlink(kGate);
        unlink(kFail);
    }
    bool startSlow(const std::vector<std::string> &args = {}) {
        // LD_PRELOAD splits its list at blanks, which a checkout's path may
        // hold: the stand-in is preloaded from a copy in the test's own /tmp.
        std::error_code error;
        std::filesystem::copy_file(SLOW_DISK_SHIM, kShimCopy,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error) return false;
        const char *asan = getenv("ASAN_OPTIONS");
        const std::string savedAsan = asan != nullptr ? asan : "";
        // The sanitizer runtime is then not the first library loaded.
        setenv("ASAN_OPTIONS", (savedAsan + ":verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", kShimCopy, 1);
        setenv("RIZ_TEST_SYNC_GATE", kGate, 1);
        setenv("RIZ_TEST_SYNC_FAIL", kFail, 1);
        const bool started = start(args);
        unsetenv("LD_PRELOAD");
        unsetenv("RIZ_TEST_SYNC_GATE");
        unsetenv("RIZ_TEST_SYNC_FAIL");
        if (asan != nullptr)
            setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        return started;
    }
};

// A client of the test process with a thread id of its own, through a raw
// socket: it sends without waiting for an answer, and every answer shows.
struct Client {
    explicit Client(uint32_t tid) : tid(tid), raw(expectedClientPath(getpid(), tid)) {}
    bool sendRegister(int32_t marginMs) const {
        return raw.send(registerDatagram(getpid(), tid, "slow", marginMs, 0));
    }
    bool sendUnregister() const { return raw.send(shortDatagram(WATCHDOG_UNREGISTER_PACKET)); }
    bool ping() const { return raw.send(shortDatagram(WATCHDOG_PING_PACKET)); }
    // The next answer as (type, status); nothing within `timeoutMs`.
    std::optional<Ack> answer(int timeoutMs) const {
        const auto bytes = raw.receive(timeoutMs);
        return bytes ? parseAck(*bytes) : std::nullopt;
    }
    int status(int timeoutMs = 10000) const {
        const auto ack = answer(timeoutMs);
        return ack ? ack->status : -1;
    }
    uint32_t tid;
    RawClient raw;
};

bool holdsClient(const std::string &json, uint32_t tid) {
    return json.find("\"tid\":" + std::to_string(tid) + ",") != std::string::npos;
}

TEST(SlowDisk, PingsAreReadAndJudgedWhileARegistrationIsWrittenAndItsAnswerWaitsForTheDisk) {
    SlowDiskWdd wdd;
    ASSERT_TRUE(wdd.startSlow()) << wdd.log();
    Client pinger(1);
    ASSERT_TRUE(pinger.sendRegister(1000));
    ASSERT_EQ(pinger.status(), WATCHDOG_SUCCESS);

    touch(kGate);
    Client waiting(2);
    ASSERT_TRUE(waiting.sendRegister(300));
    const int64_t before = wdd.counter("datagrams");
    std::atomic<bool> done{false};
    std::thread pings([&] {
        while (!done) {
            pinger.ping();
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    // Several margins of both go by with the write held (a pinger that
    // got no turn for a whole second would be missed rightly).
    EXPECT_FALSE(waiting.answer(3000)) << "answered before its record was on disk";
    const std::string json = wdd.statusJson();  // the loop answers wddctl too
    done = true;
    pings.join();
    EXPECT_GT(jsonNumber(json, "datagrams"), before + 5) << "pings were not read: " << json;
    EXPECT_EQ(jsonNumber(json, "misses"), 0)
        << "a pinging client, or one not yet answered, was judged missed: " << json;
    EXPECT_TRUE(holdsClient(json, waiting.tid)) << json;

    unlink(kGate);
    EXPECT_EQ(waiting.status(), WATCHDOG_SUCCESS) << wdd.log();
}

TEST(SlowDisk, AWriteThatFailsAfterBeingHeldIsRefusedWithStatus11AndUndone) {
    SlowDiskWdd wdd;
    ASSERT_TRUE(wdd.startSlow()) << wdd.log();
    touch(kGate);
    touch(kFail);
    Client refused(3);
    ASSERT_TRUE(refused.sendRegister(60000));
    EXPECT_FALSE(refused.answer(300));
    unlink(kGate);
    EXPECT_EQ(refused.status(), WATCHDOG_INTERNAL_ERROR) << wdd.log();
    std::string json = wdd.statusJson();
    EXPECT_FALSE(holdsClient(json, refused.tid)) << "refused, yet watched: " << json;
    EXPECT_EQ(jsonNumber(json, "refused_not_durable"), 1) << json;

    unlink(kFail);
    Client later(4);
    ASSERT_TRUE(later.sendRegister(60000));
    EXPECT_EQ(later.status(), WATCHDOG_SUCCESS) << wdd.log();
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    json = wdd.statusJson();
    EXPECT_TRUE(holdsClient(json, later.tid)) << json;
    EXPECT_FALSE(holdsClient(json, refused.tid)) << json;
}

// An unregistration read while its registration is still being written is
// done at once in memory, and answered after it, in order; on disk the
// removal follows the registration.
TEST(SlowDisk, AnUnregistrationWhileItsRegistrationIsWrittenIsAppliedAndAnsweredInOrder) {
    SlowDiskWdd wdd;
    ASSERT_TRUE(wdd.startSlow()) << wdd.log();
    touch(kGate);
    Client gone(5), kept(6);
    ASSERT_TRUE(gone.sendRegister(60000));
    ASSERT_TRUE(gone.ping());
    ASSERT_TRUE(gone.sendUnregister());
    ASSERT_TRUE(kept.sendRegister(60000));
    ASSERT_TRUE(waitForCounter(wdd, "datagrams", 4)) << wdd.log();
    EXPECT_FALSE(holdsClient(wdd.statusJson(), gone.tid)) << "the unregistration waited";
    unlink(kGate);

    const auto first = gone.answer(10000), second = gone.answer(10000);
    ASSERT_TRUE(first && second) << wdd.log();
    EXPECT_EQ(first->type, WATCHDOG_REGISTER_ACK_PACKET);
    EXPECT_EQ(first->status, WATCHDOG_SUCCESS);
    EXPECT_EQ(second->type, WATCHDOG_UNREGISTER_ACK_PACKET);
    EXPECT_EQ(second->status, WATCHDOG_SUCCESS);
    EXPECT_EQ(kept.status(), WATCHDOG_SUCCESS);

    // Both sockets are still bound, so a removal lost on disk would bring
    // the unregistered client back.
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const std::string json = wdd.statusJson();
    EXPECT_TRUE(holdsClient(json, kept.tid)) << json;
    EXPECT_FALSE(holdsClient(json, gone.tid)) << json;
}

TEST(SlowDisk, AStopWhileAWriteIsHeldWaitsForItAndAnswers) {
    SlowDiskWdd wdd;
    ASSERT_TRUE(wdd.startSlow()) << wdd.log();
    touch(kGate);
    Client client(7);
    ASSERT_TRUE(client.sendRegister(60000));
    ASSERT_TRUE(waitForCounter(wdd, "datagrams", 1)) << wdd.log();
    ASSERT_EQ(kill(wdd.pid(), SIGTERM), 0);
    EXPECT_FALSE(client.answer(300)) << "answered before its record was on disk";
    unlink(kGate);
    EXPECT_EQ(client.status(), WATCHDOG_SUCCESS) << wdd.log();
    EXPECT_EQ(wdd.stop(), 0) << wdd.log();
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_TRUE(holdsClient(wdd.statusJson(), client.tid)) << wdd.log();
}

// A run is marked as stopped cleanly only once what its stop writes is on
// disk: killed while the stop's own records are held on the disk, the next
// start says it did not stop cleanly.
TEST(SlowDisk, ADaemonKilledWhileItsStopIsWrittenLeavesNoCleanStop) {
    SlowDiskWdd wdd;
    ASSERT_TRUE(wdd.startSlow()) << wdd.log();
    touch(kGate);
    ASSERT_EQ(kill(wdd.pid(), SIGTERM), 0);
    ASSERT_TRUE(wdd.waitForLog("stopping on SIGTERM")) << wdd.log();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL) << "it stopped with its writes held";
    unlink(kGate);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("the previous run did not stop cleanly", 2000)) << wdd.log();
}

// A miss that acts is synced to the event history before the history
// takes the next; held on the disk, that sync holds neither the reading
// of pings nor the judging of clients, nor what status and the history
// show of it.
TEST(SlowDisk, PingsAreReadAndJudgedWhileAMissEventIsSynced) {
    SlowDiskWdd wdd;
    ASSERT_TRUE(wdd.startSlow({"--on-miss-level0=signal:CONT"})) << wdd.log();
    Client pinger(9), silent(10);
    ASSERT_TRUE(pinger.sendRegister(1000));
    ASSERT_EQ(pinger.status(), WATCHDOG_SUCCESS);
    ASSERT_TRUE(silent.sendRegister(200));
    ASSERT_EQ(silent.status(), WATCHDOG_SUCCESS);

    touch(kGate);
    std::atomic<bool> done{false};
    std::thread pings([&] {
        while (!done) {
            pinger.ping();
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    ASSERT_TRUE(waitForCounter(wdd, "misses", 1)) << wdd.log();
    const int64_t before = wdd.counter("datagrams");
    // Several of the pinger's margins go by with the miss's sync held.
    std::this_thread::sleep_for(milliseconds(3000));
    const std::string json = wdd.statusJson();
    const std::string events = wdd.ctl({"events"}).out;
    done = true;
    pings.join();
    EXPECT_GT(jsonNumber(json, "datagrams"), before + 5) << "pings were not read: " << json;
    EXPECT_EQ(jsonNumber(json, "misses"), 1) << "the pinger was judged missed: " << json;
    EXPECT_NE(events.find("miss"), std::string::npos) << "not in the history at once: " << events;

    // Let go, the miss reaches the file, and a clean stop waits for it.
    unlink(kGate);
    EXPECT_EQ(wdd.stop(), 0) << wdd.log();
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_NE(wdd.ctl({"events"}).out.find(" miss "), std::string::npos) << wdd.log();
}

// Its library waits 15 s for the answer, then reports the registration
// failed and keeps its socket bound: an answer after that would be
// delivered and never read, and the client watched against its will.
TEST(SlowDisk, ARegistrationWhoseAnswerWouldComeTooLateForItsLibraryIsRefusedAndNotKept) {
    SlowDiskWdd wdd;
    ASSERT_TRUE(wdd.startSlow()) << wdd.log();
    touch(kGate);
    Client late(8);
    ASSERT_TRUE(late.sendRegister(60000));
    std::this_thread::sleep_for(milliseconds(10500));
    unlink(kGate);
    EXPECT_EQ(late.status(), WATCHDOG_INTERNAL_ERROR) << wdd.log();
    EXPECT_FALSE(holdsClient(wdd.statusJson(), late.tid));
    EXPECT_TRUE(wdd.waitForLog("too late for its library")) << wdd.log();
    // Counted as refused for its lateness, not as an answer lost.
    const std::string json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "registrations_too_late"), 1) << json;
    EXPECT_EQ(jsonNumber(json, "registrations_undone"), 0) << json;
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_FALSE(holdsClient(wdd.statusJson(), late.tid)) << "undone in memory only";
}

}  // namespace
}  // namespace riz::test
