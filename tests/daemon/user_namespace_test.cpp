// A daemon run by an unprivileged user in a user namespace of its own:
// root there, but with rights over only the namespaces that user namespace
// owns. Its deaf guard must look at what it may and skip the rest.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"
#include "tests/support/test_util.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

constexpr uid_t kUser = 65534;

// A child of user kUser that joins the daemon's user namespace (so that the
// daemon may look up its namespaces) and floods the daemon with requests
// it refuses from one connected socket, never reading the refusals; it
// waits on `release` once they are sent. With `ownNet` it makes a network
// namespace in the daemon's user namespace, which the daemon may enter but
// from which it has no right to return to its own; without, it stays in
// the test's, which the daemon has no right to enter.
pid_t startDeafFlood(pid_t daemon, bool ownNet, int requests, int release) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(100);
    // An ordinary user's process may be looked at by its user's processes.
    prctl(PR_SET_DUMPABLE, 1);
    const int ns = open(("/proc/" + std::to_string(daemon) + "/ns/user").c_str(), O_RDONLY);
    if (ns < 0 || setns(ns, CLONE_NEWUSER) != 0) _exit(101);
    if (ownNet && unshare(CLONE_NEWNET) != 0) _exit(101);
    RawClient deaf(expectedClientPath(getpid(), 100));
    if (!deaf.ok() || !deaf.connectToDaemon()) _exit(102);
    const auto refused = registerDatagram(getpid(), 100, "deaf", 0, 0, /*option=*/1);
    for (int i = 0; i < requests; ++i)
        if (!deaf.send(refused)) _exit(103);
    char ch;
    if (read(release, &ch, 1) != 1) _exit(104);
    _exit(0);
}

TEST(UserNamespace, TheDeafGuardSkipsNamespacesItCannotEnterAndNeverStopsTheDaemon) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to run the daemon as another user";
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime keeps a thread of its own in the forked
    // child, and the kernel refuses a new user namespace to a process with
    // more than one thread.
    GTEST_SKIP() << "unshare(CLONE_NEWUSER) fails with EINVAL under ThreadSanitizer";
#endif
    resetRendezvous();
    ASSERT_EQ(chown(kDir, kUser, kUser), 0);  // root's, as the daemon sees it
    Wdd wdd;
    wdd.runAs(kUser, kUser);
    wdd.inUserNamespace();
    ASSERT_TRUE(wdd.start({"--quiet"})) << wdd.log();
    // The daemon's user may use its control socket; the test's root is
    // nobody in the daemon's user namespace.
    auto counter = [&](const char *key, const char *inner = "") {
        const RunResult r =
            runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        WDDCTL_PATH, "--state-dir", wdd.stateDir(), "status", "--json"});
        return jsonNumber(r.out, key, inner);
    };

    int release[2];
    ASSERT_EQ(pipe(release), 0);
    // One receiver in a network namespace of the daemon's user namespace,
    // one in the test's.
    const pid_t inner = startDeafFlood(wdd.pid(), true, 8000, release[0]);
    const pid_t outer = startDeafFlood(wdd.pid(), false, 2000, release[0]);
    close(release[0]);
    bool done = false;
    for (int i = 0; i < 1500 && !done && kill(wdd.pid(), 0) == 0; ++i) {
        done = counter("rejects", "bad-option") >= 10000 && counter("namespaces_unseen") >= 1;
        if (!done) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(done) << "the daemon did not read every request, or skipped no namespace\n"
                      << wdd.log();
    EXPECT_EQ(kill(wdd.pid(), 0), 0) << wdd.log();
    EXPECT_NE(wdd.log().find("deaf receiver: " + expectedClientPath(inner, 100)), std::string::npos)
        << "the namespace it may enter was not looked at\n"
        << wdd.log();
    EXPECT_EQ(wdd.log().find("cannot return"), std::string::npos) << wdd.log();

    ASSERT_EQ(write(release[1], "xx", 2), 2);
    close(release[1]);
    for (pid_t child : {inner, outer}) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(wdd.stop(), 0) << wdd.log();
}

}  // namespace
}  // namespace riz::test
