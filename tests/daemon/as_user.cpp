/*
 * Forks helper processes that take other ids while the test keeps its own. A target and its parent
 * keep step over two pipes, a byte at a time: the child reports its first ids, waits for change(),
 * then reports the second. A registration runs in a short-lived child whose exit status carries
 * the result.
 */
#include "tests/daemon/as_user.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/daemon/wdd_fixture.h"

namespace riz::test {

Target::Target(Ids before, Ids after, Ids gids, bool dumpable) {
    if (pipe(up_) != 0 || pipe(down_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        char c = 'r';
        // Gids go first: without root's uid the kernel refuses gids the process does not already
        // hold.
        if (setresgid(gids.real, gids.effective, gids.saved) != 0) _exit(99);
        if (setresuid(before.real, before.effective, before.saved) != 0) _exit(100);
        prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0);
        if (write(up_[1], &c, 1) != 1 || read(down_[0], &c, 1) != 1) _exit(101);
        // Without root this reaches only ids already held: {65534, 65534, 0} becomes {0, 0, 0}
        // through its saved 0.
        if (setresuid(after.real, after.effective, after.saved) != 0) _exit(102);
        prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0);
        if (write(up_[1], &c, 1) != 1) _exit(103);
        for (;;)
            pause();
    }
    char c;
    ok_ = pid_ > 0 && read(up_[0], &c, 1) == 1;
}

Target::~Target() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {up_[0], up_[1], down_[0], down_[1]})
        if (fd >= 0) close(fd);
}

bool Target::change() {
    char c = 'g';
    return write(down_[1], &c, 1) == 1 && read(up_[0], &c, 1) == 1;
}

int Target::endedBy(int timeoutMs) {
    // A timeout of 0 still looks once.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Already reaped: the destructor must not signal a pid that may be reused.
            pid_ = -1;
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool registerAs(uid_t uid, pid_t pid, uint32_t tid, int marginMs, int level) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
        RawClient client(expectedClientPath(pid, tid));
        if (!client.ok() || !client.send(registerDatagram(pid, tid, "target", marginMs, level)))
            _exit(101);
        const auto reply = client.receive(5000);
        // No reply within 5 s ends as 102, like a refusal.
        const auto ack = reply ? parseAck(*reply) : std::nullopt;
        _exit(ack && ack->status == 0 ? 0 : 102);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace riz::test
