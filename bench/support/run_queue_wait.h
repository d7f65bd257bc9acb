// How long a thread of another process waited, runnable, for a CPU: the
// time the machine's scheduling held it off, which a loaded host adds to
// whatever that thread does and which is none of its own doing.
//
// A thread of this process reads the second field of the thread's
// /proc/PID/task/TID/schedstat (the run-queue wait, in ns, summed by the
// kernel each time the thread gets a CPU) every `periodUs`, and keeps the
// samples with the monotonic time they were taken at. heldOffNs() then
// tells the wait that ended within a span of time, erring low: a wait that
// ended just before the span and one whose end the sampler did not see
// before it fell behind count for nothing.
#ifndef RIZ_BENCH_SUPPORT_RUN_QUEUE_WAIT_H
#define RIZ_BENCH_SUPPORT_RUN_QUEUE_WAIT_H

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "riz/common/unique_fd.h"

namespace riz::bench {

class RunQueueWait {
public:
    // A sample is trusted to stand for the moment it follows only when it
    // was taken this soon after it.
    static constexpr int64_t kTrustNs = 300'000;

    RunQueueWait(pid_t pid, pid_t tid, int periodUs = 100) : periodNs_(int64_t{periodUs} * 1000) {
        const std::string path =
            "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat";
        fd_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) return;
        samples_.reserve(1 << 18);
        thread_ = std::thread([this] { run(); });
    }
    ~RunQueueWait() { stop(); }
    RunQueueWait(const RunQueueWait &) = delete;
    RunQueueWait &operator=(const RunQueueWait &) = delete;

    bool ok() const { return thread_.joinable() || !samples_.empty(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // The run-queue wait (ns) that ended between `fromNs` and `toNs`
    // (CLOCK_MONOTONIC); 0 when the samples do not tell.
    int64_t heldOffNs(int64_t fromNs, int64_t toNs) const {
        std::lock_guard<std::mutex> lock(mu_);
        const auto after = [&](int64_t t) {
            return std::lower_bound(samples_.begin(), samples_.end(), t,
                                    [](const Sample &s, int64_t v) { return s.atNs < v; });
        };
        auto from = after(fromNs);
        auto to = after(toNs);
        // The sample right after the span's end stands for it if it came
        // soon; else the last one inside the span does.
        if (to == samples_.end() || to->atNs - toNs > kTrustNs) {
            if (to == samples_.begin()) return 0;
            --to;
        }
        if (from == samples_.end() || to < from) return 0;
        return std::max<int64_t>(0, to->waitNs - from->waitNs);
    }

private:
    struct Sample {
        int64_t atNs;
        int64_t waitNs;
    };

    void run() {
        char buf[128];
        while (!stop_.load(std::memory_order_relaxed)) {
            const int64_t before = monotonicNs();
            const ssize_t n = pread(fd_.get(), buf, sizeof buf - 1, 0);
            const int64_t after = monotonicNs();
            if (n <= 0) break;  // the thread is gone
            buf[n] = '\0';
            char *rest = nullptr;
            std::strtoll(buf, &rest, 10);  // time on a CPU
            const int64_t wait = std::strtoll(rest, nullptr, 10);
            {
                std::lock_guard<std::mutex> lock(mu_);
                samples_.push_back({before + (after - before) / 2, wait});
            }
            const int64_t next = before + periodNs_;
            const timespec ts{static_cast<time_t>(next / 1'000'000'000),
                              static_cast<long>(next % 1'000'000'000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
    }

    const int64_t periodNs_;
    UniqueFd fd_;
    mutable std::mutex mu_;
    std::vector<Sample> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace riz::bench

#endif  // RIZ_BENCH_SUPPORT_RUN_QUEUE_WAIT_H
