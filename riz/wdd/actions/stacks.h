// The stacks action: every thread's stack of a process, captured by gdb in
// a child process of its own (never in the loop), bounded in time (10 s,
// through timeout(1)) and size (64 KiB, through the file-size limit), and
// kept in <state-dir>/stacks/<event seq>.txt. The thread that was watched is
// marked: gdb shows each thread's pthread_t next to its kernel id, and the
// low 32 bits of that pthread_t are the registered tid.
#ifndef RIZ_WDD_STACKS_H
#define RIZ_WDD_STACKS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "riz/common/unique_fd.h"
#include "riz/wdd/actions/actions.h"
#include "riz/wdd/persist/events.h"

namespace riz::wdd {

class StackCapture {
public:
    static constexpr int kTimeLimitS = 10;
    static constexpr size_t kSizeLimit = 64 * 1024;
    static constexpr size_t kMaxRunning = 4;
    static constexpr size_t kMaxKept = 64;  // capture files kept; the oldest go first

    // Prepares <stateDir>/stacks. False, with *error, when it cannot.
    bool open(int stateDirFd, std::string *error);

    // Starts capturing the stacks of `pid` for event `seq`, the thread whose
    // pthread_t ends in `tid` being the watched one. False, with *why, when
    // it cannot be started (too many running, one of the same process
    // running, no debugger, spawn failed).
    bool start(pid_t pid, uint32_t tid, uint64_t seq, std::string *why);

    // Called with a reaped child: true when it was a capture, with the
    // event's number and what came of it in *seq and *result.
    bool finished(pid_t child, int status, uint64_t *seq, ActionResult *result);

    // The stored capture of event `seq`, or "".
    std::string read(uint64_t seq) const;

    // The path of the debugger used; a test may point it elsewhere.
    static constexpr char kDebugger[] = "/usr/bin/gdb";
    static constexpr char kTimeout[] = "/usr/bin/timeout";

private:
    struct Running {
        pid_t pid;  // the process whose stacks are captured
        uint32_t tid;
        uint64_t seq;
        int64_t startedUs;
    };
    void prune();
    UniqueFd dirFd_;
    std::map<pid_t, Running> running_;  // by the capturing child's pid
};

// Marks the watched thread in gdb's output: the heading of the thread whose
// pthread_t ends in `tid` gets "  <== watched (tid N)". Returns the text and
// how many threads it shows in *threads.
std::string markWatchedThread(const std::string &text, uint32_t tid, int *threads);

}  // namespace riz::wdd

#endif  // RIZ_WDD_STACKS_H
