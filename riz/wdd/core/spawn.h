// How wdd starts a program (an exec: action, the debugger of the stacks
// action): in a session of its own, so that it can be ended as a group and
// no terminal signal of the daemon's reaches it; with default signal
// handling and nothing blocked, whatever the daemon blocks for its
// signalfd; standard input on /dev/null; with the ordinary CPU and I/O
// priority and OOM score, not the daemon's raised ones.
#ifndef RIZ_WDD_SPAWN_H
#define RIZ_WDD_SPAWN_H

#include <sys/types.h>

namespace riz::wdd {

// Starts `path` with `argv` and `envp` (both null-terminated). Standard
// output and error go to `outputFd`, or, when it is -1, where the daemon's
// go. Returns 0 with the child's pid in *child, or the error number.
int spawnProgram(const char *path, char *const argv[], char *const envp[], int outputFd,
                 pid_t *child);

}  // namespace riz::wdd

#endif  // RIZ_WDD_SPAWN_H
