// Watching: late warnings, misses, processes that exit, abort-all, and the
// actions they run.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/supervise/reset_record.h"
#include "riz/wdd/watch/proc.h"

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

// Who an action list runs for: the requester of an abort-all, otherwise the
// registrant of the client that missed (for a stall, the user it was
// charged to), with the credentials the kernel told.
Principal principalOf(const EventFacts &facts) {
    return Principal{
        facts.event == "abort-all" ? Principal::Role::Requester : Principal::Role::Registrant,
        facts.uid, facts.gid, facts.charged};
}

int levelOf(const Client &c) {
    return c.level >= 0 && c.level <= 2 ? c.level : 0;
}

}  // namespace

void Daemon::expireDeadlines(int64_t upToUs) {
    // A miss costs a look at /proc, a log line, an event and its action: so
    // many at once, turn after turn, would keep the socket unread meanwhile
    // and deepen the backlog. A turn judges misses a few at a time for at
    // most kMissTimeUs; the rest wait for the next turn, after the socket's
    // next read.
    const int64_t startUs = monotonicUs();
    while (upToUs > registry_.nextCheckUs()) {
        registry_.expire(
            upToUs, [&](uint32_t slot) { onMiss(slot, upToUs); },
            [&](uint32_t slot) { onLate(slot, upToUs); },
            [&](uint32_t slot) { onRearm(slot, upToUs); }, kMissesAtATime);
        if (monotonicUs() - startUs > kMissTimeUs) break;
    }
}

void Daemon::onProcessEvent(int32_t pid) {
    const uint32_t process = registry_.findProcess(pid);
    if (process == kNone || !hasExited(registry_.process(process).info.pidfd)) return;
    dropProcess(process, "exited");
}

void Daemon::dropProcess(uint32_t process, const char *why) {
    const int32_t pid = registry_.process(process).info.pid;
    const std::vector<uint32_t> slots = registry_.clientsOf(process);
    std::string tids;
    std::vector<LeftSocket> left;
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
        writer_.recordRemove(keyPid(c.key), keyTid(c.key));
        left.push_back({c.uid, keyPid(c.key), keyTid(c.key)});
        fields.uid = c.uid;
        Event e = clientEvent(slots[i], EventKind::Exit);
        e.detail = std::string("process ") + why;
        fields.seq = recordEvent(std::move(e));
    }
    const size_t removed = removeLeftSockets(left);
    const std::string sockets = removed == 0 ? ""
                                             : "; " + std::to_string(removed) + " client socket" +
                                                   (removed == 1 ? "" : "s") + " it left removed";
    logEvent(fields, "dropped: pid=%d %s with %zu registration%s (tid %s)%s", pid, why,
             slots.size(), slots.size() == 1 ? "" : "s", tids.c_str(), sockets.c_str());
    counters_.droppedExited += slots.size();
    for (uint32_t slot : slots)
        dropClient(registry_, *probe_, slot);
}

EventFacts Daemon::factsOf(uint32_t slot, const char *event) const {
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

Event Daemon::clientEvent(uint32_t slot, EventKind kind) const {
    const Client &c = registry_.client(slot);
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

void Daemon::onLate(uint32_t slot, int64_t nowUs) {
    const Client &c = registry_.client(slot);
    ++counters_.lateWarnings;
    Event e = clientEvent(slot, EventKind::Late);
    e.silentMs = (nowUs - c.lastPingUs) / 1000;
    const long long silentMs = e.silentMs;
    noteEvent(std::move(e), LOG_NOTICE,
              "late: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms silent=%lldms", keyPid(c.key),
              static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str(),
              c.level, c.marginMs, silentMs);
}

void Daemon::onRearm(uint32_t slot, int64_t nowUs) {
    Process &p = registry_.process(registry_.client(slot).process);
    ProcessInfo &info = p.info;
    const int64_t periods = 1 + p.clients / kClientsPerSamplePeriod;
    if (nowUs - info.cpuAtUs < kCpuSampleEveryUs * periods) return;
    const CpuSample sample = sampleCpu(info.pid, nowUs);
    info.cpuMs = sample.cpuMs;
    info.cpuAtUs = nowUs;
}

void Daemon::onMiss(uint32_t slot, int64_t nowUs) {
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
    const ActionList &list = options_.onMiss[levelOf(c)];
    EventFacts facts = factsOf(slot, "miss");
    facts.lateMs = (nowUs - c.deadlineUs) / 1000;
    // Misses of one process judged together share one look at it.
    if (snapshotPid_ != p.info.pid || snapshotAtUs_ != nowUs) {
        snapshot_ = takeSnapshot(p.info.pid, CpuSample{p.info.cpuMs, p.info.cpuAtUs}, nowUs);
        snapshotPid_ = p.info.pid;
        snapshotAtUs_ = nowUs;
    }
    facts.snapshot = snapshot_;

    Event e = clientEvent(slot, EventKind::Miss);
    e.lateMs = facts.lateMs;
    e.silentMs = (nowUs - c.lastPingUs) / 1000;
    e.actions = list.text;
    e.inStall = part != StallPart::None;
    e.snapshot = facts.snapshot;
    const Snapshot &s = facts.snapshot;
    const char *note = held ? " (not run: paused)" : e.inStall ? " (held: a stall)" : "";
    facts.seq = noteEvent(
        std::move(e), c.level == 2 ? LOG_ERR : LOG_WARNING,
        "miss: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms late=%lldms action=%s%s "
        "proc=%c threads=%u cpu=%lldms/%lldms",
        facts.pid, static_cast<int32_t>(facts.tid), facts.desc.c_str(), facts.level, facts.marginMs,
        static_cast<long long>(facts.lateMs), list.text.c_str(), note, s.state, s.threads,
        static_cast<long long>(s.cpuMs), static_cast<long long>(s.cpuWindowMs));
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
        HeldMiss waiting{nowUs + stallDetector_.windowUs(), list, facts,
                         UniqueFd(pidfd >= 0 ? fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1), key};
        heldMisses_.push_back(std::move(waiting));
        return;
    }
    runActions(list, facts, pidfd);
}

void Daemon::onAbortAll(uint32_t slot) {
    const Client &c = registry_.client(slot);
    const uint32_t uid = c.uid;
    const ActionList &list = options_.onAbortAll;
    EventFacts facts = factsOf(slot, "abort-all");
    Event e = clientEvent(slot, EventKind::AbortAll);
    e.actions = list.text;
    const bool held = paused(monotonicUs());
    facts.seq = noteEvent(std::move(e), LOG_WARNING,
                          "abort-all: requested by pid=%d tid=%d desc=\"%s\" uid=%u action=%s%s",
                          facts.pid, static_cast<int32_t>(facts.tid), facts.desc.c_str(), uid,
                          list.text.c_str(), held ? " (not run: paused)" : "");
    if (held) {
        holdActions(list, facts.seq, "held: paused");
        return;
    }
    if (list.steps.size() != 1 || list.steps[0].kind != Action::Kind::Signal) {
        runActions(list, facts, -1);
        return;
    }
    const Action &action = list.steps[0];
    // Only the processes that the requester could signal itself now.
    size_t signalled = 0, refused = 0, failed = 0, gone = 0;
    const Principal requester = principalOf(facts);
    registry_.forEachProcess([&](uint32_t, const Process &p) {
        switch (gate_.signal(requester, p.info.pidfd, p.info.pid, action.signal)) {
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
    countAction(Action::Kind::Signal, failed == 0);
    counters_.signalsRefused += refused;
    std::string extra;
    if (gone) extra += ", " + std::to_string(gone) + " already gone";
    if (failed) extra += ", " + std::to_string(failed) + " failed";
    const std::string outcome = "signal " + std::to_string(action.signal) + " sent to " +
                                std::to_string(signalled) + " process" +
                                (signalled == 1 ? "" : "es") + ", " + std::to_string(refused) +
                                " of other users left alone" + extra;
    logLine("abort-all: %s", outcome.c_str());
    history_.addResult(facts.seq, ActionResult{action.text, outcome, failed == 0, 0});
}

// A signal on behalf of the client's user; what came of it.
ActionResult Daemon::signalFor(const Action &action, const EventFacts &facts, int pidfd) {
    const SignalOutcome outcome = gate_.signal(principalOf(facts), pidfd, facts.pid, action.signal);
    uint64_t suppressed = 0;
    ActionResult result{action.text, "sent", outcome == SignalOutcome::Sent, 0};
    if (outcome == SignalOutcome::Refused) {
        ++counters_.signalsRefused;
        result.outcome = "refused: uid " + std::to_string(facts.uid) + " may not signal it now";
        if (refusedSignalLog_.allow(monotonicMs(), &suppressed))
            logLine(
                "action: signal %d for %s of pid %d not sent: uid %u, whose client it is, may not "
                "signal that process now%s",
                action.signal, facts.event.c_str(), facts.pid, facts.uid,
                suppressedText(suppressed).c_str());
    } else if (outcome != SignalOutcome::Sent) {
        result.outcome =
            outcome == SignalOutcome::Gone ? "failed: it is gone" : "failed: " + errnoText();
        logLine("action: cannot send signal %d to pid %d: %s", action.signal, facts.pid,
                result.outcome.c_str() + 8);
    }
    return result;
}

void Daemon::countAction(Action::Kind kind, bool ok) {
    ++counters_.actionsRun;
    if (!ok) ++counters_.actionFailures;
    ++counters_.actionsByKind[static_cast<size_t>(kind)][ok ? 0 : 1];
}

void Daemon::runActions(const ActionList &list, const EventFacts &facts, int pidfd) {
    if (list.onlyReports()) return;
    Sequence sequence;
    sequence.list = list;
    sequence.facts = facts;
    if (pidfd >= 0) sequence.pidfd.reset(fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    sequences_[facts.seq] = std::move(sequence);
    continueSequence(facts.seq);
}

void Daemon::continueSequence(uint64_t seq) {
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
        if (!runStep(action, sequence)) return;  // goes on when it ends
    }
    sequences_.erase(it);
    if (isTestSeq(seq)) testActionsDone(seq);
}

void Daemon::skipSteps(Sequence &sequence, const std::string &why) {
    for (; sequence.next < sequence.list.steps.size(); ++sequence.next) {
        const Action &a = sequence.list.steps[sequence.next];
        if (a.kind != Action::Kind::Report)
            addActionResult(sequence.facts.seq, ActionResult{a.text, why, false, 0});
    }
}

bool Daemon::runStep(const Action &action, Sequence &sequence) {
    const EventFacts &facts = sequence.facts;
    std::string error;
    ActionResult result{action.text, "", true, 0};
    uint64_t suppressed = 0;
    if (isHostWide(action) && !gate_.mayActHostWide(principalOf(facts))) {
        ++counters_.hostActionsRefused;
        // A stall by share runs on behalf of the users whose misses made it.
        const bool stall = facts.event == "stall";
        if (hostActionLog_.allow(monotonicMs(), &suppressed)) {
            if (stall)
                logLine(
                    "action: %s for stall (event %llu) not run: its misses are all of users not "
                    "allowed host-wide actions (--host-actions-allow), so it is no stall of the "
                    "host%s",
                    action.text.c_str(), static_cast<unsigned long long>(facts.seq),
                    suppressedText(suppressed).c_str());
            else
                logLine(
                    "action: %s for %s of pid %d not run: it reaches beyond the processes of uid "
                    "%u, which is not allowed host-wide actions (--host-actions-allow)%s",
                    action.text.c_str(), facts.event.c_str(), facts.pid, facts.uid,
                    suppressedText(suppressed).c_str());
        }
        addActionResult(
            facts.seq,
            ActionResult{action.text,
                         stall ? "refused: a stall of users not allowed host-wide actions"
                               : "refused: uid " + std::to_string(facts.uid) +
                                     " is not allowed host-wide actions",
                         false, 0});
        return true;
    }
    // A stand-in event has no client and must not touch the host: only the
    // programs run.
    if (isTestSeq(facts.seq) && action.kind != Action::Kind::Exec) {
        addActionResult(facts.seq, ActionResult{action.text,
                                                action.kind == Action::Kind::Report
                                                    ? "a miss would be logged and recorded"
                                                    : "skipped: not run for a stand-in event",
                                                true, 0});
        return true;
    }
    switch (action.kind) {
    case Action::Kind::Report:
        return true;
    case Action::Kind::Signal:
        result = signalFor(action, facts, sequence.pidfd.get());
        break;
    case Action::Kind::NodeDown: {
        const bool wasDown = nodeIsDown();
        result.ok = setNodeDown(true, &error);
        result.outcome = result.ok ? "node declared down" : "failed: " + error;
        if (!result.ok) {
            logLine("action: %s", error.c_str());
        } else if (!wasDown) {
            Event down;
            down.kind = EventKind::NodeDown;
            down.detail = "down: by the " + facts.event + " of event " + std::to_string(facts.seq);
            noteEvent(std::move(down), LOG_WARNING, "node declared down: %s/%s created",
                      WATCHDOG_DIR, kNodeDownName);
        } else {
            logLine("node declared down: %s/%s created", WATCHDOG_DIR, kNodeDownName);
        }
        break;
    }
    case Action::Kind::Reset:
        // A host-wide action: once clients can be limited to those allowed
        // host-wide actions, this is one of them.
        result.ok = supervision_.resetNode(facts, &result.outcome);
        break;
    case Action::Kind::Exec:
        switch (runner_.run(action.path, facts, int64_t{options_.actionTimeoutS} * 1'000'000,
                            monotonicUs())) {
        case ProgramRunner::Outcome::Started:
        case ProgramRunner::Outcome::Queued:
            return false;  // goes on when it ends
        case ProgramRunner::Outcome::Merged:
            // The same client's earlier miss still waits to run the program.
            addActionResult(facts.seq, ActionResult{action.text,
                                                    "merged into the waiting program of the "
                                                    "client's earlier miss",
                                                    true, 0});
            return true;
        case ProgramRunner::Outcome::Dropped:
        case ProgramRunner::Outcome::Failed:
            result.ok = false;
            result.outcome = "failed: not run (the queue is full, or it could not start)";
            break;
        }
        break;
    case Action::Kind::Stacks:
        if (startCapture(sequence, &result.outcome)) return false;
        result.ok = false;
        break;
    }
    if (!isTestSeq(facts.seq)) countAction(action.kind, result.ok);
    addActionResult(facts.seq, result);
    return true;
}

// The debugger attaches with root's rights: only where the principal's own
// ptrace would reach now, checked just before it starts.
bool Daemon::startCapture(const Sequence &sequence, std::string *why) {
    const EventFacts &facts = sequence.facts;
    if (facts.pid <= 0 || !sequence.pidfd) {
        *why = "skipped: no process";
        return false;
    }
    const Principal principal = principalOf(facts);
    switch (gate_.mayCapture(principal, sequence.pidfd.get(), facts.pid)) {
    case Gate::Verdict::Allowed:
        return stacks_.start(facts.pid, facts.tid, facts.seq, principal.charged, monotonicUs(),
                             why);
    case Gate::Verdict::Gone:
        *why = "skipped: the process has exited";
        return false;
    case Gate::Verdict::Refused:
        break;
    }
    ++counters_.capturesRefused;
    *why = "refused: uid " + std::to_string(facts.uid) + " may not trace it now";
    uint64_t suppressed = 0;
    if (refusedSignalLog_.allow(monotonicMs(), &suppressed))
        logLine(
            "action: stacks for %s of pid %d not captured: uid %u, whose client it is, may not "
            "trace that process now (its uids and gids are not all its own, or it is not "
            "dumpable)%s",
            facts.event.c_str(), facts.pid, facts.uid, suppressedText(suppressed).c_str());
    return false;
}

void Daemon::endOverdueCaptures(int64_t nowUs) {
    std::vector<std::pair<uint64_t, ActionResult>> ended;
    stacks_.endOverdue(nowUs, &ended);
    for (const auto &[seq, result] : ended) {
        logLine("stacks: event %llu: %s", static_cast<unsigned long long>(seq),
                result.outcome.c_str());
        auto it = sequences_.find(seq);
        if (it != sequences_.end()) retimeAfterCapture(it->second.facts.pid);
        stepDone(seq, result, Action::Kind::Stacks);
    }
}

void Daemon::addActionResult(uint64_t seq, const ActionResult &result) {
    if (!isTestSeq(seq)) {
        history_.addResult(seq, result);
        return;
    }
    testActionResult(seq, result);
}

void Daemon::stepDone(uint64_t seq, const ActionResult &result, Action::Kind kind) {
    if (!isTestSeq(seq)) countAction(kind, result.ok);
    addActionResult(seq, result);
    continueSequence(seq);
}

void Daemon::reapChildren() {
    std::vector<Finished> finished;
    std::vector<std::pair<pid_t, int>> others;
    runner_.reap(monotonicUs(), &finished, &others);
    for (const Finished &f : finished) {
        const bool ok = WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
        stepDone(f.seq, ActionResult{"exec:" + f.path, waitStatusText(f.status), ok, f.ms},
                 Action::Kind::Exec);
    }
    for (const auto &child : others) {
        uint64_t seq = 0;
        ActionResult result;
        if (stacks_.finished(child.first, child.second, &seq, &result)) {
            logLine("stacks: event %llu: %s", static_cast<unsigned long long>(seq),
                    result.outcome.c_str());
            auto it = sequences_.find(seq);
            if (it != sequences_.end()) retimeAfterCapture(it->second.facts.pid);
            stepDone(seq, result, Action::Kind::Stacks);
        }
    }
}

// The debugger stopped every thread of the process while it looked: the
// silence of its other clients in that time was the daemon's doing.
void Daemon::retimeAfterCapture(int32_t pid) {
    const uint32_t process = registry_.findProcess(pid);
    if (process == kNone) return;
    const int64_t nowUs = monotonicUs();
    for (uint32_t slot : registry_.clientsOf(process)) {
        const Client &c = registry_.client(slot);
        if (c.marginMs > 0 && c.state == ClientState::Live && !registry_.held(slot))
            registry_.retime(slot, nowUs);
    }
}

void Daemon::holdActions(const ActionList &list, uint64_t seq, const std::string &why) {
    for (const Action &a : list.steps)
        if (a.kind != Action::Kind::Report)
            history_.addResult(seq, ActionResult{a.text, why, true, 0});
}

void Daemon::releaseHeldMisses(int64_t nowUs) {
    while (!heldMisses_.empty() && heldMisses_.front().dueUs <= nowUs) {
        HeldMiss held = std::move(heldMisses_.front());
        heldMisses_.pop_front();
        runActions(held.list, held.facts, held.pidfd.get());
    }
}

void Daemon::restorePause() {
    std::string error;
    loadPause(stateDirFd_.get(), monotonicUs(), std::time(nullptr), &pause_, &error);
    if (!error.empty()) logLine("warning: %s; not paused", error.c_str());
    armPauseEnd();
    if (pause_.active)
        logLine("paused %s: misses are reported, no action runs",
                pause_.describe(monotonicUs()).c_str());
    else if (error.empty() && !forgetPause(stateDirFd_.get(), &error))
        logLine("warning: %s", error.c_str());
}

void Daemon::armPauseEnd() {
    loop_.cancel(pauseEnd_);
    pauseEnd_ = TimerQueue::kNoTimer;
    // paused() ends a pause that is over, whoever asks first.
    if (pause_.active)
        pauseEnd_ = loop_.at(pause_.untilUs, [this](int64_t nowUs) { paused(nowUs); });
}

bool Daemon::paused(int64_t nowUs) {
    if (!pause_.active) return false;
    if (nowUs < pause_.untilUs) return true;
    pause_ = Pause{};
    std::string error;
    if (!forgetPause(stateDirFd_.get(), &error)) logLine("warning: %s", error.c_str());
    Event e;
    e.kind = EventKind::Resume;
    e.detail = "the pause is over";
    noteEvent(std::move(e), LOG_NOTICE, "the pause is over: actions run again");
    return false;
}

std::string Daemon::pauseCommand(const std::string &arguments, uid_t by) {
    const size_t space = arguments.find(' ');
    const std::string seconds = arguments.substr(0, space);
    const long n = seconds.find_first_not_of("0123456789") == std::string::npos &&
                           !seconds.empty() && seconds.size() < 7
                       ? std::stol(seconds)
                       : -1;
    if (n < 1 || n > kMaxPauseS)
        return "ERR a pause lasts from 1 s to " + std::to_string(kMaxPauseS / 3600) + " h\n";
    const int64_t nowUs = monotonicUs();
    const Pause next = startPause(n, space == std::string::npos ? "" : arguments.substr(space + 1),
                                  by, nowUs, std::time(nullptr));
    std::string error;
    if (!storePause(stateDirFd_.get(), next, &error)) return "ERR " + error + "\n";
    pause_ = next;
    armPauseEnd();
    Event e;
    e.kind = EventKind::Pause;
    e.uid = by;
    e.detail = "by wddctl " + pause_.describe(nowUs);
    noteEvent(std::move(e), LOG_NOTICE, "paused by wddctl %s: misses are reported, no action runs",
              pause_.describe(nowUs).c_str());
    return "OK\npaused " + pause_.describe(nowUs) + "\n";
}

std::string Daemon::resumeCommand() {
    if (!paused(monotonicUs())) return "OK\nnot paused\n";
    std::string error;
    if (!forgetPause(stateDirFd_.get(), &error)) return "ERR " + error + "\n";
    pause_ = Pause{};
    armPauseEnd();
    Event e;
    e.kind = EventKind::Resume;
    e.detail = "by wddctl";
    noteEvent(std::move(e), LOG_NOTICE, "resumed by wddctl: actions run again");
    return "OK\nresumed: actions run again\n";
}

}  // namespace riz::wdd
