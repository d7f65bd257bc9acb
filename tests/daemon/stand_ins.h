// Stand-ins for what no machine here has: the service manager's
// notification socket (a datagram socket at a path in the test's /tmp,
// named to wdd by NOTIFY_SOCKET) and a watchdog device (a FIFO, which wdd
// drives by writes). Each records what wdd sends it, with the time it
// arrived, from a thread of its own.
#ifndef RIZ_TESTS_DAEMON_STAND_INS_H
#define RIZ_TESTS_DAEMON_STAND_INS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace riz::test {

// What arrived: one datagram, or one byte of a FIFO.
struct Arrival {
    std::string text;
    int64_t atNs;              // CLOCK_MONOTONIC
    bool socketBound = false;  // the daemon socket existed when it arrived
};

// Reads a descriptor until destroyed, keeping every read as an Arrival.
class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    std::vector<Arrival> arrivals() const;
    // The arrivals whose text is `text`.
    std::vector<int64_t> timesOf(const std::string &text) const;
    // Waits until `text` has arrived `count` times.
    bool waitFor(const std::string &text, int timeoutMs, size_t count = 1) const;

protected:
    // Starts reading `fd` (which the recorder then owns); `splitBytes`
    // records each byte on its own.
    void record(int fd, bool splitBytes);

private:
    void run(bool splitBytes);
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

// The service manager's end of the notification protocol.
class NotifySocket : public Recorder {
public:
    // Binds at `path` and sets NOTIFY_SOCKET for the daemons started after.
    explicit NotifySocket(const std::string &path = "/tmp/notify.sock");
};

// A watchdog device: a FIFO at `path`, held open for reading.
class FifoDevice : public Recorder {
public:
    explicit FifoDevice(const std::string &path = "/tmp/watchdog.fifo");
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace riz::test

#endif  // RIZ_TESTS_DAEMON_STAND_INS_H
