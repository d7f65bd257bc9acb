/*
 * Turns action text into steps through one table of kinds, and runs exec: programs under limits on
 * number, share per user, queue length and time. parseActionList gives each part of a comma list
 * to parseAction, which finds its row in kKinds. ProgramRunner::run starts, merges, queues or
 * drops a job; reap collects ended children and calls startWaiting to fill the slots. Its caller
 * must call reap after children end, and endOverdue when nextDeadlineUs falls due. waiting_,
 * turns_, waitingMisses_ and queued_ describe the same waiting jobs and must change together.
 */
#include "riz/wdd/actions/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "riz/wdd/core/client_key.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/spawn.h"

namespace riz::wdd {
namespace {

struct SignalName {
    const char *name;
    int number;
};
constexpr SignalName kSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT},
    {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM},
    {"CONT", SIGCONT}, {"STOP", SIGSTOP}, {"ALRM", SIGALRM}, {"SEGV", SIGSEGV},
};

}  // namespace

// Tries the text as a name first and then as a number. 0 can stand for unknown because no signal
// has that number.
int signalByName(const std::string &text) {
    std::string name = text;
    if (name.rfind("SIG", 0) == 0) name = name.substr(3);
    for (const SignalName &s : kSignals)
        if (name == s.name) return s.number;
    // The length limit keeps atoi from overflowing, and the bound below SIGRTMIN leaves out
    // real-time signals: "15" gives 15, "64" on Linux gives 0.
    if (!name.empty() && name.size() <= 2 &&
        name.find_first_not_of("0123456789") == std::string::npos) {
        int n = std::atoi(name.c_str());
        if (n >= 1 && n < SIGRTMIN) return n;
    }
    return 0;
}

namespace {

bool parseSignal(const std::string &arg, Action *a, std::string *error) {
    a->signal = signalByName(arg);
    if (a->signal != 0) return true;
    *error = "unknown signal '" + arg + "' (use a name such as TERM or KILL)";
    return false;
}

// The path must be absolute, so what runs does not depend on the daemon's working directory.
bool parseExec(const std::string &arg, Action *a, std::string *error) {
    a->path = arg;
    if (a->path.empty() || a->path[0] != '/') {
        *error = "exec: needs an absolute path, got '" + a->path + "'";
        return false;
    }
    // This tests with the real user id at parse time only; a file that changes later shows up as a
    // failed start.
    if (access(a->path.c_str(), X_OK) != 0) {
        *error = "cannot execute '" + a->path + "': " + errnoText();
        return false;
    }
    return true;
}

// The steps. Each runs only once the gate allowed its principal the kind
// (a host-wide one) and the event is no stand-in, unless its row says it
// runs for one.
using End = StepOutcome::End;

StepOutcome runReport(const StepServices &, const Action &, const EventFacts &, int) {
    return {End::Silent};
}

StepOutcome runSignal(const StepServices &s, const Action &a, const EventFacts &f, int pidfd) {
    return {End::Done, s.signal(a, f, pidfd)};
}

// The service writes its outcome text straight into the result, and its return value replaces the
// preset ok. runReset works the same way.
StepOutcome runNodeDown(const StepServices &s, const Action &a, const EventFacts &f, int) {
    StepOutcome o{End::Done, ActionResult{a.text, "", true, 0}};
    o.result.ok = s.nodeDown(f, &o.result.outcome);
    return o;
}

StepOutcome runReset(const StepServices &s, const Action &a, const EventFacts &f, int) {
    StepOutcome o{End::Done, ActionResult{a.text, "", true, 0}};
    o.result.ok = s.reset(f, &o.result.outcome);
    return o;
}

// Started and Queued both end as Waits, since the program's exit status is not known yet. A merge
// counts as ok although it starts nothing, because the waiting job will run the same path for the
// same client.
StepOutcome runExec(const StepServices &s, const Action &a, const EventFacts &f, int) {
    switch (s.runProgram(a.path, f)) {
    case ProgramRunner::Outcome::Started:
    case ProgramRunner::Outcome::Queued:
        return {End::Waits};
    case ProgramRunner::Outcome::Merged:
        // The same client's earlier miss still waits to run the program.
        return {End::Done,
                ActionResult{a.text, "merged into the waiting program of the client's earlier miss",
                             true, 0},
                false};
    case ProgramRunner::Outcome::Dropped:
    case ProgramRunner::Outcome::Failed:
        break;
    }
    return {End::Done,
            ActionResult{a.text, "failed: not run (the queue is full, or it could not start)",
                         false, 0}};
}

// Begins as a finished failure and turns into Waits only if the capture started. Otherwise the
// text startCapture wrote stands as the reason.
StepOutcome runStacks(const StepServices &s, const Action &a, const EventFacts &f, int pidfd) {
    StepOutcome o{End::Done, ActionResult{a.text, "", false, 0}};
    if (s.startCapture(f, pidfd, &o.result.outcome)) o.end = End::Waits;
    return o;
}

constexpr const char *kSkippedForStandIn = "skipped: not run for a stand-in event";

using K = Action::Kind;

// One row per kind of action, in the order of Action::Kind.
constexpr ActionKindInfo kKinds[] = {
    {K::Report, "report", "report", false, false, false, nullptr, runReport,
     "a miss would be logged and recorded", "a log line (the default)"},
    {K::Signal, "signal", "signal:NAME", true, false, false, parseSignal, runSignal,
     kSkippedForStandIn,
     "send signal NAME (TERM, KILL, USR1, ...) to the client's process; for abort-all, to "
     "every registered process; only where the client's own kill(2) would be allowed at that "
     "moment (root: everywhere)"},
    {K::NodeDown, "nodedown", "nodedown", false, true, false, nullptr, runNodeDown,
     kSkippedForStandIn, "create /tmp/.watchdog/nodedown"},
    {K::Exec, "exec", "exec:PATH", true, true, true, parseExec, runExec, nullptr,
     "run PATH (no shell); the facts are in the environment: WDD_EVENT, WDD_PID, WDD_TID, "
     "WDD_DESC, WDD_LEVEL, WDD_MARGIN, WDD_LATE_MS, WDD_SEQ, and the snapshot's "
     "WDD_PROC_STATE, WDD_PROC_THREADS, WDD_THREADS_RUNNING, WDD_THREADS_SLEEPING, "
     "WDD_THREADS_DISK, WDD_THREADS_STOPPED, WDD_WCHAN, WDD_CPU_MS, WDD_CPU_WINDOW_MS"},
    {K::Reset, "reset", "reset", false, true, false, nullptr, runReset, kSkippedForStandIn,
     "record why in --record-dir and stop feeding the watchdog device, which resets the node "
     "(needs --watchdog-device)"},
    // Only the client's own process, which it stops for a moment.
    {K::Stacks, "stacks", "stacks", false, false, true, nullptr, runStacks, kSkippedForStandIn,
     "capture every thread's stack of the client's process (gdb, at most 10 s and 64 KiB), "
     "kept with the event"},
};
// actionKind uses the enum value as an index into kKinds, so a row out of place would silently
// give one kind the behaviour of another. This checks each position and the row count at compile
// time.
constexpr bool rowsInKindOrder() {
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i)
        if (static_cast<size_t>(kKinds[i].kind) != i) return false;
    return sizeof kKinds / sizeof kKinds[0] == kActionKinds;
}
static_assert(rowsInKindOrder(), "a row per kind of action, in the order of Action::Kind");

}  // namespace

// A value outside the table gets the first row, report, so the index stays in range.
const ActionKindInfo &actionKind(Action::Kind kind) noexcept {
    const size_t i = static_cast<size_t>(kind);
    return i < kActionKinds ? kKinds[i] : kKinds[0];
}

const ActionKindInfo *actionKinds(size_t *count) noexcept {
    *count = kActionKinds;
    return kKinds;
}

const char *actionKindName(Action::Kind kind) noexcept {
    return actionKind(kind).name;
}

// Collects the usage texts while it tries the rows, so when no row matches, the error lists every
// kind.
bool parseAction(const std::string &text, Action *action, std::string *error) {
    std::string usage;
    for (const ActionKindInfo &k : kKinds) {
        usage += std::string(usage.empty() ? "" : ", ") + k.usage;
        const std::string name = k.name;
        // A kind with an argument needs its colon: "signal:TERM" matches the signal row, plain
        // "signal" matches none. A kind without one must match exactly.
        const bool matches = k.takesArgument ? text.rfind(name + ":", 0) == 0 : text == name;
        if (!matches) continue;
        Action a;
        a.kind = k.kind;
        a.text = text;
        // Skips the name and the colon, so "exec:/bin/x" hands over "/bin/x". Only rows that take
        // an argument may have a parser: for a bare name this position lies past the end and
        // substr would throw.
        if (k.parse && !k.parse(text.substr(name.size() + 1), &a, error)) return false;
        *action = a;
        return true;
    }
    *error = "unknown action '" + text + "' (" + usage + ", or a list A,B)";
    return false;
}

// The last index is 0 for success and 1 for failure. The kind is not range-checked here as it is
// in actionKind, so it must be a real one.
void countAction(Counters &counters, Action::Kind kind, bool ok) {
    ++counters.actionsRun;
    if (!ok) ++counters.actionFailures;
    ++counters.actionsByKind[static_cast<size_t>(kind)][ok ? 0 : 1];
}

bool isHostWide(const Action &action) noexcept {
    return actionKind(action.kind).hostWide;
}

// An empty list also counts as only reports.
bool ActionList::onlyReports() const noexcept {
    for (const Action &a : steps)
        if (a.kind != Action::Kind::Report) return false;
    return true;
}

// Builds the list in a local, so *list stays unchanged on error. The split comes before any
// parsing, so an exec: path cannot contain a comma.
bool parseActionList(const std::string &text, ActionList *list, std::string *error) {
    constexpr size_t kMaxSteps = 8;
    ActionList parsed;
    parsed.steps.clear();
    parsed.text = text;
    size_t start = 0;
    for (;;) {
        // For "report,reset" the first comma is at 6, so the part is "report" and the next search
        // starts at 7. A trailing comma leaves one more, empty part, which is refused like an
        // empty text.
        const size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        Action a;
        if (part.empty()) {
            *error = "an empty action in the list '" + text + "'";
            return false;
        }
        if (!parseAction(part, &a, error)) return false;
        // Tested before the push, so the eighth step is accepted and the ninth refused.
        if (parsed.steps.size() == kMaxSteps) {
            *error = "at most 8 actions in a list";
            return false;
        }
        parsed.steps.push_back(a);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *list = parsed;
    return true;
}

std::string waitStatusText(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

uint64_t ProgramRunner::clientOf(const EventFacts &facts) noexcept {
    return clientKey(facts.pid, facts.tid);
}

ProgramRunner::Outcome ProgramRunner::run(const std::string &path, const EventFacts &facts,
                                          int64_t timeoutUs, int64_t nowUs) {
    // Merging comes first, so a repeated miss takes neither a slot nor a queue place. Other events
    // are never merged.
    if (facts.event == "miss" && mergeIntoWaiting(path, facts)) {
        ++counters_.programsMerged;
        return Outcome::Merged;
    }
    Job job{path, facts, timeoutUs};
    // A free slot is not enough: the user must be below its share and have nothing waiting.
    // Without the last test a new job would overtake the user's older ones.
    if (running_.size() < kMaxRunning && runningOf(facts.charged) < kMaxRunningPerUser &&
        waiting_.count(facts.charged) == 0)
        return start(job, nowUs) ? Outcome::Started : Outcome::Failed;
    // makeRoomFor is tried only when the queue is full. If it succeeds, one job has left and the
    // one added below brings queued_ back to the limit.
    if (queued_ >= kMaxQueued && !makeRoomFor(facts.charged)) {
        ++counters_.programsDropped;
        const auto own = waiting_.find(facts.charged);
        uint64_t suppressed = 0;
        // The drop is already counted, so holding back the log line does not change the counter.
        // allow gets the time in milliseconds.
        if (log_.allow(nowUs / 1000, &suppressed))
            logLine("action: %s for %s of pid %d not run: the queue is full (%zu of uid %u wait)%s",
                    path.c_str(), facts.event.c_str(), facts.pid,
                    own == waiting_.end() ? size_t{0} : own->second.size(), facts.charged,
                    suppressedText(suppressed).c_str());
        return Outcome::Dropped;
    }
    std::deque<Job> &mine = waiting_[facts.charged];
    // A user joins turns_ only with its first waiting job, so it is listed once however many jobs
    // it has.
    if (mine.empty()) turns_.push_back(facts.charged);
    if (facts.event == "miss") waitingMisses_.insert(clientOf(facts));
    mine.push_back(std::move(job));
    ++queued_;
    return Outcome::Queued;
}

// The look into waitingMisses_ rules out most work cheaply, but it knows only the client; the scan
// also compares the path. The waiting job keeps its earlier facts, and those of the new miss are
// not passed to the program.
bool ProgramRunner::mergeIntoWaiting(const std::string &path, const EventFacts &facts) {
    if (waitingMisses_.count(clientOf(facts)) == 0) return false;
    auto it = waiting_.find(facts.charged);
    if (it == waiting_.end()) return false;
    for (const Job &job : it->second)
        if (job.facts.event == "miss" && clientOf(job.facts) == clientOf(facts) && job.path == path)
            return true;
    return false;
}

bool ProgramRunner::makeRoomFor(uint32_t uid) {
    // The user with the most waiting gives up its newest, unless that user
    // is the newcomer's own (or holds no more than it).
    const auto mine = waiting_.find(uid);
    const size_t own = mine == waiting_.end() ? 0 : mine->second.size();
    auto most = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
        if (most == waiting_.end() || it->second.size() > most->second.size()) most = it;
    // The margin of one keeps users from taking places back and forth. If the fullest user has 5
    // waiting and the newcomer 3, it gives one up and both end with 4; if the newcomer has 4,
    // nothing moves.
    if (most == waiting_.end() || most->first == uid || most->second.size() <= own + 1)
        return false;
    // Has to come before pop_back, which destroys the job that forget reads.
    forget(most->second.back());
    most->second.pop_back();
    --queued_;
    ++counters_.programsDropped;
    if (most->second.empty()) {
        turns_.erase(std::find(turns_.begin(), turns_.end(), most->first));
        waiting_.erase(most);
    }
    return true;
}

// Call this for each job that leaves the queue, or later misses of its client would be checked
// against a stale entry. Erasing through the iterator removes a single entry, where erasing by key
// would remove all equal ones.
void ProgramRunner::forget(const Job &job) {
    if (job.facts.event != "miss") return;
    auto it = waitingMisses_.find(clientOf(job.facts));
    if (it != waitingMisses_.end()) waitingMisses_.erase(it);
}

size_t ProgramRunner::runningOf(uint32_t uid) const noexcept {
    size_t n = 0;
    for (const auto &entry : running_)
        n += entry.second.uid == uid;
    return n;
}

// Passes the facts on through the environment only, and records the child in running_ once it has
// started. A failed start is logged and takes no slot.
bool ProgramRunner::start(const Job &job, int64_t nowUs) {
    const EventFacts &f = job.facts;
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "WDD_EVENT=" + f.event,
        "WDD_PID=" + std::to_string(f.pid),
        "WDD_TID=" + std::to_string(static_cast<int32_t>(f.tid)),
        "WDD_DESC=" + f.desc,
        "WDD_LEVEL=" + std::to_string(f.level),
        "WDD_MARGIN=" + std::to_string(f.marginMs),
        "WDD_LATE_MS=" + std::to_string(f.lateMs),
        "WDD_SEQ=" + std::to_string(isTestSeq(f.seq) ? 0 : f.seq),
    };
    const Snapshot &s = f.snapshot;
    // Without a snapshot these variables are absent rather than zero, so a program can tell
    // unknown from none. The two CPU values are also left out when cpuMs is negative.
    if (s.taken) {
        env.push_back("WDD_PROC_STATE=" + std::string(1, s.state));
        env.push_back("WDD_PROC_THREADS=" + std::to_string(s.threads));
        env.push_back("WDD_THREADS_RUNNING=" + std::to_string(s.running));
        env.push_back("WDD_THREADS_SLEEPING=" + std::to_string(s.sleeping));
        env.push_back("WDD_THREADS_DISK=" + std::to_string(s.disk));
        env.push_back("WDD_THREADS_STOPPED=" + std::to_string(s.stopped));
        env.push_back("WDD_WCHAN=" + s.wchan);
        if (s.cpuMs >= 0) {
            env.push_back("WDD_CPU_MS=" + std::to_string(s.cpuMs));
            env.push_back("WDD_CPU_WINDOW_MS=" + std::to_string(s.cpuWindowMs));
        }
    }
    // The pointers refer to the strings in env, so nothing may be added to env after this loop.
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = job.path;
    char *argv[] = {argv0.data(), nullptr};

    // Its output goes where the daemon's goes.
    pid_t child = 0;
    const int rc = spawnProgram(job.path.c_str(), argv, envp.data(), -1, &child);
    if (rc != 0) {
        logLine("action: cannot run %s for %s of pid %d: %s", job.path.c_str(), f.event.c_str(),
                f.pid, errnoText(rc).c_str());
        return false;
    }
    // The pid is the key reap looks up, so the entry must exist before the next reap; otherwise
    // the child would be taken for one not started here. With nowUs 5,000,000 and a timeout of
    // 30,000,000 the deadline is 35,000,000.
    running_[child] = Running{f.charged, nowUs + job.timeoutUs, false, f.seq, job.path, nowUs};
    return true;
}

void ProgramRunner::startWaiting(int64_t nowUs) {
    // Each user's turn starts one; a user at its share of the running
    // programs waits for one of its own to end.
    size_t passed = 0;
    // passed counts the users skipped in a row; once it reaches the length of turns_, a full round
    // found nobody below its share and the loop ends. Without it, users all at their share would
    // rotate forever.
    while (running_.size() < kMaxRunning && !turns_.empty() && passed < turns_.size()) {
        const uint32_t uid = turns_.front();
        turns_.pop_front();
        // A user in turns_ has at least one waiting job, which is what makes the front() below
        // valid.
        std::deque<Job> &mine = waiting_[uid];
        if (runningOf(uid) >= kMaxRunningPerUser) {
            turns_.push_back(uid);
            ++passed;
            continue;
        }
        passed = 0;
        Job job = std::move(mine.front());
        mine.pop_front();
        --queued_;
        forget(job);
        // Erasing the entry ends the life of mine, so it is not used after this. A user with jobs
        // left goes to the back, behind the others.
        if (mine.empty())
            waiting_.erase(uid);
        else
            turns_.push_back(uid);
        // The result is not needed: start logs a failure, the slot stays free and the loop offers
        // it to the next job.
        start(job, nowUs);
    }
}

int ProgramRunner::reap(int64_t nowUs, std::vector<Finished> *finished,
                        std::vector<std::pair<pid_t, int>> *others) {
    int failures = 0;
    for (;;) {
        int status = 0;
        // waitpid(-1) takes any child of the process, and a status can be collected only once.
        // Children not found in running_ are therefore handed on through others, if given.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        auto it = running_.find(pid);
        if (it == running_.end()) {
            if (others) others->push_back({pid, status});
            continue;
        }
        // Copies what it needs before the entry is erased. The run time goes from microseconds to
        // milliseconds: 2,500,000 becomes 2500.
        if (finished)
            finished->push_back(Finished{it->second.seq, it->second.path, status,
                                         (nowUs - it->second.startedUs) / 1000});
        running_.erase(it);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        ++failures;
        if (WIFEXITED(status))
            logLine("action: program (pid %d) exited with status %d", pid, WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            logLine("action: program (pid %d) killed by signal %d", pid, WTERMSIG(status));
    }
    // Runs after all ended children are removed, so the free slots and each user's share are up to
    // date.
    startWaiting(nowUs);
    return failures;
}

// Gives kNoDeadline when nothing runs, or when each program left has already been sent SIGKILL.
int64_t ProgramRunner::nextDeadlineUs() const noexcept {
    int64_t next = kNoDeadline;
    for (const auto &entry : running_)
        next = std::min(next, entry.second.deadlineUs);
    return next;
}

// Works in two stages, SIGTERM at the time limit and SIGKILL when the grace period is over. The
// entry stays in running_ through both, so the slot is freed only when reap collects the child.
void ProgramRunner::endOverdue(int64_t nowUs) {
    for (auto &entry : running_) {
        Running &r = entry.second;
        if (r.deadlineUs > nowUs) continue;
        // The program leads a session of its own: its process group takes
        // whatever it started along.
        if (!r.terminated) {
            r.terminated = true;
            r.deadlineUs = nowUs + kKillGraceUs;
            ++counters_.programsTimedOut;
            // An entry in running_ has not been reaped yet, so its pid cannot have passed to
            // another process.
            kill(-entry.first, SIGTERM);
            logLine(
                "action: program (pid %d) still runs at its time limit: SIGTERM, SIGKILL in %lld s",
                entry.first, static_cast<long long>(kKillGraceUs / 1'000'000));
        } else {
            // Without this the entry would stay overdue: each call would send SIGKILL again, and
            // nextDeadlineUs would keep returning a time already past.
            r.deadlineUs = kNoDeadline;
            kill(-entry.first, SIGKILL);
            logLine("action: program (pid %d) outlived SIGTERM: SIGKILL", entry.first);
        }
    }
}

}  // namespace riz::wdd
