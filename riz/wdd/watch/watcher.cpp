// The watching policy: late warnings, misses, processes that exit,
// abort-all, held misses, and the action lists they run one step after the
// other. The stalls are in stall_response.cpp.
#include "riz/wdd/watch/watcher.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstring>
#include <utility>

#include "riz/common/clock.h"
#include "riz/wdd/core/proc.h"

namespace riz::wdd {

namespace {

// How often, at most, a process's CPU time is read when its clients are
// re-armed: the start of the window a miss's snapshot measures. The kernel
// sums the time of every thread of the process for each read, so a process
// of many clients is read less often (each 16 of them add a period): with
// 20 000 clients in processes of 200, reading every 100 ms cost the busy
// daemon a tenth of its core.
constexpr int64_t kCpuSampleEveryUs = 100'000;
constexpr uint32_t kClientsPerSamplePeriod = 16;
// Misses are judged this many at a time, for at most this long a turn (a
// fifth of the time a turn spends on the socket under a flood).
constexpr size_t kMissesAtATime = 8;
constexpr int64_t kMissTimeUs = 1000;

int levelOf(const Client &c) {
    return c.level >= 0 && c.level <= 2 ? c.level : 0;
}

int duplicate(int fd) {
    return fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
}

}  // namespace

Watcher::Watcher(Registry &registry, Counters &counters, WatchSink &sink,
                 const WatchSettings &settings, std::function<int64_t()> clock)
    : registry_(registry),
      counters_(counters),
      sink_(sink),
      settings_(settings),
      clock_(std::move(clock)),
      stallDetector_(settings.stallSharePercent, settings.stallWindowUs, settings.stallGapUs),
      recentMisses_(settings.recentMissesMax) {}

void Watcher::reload(const WatchSettings &settings) {
    settings_ = settings;
    stallDetector_.configure(settings.stallSharePercent, settings.stallWindowUs,
                             settings.stallGapUs);
    recentMisses_.setMax(settings.recentMissesMax);
    // A stall by share going on looks at its clients again by the new share
    // at the next turn.
    if (stall_.kind == Stall::Kind::Share) stall_.nextCheckUs = 0;
}

void Watcher::expire(int64_t upToUs) {
    // A miss costs a look at /proc, a log line, an event and its action: so
    // many at once, turn after turn, would keep the socket unread meanwhile
    // and deepen the backlog. A turn judges misses a few at a time for at
    // most kMissTimeUs; the rest wait for the next turn, after the socket's
    // next read.
    const int64_t startUs = clock_();
    while (upToUs > registry_.nextCheckUs()) {
        registry_.expire(
            upToUs, [&](uint32_t slot) { onMiss(slot, upToUs); },
            [&](uint32_t slot) { onLate(slot, upToUs); },
            [&](uint32_t slot) { onRearm(slot, upToUs); }, kMissesAtATime);
        if (clock_() - startUs > kMissTimeUs) break;
    }
}

void Watcher::onProcessEvent(int32_t pid) {
    const uint32_t process = registry_.findProcess(pid);
    if (process == kNone || !hasExited(registry_.process(process).info.pidfd)) return;
    dropProcess(process, "exited");
}

void Watcher::dropProcess(uint32_t process, const char *why) {
    const int32_t pid = registry_.process(process).info.pid;
    const std::vector<uint32_t> slots = registry_.clientsOf(process);
    std::string tids;
    LogFields fields;
    fields.event = "exit";
    fields.priority = LOG_INFO;
    fields.pid = pid;
    fields.count = static_cast<int64_t>(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        const Client &c = registry_.client(slots[i]);
        if (i < 8) {
            tids += (i ? ", " : "") + std::to_string(static_cast<int32_t>(keyTid(c.key))) + " \"" +
                    printable(c.desc, sizeof c.desc) + "\"";
        } else if (i == 8) {
            tids += ", ...";
        }
        fields.uid = c.uid;
        Event e = clientEvent(c, EventKind::Exit);
        e.detail = std::string("process ") + why;
        fields.seq = sink_.record(std::move(e));
    }
    counters_.droppedExited += slots.size();
    const size_t removed = sink_.forgetClients(slots);
    const std::string sockets = removed == 0 ? ""
                                             : "; " + std::to_string(removed) + " client socket" +
                                                   (removed == 1 ? "" : "s") + " it left removed";
    logEvent(fields, "dropped: pid=%d %s with %zu registration%s (tid %s)%s", pid, why,
             slots.size(), slots.size() == 1 ? "" : "s", tids.c_str(), sockets.c_str());
}

EventFacts Watcher::factsOf(uint32_t slot, const char *event) const {
    const Client &c = registry_.client(slot);
    EventFacts f;
    f.event = event;
    f.uid = c.uid;
    f.gid = c.gid;
    f.charged = c.charged;
    f.pid = keyPid(c.key);
    f.tid = keyTid(c.key);
    f.desc = printable(c.desc, sizeof c.desc);
    f.level = c.level;
    f.marginMs = c.marginMs;
    return f;
}

Event clientEvent(const Client &c, EventKind kind) {
    Event e;
    e.kind = kind;
    e.pid = keyPid(c.key);
    e.tid = keyTid(c.key);
    e.uid = c.uid;
    e.charged = c.charged;
    e.desc.assign(c.desc, strnlen(c.desc, sizeof c.desc));
    e.level = c.level;
    e.marginMs = c.marginMs;
    return e;
}

void Watcher::onLate(uint32_t slot, int64_t nowUs) {
    const Client &c = registry_.client(slot);
    ++counters_.lateWarnings;
    Event e = clientEvent(c, EventKind::Late);
    e.silentMs = (nowUs - c.lastPingUs) / 1000;
    const long long silentMs = e.silentMs;
    sink_.note(std::move(e), LOG_NOTICE,
               formatText("late: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms silent=%lldms",
                          keyPid(c.key), static_cast<int32_t>(keyTid(c.key)),
                          printable(c.desc, sizeof c.desc).c_str(), c.level, c.marginMs, silentMs));
}

void Watcher::onRearm(uint32_t slot, int64_t nowUs) {
    Process &p = registry_.process(registry_.client(slot).process);
    ProcessInfo &info = p.info;
    const int64_t periods = 1 + p.clients / kClientsPerSamplePeriod;
    if (nowUs - info.cpuAtUs < kCpuSampleEveryUs * periods) return;
    const CpuSample sample = sink_.sampleCpu(info.pid, nowUs);
    info.cpuMs = sample.cpuMs;
    info.cpuAtUs = nowUs;
}

void Watcher::noteRecentMiss(const Client &c, int64_t nowUs) {
    const int64_t shownFromUs =
        stallDetector_.canStall(registry_.timedCount(), registry_.timedUsers())
            ? nowUs + stallDetector_.windowUs()
            : nowUs;
    recentMisses_.note({c.uid, c.level, std::string(c.desc, strnlen(c.desc, sizeof c.desc))}, nowUs,
                       static_cast<double>(wallClockUs()) / 1e6, shownFromUs);
}

void Watcher::onMiss(uint32_t slot, int64_t nowUs) {
    const Client &c = registry_.client(slot);
    Process &p = registry_.process(c.process);
    // An exit and a deadline can come due together: the exit wins, and a
    // client that is gone never counts as a miss.
    if (hasExited(p.info.pidfd)) {
        dropProcess(c.process, "exited");
        return;
    }
    const ClientKey key = c.key;
    const uint32_t charged = c.charged;  // the user a stall counts it for
    const bool silenceHeldBefore = c.heldSilenceUs == c.lastPingUs;
    const bool held = paused(nowUs);
    // Nothing to hold while paused: those misses make no stall.
    const StallPart part = held ? StallPart::None : stallPartOf(slot, nowUs);
    if (part == StallPart::None) noteRecentMiss(c, nowUs);
    // Inside a stall of the host the clients' pings may have been on their
    // way: not the clients' misses.
    if (part == StallPart::Held && stall_.kind == Stall::Kind::Host) {
        ++counters_.stallMissesByLevel[levelOf(c)];
    } else {
        ++counters_.misses;
        ++counters_.missesByLevel[levelOf(c)];
    }
    const ActionList &list = settings_.onMiss[levelOf(c)];
    EventFacts facts = factsOf(slot, "miss");
    facts.lateMs = (nowUs - c.deadlineUs) / 1000;
    // Misses of one process judged together share one look at it.
    if (snapshotPid_ != p.info.pid || snapshotAtUs_ != nowUs) {
        snapshot_ = sink_.snapshot(p.info.pid, CpuSample{p.info.cpuMs, p.info.cpuAtUs}, nowUs);
        snapshotPid_ = p.info.pid;
        snapshotAtUs_ = nowUs;
    }
    facts.snapshot = snapshot_;

    Event e = clientEvent(c, EventKind::Miss);
    e.lateMs = facts.lateMs;
    e.silentMs = (nowUs - c.lastPingUs) / 1000;
    e.actions = list.text;
    e.inStall = part != StallPart::None;
    e.snapshot = facts.snapshot;
    const Snapshot &s = facts.snapshot;
    const char *note = held ? " (not run: paused)" : e.inStall ? " (held: a stall)" : "";
    std::string line = formatText(
        "miss: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms late=%lldms action=%s%s "
        "proc=%c threads=%u cpu=%lldms/%lldms",
        facts.pid, static_cast<int32_t>(facts.tid), facts.desc.c_str(), facts.level, facts.marginMs,
        static_cast<long long>(facts.lateMs), list.text.c_str(), note, s.state, s.threads,
        static_cast<long long>(s.cpuMs), static_cast<long long>(s.cpuWindowMs));
    facts.seq = sink_.note(std::move(e), c.level == 2 ? LOG_ERR : LOG_WARNING, line);
    if (held) {
        holdActions(list, facts.seq, "held: paused");
        return;
    }
    const int pidfd = p.info.pidfd;
    if (part == StallPart::Begins) beginStall(Stall::Kind::Share, "", nowUs, stallDetector_.take());
    if (part != StallPart::None) {
        stall_.held.insert(key);
        stall_.users.insert(charged);
        holdActions(list, facts.seq, "held: stall (event " + std::to_string(stall_.seq) + ")");
        return;
    }
    // A silence a stall held once waits for no other.
    if (!list.onlyReports() && !silenceHeldBefore &&
        stallDetector_.canStall(registry_.timedCount(), registry_.timedUsers())) {
        // Wait to see whether a stall follows: then this action is held too.
        HeldMiss waiting{nowUs + stallDetector_.windowUs(), list, facts, UniqueFd(duplicate(pidfd)),
                         key};
        heldMisses_.push_back(std::move(waiting));
        return;
    }
    runActions(list, facts, pidfd);
}

void Watcher::onAbortAll(uint32_t slot, int64_t nowUs) {
    const Client &c = registry_.client(slot);
    const uint32_t uid = c.uid;
    const ActionList &list = settings_.onAbortAll;
    EventFacts facts = factsOf(slot, "abort-all");
    Event e = clientEvent(c, EventKind::AbortAll);
    e.actions = list.text;
    const bool held = paused(nowUs);
    facts.seq = sink_.note(
        std::move(e), LOG_WARNING,
        formatText("abort-all: requested by pid=%d tid=%d desc=\"%s\" uid=%u action=%s%s",
                   facts.pid, static_cast<int32_t>(facts.tid), facts.desc.c_str(), uid,
                   list.text.c_str(), held ? " (not run: paused)" : ""));
    if (held) {
        holdActions(list, facts.seq, "held: paused");
        return;
    }
    if (list.steps.size() != 1 || list.steps[0].kind != Action::Kind::Signal) {
        runActions(list, facts, -1);
        return;
    }
    signalEveryProcess(list.steps[0], facts);
}

// Only the processes that the requester could signal itself now.
void Watcher::signalEveryProcess(const Action &action, const EventFacts &facts) {
    size_t signalled = 0, refused = 0, failed = 0, gone = 0;
    const Principal requester = principalOf(facts);
    registry_.forEachProcess([&](uint32_t, const Process &p) {
        switch (sink_.signal(requester, p.info.pidfd, p.info.pid, action.signal)) {
        case SignalOutcome::Sent:
            ++signalled;
            break;
        case SignalOutcome::Refused:
            ++refused;
            break;
        case SignalOutcome::Gone:
            ++gone;  // its exit is on the way through its pidfd
            break;
        case SignalOutcome::Failed:
            ++failed;
            break;
        }
    });
    countAction(counters_, Action::Kind::Signal, failed == 0);
    counters_.signalsRefused += refused;
    std::string extra;
    if (gone) extra += ", " + std::to_string(gone) + " already gone";
    if (failed) extra += ", " + std::to_string(failed) + " failed";
    const std::string outcome = "signal " + std::to_string(action.signal) + " sent to " +
                                std::to_string(signalled) + " process" +
                                (signalled == 1 ? "" : "es") + ", " + std::to_string(refused) +
                                " of other users left alone" + extra;
    logLine("abort-all: %s", outcome.c_str());
    sink_.addResult(facts.seq, ActionResult{action.text, outcome, failed == 0, 0});
}

void Watcher::runActions(const ActionList &list, const EventFacts &facts, int pidfd) {
    if (list.onlyReports()) return;
    Sequence sequence;
    sequence.list = list;
    sequence.facts = facts;
    sequence.pidfd.reset(duplicate(pidfd));
    sequences_[facts.seq] = std::move(sequence);
    continueSequence(facts.seq);
}

void Watcher::continueSequence(uint64_t seq) {
    auto it = sequences_.find(seq);
    if (it == sequences_.end()) return;
    Sequence &sequence = it->second;
    while (sequence.next < sequence.list.steps.size()) {
        // A process that exited meanwhile (its pid may already be
        // another's) gets none of the steps left.
        if (sequence.pidfd && hasExited(sequence.pidfd.get())) {
            skipSteps(sequence, "skipped: the process has exited");
            break;
        }
        const Action &action = sequence.list.steps[sequence.next++];
        if (!sink_.runStep(action, sequence.facts, sequence.pidfd.get()))
            return;  // goes on when it ends
    }
    sequences_.erase(it);
    sink_.sequenceDone(seq);
}

void Watcher::skipSteps(Sequence &sequence, const std::string &why) {
    for (; sequence.next < sequence.list.steps.size(); ++sequence.next) {
        const Action &a = sequence.list.steps[sequence.next];
        if (a.kind != Action::Kind::Report)
            sink_.addResult(sequence.facts.seq, ActionResult{a.text, why, false, 0});
    }
}

void Watcher::stepDone(uint64_t seq, const ActionResult &result, Action::Kind kind) {
    if (!isTestSeq(seq)) countAction(counters_, kind, result.ok);
    sink_.addResult(seq, result);
    continueSequence(seq);
}

void Watcher::captureDone(uint64_t seq, const ActionResult &result, int64_t nowUs) {
    if (const EventFacts *facts = runningFor(seq)) {
        const uint32_t process = registry_.findProcess(facts->pid);
        if (process != kNone) {
            for (uint32_t slot : registry_.clientsOf(process)) {
                const Client &c = registry_.client(slot);
                if (c.marginMs > 0 && c.state == ClientState::Live && !registry_.held(slot))
                    registry_.retime(slot, nowUs);
            }
        }
    }
    stepDone(seq, result, Action::Kind::Stacks);
}

const EventFacts *Watcher::runningFor(uint64_t seq) const {
    auto it = sequences_.find(seq);
    return it == sequences_.end() ? nullptr : &it->second.facts;
}

void Watcher::holdActions(const ActionList &list, uint64_t seq, const std::string &why) {
    for (const Action &a : list.steps)
        if (a.kind != Action::Kind::Report)
            sink_.addResult(seq, ActionResult{a.text, why, true, 0});
}

void Watcher::releaseHeldMisses(int64_t nowUs) {
    while (!heldMisses_.empty() && heldMisses_.front().dueUs <= nowUs) {
        HeldMiss held = std::move(heldMisses_.front());
        heldMisses_.pop_front();
        runActions(held.list, held.facts, held.pidfd.get());
    }
}

bool Watcher::paused(int64_t nowUs) {
    if (!pause_.active) return false;
    if (nowUs < pause_.untilUs) return true;
    pause_ = Pause{};
    sink_.pauseOver();
    Event e;
    e.kind = EventKind::Resume;
    e.detail = "the pause is over";
    sink_.note(std::move(e), LOG_NOTICE, "the pause is over: actions run again");
    return false;
}

int64_t Watcher::nextDueUs() const {
    int64_t next = kNever;
    if (!heldMisses_.empty()) next = std::min(next, heldMisses_.front().dueUs);
    if (stall_.kind == Stall::Kind::Share)
        next = std::min(next, stall_.beganUs + settings_.stallHoldUs);
    if (stall_.onStallDueUs != 0) next = std::min(next, stall_.onStallDueUs);
    if (pause_.active) next = std::min(next, pause_.untilUs);
    return next;
}

void Watcher::runDue(int64_t nowUs) {
    paused(nowUs);  // ends a pause that is over
    releaseHeldMisses(nowUs);
    checkStallOver(nowUs);
}

}  // namespace riz::wdd
