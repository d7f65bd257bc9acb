// Watching: misses, processes that exit, abort-all, and the actions they
// run.
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/proc.h"
#include "riz/wdd/reset_record.h"

namespace riz::wdd {

// Turns passed deadlines, process exits and abort-all requests into log lines, counts and actions.
// A miss or an abort-all first collects its facts, then asks paused() whether anything may run;
// actions go through runAction(), which checks host-wide permission, except an abort-all signal,
// which is sent to the registered processes one by one. The pause lives both in pause_ and in a
// file of the state directory, and the functions that start, end or restore it have to keep the
// two in step. A reset is the last resort: it records its reason, then stops feeding the watchdog
// device.
void Daemon::expireDeadlines(int64_t upToUs) {
    // The comparison is strict: with a next check at 5000, a call for 5000 does nothing and one
    // for 5001 judges it.
    if (upToUs > registry_.nextCheckUs())
        registry_.expire(upToUs, [&](uint32_t slot) { onMiss(slot, upToUs); });
}

void Daemon::onProcessEvent(int32_t pid) {
    const uint32_t process = registry_.findProcess(pid);
    // The process may already be gone from the registry, as when onMiss() saw the exit first; a
    // readable pidfd alone is not taken as an exit either.
    if (process == kNone || !hasExited(registry_.process(process).info.pidfd)) return;
    dropProcess(process, "exited");
}

void Daemon::dropProcess(uint32_t process, const char *why) {
    // The pid and the slots are copied out before anything is dropped, so the log line and the
    // last loop do not depend on entries being removed.
    const int32_t pid = registry_.process(process).info.pid;
    const std::vector<uint32_t> slots = registry_.clientsOf(process);
    std::string tids;
    for (size_t i = 0; i < slots.size(); ++i) {
        const Client &c = registry_.client(slots[i]);
        // Only the log text is cut short: of 10 clients, indexes 0 to 7 are named, index 8 adds ",
        // ..." and index 9 nothing, yet all 10 are recorded as removed.
        if (i < 8) {
            tids += (i ? ", " : "") + std::to_string(static_cast<int32_t>(keyTid(c.key))) + " \"" +
                    printable(c.desc, sizeof c.desc) + "\"";
        } else if (i == 8) {
            tids += ", ...";
        }
        state_.recordRemove(keyPid(c.key), keyTid(c.key));
    }
    logLine("dropped: pid=%d %s with %zu registration%s (tid %s)", pid, why, slots.size(),
            slots.size() == 1 ? "" : "s", tids.c_str());
    counters_.droppedExited += slots.size();
    for (uint32_t slot : slots)
        dropClient(registry_, *probe_, slot);
}

// Copies the values out of the registry, so the facts stay usable after the client is dropped. The
// lateness is not set here; onMiss() adds it.
EventFacts Daemon::factsOf(uint32_t slot, const char *event) const {
    const Client &c = registry_.client(slot);
    EventFacts f;
    f.event = event;
    f.uid = c.uid;
    f.pid = keyPid(c.key);
    f.tid = keyTid(c.key);
    f.desc = printable(c.desc, sizeof c.desc);
    f.level = c.level;
    f.marginMs = c.marginMs;
    return f;
}

void Daemon::onMiss(uint32_t slot, int64_t nowUs) {
    const Client &c = registry_.client(slot);
    const Process &p = registry_.process(c.process);
    // An exit and a deadline can come due together: the exit wins, and a
    // client that is gone never counts as a miss.
    if (hasExited(p.info.pidfd)) {
        // This drops the client and process that c and p refer to, so neither may be used
        // afterwards.
        dropProcess(c.process, "exited");
        return;
    }
    ++counters_.misses;
    // A level outside 0 to 2 falls back to the action of level 0, which keeps the index inside the
    // array: level 7 runs onMiss[0], while the facts still report 7.
    const Action &action = options_.onMiss[c.level >= 0 && c.level <= 2 ? c.level : 0];
    EventFacts facts = factsOf(slot, "miss");
    // Whole milliseconds, rounded down: 1,999 us late is shown as 1 ms.
    facts.lateMs = (nowUs - c.deadlineUs) / 1000;
    // Asked once, before logging, because paused() may itself end a pause that ran out; the log
    // line and the decision below then agree.
    const bool held = paused(nowUs);
    logLine("miss: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms late=%lldms action=%s%s",
            facts.pid, static_cast<int32_t>(facts.tid), facts.desc.c_str(), facts.level,
            facts.marginMs, static_cast<long long>(facts.lateMs), action.text.c_str(),
            held ? " (not run: paused)" : "");
    if (!held) runAction(action, facts, p.info.pidfd);
}

void Daemon::onAbortAll(uint32_t slot) {
    const Client &c = registry_.client(slot);
    const uint32_t uid = c.uid;
    const Action &action = options_.onAbortAll;
    EventFacts facts = factsOf(slot, "abort-all");
    const bool held = paused(monotonicUs());
    logLine("abort-all: requested by pid=%d tid=%d desc=\"%s\" uid=%u action=%s%s", facts.pid,
            static_cast<int32_t>(facts.tid), facts.desc.c_str(), uid, action.text.c_str(),
            held ? " (not run: paused)" : "");
    if (held) return;
    // Any other kind runs once for the whole request, with no process of its own, hence -1.
    // runAction() reads the pidfd only for a signal, which never gets there from here.
    if (action.kind != Action::Kind::Signal) {
        runAction(action, facts, -1);
        return;
    }
    // Only the processes that the requester could signal itself now.
    size_t signalled = 0, refused = 0, failed = 0, gone = 0;
    // Permission is judged per process against the requester's uid, so one refusal or failure does
    // not keep the signal from the others.
    registry_.forEachProcess([&](uint32_t, const Process &p) {
        switch (signalOnBehalf(uid, p.info.pidfd, p.info.pid, action.signal)) {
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
    // The request counts as one action however many processes it reaches. With 3 sent, 2 refused
    // and 2 failed, actionsRun and actionFailures rise by 1 each, signalsRefused by 2.
    ++counters_.actionsRun;
    counters_.signalsRefused += refused;
    if (failed) ++counters_.actionFailures;
    std::string extra;
    if (gone) extra += ", " + std::to_string(gone) + " already gone";
    if (failed) extra += ", " + std::to_string(failed) + " failed";
    logLine("abort-all: signal %d sent to %zu process%s, %zu of other users left alone%s",
            action.signal, signalled, signalled == 1 ? "" : "es", refused, extra.c_str());
}

bool Daemon::mayFireHostWide(uint32_t uid) const {
    // The binary search needs hostActionsAllowed in ascending order; uid 0 is allowed without
    // being listed.
    return uid == 0 || std::binary_search(options_.hostActionsAllowed.begin(),
                                          options_.hostActionsAllowed.end(), uid);
}

// Counts the action as run before the outcome is known, so a refused or failed signal is in
// actionsRun too. Each refusal is counted, while its log line is rate limited.
void Daemon::signalFor(const Action &action, const EventFacts &facts, int pidfd) {
    ++counters_.actionsRun;
    const SignalOutcome outcome = signalOnBehalf(facts.uid, pidfd, facts.pid, action.signal);
    uint64_t suppressed = 0;
    if (outcome == SignalOutcome::Refused) {
        ++counters_.signalsRefused;
        if (refusedSignalLog_.allow(monotonicMs(), &suppressed))
            logLine(
                "action: signal %d for %s of pid %d not sent: uid %u, whose client it is, may not "
                "signal that process now%s",
                action.signal, facts.event.c_str(), facts.pid, facts.uid,
                suppressedText(suppressed).c_str());
    } else if (outcome != SignalOutcome::Sent) {
        // Nothing that may change errno belongs between the send and the errnoText() below, or the
        // log would give the wrong reason.
        ++counters_.actionFailures;
        logLine("action: cannot send signal %d to pid %d: %s", action.signal, facts.pid,
                outcome == SignalOutcome::Gone ? "it is gone" : errnoText().c_str());
    }
}

void Daemon::runAction(const Action &action, const EventFacts &facts, int pidfd) {
    std::string error;
    uint64_t suppressed = 0;
    // Checked ahead of the switch so that it covers each host-wide kind. A refusal raises
    // hostActionsRefused, not actionsRun.
    if (isHostWide(action) && !mayFireHostWide(facts.uid)) {
        ++counters_.hostActionsRefused;
        if (hostActionLog_.allow(monotonicMs(), &suppressed))
            logLine(
                "action: %s for %s of pid %d not run: it reaches beyond the processes of uid %u, "
                "which is not allowed host-wide actions (--host-actions-allow)%s",
                action.text.c_str(), facts.event.c_str(), facts.pid, facts.uid,
                suppressedText(suppressed).c_str());
        return;
    }
    switch (action.kind) {
    case Action::Kind::Report:
        return;
    case Action::Kind::Signal:
        signalFor(action, facts, pidfd);
        return;
    case Action::Kind::NodeDown:
        ++counters_.actionsRun;
        if (!setNodeDown(true, &error)) {
            ++counters_.actionFailures;
            logLine("action: %s", error.c_str());
        } else {
            logLine("node declared down: %s/%s created", WATCHDOG_DIR, kNodeDownName);
        }
        return;
    case Action::Kind::Reset:
        ++counters_.actionsRun;
        resetNode(facts);
        return;
    case Action::Kind::Exec:
        // The timeout is widened to 64 bits before it becomes microseconds: 3600 s is
        // 3,600,000,000 us. A queued program counts as run at once, a merged one changes no
        // counter.
        switch (runner_.run(action.path, facts, int64_t{options_.actionTimeoutS} * 1'000'000,
                            monotonicUs())) {
        case ProgramRunner::Outcome::Started:
        case ProgramRunner::Outcome::Queued:
            ++counters_.actionsRun;
            break;
        case ProgramRunner::Outcome::Merged:
            break;
        case ProgramRunner::Outcome::Dropped:
        case ProgramRunner::Outcome::Failed:
            ++counters_.actionFailures;  // the runner said why
            break;
        }
        return;
    }
}

void Daemon::restorePause() {
    std::string error;
    loadPause(stateDirFd_.get(), monotonicUs(), std::time(nullptr), &pause_, &error);
    if (!error.empty()) logLine("warning: %s; not paused", error.c_str());
    // With no pause in force and no error, whatever record is left is removed; after a load error
    // it stays where it is.
    if (pause_.active)
        logLine("paused %s: misses are reported, no action runs",
                pause_.describe(monotonicUs()).c_str());
    else if (error.empty() && !forgetPause(stateDirFd_.get(), &error))
        logLine("warning: %s", error.c_str());
}

// Not a plain query: the first call at or after untilUs ends the pause. Memory is cleared before
// the file is removed, so a failed removal is logged once and actions still run again.
bool Daemon::paused(int64_t nowUs) {
    if (!pause_.active) return false;
    if (nowUs < pause_.untilUs) return true;
    pause_ = Pause{};
    statusDirty_ = true;
    std::string error;
    if (!forgetPause(stateDirFd_.get(), &error)) logLine("warning: %s", error.c_str());
    logLine("the pause is over: actions run again");
    return false;
}

std::string Daemon::pauseCommand(const std::string &arguments, uid_t by) {
    const size_t space = arguments.find(' ');
    const std::string seconds = arguments.substr(0, space);
    // "600 disk swap" gives 600 and the reason "disk swap". Requiring 1 to 6 digits keeps
    // std::stol from throwing on empty or huge text; anything else becomes -1 and is refused
    // below.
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
    // Stored before it takes effect: when the write fails, the caller gets ERR and the earlier
    // pause, if any, stays in force.
    if (!storePause(stateDirFd_.get(), next, &error)) return "ERR " + error + "\n";
    pause_ = next;
    statusDirty_ = true;
    logLine("paused by wddctl %s: misses are reported, no action runs",
            pause_.describe(nowUs).c_str());
    return "OK\npaused " + pause_.describe(nowUs) + "\n";
}

std::string Daemon::resumeCommand() {
    // A pause that has just run out is ended by this very call and answered as "not paused".
    if (!paused(monotonicUs())) return "OK\nnot paused\n";
    std::string error;
    // The file goes before pause_ is cleared, so on an error the pause still holds, as the ERR
    // answer implies.
    if (!forgetPause(stateDirFd_.get(), &error)) return "ERR " + error + "\n";
    pause_ = Pause{};
    statusDirty_ = true;
    logLine("resumed by wddctl: actions run again");
    return "OK\nresumed: actions run again\n";
}

void Daemon::resetNode(const EventFacts &facts) {
    // Once feeding has stopped, further triggers end here, so one reset is counted once and keeps
    // its first reason.
    if (!device_.isOpen() || !device_.feeding()) {
        logLine("reset: already under way; %s of pid %d changes nothing", facts.event.c_str(),
                facts.pid);
        return;
    }
    resets_.count += 1;
    resets_.last = resetReason(facts, std::time(nullptr));
    std::string error;
    // The record goes first and is on disk before the device stops being
    // fed; a record that cannot be written does not hold the reset back.
    if (!writeResetRecord(options_.recordDir, resets_, &error)) {
        ++counters_.actionFailures;
        logLine("reset: %s; resetting all the same", error.c_str());
    }
    device_.stopFeeding();
    // Takes the next feed off the schedule, as feeding has ended for good.
    nextDevicePetUs_ = kNever;
    logLine("reset: %s; %s is no longer fed and resets the node within %d s", resets_.last.c_str(),
            options_.watchdogDevice.c_str(), device_.facts().timeoutS);
}

}  // namespace riz::wdd
