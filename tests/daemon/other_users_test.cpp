// What one local user can do to the service of the others: take the daemon
// path while no daemon holds it, fill the registrations, and aim the
// daemon's answers at somebody else's client socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"
#include "tests/support/test_peer.h"
#include "tests/support/test_util.h"

namespace riz::test {
namespace {

constexpr uid_t kOther = 65534;

// A child process running as another user: it runs `body` once it has
// switched, tells the parent that it is ready, and then waits until the
// object dies (which ends it).
class AsOtherUser {
public:
    template <typename Body>
    explicit AsOtherUser(Body body, uid_t uid = kOther) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(hold_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(hold_[1]);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
            const char ok = body() ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char byte;
            (void)!read(hold_[0], &byte, 1);
            _exit(0);
        }
        close(hold_[0]);
        char ok = 'n';
        ok_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
        close(ready[1]);
    }
    ~AsOtherUser() {
        if (pid_ <= 0) return;
        close(hold_[1]);
        waitpid(pid_, nullptr, 0);
    }
    AsOtherUser(const AsOtherUser &) = delete;
    AsOtherUser &operator=(const AsOtherUser &) = delete;
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    int hold_[2] = {-1, -1};
    bool ok_ = false;
};

TEST(DaemonPath, ASocketOfAnotherUserAtTheDaemonPathIsRemovedAndTheDaemonServes) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    resetRendezvous();  // root's, 1777: the squatter may bind in it
    TestPeer *squatter = nullptr;
    AsOtherUser other([&] {
        // Bound and served: it answers like a daemon would.
        squatter = new TestPeer;
        return squatter->running();
    });
    ASSERT_TRUE(other.ok());
    struct stat st {};
    ASSERT_EQ(lstat(WATCHDOG_DAEMON_SOCKET, &st), 0);
    ASSERT_EQ(st.st_uid, kOther);

    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("removed the socket " WATCHDOG_DAEMON_SOCKET " of uid 65534"))
        << wdd.log();
    ASSERT_EQ(lstat(WATCHDOG_DAEMON_SOCKET, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    WatchdogHandle h;
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 1, "after-squat", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(wdd.counter("accepted", "register"), 1);
}

}  // namespace
}  // namespace riz::test
