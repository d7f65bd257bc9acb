#include "tests/support/wdd_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "riz/common/clock.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

// Writes `text` into a /proc file of the calling process (after fork:
// system calls only).
bool writeProcFile(const char *path, const char *text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t want = static_cast<ssize_t>(std::strlen(text));
    const bool ok = write(fd, text, static_cast<size_t>(want)) == want;
    close(fd);
    return ok;
}

// Enters a new user namespace in which the caller's uid and gid are 0.
bool becomeRootOfOwnUserNamespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // After setuid() the process is not dumpable, and its /proc files are
    // root's: its own id maps could not be written.
    prctl(PR_SET_DUMPABLE, 1);
    if (unshare(CLONE_NEWUSER) != 0) return false;
    char map[64];
    writeProcFile("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    if (!writeProcFile("/proc/self/uid_map", map)) return false;
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    return writeProcFile("/proc/self/gid_map", map);
}

std::vector<char *> argvOf(std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for `pid` for at most `timeoutMs`; kills it after that.
int waitFor(pid_t pid, int timeoutMs) {
    const int64_t deadline = monotonicMs() + timeoutMs;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return exitCodeOf(status);
        if (r < 0) return -1;
        if (monotonicMs() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return exitCodeOf(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void readAll(int fd, std::string *out) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        out->append(buf, static_cast<size_t>(n));
    }
}

std::string readWhole(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

RunResult runProgram(const std::vector<std::string> &args, int timeoutMs) {
    std::vector<std::string> copy = args;
    std::vector<char *> argv = argvOf(copy);
    // Output goes through files, so that a chatty program never blocks on a
    // full pipe while we wait for it.
    char outPath[] = "/tmp/run-out-XXXXXX";
    char errPath[] = "/tmp/run-err-XXXXXX";
    int outFd = mkstemp(outPath);
    int errFd = mkstemp(errPath);
    RunResult result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    result.exitCode = waitFor(pid, timeoutMs);
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    readAll(outFd, &result.out);
    readAll(errFd, &result.err);
    close(outFd);
    close(errFd);
    unlink(outPath);
    unlink(errPath);
    return result;
}

int64_t jsonNumber(const std::string &json, const std::string &key, const std::string &inner) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    at += key.size() + 3;
    if (!inner.empty()) {
        const size_t end = json.find('}', at);
        at = json.find("\"" + inner + "\":", at);
        if (at == std::string::npos || at > end) return -1;
        at += inner.size() + 3;
    }
    return std::strtoll(json.c_str() + at, nullptr, 10);
}

int64_t cpuNsOf(pid_t pid) {
    // Every thread's: /proc/PID/schedstat is the main thread's alone.
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (tasks == nullptr) return -1;
    int64_t total = -1;
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (in >> ns) total = std::max<int64_t>(total, 0) + ns;
    }
    closedir(tasks);
    return total;
}

long residentKiBOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int descriptorsOf(pid_t pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// ---------------------------------------------------------------------------
// WddProcess
// ---------------------------------------------------------------------------

WddProcess::WddProcess(std::string wddPath, std::string wddctlPath, std::string stateDir)
    : wddPath_(std::move(wddPath)),
      wddctlPath_(std::move(wddctlPath)),
      stateDir_(std::move(stateDir)),
      logPath_(stateDir_ + ".log") {
    // Each daemon starts from nothing, even when an earlier test in the same
    // process used the same directory.
    runProgram({"/bin/rm", "-rf", stateDir_, logPath_, "/tmp/.watchdog/nodedown"});
    mkdir(stateDir_.c_str(), 0700);
}

WddProcess::~WddProcess() {
    if (pid_ > 0) stop(SIGKILL);
    joinTee();
}

bool WddProcess::start(const std::vector<std::string> &args) {
    // Another user may not reach the build tree (a home of mode 0700).
    const std::string wdd = uid_ != 0 ? programAnyUserCanRun(wddPath_) : wddPath_;
    std::vector<std::string> plain = {wdd, "--state-dir", stateDir_};
    // Never the machine's /etc/wdd.conf: an empty file of the test's own,
    // unless the test names one.
    bool namesConfig = false;
    for (const std::string &a : args)
        namesConfig = namesConfig || a.rfind("--config", 0) == 0;
    if (!namesConfig) {
        const std::string emptyConfig = stateDir_ + ".conf";
        close(open(emptyConfig.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // The daemon trusts only a file of root's or its own user's, and a
        // daemon in a user namespace of its own cannot tell root's.
        if (uid_ != 0 && chown(emptyConfig.c_str(), uid_, gid_) != 0) return false;
        plain.push_back("--config=" + emptyConfig);
    }
    // Nor the machine's /var/lib/wdd.
    plain.push_back("--record-dir=" + stateDir_ + "-record");
    plain.insert(plain.end(), args.begin(), args.end());
    std::vector<std::string> keepQlen = plain;
    keepQlen.push_back("--keep-qlen");
    std::vector<char *> plainArgv = argvOf(plain);
    std::vector<char *> keepArgv = argvOf(keepQlen);

    joinTee();
    if (uid_ != 0 && chown(stateDir_.c_str(), uid_, gid_) != 0) return false;
    int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int outFd = logFd;
    int teePipe[2] = {-1, -1};
    if (observer_) {
        if (pipe2(teePipe, O_CLOEXEC) != 0 || pipe2(teeStop_, O_CLOEXEC) != 0) return false;
        outFd = teePipe[1];
    }
    const size_t logBefore = log().size();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        const bool ownNet = net_ == Net::Own && unshare(CLONE_NEWNET) == 0;
        char flag = ownNet ? '1' : '0';
        if (write(report[1], &flag, 1) != 1) _exit(126);
        if (uid_ != 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
            _exit(125);
        if (userNs_ && !becomeRootOfOwnUserNamespace()) _exit(124);
        dup2(outFd, STDERR_FILENO);
        dup2(outFd, STDOUT_FILENO);
        // Nothing else the test (or whatever started it) holds: a daemon that
        // outlives its test must keep no lock or pipe of theirs open.
        close_range(3, ~0U, 0);
        execv(wdd.c_str(), ownNet ? plainArgv.data() : keepArgv.data());
        _exit(127);
    }
    close(report[1]);
    if (observer_) {
        close(teePipe[1]);
        tee_ = std::thread([this, fd = teePipe[0], logFd] { teeLog(fd, logFd); });
    } else {
        close(logFd);
    }
    char flag = '0';
    if (read(report[0], &flag, 1) != 1) flag = '0';
    close(report[0]);
    ownNet_ = flag == '1';
    pid_ = pid;

    const int64_t deadline = monotonicMs() + 10000;
    for (int round = 1; monotonicMs() < deadline; ++round) {
        if (log().find("ready:", logBefore) != std::string::npos) return true;
        // A daemon that logs to the journal says nothing here: its control
        // socket answering tells as well.
        if (round % 20 == 0 && ctl({"status"}).exitCode == 0) return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop(SIGKILL);
    return false;
}

// Copies the daemon's output into the log file and hands each line to the
// observer as it arrives. Ends once stop() says so and the pipe is drained
// (a program the daemon started may still hold the pipe open).
void WddProcess::teeLog(int pipeFd, int logFd) {
    std::string pending;
    char buf[65536];
    bool stopping = false;
    for (;;) {
        pollfd pfd[2] = {{pipeFd, POLLIN, 0}, {teeStop_[0], POLLIN, 0}};
        if (poll(pfd, stopping ? 1 : 2, stopping ? 0 : -1) < 0 && errno != EINTR) break;
        if (pfd[1].revents) stopping = true;
        if (!(pfd[0].revents & (POLLIN | POLLHUP))) {
            if (stopping) break;
            continue;
        }
        const ssize_t n = read(pipeFd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        const int64_t arrivedNs = monotonicNs();
        if (write(logFd, buf, static_cast<size_t>(n)) != n) {
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl = pending.find('\n'); nl != std::string::npos;
             nl = pending.find('\n', start)) {
            observer_(pending.substr(start, nl - start), arrivedNs);
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    close(pipeFd);
    close(logFd);
}

void WddProcess::joinTee() {
    if (!tee_.joinable()) return;
    if (write(teeStop_[1], "x", 1) != 1) {
    }
    tee_.join();
    close(teeStop_[0]);
    close(teeStop_[1]);
    teeStop_[0] = teeStop_[1] = -1;
}

int WddProcess::stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    const int code = waitFor(pid_, 10000);
    pid_ = -1;
    joinTee();
    return code;
}

std::string WddProcess::log() const {
    return readWhole(logPath_);
}

int WddProcess::countInLog(const std::string &text) const {
    const std::string all = log();
    int count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++count;
    return count;
}

bool WddProcess::waitForLog(const std::string &text, int timeoutMs, int count) const {
    const int64_t deadline = monotonicMs() + timeoutMs;
    do {
        if (countInLog(text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (monotonicMs() < deadline);
    return countInLog(text) >= count;
}

RunResult WddProcess::ctl(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {wddctlPath_, "--state-dir", stateDir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
}

std::string WddProcess::statusJson() const {
    return ctl({"status", "--json"}).out;
}

int64_t WddProcess::counter(const std::string &key, const std::string &inner) const {
    return jsonNumber(statusJson(), key, inner);
}

}  // namespace riz::test
