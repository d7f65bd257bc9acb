#include "riz/wdd/core/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "riz/common/sys.h"
#include "riz/common/unique_fd.h"

namespace riz::wdd {
namespace {

// Reads a small /proc file relative to `dirFd` into `buf`; its length, or -1.
ssize_t readSmall(int dirFd, const char *name, char *buf, size_t size) {
    UniqueFd fd(openat(dirFd, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    const ssize_t n = sys::retryOnEintr([&] { return read(fd.get(), buf, size - 1); });
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

// The fields of a stat line after "(comm)": the state is [0], num_threads
// [17].
std::vector<const char *> statFields(char *line) {
    std::vector<const char *> fields;
    char *close = std::strrchr(line, ')');
    if (close == nullptr) return fields;
    for (char *p = close + 1; *p;) {
        while (*p == ' ')
            ++p;
        if (!*p) break;
        fields.push_back(p);
        while (*p && *p != ' ')
            ++p;
        if (*p) *p++ = '\0';
    }
    return fields;
}

// The process's CPU clock, read in one system call: the stat file gives
// the same sum, but opening, formatting and parsing it for a process of
// hundreds of threads costs the busy daemon tens of microseconds a sample.
// The clock's id is the kernel's encoding of a process clock (the pid,
// complemented and shifted, and the scheduler's clock), which
// clock_getcpuclockid() builds too, at the price of checking it first with
// a second call.
int64_t processCpuMs(pid_t pid) {
    if (pid <= 0) return -1;
    constexpr clockid_t kSchedulerClock = 2;
    const clockid_t clock =
        static_cast<clockid_t>(~static_cast<unsigned>(pid) << 3) | kSchedulerClock;
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return -1;
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

UniqueFd openProcDir(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    return UniqueFd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void countThread(Snapshot &s, char state, int taskFd, const char *tid,
                 std::map<std::string, int> &wchans) {
    switch (state) {
    case 'R':
        ++s.running;
        return;
    case 'S':
    case 'I':
        ++s.sleeping;
        break;
    case 'D':
        ++s.disk;
        break;
    case 'T':
    case 't':
        ++s.stopped;
        return;
    case 'Z':
    case 'X':
        ++s.zombie;
        return;
    default:
        return;
    }
    char path[300];
    std::snprintf(path, sizeof path, "%s/wchan", tid);
    char buf[128];
    if (readSmall(taskFd, path, buf, sizeof buf) > 0 && std::strcmp(buf, "0") != 0) ++wchans[buf];
}

std::string wchanText(const std::map<std::string, int> &wchans) {
    std::vector<std::pair<int, std::string>> byCount;
    for (const auto &w : wchans)
        byCount.push_back({-w.second, w.first});
    std::sort(byCount.begin(), byCount.end());
    std::string out;
    for (const auto &w : byCount) {
        std::string part = w.second;
        if (w.first < -1) part.append(":").append(std::to_string(-w.first));
        if (out.size() + part.size() + 1 > 55) break;  // what an event record holds
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

}  // namespace

CpuSample sampleCpu(pid_t pid, int64_t nowUs) {
    CpuSample sample;
    sample.atUs = nowUs;
    sample.cpuMs = processCpuMs(pid);
    return sample;
}

Snapshot takeSnapshot(pid_t pid, const CpuSample &since, int64_t nowUs) {
    Snapshot s;
    const UniqueFd dir = openProcDir(pid);
    char line[1024];
    if (!dir || readSmall(dir.get(), "stat", line, sizeof line) <= 0) return s;
    const std::vector<const char *> f = statFields(line);
    if (f.size() <= 17) return s;
    s.taken = true;
    s.state = f[0][0];
    s.threads = static_cast<uint32_t>(std::strtoul(f[17], nullptr, 10));
    const int64_t cpuMs = processCpuMs(pid);
    if (since.cpuMs >= 0 && cpuMs >= since.cpuMs) {
        s.cpuMs = cpuMs - since.cpuMs;
        s.cpuWindowMs = (nowUs - since.atUs) / 1000;
    }

    UniqueFd taskFd(openat(dir.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!taskFd) return s;
    DIR *tasks = fdopendir(dup(taskFd.get()));
    if (tasks == nullptr) return s;
    std::map<std::string, int> wchans;
    size_t looked = 0;
    while (dirent *d = readdir(tasks)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        if (++looked > kMaxThreadsRead) break;
        char path[300];
        std::snprintf(path, sizeof path, "%s/stat", d->d_name);
        if (readSmall(taskFd.get(), path, line, sizeof line) <= 0) continue;
        const std::vector<const char *> tf = statFields(line);
        if (!tf.empty()) countThread(s, tf[0][0], taskFd.get(), d->d_name, wchans);
    }
    closedir(tasks);
    s.wchan = wchanText(wchans);
    return s;
}

std::string snapshotText(const Snapshot &s) {
    if (!s.taken) return "no snapshot (the process is gone)";
    std::string out(1, s.state);
    out += ", " + std::to_string(s.threads) + (s.threads == 1 ? " thread" : " threads");
    std::string states;
    auto add = [&](uint16_t n, const char *name) {
        if (n) states += (states.empty() ? "" : ", ") + std::to_string(n) + " " + name;
    };
    add(s.running, "R");
    add(s.sleeping, "S");
    add(s.disk, "D");
    add(s.stopped, "T");
    add(s.zombie, "Z");
    if (!states.empty()) out += " (" + states + ")";
    if (s.cpuMs >= 0)
        out +=
            ", cpu " + std::to_string(s.cpuMs) + " ms in " + std::to_string(s.cpuWindowMs) + " ms";
    if (!s.wchan.empty()) out += ", waiting in " + s.wchan;
    return out;
}

}  // namespace riz::wdd
