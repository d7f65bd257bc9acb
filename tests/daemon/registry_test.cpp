// The registry: the key index under churn, the lazy deadline heap, and the
// per-process lists of clients.
#include "riz/wdd/watch/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "tests/daemon/registry_clients.h"

namespace riz::wdd {
namespace {

TEST(KeyIndex, AgreesWithAReferenceMapUnderHeavyChurn) {
    KeyIndex index;
    std::unordered_map<uint64_t, uint32_t> reference;
    std::mt19937_64 rng(42);
    // Few distinct keys, so that inserts and erases collide and probe runs
    // wrap around the table: the cases backward-shift deletion gets wrong.
    for (int op = 0; op < 200000; ++op) {
        const uint64_t key = clientKey(static_cast<int32_t>(rng() % 300), rng() % 7);
        if (reference.count(key) != 0 && rng() % 2 == 0) {
            index.erase(key);
            reference.erase(key);
        } else if (reference.count(key) == 0) {
            const uint32_t slot = static_cast<uint32_t>(op);
            index.insert(key, slot);
            reference[key] = slot;
        }
        if (op % 997 == 0) {
            for (const auto &[k, slot] : reference)
                ASSERT_EQ(index.find(k), slot);
        }
        ASSERT_EQ(index.size(), reference.size());
    }
    for (const auto &[k, slot] : reference)
        EXPECT_EQ(index.find(k), slot);
    EXPECT_EQ(index.find(clientKey(100000, 1)), kNone);
}

// Tables from 2 MiB up are mapped on huge-page boundaries: every size
// around that edge is whole (first and last byte writable) and given back.
TEST(TableMemory, EverySizeIsWholeAndBigOnesSitOnHugePageBoundaries) {
    constexpr size_t kHuge = size_t{2} << 20;
    for (const size_t bytes :
         {size_t{2}, size_t{4096}, kHuge - 1, kHuge, kHuge + 1, 5 * kHuge + 7}) {
        auto *p = static_cast<unsigned char *>(allocateTable(bytes));
        ASSERT_NE(p, nullptr);
        p[0] = 1;
        p[bytes - 1] = 2;
        EXPECT_EQ(p[0] + p[bytes - 1], 3);
        if (bytes >= kHuge) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u) << bytes;
        }
        releaseTable(p, bytes);
    }
}

// The index grows from heap tables into mapped ones (and a registry's
// client records with it) without losing a key.
TEST(KeyIndex, KeepsEveryKeyWhileGrowingIntoHugePageTables) {
    KeyIndex index;
    constexpr uint32_t kKeys = 300000;  // a table of 16 MiB at last
    for (uint32_t i = 0; i < kKeys; ++i)
        index.insert(clientKey(static_cast<int32_t>(i % 5000 + 1), i), i);
    for (uint32_t i = 0; i < kKeys; i += 7)
        ASSERT_EQ(index.find(clientKey(static_cast<int32_t>(i % 5000 + 1), i)), i);
    EXPECT_EQ(index.find(clientKey(1, kKeys + 1)), kNone);
}

class RegistryTest : public ::testing::Test {
protected:
    uint32_t addClient(int32_t pid, uint32_t tid, int32_t marginMs, int64_t nowUs) {
        ClientFields fields;
        fields.key = clientKey(pid, tid);
        fields.marginMs = marginMs;
        return addTestClient(registry, fields, nowUs);
    }
    std::vector<uint32_t> expireAt(int64_t nowUs) {
        std::vector<uint32_t> missed;
        registry.expire(nowUs, [&](uint32_t slot) { missed.push_back(slot); });
        return missed;
    }
    Registry registry;
};

TEST_F(RegistryTest, MissesComeOnceInDeadlineOrderAndPingsPostponeThem) {
    const uint32_t fast = addClient(10, 1, 100, 0);
    const uint32_t slow = addClient(10, 2, 300, 0);
    const uint32_t untimed = addClient(10, 3, 0, 0);
    EXPECT_EQ(registry.nextCheckUs(), 100'000);

    EXPECT_TRUE(expireAt(100'000).empty()) << "a ping exactly at the margin is in time";
    registry.ping(fast, 90'000);  // deadline now 190 ms
    EXPECT_TRUE(expireAt(150'000).empty());
    EXPECT_EQ(expireAt(190'001), std::vector<uint32_t>{fast});
    EXPECT_TRUE(expireAt(250'000).empty()) << "a miss is reported once";
    EXPECT_EQ(expireAt(300'001), std::vector<uint32_t>{slow});
    EXPECT_TRUE(expireAt(10'000'000).empty()) << "margin 0 is never timed";
    EXPECT_EQ(registry.client(untimed).state, ClientState::Live);
    EXPECT_EQ(registry.nextCheckUs(), kNever);

    EXPECT_TRUE(registry.ping(fast, 400'000)) << "the next ping reports the recovery";
    EXPECT_FALSE(registry.ping(fast, 450'000));
    EXPECT_EQ(expireAt(550'001), std::vector<uint32_t>{fast});
}

TEST_F(RegistryTest, APingAfterTheDeadlineDoesNotSaveAClientNotYetJudged) {
    const uint32_t late = addClient(10, 1, 100, 0);
    EXPECT_FALSE(registry.ping(late, 100'500)) << "came after the deadline";
    EXPECT_FALSE(registry.ping(late, 100'600, 100'001)) << "came after it at the earliest";
    EXPECT_EQ(expireAt(101'000), std::vector<uint32_t>{late});
    EXPECT_TRUE(registry.ping(late, 101'500)) << "the ping after the miss recovers it";
    EXPECT_TRUE(expireAt(201'000).empty());
}

// When a ping came is known within a span (the clocks' readings, a step of
// the wall clock): one that may have come by the deadline saves its
// client, and the next deadline runs from the span's end.
TEST_F(RegistryTest, APingThatMayHaveComeByTheDeadlineSavesItsClient) {
    const uint32_t c = addClient(10, 1, 100, 0);
    EXPECT_FALSE(registry.ping(c, 180'000, 99'000));
    EXPECT_TRUE(expireAt(250'000).empty());
    EXPECT_EQ(registry.client(c).lastPingUs, 180'000);
    EXPECT_EQ(expireAt(280'001), std::vector<uint32_t>{c});
}

TEST_F(RegistryTest, ATurnJudgesAtMostItsShareOfMissesAndTheNextOneTheRest) {
    for (uint32_t t = 0; t < 10; ++t)
        addClient(10, t, 100, 0);
    std::vector<uint32_t> missed;
    const auto collect = [&](uint32_t slot) { missed.push_back(slot); };
    const auto none = [](uint32_t) {};
    registry.expire(200'000, collect, none, none, 4);
    EXPECT_EQ(missed.size(), 4u);
    EXPECT_LT(registry.nextCheckUs(), 200'000) << "the rest are still due";
    registry.expire(200'000, collect, none, none, 100);
    EXPECT_EQ(missed.size(), 10u);
    EXPECT_EQ(registry.missedCount(), 10u);
}

// After a stall every timed client is timed afresh, but a silence only
// once: a client still silent since an earlier stall timed it afresh keeps
// its deadline, so that stalls one after the other never hide its miss.
TEST_F(RegistryTest, AStallTimesEveryClientAfreshButASilenceOnlyOnce) {
    const uint32_t pinging = addClient(10, 1, 100, 0);
    const uint32_t silent = addClient(10, 2, 100, 0);
    const uint32_t untimed = addClient(10, 3, 0, 0);
    EXPECT_EQ(expireAt(150'000).size(), 2u);
    // The first stall ends at 200 ms: both timed afresh, none left alone.
    EXPECT_EQ(registry.retimeEveryAfterStall(200'000), 0u);
    EXPECT_EQ(registry.client(silent).state, ClientState::Live);
    EXPECT_EQ(registry.client(silent).deadlineUs, 300'000);
    EXPECT_EQ(registry.client(untimed).heldSilenceUs, -1) << "untimed: nothing to time";
    registry.ping(pinging, 250'000);
    // A second stall ends at 280 ms: the pinging one is timed afresh again,
    // the silent one keeps the deadline the first gave it.
    EXPECT_EQ(registry.retimeEveryAfterStall(280'000), 1u);
    EXPECT_EQ(registry.client(pinging).deadlineUs, 380'000);
    EXPECT_EQ(registry.client(silent).deadlineUs, 300'000);
    EXPECT_FALSE(registry.retimeAfterStall(silent, 290'000));
    EXPECT_EQ(expireAt(300'001), std::vector<uint32_t>{silent});
    // Its next ping ends that silence: the next stall times it afresh.
    registry.ping(silent, 310'000);
    EXPECT_TRUE(registry.retimeAfterStall(silent, 320'000));
    EXPECT_EQ(registry.client(silent).deadlineUs, 420'000);
}

// A silence is held once only when the client had a whole fresh margin to
// ping in: one whose fresh deadline came after the daemon was last seen
// calm (a second stall of the daemon cut its margin short) is timed afresh
// again; one whose deadline came while the daemon was calm keeps it. The
// grace of a full queue's waiters lies on top of the margin, and a ping
// read after the retiming counts as one.
TEST_F(RegistryTest, AStallThatCutsAFreshMarginShortTimesTheSilenceAfreshAgain) {
    const uint32_t cut = addClient(10, 1, 300, 0);
    const uint32_t due = addClient(10, 2, 100, 0);
    // The first stall ends at 200 ms, its waiters given 50 ms more.
    EXPECT_EQ(registry.retimeEveryAfterStall(200'000, 50'000), 0u);
    EXPECT_EQ(registry.client(cut).deadlineUs, 550'000);
    EXPECT_EQ(registry.client(due).deadlineUs, 350'000);
    EXPECT_EQ(registry.client(cut).lastPingUs, 200'000) << "the grace is no ping time";
    // The next, of a daemon last seen calm at 400 ms, ends at 900 ms:
    // `due` had its whole margin by then and stays due, `cut` had not.
    EXPECT_EQ(registry.retimeEveryAfterStall(900'000, 0, 400'000), 1u);
    EXPECT_EQ(registry.client(cut).deadlineUs, 1'200'000);
    EXPECT_EQ(registry.client(due).deadlineUs, 350'000);
    // Without the calm's time, a silence is held once, as before.
    EXPECT_FALSE(registry.retimeAfterStall(cut, 1'000'000));
}

// A registration not yet answered (its record still being written) cannot
// ping: it is not judged, nor timed by a stall's end, nor by its pings,
// until its answer leaves and times it.
TEST_F(RegistryTest, AClientHeldUntilItsAnswerIsJudgedOnlyFromItsAnswer) {
    const uint32_t held = addClient(10, 1, 100, 0);
    const uint32_t other = addClient(10, 2, 100, 0);
    registry.hold(held);
    EXPECT_TRUE(registry.held(held));
    EXPECT_FALSE(registry.held(other));
    EXPECT_EQ(expireAt(150'000), std::vector<uint32_t>{other});
    EXPECT_EQ(registry.retimeEveryAfterStall(200'000), 0u) << "the held one counts as no silence";
    EXPECT_TRUE(registry.held(held));
    registry.ping(held, 250'000);
    EXPECT_EQ(expireAt(500'000), std::vector<uint32_t>{other});
    registry.retime(held, 600'000);
    EXPECT_FALSE(registry.held(held));
    EXPECT_TRUE(expireAt(700'000).empty());
    EXPECT_EQ(expireAt(700'001), std::vector<uint32_t>{held});
}

// Moving checks on ahead of time only spares wake-ups: a check whose
// client pinged since goes where it would have gone when it came up, and
// the first one really due (its client silent since) stays, so warnings
// and misses come exactly when they would have.
TEST_F(RegistryTest, ChecksMovedOnAheadAreOnlyThoseOfClientsThatPingedSince) {
    registry.setWarnPercent(50);
    const uint32_t pinging = addClient(10, 1, 100, 0);  // warned at 50 ms
    const uint32_t silent = addClient(10, 2, 200, 0);   // warned at 100 ms
    registry.ping(pinging, 40'000);                     // warned at 90 ms now
    std::vector<uint32_t> rearmed, late, missed;
    const auto rearm = [&](uint32_t slot) { rearmed.push_back(slot); };
    registry.rearmAhead(1'000'000, rearm);
    EXPECT_EQ(rearmed, std::vector<uint32_t>{pinging});
    EXPECT_EQ(registry.nextCheckUs(), 90'000) << "its warning is really due then";

    const auto judge = [&](int64_t nowUs) {
        registry.expire(
            nowUs, [&](uint32_t slot) { missed.push_back(slot); },
            [&](uint32_t slot) { late.push_back(slot); }, rearm);
    };
    judge(90'001);
    EXPECT_EQ(late, std::vector<uint32_t>{pinging});
    registry.ping(pinging, 95'000);
    rearmed.clear();
    registry.rearmAhead(1'000'000, rearm);
    EXPECT_TRUE(rearmed.empty()) << "the silent client's warning at 100 ms is due first";
    judge(100'001);
    EXPECT_EQ(late, (std::vector<uint32_t>{pinging, silent}));
    registry.rearmAhead(1'000'000, rearm);
    EXPECT_EQ(registry.nextCheckUs(), 145'000) << "the pinging one's next warning";
    judge(200'001);
    EXPECT_EQ(missed, (std::vector<uint32_t>{pinging, silent}));
}

TEST_F(RegistryTest, ManyClientsWithRandomPingsMissExactlyWhenLate) {
    std::mt19937 rng(7);
    std::vector<uint32_t> slots;
    std::vector<int64_t> lastPing(2000, 0);
    for (uint32_t t = 0; t < 2000; ++t)
        slots.push_back(addClient(1, t, 100 + (t % 50) * 10, 0));
    std::vector<bool> missed(2000, false);
    for (int64_t now = 1000; now < 2'000'000; now += 1000) {
        for (int k = 0; k < 20; ++k) {
            const uint32_t t = rng() % 2000;
            if (t % 10 == 0) continue;  // every tenth never pings
            registry.ping(slots[t], now);
            // A ping after a deadline not yet judged does not count.
            if (!missed[t] && lastPing[t] + registry.client(slots[t]).marginMs * 1000 < now)
                continue;
            lastPing[t] = now;
            missed[t] = false;
        }
        registry.expire(now, [&](uint32_t slot) {
            const uint32_t t = keyTid(registry.client(slot).key);
            const int64_t deadline = lastPing[t] + registry.client(slot).marginMs * 1000;
            EXPECT_LT(deadline, now);
            EXPECT_GE(deadline, now - 1000) << "reported late";
            EXPECT_FALSE(missed[t]) << "reported twice";
            missed[t] = true;
        });
    }
    for (uint32_t t = 0; t < 2000; t += 10)
        EXPECT_TRUE(missed[t]) << t;
}

TEST_F(RegistryTest, RemovalKeepsProcessListsAndSlotsConsistent) {
    const uint32_t a1 = addClient(100, 1, 100, 0);
    const uint32_t a2 = addClient(100, 2, 200, 0);
    const uint32_t b1 = addClient(200, 1, 0, 0);
    const uint32_t procA = registry.findProcess(100);
    EXPECT_EQ(registry.clientsOf(procA).size(), 2u);

    EXPECT_FALSE(registry.remove(a1));
    EXPECT_EQ(registry.clientsOf(procA), std::vector<uint32_t>{a2});
    EXPECT_EQ(registry.find(clientKey(100, 1)), kNone);
    EXPECT_TRUE(registry.remove(a2)) << "the process has no client left";
    registry.removeProcess(procA);
    EXPECT_EQ(registry.findProcess(100), kNone);
    EXPECT_EQ(registry.nextCheckUs(), kNever) << "removed clients leave the heap";

    const uint32_t again = addClient(100, 1, 100, 0);
    EXPECT_EQ(registry.find(clientKey(100, 1)), again);
    EXPECT_EQ(registry.find(clientKey(200, 1)), b1);
    EXPECT_EQ(registry.size(), 2u);
}

TEST_F(RegistryTest, ReplacingTimesTheClientAfresh) {
    const uint32_t slot = addClient(5, 5, 1000, 0);
    ClientFields fields;
    fields.key = clientKey(5, 5);
    fields.marginMs = 100;
    registry.replace(slot, fields, 50'000);
    EXPECT_EQ(expireAt(150'001), std::vector<uint32_t>{slot})
        << "the shorter new margin counts from the replacement";
    fields.marginMs = 0;
    registry.replace(slot, fields, 200'000);
    EXPECT_EQ(registry.nextCheckUs(), kNever);
    EXPECT_EQ(registry.client(slot).state, ClientState::Live);
}

// A stall by share counts users among those with a timed client: as
// registrations come, change their margin or uid, and go.
TEST_F(RegistryTest, TimedUsersAreTheUsersWithATimedClient) {
    const auto add = [&](uint32_t tid, uint32_t uid, int32_t marginMs) {
        ClientFields fields;
        fields.key = clientKey(7, tid);
        fields.uid = uid;
        fields.charged = uid;  // each in the daemon's own user namespace
        fields.marginMs = marginMs;
        uint32_t process = registry.findProcess(7);
        if (process == kNone) {
            ProcessInfo info;
            info.pid = 7;
            process = registry.addProcess(info);
        }
        return registry.add(fields, process, 0);
    };
    const uint32_t a1 = add(1, 1000, 100);
    add(2, 1000, 100);
    const uint32_t b = add(3, 1001, 0);
    EXPECT_EQ(registry.timedUsers(), 1u) << "an untimed client cannot miss";
    ClientFields fields;
    fields.key = clientKey(7, 3);
    fields.uid = fields.charged = 1001;
    fields.marginMs = 100;
    registry.replace(b, fields, 0);
    EXPECT_EQ(registry.timedUsers(), 2u);
    fields.uid = fields.charged = 1002;
    registry.replace(b, fields, 0);
    EXPECT_EQ(registry.timedUsers(), 2u) << "moved from 1001 to 1002";
    registry.remove(b);
    EXPECT_EQ(registry.timedUsers(), 1u);
    registry.remove(a1);
    EXPECT_EQ(registry.timedUsers(), 1u) << "1000 still has one";
    EXPECT_EQ(registry.timedCount(), 1u);
}

// Registrations, replacements, pings and unregistrations in random order,
// against a plain model of who is due when. Removals and replacements take
// entries from the middle of the deadline heap, which must stay a heap: a
// client is reported missed exactly when its deadline has passed, once. The
// counts of clients in a miss and at each level follow every change.
TEST_F(RegistryTest, MissesAndCountsMatchAReferenceModelUnderRandomRemovalsAndReplacements) {
    struct Expected {
        int64_t deadlineUs;  // kNever when untimed
        bool missed;
        int8_t level;
    };
    std::map<ClientKey, Expected> model;
    std::mt19937_64 rng(7);
    const int32_t margins[] = {0, 100, 150, 400, 1000, 2500};
    int64_t nowUs = 0;
    auto randomLive = [&]() {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        return it->first;
    };
    for (int op = 0; op < 60000; ++op) {
        nowUs += static_cast<int64_t>(rng() % 40'000);
        const int kind = static_cast<int>(rng() % 10);
        const int32_t margin = margins[rng() % 6];
        const int64_t deadline = margin == 0 ? kNever : nowUs + int64_t{margin} * 1000;
        if (kind < 3 || model.empty()) {  // register, or replace when registered
            const ClientKey key = clientKey(static_cast<int32_t>(1 + rng() % 40), rng() % 8);
            const uint32_t slot = registry.find(key);
            ClientFields fields;
            fields.key = key;
            fields.marginMs = margin;
            fields.level = static_cast<int8_t>(rng() % 3);
            if (slot == kNone)
                addTestClient(registry, fields, nowUs);
            else
                registry.replace(slot, fields, nowUs);
            model[key] = {deadline, false, fields.level};
        } else if (kind < 5) {  // unregister
            const ClientKey key = randomLive();
            const uint32_t slot = registry.find(key);
            const uint32_t process = registry.client(slot).process;
            if (registry.remove(slot)) registry.removeProcess(process);
            model.erase(key);
        } else if (kind < 8) {  // ping
            const ClientKey key = randomLive();
            registry.ping(registry.find(key), nowUs);
            Expected &e = model[key];
            // A ping after a deadline not yet judged does not count.
            const bool dueUnjudged = !e.missed && e.deadlineUs < nowUs;
            if (e.deadlineUs != kNever && !dueUnjudged)
                e = {nowUs + int64_t{registry.client(registry.find(key)).marginMs} * 1000, false,
                     e.level};
        } else {  // the timer
            std::set<ClientKey> due;
            for (auto &[key, e] : model)
                if (!e.missed && e.deadlineUs < nowUs) {
                    due.insert(key);
                    e.missed = true;
                }
            std::set<ClientKey> reported;
            for (uint32_t slot : expireAt(nowUs))
                ASSERT_TRUE(reported.insert(registry.client(slot).key).second) << "reported twice";
            ASSERT_EQ(reported, due) << "at " << nowUs << " us, operation " << op;
            // Checks moved on ahead (as at the end of every read) never
            // hide a client that comes due.
            if (op % 2 == 0)
                registry.rearmAhead(nowUs + static_cast<int64_t>(rng() % 200'000), [](uint32_t) {});
            int64_t earliest = kNever;
            for (const auto &[key, e] : model)
                if (!e.missed) earliest = std::min(earliest, e.deadlineUs);
            ASSERT_LE(registry.nextCheckUs(), earliest) << "a due client would be looked at late";
        }
        ASSERT_EQ(registry.size(), model.size());
        // The counts that reports read instead of walking the clients.
        size_t missed = 0, byLevel[3] = {};
        for (const auto &[key, e] : model) {
            missed += e.missed;
            ++byLevel[e.level];
        }
        ASSERT_EQ(registry.missedCount(), missed) << "operation " << op;
        for (int level = 0; level < 3; ++level)
            ASSERT_EQ(registry.levelCount(level), byLevel[level]) << "operation " << op;
    }
}

}  // namespace
}  // namespace riz::wdd
