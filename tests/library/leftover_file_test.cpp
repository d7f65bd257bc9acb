// Whatever an earlier client left at the client socket path is replaced by
// the new registration's socket; what cannot be replaced is reported by
// the bind line, and a socket that cannot be opened leaves no leftover.
// No daemon runs here: registrations end in WATCHDOG_SOCK_ERROR with the
// socket bound and held, which is all these cases need.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "riz/common/sys.h"
#include "riz/common/unix_address.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"

namespace {

constexpr pid_t kPid = 300;
constexpr pthread_t kTid = 5;
// The last two numbers are kPid and kTid, so all three constants must change together; otherwise
// the leftovers would be planted where the registration never looks.
const std::string kPath = "/tmp/.watchdog/cl_sock_300_5";

// The count takes in the "." and ".." entries and the descriptor opendir itself holds, so only the
// difference between two counts means anything.
int openDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// Runs `call` with standard output sent to a file; returns what it printed.
template <typename Call>
std::string printedBy(Call call) {
    // Text still buffered from before must go to the real output first, or it would land in the
    // sink and be returned as printed by `call`.
    std::fflush(stdout);
    FILE *sink = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    call();
    // This flush has to come before descriptor 1 is restored, or buffered output of `call` would
    // miss the sink. At most 256 bytes are read back; longer output is cut.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text(256, '\0');
    std::rewind(sink);
    text.resize(std::fread(text.data(), 1, text.size(), sink));
    std::fclose(sink);
    return text;
}

// Closing a bound Unix socket does not remove its file, so the path stays behind with no socket
// listening on it.
void leaveStaleSocketFile() {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    const riz::UnixAddress addr = riz::unixAddress(kPath.c_str());
    ASSERT_EQ(bind(fd, addr.get(), addr.len), 0);
    close(fd);
}

class LeftoverFile : public testing::Test {
protected:
    // mkdir fails with EEXIST if the directory is already there, so each test needs a /tmp without
    // it.
    void SetUp() override { ASSERT_EQ(mkdir(WATCHDOG_DIR, 01777), 0) << std::strerror(errno); }
    // The operations table outlives a test, so a fake put into it must not reach the next one.
    void TearDown() override { riz::sys::ops() = riz::sys::libcOps(); }

    int registerAt(WatchdogHandle &handle) {
        return WatchdogRegister(&handle, kPid, kTid, "leftover", 0, WATCHDOG_LEVEL0, 0);
    }
};

TEST_F(LeftoverFile, AnyReplaceableLeftoverGivesWayToTheNewSocket) {
    struct Case {
        const char *what;
        void (*leave)();
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"stale socket file", leaveStaleSocketFile},
        {"regular file", [] { std::fclose(std::fopen(kPath.c_str(), "w")); }},
        {"symbolic link", [] { ASSERT_EQ(symlink("/nonexistent", kPath.c_str()), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.leave();
        struct stat before {};
        // lstat looks at the link itself; stat would follow it to /nonexistent and report that no
        // leftover was there.
        const bool hadFile = lstat(kPath.c_str(), &before) == 0;

        WatchdogHandle handle{};
        std::string out = printedBy([&] { EXPECT_EQ(registerAt(handle), WATCHDOG_SOCK_ERROR); });
        EXPECT_EQ(out, "");
        EXPECT_STREQ(handle.name, kPath.c_str());

        struct stat now {};
        ASSERT_EQ(lstat(kPath.c_str(), &now), 0);
        EXPECT_TRUE(S_ISSOCK(now.st_mode));
        if (hadFile) {
            EXPECT_NE(now.st_ino, before.st_ino);
        }
        // A stale file would pass S_ISSOCK too, so the handle's own socket is asked which path it
        // is bound to.
        sockaddr_un bound{};
        socklen_t len = sizeof bound;
        ASSERT_EQ(getsockname(handle.socket, reinterpret_cast<sockaddr *>(&bound), &len), 0);
        EXPECT_STREQ(bound.sun_path, kPath.c_str());

        // Releasing the handle removes its file, which also clears the path for the next case.
        cleanupClient(&handle);
        EXPECT_NE(lstat(kPath.c_str(), &now), 0);
    }
}

TEST_F(LeftoverFile, DirectoryAtThePathFailsTheBindAndStays) {
    // unlink cannot remove a directory, so the name stays taken and bind reports EADDRINUSE.
    ASSERT_EQ(mkdir(kPath.c_str(), 0755), 0);
    const int fdsBefore = openDescriptors();
    WatchdogHandle handle{};
    std::string out = printedBy([&] { EXPECT_EQ(registerAt(handle), WATCHDOG_SOCK_ERROR); });
    EXPECT_EQ(out, "Dedivira ZAV WatchdogRegister: cannot bind datagram socket (errno=" +
                       std::to_string(EADDRINUSE) + ").\n");
    struct stat st {};
    ASSERT_EQ(lstat(kPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // An equal count shows that the socket opened before the failed bind was closed again.
    EXPECT_EQ(openDescriptors(), fdsBefore);
    EXPECT_EQ(WatchdogPing(&handle, 0), WATCHDOG_INVALID);
}

TEST_F(LeftoverFile, SocketThatCannotBeOpenedStillRemovesTheLeftover) {
    leaveStaleSocketFile();
    // With every open failing, nothing is ever bound, so the path being empty afterwards shows
    // that removal does not depend on getting a socket.
    riz::sys::ops().socket = [](int, int, int) {
        errno = EMFILE;
        return -1;
    };
    WatchdogHandle handle{};
    std::string out = printedBy([&] { EXPECT_EQ(registerAt(handle), WATCHDOG_SOCK_ERROR); });
    EXPECT_EQ(out, "Dedivira ZAV WatchdogRegister: cannot open datagram socket (errno=" +
                       std::to_string(EMFILE) + ").\n");
    struct stat st {};
    EXPECT_NE(lstat(kPath.c_str(), &st), 0);
}

}  // namespace
