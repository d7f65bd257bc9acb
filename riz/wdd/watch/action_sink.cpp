// The steps of the action lists, done for the watching policy with the
// gate, the program runner and the captures.
#include "riz/wdd/watch/action_sink.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <utility>

#include "riz/common/clock.h"
#include "riz/wdd/core/proc.h"
#include "riz/wdd/core/snapshot.h"

namespace riz::wdd {

// Binds the steps to this object: the lambdas hold its address, so it must not be moved or copied
// afterwards. runner_ takes its counters from parts_, not from the parameter, which is already
// moved from; parts_ must therefore be declared before runner_ in the class.
ActionSink::ActionSink(const Options &options, const UniqueFd &stateDirFd, ActionParts parts)
    : options_(options),
      stateDirFd_(stateDirFd),
      parts_(std::move(parts)),
      runner_(parts_.counters) {
    gate_.allowHostWide(options.hostActionsAllowed);
    steps_.signal = [this](const Action &action, const EventFacts &facts, int pidfd) {
        return signalFor(action, facts, pidfd);
    };
    steps_.nodeDown = parts_.nodeDown;
    steps_.reset = parts_.reset;
    steps_.runProgram = [this](const std::string &path, const EventFacts &facts) {
        // Widened before the multiplication: 3600 s is 3,600,000,000 us, more than a 32-bit int
        // holds.
        return runner_.run(path, facts, int64_t{options_.actionTimeoutS} * 1'000'000,
                           monotonicUs());
    };
    steps_.startCapture = [this](const EventFacts &facts, int pidfd, std::string *why) {
        return startCapture(facts, pidfd, why);
    };
}

bool ActionSink::start(EventLoop &loop) {
    std::string error;
    // A failure here costs only the stack captures; without the SIGCHLD handler no program's end
    // would be seen, so that one stops the start.
    if (!stacks_.open(stateDirFd_.get(), &error)) logLine("warning: %s; no stacks", error.c_str());
    if (!loop.onSignal(SIGCHLD, [this](const signalfd_siginfo &) { reapChildren(); })) {
        logLine("cannot set up the event loop: %s", errnoText().c_str());
        return false;
    }
    // Both deadlines are given to the loop so that it wakes in time for them; the turn handler
    // below then ends what is overdue.
    loop.dueFrom([this] { return runner_.nextDeadlineUs(); });
    loop.dueFrom([this] { return stacks_.nextDeadlineUs(); });
    // The clock is read only while a program or a capture runs with a limit.
    loop.eachTurn([this](int) {
        const int64_t dueUs = std::min(runner_.nextDeadlineUs(), stacks_.nextDeadlineUs());
        if (dueUs == EventLoop::kNever) return;
        const int64_t nowUs = monotonicUs();
        if (nowUs >= dueUs) endOverdue(nowUs);
    });
    return true;
}

void ActionSink::reload(const Options &next, std::vector<std::string> *) {
    gate_.allowHostWide(next.hostActionsAllowed);
}

uint64_t ActionSink::record(Event event) {
    return parts_.events.record(std::move(event));
}

uint64_t ActionSink::note(Event event, int priority, const std::string &line) {
    return parts_.events.note(std::move(event), priority, line);
}

// Into the history, or to whoever asked for the test.
void ActionSink::addResult(uint64_t seq, const ActionResult &result) {
    if (isTestSeq(seq))
        parts_.testResult(seq, result);
    else
        parts_.events.addResult(seq, result);
}

void ActionSink::sequenceDone(uint64_t seq) {
    // A real event needs nothing here: its results went into the history one by one. A test has
    // someone waiting for the end.
    if (isTestSeq(seq)) parts_.testDone(seq);
}

SignalOutcome ActionSink::signal(const Principal &principal, int pidfd, int32_t pid, int sig) {
    return gate_.signal(principal, pidfd, pid, sig);
}

bool ActionSink::mayActHostWide(const Principal &principal) {
    return gate_.mayActHostWide(principal);
}

Snapshot ActionSink::snapshot(int32_t pid, const CpuSample &since, int64_t nowUs) {
    return takeSnapshot(pid, since, nowUs);
}

CpuSample ActionSink::sampleCpu(int32_t pid, int64_t nowUs) {
    // Qualified, because the member of the same name hides the free function: a bare
    // sampleCpu(pid, nowUs) would call itself without end.
    return riz::wdd::sampleCpu(pid, nowUs);
}

// Every client's record and socket file first, in one look at the kernel's
// sockets; the slots are dropped last, since dropping ends what they name.
size_t ActionSink::forgetClients(const std::vector<uint32_t> &slots) {
    std::vector<LeftSocket> left;
    for (uint32_t slot : slots) {
        const Client &c = parts_.registry.client(slot);
        parts_.exited.recordRemove(keyPid(c.key), keyTid(c.key));
        left.push_back({c.uid, keyPid(c.key), keyTid(c.key)});
    }
    // The sockets are gathered over the whole list and handed over in one call, while the slots
    // still name their clients.
    const size_t removed = parts_.exited.removeLeftSockets(left);
    for (uint32_t slot : slots)
        parts_.exited.drop(slot);
    return removed;
}

void ActionSink::pauseOver() {
    parts_.pauseOver();
}

// A signal on behalf of the client's user; what came of it.
ActionResult ActionSink::signalFor(const Action &action, const EventFacts &facts, int pidfd) {
    const SignalOutcome outcome = gate_.signal(principalOf(facts), pidfd, facts.pid, action.signal);
    uint64_t suppressed = 0;
    ActionResult result{action.text, "sent", outcome == SignalOutcome::Sent, 0};
    if (outcome == SignalOutcome::Refused) {
        ++parts_.counters.signalsRefused;
        result.outcome = "refused: uid " + std::to_string(facts.uid) + " may not signal it now";
        if (refusedSignalLog_.allow(monotonicMs(), &suppressed))
            logLine(
                "action: signal %d for %s of pid %d not sent: uid %u, whose client it is, may not "
                "signal that process now%s",
                action.signal, facts.event.c_str(), facts.pid, facts.uid,
                suppressedText(suppressed).c_str());
    } else if (outcome != SignalOutcome::Sent) {
        // errnoText() tells the error gate_.signal left in errno, so no call that may change it
        // belongs in between.
        result.outcome =
            outcome == SignalOutcome::Gone ? "failed: it is gone" : "failed: " + errnoText();
        // Both texts begin with "failed: ", 8 characters, which the log line skips: "failed: it is
        // gone" is logged as "it is gone".
        logLine("action: cannot send signal %d to pid %d: %s", action.signal, facts.pid,
                result.outcome.c_str() + 8);
    }
    return result;
}

void ActionSink::refuseHostWide(const Action &action, const EventFacts &facts) {
    // Each refusal is counted and gets a result; only the log line is rate-limited.
    ++parts_.counters.hostActionsRefused;
    // A stall by share runs on behalf of the users whose misses made it.
    const bool stall = facts.event == "stall";
    uint64_t suppressed = 0;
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
    addResult(facts.seq,
              ActionResult{action.text,
                           stall ? "refused: a stall of users not allowed host-wide actions"
                                 : "refused: uid " + std::to_string(facts.uid) +
                                       " is not allowed host-wide actions",
                           false, 0});
}

// Does one step and tells whether the sequence can go on at once. False means something was
// started that ends later, a program or a capture, whose result comes back through reapChildren or
// endOverdue. True covers a refused step too, so that a refusal does not hold up the steps after
// it.
bool ActionSink::runStep(const Action &action, const EventFacts &facts, int pidfd) {
    // Asked before the test branch, so that a test shows the same refusal as a real event.
    if (isHostWide(action) && !gate_.mayActHostWide(principalOf(facts))) {
        refuseHostWide(action, facts);
        return true;
    }
    const ActionKindInfo &kind = actionKind(action.kind);
    if (isTestSeq(facts.seq) && kind.forStandIn != nullptr) {
        addResult(facts.seq, ActionResult{action.text, kind.forStandIn, true, 0});
        return true;
    }
    const StepOutcome step = kind.run(steps_, action, facts, pidfd);
    if (step.end == StepOutcome::End::Waits) return false;  // goes on when it ends
    if (step.end == StepOutcome::End::Silent) return true;
    // A test's result is delivered but not counted, so trying out a list does not move the action
    // counts.
    if (step.counted && !isTestSeq(facts.seq))
        countAction(parts_.counters, action.kind, step.result.ok);
    addResult(facts.seq, step.result);
    return true;
}

// The debugger attaches with root's rights: only where the principal's own
// ptrace would reach now, checked just before it starts.
bool ActionSink::startCapture(const EventFacts &facts, int pidfd, std::string *why) {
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
    ++parts_.counters.capturesRefused;
    *why = "refused: uid " + std::to_string(facts.uid) + " may not trace it now";
    uint64_t suppressed = 0;
    // The same rate limit as for refused signals, so a line about one can hold back a line about
    // the other.
    if (refusedSignalLog_.allow(monotonicMs(), &suppressed))
        logLine(
            "action: stacks for %s of pid %d not captured: uid %u, whose client it is, may not "
            "trace that process now (its uids and gids are not all its own, or it is not "
            "dumpable)%s",
            facts.event.c_str(), facts.pid, facts.uid, suppressedText(suppressed).c_str());
    return false;
}

void ActionSink::endOverdue(int64_t nowUs) {
    // Programs give no result here: theirs reaches the watcher from reapChildren, once the child
    // has been reaped. Captures over their limit are answered at once, from the list below.
    runner_.endOverdue(nowUs);
    std::vector<std::pair<uint64_t, ActionResult>> ended;
    // Gathered first and told afterwards: the watcher may start the next step in reply, which
    // should not happen while stacks_ is still going through its captures.
    stacks_.endOverdue(nowUs, &ended);
    for (const auto &[seq, result] : ended) {
        logLine("stacks: event %llu: %s", static_cast<unsigned long long>(seq),
                result.outcome.c_str());
        watcher_->captureDone(seq, result, monotonicUs());
    }
}

// One SIGCHLD can stand for several ended children, since pending signals of the same number
// merge, so the runner hands back lists rather than a single child.
void ActionSink::reapChildren() {
    std::vector<Finished> finished;
    std::vector<std::pair<pid_t, int>> others;
    runner_.reap(monotonicUs(), &finished, &others);
    for (const Finished &f : finished) {
        // Success is a normal exit with status 0: exit 1 fails, and so does death by a signal, for
        // which WIFEXITED is false.
        const bool ok = WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
        watcher_->stepDone(f.seq,
                           ActionResult{"exec:" + f.path, waitStatusText(f.status), ok, f.ms},
                           Action::Kind::Exec);
    }
    for (const auto &child : others) {
        uint64_t seq = 0;
        ActionResult result;
        // Children the runner does not claim are offered to the captures; one that stacks_ does
        // not know either is passed over silently.
        if (stacks_.finished(child.first, child.second, &seq, &result)) {
            logLine("stacks: event %llu: %s", static_cast<unsigned long long>(seq),
                    result.outcome.c_str());
            watcher_->captureDone(seq, result, monotonicUs());
        }
    }
}

}  // namespace riz::wdd
