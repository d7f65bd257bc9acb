// The loop that ties the daemon together: start-up in order, one epoll
// loop over every source, and a clean stop.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/supervise/previous_run.h"

namespace riz::wdd {

namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif
// The share of its thread's time past which the daemon warns that it is
// near what it can carry.
constexpr double kHeadroomWarnRatio = 0.7;
}  // namespace

Daemon::Daemon(const Options &options)
    : options_(options),
      stateDir_(options.stateDir),
      stallDetector_(options.stallSharePercent, int64_t{options.stallWindowMs} * 1000,
                     int64_t{options.stallGapMs} * 1000),
      recentMisses_(options.metricsMissesMax) {
    while (stateDir_.size() > 1 && stateDir_.back() == '/')
        stateDir_.pop_back();
    probe_ = new Probe(*this);
    events_ = new Events(*this);
    gate_.allowHostWide(options_.hostActionsAllowed);
}

Daemon::~Daemon() {
    delete events_;
    delete probe_;
}

int Daemon::run() {
    startedUs_ = monotonicUs();
    startedWallUs_ = static_cast<int64_t>(time(nullptr)) * 1'000'000;
    setUpLog();
    registry_.setWarnPercent(options_.warnAtPercent);
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    if (options_.lockMemory) lockMemory();
    if (options_.realtime) enterRealtime();
    if (!prepareStateDir() || !checkRecordDir() || !checkMetricsDir() || !takeLock()) return 1;
    const std::string unclean = previousUncleanStop(stateDirFd_.get());
    readPreviousReset();
    restorePause();
    raiseFileLimit();
    if (!prepareRendezvous()) return 1;
    // The device is armed once opened: a start that fails after this point
    // disarms it again on the way out (shutDown), since it never ran.
    if (!openWatchdogDevice() || !setUpLoop() || !openHistory() || !restoreState() ||
        !clearSocketPath() || !bindDaemonSocket() || !bindControlSocket()) {
        shutDown();
        return 1;
    }
    const std::string restored = std::to_string(registry_.size()) +
                                 (registry_.size() == 1 ? " registration" : " registrations") +
                                 " restored";
    std::string error;
    if (!markRunning(stateDirFd_.get(), &error))
        logLine("warning: %s; the next start cannot tell whether this run stopped cleanly",
                error.c_str());
    Event started;
    started.kind = EventKind::Start;
    started.count = static_cast<uint32_t>(registry_.size());
    started.detail = unclean.empty() ? restored : restored + "; " + unclean;
    noteEvent(std::move(started), unclean.empty() ? LOG_INFO : LOG_WARNING,
              "ready: serving %s (pid %d), state in %s, %s%s%s", WATCHDOG_DAEMON_SOCKET,
              static_cast<int>(getpid()), stateDir_.c_str(), restored.c_str(),
              unclean.empty() ? "" : "; ", unclean.c_str());
    if (!options_.metricsFile.empty())
        timers_.at(monotonicUs(), [this](int64_t nowUs) { writeMetricsChore(nowUs); });
    startKeepAlives();
    serve();
    Event stopped;
    stopped.kind = EventKind::Stop;
    stopped.count = static_cast<uint32_t>(registry_.size());
    stopped.detail = stopReason_;
    noteEvent(std::move(stopped), LOG_INFO, "stopping %s", stopReason_.c_str());
    markCleanStop(stateDirFd_.get());
    if (!options_.metricsFile.empty()) {
        if (!writeMetricsFile(&error)) logLine("error: %s", error.c_str());
    }
    shutDown();
    logLine("stopped; %zu registration%s kept in %s/%s", registry_.size(),
            registry_.size() == 1 ? "" : "s", stateDir_.c_str(), kStateName);
    return 0;
}

// What the daemon has mapped now is locked in whole (its program and
// libraries, so that the rarely run paths of a miss need no page-in);
// what it maps later only as it is touched, so that reserved but unused
// room (thread stacks, allocator arenas) costs nothing. A failure is
// logged and the daemon serves unlocked.
void Daemon::lockMemory() {
    if (kSanitized) {
        // The sanitizers map terabytes of shadow memory, which a lock of
        // everything mapped would try to bring in.
        logLine("warning: memory not locked: a sanitizer build");
        return;
    }
    if (mlockall(MCL_CURRENT) != 0 || mlockall(MCL_FUTURE | MCL_ONFAULT) != 0) {
        logLine(
            "warning: cannot lock the daemon's memory (mlockall): %s; serving unlocked "
            "(raise LimitMEMLOCK=, or run as root)",
            errnoText().c_str());
        munlockall();
        return;
    }
    logLine("memory locked (mlockall)");
}

// The lowest realtime priority is enough to run ahead of every ordinary
// thread: a host with every core busy, and thousands of client threads
// waking to ping, then never keep the loop from its socket. Programs it
// starts and threads it makes run under the ordinary policy
// (SCHED_RESET_ON_FORK). A failure is logged and the daemon serves at the
// priority it has.
void Daemon::enterRealtime() {
    sched_param param{};
    param.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
        logLine("warning: cannot run under SCHED_RR: %s; serving at the ordinary priority",
                errnoText().c_str());
        return;
    }
    logLine("running under SCHED_RR, priority 1");
}

bool Daemon::addToEpoll(int fd, uint64_t tag, uint32_t value, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tagged(tag, value);
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Daemon::setUpLoop() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_.reset(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!epoll_ || !timer_ || !signals_ || !addToEpoll(timer_.get(), kTagTimer, 0, EPOLLIN) ||
        !addToEpoll(signals_.get(), kTagSignal, 0, EPOLLIN)) {
        logLine("cannot set up the event loop: %s", errnoText().c_str());
        return false;
    }
    return true;
}

void Daemon::serve() {
    epoll_event events[64];
    armTimer();
    notifier_.ready();
    while (!stopping_) {
        // Backed up: look at the other sources and go on reading at once
        // (or soon, should the socket have run dry without being watched).
        const int n = epoll_wait(epoll_.get(), events, 64,
                                 waitMs(socketWatched_ ? -1
                                        : socketDry_   ? 1
                                                       : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            logLine("epoll_wait failed: %s", errnoText().c_str());
            stopReason_ = "after the event loop failed";
            return;
        }
        const int64_t wokeUs = monotonicUs();
        ingest_.turnBegan(wokeUs);
        checkWake(wokeUs);
        for (int i = 0; i < n && !stopping_; ++i) {
            const uint64_t tag = events[i].data.u64 >> 32;
            const uint32_t value = static_cast<uint32_t>(events[i].data.u64);
            switch (tag) {
            case kTagSocket:
                drainSocket();
                break;
            case kTagTimer: {
                uint64_t expirations;
                if (read(timer_.get(), &expirations, sizeof expirations) < 0) {
                }
                armedUs_ = kNever;
                // A deadline is judged only after the pings sent before it
                // are read: reading the socket judges them.
                drainSocket();
                const int64_t nowUs = monotonicUs();
                closeExpiredControls(nowUs);
                runner_.endOverdue(nowUs);
                endOverdueCaptures(nowUs);
                break;
            }
            case kTagSignal:
                onSignal();
                break;
            case kTagControl:
                acceptControl();
                break;
            case kTagConn:
                onControl(static_cast<int>(value), events[i].events);
                break;
            case kTagProcess:
                onProcessEvent(static_cast<int32_t>(value));
                break;
            default:
                break;
            }
        }
        if (!socketWatched_ && !stopping_) drainSocket();
        if (stall_.kind == Stall::Kind::Host) endStallTurn(monotonicUs());
        runChores(monotonicUs());
        flushState();
        flushEvents();
        if (n > 0) statusDirty_ = true;
        if (!stopping_) keepAlive();
        armTimer();
        if (ingest_.turnEnded(monotonicUs(), counters_.datagrams)) checkHeadroom();
    }
}

void Daemon::checkHeadroom() {
    const IngestFigures &g = ingest_.figures();
    uint64_t suppressed = 0;
    if (g.utilization < kHeadroomWarnRatio ||
        !headroomLog_.allow(monotonicUs() / 1000, &suppressed))
        return;
    logLine(
        "warning: the daemon's thread was busy %.0f %% of the last 10 s (%.0f pings/s, capacity "
        "about %.0f/s): little headroom is left before pings wait and clients block",
        g.utilization * 100, g.offeredPerS, g.capacityPerS);
}

void Daemon::armTimer() {
    int64_t want = registry_.nextCheckUs();
    if (want != kNever) ++want;  // a client is late once its deadline has passed
    want = std::min(want, nextChoreUs());
    for (const auto &entry : controls_)
        want = std::min(want, entry.second.deadlineUs);
    want = std::min(want, runner_.nextDeadlineUs());
    want = std::min(want, stacks_.nextDeadlineUs());
    want = std::min(want, timers_.nextUs());
    if (nextStateRewriteMs_ > 0) want = std::min(want, nextStateRewriteMs_ * 1000);
    if (want == armedUs_) return;
    // A check that became later (a client pinged) needs no new arming: the
    // timer fires early, finds nothing due and arms again.
    if (want > armedUs_ && armedUs_ != kNever && want != kNever) return;
    itimerspec when{};
    if (want != kNever) {
        when.it_value.tv_sec = want / 1'000'000;
        when.it_value.tv_nsec = (want % 1'000'000) * 1000;
    }
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
    armedUs_ = want;
}

void Daemon::onSignal() {
    signalfd_siginfo info;
    while (read(signals_.get(), &info, sizeof info) == sizeof info) {
        switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
            stopReason_ = info.ssi_signo == SIGTERM ? "on SIGTERM" : "on SIGINT";
            notifier_.stopping();
            stopping_ = true;
            break;
        case SIGHUP:
            notifier_.reloading(monotonicUs());
            reload();
            notifier_.ready();
            break;
        case SIGCHLD:
            reapChildren();
            break;
        default:
            break;
        }
    }
}

void Daemon::shutDown() {
    if (rendezvousFd_) socket_.unlinkIfOurs(rendezvousFd_.get(), kSocketName);
    if (stateDirFd_) control_.unlinkIfOurs(stateDirFd_.get(), kControlName);
    flushState();
    flushEvents();
    device_.close(options_.watchdogKeepArmed);
    controls_.clear();
    registry_.forEachProcess([&](uint32_t, const Process &p) {
        if (p.info.pidfd >= 0) close(p.info.pidfd);
    });
}

}  // namespace riz::wdd
