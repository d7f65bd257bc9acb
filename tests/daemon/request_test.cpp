// Request handling without sockets: validation order and statuses, who may
// do what, and what changes in the registry.
#include "riz/wdd/intake/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/intake/arrivals.h"
#include "tests/support/test_util.h"

namespace riz::wdd {
namespace {

// Feeds hand-built datagrams to handleRequest and checks the Outcome it returns, together with
// what changed in the registry, the counters and the recorded events. The fixture keeps these for
// the length of one test, so a request acts on whatever earlier requests in that test registered,
// and the order of the sends matters. Its send() helper builds the sender and the context around
// the bytes. Time is passed in as plain microseconds, so deadlines and late pings are tested
// without waiting, and a fake probe stands in for processes and socket files.
constexpr int32_t kPid = 100;
constexpr uint32_t kOwner = 1000;

// Keeps a balance of holds rather than a log of calls: a successful open adds one and a release
// takes one away. A test can then see both a leaked hold (the balance stays above what the
// registry needs) and a double release (it drops below).
class FakeProbe : public ProcessProbe {
public:
    std::map<int32_t, ProcessInfo> processes;
    int open_ = 0;
    bool open(int32_t pid, ProcessInfo *info) override {
        auto it = processes.find(pid);
        // A pid missing from the map counts as a process that does not exist. This return comes
        // before the count, so a failed open leaves no hold that would need a release.
        if (it == processes.end()) return false;
        *info = it->second;
        ++open_;
        return true;
    }
    void release(ProcessInfo &) override { --open_; }
    // Socket files by path and owner; a path not listed is the sender's own.
    std::map<std::string, uint32_t> socketOwners;
    // Counts lookups, so that tests can check not just the verdict but also that a datagram costs
    // one look, or none.
    int socketLooks = 0;
    bool senderOwnsSocket(const Sender &sender) override {
        ++socketLooks;
        auto it = socketOwners.find(std::string(sender.path, sender.pathLen));
        return it == socketOwners.end() || it->second == sender.uid;
    }
};

// Records the kind and order of events as words and drops the slot and time arguments. Tests
// compare the whole list or its tail, so an extra or reordered event shows up as a failure.
struct RecordingEvents : RequestEvents {
    std::vector<std::string> seen;
    void registered(uint32_t, bool replaced) override {
        seen.push_back(replaced ? "replaced" : "registered");
    }
    void unregistered(uint32_t) override { seen.push_back("unregistered"); }
    void recovered(uint32_t, int64_t) override { seen.push_back("recovered"); }
    void abortAll(uint32_t) override { seen.push_back("abort-all"); }
};

// Builds a well-formed register datagram unless an argument makes it bad. The defaults (margin
// 500, level 1, option 0) pass validation, so a test that changes one of them gets a refusal for
// that field alone.
std::vector<uint8_t> registerBytes(int32_t pid, uint32_t tid, int32_t margin = 500,
                                   int32_t level = 1, int32_t option = 0) {
    struct {
        WatchdogPacketHeader h;
        WatchdogRegisterPacket p;
    } d;
    // Zeroes the whole struct first, so the bytes of the description after "worker" and its
    // terminator do not vary from run to run.
    std::memset(&d, 0, sizeof d);
    // The length field counts the body without the 8-byte header: 40 + 8 makes a datagram of 48
    // bytes. That is why 47 and 49 bytes, or a length field of 39, are refused as the wrong size.
    d.h = {WATCHDOG_MAGIC, 40, WATCHDOG_REGISTER_PACKET};
    d.p.processID = pid;
    d.p.threadID = tid;
    std::strcpy(d.p.description, "worker");
    d.p.margin = margin;
    d.p.level = level;
    d.p.option = option;
    const auto *b = reinterpret_cast<const uint8_t *>(&d);
    return {b, b + sizeof d};
}

// Builds the datagrams whose body is just an option: ping, unregister and abort-all. The length
// field is 4 and the datagram 12 bytes. They carry no ids, so the client is told from the sender's
// path alone.
std::vector<uint8_t> shortBytes(int16_t type, int32_t option = 0) {
    struct {
        WatchdogPacketHeader h;
        int32_t option;
    } d{{WATCHDOG_MAGIC, 4, type}, option};
    const auto *b = reinterpret_cast<const uint8_t *>(&d);
    return {b, b + sizeof d};
}

std::string pathOf(int32_t pid, uint32_t tid) {
    return riz::test::expectedClientPath(pid, tid);
}

class RequestTest : public ::testing::Test {
protected:
    // Makes kPid the one process the probe knows, with kOwner as both its real and effective uid.
    // Any other pid, such as kPid + 1, is therefore refused as NoProcess once its address fits.
    RequestTest() {
        ProcessInfo info;
        info.pid = kPid;
        info.realUid = kOwner;
        info.effectiveUid = kOwner;
        probe.processes[kPid] = info;
    }

    // Sends one request as `uid` from `path`. The sender only borrows the path's characters, so
    // the string has to outlive the handleRequest call, which it does as a parameter here. If
    // `arrived` is left at zero, the request counts from `nowUs`: a ping sent with nowUs 5000
    // gives a lastPingUs of 5000.
    Outcome send(const std::vector<uint8_t> &bytes, const std::string &path, uint32_t uid = kOwner,
                 int64_t nowUs = 0, Arrivals::Arrival arrived = {0, 0}) {
        Sender s;
        s.path = path.data();
        s.pathLen = path.size();
        s.hasCredentials = true;
        s.uid = uid;
        // Comes after the path and its length are set, because it works on the sender as filled in
        // so far.
        nameClient(s);
        RequestContext ctx{registry, probe, events, counters, maxClients, nowUs};
        ctx.maxClientsPerUser = maxClientsPerUser;
        ctx.arrivedFromUs = arrived.earliestUs;
        ctx.arrivedUs = arrived.latestUs;
        return handleRequest(ctx, bytes.data(), bytes.size(), s);
    }
    // A ping of client `tid` that came between `fromUs` and `atUs`, read later.
    Outcome pingCame(uint32_t tid, int64_t fromUs, int64_t atUs) {
        return send(shortBytes(WATCHDOG_PING_PACKET), pathOf(kPid, tid), kOwner, atUs + 50'000,
                    {fromUs, atUs});
    }
    Outcome registerAs(uint32_t tid, uint32_t uid = kOwner) {
        return send(registerBytes(kPid, tid), pathOf(kPid, tid), uid);
    }

    Registry registry;
    FakeProbe probe;
    RecordingEvents events;
    Counters counters;
    uint32_t maxClients = 100;
    uint32_t maxClientsPerUser = 100;
};

using Kind = Outcome::Kind;

// One datagram and the outcome it must have. For a dropped datagram ackType and status are
// expected to be 0, and `reason` is compared just for refusals.
struct ValidationCase {
    const char *what;
    std::vector<uint8_t> bytes;
    Kind kind;
    int16_t ackType;
    int32_t status;
    Reject reason;
};

// Overwrites bytes from offset `at`, growing the datagram with zeros if the patch runs past its
// end. It takes the bytes by value, so the shared originals stay intact. Offset 0 is the magic, 4
// the length field and 6 the type, both of the latter with the low byte first.
std::vector<uint8_t> with(std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> patch) {
    if (bytes.size() < at + patch.size()) bytes.resize(at + patch.size());
    std::memcpy(bytes.data() + at, patch.data(), patch.size());
    return bytes;
}

std::vector<uint8_t> resized(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// Sends all rows from the address of client 1 through the same registry. The well-formed register
// has to be the last row: were it earlier, the unregister and ping rows that expect UnknownClient
// would find a client. Rows with two faults fix the order of the checks, as with margin -5 and
// level 7, which must report the margin.
TEST_F(RequestTest, ValidationAnswersRegisterAndUnregisterWithTheMatchingStatus) {
    const std::vector<uint8_t> reg = registerBytes(kPid, 1);
    const std::vector<uint8_t> unreg = shortBytes(WATCHDOG_UNREGISTER_PACKET);
    const std::vector<uint8_t> ping = shortBytes(WATCHDOG_PING_PACKET);
    const ValidationCase cases[] = {
        {"7 bytes", resized(reg, 7), Kind::Dropped, 0, 0, Reject::TooShort},
        {"register, bad magic", with(reg, 0, {'X'}), Kind::Answer, 2, WATCHDOG_BAD_MAGIC,
         Reject::BadMagic},
        {"unregister, bad magic", with(unreg, 3, {0}), Kind::Answer, 5, WATCHDOG_BAD_MAGIC,
         Reject::BadMagic},
        {"ping, bad magic", with(ping, 0, {0}), Kind::Dropped, 0, 0, Reject::BadMagic},
        {"unknown type 9", with(ping, 6, {9, 0}), Kind::Dropped, 0, 0, Reject::UnknownType},
        {"an acknowledgement sent to the daemon", with(ping, 6, {2, 0}), Kind::Dropped, 0, 0,
         Reject::UnknownType},
        {"register, 47 bytes", resized(reg, 47), Kind::Answer, 2, WATCHDOG_WRONG_SIZE,
         Reject::WrongSize},
        {"register, 49 bytes", resized(reg, 49), Kind::Answer, 2, WATCHDOG_WRONG_SIZE,
         Reject::WrongSize},
        {"register, length field 39", with(reg, 4, {39, 0}), Kind::Answer, 2, WATCHDOG_WRONG_SIZE,
         Reject::WrongSize},
        {"register, only a header", resized(reg, 8), Kind::Answer, 2, WATCHDOG_WRONG_SIZE,
         Reject::WrongSize},
        {"unregister, 16 bytes", resized(unreg, 16), Kind::Answer, 5, WATCHDOG_WRONG_SIZE,
         Reject::WrongSize},
        {"ping, length field 40", with(ping, 4, {40, 0}), Kind::Dropped, 0, 0, Reject::WrongSize},
        {"margin 99", registerBytes(kPid, 1, 99), Kind::Answer, 2, WATCHDOG_BAD_MARGIN,
         Reject::BadMargin},
        {"margin 180001", registerBytes(kPid, 1, 180001), Kind::Answer, 2, WATCHDOG_BAD_MARGIN,
         Reject::BadMargin},
        {"margin and level bad: margin first", registerBytes(kPid, 1, -5, 7), Kind::Answer, 2,
         WATCHDOG_BAD_MARGIN, Reject::BadMargin},
        {"level 3", registerBytes(kPid, 1, 500, 3), Kind::Answer, 2, WATCHDOG_BAD_LEVEL,
         Reject::BadLevel},
        {"register, option 1", registerBytes(kPid, 1, 500, 1, 1), Kind::Answer, 2,
         WATCHDOG_BAD_OPTION, Reject::BadOption},
        {"unregister, option 1", shortBytes(WATCHDOG_UNREGISTER_PACKET, 1), Kind::Answer, 5,
         WATCHDOG_BAD_OPTION, Reject::BadOption},
        {"ping, option 1", shortBytes(WATCHDOG_PING_PACKET, 1), Kind::Dropped, 0, 0,
         Reject::BadOption},
        {"abort-all, option 1", shortBytes(WATCHDOG_ABORT_ALL_PACKET, 1), Kind::Dropped, 0, 0,
         Reject::BadOption},
        {"register naming another pid than its address", registerBytes(kPid + 1, 1), Kind::Answer,
         2, WATCHDOG_BAD_CLIENT, Reject::BadAddress},
        {"unregister, not registered", unreg, Kind::Answer, 5, WATCHDOG_BAD_CLIENT,
         Reject::UnknownClient},
        {"ping, not registered", ping, Kind::Dropped, 0, 0, Reject::UnknownClient},
        {"well-formed register", reg, Kind::Answer, 2, WATCHDOG_SUCCESS, Reject::TooShort},
    };
    uint64_t rejected = 0;
    for (const ValidationCase &c : cases) {
        const Outcome out = send(c.bytes, pathOf(kPid, 1));
        EXPECT_EQ(out.kind, c.kind) << c.what;
        EXPECT_EQ(out.ackType, c.ackType) << c.what;
        EXPECT_EQ(out.status, c.status) << c.what;
        // The row that succeeds has no meaningful reason; the TooShort in it is a filler that this
        // condition keeps from being compared. It is also left out of the tally, so 24 rows give
        // 23 rejections.
        if (c.kind != Kind::Answer || c.status != WATCHDOG_SUCCESS) {
            ++rejected;
            EXPECT_EQ(out.reason, c.reason) << c.what << ": " << rejectName(out.reason);
        }
    }
    EXPECT_EQ(counters.rejected(), rejected) << "every refused datagram is counted once";
    EXPECT_EQ(counters.datagrams, std::size(cases));
    EXPECT_EQ(registry.size(), 1u);
}

// The register itself is valid and its path fits, so each drop comes from the one spoiled
// property. A register would normally get an answer even when refused, but here the sender is not
// known well enough, or has no path, and nothing is sent back.
TEST_F(RequestTest, MissingCredentialsTruncationAndDescriptorsDropEvenARegister) {
    const std::vector<uint8_t> reg = registerBytes(kPid, 1);
    const std::string path = pathOf(kPid, 1);
    struct {
        const char *what;
        void (*spoil)(Sender &);
        Reject reason;
    } cases[] = {
        {"no credentials", [](Sender &s) { s.hasCredentials = false; }, Reject::NoCredentials},
        {"truncated", [](Sender &s) { s.truncated = true; }, Reject::Truncated},
        {"descriptors", [](Sender &s) { s.carriedDescriptors = true; }, Reject::Descriptors},
        {"unbound sender", [](Sender &s) { s.pathLen = 0; }, Reject::NoAddress},
    };
    for (const auto &c : cases) {
        Sender s;
        s.path = path.data();
        s.pathLen = path.size();
        s.hasCredentials = true;
        s.uid = kOwner;
        // Spoils the sender before nameClient sees it, so that the unbound case is handled as one
        // with no path from the start.
        c.spoil(s);
        nameClient(s);
        RequestContext ctx{registry, probe, events, counters, maxClients, 0};
        const Outcome out = handleRequest(ctx, reg.data(), reg.size(), s);
        EXPECT_EQ(out.kind, Kind::Dropped) << c.what;
        EXPECT_EQ(out.reason, c.reason) << c.what;
    }
    EXPECT_EQ(registry.size(), 0u);
}

// Goes through the checks in the order they apply: first the path must match the ids in the
// packet, then the process must exist, then the sender must be its owner or root. The later cases
// use a fitting path on purpose, since otherwise BadAddress would hide the reason under test.
TEST_F(RequestTest, RegisterNeedsTheClientPathOfItsIdsAndTheProcessOwner) {
    const std::vector<uint8_t> reg = registerBytes(kPid, 7);
    EXPECT_EQ(send(reg, pathOf(kPid, 8)).reason, Reject::BadAddress);
    EXPECT_EQ(send(reg, pathOf(kPid, 7) + "x").reason, Reject::BadAddress);
    EXPECT_EQ(send(reg, "/tmp/elsewhere").reason, Reject::BadAddress);
    EXPECT_EQ(send(registerBytes(kPid + 1, 7), pathOf(kPid + 1, 7)).reason, Reject::NoProcess);
    EXPECT_EQ(send(registerBytes(-1, 7), pathOf(-1, 7)).reason, Reject::NoProcess);
    const Outcome stranger = send(reg, pathOf(kPid, 7), 2000);
    EXPECT_EQ(stranger.status, WATCHDOG_BAD_CLIENT);
    EXPECT_EQ(stranger.reason, Reject::NotOwner);
    EXPECT_EQ(probe.open_, 0) << "a refused registration keeps no hold on the process";

    EXPECT_EQ(send(reg, pathOf(kPid, 7), 0).status, WATCHDOG_SUCCESS) << "root may";
    EXPECT_EQ(registerAs(8).status, WATCHDOG_SUCCESS) << "the owner may";
    EXPECT_EQ(registerAs(9, 2000).reason, Reject::NotOwner)
        << "a known process is checked the same way";
    EXPECT_EQ(registry.size(), 2u);
    // Clients 7 and 8 belong to the same process, so the second registration adds a client without
    // adding a hold. The refused client 9 must not change the balance either.
    EXPECT_EQ(probe.open_, 1) << "one hold per process, not per client";
}

// The intruder uses the right path but uid 2000, which shows that knowing the address is not
// enough: the uid must match the one that registered. The unregister is answered with a status,
// while ping and abort-all are refused silently.
TEST_F(RequestTest, OnlyTheRegisteredAddressAndUidMayPingUnregisterOrAbort) {
    ASSERT_EQ(registerAs(1).status, WATCHDOG_SUCCESS);
    const std::string path = pathOf(kPid, 1);
    const uint32_t slot = registry.find(clientKey(kPid, 1));

    EXPECT_EQ(send(shortBytes(WATCHDOG_PING_PACKET), path, 2000, 5000).reason, Reject::NotOwner);
    // Registration happened at time 0 and the refused ping at 5000, so a value of 5000 here would
    // mean that a stranger can keep a hung client alive.
    EXPECT_EQ(registry.client(slot).lastPingUs, 0) << "a refused ping counts for nothing";
    EXPECT_EQ(send(shortBytes(WATCHDOG_PING_PACKET), pathOf(kPid, 2), kOwner).reason,
              Reject::UnknownClient);
    const Outcome otherUnregister = send(shortBytes(WATCHDOG_UNREGISTER_PACKET), path, 2000);
    EXPECT_EQ(otherUnregister.status, WATCHDOG_BAD_CLIENT);
    EXPECT_EQ(send(shortBytes(WATCHDOG_ABORT_ALL_PACKET), path, 2000).reason, Reject::NotOwner);
    EXPECT_EQ(registry.size(), 1u);

    EXPECT_EQ(send(shortBytes(WATCHDOG_PING_PACKET), path, kOwner, 5000).kind, Kind::Accepted);
    EXPECT_EQ(registry.client(slot).lastPingUs, 5000);
    EXPECT_EQ(counters.accepted[WATCHDOG_PING_PACKET], 1u);
    // Counts pings by type before they are judged: the stranger's, the one from unregistered
    // client 2 and the valid one make 3 received against 1 accepted.
    EXPECT_EQ(counters.received[WATCHDOG_PING_PACKET], 3u);

    const Outcome done = send(shortBytes(WATCHDOG_UNREGISTER_PACKET), path);
    EXPECT_EQ(done.ackType, WATCHDOG_UNREGISTER_ACK_PACKET);
    EXPECT_EQ(done.status, WATCHDOG_SUCCESS);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(probe.open_, 0) << "the last client releases its process";
}

// Registering again updates the client in place of adding a second one. The new margin and level
// apply, and the registration counts as a sign of life, so lastPingUs becomes 9000, the time of
// the second request.
TEST_F(RequestTest, ARegisterFromARegisteredAddressReplacesIt) {
    ASSERT_EQ(registerAs(1).status, WATCHDOG_SUCCESS);
    const Outcome again = send(registerBytes(kPid, 1, 2000, 2), pathOf(kPid, 1), kOwner, 9000);
    EXPECT_EQ(again.status, WATCHDOG_SUCCESS);
    EXPECT_EQ(registry.size(), 1u);
    const Client &c = registry.client(registry.find(clientKey(kPid, 1)));
    EXPECT_EQ(c.marginMs, 2000);
    EXPECT_EQ(c.level, 2);
    EXPECT_EQ(c.lastPingUs, 9000);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"registered", "replaced"}));
}

// With room for two, client 3 is refused while client 2 may register again, because a replacement
// leaves the total unchanged. Checking the limit before looking for an existing client would break
// that.
TEST_F(RequestTest, MaxClientsRefusesNewRegistrationsButNotReplacements) {
    maxClients = 2;
    EXPECT_EQ(registerAs(1).status, WATCHDOG_SUCCESS);
    EXPECT_EQ(registerAs(2).status, WATCHDOG_SUCCESS);
    const Outcome third = registerAs(3);
    EXPECT_EQ(third.status, WATCHDOG_BAD_CLIENT);
    EXPECT_EQ(third.reason, Reject::TooManyClients);
    EXPECT_EQ(registerAs(2).status, WATCHDOG_SUCCESS);
    EXPECT_EQ(registry.size(), 2u);
}

// Clients are counted for the uid that registered them, not for the owner of the process: all of
// these belong to kOwner's process, yet root's three are counted apart.
TEST_F(RequestTest, MaxClientsPerUserBoundsEveryUserButRoot) {
    maxClientsPerUser = 2;
    EXPECT_EQ(registerAs(1).status, WATCHDOG_SUCCESS);
    EXPECT_EQ(registerAs(2).status, WATCHDOG_SUCCESS);
    const Outcome third = registerAs(3);
    EXPECT_EQ(third.status, WATCHDOG_BAD_CLIENT);
    EXPECT_EQ(third.reason, Reject::TooManyForUser);
    EXPECT_EQ(registerAs(2).status, WATCHDOG_SUCCESS) << "a replacement of its own adds none";
    for (uint32_t tid : {3u, 4u, 5u})
        EXPECT_EQ(registerAs(tid, 0).status, WATCHDOG_SUCCESS) << "root: bounded by --max-clients";
    EXPECT_EQ(registry.clientsOfUser(kOwner), 2u);
    EXPECT_EQ(registry.clientsOfUser(0), 3u);

    // The user already has clients 1 and 2, so taking client 3 from root would make three of its
    // own although the registry's total stays the same. After client 1 is gone, the same request
    // fits and moves one client from root's count to the user's.
    EXPECT_EQ(registerAs(3).reason, Reject::TooManyForUser)
        << "taking over root's client would be one more of the user's";
    EXPECT_EQ(send(shortBytes(WATCHDOG_UNREGISTER_PACKET), pathOf(kPid, 1)).status,
              WATCHDOG_SUCCESS);
    EXPECT_EQ(registerAs(3).status, WATCHDOG_SUCCESS) << "room again after an unregistration";
    EXPECT_EQ(registry.clientsOfUser(kOwner), 2u);
    EXPECT_EQ(registry.clientsOfUser(0), 2u);
    EXPECT_EQ(counters.rejects[static_cast<size_t>(Reject::TooManyForUser)], 2u);
}

// Somebody in a mount namespace of its own binds a socket at the path of
// another user's client socket: requests from there are neither done nor
// answered, since the answer would land in the real socket of that path.
TEST_F(RequestTest, NothingIsAnsweredOrDoneForAnAddressThatIsAnotherUsersSocket) {
    ASSERT_EQ(registerAs(1).status, WATCHDOG_SUCCESS);
    const std::string victim = pathOf(kPid, 1);
    probe.socketOwners[victim] = kOwner;
    constexpr uint32_t kIntruder = 2000;
    const std::vector<uint8_t> reg = registerBytes(kPid, 1);
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"register", reg},
        {"register, bad option", registerBytes(kPid, 1, 500, 1, 3)},
        {"register, bad magic", with(reg, 0, {'Q'})},
        {"unregister", shortBytes(WATCHDOG_UNREGISTER_PACKET)},
        {"unregister, bad option", shortBytes(WATCHDOG_UNREGISTER_PACKET, 1)},
    };
    for (const auto &c : cases) {
        const int looksBefore = probe.socketLooks;
        const Outcome out = send(c.bytes, victim, kIntruder);
        EXPECT_EQ(out.kind, Kind::Dropped) << c.what;
        EXPECT_EQ(out.reason, Reject::ForeignSocket) << c.what;
        EXPECT_EQ(probe.socketLooks - looksBefore, 1) << c.what << ": one look per datagram";
    }
    EXPECT_EQ(counters.rejects[static_cast<size_t>(Reject::ForeignSocket)], std::size(cases));
    EXPECT_EQ(registry.size(), 1u);

    const int looksBefore = probe.socketLooks;
    EXPECT_EQ(send(shortBytes(WATCHDOG_PING_PACKET), victim, kIntruder).reason, Reject::NotOwner);
    // Comes before root's register, which replaces this client with one registered by root.
    EXPECT_EQ(send(shortBytes(WATCHDOG_PING_PACKET), victim).kind, Kind::Accepted);
    EXPECT_EQ(send(reg, victim, 0).status, WATCHDOG_SUCCESS) << "root is answered at any socket";
    EXPECT_EQ(probe.socketLooks, looksBefore) << "pings and root need no look";
    // Left until after the count of looks has been compared, since answering a user other than
    // root needs a look. The bad option is reported although root now holds the registration, so
    // options are checked before ownership.
    const Outcome own = send(shortBytes(WATCHDOG_UNREGISTER_PACKET, 1), victim);
    EXPECT_EQ(own.status, WATCHDOG_BAD_OPTION) << "the socket's owner is answered";
}

// The requester is taken out of the registry while client 2 stays in it. The events must come in
// that order too: the abort is reported first and the requester's unregistration after it.
TEST_F(RequestTest, AbortAllIsNeverAnsweredAndEndsTheRequestersRegistration) {
    ASSERT_EQ(registerAs(1).status, WATCHDOG_SUCCESS);
    ASSERT_EQ(registerAs(2).status, WATCHDOG_SUCCESS);
    const Outcome out = send(shortBytes(WATCHDOG_ABORT_ALL_PACKET), pathOf(kPid, 1));
    EXPECT_EQ(out.kind, Kind::Accepted);
    EXPECT_EQ(registry.find(clientKey(kPid, 1)), kNone);
    EXPECT_NE(registry.find(clientKey(kPid, 2)), kNone);
    EXPECT_EQ(events.seen.back(), "unregistered");
    EXPECT_EQ(events.seen[events.seen.size() - 2], "abort-all");
}

// A ping read long after it came (the daemon was busy) counts from when it
// came; one that may have come by its client's deadline saves the client,
// one that came after it at the earliest does not.
TEST_F(RequestTest, APingSavesItsClientWhenItMayHaveComeByTheDeadline) {
    ASSERT_EQ(send(registerBytes(kPid, 1, 100), pathOf(kPid, 1)).status, WATCHDOG_SUCCESS);
    ASSERT_EQ(send(registerBytes(kPid, 2, 100), pathOf(kPid, 2)).status, WATCHDOG_SUCCESS);
    pingCame(1, 99'990, 100'030);
    pingCame(2, 100'010, 100'030);
    std::vector<uint32_t> missed;
    registry.expire(190'000, [&](uint32_t slot) { missed.push_back(slot); });
    EXPECT_EQ(missed, std::vector<uint32_t>{registry.find(clientKey(kPid, 2))});
    EXPECT_EQ(registry.client(registry.find(clientKey(kPid, 1))).deadlineUs, 200'030);
}

// A miss leaves the client registered, so a later ping can still reach it. The deadline is
// 100'000, expire at 200'000 marks the miss, and the ping at 300'000 is then reported as a
// recovery.
TEST_F(RequestTest, APingAfterAMissReportsTheRecovery) {
    ASSERT_EQ(send(registerBytes(kPid, 1, 100), pathOf(kPid, 1)).status, WATCHDOG_SUCCESS);
    registry.expire(200'000, [](uint32_t) {});
    send(shortBytes(WATCHDOG_PING_PACKET), pathOf(kPid, 1), kOwner, 300'000);
    EXPECT_EQ(events.seen.back(), "recovered");
    EXPECT_EQ(counters.recoveries, 1u);
}

}  // namespace
}  // namespace riz::wdd
