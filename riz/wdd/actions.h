// What the daemon does when a client misses its margin or asks to abort
// all: the actions set on the command line, and the running of programs.
//
// Actions:
//   report        a log line only (the default)
//   signal:NAME   a signal (TERM, SIGKILL, USR1, 9, ...) to the process(es)
//   nodedown      create the node-down marker
//   exec:PATH     run PATH (absolute) without a shell; the event's facts go
//                 only into the environment (WDD_EVENT, WDD_PID, WDD_TID,
//                 WDD_DESC, WDD_LEVEL, WDD_MARGIN, WDD_LATE_MS), never into
//                 an argument vector or a command line.
//   reset         record why, then stop feeding the watchdog device, which
//                 resets the node within its timeout
#ifndef RIZ_WDD_ACTIONS_H
#define RIZ_WDD_ACTIONS_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace riz::wdd {

struct Action {
    enum class Kind { Report, Signal, NodeDown, Exec, Reset };
    Kind kind = Kind::Report;
    int signal = 0;
    std::string path;             // for Exec
    std::string text = "report";  // as given, for logs
};

// Parses an action; false with *error for anything it does not know.
bool parseAction(const std::string &text, Action *action, std::string *error);

// True for an action whose effect reaches beyond the client's own
// processes (nodedown, exec:, reset, and every later one of that kind): only
// root and the users of --host-actions-allow may fire it. A signal is not:
// it reaches only what the client could signal itself.
bool isHostWide(const Action &action) noexcept;

// The facts of an event, handed to an exec: action.
struct EventFacts {
    std::string event;  // "miss" or "abort-all"
    uint32_t uid = 0;   // the client's (registrant's or requester's) uid
    int32_t pid = 0;
    uint32_t tid = 0;
    std::string desc;  // already made printable
    int level = 0;
    int marginMs = 0;
    int64_t lateMs = 0;
};

// Runs exec: actions as child processes, at most kMaxRunning at a time; the
// rest wait in a bounded queue (a flood of misses never forks a flood of
// processes, and never grows memory without bound).
class ProgramRunner {
public:
    static constexpr size_t kMaxRunning = 16;
    static constexpr size_t kMaxQueued = 1024;

    // Starts (or queues) `path` for `facts`. False when the queue is full.
    bool run(const std::string &path, const EventFacts &facts);

    // Reaps finished children (call on SIGCHLD) and starts queued ones.
    // Returns how many children failed (non-zero exit or killed).
    int reap();

    size_t running() const noexcept { return running_; }
    size_t queued() const noexcept { return queue_.size(); }

private:
    struct Job {
        std::string path;
        EventFacts facts;
    };
    bool start(const Job &job);
    void startQueued();
    std::deque<Job> queue_;
    size_t running_ = 0;
};

// The signal of a name such as "TERM", "SIGTERM" or "15"; 0 if unknown.
int signalByName(const std::string &name);

}  // namespace riz::wdd

#endif  // RIZ_WDD_ACTIONS_H
