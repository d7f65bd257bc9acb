#include "tests/daemon/wdd_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "riz/daemon/derurodaz.h"

namespace riz::test {
namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    const int64_t deadline = nowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return exitCodeOf(status);
        if (r < 0) return -1;
        if (nowMs() > deadline) {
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

// ---------------------------------------------------------------------------
// Wdd
// ---------------------------------------------------------------------------

Wdd::Wdd(std::string stateDir) : stateDir_(std::move(stateDir)), logPath_(stateDir_ + ".log") {
    // Each daemon starts from nothing, even when an earlier test in the same
    // process used the same directory.
    runProgram({"/bin/rm", "-rf", stateDir_, logPath_, WATCHDOG_NODEDOWN_FILE});
    mkdir(stateDir_.c_str(), 0700);
}

Wdd::~Wdd() {
    if (pid_ > 0) stop(SIGKILL);
    // A sanitizer build of the daemon reports into its log, not to the test.
    const std::string all = log();
    const size_t at = all.find("Sanitizer");
    if (at != std::string::npos)
        ADD_FAILURE() << "the daemon reported:\n" << all.substr(at > 200 ? at - 200 : 0, 4000);
}

bool Wdd::start(const std::vector<std::string> &args) {
    std::vector<std::string> plain = {WDD_PATH, "--state-dir", stateDir_};
    plain.insert(plain.end(), args.begin(), args.end());
    std::vector<std::string> keepQlen = plain;
    keepQlen.push_back("--keep-qlen");
    std::vector<char *> plainArgv = argvOf(plain);
    std::vector<char *> keepArgv = argvOf(keepQlen);

    if (uid_ != 0 && chown(stateDir_.c_str(), uid_, gid_) != 0) return false;
    const int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
        dup2(logFd, STDERR_FILENO);
        dup2(logFd, STDOUT_FILENO);
        execv(WDD_PATH, ownNet ? plainArgv.data() : keepArgv.data());
        _exit(127);
    }
    close(report[1]);
    close(logFd);
    char flag = '0';
    if (read(report[0], &flag, 1) != 1) flag = '0';
    close(report[0]);
    ownNet_ = flag == '1';
    pid_ = pid;

    const int64_t deadline = nowMs() + 10000;
    while (nowMs() < deadline) {
        if (log().find("ready:", logBefore) != std::string::npos) return true;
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

int Wdd::stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    const int code = waitFor(pid_, 10000);
    pid_ = -1;
    return code;
}

std::string Wdd::log() const {
    return readFile(logPath_);
}

int Wdd::countInLog(const std::string &text) const {
    const std::string all = log();
    int count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++count;
    return count;
}

bool Wdd::waitForLog(const std::string &text, int timeoutMs, int count) const {
    const int64_t deadline = nowMs() + timeoutMs;
    do {
        if (countInLog(text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (nowMs() < deadline);
    return countInLog(text) >= count;
}

RunResult Wdd::ctl(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {WDDCTL_PATH, "--state-dir", stateDir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
}

std::string Wdd::statusJson() const {
    return ctl({"status", "--json"}).out;
}

int64_t Wdd::counter(const std::string &key, const std::string &inner) const {
    return jsonNumber(statusJson(), key, inner);
}

long Wdd::residentKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int Wdd::openDescriptors() const {
    DIR *dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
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

// ---------------------------------------------------------------------------
// RawClient and datagrams
// ---------------------------------------------------------------------------

RawClient::RawClient(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || path.empty()) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

namespace {
sockaddr_un daemonAddress() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, WATCHDOG_DAEMON_SOCKET);
    return addr;
}
}  // namespace

bool RawClient::connectToDaemon() const {
    sockaddr_un addr = daemonAddress();
    return connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool RawClient::send(const std::vector<uint8_t> &bytes) const {
    return sendWithDescriptors(bytes, {});
}

bool RawClient::sendWithDescriptors(const std::vector<uint8_t> &bytes,
                                    const std::vector<int> &fds) const {
    sockaddr_un addr = daemonAddress();
    iovec iov{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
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

std::string clientPath(pid_t pid, uint32_t tid) {
    char buf[64];
    std::snprintf(buf, sizeof buf, WATCHDOG_CLIENT_SOCKET_FORMAT, WATCHDOG_CLIENT_SOCKET_PREFIX,
                  static_cast<int>(pid), static_cast<int>(static_cast<int32_t>(tid)));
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
    const int64_t deadline = nowMs() + timeoutMs;
    struct stat st {};
    do {
        if (stat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (nowMs() < deadline);
    return stat(path.c_str(), &st) == 0;
}

}  // namespace riz::test
