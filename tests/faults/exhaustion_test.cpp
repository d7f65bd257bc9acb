// Registration when the process or the rendezvous directory runs out of
// something: descriptors, the directory itself, write access, inodes, or
// the client path (a directory sits there). Each gives WATCHDOG_SOCK_ERROR
// with its one diagnostic line and holds nothing; once the cause is gone,
// the same handle registers as usual.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/support/test_peer.h"
#include "tests/support/test_util.h"

namespace {

using riz::test::kDir;
using riz::test::TestPeer;

constexpr pid_t kPid = 120;
constexpr pthread_t kTid = 3;

std::string openLine(int err) {
    return "Dedivira ZAV WatchdogRegister: cannot open datagram socket (errno=" +
           std::to_string(err) + ").\n";
}

std::string bindLine(int err) {
    return "Dedivira ZAV WatchdogRegister: cannot bind datagram socket (errno=" +
           std::to_string(err) + ").\n";
}

// What a sandboxed service would see: the line that names the setting.
const std::string kNotVisibleHint =
    "Dedivira ZAV WatchdogRegister: /tmp/.watchdog is not visible here: wdd is not running, or "
    "this process has a private /tmp (PrivateTmp=yes); a service needs "
    "BindPaths=/tmp/.watchdog.\n";
const std::string kReadOnlyHint =
    "Dedivira ZAV WatchdogRegister: /tmp/.watchdog is read-only here (ProtectSystem=strict, or a "
    "read-only /tmp); a service needs BindPaths=/tmp/.watchdog.\n";

// What runs out, how to bring it about, and how to undo it.
struct Shortage {
    const char *name;
    void (*bringAbout)(TestPeer &peer);
    void (*undo)(TestPeer &peer);
    std::string line;
};

rlimit savedLimit;

void noDescriptorsLeft(TestPeer &) {
    getrlimit(RLIMIT_NOFILE, &savedLimit);
    rlimit tight = savedLimit;
    const int lowestFree = dup(2);
    close(lowestFree);
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
}

void descriptorsBack(TestPeer &) {
    setrlimit(RLIMIT_NOFILE, &savedLimit);
}

void directoryGone(TestPeer &peer) {
    peer.stop();
    riz::test::resetRendezvous(false);
}

void directoryBack(TestPeer &peer) {
    riz::test::resetRendezvous();
    peer.start();
}

// A read-only bind mount over the directory: as root, permissions alone
// would not stop the bind.
void directoryReadOnly(TestPeer &) {
    ASSERT_EQ(mount(kDir, kDir, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, kDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
}

void directoryWritable(TestPeer &) {
    ASSERT_EQ(umount2(kDir, 0), 0) << std::strerror(errno);
}

// A tiny file system on the directory whose inodes are all taken: one by
// the directory, one by the daemon socket, the rest by filler files.
const std::string kFiller = std::string(kDir) + "/filler";

void directoryFull(TestPeer &peer) {
    peer.stop();
    ASSERT_EQ(mount("tmpfs", kDir, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=8,mode=1777"),
              0)
        << std::strerror(errno);
    peer.start();
    for (int i = 0; i < 16; ++i) {
        if (!riz::test::writeFile(kFiller + std::to_string(i))) {
            ASSERT_EQ(errno, ENOSPC);
            return;
        }
    }
    FAIL() << "the tiny file system never filled up";
}

void directoryRoomAgain(TestPeer &) {
    ASSERT_EQ(unlink((kFiller + "0").c_str()), 0);
}

void clientPathIsDirectory(TestPeer &) {
    ASSERT_EQ(mkdir(riz::test::expectedClientPath(kPid, kTid).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((riz::test::expectedClientPath(kPid, kTid) + "/inside").c_str(), 0755), 0);
}

void clientPathFree(TestPeer &) {
    rmdir((riz::test::expectedClientPath(kPid, kTid) + "/inside").c_str());
    ASSERT_EQ(rmdir(riz::test::expectedClientPath(kPid, kTid).c_str()), 0);
}

// Test names show the shortage, not the bytes of the record.
void PrintTo(const Shortage &shortage, std::ostream *os) {
    *os << shortage.name;
}

const Shortage kShortages[] = {
    {"OutOfDescriptors", noDescriptorsLeft, descriptorsBack, openLine(EMFILE)},
    {"DirectoryMissing", directoryGone, directoryBack, bindLine(ENOENT) + kNotVisibleHint},
    {"DirectoryReadOnly", directoryReadOnly, directoryWritable, bindLine(EROFS) + kReadOnlyHint},
    {"DirectoryFull", directoryFull, directoryRoomAgain, bindLine(ENOSPC)},
    {"ClientPathIsADirectory", clientPathIsDirectory, clientPathFree, bindLine(EADDRINUSE)},
};

class Exhaustion : public ::testing::TestWithParam<Shortage> {
protected:
    void SetUp() override {
        riz::test::resetRendezvous();
        peer.start();
    }
    void TearDown() override {
        peer.stop();
        riz::test::resetRendezvous();
    }

    TestPeer peer{false};
};

TEST_P(Exhaustion, GivesItsLineAndTheProcessStaysUsable) {
    const Shortage &shortage = GetParam();
    WatchdogHandle h;
    h.socket = -3;
    h.isAttached = 7;
    const int descriptors = riz::test::openDescriptorCount();
    const std::string path = riz::test::expectedClientPath(kPid, kTid);

    int status;
    std::string printed;
    {
        riz::test::StdoutCapture out;
        shortage.bringAbout(peer);
        if (HasFatalFailure()) return;
        status = WatchdogRegister(&h, kPid, kTid, "short", 0, 0, 0);
        shortage.undo(peer);
        printed = out.text();
    }
    EXPECT_EQ(status, WATCHDOG_SOCK_ERROR);
    EXPECT_EQ(printed, shortage.line);
    // Nothing is held: no descriptor, no socket file, the handle's socket
    // and attachment as they were.
    EXPECT_EQ(h.socket, -3);
    EXPECT_EQ(h.isAttached, 7);
    EXPECT_STREQ(h.name, path.c_str());
    EXPECT_EQ(riz::test::openDescriptorCount(), descriptors);
    EXPECT_FALSE(riz::test::isSocketFile(path));

    ASSERT_EQ(WatchdogRegister(&h, kPid, kTid, "again", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(riz::test::openDescriptorCount(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Registration, Exhaustion, ::testing::ValuesIn(kShortages),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
