// A watched process for the daemon's tests: a child that registers one
// thread with the real library and then behaves as asked (pings, sleeps,
// spins, or blocks inside a function with a name to find in its stacks).
#ifndef RIZ_TESTS_DAEMON_WATCHED_CHILD_H
#define RIZ_TESTS_DAEMON_WATCHED_CHILD_H

#include <sys/types.h>

#include <cstdint>

namespace riz::test {

enum class Behaviour {
    Pings,                  // every 20 ms
    Sleeps,                 // never pings again, blocked in pause()
    Spins,                  // never pings again, busy on the CPU
    BlocksInNamedFunction,  // a second thread registers and blocks in
                            // watchedChildBlocksHere() (the main thread waits)
};

struct WatchedChild {
    pid_t pid = -1;
    uint32_t tid = 0;  // as registered: the low bits of the thread's pthread_t
    // Its threads once registered, as the kernel counts them: the test's
    // one or two, and any a sanitizer's runtime runs in the forked child.
    int32_t threads = 0;
    bool ok = false;  // registered
};

// Forks the child and waits until its registration is answered. A `uid`
// other than 0 is the user it runs as (which needs root).
WatchedChild startWatchedChild(const char *desc, int marginMs, int level, Behaviour behaviour,
                               uid_t uid = 0);

// Waits up to `timeoutMs` for the child to end: its signal, 0 when it
// exited, -1 while it still runs.
int waitForChild(pid_t pid, int timeoutMs);

// Kills and reaps the child.
void endChild(pid_t pid);

}  // namespace riz::test

#endif  // RIZ_TESTS_DAEMON_WATCHED_CHILD_H
