// The stacks action: every thread's stack of a process, captured by gdb in
// a child process of its own (never in the loop), bounded in time (10 s,
// through timeout(1), and ended by the daemon a little later if even that
// does not end it) and size (64 KiB, through the file-size limit), and
// kept in <state-dir>/stacks/<event seq>.txt. The thread that was watched is
// marked: gdb shows each thread's pthread_t next to its kernel id, and the
// low 32 bits of that pthread_t are the registered tid.
#ifndef RIZ_WDD_STACKS_H
#define RIZ_WDD_STACKS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "riz/common/unique_fd.h"
#include "riz/wdd/actions/actions.h"
#include "riz/wdd/core/share.h"
#include "riz/wdd/persist/events.h"

namespace riz::wdd {

class StackCapture {
public:
    static constexpr int kTimeLimitS = 10;
    // timeout(1) sends SIGKILL this long after its SIGTERM.
    static constexpr int kKillAfterS = 2;
    // A capture still not reaped this long after it started is ended by the
    // daemon itself (SIGKILL to its process group) and its slot given back:
    // a debugger stuck on a process in the D state ignores timeout(1).
    static constexpr int64_t kHardLimitUs = (kTimeLimitS + kKillAfterS + 1) * int64_t{1'000'000};
    static constexpr size_t kSizeLimit = 64 * 1024;
    static constexpr size_t kMaxRunning = 4;
    // One user's share of the slots (riz/wdd/core/share.h).
    static constexpr size_t kMaxRunningPerUser = shareOf(kMaxRunning);
    static constexpr size_t kMaxKept = 64;  // capture files kept; the oldest go first

    // Prepares <stateDir>/stacks. False, with *error, when it cannot.
    bool open(int stateDirFd, std::string *error);

    // Starts capturing the stacks of `pid` for event `seq`, the thread whose
    // pthread_t ends in `tid` being the watched one, charged to user
    // `charged`. False, with *why, when it cannot be started (too many
    // running, that user's share running, one of the same process running,
    // no debugger, spawn failed). The caller has asked the gate first.
    bool start(pid_t pid, uint32_t tid, uint64_t seq, uint32_t charged, int64_t nowUs,
               std::string *why);

    // Called with a reaped child: true when it was a capture, with the
    // event's number and what came of it in *seq and *result. A capture
    // ended at its hard limit is reaped here too, without a result (false).
    bool finished(pid_t child, int status, uint64_t *seq, ActionResult *result);

    // Ends the captures past kHardLimitUs: each one's event and result go
    // into *ended. Call once nextDeadlineUs() has come.
    void endOverdue(int64_t nowUs, std::vector<std::pair<uint64_t, ActionResult>> *ended);
    int64_t nextDeadlineUs() const noexcept;

    size_t running() const noexcept { return running_.size(); }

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
        uint32_t charged;
    };
    size_t runningOf(uint32_t charged) const noexcept;
    void prune();
    UniqueFd dirFd_;
    std::map<pid_t, Running> running_;  // by the capturing child's pid
    std::set<pid_t> abandoned_;         // ended at the hard limit, not yet reaped
};

// Marks the watched thread in gdb's output: the heading of the thread whose
// pthread_t ends in `tid` gets "  <== watched (tid N)". Returns the text and
// how many threads it shows in *threads.
std::string markWatchedThread(const std::string &text, uint32_t tid, int *threads);

}  // namespace riz::wdd

#endif  // RIZ_WDD_STACKS_H
