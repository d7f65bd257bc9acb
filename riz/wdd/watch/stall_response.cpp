// Stalls: of the host (the daemon's own evidence) and by share (many users'
// clients missing at once); the rules are in riz/wdd/watch/stall.h. The
// misses inside a stall are reported and recorded, their level actions
// held; --on-stall runs once for it, and its host-wide steps only for a
// stall of the host or one whose misses include clients of root or of the
// users allowed host-wide actions.
#include <syslog.h>

#include <algorithm>
#include <unordered_set>

#include "riz/wdd/watch/watcher.h"

namespace riz::wdd {

void Watcher::checkWake(int64_t nowUs, int64_t bootUs, int64_t dueUs) {
    enterHostStall(stallDetector_.onWake(nowUs, bootUs, dueUs), nowUs);
}

void Watcher::enterHostStall(const std::string &why, int64_t nowUs) {
    // A host that stalls with nothing to watch has nothing to hold.
    if (why.empty() || registry_.timedCount() == 0 || stall_.kind == Stall::Kind::Host) return;
    // A stall by share going on becomes the host's, keeping whose misses it
    // held; --on-stall runs once, for the host's.
    stall_.onStallDueUs = 0;
    beginStall(Stall::Kind::Host, why, nowUs, {});
    stall_.calmUntilUs = stallDetector_.previousWakeUs();
}

Watcher::StallPart Watcher::stallPartOf(uint32_t slot, int64_t nowUs) {
    const Client &c = registry_.client(slot);
    // A client's silence is held once: still silent since a stall that held
    // its miss, it misses like any other.
    if (c.heldSilenceUs == c.lastPingUs) return StallPart::None;
    if (stall_.active()) return StallPart::Held;
    switch (stallDetector_.onMiss({nowUs, c.charged, c.key}, registry_.timedCount(),
                                  registry_.timedUsers())) {
    case StallDetector::Verdict::Stall:
        return StallPart::Begins;
    case StallDetector::Verdict::NotBelieved: {
        ++counters_.stallsNotBelieved;
        uint64_t suppressed = 0;
        if (notBelievedLog_.allow(nowUs / 1000, &suppressed))
            logLine(
                "stall not believed: %zu stalls by share began in the last %lld s, the most "
                "believed; these misses are the clients' own, and their actions run%s",
                stallDetector_.recentStalls(nowUs),
                static_cast<long long>(StallDetector::kBelievedWithinUs / 1'000'000),
                suppressedText(suppressed).c_str());
        return StallPart::None;
    }
    case StallDetector::Verdict::None:
        break;
    }
    return StallPart::None;
}

namespace {

std::string shareStallWhy(const std::vector<StallDetector::Miss> &misses, size_t timed,
                          size_t users, int64_t windowUs) {
    std::vector<uint32_t> uids;
    for (const StallDetector::Miss &m : misses)
        uids.push_back(m.uid);
    std::sort(uids.begin(), uids.end());
    const size_t distinct =
        static_cast<size_t>(std::unique(uids.begin(), uids.end()) - uids.begin());
    return std::to_string(misses.size()) + " of " + std::to_string(timed) + " timed clients, of " +
           std::to_string(distinct) + " of " + std::to_string(users) + " users, missed within " +
           std::to_string(windowUs / 1000) + " ms";
}

}  // namespace

void Watcher::beginStall(Stall::Kind kind, const std::string &why, int64_t nowUs,
                         const std::vector<StallDetector::Miss> &misses) {
    ++counters_.stalls;
    for (const StallDetector::Miss &m : misses) {
        stall_.held.insert(m.key);
        stall_.users.insert(m.uid);
    }
    // Misses that came just before and waited to see: part of it as well.
    for (const HeldMiss &held : heldMisses_) {
        stall_.held.insert(held.key);
        stall_.users.insert(held.facts.charged);
    }
    stall_.kind = kind;
    stall_.beganUs = nowUs;
    stall_.onStall = settings_.onStall;
    stall_.nextCheckUs = nowUs;
    const std::string detail =
        kind == Stall::Kind::Share
            ? shareStallWhy(misses, registry_.timedCount(), registry_.timedUsers(),
                            stallDetector_.windowUs())
            : why;
    Event e;
    e.kind = EventKind::Stall;
    e.detail = detail;
    e.count = static_cast<uint32_t>(misses.size());
    e.actions = stall_.onStall.text;
    LogFields fields;
    fields.event = "stall";
    fields.priority = LOG_WARNING;
    logEvent(fields, "stall: %s; the level actions of misses inside it are held, action=%s",
             detail.c_str(), stall_.onStall.text.c_str());
    const uint64_t seq = sink_.record(std::move(e));
    stall_.seq = seq;
    for (const HeldMiss &held : heldMisses_)
        holdActions(held.list, held.facts.seq, "held: stall (event " + std::to_string(seq) + ")");
    heldMisses_.clear();
    recentMisses_.discardPending();
    // A stall by share is its users': those whose misses come within its
    // window are in before it acts.
    stall_.onStallDueUs = nowUs + (kind == Stall::Kind::Share ? stallDetector_.windowUs() : 0);
    if (kind == Stall::Kind::Host) runOnStall();
}

void Watcher::runOnStall() {
    stall_.onStallDueUs = 0;
    uint32_t principal = 0;
    if (stall_.kind == Stall::Kind::Share && !stall_.users.empty()) {
        // The lowest uid among those allowed host-wide actions, else the
        // lowest of all: the same users make the same choice, whatever the
        // order their misses came in.
        principal = *std::min_element(stall_.users.begin(), stall_.users.end());
        bool allowed = false;
        for (uint32_t uid : stall_.users)
            if ((!allowed || uid < principal) &&
                sink_.mayActHostWide(Principal{Principal::Role::Registrant, uid})) {
                principal = uid;
                allowed = true;
            }
        if (stall_.users.count(0)) principal = 0;
    }
    EventFacts facts;
    facts.event = "stall";
    facts.uid = principal;
    facts.seq = stall_.seq;
    runActions(stall_.onStall, facts, -1);
}

void Watcher::endHostStallTurn(int64_t turnUs, int64_t nowUs, bool queueFull) {
    // Senders may still wait on a full queue: the stall lasts until it runs
    // dry, or for --stall-hold at most.
    if (queueFull && turnUs - stall_.beganUs < settings_.stallHoldUs) return;
    if (queueFull) ++counters_.stallsEndedAtHold;
    endStall(nowUs, queueFull ? "it held for --stall-hold, the longest a stall holds"
                              : "its turn judged what came due");
}

void Watcher::queueReadEmpty(int64_t nowUs, int64_t graceUs) {
    if (stall_.kind == Stall::Kind::Host) {
        endStall(nowUs, "the daemon socket's queue was read empty", graceUs);
        return;
    }
    // Nothing was timed when it was found full.
    registry_.retimeEveryAfterStall(nowUs, graceUs, stallDetector_.previousWakeUs());
}

void Watcher::checkStallOver(int64_t nowUs) {
    if (stall_.kind != Stall::Kind::Share) return;
    if (stall_.onStallDueUs != 0 && nowUs >= stall_.onStallDueUs) runOnStall();
    // The hold ends it when it comes due (the loop wakes for it), not at the
    // next look at its clients.
    if (nowUs - stall_.beganUs >= settings_.stallHoldUs) {
        ++counters_.stallsEndedAtHold;
        endStall(nowUs, "it held for --stall-hold, the longest a stall holds");
        return;
    }
    if (nowUs < stall_.nextCheckUs) return;
    // Its clients are looked at no more often than this: the stall is rare,
    // its clients many.
    stall_.nextCheckUs = nowUs + 10'000;
    size_t missed = 0;
    std::unordered_set<uint32_t> users;
    for (ClientKey key : stall_.held) {
        const uint32_t slot = registry_.find(key);
        if (slot == kNone || registry_.client(slot).state != ClientState::Missed) continue;
        ++missed;
        users.insert(registry_.client(slot).charged);
    }
    if (stallDetector_.holds(missed, users.size(), registry_.timedCount(), registry_.timedUsers()))
        return;
    endStall(nowUs, std::to_string(missed) + " of its clients, of " + std::to_string(users.size()) +
                        " users, still in a miss");
}

void Watcher::endStall(int64_t nowUs, const std::string &why, int64_t graceUs) {
    if (stall_.onStallDueUs != 0) runOnStall();
    size_t silent = 0;
    const bool host = stall_.kind == Stall::Kind::Host;
    if (host) {
        silent = registry_.retimeEveryAfterStall(nowUs, graceUs, stall_.calmUntilUs);
    } else {
        for (ClientKey key : stall_.held) {
            const uint32_t slot = registry_.find(key);
            silent += slot != kNone && registry_.client(slot).state == ClientState::Missed &&
                      !registry_.retimeAfterStall(slot, nowUs);
        }
    }
    logLine("stall over (event %llu): %s; %s timed afresh from now%s",
            static_cast<unsigned long long>(stall_.seq), why.c_str(),
            host ? "every timed client" : "its clients still in a miss",
            silent ? (", but " + std::to_string(silent) +
                      " still silent since an earlier stall timed them afresh")
                         .c_str()
                   : "");
    stall_ = Stall{};
}

}  // namespace riz::wdd
