// The daemon's table of registered clients and their deadlines.
//
// A client is one registered thread, named by the (pid, tid) pair that also
// forms its socket path. The table is built for the ping path: a ping is a
// hash lookup by that pair and two stores, with no allocation and no system
// call. Deadlines are kept lazily in an indexed min-heap: each timed client
// has exactly one heap entry whose key is "check this client at", never later
// than its real deadline. A ping only moves the real deadline; when the
// entry comes up, the client is either late (a miss) or its entry is moved to
// the real deadline. So pings never touch the heap, and the heap holds at
// most one entry per client.
//
// Clients of one process share a process entry, which holds what the daemon
// knows of that process (owner, start time, the pidfd watched for its exit).
//
// The registry is plain data: it makes no system call but for the memory of
// its big tables (core/table_memory.h), so it can be driven by tests and
// fuzzers without a daemon around it.
#ifndef RIZ_WDD_REGISTRY_H
#define RIZ_WDD_REGISTRY_H

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/daemon/wddparms.h"
#include "riz/wdd/core/client_key.h"
#include "riz/wdd/core/proc.h"
#include "riz/wdd/core/table_memory.h"

namespace riz::wdd {

inline constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

enum class ClientState : uint8_t { Live, Missed };

struct Process {
    ProcessInfo info;
    uint32_t firstClient = kNone;  // list of this process's clients
    uint32_t clients = 0;
    bool inUse = false;
};

struct Client {
    ClientKey key = 0;
    int64_t registeredUs = 0;
    int64_t lastPingUs = 0;
    int64_t deadlineUs = 0;     // lastPingUs + margin; unused when the margin is 0
    int64_t warnedPingUs = -1;  // lastPingUs when its late warning came: warned until it pings
    // lastPingUs when a stall that held its miss ended and timed it afresh:
    // while it has not pinged since, its silence has been held once.
    int64_t heldSilenceUs = -1;
    int32_t marginMs = 0;
    uint32_t uid = 0;      // the sender's uid at registration
    uint32_t gid = 0;      // and its gid
    uint32_t charged = 0;  // the uid its registration is charged to (gate.h's chargedUid)
    uint32_t process = kNone;
    uint32_t nextInProcess = kNone;
    uint32_t prevInProcess = kNone;
    int8_t level = 0;
    ClientState state = ClientState::Live;
    bool inUse = false;
    char desc[WATCHDOG_DESC_SIZE] = {};
};

// What a registration records about a client.
struct ClientFields {
    ClientKey key = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t charged = 0;
    int32_t marginMs = 0;
    int8_t level = 0;
    char desc[WATCHDOG_DESC_SIZE] = {};
};

// Open-addressing hash index from a 64-bit key to a slot number. Linear
// probing with backward-shift deletion, so heavy churn leaves no tombstones
// and lookups stay short.
class KeyIndex {
public:
    uint32_t find(uint64_t key) const noexcept;
    // Starts loading the bucket where `key` is looked for.
    void prefetch(uint64_t key) const noexcept {
        if (!table_.empty()) __builtin_prefetch(&table_[mix(key) & (table_.size() - 1)]);
    }
    void insert(uint64_t key, uint32_t slot);  // key must be absent
    void erase(uint64_t key) noexcept;
    size_t size() const noexcept { return size_; }

private:
    struct Entry {
        uint64_t key;
        uint32_t slot;  // kNone when empty
    };
    static uint64_t mix(uint64_t key) noexcept {
        // A strong 64-bit finaliser: pids and tids are small, dense numbers,
        // and linear probing needs their hashes spread over the whole table.
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        key *= 0xc4ceb9fe1a85ec53ULL;
        key ^= key >> 33;
        return key;
    }
    void grow();
    std::vector<Entry, TableAllocator<Entry>> table_;
    size_t size_ = 0;
};

class Registry {
public:
    // Clients ------------------------------------------------------------
    uint32_t find(ClientKey key) const noexcept { return clientIndex_.find(key); }
    Client &client(uint32_t slot) noexcept { return clients_[slot]; }
    const Client &client(uint32_t slot) const noexcept { return clients_[slot]; }
    size_t size() const noexcept { return clientIndex_.size(); }
    // For a batch of datagrams, before it is handled: first the index
    // buckets of all its senders, then their records, so that the cache
    // misses of a batch overlap instead of coming one lookup after the other.
    void prefetchIndex(ClientKey key) const noexcept { clientIndex_.prefetch(key); }
    void prefetchClient(ClientKey key) const noexcept {
        const uint32_t slot = clientIndex_.find(key);
        if (slot == kNone) return;
        const char *record = reinterpret_cast<const char *>(&clients_[slot]);
        __builtin_prefetch(record, 1);
        __builtin_prefetch(record + sizeof(Client) - 1, 1);
    }
    // How many clients are charged to user `uid` (Client::charged), kept as
    // clients come and go so that a per-user limit costs one lookup.
    uint32_t clientsOfUser(uint32_t uid) const noexcept;

    // Adds a client of process `process`, timed from `nowUs`. The key must be
    // absent. Returns its slot.
    uint32_t add(const ClientFields &fields, uint32_t process, int64_t nowUs);

    // Replaces what a registered client recorded and times it afresh.
    void replace(uint32_t slot, const ClientFields &fields, int64_t nowUs);

    // Removes a client. Returns true when its process has no client left;
    // the process entry stays until removeProcess().
    bool remove(uint32_t slot);

    // Records a ping that came at `nowUs`, or as early as `fromUs` (when it
    // came is known only within a span: arrivals.h). Returns true when the
    // client had missed its deadline and is now recovered.
    // A ping that came after the deadline of a client not yet judged
    // missed does not save it: its miss is judged all the same (the ping
    // after it brings the recovery). One that may have come by it does, and
    // its client's next deadline runs from `nowUs`.
    bool ping(uint32_t slot, int64_t nowUs) noexcept { return ping(slot, nowUs, nowUs); }
    bool ping(uint32_t slot, int64_t nowUs, int64_t fromUs) noexcept {
        Client &c = clients_[slot];
        if (c.marginMs != 0 && c.state == ClientState::Live && fromUs > c.deadlineUs) return false;
        c.lastPingUs = nowUs;
        if (c.marginMs == 0) return false;
        c.deadlineUs = nowUs + int64_t{c.marginMs} * 1000;
        if (c.state == ClientState::Live) return false;
        c.state = ClientState::Live;
        --missed_;
        heapInsert(slot, firstCheckUs(c));
        return true;
    }

    // Restarts a client's clock from `nowUs`, as if it had just pinged, but
    // without counting a ping (used when the daemon restarts, and after a
    // stall), its deadline `graceUs` later than a ping's would be. A missed
    // client is timed again.
    void retime(uint32_t slot, int64_t nowUs, int64_t graceUs = 0);
    // Takes a timed client off the deadlines until retime(): one whose
    // registration is not yet answered (its record is still being
    // written) cannot ping yet, so it is not judged. A stall's retiming
    // passes it by.
    void hold(uint32_t slot);
    bool held(uint32_t slot) const noexcept {
        const Client &c = clients_[slot];
        return c.marginMs > 0 && c.state == ClientState::Live && heapPos_[slot] == kNone;
    }
    // After a stall: retime() for a timed client, but a silence only once.
    // A client that an earlier stall timed afresh and that has not pinged
    // since keeps its deadline (false), unless that deadline came after
    // `calmUntilUs`, when this stall had already begun (the daemon's own
    // outage cut its fresh margin short: it had no whole margin to ping
    // in); the others are timed afresh and marked (heldSilenceUs).
    bool retimeAfterStall(uint32_t slot, int64_t nowUs, int64_t graceUs = 0,
                          int64_t calmUntilUs = INT64_MAX);
    // retimeAfterStall() for every timed client; how many kept their deadline.
    size_t retimeEveryAfterStall(int64_t nowUs, int64_t graceUs = 0,
                                 int64_t calmUntilUs = INT64_MAX);

    // The late warning: once a timed client has been silent for `percent`
    // of its margin (1-99), expire() calls onLate for it, once per silence.
    // 0 turns it off.
    void setWarnPercent(int percent) noexcept { warnPercent_ = percent; }

    // Timed clients (margin > 0), and those of them in a miss now.
    size_t timedCount() const noexcept { return timed_; }
    // The users (Client::charged) with at least one timed client.
    size_t timedUsers() const noexcept { return timedPerUser_.size(); }
    size_t missedCount() const noexcept { return missed_; }
    // Registered clients at `level`, kept as clients come, change and go, so
    // that reporting them walks no client.
    size_t levelCount(int level) const noexcept {
        return rizIsBadLevel(level) ? 0 : byLevel_[level - WATCHDOG_MIN_LEVEL];
    }

    // Processes ----------------------------------------------------------
    uint32_t findProcess(int32_t pid) const noexcept {
        return processIndex_.find(static_cast<uint32_t>(pid));
    }
    Process &process(uint32_t index) noexcept { return processes_[index]; }
    const Process &process(uint32_t index) const noexcept { return processes_[index]; }
    uint32_t addProcess(const ProcessInfo &info);
    void removeProcess(uint32_t index);  // the process must have no clients
    size_t processCount() const noexcept { return processIndex_.size(); }

    // Deadlines ----------------------------------------------------------
    // When the earliest timed client must be looked at, or kNever.
    int64_t nextCheckUs() const noexcept { return heap_.empty() ? kNever : heap_.front().atUs; }

    // Marks every timed client whose deadline lies before `nowUs` as missed,
    // takes it off the heap and calls onMiss(slot) for it. onMiss may remove
    // clients. A client silent past its warning share gets onLate(slot), once
    // per silence. onRearm(slot) is called for a client whose check came up
    // after it had pinged (it is checked again later). At most `maxMisses`
    // misses are judged; the others stay due for the next call. Returns
    // nextCheckUs() afterwards.
    template <typename OnMiss, typename OnLate, typename OnRearm>
    int64_t expire(int64_t nowUs, OnMiss onMiss, OnLate onLate, OnRearm onRearm,
                   size_t maxMisses = SIZE_MAX) {
        size_t judged = 0;
        while (!heap_.empty() && heap_.front().atUs < nowUs) {
            const uint32_t slot = heap_.front().slot;
            Client &c = clients_[slot];
            if (c.deadlineUs < nowUs) {
                if (judged++ == maxMisses) break;
                heapRemove(slot);
                c.state = ClientState::Missed;
                ++missed_;
                onMiss(slot);
                continue;
            }
            if (warnPercent_ > 0 && c.warnedPingUs != c.lastPingUs) {
                const int64_t warnUs = warnAtUs(c);
                if (warnUs < nowUs) {
                    c.warnedPingUs = c.lastPingUs;
                    heapRekeyTop(c.deadlineUs);
                    onLate(slot);
                    continue;
                }
                heapRekeyTop(warnUs);
            } else {
                heapRekeyTop(c.deadlineUs);
            }
            onRearm(slot);
        }
        return nextCheckUs();
    }
    // Moves on, without judging anything, the checks due before `upToUs`
    // whose clients have pinged since they were set: each to where expire()
    // would move it when it came up (the warning, or the deadline), and
    // onRearm(slot) for it. Stops at the first check that is really due
    // then (its client silent since). Called after expire(), it spares the
    // loop a wake-up per re-armed check: with thousands of clients pinging,
    // the next check is otherwise always a few microseconds away.
    template <typename OnRearm>
    void rearmAhead(int64_t upToUs, OnRearm onRearm) {
        while (!heap_.empty() && heap_.front().atUs < upToUs) {
            const HeapEntry top = heap_.front();
            const Client &c = clients_[top.slot];
            const int64_t nextUs =
                warnPercent_ > 0 && c.warnedPingUs != c.lastPingUs ? warnAtUs(c) : c.deadlineUs;
            if (nextUs <= top.atUs) return;
            heapRekeyTop(nextUs);
            onRearm(top.slot);
        }
    }

    template <typename OnMiss>
    int64_t expire(int64_t nowUs, OnMiss onMiss) {
        return expire(
            nowUs, onMiss, [](uint32_t) {}, [](uint32_t) {});
    }

    // Iteration ----------------------------------------------------------
    template <typename F>
    void forEachClient(F f) const {
        for (uint32_t slot = 0; slot < clients_.size(); ++slot)
            if (clients_[slot].inUse) f(slot, clients_[slot]);
    }
    // Slots of a process's clients (a copy: f may remove them).
    std::vector<uint32_t> clientsOf(uint32_t process) const;
    // f(uid, clients) for every user with at least one client, in no order.
    template <typename F>
    void forEachUser(F f) const {
        for (const auto &entry : perUser_)
            f(entry.first, entry.second);
    }
    template <typename F>
    void forEachProcess(F f) const {
        for (uint32_t i = 0; i < processes_.size(); ++i)
            if (processes_[i].inUse) f(i, processes_[i]);
    }

private:
    struct HeapEntry {
        int64_t atUs;
        uint32_t slot;
    };
    int64_t warnAtUs(const Client &c) const noexcept {
        return c.lastPingUs + int64_t{c.marginMs} * 10 * warnPercent_;
    }
    // The first look at a client timed from its last ping: its warning, or
    // its deadline.
    int64_t firstCheckUs(const Client &c) const noexcept {
        return warnPercent_ > 0 ? warnAtUs(c) : c.deadlineUs;
    }
    uint32_t allocateClient();
    void linkToProcess(uint32_t slot, uint32_t process);
    void unlinkFromProcess(uint32_t slot);
    void countUser(uint32_t uid, int delta);
    void countTimed(const Client &c, int delta);
    void countLevel(int level, int delta) noexcept {
        if (!rizIsBadLevel(level))
            byLevel_[level - WATCHDOG_MIN_LEVEL] += static_cast<size_t>(delta);
    }
    void heapInsert(uint32_t slot, int64_t atUs);
    void heapRemove(uint32_t slot);
    void heapRekeyTop(int64_t atUs);
    void heapPlace(uint32_t pos, HeapEntry entry);
    void siftUp(uint32_t pos);
    void siftDown(uint32_t pos);

    std::vector<Client, TableAllocator<Client>> clients_;
    std::vector<uint32_t> freeClients_;
    KeyIndex clientIndex_;
    std::vector<Process> processes_;
    std::vector<uint32_t> freeProcesses_;
    KeyIndex processIndex_;
    std::vector<HeapEntry> heap_;
    // Each client's place in heap_ (kNone: not in it), by slot. Kept apart
    // from the records: an entry moved a level is a store here, where a
    // store into its client's record would most often miss the caches.
    std::vector<uint32_t, TableAllocator<uint32_t>> heapPos_;
    int warnPercent_ = 0;
    size_t timed_ = 0;
    size_t missed_ = 0;
    size_t byLevel_[WATCHDOG_MAX_LEVEL - WATCHDOG_MIN_LEVEL + 1] = {};
    std::unordered_map<uint32_t, uint32_t> perUser_;       // uid -> its clients; no zero entries
    std::unordered_map<uint32_t, uint32_t> timedPerUser_;  // uid -> its timed clients; the same
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_REGISTRY_H
