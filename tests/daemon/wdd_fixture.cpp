/*
 * Gives daemon tests raw datagrams, sockets to send them from, clients in a user namespace of
 * their own, and waits with a deadline. The builders return a byte vector, RawClient sends it to
 * the daemon's socket and receives the reply, and parseAck turns that reply into a type and a
 * status. SubordinateClients runs this same path in forked processes, which stay alive until its
 * destructor kills their process group. Socket and namespace failures come back as false, an empty
 * optional or -1, for the calling test to judge.
 */
#include "tests/daemon/wdd_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "riz/common/clock.h"
#include "riz/common/unix_address.h"
#include "riz/daemon/derurodaz.h"

namespace riz::test {

Wdd::~Wdd() {
    if (running()) stop(SIGKILL);
    // A sanitizer build of the daemon reports into its log, not to the test.
    const std::string all = log();
    const size_t at = all.find("Sanitizer");
    // The excerpt starts up to 200 characters before the match: a match at 1000 prints from 800,
    // one at 50 from 0, since the unsigned subtraction would wrap.
    if (at != std::string::npos)
        ADD_FAILURE() << "the daemon reported:\n" << all.substr(at > 200 ? at - 200 : 0, 4000);
}

namespace {

bool writeProcFile(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    const bool ok =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    return ok;
}

// The owner's process: into a user namespace of its own, and once the
// parent has mapped it, three processes of ids 0, 1 and 2 there register.
int registerFromSubordinateIds(uid_t owner, int32_t marginMs, int toParent, int mapped) {
    // The new process group lets the destructor reach the forked clients too. Groups go before
    // setuid, which gives up the right to change them.
    if (setpgid(0, 0) != 0 || setgroups(0, nullptr) != 0 || setgid(owner) != 0 ||
        setuid(owner) != 0)
        return 1;
    if (unshare(CLONE_NEWUSER) != 0) return 2;
    char byte = 'u';
    // The ids have no mapping until the parent has written the maps, so this reports the namespace
    // and blocks until the parent answers.
    if (write(toParent, &byte, 1) != 1 || read(mapped, &byte, 1) != 1) return 3;
    int counts[2];
    if (pipe(counts) != 0) return 4;
    for (uid_t id = 0; id < 3; ++id) {
        if (fork() != 0) continue;
        // These ids are the namespace's own: id 2 here is kBase + 2 = 200002 outside.
        if (setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(5);
        char accepted = 0;
        for (uint32_t tid = 1; tid <= 2; ++tid) {
            RawClient client(expectedClientPath(getpid(), tid));
            const bool sent = client.send(registerDatagram(getpid(), tid, "sub", marginMs, 0));
            const auto reply = sent ? client.receive(5000) : std::nullopt;
            const auto ack = reply ? parseAck(*reply) : std::nullopt;
            accepted += ack && ack->status == 0;
        }
        (void)!write(counts[1], &accepted, 1);
        // Stays alive after reporting, so the daemon keeps seeing a running process behind the
        // registrations.
        for (;;)
            pause();
    }
    // Three clients with two threads each make 6 at most.
    char total = 0;
    for (int i = 0; i < 3; ++i) {
        char n = 0;
        if (read(counts[0], &n, 1) != 1) return 6;
        total += n;
    }
    (void)!write(toParent, &total, 1);
    for (;;)
        pause();
}

}  // namespace

SubordinateClients::SubordinateClients(uid_t owner, int32_t marginMs) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0) return;
    if (pipe2(down, O_CLOEXEC) != 0) {
        close(up[0]);
        close(up[1]);
        return;
    }
    owner_ = fork();
    // _exit keeps the forked copy from running the test program's exit handlers or flushing its
    // buffered output a second time.
    if (owner_ == 0) _exit(registerFromSubordinateIds(owner, marginMs, up[1], down[0]));
    // Only the child writes up and reads down: its end tells of its exit.
    close(up[1]);
    close(down[0]);
    char byte = 0;
    // What newuidmap writes for the owner, with root's rights.
    const std::string map = "0 " + std::to_string(kBase) + " 10";
    const std::string proc = "/proc/" + std::to_string(owner_);
    // The first read waits for the namespace to exist; a child that failed earlier closes the
    // pipe, the read gives 0, and accepted_ stays -1.
    if (owner_ > 0 && read(up[0], &byte, 1) == 1 && writeProcFile(proc + "/uid_map", map) &&
        writeProcFile(proc + "/gid_map", map) && write(down[1], &byte, 1) == 1) {
        char accepted = -1;
        if (read(up[0], &accepted, 1) == 1) accepted_ = accepted;
    }
    close(up[0]);
    close(down[1]);
}

SubordinateClients::~SubordinateClients() {
    // Without this guard, -1 would turn into a signal to process 1, and 0 into one to the test's
    // own group.
    if (owner_ <= 0) return;
    kill(-owner_, SIGKILL);
    waitpid(owner_, nullptr, 0);
}

bool waitForCounter(const Wdd &wdd, const std::string &key, int64_t value,
                    const std::string &inner) {
    const int64_t until = monotonicMs() + 10000;
    // The counter is read again after each sleep before the deadline is checked, so a value
    // reached during the last sleep still counts.
    while (wdd.counter(key, inner) < value) {
        if (monotonicMs() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// ---------------------------------------------------------------------------
// RawClient and datagrams
// ---------------------------------------------------------------------------

RawClient::RawClient(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // With an empty path the socket stays open but unbound, and ok() is still true.
    if (fd_ < 0 || path.empty()) return;
    const UnixAddress addr = unixAddress(path.data(), path.size());
    // bind fails on a path that already exists, even if no socket is open behind it.
    unlink(path.c_str());
    if (bind(fd_, addr.get(), addr.len) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

bool RawClient::connectToDaemon() const {
    const UnixAddress addr = unixAddress(WATCHDOG_DAEMON_SOCKET);
    return connect(fd_, addr.get(), addr.len) == 0;
}

bool RawClient::send(const std::vector<uint8_t> &bytes) const {
    return sendWithDescriptors(bytes, {});
}

bool RawClient::sendWithDescriptors(const std::vector<uint8_t> &bytes,
                                    const std::vector<int> &fds) const {
    // The address goes with each message, so sending works without connectToDaemon.
    UnixAddress addr = unixAddress(WATCHDOG_DAEMON_SOCKET);
    iovec iov{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = &addr.addr;
    msg.msg_namelen = addr.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<unsigned char> control;
    if (!fds.empty()) {
        // CMSG_SPACE includes the trailing padding, CMSG_LEN does not: for one descriptor on
        // 64-bit Linux, 24 against 20 bytes.
        control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::vector<uint8_t>> RawClient::receive(int timeoutMs) const {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return std::nullopt;
    // A longer datagram is cut to 256 bytes; an empty one gives an empty vector, not nullopt.
    std::vector<uint8_t> buf(256);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::vector<uint8_t> registerDatagram(int32_t pid, uint32_t tid, const char *desc, int32_t margin,
                                      int32_t level, int32_t option) {
    struct {
        WatchdogPacketHeader h;
        WatchdogRegisterPacket p;
    } d;
    // Clears the unused tail of the description, so the bytes sent are defined and the strncpy
    // below, which leaves out the last byte, always ends in a zero.
    std::memset(&d, 0, sizeof d);
    // The length field counts the payload after the header, not the whole datagram.
    d.h = {WATCHDOG_MAGIC, static_cast<int16_t>(sizeof d.p), WATCHDOG_REGISTER_PACKET};
    d.p.processID = pid;
    d.p.threadID = tid;
    std::strncpy(d.p.description, desc, sizeof d.p.description - 1);
    d.p.margin = margin;
    d.p.level = level;
    d.p.option = option;
    const auto *b = reinterpret_cast<const uint8_t *>(&d);
    return std::vector<uint8_t>(b, b + sizeof d);
}

std::vector<uint8_t> shortDatagram(int16_t type, int32_t option) {
    struct {
        WatchdogPacketHeader h;
        int32_t option;
    } d;
    d.h = {WATCHDOG_MAGIC, 4, type};
    d.option = option;
    const auto *b = reinterpret_cast<const uint8_t *>(&d);
    return std::vector<uint8_t>(b, b + sizeof d);
}

std::optional<Ack> parseAck(const std::vector<uint8_t> &bytes) {
    // 12 bytes are the 8 of the header and the 4 of the status. The type is passed on unchecked.
    if (bytes.size() != 12) return std::nullopt;
    WatchdogPacketHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.WatchdogMagic != WATCHDOG_MAGIC || h.WatchdogPacketLength != 4) return std::nullopt;
    Ack ack;
    ack.type = h.WatchdogPacketType;
    std::memcpy(&ack.status, bytes.data() + 8, sizeof ack.status);
    return ack;
}

void writeScript(const std::string &path, const std::string &text) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // script can be run.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    // A file that cannot be opened gives an empty string, just like an empty file.
    s << in.rdbuf();
    return s.str();
}

bool waitForFile(const std::string &path, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat st {};
    do {
        if (stat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    // One last look catches a file that appeared during the final sleep. Existence is enough; its
    // content may still be incomplete.
    return stat(path.c_str(), &st) == 0;
}

}  // namespace riz::test
