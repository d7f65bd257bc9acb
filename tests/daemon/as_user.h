// Processes of other users for the tests of what the daemon does on their
// behalf: a target whose uids and gids change after it was registered, and
// a registration sent by a process of another uid. Both need real root.
#ifndef RIZ_TESTS_DAEMON_AS_USER_H
#define RIZ_TESTS_DAEMON_AS_USER_H

#include <sys/types.h>

#include <cstdint>

namespace riz::test {

struct Ids {
    uid_t real, effective, saved;
};

// A process of the test (root) that takes `gids` and `before` as its ids,
// is registered by someone else, then takes `after` and sleeps until a
// signal ends it. It is dumpable after each change when `dumpable` says so
// (the kernel makes a process that changes its uids undumpable).
class Target {
public:
    Target(Ids before, Ids after, Ids gids = {0, 0, 0}, bool dumpable = true);
    ~Target();
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // Lets it take its `after` uids; true once it has.
    bool change();
    // The signal that ended it within `timeoutMs`, 0 for an exit, -1 while
    // it still runs.
    int endedBy(int timeoutMs);

private:
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Registers thread `tid` of process `pid` from a process of `uid` (and gid
// `uid`), as any local user may for a process it owns; true when the
// daemon said 0.
bool registerAs(uid_t uid, pid_t pid, uint32_t tid, int marginMs, int level);

}  // namespace riz::test

#endif  // RIZ_TESTS_DAEMON_AS_USER_H
