#include "tests/daemon/wdd_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    if (at != std::string::npos)
        ADD_FAILURE() << "the daemon reported:\n" << all.substr(at > 200 ? at - 200 : 0, 4000);
}

bool waitForCounter(const Wdd &wdd, const std::string &key, int64_t value,
                    const std::string &inner) {
    const int64_t until = monotonicMs() + 10000;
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
    if (fd_ < 0 || path.empty()) return;
    const UnixAddress addr = unixAddress(path.data(), path.size());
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
    UnixAddress addr = unixAddress(WATCHDOG_DAEMON_SOCKET);
    iovec iov{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = &addr.addr;
    msg.msg_namelen = addr.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<unsigned char> control;
    if (!fds.empty()) {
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
    std::memset(&d, 0, sizeof d);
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
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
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
    return stat(path.c_str(), &st) == 0;
}

}  // namespace riz::test
