// Fuzz target: how the daemon decides about a datagram (riz/daemon/request.h),
// with no socket in the way.
//
// The input is a script of steps, run against one registry that starts
// empty, a made-up set of processes and a small --max-clients:
//   - a datagram: its bytes (raw, or built around a header or a register
//     request whose fields come from the input), who sent it (any uid, with
//     or without credentials, truncated or carrying descriptors) and from
//     where (unbound, a client path, any bytes);
//   - time passing, with the deadlines that fall due (some of the missed
//     clients then go, as when their process turns out to have exited);
//   - a watched process exiting, taking all its clients with it.
// After every step:
//   - a register or unregister request is either dropped or answered with
//     a well-formed acknowledgement of its type (12 bytes, the magic, type
//     2 or 5, payload length 4) carrying one of the statuses that request
//     may get, and only when it has an address to go to; nothing else is
//     ever answered;
//   - every datagram is counted once, as accepted or under one reason;
//   - a registration that succeeded is in the registry with the sender's
//     uid, an unregistration or abort-all that succeeded took it out;
//   - the registry agrees with itself (index, clients of each process,
//     process entries, deadlines) and holds one process handle per process.
// At the end every client is dropped and every handle must be released.
// Buffers are copied to allocations of their exact size, so any read past a
// datagram or a sender path is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "riz/daemon/client_path.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/intake/request.h"
#include "riz/wdd/watch/registry.h"

namespace {

using riz::wdd::Client;
using riz::wdd::ClientKey;
using riz::wdd::Counters;
using riz::wdd::kNone;
using riz::wdd::Outcome;
using riz::wdd::ProcessInfo;
using riz::wdd::Registry;
using riz::wdd::Sender;

constexpr uint32_t kMaxClients = 6;
constexpr size_t kMaxSteps = 64;

[[noreturn]] void fail(const char *what, long long got = 0, long long want = 0) {
    std::fprintf(stderr, "daemon_request: %s (got %lld, want %lld)\n", what, got, want);
    std::abort();
}

void check(bool ok, const char *what, long long got = 0, long long want = 0) {
    if (!ok) fail(what, got, want);
}

// Reads the input front to back; past its end every read gives zeros.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    template <typename T>
    T value() {
        T v{};
        unsigned char raw[sizeof(T)] = {};
        for (unsigned char &b : raw)
            b = byte();
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out;
        while (out.size() < n && !empty())
            out.push_back(byte());
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Processes that exist, with their owners; every other pid does not.
constexpr int32_t kPids[] = {100, 101, 102, 103};
ProcessInfo processInfo(int32_t pid) {
    ProcessInfo info;
    info.pid = pid;
    info.startTime = 5000 + static_cast<uint64_t>(pid);
    switch (pid) {
    case 100:  // an ordinary user's
        info.realUid = info.effectiveUid = 1000;
        break;
    case 101:  // root's
        info.realUid = info.effectiveUid = 0;
        break;
    case 102:  // running set-uid: real 1000, effective 2000
        info.realUid = 1000;
        info.effectiveUid = 2000;
        break;
    default:  // another user's
        info.realUid = info.effectiveUid = 3000;
        break;
    }
    return info;
}

class Probe : public riz::wdd::ProcessProbe {
public:
    bool open(int32_t pid, ProcessInfo *info) override {
        for (int32_t p : kPids) {
            if (p != pid) continue;
            *info = processInfo(pid);
            info->pidfd = nextHandle_++;
            open_[info->pidfd] = pid;
            return true;
        }
        return false;
    }
    void release(ProcessInfo &info) override {
        check(info.pidfd >= 0 && open_.erase(info.pidfd) == 1, "released a handle not open",
              info.pidfd);
        info.pidfd = -1;
    }
    // Every sender owns the socket it sends from: the fuzzed datagrams are
    // about what the daemon makes of their bytes and addresses.
    bool senderOwnsSocket(const riz::wdd::Sender &) override { return true; }
    size_t openHandles() const { return open_.size(); }
    bool holds(int pidfd, int32_t pid) const {
        auto it = open_.find(pidfd);
        return it != open_.end() && it->second == pid;
    }

private:
    std::map<int, int32_t> open_;
    int nextHandle_ = 1000;
};

// Every event must come while its client is still registered.
class Events : public riz::wdd::RequestEvents {
public:
    explicit Events(Registry &registry) : registry_(registry) {}
    void registered(uint32_t slot, bool) override { inUse(slot, "registered"); }
    void unregistered(uint32_t slot) override { inUse(slot, "unregistered"); }
    void recovered(uint32_t slot, int64_t) override { inUse(slot, "recovered"); }
    void abortAll(uint32_t slot) override { inUse(slot, "abort-all"); }

private:
    void inUse(uint32_t slot, const char *what) {
        check(registry_.find(registry_.client(slot).key) == slot && registry_.client(slot).inUse,
              what, slot);
    }
    Registry &registry_;
};

// ---------------------------------------------------------------------------
// Building a step's datagram and sender
// ---------------------------------------------------------------------------

std::vector<uint8_t> header(int16_t type, int16_t length) {
    const WatchdogPacketHeader h{WATCHDOG_MAGIC, length, type};
    const auto *b = reinterpret_cast<const uint8_t *>(&h);
    return {b, b + sizeof h};
}

int32_t pickPid(Input &in) {
    const uint8_t choice = in.byte();
    if (choice < 200) return kPids[choice % std::size(kPids)];
    if (choice < 250) return 104 + choice % 4;  // no such process
    return in.value<int32_t>();
}

uint32_t pickTid(Input &in) {
    const uint8_t choice = in.byte();
    return choice < 240 ? choice % 8 : in.value<uint32_t>();
}

struct Datagram {
    std::vector<uint8_t> bytes;
    int32_t pid = 0;  // the client it is about, for an address built from it
    uint32_t tid = 0;
};

Datagram buildDatagram(Input &in) {
    Datagram d;
    d.pid = pickPid(in);
    d.tid = pickTid(in);
    switch (in.byte() % 4) {
    case 0:  // any bytes
        d.bytes = in.bytes(in.byte() % 80);
        break;
    case 1: {  // a header of any type and length, then any payload
        const int16_t type = static_cast<int16_t>(in.byte() % 9);
        const int16_t length = in.byte() < 200 ? (type == 1 ? 40 : 4) : in.value<int16_t>();
        d.bytes = header(type, length);
        const std::vector<uint8_t> payload = in.bytes(in.byte() % 48);
        d.bytes.insert(d.bytes.end(), payload.begin(), payload.end());
        break;
    }
    case 2: {  // a register request for (pid, tid), its fields from the input
        WatchdogRegisterPacket p{};
        p.processID = d.pid;
        p.threadID = d.tid;
        const std::vector<uint8_t> desc = in.bytes(in.byte() % 18);
        if (!desc.empty())
            std::memcpy(p.description, desc.data(), std::min(desc.size(), sizeof p.description));
        const uint8_t marginChoice = in.byte();
        p.margin = marginChoice < 100   ? 0
                   : marginChoice < 200 ? 100 + marginChoice * 7
                                        : in.value<int32_t>();
        const uint8_t levelChoice = in.byte();
        p.level = levelChoice < 240 ? levelChoice % 3 : in.value<int32_t>();
        p.option = in.byte() < 240 ? 0 : in.value<int32_t>();
        d.bytes = header(WATCHDOG_REGISTER_PACKET, sizeof p);
        const auto *b = reinterpret_cast<const uint8_t *>(&p);
        d.bytes.insert(d.bytes.end(), b, b + sizeof p);
        break;
    }
    default: {  // a ping, unregister or abort-all, maybe with an option
        static constexpr int16_t kTypes[] = {WATCHDOG_PING_PACKET, WATCHDOG_UNREGISTER_PACKET,
                                             WATCHDOG_ABORT_ALL_PACKET};
        d.bytes = header(kTypes[in.byte() % 3], 4);
        const int32_t option = in.byte() < 240 ? 0 : in.value<int32_t>();
        const auto *b = reinterpret_cast<const uint8_t *>(&option);
        d.bytes.insert(d.bytes.end(), b, b + sizeof option);
        break;
    }
    }
    // Now and then a byte is changed, cut off or added.
    const uint8_t spoil = in.byte();
    if (spoil >= 240 && !d.bytes.empty()) d.bytes[in.byte() % d.bytes.size()] ^= in.byte();
    if (spoil == 239 && !d.bytes.empty()) d.bytes.pop_back();
    if (spoil == 238) d.bytes.push_back(in.byte());
    return d;
}

std::vector<char> buildPath(Input &in, const Datagram &d) {
    char buf[64];
    switch (in.byte() % 5) {
    case 0:  // unbound
        return {};
    case 1:
    case 2: {  // the client path of the datagram's own pid and tid
        const size_t n = riz::formatClientPath(d.pid, d.tid, buf, sizeof buf);
        return {buf, buf + n};
    }
    case 3: {  // the client path of some other pid and tid
        const int32_t pid = pickPid(in);
        const uint32_t tid = pickTid(in);
        const size_t n = riz::formatClientPath(pid, tid, buf, sizeof buf);
        return {buf, buf + n};
    }
    default: {  // any bytes, at most a socket path's room
        const std::vector<uint8_t> raw = in.bytes(in.byte() % 109);
        return {raw.begin(), raw.end()};
    }
    }
}

Sender buildSender(Input &in, size_t pathLen) {
    Sender s;
    s.pathLen = pathLen;
    const uint8_t flags = in.byte();
    s.hasCredentials = (flags & 0x0f) != 0;  // mostly there
    s.truncated = (flags & 0x30) == 0x30;
    s.carriedDescriptors = (flags & 0xc0) == 0xc0;
    static constexpr uint32_t kUids[] = {1000, 0, 2000, 3000};
    const uint8_t uidChoice = in.byte();
    s.uid = uidChoice < 250 ? kUids[uidChoice % 4] : in.value<uint32_t>();
    s.gid = in.byte();
    s.pid = in.value<int16_t>();
    return s;
}

// ---------------------------------------------------------------------------
// The checks
// ---------------------------------------------------------------------------

bool statusAllowed(int type, int32_t status) {
    switch (status) {
    case WATCHDOG_SUCCESS:
    case WATCHDOG_BAD_MAGIC:
    case WATCHDOG_WRONG_SIZE:
    case WATCHDOG_BAD_OPTION:
    case WATCHDOG_BAD_CLIENT:
        return true;
    case WATCHDOG_BAD_MARGIN:
    case WATCHDOG_BAD_LEVEL:
        return type == WATCHDOG_REGISTER_PACKET;
    default:
        return false;
    }
}

uint64_t acceptedTotal(const Counters &c) {
    uint64_t sum = 0;
    for (uint64_t a : c.accepted)
        sum += a;
    return sum;
}

void checkOutcome(const Outcome &out, const std::vector<uint8_t> &bytes, const Sender &sender,
                  const Registry &registry, const Counters &counters) {
    int type = 0;
    if (bytes.size() >= sizeof(WatchdogPacketHeader)) {
        WatchdogPacketHeader h;
        std::memcpy(&h, bytes.data(), sizeof h);
        type = h.WatchdogPacketType;
    }
    check(counters.datagrams == acceptedTotal(counters) + counters.rejected(),
          "a datagram was not counted exactly once", static_cast<long long>(counters.datagrams),
          static_cast<long long>(acceptedTotal(counters) + counters.rejected()));
    switch (out.kind) {
    case Outcome::Kind::Dropped:
        return;
    case Outcome::Kind::Accepted:
        check(type == WATCHDOG_PING_PACKET || type == WATCHDOG_ABORT_ALL_PACKET,
              "accepted silently a datagram that must be answered or dropped", type);
        check(sender.hasCredentials && !sender.truncated && !sender.carriedDescriptors,
              "accepted a datagram that must be dropped");
        return;
    case Outcome::Kind::Answer:
        break;
    default:
        fail("an outcome of no known kind", static_cast<int>(out.kind));
    }
    check(type == WATCHDOG_REGISTER_PACKET || type == WATCHDOG_UNREGISTER_PACKET,
          "answered a datagram that is never answered", type);
    check(sender.pathLen > 0, "answered a sender that has no address");
    check(sender.hasCredentials && !sender.truncated && !sender.carriedDescriptors,
          "answered a datagram that must be dropped");
    check(statusAllowed(type, out.status), "an acknowledgement with a status it may not carry",
          out.status, type);
    unsigned char ack[riz::wdd::kAckSize];
    std::memset(ack, 0xa5, sizeof ack);
    riz::wdd::encodeAck(out, ack);
    WatchdogPacketHeader h;
    std::memcpy(&h, ack, sizeof h);
    int32_t status;
    std::memcpy(&status, ack + sizeof h, sizeof status);
    const int wantType = type == WATCHDOG_REGISTER_PACKET ? WATCHDOG_REGISTER_ACK_PACKET
                                                          : WATCHDOG_UNREGISTER_ACK_PACKET;
    check(h.WatchdogMagic == WATCHDOG_MAGIC, "an acknowledgement without the magic");
    check(h.WatchdogPacketType == wantType, "an acknowledgement of the wrong type",
          h.WatchdogPacketType, wantType);
    check(h.WatchdogPacketLength == 4, "an acknowledgement of the wrong length",
          h.WatchdogPacketLength, 4);
    check(status == out.status, "an acknowledgement that lost its status", status, out.status);

    if (out.status != WATCHDOG_SUCCESS) return;
    int32_t pid = 0;
    uint32_t tid = 0;
    check(riz::parseClientPath(sender.path, sender.pathLen, &pid, &tid),
          "a request acknowledged for an address that names no client");
    const riz::wdd::ClientKey key = riz::wdd::clientKey(pid, tid);
    // The ack sender undoes a registration whose acknowledgement fails by
    // this key: it must be the client the request was about.
    check(out.client == key, "an accepted request names another client");
    const uint32_t slot = registry.find(key);
    if (type == WATCHDOG_REGISTER_PACKET) {
        check(slot != kNone, "an acknowledged registration is not in the registry");
        check(registry.client(slot).uid == sender.uid, "a registration kept another uid",
              registry.client(slot).uid, sender.uid);
    } else {
        check(slot == kNone, "an acknowledged unregistration left its client registered");
    }
}

// The registry's own consistency, and one process handle per process.
void checkRegistry(const Registry &registry, const Probe &probe) {
    size_t clients = 0;
    std::map<uint32_t, uint32_t> clientsPerProcess;
    int64_t earliestDeadline = riz::wdd::kNever;
    registry.forEachClient([&](uint32_t slot, const Client &c) {
        ++clients;
        check(registry.find(c.key) == slot, "the index does not lead to a client", slot);
        check(c.process != kNone && registry.process(c.process).inUse,
              "a client without its process", slot);
        check(registry.process(c.process).info.pid == riz::wdd::keyPid(c.key),
              "a client filed under another process", slot);
        ++clientsPerProcess[c.process];
        if (c.marginMs != 0 && c.state == riz::wdd::ClientState::Live)
            earliestDeadline = std::min(earliestDeadline, c.deadlineUs);
    });
    check(clients == registry.size(), "the index and the clients disagree",
          static_cast<long long>(clients), static_cast<long long>(registry.size()));
    check(registry.size() <= kMaxClients, "more clients than allowed",
          static_cast<long long>(registry.size()), kMaxClients);
    size_t processes = 0;
    registry.forEachProcess([&](uint32_t index, const riz::wdd::Process &p) {
        ++processes;
        check(registry.findProcess(p.info.pid) == index, "the process index is wrong", index);
        check(p.clients > 0 && p.clients == clientsPerProcess[index],
              "a process's client count is wrong", p.clients, clientsPerProcess[index]);
        check(registry.clientsOf(index).size() == p.clients, "a process's client list is wrong");
        check(probe.holds(p.info.pidfd, p.info.pid), "a process without its handle", p.info.pid);
    });
    check(processes == registry.processCount(), "the process count is wrong",
          static_cast<long long>(processes), static_cast<long long>(registry.processCount()));
    check(probe.openHandles() == processes, "process handles leaked or lost",
          static_cast<long long>(probe.openHandles()), static_cast<long long>(processes));
    // A deadline is never looked at after it passed.
    check(registry.nextCheckUs() <= earliestDeadline, "a deadline would be checked too late");
}

int32_t keyPidOf(const Client &c) {
    return riz::wdd::keyPid(c.key);
}

// Drops every client of the process of `pid`, as when it exits.
void processExits(Registry &registry, Probe &probe, int32_t pid) {
    const uint32_t process = registry.findProcess(pid);
    if (process == kNone) return;
    for (uint32_t slot : registry.clientsOf(process))
        riz::wdd::dropClient(registry, probe, slot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    Registry registry;
    Probe probe;
    Events events(registry);
    Counters counters;
    int64_t nowUs = 1'000'000;

    for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
        const uint8_t kind = in.byte();
        if (kind < 200) {
            const Datagram d = buildDatagram(in);
            const std::vector<char> pathBytes = buildPath(in, d);
            // Exact-size copies: a read past either end is an overflow.
            std::unique_ptr<char[]> path(new char[pathBytes.size()]);
            if (!pathBytes.empty()) std::memcpy(path.get(), pathBytes.data(), pathBytes.size());
            Sender sender = buildSender(in, pathBytes.size());
            sender.path = pathBytes.empty() ? nullptr : path.get();
            riz::wdd::nameClient(sender);
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[d.bytes.size()]);
            if (!d.bytes.empty()) std::memcpy(bytes.get(), d.bytes.data(), d.bytes.size());
            riz::wdd::RequestContext ctx{registry, probe, events, counters, kMaxClients, nowUs};
            const Outcome out = riz::wdd::handleRequest(ctx, bytes.get(), d.bytes.size(), sender);
            checkOutcome(out, d.bytes, sender, registry, counters);
        } else if (kind < 240) {
            // Time passes; of the clients that missed, some turn out gone.
            nowUs += int64_t{in.value<uint16_t>()} * 1000;
            const uint8_t goneMask = in.byte();
            registry.expire(nowUs, [&](uint32_t slot) {
                const Client &c = registry.client(slot);
                check(c.marginMs != 0, "an untimed client missed");
                check(c.deadlineUs < nowUs, "a client missed before its deadline");
                // As in the daemon, an exit found at the deadline drops the
                // whole process right there.
                if (goneMask & (1u << (slot % 8))) processExits(registry, probe, keyPidOf(c));
            });
        } else {
            processExits(registry, probe, pickPid(in));
        }
        checkRegistry(registry, probe);
    }

    // Whatever happened, letting go of every client lets go of every handle.
    std::vector<uint32_t> slots;
    registry.forEachClient([&](uint32_t slot, const Client &) { slots.push_back(slot); });
    for (uint32_t slot : slots)
        riz::wdd::dropClient(registry, probe, slot);
    check(registry.size() == 0 && registry.processCount() == 0, "clients left after dropping all");
    check(probe.openHandles() == 0, "process handles left open",
          static_cast<long long>(probe.openHandles()));
    return 0;
}
