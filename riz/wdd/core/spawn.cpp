#include "riz/wdd/core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "riz/common/sys.h"
#include "riz/common/unique_fd.h"

namespace riz::wdd {

namespace {

// The daemon runs ahead of what it watches (a negative nice value, the
// first best-effort I/O class, an OOM score that spares it); a program it
// starts must not: a runaway action would starve the host and escape the
// OOM killer. They are put back to the ordinary ones in the child before
// it runs the program: put back from the daemon after the start, the
// program could already have run, or started its own children, at the
// daemon's.
// The daemon's own OOM score adjustment, 0 when it cannot be read.
int ownOomScoreAdj() {
    UniqueFd fd(open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (!fd || read(fd.get(), text, sizeof text - 1) <= 0) return 0;
    return std::atoi(text);
}

// In the child, between fork and exec: system calls only, no allocation,
// no lock (another thread of the daemon may have held one at the fork).
void takeOrdinaryPriority(bool resetOomScore) {
    if (getpriority(PRIO_PROCESS, 0) < 0) setpriority(PRIO_PROCESS, 0, 0);
    // IOPRIO_WHO_PROCESS; no class of its own: the I/O priority follows the nice value.
    if (syscall(SYS_ioprio_get, 1, 0) > 0) syscall(SYS_ioprio_set, 1, 0, 0);
    if (resetOomScore) {
        const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "0", 1);
            close(fd);
        }
    }
}

[[noreturn]] void runChild(const char *path, char *const argv[], char *const envp[], int outputFd,
                           bool resetOomScore, int errorFd) {
    // Default handling for every signal before any is unblocked.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (setsid() < 0) error = errno;
    const int in = error ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!error && (in < 0 || dup2(in, STDIN_FILENO) < 0)) error = errno;
    if (!error && outputFd >= 0 &&
        (dup2(outputFd, STDOUT_FILENO) < 0 || dup2(outputFd, STDERR_FILENO) < 0))
        error = errno;
    if (!error) {
        takeOrdinaryPriority(resetOomScore);
        execve(path, argv, envp);
        error = errno;
    }
    (void)!write(errorFd, &error, sizeof error);
    _exit(127);
}

}  // namespace

int spawnProgram(const char *path, char *const argv[], char *const envp[], int outputFd,
                 pid_t *child) {
    // The child tells why it could not run the program through this pipe,
    // which its exec closes.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    UniqueFd errorIn(fds[0]);
    UniqueFd errorOut(fds[1]);
    const bool resetOomScore = ownOomScoreAdj() < 0;
    const pid_t pid = fork();
    if (pid < 0) return errno;
    if (pid == 0) runChild(path, argv, envp, outputFd, resetOomScore, errorOut.get());
    errorOut.reset();
    int error = 0;
    const ssize_t got =
        sys::retryOnEintr([&] { return read(errorIn.get(), &error, sizeof error); });
    if (got == static_cast<ssize_t>(sizeof error) && error != 0) {
        sys::retryOnEintr([&] { return waitpid(pid, nullptr, 0); });
        return error;
    }
    *child = pid;
    return 0;
}

}  // namespace riz::wdd
