// A state directory that cannot be written: a full file system, and one
// mounted read-only. Nothing is acknowledged that is not on disk, a restart
// serves what the file holds without rewriting it, errors are logged within
// bounds, and the daemon writes again by itself once it can.
//
// The file systems are mounted in the test program's own mount namespace
// (a small tmpfs with size=, a read-only bind mount), so nothing outside it
// is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/unix_address.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/core/control_protocol.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

// A tmpfs of `kib` KiB at `dir`, filled up and emptied again on demand. It
// is the state directory itself (mode 0700), so that the daemon's log, which
// the test reads, lies beside it on a disk with room.
class SmallDisk {
public:
    SmallDisk(const std::string &dir, int kib) : dir_(dir) {
        mkdir(dir.c_str(), 0755);
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        why_ = mounted_ ? "" : std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string &dir() const { return dir_; }
    const std::string &why() const { return why_; }

    // Writes a file until no page is left.
    void fill() {
        const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::vector<char> block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    void empty() { unlink((dir_ + "/filler").c_str()); }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_;
};

// A client of the test process itself, with its own thread id, speaking
// through a raw socket so that every status of an acknowledgement shows.
struct Client {
    explicit Client(uint32_t tid) : tid(tid), raw(expectedClientPath(getpid(), tid)) {}
    int registerNow() const {
        // Timed, with a margin that outlasts the test.
        raw.send(registerDatagram(getpid(), tid, "durable", 60000, 0));
        return status();
    }
    int unregisterNow() const {
        raw.send(shortDatagram(WATCHDOG_UNREGISTER_PACKET));
        return status();
    }
    int status() const {
        const auto ack = parseAck(raw.receive(5000).value_or(std::vector<uint8_t>{}));
        return ack ? ack->status : -1;
    }
    uint32_t tid;
    RawClient raw;
};

bool waitForStatus(const Wdd &wdd, const std::string &text, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (wdd.statusJson().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

bool holdsClient(const std::string &json, uint32_t tid) {
    return json.find("\"tid\":" + std::to_string(tid) + ",") != std::string::npos;
}

TEST(FullDisk, NothingIsAcknowledgedThatIsNotOnDiskAndARestartServesTheFileAsItIs) {
    SmallDisk disk("/tmp/small-state", 256);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    Wdd wdd(disk.dir());
    ASSERT_TRUE(wdd.start()) << wdd.log();
    disk.fill();

    // The records of the first ones still fit in the state file's last
    // page; then every registration is refused, and none of them is kept.
    std::vector<std::unique_ptr<Client>> acked, refused;
    for (uint32_t tid = 100; tid < 400 && refused.size() < 3; ++tid) {
        auto c = std::make_unique<Client>(tid);
        const int status = c->registerNow();
        ASSERT_TRUE(status == WATCHDOG_SUCCESS || status == WATCHDOG_INTERNAL_ERROR)
            << status << "\n"
            << wdd.log();
        if (status == WATCHDOG_SUCCESS) {
            ASSERT_TRUE(refused.empty()) << "acknowledged after a refusal, on a full disk";
            acked.push_back(std::move(c));
        } else {
            refused.push_back(std::move(c));
        }
    }
    ASSERT_EQ(refused.size(), 3u) << wdd.log();
    ASSERT_GE(acked.size(), 2u) << "the fixture wants two registrations on disk";
    // An unregistration is refused as well; it is done all the same (its
    // library lets the socket go whatever the answer).
    EXPECT_EQ(acked.back()->unregisterNow(), WATCHDOG_INTERNAL_ERROR);
    const uint32_t unregistered = acked.back()->tid;
    acked.pop_back();

    std::string json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "registrations"), static_cast<int64_t>(acked.size())) << json;
    for (const auto &c : refused)
        EXPECT_FALSE(holdsClient(json, c->tid)) << "refused, yet watched: " << c->tid;
    EXPECT_NE(json.find("\"state_writable\":false"), std::string::npos) << json;
    EXPECT_EQ(jsonNumber(json, "refused_not_durable"), 4) << json;
    EXPECT_NE(wdd.ctl({"status"}).out.find("WARNING: since"), std::string::npos);
    EXPECT_NE(wdd.ctl({"metrics"}).out.find("\nwdd_state_writable 0\n"), std::string::npos);

    // A storm of refused registrations costs a few lines, not one each.
    // (Nor a line saying it was registered: it was not.)
    const int linesBefore = wdd.countInLog("\n");
    for (uint32_t tid = 500; tid < 700; ++tid)
        EXPECT_EQ(Client(tid).registerNow(), WATCHDOG_INTERNAL_ERROR);
    EXPECT_LE(wdd.countInLog("\n") - linesBefore, 4) << wdd.log();

    // Killed on the full disk and started on it again: it starts from the
    // file as it is, with every acknowledged registration, without
    // rewriting it. The one whose unregistration was refused is in the file
    // still, but its client let its socket go: being timed, it is not
    // brought back to be missed.
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "registrations"), static_cast<int64_t>(acked.size())) << json;
    for (const auto &c : acked)
        EXPECT_TRUE(holdsClient(json, c->tid)) << "acknowledged, then lost: " << c->tid;
    EXPECT_FALSE(holdsClient(json, unregistered));
    EXPECT_NE(wdd.log().find(" tid=" + std::to_string(unregistered) +
                             " desc=\"durable\": its client socket is gone"),
              std::string::npos)
        << wdd.log();
    EXPECT_EQ(wdd.countInLog("cannot start"), 0) << wdd.log();

    // With room again, the refused are taken and the file brought level: the
    // removal that could not be written is rewritten away, unasked.
    disk.empty();
    ASSERT_TRUE(waitForStatus(wdd, "\"state_writable\":true")) << wdd.log();
    EXPECT_NE(wdd.ctl({"metrics"}).out.find("\nwdd_state_writable 1\n"), std::string::npos);
    EXPECT_EQ(refused.front()->registerNow(), WATCHDOG_SUCCESS);
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    json = wdd.statusJson();
    EXPECT_EQ(jsonNumber(json, "registrations"), static_cast<int64_t>(acked.size()) + 1) << json;
    EXPECT_EQ(wdd.countInLog("its client socket is gone"), 1) << "no longer in the file";
    EXPECT_TRUE(holdsClient(json, refused.front()->tid)) << json;
}

// The state directory, mounted read-only in place (a bind mount of itself).
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(const std::string &dir) : dir_(dir) {
        bound_ = mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
        why_ = bound_ ? "" : std::string("cannot bind-mount: ") + std::strerror(errno);
    }
    ~ReadOnlyDir() {
        if (bound_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return bound_; }
    const std::string &why() const { return why_; }
    bool setReadOnly(bool readOnly) {
        const unsigned long flags = MS_REMOUNT | MS_BIND | (readOnly ? MS_RDONLY : 0);
        return mount(nullptr, dir_.c_str(), nullptr, flags, nullptr) == 0;
    }

private:
    std::string dir_;
    bool bound_ = false;
    std::string why_;
};

// A read-only state directory no longer keeps wdd from watching: it serves
// what the directory holds, from memory, says so loudly (log, status,
// metrics), refuses what it could not keep, and writes again by itself once
// it may.
TEST(ReadOnlyState, ServesTheRegistrationsItReadsAndWritesAgainOnceItMay) {
    Wdd wdd;
    // wddctl then finds the daemon on an abstract socket, which only its own
    // network namespace sees: the test program's (private) one.
    wdd.setNet(WddProcess::Net::Shared);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    Client kept(100);
    ASSERT_EQ(kept.registerNow(), WATCHDOG_SUCCESS);
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);

    ReadOnlyDir dir(wdd.stateDir());
    if (!dir.ok()) GTEST_SKIP() << dir.why();
    ASSERT_TRUE(dir.setReadOnly(true)) << std::strerror(errno);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_TRUE(wdd.waitForLog("1 registration restored")) << wdd.log();
    EXPECT_NE(wdd.log().find("WARNING: cannot write state file"), std::string::npos) << wdd.log();
    const std::string json = wdd.statusJson();
    EXPECT_TRUE(holdsClient(json, kept.tid)) << json;
    EXPECT_NE(json.find("\"state_writable\":false"), std::string::npos) << json;
    EXPECT_NE(wdd.ctl({"status"}).out.find("WARNING: since"), std::string::npos);
    EXPECT_NE(wdd.ctl({"metrics"}).out.find("\nwdd_state_writable 0\n"), std::string::npos);
    Client refused(101);
    EXPECT_EQ(refused.registerNow(), WATCHDOG_INTERNAL_ERROR);
    EXPECT_FALSE(holdsClient(wdd.statusJson(), refused.tid));

    ASSERT_TRUE(dir.setReadOnly(false)) << std::strerror(errno);
    ASSERT_TRUE(waitForStatus(wdd, "\"state_writable\":true")) << wdd.log();
    // The control socket is back at its path, and the events of the
    // read-only run in their file.
    ASSERT_TRUE(wdd.waitForLog("the control socket is back at ")) << wdd.log();
    struct stat st {};
    EXPECT_EQ(lstat((wdd.stateDir() + "/control").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_NE(wdd.ctl({"status"}).out.find("registrations"), std::string::npos);
    Client later(102);
    EXPECT_EQ(later.registerNow(), WATCHDOG_SUCCESS);
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const std::string after = wdd.statusJson();
    EXPECT_TRUE(holdsClient(after, kept.tid)) << after;
    EXPECT_TRUE(holdsClient(after, later.tid)) << after;
    EXPECT_FALSE(holdsClient(after, refused.tid)) << "refused, yet written later: " << after;
    const std::string events = wdd.ctl({"events"}).out;
    EXPECT_NE(events.find("1 registration restored"), std::string::npos)
        << "the read-only run's start is not in the history: " << events;
}

// Once the read-only directory is writable again, a wddctl that only knows
// the path (the abstract name is of another network namespace) reaches
// the daemon again.
TEST(ReadOnlyState, TheControlSocketMovesBackToItsPathOnceTheDirectoryIsWritable) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_EQ(wdd.stop(SIGKILL), 128 + SIGKILL);
    ReadOnlyDir dir(wdd.stateDir());
    if (!dir.ok()) GTEST_SKIP() << dir.why();
    ASSERT_TRUE(dir.setReadOnly(true)) << std::strerror(errno);
    // In a network namespace of its own: the stand-in is out of wddctl's reach.
    ASSERT_TRUE(wdd.start()) << wdd.log();
    if (!wdd.inOwnNetNamespace()) GTEST_SKIP() << "no network namespace of its own";
    EXPECT_NE(wdd.ctl({"status"}).exitCode, 0) << "reached the stand-in from outside its namespace";
    ASSERT_TRUE(dir.setReadOnly(false)) << std::strerror(errno);
    ASSERT_TRUE(wdd.waitForLog("the control socket is back at ", 10000)) << wdd.log();
    const RunResult status = wdd.ctl({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.out << wdd.log();
}

// Anybody may bind the abstract name that stands in for a read-only state
// directory's control socket: wddctl believes only a peer that owns the
// directory, as the daemon must.
TEST(ReadOnlyState, WddctlBelievesNoOtherUserOnTheStandInControlSocket) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    const std::string stateDir = "/tmp/impostor-state";
    ASSERT_EQ(mkdir(stateDir.c_str(), 0700), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t impostor = fork();
    if (impostor == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        const std::string name = wdd::abstractControlName(stateDir);
        const UnixAddress addr = abstractUnixAddress(name.data(), name.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(fd, addr.get(), addr.len) != 0 || listen(fd, 4) != 0) _exit(101);
        if (write(ready[1], "y", 1) != 1) _exit(102);
        for (;;) {
            const int conn = accept(fd, nullptr, nullptr);
            const char fake[] = "OK\nall is well, says somebody else\n";
            if (conn >= 0 && write(conn, fake, sizeof fake - 1) < 0) _exit(103);
            close(conn);
        }
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const RunResult r = runProgram({WDDCTL_PATH, "--state-dir=" + stateDir, "status"});
    kill(impostor, SIGKILL);
    waitpid(impostor, nullptr, 0);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out.find("somebody else"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cannot reach wdd"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace riz::test
