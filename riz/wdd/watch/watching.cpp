// What the watching policy (watcher.h) asks of the daemon, done with its
// history, its gate, its program runner and its captures: the steps of the
// action lists.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "riz/wdd/core/proc.h"
#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/supervise/reset_record.h"

namespace riz::wdd {

uint64_t Daemon::WatchActions::record(Event event) {
    return d_.recordEvent(std::move(event));
}

uint64_t Daemon::WatchActions::note(Event event, int priority, const std::string &line) {
    return d_.observation_.note(std::move(event), priority, line);
}

void Daemon::WatchActions::addResult(uint64_t seq, const ActionResult &result) {
    d_.addActionResult(seq, result);
}

bool Daemon::WatchActions::runStep(const Action &action, const EventFacts &facts, int pidfd) {
    return d_.runStep(action, facts, pidfd);
}

void Daemon::WatchActions::sequenceDone(uint64_t seq) {
    if (isTestSeq(seq)) d_.testActions_.done(seq);
}

SignalOutcome Daemon::WatchActions::signal(const Principal &principal, int pidfd, int32_t pid,
                                           int sig) {
    return d_.gate_.signal(principal, pidfd, pid, sig);
}

bool Daemon::WatchActions::mayActHostWide(const Principal &principal) {
    return d_.gate_.mayActHostWide(principal);
}

Snapshot Daemon::WatchActions::snapshot(int32_t pid, const CpuSample &since, int64_t nowUs) {
    return takeSnapshot(pid, since, nowUs);
}

CpuSample Daemon::WatchActions::sampleCpu(int32_t pid, int64_t nowUs) {
    return riz::wdd::sampleCpu(pid, nowUs);
}

size_t Daemon::WatchActions::forgetClients(const std::vector<uint32_t> &slots) {
    std::vector<LeftSocket> left;
    for (uint32_t slot : slots) {
        const Client &c = d_.registry_.client(slot);
        d_.writer_.recordRemove(keyPid(c.key), keyTid(c.key));
        left.push_back({c.uid, keyPid(c.key), keyTid(c.key)});
    }
    const size_t removed = d_.removeLeftSockets(left);
    for (uint32_t slot : slots)
        dropClient(d_.registry_, *d_.probe_, slot);
    return removed;
}

void Daemon::WatchActions::pauseOver() {
    d_.pause_.over();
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

bool Daemon::runStep(const Action &action, const EventFacts &facts, int pidfd) {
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
        result = signalFor(action, facts, pidfd);
        break;
    case Action::Kind::NodeDown: {
        result.ok = supervision_.declareNodeDown(facts, &result.outcome);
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
        if (startCapture(facts, pidfd, &result.outcome)) return false;
        result.ok = false;
        break;
    }
    if (!isTestSeq(facts.seq)) countAction(counters_, action.kind, result.ok);
    addActionResult(facts.seq, result);
    return true;
}

// The debugger attaches with root's rights: only where the principal's own
// ptrace would reach now, checked just before it starts.
bool Daemon::startCapture(const EventFacts &facts, int pidfd, std::string *why) {
    if (facts.pid <= 0 || pidfd < 0) {
        *why = "skipped: no process";
        return false;
    }
    const Principal principal = principalOf(facts);
    switch (gate_.mayCapture(principal, pidfd, facts.pid)) {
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
        watcher_.captureDone(seq, result, monotonicUs());
    }
}

void Daemon::addActionResult(uint64_t seq, const ActionResult &result) {
    if (!isTestSeq(seq)) {
        observation_.history().addResult(seq, result);
        return;
    }
    testActions_.result(seq, result);
}

void Daemon::reapChildren() {
    std::vector<Finished> finished;
    std::vector<std::pair<pid_t, int>> others;
    runner_.reap(monotonicUs(), &finished, &others);
    for (const Finished &f : finished) {
        const bool ok = WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
        watcher_.stepDone(f.seq, ActionResult{"exec:" + f.path, waitStatusText(f.status), ok, f.ms},
                          Action::Kind::Exec);
    }
    for (const auto &child : others) {
        uint64_t seq = 0;
        ActionResult result;
        if (stacks_.finished(child.first, child.second, &seq, &result)) {
            logLine("stacks: event %llu: %s", static_cast<unsigned long long>(seq),
                    result.outcome.c_str());
            watcher_.captureDone(seq, result, monotonicUs());
        }
    }
}

}  // namespace riz::wdd
