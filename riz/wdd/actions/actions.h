// What the daemon does when a client misses its margin or asks to abort
// all: the actions set on the command line, and the running of programs.
//
// Actions:
//   report        a log line only (the default)
//   signal:NAME   a signal (TERM, SIGKILL, USR1, 9, ...) to the process(es)
//   nodedown      create the node-down marker
//   exec:PATH     run PATH (absolute) without a shell; the event's facts go
//                 only into the environment (WDD_EVENT, WDD_PID, WDD_TID,
//                 WDD_DESC, WDD_LEVEL, WDD_MARGIN, WDD_LATE_MS, WDD_SEQ and
//                 the snapshot's WDD_PROC_STATE, WDD_PROC_THREADS,
//                 WDD_THREADS_RUNNING, WDD_THREADS_SLEEPING,
//                 WDD_THREADS_DISK, WDD_THREADS_STOPPED, WDD_WCHAN,
//                 WDD_CPU_MS, WDD_CPU_WINDOW_MS), never into an argument
//                 vector or a command line.
//   reset         record why, then stop feeding the watchdog device, which
//                 resets the node within its timeout
//   stacks        capture every thread's stack of the process (riz/wdd/actions/stacks.h)
// A list "A,B,..." runs its actions in order, each after the one before has
// finished (a program's exit, a capture's end), so that "stacks,signal:KILL"
// captures the stacks before the kill.
#ifndef RIZ_WDD_ACTIONS_H
#define RIZ_WDD_ACTIONS_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/share.h"
#include "riz/wdd/core/snapshot.h"
#include "riz/wdd/persist/events.h"

namespace riz::wdd {

struct Action {
    enum class Kind { Report, Signal, NodeDown, Exec, Reset, Stacks };
    Kind kind = Kind::Report;
    int signal = 0;
    std::string path;             // for Exec
    std::string text = "report";  // as given, for logs
};

inline constexpr size_t kActionKinds = 6;

struct EventFacts;
struct StepServices;
struct StepOutcome;

// What a kind of action is, once: its name, how it is written, whether it
// reaches beyond the client's own processes, how its argument is read and
// how its step runs. A new kind is a Kind and a row of the table
// (actions.cpp) with its run.
struct ActionKindInfo {
    Action::Kind kind;
    const char *name;    // "signal": also its label in the metrics
    const char *usage;   // "signal:NAME"
    bool takesArgument;  // written "<name>:<argument>"
    // Reaches beyond the client's own processes (isHostWide()).
    bool hostWide;
    // Ends later than it starts (a program, a capture): its run may say it
    // waits, and a list goes on with its next step once it has ended.
    bool waits;
    // Reads the argument into the action; false with *error.
    bool (*parse)(const std::string &argument, Action *action, std::string *error);
    // Does the step for the event of `facts` (its process behind `pidfd`,
    // or -1) through `services`, once the gate allowed it.
    StepOutcome (*run)(const StepServices &services, const Action &action, const EventFacts &facts,
                       int pidfd);
    // For a stand-in event (`wddctl test-action`), which has no client and
    // must not touch the host: the result told instead of running, or
    // nullptr for a step that runs for it too (a program).
    const char *forStandIn;
    const char *help;  // what it does, for `wdd --help`
};
const ActionKindInfo &actionKind(Action::Kind kind) noexcept;

// The rows, in the order of Action::Kind.
const ActionKindInfo *actionKinds(size_t *count) noexcept;

// "report", "signal", "nodedown", "exec", "reset", "stacks": the action's kind.
const char *actionKindName(Action::Kind kind) noexcept;

// Parses an action; false with *error for anything it does not know.
bool parseAction(const std::string &text, Action *action, std::string *error);

// Actions run in order, one after the other.
struct ActionList {
    std::vector<Action> steps{Action{}};
    std::string text = "report";  // as given, for logs
    bool onlyReports() const noexcept;
};

// Parses "A" or "A,B,...": each as parseAction() does, at most 8.
bool parseActionList(const std::string &text, ActionList *list, std::string *error);

// True for an action whose effect reaches beyond the client's own
// processes (nodedown, exec:, reset: the rows marked so): only root and the
// users of --host-actions-allow may fire it. A signal is not: it reaches
// only what the client could signal itself, and neither are stacks, which
// look only at the client's own process.
bool isHostWide(const Action &action) noexcept;

// Counts an action of `kind` that ran, and whether it failed.
void countAction(Counters &counters, Action::Kind kind, bool ok);

// The facts of an event, handed to an exec: action.
// The number of a stand-in event of `wddctl test-action`: outside the
// history's numbers, so that its results go to the operator who asked.
inline constexpr uint64_t kTestSeqBit = uint64_t{1} << 63;
inline constexpr bool isTestSeq(uint64_t seq) {
    return (seq & kTestSeqBit) != 0;
}

struct EventFacts {
    std::string event;  // "miss" or "abort-all"
    uint32_t uid = 0;   // the client's (registrant's or requester's) uid
    uint32_t gid = 0;   // and gid, as the kernel told them
    // The uid its per-user shares are charged to (riz/wdd/actions/gate.h).
    uint32_t charged = 0;
    int32_t pid = 0;
    uint32_t tid = 0;
    std::string desc;  // already made printable
    int level = 0;
    int marginMs = 0;
    int64_t lateMs = 0;
    uint64_t seq = 0;  // the event's number in the history
    Snapshot snapshot;
};

// A program of an exec: action that ended.
struct Finished {
    uint64_t seq = 0;  // of the event it ran for
    std::string path;
    int status = 0;  // as waitpid() reports it
    int64_t ms = 0;  // how long it ran
};

// "exit 0", "exit 3", "killed by signal 9": what a wait status says.
std::string waitStatusText(int status);

// Runs exec: actions as child processes, so that no user's events can keep
// another's from running:
//   - at most kMaxRunning at a time, and at most kMaxRunningPerUser of one
//     user's events, so that one user's slow programs always leave slots
//     to the others;
//   - the rest wait in a bounded queue in which the users take turns
//     (round robin by uid); when it is full, the user with the most waiting
//     loses its newest for a newcomer;
//   - a miss of a client whose earlier miss still waits is merged into it;
//   - a program still running at its time limit gets SIGTERM, and SIGKILL
//     kKillGraceUs later (both to its process group).
// Merges, drops and time-outs are counted in Counters.
class ProgramRunner {
public:
    static constexpr size_t kMaxRunning = 16;
    static constexpr size_t kMaxRunningPerUser = shareOf(kMaxRunning);
    static constexpr size_t kMaxQueued = 1024;
    static constexpr int64_t kKillGraceUs = 5'000'000;

    explicit ProgramRunner(Counters &counters) : counters_(counters) {}

    enum class Outcome {
        Started,
        Queued,
        Merged,   // into the same client's waiting miss
        Dropped,  // the queue is full of this user's events
        Failed,   // it could not be started (logged)
    };
    // Starts or queues `path` for `facts`, to be ended `timeoutUs` after it
    // starts. `nowUs` is the monotonic clock.
    Outcome run(const std::string &path, const EventFacts &facts, int64_t timeoutUs, int64_t nowUs);

    // Reaps finished children (call on SIGCHLD) and starts waiting ones.
    // Returns how many children failed (non-zero exit or killed). Programs
    // of this runner that ended go into *finished; children that are not
    // its own, with their status, into *others.
    int reap(int64_t nowUs, std::vector<Finished> *finished = nullptr,
             std::vector<std::pair<pid_t, int>> *others = nullptr);

    // Signals the programs whose time is up; call once nextDeadlineUs() has
    // come.
    void endOverdue(int64_t nowUs);
    // When endOverdue() has something to do next; kNoDeadline for never.
    int64_t nextDeadlineUs() const noexcept;
    static constexpr int64_t kNoDeadline = INT64_MAX;

    size_t running() const noexcept { return running_.size(); }
    size_t queued() const noexcept { return queued_; }

private:
    struct Job {
        std::string path;
        EventFacts facts;
        int64_t timeoutUs = 0;
    };
    struct Running {
        uint32_t uid = 0;
        int64_t deadlineUs = 0;
        bool terminated = false;  // SIGTERM sent; SIGKILL at the deadline
        uint64_t seq = 0;         // the event it runs for
        std::string path;
        int64_t startedUs = 0;
    };
    static uint64_t clientOf(const EventFacts &facts) noexcept;
    bool start(const Job &job, int64_t nowUs);
    void startWaiting(int64_t nowUs);
    size_t runningOf(uint32_t uid) const noexcept;
    bool mergeIntoWaiting(const std::string &path, const EventFacts &facts);
    bool makeRoomFor(uint32_t uid);
    void forget(const Job &job);

    Counters &counters_;
    std::map<pid_t, Running> running_;
    std::map<uint32_t, std::deque<Job>> waiting_;  // by uid, oldest first
    std::deque<uint32_t> turns_;                   // the uids with waiting jobs, next first
    std::multiset<uint64_t> waitingMisses_;        // the clients whose miss waits
    size_t queued_ = 0;
    RateLimit log_{20, 10000};
};

// What the steps reach to do their work, set by the action sink, which
// holds the gate, the program runner and the captures. Each is called only
// once the gate allowed the step's principal its kind.
struct StepServices {
    // The signal of `action`, if the client could send it itself now.
    std::function<ActionResult(const Action &action, const EventFacts &facts, int pidfd)> signal;
    // The host-wide steps: whether they were done, and what came of them.
    std::function<bool(const EventFacts &facts, std::string *outcome)> nodeDown;
    std::function<bool(const EventFacts &facts, std::string *outcome)> reset;
    // Starts or queues the program at `path` under the action time limit.
    std::function<ProgramRunner::Outcome(const std::string &path, const EventFacts &facts)>
        runProgram;
    // Starts the capture of the process behind `pidfd` if its principal may
    // trace it now; false, with *why, when it did not start.
    std::function<bool(const EventFacts &facts, int pidfd, std::string *why)> startCapture;
};

// What came of a step's start.
struct StepOutcome {
    enum class End {
        Done,    // its result is recorded now
        Waits,   // it goes on, and its result comes when it ends
        Silent,  // nothing to record (a report: the miss itself says it)
    };
    End end = End::Done;
    ActionResult result{};
    bool counted = true;  // one more action run, in the figures
};

// The signal of a name such as "TERM", "SIGTERM" or "15"; 0 if unknown.
int signalByName(const std::string &name);

}  // namespace riz::wdd

#endif  // RIZ_WDD_ACTIONS_H
