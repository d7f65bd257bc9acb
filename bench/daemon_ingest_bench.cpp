// wdd under the ping load of many clients, against a raw receiver on the
// same socket path, fed by the same senders in the same run.
//
// Ingest: 10 000 registered clients (the library's handles, in this
// process) ping wdd. In alternating windows the daemon socket is served by
// wdd and by a raw receiver (bench/support/raw_daemon.h: a blocking
// recvmmsg loop that reads addresses and credentials, as any daemon that
// authenticates its clients must); the senders stay the same and reconnect
// by themselves when the socket changes hands. Two loads:
//   - one sender thread at full speed: the receiver takes what it sends
//     (the queue between them is bounded, so over a window the receiver
//     takes what was sent), and its pings per second of the receiver's CPU
//     time are the receiver's capacity: the rate it takes while it is on a
//     CPU, whether the sender keeps it busy all the time or not (the
//     figure reports how busy, and the rate);
//   - a fixed total rate from four threads, below either receiver's limit,
//     so that both take all of it: the receiver's CPU time per ping
//     (/proc/PID/schedstat) is its whole cost.
// A third receiver, the raw loop without credentials, shows what the
// kernel charges for them. The receivers take turns in rounds (each round
// in the reverse order of the last), the receiver pinned to a core of its
// own and each sender thread to another (bench/support/pinning.h), the
// senders and every receiver under wdd's realtime policy (so that other
// load on their cores decides neither how fast pings come nor how big
// the batches read), and a
// figure's ratio is the median of its rounds' paired ratios, reported with
// their spread: a machine whose speed swings between rounds moves both
// sides of a round alike. wdd runs as a supervised host watchdog would: a
// watchdog device to feed and a service manager asking for keep-alives
// (stand-ins: a FIFO and a datagram socket).
//
// Miss detection: 10 000 clients with a 200 ms margin ping every 50 ms
// (pinned and paced as above); now and then some stop. A miss is late by the time from the client's
// deadline, taken as the time just before its last ping was sent plus the
// margin (the daemon can only set the deadline later, so the figure errs
// on the late side), to the daemon's report of it: the time of its miss
// event (`wddctl events --json`, on the same monotonic clock). Less the
// time in between that the daemon's thread waited, runnable, for a CPU
// (bench/support/run_queue_wait.h): on a loaded host that is the machine's
// scheduling, not the daemon's lateness (the kernel here does not preempt
// in kernel code, so even a realtime thread waits for the task on its core
// to reach a preemption point). The figure shows the lateness with that
// wait, and at the arrival of the daemon's log line through a pipe here,
// beside it. The baseline is the least any daemon could do: a timerfd armed
// at the same deadlines, its expiry written as a line into a pipe, timed
// the same way (its thread's wait for a CPU taken off too), while the same
// load runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/client_fleet.h"
#include "bench/support/figures.h"
#include "bench/support/pinning.h"
#include "bench/support/raw_daemon.h"
#include "bench/support/run_queue_wait.h"
#include "riz/common/clock.h"
#include "riz/common/unique_fd.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/support/wdd_process.h"

namespace {

using riz::bench::atLeast;
using riz::bench::atMost;
using riz::bench::ClientFleet;
using riz::bench::median;
using riz::bench::Pinning;
using riz::bench::quantile;
using riz::bench::RawDaemon;
using riz::test::WddProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using riz::monotonicNs;

void sleepUntilNs(int64_t ns) {
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

struct alignas(64) SenderCounts {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> failed{0};
};

// ---------------------------------------------------------------------------
// Ingest
// ---------------------------------------------------------------------------

// The load: four sender threads, all paced for the fixed load of the CPU
// figure, or one of them at full speed for the rate figure. One library
// client at full speed keeps either receiver busy all the time (the figures
// report how busy); more of them only fight over the receiving socket's
// lock, and then the kernel's lock contention (paravirtualised spinlocks on
// this machine), not the receiver, sets a rate that swings by a third from
// one window to the next.
constexpr int kSenderThreads = 4;
// The fixed load: below what either receiver can take here, so that both
// receive all of it and only their cost differs.
constexpr double kFixedLoad = 250000;

struct Figures {
    std::vector<double> rate;        // pings/s with one sender at full speed
    std::vector<double> capacity;    // of them, pings per second of CPU time
    std::vector<double> cpuPerPing;  // ns at the fixed load
    std::vector<double> busy;        // share of the time on a CPU, at full speed
};

struct IngestResult {
    bool ok = false;
    std::string error;
    size_t clients = 0;
    Figures wdd, raw, plain;   // wdd; raw loop with credentials; raw loop without
    uint64_t failedPings = 0;  // in measurement windows
    uint64_t keepAlives = 0;   // WATCHDOG=1 received by the stand-in manager
    uint64_t devicePets = 0;   // bytes received by the stand-in device
};

// Pings all clients in turn, each thread its own share of them.
class Senders {
public:
    // Paced in groups of `group` pings, so that the clock is read rarely;
    // 1 sends them one by one at random (exponential gaps), as independent
    // clients send.
    Senders(ClientFleet &fleet, const Pinning &pinning, int group = 32)
        : fleet_(fleet), group_(group) {
        for (int t = 0; t < kSenderThreads; ++t)
            threads_.emplace_back([this, t, &pinning] {
                pinning.pinSender(t);
                Pinning::runAheadOfLoad();
                run(t);
            });
    }
    ~Senders() {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
    }
    // 0: the first thread at full speed, the others idle; else every
    // thread paced for its share of `totalRate`.
    void pace(double totalRate) { rate_ = totalRate; }
    uint64_t sent() const { return sum(&SenderCounts::sent); }
    uint64_t failed() const { return sum(&SenderCounts::failed); }

private:
    uint64_t sum(std::atomic<uint64_t> SenderCounts::*which) const {
        uint64_t total = 0;
        for (const SenderCounts &c : counts_)
            total += (c.*which).load(std::memory_order_relaxed);
        return total;
    }

    void run(int t) {
        const size_t n = fleet_.size();
        const size_t from = n * static_cast<size_t>(t) / kSenderThreads;
        const size_t to = n * static_cast<size_t>(t + 1) / kSenderThreads;
        SenderCounts &mine = counts_[t];
        double rate = -1;
        int64_t start = 0;
        uint64_t done = 0;
        double jitterNs = 0;  // of the single pings, so far
        std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
        size_t i = from;
        while (!stop_.load(std::memory_order_relaxed)) {
            if (rate != rate_.load(std::memory_order_relaxed)) {
                rate = rate_.load(std::memory_order_relaxed);
                start = monotonicNs();
                done = 0;
                jitterNs = 0;
            }
            if (rate == 0 && t != 0) {
                std::this_thread::sleep_for(milliseconds(1));
                continue;
            }
            if (rate > 0) {
                const double perThread = rate / kSenderThreads;
                // Single pings come at random, as from independent clients
                // (exponential gaps of the same mean): evenly spaced, the
                // threads' phases, fixed for a whole run under the realtime
                // policy, would decide how many reach a receiver together.
                if (group_ == 1)
                    jitterNs +=
                        std::exponential_distribution<double>(1.0)(random) * 1e9 / perThread -
                        1e9 / perThread;
                const int64_t due =
                    start +
                    static_cast<int64_t>(static_cast<double>(done) * 1e9 / perThread + jitterNs);
                if (due > monotonicNs()) sleepUntilNs(due);
            }
            for (int k = 0; k < group_; ++k, ++done) {
                if (WatchdogPing(&fleet_.handle(i), 0) == WATCHDOG_SUCCESS)
                    mine.sent.fetch_add(1, std::memory_order_relaxed);
                else
                    mine.failed.fetch_add(1, std::memory_order_relaxed);
                if (++i == to) i = from;
            }
        }
    }

    ClientFleet &fleet_;
    const int group_;
    std::atomic<bool> stop_{false};
    std::atomic<double> rate_{0};
    SenderCounts counts_[kSenderThreads];
    std::vector<std::thread> threads_;
};

// One window of `windowMs` after `settleMs`: the rate of pings handed to the
// kernel and the receiver's CPU time per ping. The queue between senders and
// receiver is bounded, so over the window the receiver takes what was sent.
template <typename CpuNs>
void measure(Senders &senders, double load, int settleMs, int windowMs, CpuNs cpuNs, Figures *out,
             IngestResult *r) {
    senders.pace(load);
    std::this_thread::sleep_for(milliseconds(settleMs));
    const uint64_t sent0 = senders.sent(), failed0 = senders.failed();
    const int64_t cpu0 = cpuNs(), t0 = monotonicNs();
    std::this_thread::sleep_for(milliseconds(windowMs));
    const uint64_t sent1 = senders.sent(), failed1 = senders.failed();
    const int64_t cpu1 = cpuNs(), t1 = monotonicNs();
    const double pings = static_cast<double>(sent1 - sent0);
    if (load == 0) {
        out->rate.push_back(pings * 1e9 / static_cast<double>(t1 - t0));
        out->capacity.push_back(cpu1 > cpu0 ? pings * 1e9 / static_cast<double>(cpu1 - cpu0) : 0);
        out->busy.push_back(static_cast<double>(cpu1 - cpu0) / static_cast<double>(t1 - t0));
    } else {
        out->cpuPerPing.push_back(pings > 0 ? static_cast<double>(cpu1 - cpu0) / pings : 0);
    }
    r->failedPings += failed1 - failed0;
}

// What wdd is measured with: a watchdog device (a FIFO, held open here for
// reading) and a service manager that asks for keep-alives (a datagram
// socket at NOTIFY_SOCKET, drained by a thread), so that the figures
// include whatever feeding them costs the loop.
class Supervision {
public:
    static constexpr char kFifo[] = "/tmp/bench-watchdog.fifo";
    static constexpr char kNotify[] = "/tmp/bench-notify.sock";

    Supervision() {
        unlink(kFifo);
        mkfifo(kFifo, 0600);
        fifo_.reset(open(kFifo, O_RDWR | O_NONBLOCK | O_CLOEXEC));
        notify_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        unlink(kNotify);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, kNotify);
        if (bind(notify_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            setenv("NOTIFY_SOCKET", kNotify, 1);
            setenv("WATCHDOG_USEC", "1000000", 1);
            reader_ = std::thread([this] { drain(); });
        }
    }
    ~Supervision() {
        stop_ = true;
        shutdown(notify_.get(), SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
    }
    bool ok() const { return fifo_ && reader_.joinable(); }
    uint64_t keepAlives() const { return keepAlives_.load(); }
    // Bytes the device received so far (read here, so the FIFO never fills).
    uint64_t devicePets() {
        char buf[4096];
        ssize_t n;
        while ((n = read(fifo_.get(), buf, sizeof buf)) > 0)
            pets_ += static_cast<uint64_t>(n);
        return pets_;
    }
    std::vector<std::string> args() const {
        return {std::string("--watchdog-device=") + kFifo, "--watchdog-timeout=3"};
    }

private:
    void drain() {
        char buf[4096];
        while (!stop_) {
            const ssize_t n = recv(notify_.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                if (stop_ || n == 0) return;
                continue;
            }
            if (std::string(buf, static_cast<size_t>(n)) == "WATCHDOG=1") ++keepAlives_;
        }
    }
    riz::UniqueFd fifo_;
    riz::UniqueFd notify_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> keepAlives_{0};
    uint64_t pets_ = 0;
};

// `extra` goes on the command line besides the stand-ins' and --quiet.
IngestResult runIngest(const std::vector<std::string> &extra, const std::string &stateDir) {
    IngestResult r;
    const bool brief = riz::bench::shortRun();
    r.clients = brief ? 2000 : 10000;
    // Many short rounds rather than a few long ones: the medians of their
    // paired ratios then shrug off the rounds that other load on the machine
    // spoils for one side.
    const int rounds = brief ? 2 : 15;
    const int windowMs = 150;
    const int settleMs = brief ? 50 : 60;

    riz::bench::raiseDescriptorLimit();
    const Pinning pinning;
    WddProcess wdd(WDD_PATH, WDDCTL_PATH, stateDir);
    Supervision supervision;
    if (!supervision.ok()) {
        r.error = "the stand-in device or notification socket could not be set up";
        return r;
    }
    std::vector<std::string> args = supervision.args();
    args.push_back("--quiet");
    args.insert(args.end(), extra.begin(), extra.end());
    if (!wdd.start(args)) {
        r.error = "wdd did not start: " + wdd.log();
        return r;
    }
    ClientFleet fleet(r.clients);
    if (fleet.registerRange(0, r.clients, 5000, WATCHDOG_LEVEL0, 8) != 0) {
        r.error = "registrations failed";
        return r;
    }

    RawDaemon raw({.credentials = true, .keepRequests = 0});
    RawDaemon plain({.credentials = false, .keepRequests = 0});
    // The three receivers take turns on the same path, fed by the same
    // senders; each round runs them in the reverse order of the last, so
    // that none is always measured first or last.
    struct Receiver {
        Figures *figures;
        std::function<bool()> start;
        std::function<void()> stop;
        std::function<int64_t()> cpuNs;
        std::function<pid_t()> pid;
    };
    std::vector<Receiver> receivers = {
        {&r.wdd, [&] { return wdd.running() || wdd.start(args); }, [&] { wdd.stop(SIGTERM); },
         [&] { return wdd.cpuNs(); }, [&] { return wdd.pid(); }},
        {&r.raw, [&] { return raw.start(); }, [&] { raw.stop(); }, [&] { return raw.cpuNs(); },
         [&] { return raw.pid(); }},
        {&r.plain, [&] { return plain.start(); }, [&] { plain.stop(); },
         [&] { return plain.cpuNs(); }, [&] { return plain.pid(); }},
    };
    {
        Senders senders(fleet, pinning);
        for (int round = 0; round < rounds && r.error.empty(); ++round) {
            for (size_t k = 0; k < receivers.size() && r.error.empty(); ++k) {
                const Receiver &rx = receivers[round % 2 ? receivers.size() - 1 - k : k];
                if (!rx.start()) {
                    r.error = "a receiver did not start: " + wdd.log();
                    break;
                }
                if (!pinning.pinReceiver(rx.pid())) {
                    r.error = "the receiver could not be pinned to its core";
                    break;
                }
                measure(senders, 0, settleMs, windowMs, rx.cpuNs, rx.figures, &r);
                measure(senders, kFixedLoad, settleMs, windowMs, rx.cpuNs, rx.figures, &r);
                rx.stop();
            }
        }
    }
    // The restarted daemon holds every registration again.
    if (r.error.empty() && !wdd.start(args)) r.error = "wdd did not restart: " + wdd.log();
    if (!r.error.empty()) return r;
    if (wdd.counter("registrations") != static_cast<int64_t>(r.clients))
        r.error = "the restarted daemon lost registrations";
    if (fleet.unregisterAll(8) != 0) r.error = "unregistrations failed";
    r.keepAlives = supervision.keepAlives();
    r.devicePets = supervision.devicePets();
    if (r.keepAlives == 0 || r.devicePets == 0)
        r.error = "wdd sent no keep-alive to the stand-in manager or device";
    r.ok = r.error.empty();
    return r;
}

const IngestResult &ingest() {
    static const IngestResult result = runIngest({}, "/tmp/bench-ingest-state");
    return result;
}

// A datagram socket at the journal's path in this benchmark's private mount
// namespace (a tmpfs over /run), drained by a thread, so that the daemon's
// journal lines go somewhere as they would on a host with a journal.
class JournalSink {
public:
    JournalSink() {
        if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return;
        mkdir("/run/systemd", 0755);
        mkdir("/run/systemd/journal", 0755);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
        reader_ = std::thread([this] {
            char buf[65536];
            while (recv(fd_, buf, sizeof buf, 0) > 0) {
            }
        });
    }
    ~JournalSink() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }

private:
    int fd_ = -1;
    std::thread reader_;
};

// The same run with everything that observes the daemon on: the event
// history, a metrics file written every second, early warnings, the
// journal.
const IngestResult &ingestObserved() {
    static const IngestResult result = [] {
        JournalSink journal;
        mkdir("/tmp/bench-metrics", 0755);
        return runIngest({"--events-max=10000", "--metrics-file=/tmp/bench-metrics/wdd.prom",
                          "--metrics-interval=1", "--warn-at=50", "--log=journal"},
                         "/tmp/bench-ingest-observed-state");
    }();
    return result;
}

bool ingestFailed(benchmark::State &state, const IngestResult &(*run)() = ingest) {
    for (auto _ : state)
        run();
    const IngestResult &r = run();
    if (r.ok) return false;
    state.SkipWithError(r.error.c_str());
    return true;
}

void WddIngestRateVsRawLoop(benchmark::State &state) {
    if (ingestFailed(state)) return;
    const IngestResult &r = ingest();
    state.counters["clients"] = static_cast<double>(r.clients);
    state.counters["sender_threads"] = 1;
    state.counters["failed_pings"] = static_cast<double>(r.failedPings);
    state.counters["keepalives"] = static_cast<double>(r.keepAlives);
    state.counters["device_pets"] = static_cast<double>(r.devicePets);
    // Near 1: the receiver, not the sender, set the rate.
    state.counters["wdd_busy"] = median(r.wdd.busy);
    state.counters["raw_busy"] = median(r.raw.busy);
    state.counters["wdd_pings_per_s"] = median(r.wdd.rate);
    state.counters["raw_pings_per_s"] = median(r.raw.rate);
    state.counters["rate_ratio"] = median(riz::bench::pairedRatios(r.wdd.rate, r.raw.rate));
    riz::bench::reportFigure(
        state, median(r.wdd.capacity), median(r.raw.capacity), "pings/CPU-s",
        "recvmmsg loop reading addresses and credentials, same sender at full speed",
        {atLeast("ratio", 0.95), atMost("failed_pings", 0)},
        riz::bench::pairedRatios(r.wdd.capacity, r.raw.capacity));
}
BENCHMARK(WddIngestRateVsRawLoop)->Unit(benchmark::kMillisecond);

void WddObservedIngestRateVsRawLoop(benchmark::State &state) {
    if (ingestFailed(state, ingestObserved)) return;
    const IngestResult &r = ingestObserved();
    state.counters["clients"] = static_cast<double>(r.clients);
    state.counters["failed_pings"] = static_cast<double>(r.failedPings);
    state.counters["wdd_busy"] = median(r.wdd.busy);
    state.counters["wdd_pings_per_s"] = median(r.wdd.rate);
    state.counters["rate_ratio"] = median(riz::bench::pairedRatios(r.wdd.rate, r.raw.rate));
    riz::bench::reportFigure(
        state, median(r.wdd.capacity), median(r.raw.capacity), "pings/CPU-s",
        "recvmmsg loop reading addresses and credentials; wdd with its events, a metrics file "
        "every second, early warnings and the journal",
        {atLeast("ratio", 0.95), atMost("failed_pings", 0)},
        riz::bench::pairedRatios(r.wdd.capacity, r.raw.capacity));
}
BENCHMARK(WddObservedIngestRateVsRawLoop)->Unit(benchmark::kMillisecond);

void WddCpuPerPingVsRawLoop(benchmark::State &state) {
    if (ingestFailed(state)) return;
    const IngestResult &r = ingest();
    state.counters["clients"] = static_cast<double>(r.clients);
    state.counters["load_pings_per_s"] = kFixedLoad;
    riz::bench::reportFigure(state, median(r.wdd.cpuPerPing), median(r.raw.cpuPerPing), "ns/ping",
                             "recvmmsg loop reading addresses and credentials, same fixed load",
                             {atMost("ratio", 1.2)},
                             riz::bench::pairedRatios(r.wdd.cpuPerPing, r.raw.cpuPerPing));
}
BENCHMARK(WddCpuPerPingVsRawLoop)->Unit(benchmark::kMillisecond);

// What the kernel charges for the senders' credentials, which wdd must read
// to authenticate pings: the raw loop with them against the raw loop
// without, at full speed.
void RawLoopRateWithCredentialsVsWithout(benchmark::State &state) {
    if (ingestFailed(state)) return;
    const IngestResult &r = ingest();
    riz::bench::reportFigure(state, median(r.raw.capacity), median(r.plain.capacity), "pings/CPU-s",
                             "recvmmsg loop reading addresses only, same senders at full speed", {},
                             riz::bench::pairedRatios(r.raw.capacity, r.plain.capacity));
}
BENCHMARK(RawLoopRateWithCredentialsVsWithout)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Miss detection
// ---------------------------------------------------------------------------

constexpr int kMarginMs = 200;
constexpr int64_t kPingPeriodNs = 50'000'000;
constexpr int kMissSenders = 4;

// The least a daemon could do to report a deadline: a timerfd armed at it
// and a line written into a pipe when it passes, read and timed by another
// thread, as the daemon's log is.
class RawDeadlineReporter {
public:
    // `reportedNs`: when the line was written.
    using OnLine = std::function<void(size_t client, int64_t reportedNs, int64_t arrivedNs)>;
    explicit RawDeadlineReporter(OnLine onLine) : onLine_(std::move(onLine)) {
        if (pipe2(requests_, O_CLOEXEC) != 0 || pipe2(lines_, O_CLOEXEC) != 0) std::abort();
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        timerThread_ = std::thread([this] {
            timerTid_ = gettid();
            runTimer();
        });
        readerThread_ = std::thread([this] { runReader(); });
        while (timerTid_.load() == 0)
            std::this_thread::yield();
    }
    ~RawDeadlineReporter() {
        close(requests_[1]);  // ends the timer thread, which closes the lines
        timerThread_.join();
        readerThread_.join();
        close(requests_[0]);
        close(lines_[0]);
        close(timer_);
    }
    // The thread that arms the timer and writes the lines.
    pid_t timerTid() const { return timerTid_.load(); }
    // Safe from any thread.
    void add(size_t client, int64_t deadlineNs) {
        const Request req{client, deadlineNs};
        if (write(requests_[1], &req, sizeof req) != sizeof req) std::abort();
    }

private:
    struct Request {
        size_t client;
        int64_t deadlineNs;
        bool operator>(const Request &o) const { return deadlineNs > o.deadlineNs; }
    };

    void runTimer() {
        std::priority_queue<Request, std::vector<Request>, std::greater<Request>> due;
        for (;;) {
            pollfd pfd[2] = {{requests_[0], POLLIN, 0}, {timer_, POLLIN, 0}};
            if (poll(pfd, 2, -1) < 0) continue;
            if (pfd[0].revents) {
                Request req;
                if (read(requests_[0], &req, sizeof req) != sizeof req) break;
                due.push(req);
            }
            uint64_t expirations;
            if (pfd[1].revents && read(timer_, &expirations, sizeof expirations) > 0) {
                const int64_t now = monotonicNs();
                while (!due.empty() && due.top().deadlineNs <= now) {
                    char line[64];
                    const int n =
                        std::snprintf(line, sizeof line, "miss %zu %lld\n", due.top().client,
                                      static_cast<long long>(monotonicNs()));
                    if (write(lines_[1], line, static_cast<size_t>(n)) != n) std::abort();
                    due.pop();
                }
            }
            itimerspec when{};
            if (!due.empty()) {
                when.it_value.tv_sec = due.top().deadlineNs / 1'000'000'000;
                when.it_value.tv_nsec = due.top().deadlineNs % 1'000'000'000;
            }
            timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
        }
        close(lines_[1]);
    }

    void runReader() {
        FILE *in = fdopen(dup(lines_[0]), "r");
        char line[64];
        while (std::fgets(line, sizeof line, in) != nullptr) {
            const int64_t arrived = monotonicNs();
            size_t client;
            long long reported;
            if (std::sscanf(line, "miss %zu %lld", &client, &reported) == 2)
                onLine_(client, reported, arrived);
        }
        std::fclose(in);
    }

    OnLine onLine_;
    int requests_[2];
    int lines_[2];
    int timer_;
    std::atomic<pid_t> timerTid_{0};
    std::thread timerThread_;
    std::thread readerThread_;
};

// A reported miss of a client that played dead, on the monotonic clock.
struct MissSample {
    int round;
    size_t client;
    int64_t deadlineNs;
    int64_t reportedNs;  // the report's own time (wdd: its event's; 0 until known)
    int64_t arrivedNs;   // the line's arrival here
};

struct MissResult {
    bool ok = false;
    std::string error;
    size_t clients = 0;
    int rounds = 0;
    std::vector<MissSample> wdd, raw;
    std::vector<double> wddOwnLateMs;  // what wdd's lines say
    // From the deadline to the report, less the reporter's wait for a CPU
    // in between; with it; to the line's arrival here; that wait.
    std::vector<double> lateMs, lateWithWaitMs, lateAtReaderMs, heldOffMs, rawLateMs;
    std::vector<double> roundP99Ms, rawRoundP99Ms;  // of lateMs and rawLateMs, by round
    uint64_t unmatched = 0;                         // miss lines without their event
    uint64_t falseMisses = 0;                       // of clients that kept pinging
    uint64_t lateSenders = 0;  // misses of clients whose sender thread fell behind
    uint64_t unreported = 0;   // victims whose miss did not come
};

// Every client's ping schedule and, while it plays dead, its deadline.
struct ClientClock {
    std::atomic<int64_t> lastSendNs{0};
    std::atomic<int64_t> deadlineNs{0};  // set once it stopped; 0 otherwise
    std::atomic<bool> silent{false};
    std::atomic<bool> wddSaw{false};
    std::atomic<bool> rawSaw{false};
};

// The times (ns) of the daemon's miss events of the clients with thread
// ids firstTid to firstTid + clients - 1, from the last `last` events of
// its history.
std::vector<std::vector<int64_t>> missEventTimes(const WddProcess &wdd, size_t clients,
                                                 int64_t firstTid = 1, int last = 20000) {
    std::vector<std::vector<int64_t>> times(clients);
    const riz::test::RunResult events =
        wdd.ctl({"events", "--json", "--last", std::to_string(last)});
    size_t start = 0;
    while (start < events.out.size()) {
        size_t end = events.out.find('\n', start);
        if (end == std::string::npos) end = events.out.size();
        const std::string line = events.out.substr(start, end - start);
        start = end + 1;
        if (line.find("\"kind\":\"miss\"") == std::string::npos) continue;
        const int64_t tid = riz::test::jsonNumber(line, "tid");
        const int64_t monoUs = riz::test::jsonNumber(line, "mono_us");
        if (tid >= firstTid && static_cast<size_t>(tid - firstTid) < clients && monoUs > 0)
            times[static_cast<size_t>(tid - firstTid)].push_back(monoUs * 1000);
    }
    return times;
}

// The latest of `times` between a deadline and the arrival of its line
// (the event is recorded before its line is written); 0 if none.
int64_t reportBetween(const std::vector<int64_t> &times, int64_t deadlineNs, int64_t arrivedNs) {
    int64_t found = 0;
    for (int64_t t : times)
        if (t >= deadlineNs - 1'000'000 && t <= arrivedNs) found = std::max(found, t);
    return found;
}

// The p99 of each round's samples.
std::vector<double> roundP99s(const std::vector<std::vector<double>> &byRound) {
    std::vector<double> p99s;
    for (const std::vector<double> &round : byRound)
        if (!round.empty()) p99s.push_back(quantile(round, 0.99));
    return p99s;
}

void lateness(MissResult &r, const riz::bench::RunQueueWait &wddWait,
              const riz::bench::RunQueueWait &rawWait) {
    auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
    std::vector<std::vector<double>> wddRounds(static_cast<size_t>(r.rounds));
    std::vector<std::vector<double>> rawRounds(static_cast<size_t>(r.rounds));
    for (const MissSample &s : r.wdd) {
        r.lateAtReaderMs.push_back(ms(s.arrivedNs - s.deadlineNs));
        if (s.reportedNs == 0) {
            ++r.unmatched;
            continue;
        }
        const int64_t held = wddWait.heldOffNs(s.deadlineNs, s.reportedNs);
        r.lateWithWaitMs.push_back(ms(s.reportedNs - s.deadlineNs));
        r.heldOffMs.push_back(ms(held));
        r.lateMs.push_back(ms(s.reportedNs - s.deadlineNs - held));
        wddRounds[static_cast<size_t>(s.round)].push_back(r.lateMs.back());
    }
    for (const MissSample &s : r.raw) {
        r.rawLateMs.push_back(
            ms(s.reportedNs - s.deadlineNs - rawWait.heldOffNs(s.deadlineNs, s.reportedNs)));
        rawRounds[static_cast<size_t>(s.round)].push_back(r.rawLateMs.back());
    }
    r.roundP99Ms = roundP99s(wddRounds);
    r.rawRoundP99Ms = roundP99s(rawRounds);
}

MissResult runMiss() {
    MissResult r;
    const bool brief = riz::bench::shortRun();
    r.clients = brief ? 2000 : 10000;
    r.rounds = brief ? 3 : 12;
    const size_t victimsPerRound = brief ? 10 : 30;

    riz::bench::raiseDescriptorLimit();
    const Pinning pinning;
    std::vector<ClientClock> clocks(r.clients);
    std::mutex mu;
    // Clients registered before the pings began miss once; not counted.
    bool warm = false;
    int round = 0;
    ClientFleet fleet(r.clients, 1);

    WddProcess wdd(WDD_PATH, WDDCTL_PATH, "/tmp/bench-miss-state");
    wdd.observeLines([&](const std::string &line, int64_t arrivedNs) {
        const size_t at = line.find("miss: pid=");
        if (at == std::string::npos) return;
        int pid = 0, tid = 0;
        long long late = 0;
        if (std::sscanf(line.c_str() + at, "miss: pid=%d tid=%d", &pid, &tid) != 2) return;
        const size_t lateAt = line.find(" late=");
        if (lateAt != std::string::npos) late = std::atoll(line.c_str() + lateAt + 6);
        const size_t i = static_cast<size_t>(tid) - 1;
        std::lock_guard<std::mutex> lock(mu);
        if (tid < 1 || i >= r.clients || !clocks[i].silent || clocks[i].deadlineNs == 0) {
            if (!warm) return;
            // A client that kept pinging: false unless this side fell so far
            // behind its schedule (a starved sender thread) that its last
            // ping really is a margin old.
            const bool reallyLate =
                tid >= 1 && i < r.clients &&
                arrivedNs - clocks[i].lastSendNs.load() >= int64_t{kMarginMs - 1} * 1'000'000;
            ++(reallyLate ? r.lateSenders : r.falseMisses);
            return;
        }
        r.wdd.push_back({round, i, clocks[i].deadlineNs, 0, arrivedNs});
        r.wddOwnLateMs.push_back(static_cast<double>(late));
        clocks[i].wddSaw = true;
    });
    RawDeadlineReporter raw([&](size_t i, int64_t reportedNs, int64_t arrivedNs) {
        std::lock_guard<std::mutex> lock(mu);
        r.raw.push_back({round, i, clocks[i].deadlineNs, reportedNs, arrivedNs});
        clocks[i].rawSaw = true;
    });

    if (!wdd.start({"--quiet"})) {
        r.error = "wdd did not start: " + wdd.log();
        return r;
    }
    if (!pinning.pinReceiver(wdd.pid())) {
        r.error = "wdd could not be pinned to its core";
        return r;
    }
    // The daemon's loop is its main thread.
    riz::bench::RunQueueWait wddWait(wdd.pid(), wdd.pid());
    riz::bench::RunQueueWait rawWait(getpid(), raw.timerTid());
    if (!wddWait.ok() || !rawWait.ok()) {
        r.error = "the run-queue waits cannot be read";
        return r;
    }
    if (fleet.registerRange(0, r.clients, kMarginMs, WATCHDOG_LEVEL1, 8) != 0) {
        r.error = "registrations failed";
        return r;
    }

    // Each thread pings its share of the clients, every client once per
    // period, spread evenly over the period.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kMissSenders; ++t) {
        senders.emplace_back([&, t] {
            pinning.pinSender(t);
            Pinning::runAheadOfLoad();
            const size_t from = r.clients * static_cast<size_t>(t) / kMissSenders;
            const size_t to = r.clients * static_cast<size_t>(t + 1) / kMissSenders;
            const int64_t stepNs = kPingPeriodNs / static_cast<int64_t>(to - from);
            const int64_t start = monotonicNs();
            for (uint64_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
                const size_t i = from + k % (to - from);
                if ((k & 15) == 0) sleepUntilNs(start + static_cast<int64_t>(k) * stepNs);
                ClientClock &c = clocks[i];
                if (c.silent.load(std::memory_order_acquire)) {
                    if (c.deadlineNs.load() == 0) {
                        const int64_t deadline =
                            c.lastSendNs.load() + int64_t{kMarginMs} * 1'000'000;
                        c.deadlineNs.store(deadline);
                        raw.add(i, deadline);
                    }
                    continue;
                }
                c.lastSendNs.store(monotonicNs(), std::memory_order_relaxed);
                WatchdogPing(&fleet.handle(i), 0);
            }
        });
    }

    // Rounds: some clients play dead until both reports of their miss came.
    std::this_thread::sleep_for(milliseconds(2 * kMarginMs));
    {
        std::lock_guard<std::mutex> lock(mu);
        warm = true;
    }
    std::mt19937 rng(42);
    for (int n = 0; n < r.rounds; ++n) {
        {
            std::lock_guard<std::mutex> lock(mu);
            round = n;
        }
        std::vector<size_t> victims;
        while (victims.size() < victimsPerRound) {
            const size_t i = rng() % r.clients;
            if (std::find(victims.begin(), victims.end(), i) == victims.end()) victims.push_back(i);
        }
        for (size_t i : victims)
            clocks[i].silent.store(true, std::memory_order_release);
        // A report that has not come by then never will: a loaded machine
        // may hold the daemon off its core for a good part of a second.
        const auto giveUp = Clock::now() + milliseconds(kMarginMs + 100) +
                            std::chrono::nanoseconds(kPingPeriodNs) + milliseconds(5000);
        auto allSeen = [&] {
            std::lock_guard<std::mutex> lock(mu);
            for (size_t i : victims)
                if (!clocks[i].wddSaw || !clocks[i].rawSaw) return false;
            return true;
        };
        while (!allSeen() && Clock::now() < giveUp)
            std::this_thread::sleep_for(milliseconds(5));
        {
            std::lock_guard<std::mutex> lock(mu);
            for (size_t i : victims) {
                if (!clocks[i].wddSaw) ++r.unreported;
                clocks[i].silent = false;
                clocks[i].deadlineNs = 0;
                clocks[i].wddSaw = false;
                clocks[i].rawSaw = false;
            }
        }
        // Their next pings report the recoveries.
        std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kPingPeriodNs));
    }
    // The victims' miss events, while the history still holds them: every
    // client misses once the pings stop (not counted).
    const std::vector<std::vector<int64_t>> events = missEventTimes(wdd, r.clients);
    {
        std::lock_guard<std::mutex> lock(mu);
        warm = false;
    }
    stop = true;
    for (std::thread &t : senders)
        t.join();
    wddWait.stop();
    rawWait.stop();
    {
        std::lock_guard<std::mutex> lock(mu);
        for (MissSample &s : r.wdd)
            s.reportedNs = reportBetween(events[s.client], s.deadlineNs, s.arrivedNs);
        lateness(r, wddWait, rawWait);
    }
    if (fleet.unregisterAll(8) != 0) r.error = "unregistrations failed";
    wdd.stop(SIGTERM);
    r.ok = r.error.empty();
    return r;
}

const MissResult &missDetection() {
    static const MissResult result = runMiss();
    return result;
}

// The goal is on the typical round: the p99 of the round in the middle
// (rounds of 30 misses: each round's worst), less the daemon's wait for a
// CPU. A round in which the machine held the daemon off long enough to
// back up its socket shows in the spread and in the p99 over all rounds.
void WddMissReportedLateness(benchmark::State &state) {
    for (auto _ : state)
        missDetection();
    const MissResult &r = missDetection();
    if (!r.ok) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const double p99 = median(r.roundP99Ms);
    state.counters["clients"] = static_cast<double>(r.clients);
    state.counters["samples"] = static_cast<double>(r.lateMs.size());
    state.counters["rounds"] = static_cast<double>(r.roundP99Ms.size());
    state.counters["p99_late_ms"] = p99;
    riz::bench::reportSpread(state, "p99_late_ms", r.roundP99Ms);
    state.counters["p99_late_all_rounds_ms"] = quantile(r.lateMs, 0.99);
    state.counters["median_late_ms"] = median(r.lateMs);
    state.counters["max_late_ms"] = quantile(r.lateMs, 1.0);
    state.counters["p99_late_with_cpu_wait_ms"] = quantile(r.lateWithWaitMs, 0.99);
    state.counters["p99_late_at_reader_ms"] = quantile(r.lateAtReaderMs, 0.99);
    state.counters["p99_cpu_wait_ms"] = quantile(r.heldOffMs, 0.99);
    state.counters["max_cpu_wait_ms"] = quantile(r.heldOffMs, 1.0);
    state.counters["p99_late_by_wdd_ms"] = quantile(r.wddOwnLateMs, 0.99);
    state.counters["raw_p99_late_all_rounds_ms"] = quantile(r.rawLateMs, 0.99);
    state.counters["misses_without_event"] = static_cast<double>(r.unmatched);
    state.counters["false_misses"] = static_cast<double>(r.falseMisses);
    state.counters["late_senders"] = static_cast<double>(r.lateSenders);
    state.counters["unreported_misses"] = static_cast<double>(r.unreported);
    riz::bench::reportFigure(state, p99, median(r.rawRoundP99Ms), "ms (p99 after deadline)",
                             "timerfd at the same deadlines, a line written into a pipe, same load",
                             {atMost("p99_late_ms", 5), atMost("unreported_misses", 0),
                              atMost("false_misses", 0), atMost("misses_without_event", 0)},
                             riz::bench::pairedRatios(r.roundP99Ms, r.rawRoundP99Ms));
}
BENCHMARK(WddMissReportedLateness)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Reading on a cadence
// ---------------------------------------------------------------------------
//
// wdd reading its socket every millisecond once the rate is high (the
// default, --read-cadence-above), against wdd woken for every datagram
// (--read-cadence-above=0, the loop before it) and against the blocking raw
// loop with credentials, at fixed rates from 1 000 to 100 000 pings/s, in
// rounds of alternating order (pinned as above). In every window a few
// extra clients register one by one (each registration timed from before
// its send to its answer, from a thread under the daemon's realtime
// policy), ping once, fall silent, miss their margin (each miss timed from
// the time before that ping was sent plus the margin, on the late side, to
// the daemon's event of it) and unregister.
//
// Beside them, a raw loop that drains the socket every millisecond with the
// daemon's kernel options (credentials and arrival times): the floor of any
// cadence in the same run, the kernel's own cost of each datagram (its
// sender's socket, its memory, the copies) and of a wake-up every
// millisecond; wdd against it is what the daemon adds. The blocking raw
// loop gets credentials but no arrival time, which only the daemon needs.

constexpr int kCadenceRates[] = {1000, 5000, 20000, 100000};

// How often process `pid` has gone to sleep (its voluntary context
// switches): for a receiver, how often it was woken.
int64_t sleepsOf(pid_t pid) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    long long n = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) break;
    std::fclose(f);
    return n;
}
constexpr int kVictimMarginMs = 100;

// The receivers of the cadence benchmark.
enum CadenceMode {
    kOnCadence,    // wdd, by default
    kWoken,        // wdd woken per datagram
    kRawBlocking,  // the blocking raw loop
    kRawDrained,   // the raw loop drained every millisecond, with the daemon's kernel options
    kCadenceModes
};

// For profiling one receiver at one rate: RIZ_BENCH_CADENCE_RATE=100000
// runs only that rate, RIZ_BENCH_CADENCE_MODE=0 only wdd on the cadence
// (digits of CadenceMode: 1 woken per datagram, 2 the blocking raw loop, 3
// the drained one; "02" both of them); RIZ_BENCH_CADENCE_ROUNDS and
// RIZ_BENCH_CADENCE_WINDOW_MS set how many rounds and how long each one's
// CPU window; RIZ_BENCH_CADENCE_TRACE=1 prints each window's figures.
int cadenceKnob(const char *name, int fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}
bool cadenceRateWanted(int rate) {
    const char *only = std::getenv("RIZ_BENCH_CADENCE_RATE");
    return only == nullptr || std::atoi(only) == rate;
}
bool cadenceModeWanted(int which) {
    const char *only = std::getenv("RIZ_BENCH_CADENCE_MODE");
    return only == nullptr || std::strchr(only, '0' + which) != nullptr;
}

struct CadenceFigures {
    std::vector<double> cpuPerPing;  // ns, one per round
    std::vector<double> wakesPerS;   // one per round
    std::vector<double> lateMs;      // every miss
    std::vector<double> registerUs;  // every registration
    // The medians of each round's misses and registrations.
    std::vector<double> lateP50Ms, registerP50Us;
    int64_t queueFullStalls = 0;
    uint64_t unreported = 0;
    uint64_t withoutEvent = 0;  // miss lines whose event was not found
};

struct CadenceResult {
    bool ok = false;
    std::string error;
    CadenceFigures figures[std::size(kCadenceRates)][kCadenceModes];
};

CadenceResult runCadence() {
    CadenceResult r;
    const bool brief = riz::bench::shortRun();
    const size_t clients = brief ? 1000 : 4000;
    const size_t victims = brief ? 5 : 20;
    const int rounds = cadenceKnob("RIZ_BENCH_CADENCE_ROUNDS", brief ? 1 : 7);
    const int settleMs = brief ? 50 : 150;
    // Below the rate where the cadence pays, a ping costs little beside the
    // daemon's chores of every second: a window of a whole second holds
    // each of them alike in both modes.
    const int windowMs = cadenceKnob("RIZ_BENCH_CADENCE_WINDOW_MS", 0);
    auto cpuWindowMs = [brief, windowMs](double rate) {
        return windowMs > 0 ? windowMs : brief ? 100 : rate < 20000 ? 1000 : 400;
    };

    riz::bench::raiseDescriptorLimit();
    const Pinning pinning;
    // The registrations are timed from this thread.
    Pinning::runAheadOfLoad();
    struct Ordinary {
        ~Ordinary() { Pinning::runOrdinary(); }
    } ordinaryAfter;
    WddProcess wdd(WDD_PATH, WDDCTL_PATH, "/tmp/bench-cadence-state");
    std::mutex mu;
    std::vector<int64_t> sentNs(victims, 0);  // before each victim's registration
    std::vector<bool> seen(victims, false);
    std::vector<int64_t> arrivedAt(victims, 0);  // its miss line's
    CadenceFigures *current = nullptr;
    constexpr uint32_t kVictimTid = 1'000'000;
    wdd.observeLines([&](const std::string &line, int64_t arrivedNs) {
        const size_t at = line.find("miss: pid=");
        int pid = 0, tid = 0;
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, "miss: pid=%d tid=%d", &pid, &tid) != 2)
            return;
        std::lock_guard<std::mutex> lock(mu);
        const size_t i = static_cast<size_t>(tid) - kVictimTid;
        if (tid < static_cast<int>(kVictimTid) || i >= victims || seen[i] || current == nullptr)
            return;
        seen[i] = true;
        arrivedAt[i] = arrivedNs;
    });
    const std::vector<std::string> cadenceArgs = {"--quiet"};
    const std::vector<std::string> wokenArgs = {"--quiet", "--read-cadence-above=0"};
    if (!wdd.start(cadenceArgs)) {
        r.error = "wdd did not start: " + wdd.log();
        return r;
    }
    ClientFleet fleet(clients);
    if (fleet.registerRange(0, clients, 0, WATCHDOG_LEVEL0, 8) != 0) {
        r.error = "registrations failed";
        return r;
    }
    ClientFleet victimFleet(victims, kVictimTid);
    RawDaemon raw({.credentials = true, .keepRequests = 0});
    // What no cadence can go below: the kernel's part of reading each
    // datagram with its sender and arrival time, and a wake-up a
    // millisecond.
    RawDaemon drained(
        {.credentials = true, .keepRequests = 0, .timestamps = true, .cadenceUs = 1000});
    // Every window starts its receiver afresh (wdd restores the clients).
    wdd.stop(SIGTERM);

    // One window: the victims register one after the other, miss (but for
    // the raw loop, which knows no deadline) and unregister.
    auto window = [&](int which, CadenceFigures *f, auto cpuNs, pid_t pid, Senders &senders,
                      double rate) {
        senders.pace(rate);
        std::this_thread::sleep_for(milliseconds(settleMs));
        size_t missed0;
        {
            std::lock_guard<std::mutex> lock(mu);
            current = f;
            std::fill(seen.begin(), seen.end(), false);
            missed0 = f->lateMs.size();
        }
        // The cost per ping first, alone; then the victims.
        const uint64_t sent0 = senders.sent();
        const int64_t cpu0 = cpuNs(), sleeps0 = sleepsOf(pid);
        const int windowMs = cpuWindowMs(rate);
        std::this_thread::sleep_for(milliseconds(windowMs));
        f->wakesPerS.push_back(static_cast<double>(sleepsOf(pid) - sleeps0) * 1000 / windowMs);
        const double pings = static_cast<double>(senders.sent() - sent0);
        f->cpuPerPing.push_back(pings > 0 ? static_cast<double>(cpuNs() - cpu0) / pings : 0);
        if (std::getenv("RIZ_BENCH_CADENCE_TRACE") != nullptr)
            std::fprintf(stderr, "rate %.0f mode %d pid %d policy %d: %.0f ns/ping, %.0f wakes/s\n",
                         rate, which, static_cast<int>(pid), sched_getscheduler(pid),
                         f->cpuPerPing.back(), f->wakesPerS.back());
        const size_t registered0 = f->registerUs.size();
        for (size_t i = 0; i < victims; ++i) {
            const int64_t t0 = monotonicNs();
            if (victimFleet.registerRange(i, i + 1, kVictimMarginMs, WATCHDOG_LEVEL1, 1) != 0 &&
                r.error.empty())
                r.error = "a victim's registration failed: " + wdd.log();
            f->registerUs.push_back(static_cast<double>(monotonicNs() - t0) / 1e3);
            // Its one ping, whose arrival the daemon times it from: a late
            // answer to the registration moves no deadline.
            {
                std::lock_guard<std::mutex> lock(mu);
                sentNs[i] = monotonicNs();
            }
            WatchdogPing(&victimFleet.handle(i), 0);
            std::this_thread::sleep_for(milliseconds(10));
        }
        const auto giveUp = Clock::now() + milliseconds(kVictimMarginMs + 300);
        auto allSeen = [&] {
            std::lock_guard<std::mutex> lock(mu);
            return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
        };
        while (which < kRawBlocking && !allSeen() && Clock::now() < giveUp)
            std::this_thread::sleep_for(milliseconds(5));
        // Each miss timed to the daemon's event of it (as in the miss
        // benchmark: not to its line's arrival here).
        const std::vector<std::vector<int64_t>> events =
            which >= kRawBlocking ? std::vector<std::vector<int64_t>>(victims)
                                  : missEventTimes(wdd, victims, kVictimTid, 1000);
        {
            std::lock_guard<std::mutex> lock(mu);
            current = nullptr;
            for (size_t i = 0; i < victims && which < kRawBlocking; ++i) {
                const int64_t deadline = sentNs[i] + int64_t{kVictimMarginMs} * 1'000'000;
                const int64_t reported =
                    seen[i] ? reportBetween(events[i], deadline, arrivedAt[i]) : 0;
                if (reported != 0)
                    f->lateMs.push_back(static_cast<double>(reported - deadline) / 1e6);
                if (seen[i] && reported == 0) ++f->withoutEvent;
            }
            if (which < kRawBlocking)
                f->unreported += static_cast<uint64_t>(std::count(seen.begin(), seen.end(), false));
            f->registerP50Us.push_back(median(std::vector<double>(
                f->registerUs.begin() + static_cast<std::ptrdiff_t>(registered0),
                f->registerUs.end())));
            f->lateP50Ms.push_back(median(std::vector<double>(
                f->lateMs.begin() + static_cast<std::ptrdiff_t>(missed0), f->lateMs.end())));
        }
        for (size_t i = 0; i < victims; ++i) {
            const int rc = WatchdogUnregister(&victimFleet.handle(i), 0);
            if (rc != WATCHDOG_SUCCESS && which < kRawBlocking && r.error.empty())
                r.error = "an unregistration failed: " + std::to_string(rc);
        }
    };

    {
        Senders senders(fleet, pinning, 1);
        for (size_t k = 0; k < std::size(kCadenceRates) && r.error.empty(); ++k) {
            if (!cadenceRateWanted(kCadenceRates[k])) continue;
            for (int round = 0; round < rounds && r.error.empty(); ++round) {
                for (int j = 0; j < kCadenceModes && r.error.empty(); ++j) {
                    const int which = (round + static_cast<int>(k)) % 2 ? kCadenceModes - 1 - j : j;
                    if (!cadenceModeWanted(which)) continue;
                    CadenceFigures *f = &r.figures[k][which];
                    if (which >= kRawBlocking) {
                        RawDaemon &rx = which == kRawBlocking ? raw : drained;
                        if (!rx.start() || !pinning.pinReceiver(rx.pid())) {
                            r.error = "the raw receiver did not start";
                            break;
                        }
                        window(
                            which, f, [&] { return rx.cpuNs(); }, rx.pid(), senders,
                            kCadenceRates[k]);
                        rx.stop();
                        continue;
                    }
                    if (!wdd.start(which == kOnCadence ? cadenceArgs : wokenArgs) ||
                        !pinning.pinReceiver(wdd.pid())) {
                        r.error = "wdd did not start: " + wdd.log();
                        break;
                    }
                    const int64_t stalls0 = wdd.counter("queue_full_stalls");
                    window(
                        which, f, [&] { return wdd.cpuNs(); }, wdd.pid(), senders,
                        kCadenceRates[k]);
                    f->queueFullStalls += wdd.counter("queue_full_stalls") - stalls0;
                    wdd.stop(SIGTERM);
                }
            }
        }
    }
    if (r.error.empty() && !wdd.start(cadenceArgs)) r.error = "wdd did not restart";
    if (r.error.empty() && fleet.unregisterAll(8) != 0) r.error = "unregistrations failed";
    r.ok = r.error.empty();
    return r;
}

const CadenceResult &cadence() {
    static const CadenceResult result = runCadence();
    return result;
}

// Round by round, `a` less `b`.
std::vector<double> differences(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> d;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        d.push_back(a[i] - b[i]);
    return d;
}

void cadenceFigures(benchmark::State &state, size_t k) {
    for (auto _ : state)
        cadence();
    const CadenceResult &r = cadence();
    if (!r.ok) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const CadenceFigures &on = r.figures[k][kOnCadence], &woken = r.figures[k][kWoken],
                         &raw = r.figures[k][kRawBlocking];
    const bool pays = kCadenceRates[k] >= 20000;
    state.counters["pings_per_s"] = kCadenceRates[k];
    const std::vector<double> cpuVsWoken =
        riz::bench::pairedRatios(on.cpuPerPing, woken.cpuPerPing);
    state.counters["cpu_vs_woken"] = median(cpuVsWoken);
    riz::bench::reportSpread(state, "cpu_vs_woken", cpuVsWoken);
    state.counters["wakes_per_s"] = median(on.wakesPerS);
    state.counters["woken_wakes_per_s"] = median(woken.wakesPerS);
    state.counters["raw_wakes_per_s"] = median(raw.wakesPerS);
    state.counters["late_p50_ms"] = median(on.lateMs);
    state.counters["late_p99_ms"] = quantile(on.lateMs, 0.99);
    state.counters["woken_late_p50_ms"] = median(woken.lateMs);
    state.counters["woken_late_p99_ms"] = quantile(woken.lateMs, 0.99);
    state.counters["added_late_p99_ms"] = quantile(on.lateMs, 0.99) - quantile(woken.lateMs, 0.99);
    state.counters["register_p50_us"] = median(on.registerUs);
    state.counters["register_p99_us"] = quantile(on.registerUs, 0.99);
    state.counters["woken_register_p50_us"] = median(woken.registerUs);
    state.counters["woken_register_p99_us"] = quantile(woken.registerUs, 0.99);
    state.counters["raw_register_p50_us"] = median(raw.registerUs);
    // The drained raw loop: how far below the blocking loop any cadence
    // could go in this run, and how much of wdd's cost is its own.
    const CadenceFigures &drained = r.figures[k][kRawDrained];
    const std::vector<double> drainedVsRaw =
        riz::bench::pairedRatios(drained.cpuPerPing, raw.cpuPerPing);
    const std::vector<double> vsDrained =
        riz::bench::pairedRatios(on.cpuPerPing, drained.cpuPerPing);
    state.counters["drained_ns_per_ping"] = median(drained.cpuPerPing);
    state.counters["drained_vs_raw"] = median(drainedVsRaw);
    riz::bench::reportSpread(state, "drained_vs_raw", drainedVsRaw);
    state.counters["cpu_vs_drained"] = median(vsDrained);
    riz::bench::reportSpread(state, "cpu_vs_drained", vsDrained);
    state.counters["raw_ns_per_ping"] = median(raw.cpuPerPing);
    // Added: the median of the rounds' differences, each round's windows
    // side by side.
    const std::vector<double> addedRegisterUs = differences(on.registerP50Us, woken.registerP50Us);
    const std::vector<double> addedLateMs = differences(on.lateP50Ms, woken.lateP50Ms);
    state.counters["added_register_p50_us"] = median(addedRegisterUs);
    riz::bench::reportSpread(state, "added_register_p50_us", addedRegisterUs);
    state.counters["queue_full_stalls"] = static_cast<double>(on.queueFullStalls);
    state.counters["unreported_misses"] = static_cast<double>(on.unreported + woken.unreported);
    state.counters["misses_without_event"] =
        static_cast<double>(on.withoutEvent + woken.withoutEvent);
    state.counters["added_late_p50_ms"] = median(addedLateMs);
    riz::bench::reportSpread(state, "added_late_p50_ms", addedLateMs);
    std::vector<riz::bench::Goal> goals = {
        atMost("added_late_p50_ms", 1), atMost("added_register_p50_us", 1000),
        atMost("queue_full_stalls", 0), atMost("unreported_misses", 0),
        atMost("misses_without_event", 0)};
    // Where the cadence pays, at most 0.6 of the raw loop's cost (and of the
    // loop woken per datagram); below, no change.
    if (pays) {
        goals.push_back(atMost("ratio", 0.6));
        goals.push_back(atMost("cpu_vs_woken", 0.6));
    } else {
        goals.push_back(atMost("cpu_vs_woken", 1.15));
    }
    riz::bench::reportFigure(state, median(on.cpuPerPing), median(raw.cpuPerPing), "ns/ping",
                             "blocking recvmmsg loop with credentials, same rate", goals,
                             riz::bench::pairedRatios(on.cpuPerPing, raw.cpuPerPing));
}

[[maybe_unused]] const bool cadenceRegistered = [] {
    for (size_t k = 0; k < std::size(kCadenceRates); ++k)
        benchmark::RegisterBenchmark(
            ("WddOnReadCadenceVsRawLoop/pings_per_s:" + std::to_string(kCadenceRates[k])).c_str(),
            [k](benchmark::State &state) { cadenceFigures(state, k); })
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
