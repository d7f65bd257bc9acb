#include "tests/daemon/watched_child.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "riz/dll/vorude.h"

// Outside any namespace and never inlined, so that a debugger names it.
extern "C" __attribute__((noinline)) void watchedChildBlocksHere(int fd) {
    char c;
    while (read(fd, &c, 1) != 0) {
    }
    asm volatile("");
}

namespace riz::test {
namespace {

// What the child writes to its parent: tid, thread count, verdict.
constexpr size_t kReportSize = 9;

struct Setup {
    const char *desc;
    int margin;
    int level;
    Behaviour behaviour;
    int report;  // the pipe to the parent
};

// The "Threads:" line of /proc/self/status; 0 when unreadable.
int32_t threadsOfThisProcess() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char *line = std::strstr(text, "\nThreads:");
    return line != nullptr ? static_cast<int32_t>(std::atoi(line + 9)) : 0;
}

// Registers the calling thread and tells the parent its tid, how many
// threads the process has by then, and the verdict.
bool registerAndReport(const Setup &s, WatchdogHandle *h) {
    const uint32_t tid = static_cast<uint32_t>(pthread_self());
    const int rc = WatchdogRegister(h, getpid(), pthread_self(), s.desc, s.margin, s.level, 0);
    const int32_t threads = threadsOfThisProcess();
    char msg[kReportSize];
    std::memcpy(msg, &tid, 4);
    std::memcpy(msg + 4, &threads, 4);
    msg[8] = rc == WATCHDOG_SUCCESS ? 'y' : 'n';
    return write(s.report, msg, sizeof msg) == sizeof msg && rc == WATCHDOG_SUCCESS;
}

void *blockingThread(void *arg) {
    const Setup &s = *static_cast<const Setup *>(arg);
    WatchdogHandle h;
    if (!registerAndReport(s, &h)) _exit(1);
    int never[2];
    if (pipe(never) != 0) _exit(1);
    watchedChildBlocksHere(never[0]);  // the write end stays open: blocks for good
    return nullptr;
}

[[noreturn]] void runChild(const Setup &s) {
    if (s.behaviour == Behaviour::BlocksInNamedFunction) {
        pthread_t thread;
        pthread_create(&thread, nullptr, blockingThread, const_cast<Setup *>(&s));
        pthread_join(thread, nullptr);
        _exit(0);
    }
    WatchdogHandle h;
    if (!registerAndReport(s, &h)) _exit(1);
    switch (s.behaviour) {
    case Behaviour::Pings:
        for (;;) {
            WatchdogPing(&h, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    case Behaviour::Spins: {
        volatile uint64_t n = 0;
        for (;;)
            n = n + 1;
    }
    default:
        for (;;)
            pause();
    }
}

}  // namespace

WatchedChild startWatchedChild(const char *desc, int marginMs, int level, Behaviour behaviour,
                               uid_t uid) {
    int report[2];
    if (pipe(report) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(1);
        // Never outlives the test, whatever way it ends (set after the
        // change of user, which clears it).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A group of its own, whose parent stays in the session: were it in
        // the test's group, which may be orphaned (a test started in a new
        // session), any exit in that group would SIGHUP it while stopped.
        setpgid(0, 0);
        close(report[0]);
        runChild(Setup{desc, marginMs, level, behaviour, report[1]});
    }
    close(report[1]);
    char msg[kReportSize] = {};
    size_t got = 0;
    while (got < sizeof msg) {
        const ssize_t n = read(report[0], msg + got, sizeof msg - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(report[0]);
    WatchedChild child;
    child.pid = pid;
    std::memcpy(&child.tid, msg, 4);
    std::memcpy(&child.threads, msg + 4, 4);
    child.ok = got == sizeof msg && msg[8] == 'y';
    return child;
}

int waitForChild(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void endChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace riz::test
