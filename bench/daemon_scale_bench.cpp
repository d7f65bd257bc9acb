// wdd with tens of thousands of clients: the time a registration takes when
// they all register and unregister at once, and what each registration
// costs the daemon in memory, each against a raw baseline in the same run.
//
// 60 000 clients live in several processes (no process here may hold more
// than 20 000 descriptors), one client socket each, registering and
// unregistering in parallel, one request at a time per process:
//   - raw: the hand-written sequence (socket, bind, connect, send, poll,
//     recv; then send, poll, recv, close, unlink) against the raw echo peer
//     (bench/support/raw_daemon.h), which keeps a copy of each request: the
//     bare information of a registration, against which wdd's resident
//     memory per client is set;
//   - wdd: WatchdogRegister and WatchdogUnregister against the real daemon.
// Time per registration is the wall time of a whole phase divided by the
// clients in it. Memory is the daemon's resident size after 10 000 and
// after 60 000 registrations, less its size before the first, divided by
// the clients. Afterwards nothing may be left: no file in /tmp/.watchdog but
// the daemon's socket, no descriptor more in any client process or in the
// daemon, no registration.
//
// Idle CPU: the daemon's CPU time per second while nothing happens but its
// chores (a metrics file written every second among them), in windows of a
// second after the first step's registrations and after all of them. Six
// times the clients must not cost more: nothing of every second walks them.
//
// CPU per ping with every client registered: the client processes ping at
// a fixed total rate either all their clients in turn or only the first
// 1 000 of all, in phases of 25 ms that alternate, and the daemon's CPU
// time per ping (/proc/PID/task/*/schedstat) of the one is set against the
// other's, phase by phase: what looking up a client among many costs once
// its record is no longer in a cache, with the same share of the shared
// cache on both sides however other load on the machine swings. The daemon has a core of its own,
// the clients the others (bench/support/pinning.h), and they pace their pings under the daemon's
// realtime policy, so that other load on the machine changes the batches the daemon reads in
// neither kind of round.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/client_fleet.h"
#include "bench/support/figures.h"
#include "bench/support/pinning.h"
#include "bench/support/raw_client.h"
#include "bench/support/raw_daemon.h"
#include "riz/common/clock.h"
#include "riz/common/unix_address.h"
#include "riz/daemon/client_path.h"
#include "riz/daemon/datagram.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/support/wdd_process.h"

namespace {

using riz::bench::atMost;
using riz::bench::median;

using riz::monotonicNs;

struct Sizes {
    size_t total;
    size_t firstStep;  // the memory figure's smaller count
    int processes;
};

Sizes sizes() {
    if (riz::bench::shortRun()) return {6000, 1000, 3};
    return {60000, 10000, 6};
}

using riz::Datagram;
using riz::bench::rawExchange;
using riz::bench::request;

// ---------------------------------------------------------------------------
// One client process
// ---------------------------------------------------------------------------

enum class Op : char { RawRegister, RawUnregister, Register, Unregister, Ping, Quit };

struct Command {
    Op op;
    uint32_t count;          // clients to register (unregistering takes them all), or to ping
    uint32_t pingsPerS = 0;  // Ping: this process's rate
    uint32_t ms = 0;         // and for how long
    // Ping with phaseMs: from startNs on, phases of phaseMs alternate
    // between pinging the first fewCount clients (even phases) and `count`.
    uint32_t fewCount = 0;
    uint32_t phaseMs = 0;
    int64_t startNs = 0;
};

struct Reply {
    uint32_t done = 0;
    uint32_t failed = 0;
    int32_t descriptors = 0;  // open in the process afterwards
};

// The hand-written clients of one process: the system calls a registration
// and an unregistration are made of, and nothing else.
class RawClients {
public:
    explicit RawClients(uint32_t firstTid) : firstTid_(firstTid) {}

    bool registerNext() {
        const uint32_t tid = firstTid_ + static_cast<uint32_t>(fds_.size());
        char path[riz::kClientPathRoom];
        riz::formatClientPath(getpid(), tid, path, sizeof path);
        const riz::UnixAddress addr = riz::unixAddress(path);
        auto reg = request<WatchdogRegisterPacket>(WATCHDOG_REGISTER_PACKET);
        reg.payload.processID = getpid();
        reg.payload.threadID = tid;
        std::strcpy(reg.payload.description, "bench");
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        fds_.push_back(fd);
        paths_.emplace_back(path);
        return fd >= 0 && bind(fd, addr.get(), addr.len) == 0 &&
               connect(fd, daemon_.get(), daemon_.len) == 0 &&
               rawExchange(fd, &reg, sizeof reg, WATCHDOG_REGISTER_ACK_PACKET);
    }

    uint32_t unregisterAll() {
        const auto unreg = request<WatchdogUnregisterPacket>(WATCHDOG_UNREGISTER_PACKET);
        uint32_t failed = 0;
        for (size_t i = 0; i < fds_.size(); ++i) {
            if (!rawExchange(fds_[i], &unreg, sizeof unreg, WATCHDOG_UNREGISTER_ACK_PACKET))
                ++failed;
            close(fds_[i]);
            unlink(paths_[i].c_str());
        }
        fds_.clear();
        paths_.clear();
        return failed;
    }

private:
    uint32_t firstTid_;
    riz::UnixAddress daemon_ = riz::unixAddress(WATCHDOG_DAEMON_SOCKET);
    std::vector<int> fds_;
    std::vector<std::string> paths_;
};

int descriptorCount() {
    return riz::test::descriptorsOf(getpid());
}

void sleepUntilNs(int64_t ns) {
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Pings clients [0, count) of `fleet` in turn at `pingsPerS` for `ms`,
// paced in groups of 16; how many pings went out and how many failed.
Reply pingAtRate(riz::bench::ClientFleet &fleet, const Command &cmd) {
    Reply reply;
    const size_t n = std::min<size_t>(cmd.count, fleet.size());
    const size_t few = std::min<size_t>(cmd.fewCount, n);
    if (n == 0 || cmd.pingsPerS == 0 || (cmd.phaseMs != 0 && few == 0)) return reply;
    const int64_t start = cmd.phaseMs != 0 ? cmd.startNs : monotonicNs();
    const int64_t end = start + int64_t{cmd.ms} * 1'000'000;
    const int64_t phaseNs = int64_t{cmd.phaseMs} * 1'000'000;
    size_t all = 0, some = 0;  // the next of all the clients, of the few
    for (uint64_t done = 0;; done += 16) {
        const int64_t due = start + static_cast<int64_t>(done * 1'000'000'000 / cmd.pingsPerS);
        if (due >= end) break;
        sleepUntilNs(due);
        const bool toFew = phaseNs != 0 && (due - start) / phaseNs % 2 == 0;
        size_t &i = toFew ? some : all;
        const size_t of = toFew ? few : n;
        for (int k = 0; k < 16; ++k, i = (i + 1) % of)
            ++(WatchdogPing(&fleet.handle(i), 0) == WATCHDOG_SUCCESS ? reply.done : reply.failed);
    }
    return reply;
}

[[noreturn]] void clientProcess(int commands, int replies, size_t clients) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Paced pings keep their pace whatever else runs on the machine, so
    // that the batches the daemon reads are alike in every round.
    riz::bench::Pinning::runAheadOfLoad();
    riz::bench::raiseDescriptorLimit();
    riz::bench::ClientFleet fleet(clients);
    RawClients raw(1);
    size_t registered = 0;
    Command cmd;
    while (read(commands, &cmd, sizeof cmd) == sizeof cmd && cmd.op != Op::Quit) {
        Reply reply;
        switch (cmd.op) {
        case Op::RawRegister:
            for (uint32_t i = 0; i < cmd.count; ++i, ++reply.done)
                if (!raw.registerNext()) ++reply.failed;
            break;
        case Op::RawUnregister:
            reply.failed = raw.unregisterAll();
            break;
        case Op::Register: {
            const size_t to = std::min(clients, registered + cmd.count);
            reply.failed = static_cast<uint32_t>(fleet.registerRange(registered, to, 0, 0, 1));
            reply.done = static_cast<uint32_t>(to - registered);
            registered = to;
            break;
        }
        case Op::Unregister:
            reply.failed = static_cast<uint32_t>(fleet.unregisterAll(1));
            registered = 0;
            break;
        case Op::Ping:
            reply = pingAtRate(fleet, cmd);
            break;
        case Op::Quit:
            break;
        }
        reply.descriptors = descriptorCount();
        if (write(replies, &reply, sizeof reply) != sizeof reply) break;
    }
    _exit(0);
}

// ---------------------------------------------------------------------------
// The session
// ---------------------------------------------------------------------------

struct Phase {
    double wallNs = 0;
    uint32_t failed = 0;
    uint64_t done = 0;
};

class ClientProcesses {
public:
    ClientProcesses(int count, size_t clientsEach) {
        for (int i = 0; i < count; ++i) {
            int commands[2], replies[2];
            if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) std::abort();
            const pid_t pid = fork();
            if (pid == 0) {
                close(commands[1]);
                close(replies[0]);
                clientProcess(commands[0], replies[1], clientsEach);
            }
            close(commands[0]);
            close(replies[1]);
            children_.push_back({pid, commands[1], replies[0], -1});
        }
        // What each holds before its first client.
        run(Op::Register, 0);
        for (Child &c : children_)
            c.initialDescriptors = c.lastDescriptors;
    }
    ~ClientProcesses() {
        for (Child &c : children_) {
            const Command quit{Op::Quit, 0};
            if (write(c.commands, &quit, sizeof quit) != sizeof quit) kill(c.pid, SIGKILL);
            close(c.commands);
            close(c.replies);
            waitpid(c.pid, nullptr, 0);
        }
    }

    // All processes at once; the wall time until the last is done.
    Phase run(Op op, uint32_t countEach, uint32_t pingsPerSEach = 0, uint32_t ms = 0) {
        return run(Command{op, countEach, pingsPerSEach, ms});
    }
    Phase run(const Command &cmd) {
        const int64_t start = monotonicNs();
        const uint32_t countEach = cmd.count;
        for (Child &c : children_)
            if (write(c.commands, &cmd, sizeof cmd) != sizeof cmd) std::abort();
        Phase phase;
        for (Child &c : children_) {
            Reply reply;
            if (read(c.replies, &reply, sizeof reply) != sizeof reply) {
                phase.failed += countEach;
                continue;
            }
            phase.failed += reply.failed;
            phase.done += reply.done;
            c.lastDescriptors = reply.descriptors;
        }
        phase.wallNs = static_cast<double>(monotonicNs() - start);
        return phase;
    }

    // Descriptors the processes hold beyond what they held at first.
    int descriptorsGained() const {
        int gained = 0;
        for (const Child &c : children_)
            gained += std::max(0, c.lastDescriptors - c.initialDescriptors);
        return gained;
    }

private:
    struct Child {
        pid_t pid;
        int commands;
        int replies;
        int initialDescriptors;
        int lastDescriptors = 0;
    };
    std::vector<Child> children_;
};

// Entries of /tmp/.watchdog other than the daemon's socket.
int filesLeft() {
    DIR *dir = opendir(WATCHDOG_DIR);
    if (dir == nullptr) return 0;
    int count = 0;
    while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "sock") ++count;
    }
    closedir(dir);
    return count;
}

struct Steps {
    Phase registerFirst, registerRest, unregister;
    long rssBeforeKiB = 0, rssFirstKiB = 0, rssAllKiB = 0;
    double registerNs(size_t clients) const {
        return (registerFirst.wallNs + registerRest.wallNs) / static_cast<double>(clients);
    }
    uint32_t failed() const {
        return registerFirst.failed + registerRest.failed + unregister.failed;
    }
};

struct ScaleResult {
    bool ok = false;
    std::string error;
    Sizes sizes{};
    Steps raw, wdd;
    int clientDescriptorsLeft = 0;  // beyond what the client processes held at first
    int benchDescriptorsLeft = 0;   // beyond what this process held before
    int wddDescriptorsGained = 0;
    int64_t registrationsLeft = -1;
    int filesLeft = 0;
    // CPU per ping with every client registered, round by round.
    std::vector<double> cpuPerPingAll, cpuPerPingFew;
    size_t fewClients = 0;
    uint64_t failedPings = 0;
    // The daemon's CPU time per second while idle, window by window, with
    // the first step's clients and with all of them.
    std::vector<double> idleCpuFirst, idleCpuAll;
};

// The daemon's CPU time per second (ns) while nothing happens but its
// chores, each window of a second holding one write of its metrics file.
std::vector<double> idleCpuNsPerS(const riz::test::WddProcess &wdd) {
    const int windows = riz::bench::shortRun() ? 2 : 7;
    // The last answers and records out of the way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> perS;
    for (int i = 0; i < windows; ++i) {
        const int64_t cpu0 = wdd.cpuNs(), t0 = monotonicNs();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        perS.push_back(static_cast<double>(wdd.cpuNs() - cpu0) * 1e9 /
                       static_cast<double>(monotonicNs() - t0));
    }
    return perS;
}

// The fixed load of the CPU figures: well below what the daemon can take, and
// high enough that it reads its socket in batches.
constexpr uint32_t kScalePingsPerS = 150000;
constexpr size_t kFewClients = 1000;

// Pings at the fixed load in phases of kPhaseMs, to the first kFewClients
// of the clients and to all of them in turn, and the daemon's CPU time
// read at every change by a thread of this process. Phases so short see
// the same machine (the same other load, the same share of the shared
// cache) on both sides; each phase of all the clients is set against the
// mean of the phases of few around it, so that a drift cancels.
constexpr uint32_t kPhaseMs = 25;

void measurePingCost(ClientProcesses &clients, const riz::test::WddProcess &wdd,
                     const riz::bench::Pinning &pinning, uint32_t each, ScaleResult *r) {
    const bool brief = riz::bench::shortRun();
    const int pairs = brief ? 6 : 120;
    const int processes = r->sizes.processes;
    const uint32_t rate = kScalePingsPerS / static_cast<uint32_t>(processes);
    const uint32_t fewEach = static_cast<uint32_t>(kFewClients / static_cast<size_t>(processes));
    r->fewClients = static_cast<size_t>(fewEach) * static_cast<size_t>(processes);
    // Warms both up: every record read once, the loop awake.
    r->failedPings += clients.run(Op::Ping, each, rate, 300).failed;
    const int phases = 2 * pairs + 1;
    Command cmd{Op::Ping,
                each,
                rate,
                static_cast<uint32_t>(phases) * kPhaseMs,
                fewEach,
                kPhaseMs,
                monotonicNs() + 50'000'000};
    // The daemon reads its socket about every millisecond: a phase's pings
    // are read up to then after it.
    constexpr int64_t kReadLagNs = 1'000'000;
    std::vector<int64_t> cpuAt(static_cast<size_t>(phases) + 1, 0);
    std::thread sampler([&] {
        pinning.pinSender(0);
        riz::bench::Pinning::runAheadOfLoad();
        for (size_t k = 0; k < cpuAt.size(); ++k) {
            sleepUntilNs(cmd.startNs + static_cast<int64_t>(k) * kPhaseMs * 1'000'000 + kReadLagNs);
            cpuAt[k] = wdd.cpuNs();
        }
    });
    const Phase p = clients.run(cmd);
    sampler.join();
    r->failedPings += p.failed;
    const double pingsPerPhase = static_cast<double>(kScalePingsPerS) * kPhaseMs / 1000;
    auto cost = [&](size_t k) {
        return static_cast<double>(cpuAt[k + 1] - cpuAt[k]) / pingsPerPhase;
    };
    for (size_t k = 1; k + 1 < static_cast<size_t>(phases); k += 2) {
        r->cpuPerPingAll.push_back(cost(k));
        r->cpuPerPingFew.push_back((cost(k - 1) + cost(k + 1)) / 2);
    }
}

// The whole run: the raw sequence first, then wdd, with the same client
// processes. False, with r->error, when something failed.
bool runSteps(ScaleResult *r) {
    const uint32_t each = static_cast<uint32_t>(r->sizes.total / r->sizes.processes);
    const uint32_t firstEach = static_cast<uint32_t>(r->sizes.firstStep / r->sizes.processes);
    // Forked before any daemon or thread exists, off the daemon's core.
    const riz::bench::Pinning pinning;
    ClientProcesses clients(r->sizes.processes, each);
    auto steps = [&](Steps *s, Op reg, Op unreg, auto rss, auto withFirst, auto withAll) {
        s->rssBeforeKiB = rss();
        s->registerFirst = clients.run(reg, firstEach);
        s->rssFirstKiB = rss();
        withFirst();
        s->registerRest = clients.run(reg, each - firstEach);
        s->rssAllKiB = rss();
        withAll();
        s->unregister = clients.run(unreg, 0);
    };
    {
        riz::bench::RawDaemon raw({.credentials = true, .keepRequests = r->sizes.total});
        if (!raw.start()) {
            r->error = "the raw echo peer did not start";
            return false;
        }
        steps(
            &r->raw, Op::RawRegister, Op::RawUnregister, [&] { return raw.residentKiB(); }, [] {},
            [] {});
    }
    riz::test::WddProcess wdd(WDD_PATH, WDDCTL_PATH, "/tmp/bench-scale-state");
    // Its metrics file written every second, as an operator might ask for.
    mkdir("/tmp/bench-scale-metrics", 0755);
    if (!wdd.start({"--metrics-file=/tmp/bench-scale-metrics/wdd.prom", "--metrics-interval=1"})) {
        r->error = "wdd did not start: " + wdd.log();
        return false;
    }
    if (!pinning.pinReceiver(wdd.pid())) {
        r->error = "wdd could not be pinned to its core";
        return false;
    }
    const int wddDescriptorsBefore = wdd.openDescriptors();
    steps(
        &r->wdd, Op::Register, Op::Unregister, [&] { return wdd.residentKiB(); },
        [&] { r->idleCpuFirst = idleCpuNsPerS(wdd); },
        [&] {
            r->idleCpuAll = idleCpuNsPerS(wdd);
            measurePingCost(clients, wdd, pinning, each, r);
        });
    r->registrationsLeft = wdd.counter("registrations");
    r->wddDescriptorsGained = wdd.openDescriptors() - wddDescriptorsBefore;
    r->clientDescriptorsLeft = clients.descriptorsGained();
    r->filesLeft = filesLeft();
    if (r->raw.failed() != 0 || r->wdd.failed() != 0) {
        r->error = std::to_string(r->raw.failed()) + " raw and " + std::to_string(r->wdd.failed()) +
                   " library calls failed";
        return false;
    }
    return true;
}

ScaleResult runScale() {
    ScaleResult r;
    r.sizes = sizes();
    if (mkdir(WATCHDOG_DIR, 01777) != 0 && errno != EEXIST) {
        r.error = "cannot create " WATCHDOG_DIR;
        return r;
    }
    chmod(WATCHDOG_DIR, 01777);
    const int descriptorsBefore = descriptorCount();
    if (!runSteps(&r)) return r;
    // The client processes, the peer and the daemon are gone: so is
    // everything this process held for them.
    r.benchDescriptorsLeft = descriptorCount() - descriptorsBefore;
    r.ok = true;
    return r;
}

const ScaleResult &scale() {
    static const ScaleResult result = runScale();
    return result;
}

bool scaleFailed(benchmark::State &state) {
    for (auto _ : state)
        scale();
    if (scale().ok) return false;
    state.SkipWithError(scale().error.c_str());
    return true;
}

// The goals that nothing is left behind, on both timing figures.
std::vector<riz::bench::Goal> nothingLeft(benchmark::State &state, const ScaleResult &r) {
    state.counters["clients"] = static_cast<double>(r.sizes.total);
    state.counters["processes"] = r.sizes.processes;
    state.counters["files_left"] = r.filesLeft;
    state.counters["client_fds_left"] = r.clientDescriptorsLeft;
    state.counters["bench_fds_left"] = r.benchDescriptorsLeft;
    state.counters["wdd_fds_gained"] = r.wddDescriptorsGained;
    state.counters["registrations_left"] = static_cast<double>(r.registrationsLeft);
    return {atMost("files_left", 0), atMost("client_fds_left", 0), atMost("bench_fds_left", 0),
            atMost("wdd_fds_gained", 0), atMost("registrations_left", 0)};
}

void registrationTime(benchmark::State &state) {
    if (scaleFailed(state)) return;
    const ScaleResult &r = scale();
    riz::bench::reportFigure(
        state, r.wdd.registerNs(r.sizes.total), r.raw.registerNs(r.sizes.total), "ns/registration",
        "socket, bind, connect, send, poll, recv against a raw echo peer", nothingLeft(state, r));
}

void unregistrationTime(benchmark::State &state) {
    if (scaleFailed(state)) return;
    const ScaleResult &r = scale();
    const double n = static_cast<double>(r.sizes.total);
    riz::bench::reportFigure(
        state, r.wdd.unregister.wallNs / n, r.raw.unregister.wallNs / n, "ns/unregistration",
        "send, poll, recv, close, unlink against a raw echo peer", nothingLeft(state, r));
}

void memoryPerClient(benchmark::State &state, bool atFirstStep) {
    if (scaleFailed(state)) return;
    const ScaleResult &r = scale();
    auto perClient = [&](const Steps &s) {
        const long after = atFirstStep ? s.rssFirstKiB : s.rssAllKiB;
        const size_t n = atFirstStep ? r.sizes.firstStep : r.sizes.total;
        return static_cast<double>(after - s.rssBeforeKiB) * 1024 / static_cast<double>(n);
    };
    const double bytes = perClient(r.wdd);
    state.counters["clients"] =
        static_cast<double>(atFirstStep ? r.sizes.firstStep : r.sizes.total);
    state.counters["bytes_per_client"] = bytes;
    riz::bench::reportFigure(state, bytes, perClient(r.raw), "bytes/client (resident)",
                             "raw echo peer keeping each 48-byte request",
                             {atMost("bytes_per_client", 1024)});
}

void cpuPerPingAmongMany(benchmark::State &state) {
    if (scaleFailed(state)) return;
    const ScaleResult &r = scale();
    state.counters["clients"] = static_cast<double>(r.sizes.total);
    state.counters["pinged_few"] = static_cast<double>(r.fewClients);
    state.counters["load_pings_per_s"] = kScalePingsPerS;
    state.counters["failed_pings"] = static_cast<double>(r.failedPings);
    riz::bench::reportFigure(
        state, median(r.cpuPerPingAll), median(r.cpuPerPingFew), "ns/ping",
        "the same daemon and load, pings to " + std::to_string(r.fewClients) + " of the clients",
        {atMost("ratio", 1.05), atMost("failed_pings", 0)},
        riz::bench::pairedRatios(r.cpuPerPingAll, r.cpuPerPingFew));
}

// Nothing the daemon does every second walks its clients: idle, with six
// times as many, it takes no more CPU time.
void idleCpuAmongMany(benchmark::State &state) {
    if (scaleFailed(state)) return;
    const ScaleResult &r = scale();
    state.counters["clients"] = static_cast<double>(r.sizes.total);
    state.counters["baseline_clients"] = static_cast<double>(r.sizes.firstStep);
    // Window by window, in the same order at each size.
    riz::bench::reportFigure(state, median(r.idleCpuAll), median(r.idleCpuFirst), "ns CPU/s",
                             "the same daemon idle with " + std::to_string(r.sizes.firstStep) +
                                 " clients; a metrics file written every second",
                             {atMost("ratio", 1.25)},
                             riz::bench::pairedRatios(r.idleCpuAll, r.idleCpuFirst));
}

// Named by the sizes of this run, which the short run shrinks.
[[maybe_unused]] const bool registered = [] {
    const Sizes s = sizes();
    const std::string all = std::to_string(s.total), first = std::to_string(s.firstStep);
    benchmark::RegisterBenchmark(("WddRegistrationVsRawSequence/clients:" + all).c_str(),
                                 registrationTime);
    benchmark::RegisterBenchmark(("WddUnregistrationVsRawSequence/clients:" + all).c_str(),
                                 unregistrationTime);
    benchmark::RegisterBenchmark(("WddCpuPerPingAmongManyVsFew/clients:" + all).c_str(),
                                 cpuPerPingAmongMany);
    benchmark::RegisterBenchmark(("WddIdleCpuAmongManyVsFew/clients:" + all).c_str(),
                                 idleCpuAmongMany);
    benchmark::RegisterBenchmark(("WddMemoryPerClient/clients:" + first).c_str(),
                                 [](benchmark::State &st) { memoryPerClient(st, true); });
    benchmark::RegisterBenchmark(("WddMemoryPerClient/clients:" + all).c_str(),
                                 [](benchmark::State &st) { memoryPerClient(st, false); });
    return true;
}();

}  // namespace
