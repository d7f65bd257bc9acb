// The real wdd as a child process of a test or a benchmark: starting it,
// waiting for it to be ready, stopping or killing it, asking it for its
// status with wddctl, and watching what it costs (memory, descriptors, CPU).
//
// Nothing here uses GoogleTest, so benchmarks start the daemon exactly as
// the tests do (tests/daemon/wdd_fixture.h adds the test-side checks).
//
// The caller runs in a private /tmp (tests/support/isolate.h), so the daemon
// serves that private /tmp/.watchdog and keeps its state there too. The
// daemon is started in a network namespace of its own when that is
// possible, so that raising net.unix.max_dgram_qlen never touches the
// machine's setting; otherwise it is told to leave the setting alone.
#ifndef RIZ_TESTS_SUPPORT_WDD_PROCESS_H
#define RIZ_TESTS_SUPPORT_WDD_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace riz::test {

struct RunResult {
    int exitCode = -1;  // 128 + signal when killed
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs a program to its end (at most `timeoutMs`), capturing its output.
RunResult runProgram(const std::vector<std::string> &argv, int timeoutMs = 20000);

// A number from JSON text as wddctl prints it: a key, or a key inside an
// object ("accepted", "ping"). -1 when missing.
int64_t jsonNumber(const std::string &json, const std::string &key, const std::string &inner = "");

// Nanoseconds that the threads of process `pid` have spent on a CPU
// (/proc/PID/task/*/schedstat), or -1 when it cannot be read.
int64_t cpuNsOf(pid_t pid);
// Resident memory of process `pid` in KiB, or -1.
long residentKiBOf(pid_t pid);
// Descriptors that process `pid` holds, or -1.
int descriptorsOf(pid_t pid);

class WddProcess {
public:
    WddProcess(std::string wddPath, std::string wddctlPath, std::string stateDir);
    ~WddProcess();
    WddProcess(const WddProcess &) = delete;
    WddProcess &operator=(const WddProcess &) = delete;

    // Called with every line the daemon logs (without its newline) and the
    // CLOCK_MONOTONIC time in ns at which it arrived, from a thread of its
    // own. Set before start(); the log file gets every line as before.
    using LineObserver = std::function<void(const std::string &line, int64_t arrivedNs)>;
    void observeLines(LineObserver observer) { observer_ = std::move(observer); }

    // Where the next start() runs the daemon: in a network namespace of its
    // own when possible (the default), or in the caller's, with --keep-qlen.
    enum class Net { Own, Shared };
    void setNet(Net net) { net_ = net; }
    // Runs the next start()'s daemon as this user and group (needs root);
    // its state directory is handed over to it.
    void runAs(uid_t uid, gid_t gid) {
        uid_ = uid;
        gid_ = gid;
    }
    // Runs the next start()'s daemon (as the runAs() user) in a user
    // namespace of its own in which that user is root, as an unprivileged
    // user may run it.
    void inUserNamespace() { userNs_ = true; }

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
    // `wddctl status --json`, and one number from it (see jsonNumber).
    std::string statusJson() const;
    int64_t counter(const std::string &key, const std::string &inner = "") const;

    // Resident memory of the daemon, in KiB.
    long residentKiB() const { return residentKiBOf(pid_); }
    // Descriptors the daemon holds.
    int openDescriptors() const { return descriptorsOf(pid_); }
    // CPU time the daemon has used, in ns.
    int64_t cpuNs() const { return cpuNsOf(pid_); }

private:
    void teeLog(int pipeFd, int logFd);
    void joinTee();

    std::string wddPath_;
    std::string wddctlPath_;
    std::string stateDir_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool ownNet_ = false;
    Net net_ = Net::Own;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool userNs_ = false;
    LineObserver observer_;
    std::thread tee_;
    int teeStop_[2] = {-1, -1};
};

}  // namespace riz::test

#endif  // RIZ_TESTS_SUPPORT_WDD_PROCESS_H
