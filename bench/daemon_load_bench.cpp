// wdd on a busy host, end to end: thousands of watched threads in many
// processes, each pinging at a third of its margin (100 ms to 2 s) and
// noting when it sent; real hangs among them (threads deadlocked on a
// mutex, processes stopped with SIGSTOP); and a load beside them: every
// core busy, memory pressure in a memory cgroup, or fsync-heavy writes on
// the state directory's disk with registrations coming and going. The
// action of a miss is signal:USR1, which every watched process counts.
//
// What it reports, per run:
//   - misses of clients that had pinged in time: a miss with no silence of
//     a whole margin before it that the client may have had (from the start
//     of one send to the return of the next: the datagrams arrived between
//     those, however long a send waited for room in the daemon's queue);
//   - misses of clients that were themselves late (the load kept them from
//     pinging for a margin): the daemon was right;
//   - actions on healthy processes (SIGUSR1 received by a process with no
//     hang);
//   - real hangs found, and how late (the miss's log line against the last
//     ping plus the margin, p99);
//   - registrations: failed, slowest; pings: failed, slowest send, sends
//     over 100 ms; the daemon's CPU (cores) and its stalls.
//
// Not a test: it runs for tens of seconds per load, on the whole machine.
// It runs in a private /tmp and network namespace (tests/support/isolate.h)
// and starts the daemon as the tests do; the binary under test is chosen
// with --wdd, so two builds can be set side by side.
//
// Memory pressure: the daemon and two processes that keep touching 960 MiB
// share a memory cgroup of 1 GiB (no swap here: what gives is the page
// cache, the daemon's own program text included, unless it is locked).
//
//   daemon_load_bench [--wdd PATH] [--wddctl PATH] [--clients N] [--per-process N]
//                     [--seconds S] [--load none|cpu|memory|io] [--churn N/s]
//                     [--ramp S] [--no-hangs] [--flood] [--unit] [--state-dir DIR]
//                     [--label TEXT] [--evidence-dir DIR]
//
//   --evidence-dir  a run that counts a miss of a client that pinged in
//               time leaves here (in a directory of its own) what explains
//               it: the daemon's log with the time each line came, its
//               events and status, and for each such miss the client's own
//               record of its sends around it (default
//               /var/tmp/wdd-load-evidence);
//   --ramp      the watched processes start registering one after the other
//               over S seconds rather than all at once, so that the pinging
//               is measured apart from a storm of registrations;
//   --unit      runs the daemon as the shipped unit does: --lock-memory,
//               nice -10, best-effort I/O priority 0, oom_score_adj -1000
//               (not for a build that lacks --lock-memory);
//   --realtime  with --unit, the daemon's --realtime as well.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/support/isolate.h"
#include "tests/support/test_util.h"
#include "tests/support/wdd_process.h"

namespace {

using riz::monotonicUs;

// ---------------------------------------------------------------------------
// What every process writes where the bench reads it (shared memory)
// ---------------------------------------------------------------------------

enum Kind : int32_t { Healthy, Deadlocks, Stopped };

// The silences of a whole margin each client keeps (an overloaded host
// gives a client of 100 ms hundreds in a run; the untouched pages of the
// others cost nothing).
constexpr uint32_t kSilences = 1024;
// The last sends of every client, kept for the evidence of a false miss.
constexpr uint32_t kSendLog = 512;

// One send: its start, in µs since the bench began (g_baseUs), and how long
// it took (negative: it failed).
struct SendRecord {
    uint32_t startUs;
    int32_t tookUs;
};

struct ClientStat {
    int32_t pid = 0;
    int32_t tid = 0;
    int32_t marginMs = 0;
    int32_t kind = Healthy;
    int32_t regStatus = -1;
    int64_t regUs = 0;  // how long the registration took
    int64_t regStartUs = 0;
    std::atomic<int64_t> lastStartUs{0};
    int64_t maxSendUs = 0;
    uint32_t sends = 0;
    uint32_t failures = 0;
    uint32_t slowSends = 0;     // over 100 ms
    uint32_t silenceCount = 0;  // all of them, the first kSilences kept
};

// A stretch in which a client may have sent nothing for a whole margin.
struct Silence {
    int64_t fromUs;
    int64_t toUs;    // INT64_MAX: for ever
    int64_t sendUs;  // the start of the send that ended it
};

struct ProcessStat {
    int32_t pid = 0;
    int32_t kind = Healthy;
    std::atomic<uint32_t> usr1{0};
};

struct Shared {
    std::atomic<int> registered{0};
    std::atomic<int> hang{0};
    std::atomic<int> stop{0};
    std::atomic<uint64_t> churnRegistrations{0};
    std::atomic<uint64_t> churnFailures{0};
    std::atomic<int64_t> churnMaxUs{0};
    std::atomic<uint64_t> floodSent{0};
};

Shared *g_shared = nullptr;
ClientStat *g_clients = nullptr;
SendRecord *g_sendLog = nullptr;  // kSendLog per client, a ring each
Silence *g_silences = nullptr;    // kSilences per client
int64_t g_baseUs = 0;
ProcessStat *g_processes = nullptr;
ProcessStat *g_self = nullptr;

// Zero-filled memory that the forked processes share (untouched pages cost
// nothing).
void *sharedMemory(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(2);
    }
    return p;
}

template <typename T>
T *sharedArray(size_t n) {
    void *p = sharedMemory(sizeof(T) * n);
    for (size_t i = 0; i < n; ++i)
        new (static_cast<T *>(p) + i) T();
    return static_cast<T *>(p);
}

SendRecord *sendLogOf(const ClientStat &s) {
    return g_sendLog + static_cast<size_t>(&s - g_clients) * kSendLog;
}

Silence *silencesOf(const ClientStat &s) {
    return g_silences + static_cast<size_t>(&s - g_clients) * kSilences;
}

void noteSilence(ClientStat &s, int64_t fromUs, int64_t toUs, int64_t sendUs) {
    if (s.silenceCount < kSilences) silencesOf(s)[s.silenceCount] = Silence{fromUs, toUs, sendUs};
    ++s.silenceCount;
}

void onUsr1(int) {
    if (g_self != nullptr) g_self->usr1.fetch_add(1, std::memory_order_relaxed);
}

void sleepUntilUs(int64_t atUs) {
    timespec ts{static_cast<time_t>(atUs / 1'000'000),
                static_cast<long>((atUs % 1'000'000) * 1000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void maxInto(std::atomic<int64_t> &a, int64_t v) {
    int64_t cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {
    }
}

// The silence a client is in when the run ends: from the start of its last
// send that returned (its registration's, if none did), for ever.
void closeLastSilence(ClientStat &s) {
    if (s.regStatus != WATCHDOG_SUCCESS || s.kind == Deadlocks) return;
    const int64_t lastUs =
        s.sends == 0 ? s.regStartUs : g_baseUs + sendLogOf(s)[(s.sends - 1) % kSendLog].startUs;
    const int64_t startUs = s.lastStartUs.load();
    noteSilence(s, lastUs, INT64_MAX, startUs > lastUs ? startUs : INT64_MAX);
}

// ---------------------------------------------------------------------------
// A watched thread
// ---------------------------------------------------------------------------

pthread_mutex_t g_deadlock = PTHREAD_MUTEX_INITIALIZER;

struct ThreadArgs {
    ClientStat *stat;
};

void *watchedThread(void *arg) {
    ClientStat &s = *static_cast<ThreadArgs *>(arg)->stat;
    s.pid = getpid();
    s.tid = static_cast<int32_t>(syscall(SYS_gettid));
    WatchdogHandle h;
    const int64_t regStart = monotonicUs();
    s.regStartUs = regStart;
    s.regStatus =
        WatchdogRegister(&h, getpid(), static_cast<pthread_t>(s.tid), "load", s.marginMs, 1, 0);
    s.regUs = monotonicUs() - regStart;
    g_shared->registered.fetch_add(1);
    if (s.regStatus != WATCHDOG_SUCCESS) return nullptr;
    // Timed from the registration's answer on: pings at once. The daemon's
    // clock starts when it sends the answer, which may be as early as the
    // registration's start: the first silence runs from there.
    const int64_t periodUs = int64_t{s.marginMs} * 1000 / 3;
    int64_t next = monotonicUs();
    int64_t prevStart = regStart;
    s.lastStartUs = next;
    SendRecord *log = sendLogOf(s);
    while (g_shared->stop.load(std::memory_order_relaxed) == 0) {
        if (s.kind == Deadlocks && g_shared->hang.load() != 0) {
            // Silent from the last ping on, for ever.
            noteSilence(s, prevStart, INT64_MAX, INT64_MAX);
            pthread_mutex_lock(&g_deadlock);  // held by the main thread
        }
        const int64_t start = monotonicUs();
        s.lastStartUs.store(start, std::memory_order_relaxed);
        const int rc = WatchdogPing(&h, 0);
        const int64_t end = monotonicUs();
        const int64_t took = end - start;
        // The datagram reached the daemon somewhere between this call's
        // start and its return, the one before no earlier than that one's
        // start: a gap of a whole margin between the two is possible, and
        // the daemon may have been right, unless the call returned within
        // a margin of the last one's start.
        if (end - prevStart >= int64_t{s.marginMs} * 1000) noteSilence(s, prevStart, end, start);
        log[s.sends % kSendLog] =
            SendRecord{static_cast<uint32_t>(start - g_baseUs),
                       static_cast<int32_t>(rc == WATCHDOG_SUCCESS ? took : -took)};
        prevStart = start;
        ++s.sends;
        if (rc != WATCHDOG_SUCCESS) ++s.failures;
        s.maxSendUs = std::max(s.maxSendUs, took);
        if (took > 100'000) ++s.slowSends;
        next += periodUs;
        const int64_t now = monotonicUs();
        if (next < now) next = now;
        sleepUntilUs(next);
    }
    return nullptr;
}

[[noreturn]] void watchedProcess(ProcessStat *self, ClientStat *stats, int count,
                                 int64_t startAtUs) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    g_self = self;
    self->pid = getpid();
    struct sigaction sa {};
    sa.sa_handler = onUsr1;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_mutex_lock(&g_deadlock);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    sleepUntilUs(startAtUs);
    std::vector<pthread_t> threads(count);
    std::vector<ThreadArgs> args(count);
    for (int i = 0; i < count; ++i) {
        args[i].stat = &stats[i];
        if (pthread_create(&threads[i], &attr, watchedThread, &args[i]) != 0) {
            stats[i].regStatus = -2;
            g_shared->registered.fetch_add(1);
        }
    }
    while (g_shared->stop.load() == 0)
        usleep(50'000);
    _exit(0);
}

// Registrations that come and go: register, ping twice, unregister.
[[noreturn]] void churnProcess(int perSecond) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int64_t next = monotonicUs();
    uint32_t tid = 1'000'000;
    while (g_shared->stop.load() == 0) {
        WatchdogHandle h;
        const int64_t start = monotonicUs();
        const int rc = WatchdogRegister(&h, getpid(), tid++, "churn", 1000, 0, 0);
        maxInto(g_shared->churnMaxUs, monotonicUs() - start);
        g_shared->churnRegistrations.fetch_add(1);
        if (rc != WATCHDOG_SUCCESS) g_shared->churnFailures.fetch_add(1);
        WatchdogPing(&h, 0);
        WatchdogUnregister(&h, 0);
        next += 1'000'000 / perSecond;
        sleepUntilUs(std::max(next, monotonicUs()));
    }
    _exit(0);
}

// One unprivileged user sending pings of no client, as fast as its sends go.
[[noreturn]] void floodProcess() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, WATCHDOG_DAEMON_SOCKET);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            WatchdogPacketHeader ping{};
            ping.WatchdogMagic = WATCHDOG_MAGIC;
            ping.WatchdogPacketType = WATCHDOG_PING_PACKET;
            ping.WatchdogPacketLength = 4;
            unsigned char bytes[12] = {};
            std::memcpy(bytes, &ping, sizeof ping);
            uint64_t sent = 0;
            while (g_shared->stop.load(std::memory_order_relaxed) == 0) {
                if (sendto(fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof to) > 0 &&
                    ++sent % 1024 == 0)
                    g_shared->floodSent.fetch_add(1024);
            }
        });
    for (std::thread &t : threads)
        t.join();
    _exit(0);
}

// ---------------------------------------------------------------------------
// Loads
// ---------------------------------------------------------------------------

[[noreturn]] void spinProcess() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    volatile uint64_t x = 0;
    for (;;)
        x = x + 1;
}

// Touches more memory than its cgroup lets it keep, over and over, and
// reads a file through the page cache meanwhile.
[[noreturn]] void memoryHog(size_t bytes) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char *> chunks;
    const size_t chunk = 64 << 20;
    for (size_t have = 0; have < bytes; have += chunk) {
        char *p = static_cast<char *>(
            mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (p == MAP_FAILED) break;
        chunks.push_back(p);
    }
    for (uint64_t round = 0;; ++round)
        for (char *p : chunks)
            for (size_t i = 0; i < chunk; i += 4096)
                p[i] = static_cast<char>(round + i);
}

[[noreturn]] void ioHog(const std::string &dir, int which) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string path = dir + "/io-load-" + std::to_string(which);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(1 << 20, 'x');
    for (uint64_t n = 0;; ++n) {
        if (pwrite(fd, block.data(), block.size(), static_cast<off_t>((n % 256) * block.size())) <
            0)
            _exit(1);
        if (n % 8 == 0) fdatasync(fd);
    }
}

// A memory cgroup (version 1 or 2) of `bytes` for the processes added to it;
// "" when there is none to make.
std::string makeMemoryCgroup(size_t bytes) {
    const std::string v2 = "/sys/fs/cgroup/wdd-load-bench";
    const std::string v1 = "/sys/fs/cgroup/memory/wdd-load-bench";
    for (const std::string &dir : {v1, v2}) {
        rmdir(dir.c_str());
        if (mkdir(dir.c_str(), 0755) != 0) continue;
        const std::string limit = std::to_string(bytes);
        const std::string file = dir == v1 ? "/memory.limit_in_bytes" : "/memory.max";
        const int fd = open((dir + file).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0 && write(fd, limit.data(), limit.size()) > 0) {
            close(fd);
            return dir;
        }
        if (fd >= 0) close(fd);
        rmdir(dir.c_str());
    }
    return "";
}

void joinCgroup(const std::string &dir, pid_t pid) {
    const int fd = open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string text = std::to_string(pid);
    if (write(fd, text.data(), text.size()) < 0) {
    }
    close(fd);
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

struct Options {
    std::string wdd = WDD_PATH;
    std::string wddctl = WDDCTL_PATH;
    int clients = 2000;
    int perProcess = 50;
    int seconds = 30;
    std::string load = "none";
    int churn = 0;
    double rampS = 0;  // the processes start registering spread over this long
    bool hangs = true;
    bool flood = false;
    bool unit = false;      // run the daemon as the shipped unit does
    bool realtime = false;  // with --unit: --realtime as well
    std::string stateDir = "/tmp/wdd-load-state";
    std::string label;
    std::string evidenceDir = "/var/tmp/wdd-load-evidence";
};

struct MissLine {
    int32_t pid;
    int32_t tid;
    int64_t atUs;
    std::string line;
};

// ---------------------------------------------------------------------------
// The evidence of a false miss
// ---------------------------------------------------------------------------

struct TimedLine {
    int64_t atUs;  // when the bench read it
    std::string line;
};

struct FalseMiss {
    const MissLine *miss;
    const ClientStat *client;
};

struct Evidence {
    const Options &options;
    int64_t startUs;  // the measured run's start, which every time is told from
    const std::vector<TimedLine> &log;
    const std::string &events;  // wddctl events --json
    const std::string &status;
    const std::vector<FalseMiss> &misses;
    int processes;
};

std::string formatText(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(std::max(n, 0)));
    return text;
}

// A time of the run in seconds from its start ("+1.234567 s").
std::string at(int64_t us, int64_t startUs) {
    return formatText("%+.6f s", static_cast<double>(us - startUs) / 1e6);
}

void writeFile(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void makeDirs(const std::string &path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// The daemon's miss event of client pid/tid judged last before `beforeUs`
// (the line of its JSON), or "".
std::string missEventOf(const std::string &events, int32_t pid, int32_t tid, int64_t beforeUs) {
    const std::string who = formatText("\"pid\":%d,\"tid\":%d,", pid, tid);
    std::string best;
    int64_t bestUs = INT64_MIN;
    for (const std::string &line : riz::test::linesOf(events)) {
        if (line.find("\"kind\":\"miss\"") == std::string::npos ||
            line.find(who) == std::string::npos)
            continue;
        const int64_t monoUs = riz::test::jsonNumber(line, "mono_us");
        if (monoUs <= beforeUs && monoUs > bestUs) {
            bestUs = monoUs;
            best = line;
        }
    }
    return best;
}

// One false miss: the line, what the daemon knew (its event: when it
// judged, the deadline, the last ping it had), and the client's own record
// of its sends around it.
std::string falseMissText(const Evidence &e, const FalseMiss &f, size_t n) {
    const MissLine &m = *f.miss;
    const ClientStat &c = *f.client;
    const int64_t marginUs = int64_t{c.marginMs} * 1000;
    static const char *const kinds[] = {"healthy", "deadlocks", "stopped"};
    std::string out = formatText("false miss %zu, read by the bench at %s: %s\n", n,
                                 at(m.atUs, e.startUs).c_str(), m.line.c_str());
    out += formatText(
        "  client pid=%d tid=%d margin=%d ms %s; registration from %s, %.1f ms; %u sends, %u "
        "failed, slowest %.1f ms; %u silences of a margin (the first %u kept)\n",
        c.pid, c.tid, c.marginMs, kinds[c.kind], at(c.regStartUs, e.startUs).c_str(),
        static_cast<double>(c.regUs) / 1000, c.sends, c.failures,
        static_cast<double>(c.maxSendUs) / 1000, c.silenceCount, kSilences);
    const Silence *silences = silencesOf(c);
    for (uint32_t k = 0; k < std::min(c.silenceCount, kSilences); ++k)
        out += formatText(
            "    silence from %s to %s\n", at(silences[k].fromUs, e.startUs).c_str(),
            silences[k].toUs == INT64_MAX ? "ever" : at(silences[k].toUs, e.startUs).c_str());
    const std::string event = missEventOf(e.events, c.pid, c.tid, m.atUs + 1000);
    if (event.empty()) {
        out += "  the daemon's event: not in its history\n";
    } else {
        const int64_t judgedUs = riz::test::jsonNumber(event, "mono_us");
        const int64_t lateMs = riz::test::jsonNumber(event, "late_ms");
        const int64_t silentMs = std::max<int64_t>(riz::test::jsonNumber(event, "silent_ms"), 0);
        out += formatText(
            "  the daemon judged it at %s: deadline %s (late %lld ms), its last ping at %s "
            "(silent %lld ms); the bench read the line %.1f ms later\n    %s\n",
            at(judgedUs, e.startUs).c_str(), at(judgedUs - lateMs * 1000, e.startUs).c_str(),
            static_cast<long long>(lateMs), at(judgedUs - silentMs * 1000, e.startUs).c_str(),
            static_cast<long long>(silentMs), static_cast<double>(m.atUs - judgedUs) / 1000,
            event.c_str());
    }
    // The sends from two margins and a third of a second before the miss to
    // a fifth of a second after it: each may have reached the daemon
    // anywhere between its start and its return.
    const SendRecord *log = sendLogOf(c);
    const uint32_t kept = std::min(c.sends, kSendLog);
    const int64_t fromUs = m.atUs - 2 * marginUs - 300'000, toUs = m.atUs + 200'000;
    out += formatText("  its sends from %s to %s (of the last %u kept):\n",
                      at(fromUs, e.startUs).c_str(), at(toUs, e.startUs).c_str(), kept);
    int64_t prevStartUs = INT64_MIN;
    for (uint32_t i = c.sends - kept; i < c.sends; ++i) {
        const SendRecord &r = log[i % kSendLog];
        const int64_t startUs = g_baseUs + r.startUs;
        const int64_t tookUs = r.tookUs < 0 ? -int64_t{r.tookUs} : r.tookUs;
        if (startUs >= fromUs && startUs <= toUs) {
            const bool silence =
                prevStartUs != INT64_MIN && startUs + tookUs - prevStartUs >= marginUs;
            out += formatText("    %s  took %8.3f ms%s  %s\n", at(startUs, e.startUs).c_str(),
                              static_cast<double>(tookUs) / 1000, r.tookUs < 0 ? " FAILED" : "",
                              silence ? "(a margin since the last one's start)" : "");
        }
        prevStartUs = startUs;
    }
    return out + "\n";
}

// Writes the evidence of a run's false misses into a directory of its own
// under --evidence-dir; returns that directory.
std::string keepEvidence(const Evidence &e, const std::string &rows) {
    std::string slug;
    for (const char ch : e.options.label.empty() ? std::string("run") : e.options.label)
        slug += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
    const time_t now = time(nullptr);
    char when[32];
    strftime(when, sizeof when, "%Y%m%d-%H%M%S", gmtime(&now));
    const std::string dir =
        e.options.evidenceDir + "/" + when + "-" + slug + "-" + std::to_string(getpid());
    makeDirs(dir);
    std::string log;
    for (const TimedLine &l : e.log)
        log += at(l.atUs, e.startUs) + "  " + l.line + "\n";
    writeFile(dir + "/daemon.log", log);
    writeFile(dir + "/events.jsonl", e.events);
    writeFile(dir + "/status.json", e.status);
    std::string text = rows + "\n" +
                       "Times are in seconds from the start of the measured run (after the "
                       "registrations), on CLOCK_MONOTONIC as the daemon's events' mono_us.\n\n";
    for (int p = 0; p < e.processes; ++p)
        if (g_processes[p].kind == Healthy && g_processes[p].usr1.load() > 0)
            text += formatText("healthy process %d got SIGUSR1 %u times\n", g_processes[p].pid,
                               g_processes[p].usr1.load());
    text += "\n";
    for (size_t i = 0; i < e.misses.size(); ++i)
        text += falseMissText(e, e.misses[i], i + 1);
    writeFile(dir + "/false-misses.txt", text);
    return dir;
}

pid_t forkInto(const std::function<void()> &child) {
    const pid_t pid = fork();
    if (pid == 0) {
        child();
        _exit(0);
    }
    return pid;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--wdd")
            o->wdd = value();
        else if (a == "--wddctl")
            o->wddctl = value();
        else if (a == "--clients")
            o->clients = std::atoi(value().c_str());
        else if (a == "--per-process")
            o->perProcess = std::atoi(value().c_str());
        else if (a == "--seconds")
            o->seconds = std::atoi(value().c_str());
        else if (a == "--load")
            o->load = value();
        else if (a == "--churn")
            o->churn = std::atoi(value().c_str());
        else if (a == "--ramp")
            o->rampS = std::atof(value().c_str());
        else if (a == "--no-hangs")
            o->hangs = false;
        else if (a == "--flood")
            o->flood = true;
        else if (a == "--unit")
            o->unit = true;
        else if (a == "--realtime")
            o->realtime = true;
        else if (a == "--state-dir")
            o->stateDir = value();
        else if (a == "--label")
            o->label = value();
        else if (a == "--evidence-dir")
            o->evidenceDir = value();
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return false;
        }
    }
    if (o->evidenceDir.rfind("/tmp", 0) == 0)
        std::fprintf(
            stderr,
            "warning: --evidence-dir %s is in the bench's private /tmp, gone when it ends\n",
            o->evidenceDir.c_str());
    return o->clients > 0 && o->perProcess > 0 && o->seconds > 0;
}

int run(const Options &o) {
    const int margins[] = {100, 200, 300, 500, 1000, 2000};
    // The hangs: 80 threads in two processes deadlock, four processes of
    // two threads are stopped.
    const int deadlockProcs = o.hangs ? 2 : 0, deadlockThreads = 40;
    const int stoppedProcs = o.hangs ? 4 : 0, stoppedThreads = 2;
    const int healthyProcs = (o.clients + o.perProcess - 1) / o.perProcess;
    const int processes = healthyProcs + deadlockProcs + stoppedProcs;
    const int clients = o.clients + deadlockProcs * deadlockThreads + stoppedProcs * stoppedThreads;
    g_shared = sharedArray<Shared>(1);
    g_clients = sharedArray<ClientStat>(clients);
    g_sendLog = static_cast<SendRecord *>(sharedMemory(sizeof(SendRecord) * kSendLog * clients));
    g_silences = static_cast<Silence *>(sharedMemory(sizeof(Silence) * kSilences * clients));
    g_processes = sharedArray<ProcessStat>(processes);

    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);

    mkdir(o.stateDir.c_str(), 0700);
    riz::test::WddProcess wdd(o.wdd, o.wddctl, o.stateDir);
    std::mutex missMutex;
    std::vector<MissLine> misses;
    std::vector<TimedLine> timedLog;
    std::atomic<int> stalls{0};
    wdd.observeLines([&](const std::string &line, int64_t arrivedNs) {
        {
            std::lock_guard<std::mutex> lock(missMutex);
            timedLog.push_back(TimedLine{arrivedNs / 1000, line});
        }
        const size_t at = line.find("miss: pid=");
        if (at != std::string::npos) {
            MissLine m{};
            if (std::sscanf(line.c_str() + at, "miss: pid=%d tid=%d", &m.pid, &m.tid) == 2) {
                m.atUs = arrivedNs / 1000;
                m.line = line;
                std::lock_guard<std::mutex> lock(missMutex);
                misses.push_back(m);
            }
        }
        if (line.find("stall: ") != std::string::npos) stalls.fetch_add(1);
    });
    std::vector<std::string> args = {"--quiet", "--on-miss-level1=signal:USR1",
                                     "--max-clients=65536"};
    if (o.unit) {
        args.push_back("--lock-memory");
        if (o.realtime) args.push_back("--realtime");
    }
    if (!wdd.start(args)) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", wdd.log().c_str());
        return 1;
    }
    if (o.unit) {
        // As the shipped unit has it: Nice=-10, IOSchedulingClass=best-effort
        // with priority 0, OOMScoreAdjust=-1000.
        setpriority(PRIO_PROCESS, static_cast<id_t>(wdd.pid()), -10);
        constexpr int kIoprioWhoProcess = 1, kIoprioClassBestEffort = 2;
        syscall(SYS_ioprio_set, kIoprioWhoProcess, wdd.pid(), kIoprioClassBestEffort << 13);
        const std::string path = "/proc/" + std::to_string(wdd.pid()) + "/oom_score_adj";
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (write(fd, "-1000", 5) < 0) {
            }
            close(fd);
        }
    }

    std::vector<pid_t> loadPids;
    std::string cgroup;
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    if (o.load == "cpu") {
        for (int i = 0; i < cores; ++i)
            loadPids.push_back(forkInto(spinProcess));
    } else if (o.load == "memory") {
        cgroup = makeMemoryCgroup(size_t{1} << 30);
        if (cgroup.empty()) {
            std::fprintf(stderr, "no memory cgroup can be made here\n");
            return 1;
        }
        joinCgroup(cgroup, wdd.pid());
        for (int i = 0; i < 2; ++i) {
            const pid_t hog = forkInto([] { memoryHog(size_t{480} << 20); });
            joinCgroup(cgroup, hog);
            loadPids.push_back(hog);
        }
    } else if (o.load == "io") {
        for (int i = 0; i < 4; ++i)
            loadPids.push_back(forkInto([&, i] { ioHog(o.stateDir, i); }));
    }
    if (o.churn > 0) loadPids.push_back(forkInto([&] { churnProcess(o.churn); }));
    if (o.flood) loadPids.push_back(forkInto(floodProcess));

    // The watched processes.
    std::vector<pid_t> stopped;
    int next = 0;
    const int64_t forkedUs = monotonicUs();
    for (int p = 0; p < processes; ++p) {
        const int kind = p < healthyProcs                   ? Healthy
                         : p < healthyProcs + deadlockProcs ? Deadlocks
                                                            : Stopped;
        const int count = kind == Healthy     ? std::min(o.perProcess, o.clients - p * o.perProcess)
                          : kind == Deadlocks ? deadlockThreads
                                              : stoppedThreads;
        ClientStat *stats = g_clients + next;
        for (int i = 0; i < count; ++i) {
            stats[i].kind = kind;
            stats[i].marginMs = margins[(next + i) % 6];
        }
        next += count;
        g_processes[p].kind = kind;
        const int64_t startAtUs =
            forkedUs + static_cast<int64_t>(o.rampS * 1e6) * p / std::max(processes, 1);
        const pid_t pid =
            forkInto([&] { watchedProcess(&g_processes[p], stats, count, startAtUs); });
        if (kind == Stopped) stopped.push_back(pid);
    }
    const int64_t regStart = monotonicUs();
    while (g_shared->registered.load() < clients && monotonicUs() - regStart < 60'000'000)
        usleep(20'000);
    const double registerS = static_cast<double>(monotonicUs() - regStart) / 1e6;
    std::fprintf(stderr, "%d clients registered in %.1f s; running %d s\n", clients, registerS,
                 o.seconds);
    // The pings sent so far (each client counts its own; read as they go).
    auto sentSoFar = [&] {
        uint64_t n = 0;
        for (int i = 0; i < clients; ++i)
            n += __atomic_load_n(&g_clients[i].sends, __ATOMIC_RELAXED);
        return n;
    };
    const int64_t startUs = monotonicUs();
    const uint64_t sentBefore = sentSoFar();
    const int64_t cpuBefore = wdd.cpuNs();
    const int64_t hangAtUs = startUs + int64_t{o.seconds} * 1'000'000 / 3;
    sleepUntilUs(hangAtUs);
    if (o.hangs) {
        g_shared->hang = 1;
        for (pid_t pid : stopped)
            kill(pid, SIGSTOP);
    }
    const int64_t stopAtUs = startUs + int64_t{o.seconds} * 1'000'000;
    sleepUntilUs(stopAtUs);
    const int64_t cpuAfter = wdd.cpuNs();
    const uint64_t sentDuring = sentSoFar() - sentBefore;
    const std::string status = wdd.statusJson();
    // Time for the last hangs' misses to be logged: 2.5 s, and while some
    // are not, as long again as a stall of the daemon holds its verdicts
    // (--stall-hold's 10 s), after which every client is timed afresh.
    const int hangs = deadlockProcs * deadlockThreads + stoppedProcs * stoppedThreads;
    auto hangsFound = [&] {
        std::set<std::pair<int32_t, int32_t>> found;
        std::lock_guard<std::mutex> lock(missMutex);
        for (const MissLine &m : misses)
            if (m.atUs >= hangAtUs) found.insert({m.pid, m.tid});
        int n = 0;
        for (int i = 0; i < clients; ++i)
            n += g_clients[i].kind != Healthy && found.count({g_clients[i].pid, g_clients[i].tid});
        return n;
    };
    usleep(2'500'000);
    const int64_t waitUntilUs = monotonicUs() + 12'500'000;
    while (hangsFound() < hangs && monotonicUs() < waitUntilUs)
        usleep(100'000);
    const int64_t endUs = monotonicUs();
    // Before the processes are killed: their exits would push the misses
    // out of the history.
    const std::string events = wdd.ctl({"events", "--json"}).out;
    g_shared->stop = 1;
    std::vector<pid_t> children = loadPids;
    for (int p = 0; p < processes; ++p)
        if (g_processes[p].pid > 0) children.push_back(g_processes[p].pid);
    for (pid_t pid : children)
        kill(pid, SIGKILL);
    for (pid_t pid : children)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    const std::string log = wdd.log();
    wdd.stop();
    if (!cgroup.empty()) rmdir(cgroup.c_str());

    // Judging what the daemon said. A client is silent from the start of
    // its last send that returned on, as far as anyone knows, whether it
    // sleeps or waits in a send that never returned.
    for (int i = 0; i < clients; ++i)
        closeLastSilence(g_clients[i]);
    std::map<std::pair<int32_t, int32_t>, ClientStat *> byKey;
    for (int i = 0; i < clients; ++i)
        byKey[{g_clients[i].pid, g_clients[i].tid}] = &g_clients[i];
    uint64_t falseMisses = 0, lateClientMisses = 0, unknownMisses = 0, waitedMisses = 0;
    std::vector<FalseMiss> falseOnes;
    std::map<ClientStat *, int64_t> hangFound;
    for (const MissLine &m : misses) {
        if (m.atUs >= endUs) continue;
        auto it = byKey.find({m.pid, m.tid});
        if (it == byKey.end()) {
            ++unknownMisses;  // a churn client
            continue;
        }
        ClientStat &c = *it->second;
        const int64_t marginUs = int64_t{c.marginMs} * 1000;
        if (c.kind != Healthy && m.atUs >= hangAtUs) {
            if (hangFound.count(&c) == 0) hangFound[&c] = m.atUs;
            continue;
        }
        // Right when the client itself was silent a whole margin before it
        // (and the miss came within 2 s of that silence's end).
        // Of those, it waited in send(): it began the send within a margin
        // of the last one's start, and the daemon's queue kept it out.
        bool right = false, waited = true;
        const Silence *silences = silencesOf(c);
        for (uint32_t k = 0; k < std::min(c.silenceCount, kSilences); ++k) {
            const Silence &q = silences[k];
            if (q.fromUs + marginUs > m.atUs + 5'000 || m.atUs - 2'000'000 > q.toUs) continue;
            right = true;
            waited = waited && q.sendUs - q.fromUs < marginUs;
        }
        ++(right ? lateClientMisses : falseMisses);
        waitedMisses += right && waited;
        if (!right) falseOnes.push_back(FalseMiss{&m, &c});
        if (!right && falseMisses <= 5 && std::getenv("RIZ_LOAD_BENCH_SHOW") != nullptr)
            std::fprintf(stderr, "false miss at %.3f s: %s\n",
                         static_cast<double>(m.atUs - startUs) / 1e6, m.line.c_str());
    }
    std::vector<double> lateness;
    for (const auto &[c, atUs] : hangFound) {
        const int64_t dueUs = c->lastStartUs.load() + int64_t{c->marginMs} * 1000;
        lateness.push_back(static_cast<double>(atUs - dueUs) / 1000.0);
    }
    uint64_t healthyActions = 0, regFailures = 0, pingFailures = 0, slowSends = 0, sends = 0;
    uint64_t unkeptSilences =
        0;  // their misses count as false: a run with any is not to be trusted
    int64_t maxRegUs = 0, maxSendUs = 0;
    for (int p = 0; p < processes; ++p)
        if (g_processes[p].kind == Healthy) healthyActions += g_processes[p].usr1.load();
    for (int i = 0; i < clients; ++i) {
        const ClientStat &c = g_clients[i];
        if (c.regStatus != WATCHDOG_SUCCESS) ++regFailures;
        maxRegUs = std::max(maxRegUs, c.regUs);
        pingFailures += c.failures;
        slowSends += c.slowSends;
        sends += c.sends;
        maxSendUs = std::max(maxSendUs, c.maxSendUs);
        unkeptSilences += c.silenceCount - std::min(c.silenceCount, kSilences);
    }
    const double seconds = static_cast<double>(stopAtUs - startUs) / 1e6;
    const double cpuCores = static_cast<double>(cpuAfter - cpuBefore) / 1e9 / seconds;
    auto number = [&](const char *key) { return riz::test::jsonNumber(status, key); };

    const std::string row = formatText(
        "| %s | %d | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %zu/%d | %.0f | %.0f |\n",
        o.label.empty() ? (o.load + (o.churn ? "+churn" : "") + (o.flood ? "+flood" : "")).c_str()
                        : o.label.c_str(),
        clients, falseMisses, lateClientMisses, healthyActions, hangFound.size(), hangs,
        percentile(lateness, 0.99),
        lateness.empty() ? 0.0 : *std::max_element(lateness.begin(), lateness.end()));
    const std::string detail = formatText(
        "  registrations: %d, failed %" PRIu64 ", slowest %.0f ms, all in %.1f s; pings: %" PRIu64
        " (%.0f/s while measured), failed %" PRIu64 ", slowest send %.0f ms, %" PRIu64
        " over 100 ms; daemon CPU %.2f cores; stalls %d; misses of unknown clients %" PRIu64
        "; churn %" PRIu64 " registrations, %" PRIu64 " failed, slowest %.0f ms; flood %" PRIu64
        " datagrams; deepest queue %" PRId64 "; ingest: offered %" PRId64 "/s, capacity %" PRId64
        "/s, utilisation %s\n",
        clients, regFailures, static_cast<double>(maxRegUs) / 1000, registerS, sends,
        static_cast<double>(sentDuring) / seconds, pingFailures,
        static_cast<double>(maxSendUs) / 1000, slowSends, cpuCores, stalls.load(), unknownMisses,
        g_shared->churnRegistrations.load(), g_shared->churnFailures.load(),
        static_cast<double>(g_shared->churnMaxUs.load()) / 1000, g_shared->floodSent.load(),
        number("deepest_queue"), number("offered_per_s"), number("capacity_per_s"),
        [&] {
            const size_t at = status.find("\"utilization\":");
            return at == std::string::npos ? std::string("n/a") : status.substr(at + 14, 6);
        }()
            .c_str());
    std::fputs(row.c_str(), stdout);
    std::fputs(detail.c_str(), stdout);
    if (waitedMisses > 0)
        std::printf("  of the misses of clients late themselves, %" PRIu64
                    " were of clients that began their send in time and waited in it\n",
                    waitedMisses);
    if (unkeptSilences > 0)
        std::printf("  warning: %" PRIu64 " silences of clients beyond the %u each keeps\n",
                    unkeptSilences, kSilences);
    std::fflush(stdout);
    if (std::getenv("RIZ_LOAD_BENCH_LOG") != nullptr) std::fputs(log.c_str(), stderr);
    if (!falseOnes.empty()) {
        Evidence evidence{o, startUs, timedLog, events, status, falseOnes, processes};
        const std::string dir = keepEvidence(evidence, row + detail);
        std::fprintf(stderr,
                     "%s: the evidence of %zu misses of clients that pinged in time is in %s\n",
                     o.label.c_str(), falseOnes.size(), dir.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    g_baseUs = monotonicUs();
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    std::string why;
    if (!riz::test::enterPrivateTmp(&why)) {
        std::fprintf(stderr, "cannot give the bench a private /tmp: %s\n", why.c_str());
        return 2;
    }
    return run(o);
}
