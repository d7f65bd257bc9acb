// Pinning a benchmark's senders and receiver to cores of their own, so that
// they never take turns on one core and the scheduler moves neither between
// rounds: the receiver on the core this process may use that was idlest
// just now, everything else of this process on the others (each sender
// thread on one of them, the idlest first). The idlest, not the first: a
// benchmark running beside this one has its realtime receiver on the core
// it chose, and two of them on one core would take turns.
// A receiver's other threads go on the others too.
// With fewer than two cores nothing is pinned.
#ifndef RIZ_BENCH_SUPPORT_PINNING_H
#define RIZ_BENCH_SUPPORT_PINNING_H

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace riz::bench {

class Pinning {
public:
    // Takes the receiver's core away from this process (the threads started
    // afterwards inherit that).
    Pinning() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus_.push_back(cpu);
        byIdleness(&cpus_);
        if (cpus_.size() < 2) {
            cpus_.clear();
            return;
        }
        original_ = allowed;
        cpu_set_t rest = allowed;
        CPU_CLR(cpus_[0], &rest);
        sched_setaffinity(0, sizeof rest, &rest);
    }
    ~Pinning() {
        if (!cpus_.empty()) sched_setaffinity(0, sizeof original_, &original_);
    }
    Pinning(const Pinning &) = delete;
    Pinning &operator=(const Pinning &) = delete;

    bool pinned() const { return !cpus_.empty(); }
    // The receiver's core, or -1.
    int receiverCpu() const { return cpus_.empty() ? -1 : cpus_[0]; }

    // Thread `tid` (of any process) on the receiver's core.
    bool pinReceiverThread(pid_t tid) const {
        if (cpus_.empty()) return true;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus_[0], &one);
        return sched_setaffinity(tid, sizeof one, &one) == 0;
    }

    // The receiving thread of process `pid`, its main thread, on the
    // receiver's core, and its other threads (a daemon's writer, say) on
    // the other cores, where they would not wait for the receiver's turn.
    bool pinReceiver(pid_t pid) const {
        if (cpus_.empty()) return true;
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR *tasks = opendir(dir.c_str());
        if (tasks == nullptr) return false;
        bool ok = true;
        while (dirent *e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
            ok &= tid == pid ? pinReceiverThread(tid) : pinElsewhere(tid);
        }
        closedir(tasks);
        return ok;
    }

    // The calling thread on sender core `index` (taken in turn from the
    // cores other than the receiver's).
    void pinSender(int index) const {
        if (cpus_.empty()) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus_[1 + static_cast<size_t>(index) % (cpus_.size() - 1)], &one);
        sched_setaffinity(0, sizeof one, &one);
    }

    // The calling thread under the policy wdd gives its loop (SCHED_RR,
    // priority 1) where this process may, so that other load on its core
    // no longer decides how fast it sends, and so how big the batches the
    // receiver reads (best effort). Only for threads that sleep or wait
    // whenever the receiver falls behind, and pinned away from the
    // receiver.
    static void runAheadOfLoad() {
        sched_param param{};
        param.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) != 0) {
            // The ordinary policy, as before.
        }
    }

    // The calling thread back under the ordinary policy.
    static void runOrdinary() {
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }

private:
    // Each CPU's busy time so far (/proc/stat, in ticks), by CPU number.
    static std::vector<long long> busyTicks() {
        std::vector<long long> busy;
        FILE *f = std::fopen("/proc/stat", "r");
        if (f == nullptr) return busy;
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            int cpu;
            long long user, nice, system, idle, iowait, irq, softirq, steal;
            if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &user,
                            &nice, &system, &idle, &iowait, &irq, &softirq, &steal) != 9 ||
                cpu < 0 || cpu >= CPU_SETSIZE)
                continue;
            if (busy.size() <= static_cast<size_t>(cpu)) busy.resize(static_cast<size_t>(cpu) + 1);
            busy[static_cast<size_t>(cpu)] = user + nice + system + irq + softirq + steal;
        }
        std::fclose(f);
        return busy;
    }

    // `cpus` in order of how busy each was over the last 200 ms, the idlest
    // first (left as they are when /proc/stat cannot tell).
    static void byIdleness(std::vector<int> *cpus) {
        const std::vector<long long> before = busyTicks();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<long long> after = busyTicks();
        auto busy = [&](int cpu) {
            const size_t c = static_cast<size_t>(cpu);
            return c < before.size() && c < after.size() ? after[c] - before[c] : 0;
        };
        std::stable_sort(cpus->begin(), cpus->end(),
                         [&](int a, int b) { return busy(a) < busy(b); });
    }

    bool pinElsewhere(pid_t tid) const {
        cpu_set_t rest = original_;
        CPU_CLR(cpus_[0], &rest);
        return sched_setaffinity(tid, sizeof rest, &rest) == 0;
    }

    std::vector<int> cpus_;
    cpu_set_t original_{};
};

}  // namespace riz::bench

#endif  // RIZ_BENCH_SUPPORT_PINNING_H
