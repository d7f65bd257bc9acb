// Starting and stopping the real wdd from a test, talking to it with
// wddctl, and sending it raw datagrams.
//
// Every test program runs in its own mount namespace with a private /tmp
// (riz_test_main), so the daemon a test starts serves that private
// /tmp/.watchdog and keeps its state under /tmp too. The daemon is started
// in a network namespace of its own when that is possible, so that raising
// net.unix.max_dgram_qlen never touches the machine's setting; otherwise it
// is told to leave the setting alone.
#ifndef RIZ_TESTS_DAEMON_WDD_FIXTURE_H
#define RIZ_TESTS_DAEMON_WDD_FIXTURE_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace riz::test {

struct RunResult {
    int exitCode = -1;  // 128 + signal when killed
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs a program to its end (at most `timeoutMs`), capturing its output.
RunResult runProgram(const std::vector<std::string> &argv, int timeoutMs = 20000);

class Wdd {
public:
    explicit Wdd(std::string stateDir = "/tmp/wdd-state");
    ~Wdd();
    Wdd(const Wdd &) = delete;
    Wdd &operator=(const Wdd &) = delete;

    // Where the next start() runs the daemon: in a network namespace of its
    // own when possible (the default), or in the test's, with --keep-qlen.
    enum class Net { Own, Shared };
    void setNet(Net net) { net_ = net; }
    // Runs the next start()'s daemon as this user and group (needs root);
    // its state directory is handed over to it.
    void runAs(uid_t uid, gid_t gid) {
        uid_ = uid;
        gid_ = gid;
    }

    // Starts the daemon with `args` (besides --state-dir) and waits until it
    // says it is ready. False when it stopped instead; log() tells why.
    bool start(const std::vector<std::string> &args = {});
    // Sends `sig` and waits for the daemon to end; returns its exit status
    // (128 + signal when killed).
    int stop(int sig = SIGTERM);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string &stateDir() const { return stateDir_; }
    bool inOwnNetNamespace() const { return ownNet_; }

    // Everything the daemon logged so far (all its runs from this object).
    std::string log() const;
    // Waits until the log holds `text` at least `count` times.
    bool waitForLog(const std::string &text, int timeoutMs = 5000, int count = 1) const;
    int countInLog(const std::string &text) const;

    // wddctl with --state-dir of this daemon.
    RunResult ctl(const std::vector<std::string> &args) const;
    // `wddctl status --json`, and one number from it: a key, or a key
    // inside an object ("accepted", "ping"). -1 when missing.
    std::string statusJson() const;
    int64_t counter(const std::string &key, const std::string &inner = "") const;

    // Resident memory of the daemon, in KiB.
    long residentKiB() const;
    // Descriptors the daemon holds.
    int openDescriptors() const;

private:
    std::string stateDir_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool ownNet_ = false;
    Net net_ = Net::Own;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A number from JSON text as wddctl prints it (see Wdd::counter).
int64_t jsonNumber(const std::string &json, const std::string &key, const std::string &inner = "");

// A bare datagram socket, bound at a path of the caller's choice (or not
// bound at all), for sending the daemon what the library never would.
class RawClient {
public:
    // Binds at `path` (removing a leftover file) unless it is empty.
    explicit RawClient(const std::string &path);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Connects the socket to the daemon socket, as the library does.
    bool connectToDaemon() const;
    bool send(const std::vector<uint8_t> &bytes) const;
    // Sends with `fds` attached as SCM_RIGHTS.
    bool sendWithDescriptors(const std::vector<uint8_t> &bytes, const std::vector<int> &fds) const;
    // The next datagram, if one arrives within `timeoutMs`.
    std::optional<std::vector<uint8_t>> receive(int timeoutMs) const;

private:
    int fd_ = -1;
    std::string path_;
};

// The client socket path of (pid, tid), as the library forms it.
std::string clientPath(pid_t pid, uint32_t tid);

// Request datagrams, well formed unless the caller changes them.
std::vector<uint8_t> registerDatagram(int32_t pid, uint32_t tid, const char *desc, int32_t margin,
                                      int32_t level, int32_t option = 0);
std::vector<uint8_t> shortDatagram(int16_t type, int32_t option = 0);

// An acknowledgement as (type, status), or nothing when `bytes` is not one.
struct Ack {
    int16_t type;
    int32_t status;
};
std::optional<Ack> parseAck(const std::vector<uint8_t> &bytes);

// Writes `text` to `path` and makes it executable.
void writeScript(const std::string &path, const std::string &text);
std::string readFile(const std::string &path);
bool waitForFile(const std::string &path, int timeoutMs);

}  // namespace riz::test

#endif  // RIZ_TESTS_DAEMON_WDD_FIXTURE_H
