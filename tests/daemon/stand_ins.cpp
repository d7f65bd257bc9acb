/*
 * Collects whatever arrives on a datagram socket or a FIFO in a background thread, so that a test
 * can ask later what came and when. Each constructor makes its endpoint and hands the descriptor
 * to record(), which starts the thread; the queries read the shared list under the mutex.
 * Destruction wakes the thread through a pipe.
 */
#include "tests/daemon/stand_ins.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "riz/common/clock.h"
#include "riz/common/unix_address.h"
#include "riz/daemon/derurodaz.h"

namespace riz::test {

Recorder::~Recorder() {
    // The join must come before the closes, since the thread still polls these descriptors.
    if (thread_.joinable()) {
        if (write(stop_[1], "x", 1) != 1) {
        }
        thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
}

void Recorder::record(int fd, bool splitBytes) {
    fd_ = fd;
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, splitBytes] { run(splitBytes); });
}

void Recorder::run(bool splitBytes) {
    char buf[4096];
    for (;;) {
        pollfd pfd[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0) continue;
        if (pfd[1].revents) return;
        // A hang-up stays raised and makes poll return at once, so without the pause this loop
        // would spin.
        if (!(pfd[0].revents & POLLIN)) {
            // A FIFO whose writer closed: wait for the next writer.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) continue;
        // Taken right after the read, so that neither the stat nor a wait for the mutex delays it.
        const int64_t atNs = monotonicNs();
        struct stat st {};
        const bool bound = stat(WATCHDOG_DAEMON_SOCKET, &st) == 0 && S_ISSOCK(st.st_mode);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!splitBytes) {
            arrivals_.push_back({std::string(buf, static_cast<size_t>(n)), atNs, bound});
            continue;
        }
        // Bytes from one read share one time: "ab" becomes "a" and "b" with equal atNs.
        for (ssize_t i = 0; i < n; ++i)
            arrivals_.push_back({std::string(1, buf[i]), atNs, bound});
    }
}

std::vector<Arrival> Recorder::arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

std::vector<int64_t> Recorder::timesOf(const std::string &text) const {
    std::vector<int64_t> times;
    for (const Arrival &a : arrivals())
        if (a.text == text) times.push_back(a.atNs);
    return times;
}

bool Recorder::waitFor(const std::string &text, int timeoutMs, size_t count) const {
    const int64_t deadline = monotonicMs() + timeoutMs;
    do {
        if (timesOf(text).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (monotonicMs() < deadline);
    // One last look, for an arrival during the final sleep.
    return timesOf(text).size() >= count;
}

NotifySocket::NotifySocket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const UnixAddress addr = unixAddress(path.data(), path.size());
    // A leftover path would make bind fail.
    unlink(path.c_str());
    if (bind(fd, addr.get(), addr.len) != 0) return;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    record(fd, false);
}

FifoDevice::FifoDevice(const std::string &path) : path_(path) {
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) return;
    // Without O_NONBLOCK, this open would wait for a writer.
    record(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), true);
}

}  // namespace riz::test
