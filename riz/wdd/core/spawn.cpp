#include "riz/wdd/core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "riz/common/unique_fd.h"

namespace riz::wdd {

namespace {

// The daemon runs ahead of what it watches (a negative nice value, the
// first best-effort I/O class, an OOM score that spares it); a program it
// starts must not: a runaway action would starve the host and escape the
// OOM killer. posix_spawn cannot change these in the child, so they are
// put back to the ordinary ones from here, at once: the child is ours
// until it is reaped, so its pid cannot name another process meanwhile.
// The daemon's own OOM score adjustment, 0 when it cannot be read.
int ownOomScoreAdj() {
    UniqueFd fd(open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (!fd || read(fd.get(), text, sizeof text - 1) <= 0) return 0;
    return std::atoi(text);
}

void giveOrdinaryPriority(pid_t child) {
    if (getpriority(PRIO_PROCESS, 0) < 0) setpriority(PRIO_PROCESS, static_cast<id_t>(child), 0);
    // IOPRIO_WHO_PROCESS; no class of its own: the I/O priority follows the nice value.
    if (syscall(SYS_ioprio_get, 1, 0) > 0) syscall(SYS_ioprio_set, 1, child, 0);
    if (ownOomScoreAdj() < 0) {
        const std::string path = "/proc/" + std::to_string(child) + "/oom_score_adj";
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (fd) (void)!write(fd.get(), "0", 1);
    }
}

}  // namespace

int spawnProgram(const char *path, char *const argv[], char *const envp[], int outputFd,
                 pid_t *child) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&files, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&files, outputFd, STDERR_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    const int rc = posix_spawn(child, path, &files, &attr, argv, envp);
    if (rc == 0) giveOrdinaryPriority(*child);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return rc;
}

}  // namespace riz::wdd
