/*
 * Plays the daemon's side of the datagram protocol from one serving thread. serve() polls an
 * eventfd and the daemon socket; receiveOne() records a datagram and, for a register or unregister
 * request, queues an encoded reply with a due time, which sendDue() later sends. Test threads
 * change the script, the flags and the records under mutex_, use wake() to make the loop look at
 * the flags again, and wait on changed_ for progress. Each start() needs the previous thread
 * joined, which stop() does.
 */
#include "tests/support/test_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "riz/common/clock.h"
#include "riz/common/unix_address.h"
#include "riz/daemon/derurodaz.h"

namespace riz::test {
namespace {

constexpr size_t kMaxRecorded = 512;

void die(const char *what) {
    std::fprintf(stderr, "test peer: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

void ensureRendezvousDirectory() {
    if (mkdir(WATCHDOG_DIR, 01777) == 0) {
        chmod(WATCHDOG_DIR, 01777);  // mkdir is subject to the umask
    } else if (errno != EEXIST) {
        die("creating " WATCHDOG_DIR);
    }
}

void putLe32(unsigned char *at, uint32_t v) {
    // Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}

void putLe16(unsigned char *at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

Reply::Reply() : magic(WATCHDOG_MAGIC) {}

Reply Reply::ack(int32_t status) {
    Reply r;
    r.status = status;
    return r;
}

Reply Reply::badMagic(int32_t status) {
    Reply r = ack(status);
    // Flips one bit in the top byte, which putLe32() writes last, so the first three bytes on the
    // wire still match the genuine magic.
    r.magic = WATCHDOG_MAGIC ^ 0x01000000u;  // "Z+WE"
    return r;
}

Reply Reply::wrongType(int32_t status) {
    Reply r = ack(status);
    r.type = -1;  // resolved against the request in buildReply
    return r;
}

// A length of 20 gives a datagram of 28 bytes; 4 or less, negative values and anything above 40
// give 12.
Reply Reply::withLength(int16_t length, int32_t status) {
    Reply r = ack(status);
    r.length = length;
    // The datagram carries the bytes the length claims, but never less than
    // a whole acknowledgement, so that only the length field is wrong.
    r.size = length > 4 && length <= 40 ? 8 + static_cast<size_t>(length) : 12;
    return r;
}

// The length field still claims the 4 status bytes, but buildReply() cuts the datagram off before
// them.
Reply Reply::headerOnly() {
    Reply r;
    r.size = 8;
    return r;
}

// The length field stays 4, so only the datagram's size is wrong: 52 padding bytes follow the
// acknowledgement.
Reply Reply::overLong(int32_t status) {
    Reply r = ack(status);
    r.size = 64;
    return r;
}

Reply Reply::silence() {
    Reply r;
    r.silent = true;
    return r;
}

Reply Reply::late(int delayMs, int32_t status) {
    Reply r = ack(status);
    r.delayMs = delayMs;
    return r;
}

int16_t Datagram::type() const {
    if (bytes.size() < 8) return -1;
    return static_cast<int16_t>(bytes[6] | (bytes[7] << 8));
}

std::vector<unsigned char> ackBytes(int16_t type, int32_t status) {
    std::vector<unsigned char> out(12, 0);
    putLe32(out.data(), WATCHDOG_MAGIC);
    putLe16(out.data() + 4, 4);
    putLe16(out.data() + 6, static_cast<uint16_t>(type));
    putLe32(out.data() + 8, static_cast<uint32_t>(status));
    return out;
}

int sendDatagramFrom(const std::string &fromPath, const std::string &toPath,
                     const std::vector<unsigned char> &bytes) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int error = 0;
    if (!fromPath.empty() && fromPath[0] == '\0') {
        // An abstract name, which the project itself never binds.
        sockaddr_un from{};
        from.sun_family = AF_UNIX;
        // The address length passed to bind() counts just these bytes, since in an abstract name
        // trailing NULs would be part of the name. Longer names are cut to fit sun_path.
        const size_t len = std::min(fromPath.size(), sizeof from.sun_path);
        std::memcpy(from.sun_path, fromPath.data(), len);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len)) != 0)
            error = errno;
    } else if (!fromPath.empty()) {
        // bind() fails with EADDRINUSE if a file is already at the path.
        unlink(fromPath.c_str());
        const UnixAddress from = unixAddress(fromPath.data(), fromPath.size());
        if (bind(fd, from.get(), from.len) != 0) error = errno;
    }
    if (error == 0) {
        const UnixAddress to = unixAddress(toPath.data(), toPath.size());
        // With MSG_DONTWAIT a full receiver queue is reported as an errno instead of blocking the
        // test.
        ssize_t sent = sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, to.get(), to.len);
        if (sent < 0) error = errno;
    }
    close(fd);
    if (!fromPath.empty() && fromPath[0] != '\0') unlink(fromPath.c_str());
    return error;
}

TestPeer::TestPeer(bool startNow) {
    // Created once and kept across restarts; non-blocking, so neither wake() nor the draining read
    // can hang.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) die("eventfd");
    if (startNow) start();
}

TestPeer::~TestPeer() {
    // The thread polls wakeFd_, so it has to be joined before the descriptor is closed.
    stop();
    close(wakeFd_);
}

void TestPeer::start() {
    if (running()) return;
    ensureRendezvousDirectory();
    unlink(kSocketPath);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    const UnixAddress addr = unixAddress(kSocketPath);
    if (bind(fd, addr.get(), addr.len) != 0) die("binding the daemon socket");
    {
        // Set before the thread exists: serve() would return at once if stopping_ were still true
        // from an earlier stop().
        std::lock_guard<std::mutex> lock(mutex_);
        sock_ = fd;
        stopping_ = false;
        ++generation_;
    }
    thread_ = std::thread([this] { serve(); });
}

void TestPeer::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    // Joined without holding mutex_, which the serving thread needs in order to see stopping_ and
    // finish.
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    close(sock_);
    sock_ = -1;
    unlink(kSocketPath);
    // Replies still waiting must not go out from the next socket. Unused script entries and both
    // totals survive a restart.
    pending_.clear();
}

void TestPeer::restart() {
    stop();
    start();
}

bool TestPeer::running() const {
    return thread_.joinable();
}

void TestPeer::script(std::initializer_list<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appended behind replies not yet used, so successive calls queue up.
    script_.insert(script_.end(), replies.begin(), replies.end());
}

void TestPeer::setDefaultReply(const Reply &reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultReply_ = reply;
}

void TestPeer::stopReading() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = false;
    }
    // The thread may be inside poll() with the socket in its set; waking it makes it rebuild the
    // set without the socket. Replies already queued still go out.
    wake();
}

void TestPeer::resumeReading() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = true;
    }
    wake();
}

// The count runs from construction, also across restarts: after 2 datagrams, waiting for one more
// means passing 3.
bool TestPeer::waitForDatagrams(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return received_.size() >= count; });
}

bool TestPeer::waitForReplies(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return replies_ >= count; });
}

std::vector<Datagram> TestPeer::datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t TestPeer::datagramCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

size_t TestPeer::replyCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
}

void TestPeer::wake() {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

// Time until the next delayed reply is due, as a poll() time-out.
int TestPeer::pollTimeoutMs() const {
    // The caller holds mutex_. With nothing pending, -1 lets poll() sleep until a descriptor is
    // ready.
    if (pending_.empty()) return -1;
    int64_t next = pending_.front().dueMs;
    for (const Pending &p : pending_)
        next = std::min(next, p.dueMs);
    // A reply due at 1050 gives 50 when the clock reads 1000, and 0 once it is overdue.
    const int64_t left = next - riz::monotonicMs();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void TestPeer::serve() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        // poll() ignores a negative descriptor, so the second slot stays silent unless reading_
        // puts the socket in it.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
        int timeoutMs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            if (reading_) fds[1].fd = sock_;
            timeoutMs = pollTimeoutMs();
        }
        int ready = poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) die("poll");
        if (fds[0].revents & POLLIN) {
            // Resets the eventfd's counter; left unread, it would keep poll() returning at once.
            // Several wakes collapse into one read.
            uint64_t drained;
            (void)!read(wakeFd_, &drained, sizeof drained);
        }
        // One datagram per round: poll() reports the rest at once, and the flags are checked in
        // between.
        if (fds[1].revents & POLLIN) receiveOne();
        sendDue();
    }
}

std::vector<unsigned char> TestPeer::buildReply(const Reply &reply, int16_t requestType) const {
    const int16_t ackType = requestType == WATCHDOG_REGISTER_PACKET
                                ? WATCHDOG_REGISTER_ACK_PACKET
                                : WATCHDOG_UNREGISTER_ACK_PACKET;
    const int16_t otherAck = ackType == WATCHDOG_REGISTER_ACK_PACKET
                                 ? WATCHDOG_UNREGISTER_ACK_PACKET
                                 : WATCHDOG_REGISTER_ACK_PACKET;
    int16_t type = reply.type == 0 ? ackType : reply.type == -1 ? otherAck : reply.type;
    // Built with at least 12 bytes so that the fixed writes stay in bounds, then cut: a size of 8
    // loses the status, a size of 64 keeps its padding.
    std::vector<unsigned char> out(std::max<size_t>(reply.size, 12), 0x5A);
    putLe32(out.data(), reply.magic);
    putLe16(out.data() + 4, static_cast<uint16_t>(reply.length));
    putLe16(out.data() + 6, static_cast<uint16_t>(type));
    putLe32(out.data() + 8, static_cast<uint32_t>(reply.status));
    out.resize(reply.size);
    return out;
}

void TestPeer::receiveOne() {
    unsigned char buf[kMaxRecorded];
    sockaddr_un from{};
    socklen_t fromLen = sizeof from;
    // sock_ is read without the lock because start() sets it before the thread exists and stop()
    // resets it after the join.
    ssize_t got = recvfrom(sock_, buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (got < 0) return;
    Datagram d;
    d.bytes.assign(buf, buf + got);
    const size_t pathOffset = offsetof(sockaddr_un, sun_path);
    // An unbound sender leaves the name empty, and so does an abstract one, whose first byte is
    // NUL.
    if (fromLen > pathOffset)
        d.sender.assign(from.sun_path, strnlen(from.sun_path, fromLen - pathOffset));
    const int16_t type = d.type();
    std::lock_guard<std::mutex> lock(mutex_);
    d.generation = generation_;
    const bool answered = type == WATCHDOG_REGISTER_PACKET || type == WATCHDOG_UNREGISTER_PACKET;
    // A request without a sender path is recorded but uses up no scripted reply; a silent reply
    // does use up its entry.
    if (answered && !d.sender.empty()) {
        Reply reply = defaultReply_;
        if (!script_.empty()) {
            reply = script_.front();
            script_.pop_front();
        }
        if (!reply.silent)
            pending_.push_back(
                {riz::monotonicMs() + reply.delayMs, d.sender, buildReply(reply, type)});
    }
    // The reply is queued under the same lock before the datagram is recorded, so a test woken by
    // the count finds the script entry already taken.
    received_.push_back(std::move(d));
    changed_.notify_all();
}

// Sends every reply whose time has come, from the daemon socket.
void TestPeer::sendDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    // One reading of the clock serves both passes; with a second one, a reply falling due in
    // between would be erased unsent.
    const int64_t now = riz::monotonicMs();
    auto due = [&](const Pending &p) { return p.dueMs <= now; };
    for (const Pending &p : pending_) {
        if (!due(p)) continue;
        const UnixAddress to = unixAddress(p.to.data(), p.to.size());
        // A client that has gone away is not the peer's problem.
        (void)sendto(sock_, p.bytes.data(), p.bytes.size(), MSG_DONTWAIT, to.get(), to.len);
        ++replies_;
    }
    auto gone = std::remove_if(pending_.begin(), pending_.end(), due);
    if (gone != pending_.end()) {
        pending_.erase(gone, pending_.end());
        changed_.notify_all();
    }
}

}  // namespace riz::test
