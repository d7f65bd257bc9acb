// The reload of the daemon's parts that are not modules of their own yet
// (core/module.h), and the facts of every part for the status and metrics.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "riz/wdd/core/control_protocol.h"
#include "riz/wdd/core/process_setup.h"
#include "riz/wdd/daemon.h"
#include "riz/wdd/observe/status.h"

namespace riz::wdd {

// The pointers set here (device facts, resets, dropped history, pause) reach into the daemon's own
// parts instead of copying them, so the result must be used before those parts change or go away.
DaemonFacts Daemon::daemonFacts(int64_t nowUs) {
    DaemonFacts facts;
    facts.pid = getpid();
    // Microseconds become whole milliseconds, the rest dropped: 2,500,900 us gives 2500.
    facts.uptimeMs = (nowUs - startedUs_) / 1000;
    facts.maxClients = options_.maxClients;
    facts.maxClientsPerUser = options_.maxClientsPerUser;
    facts.nodeDown = supervision_.nodeIsDown();
    facts.deafReceivers = intake_.deafReceivers();
    facts.stateDir = stateDir_.path();
    facts.stateLosses = stateLoss_.notice().losses();
    facts.stateProblem = stateWrites_.problem();
    facts.stateProblemSince = stateWrites_.problemSince();
    if (supervision_.deviceOpen()) facts.watchdog = &supervision_.deviceFacts();
    facts.watchdogFed = supervision_.feeding();
    facts.resets = &supervision_.resets();
    facts.historyDropped = &observation_.history().dropped();
    if (watcher_.paused(nowUs)) facts.pause = &watcher_.pause();
    facts.queueLength = intake_.queueLength();
    facts.ingest = ingest_.figures();
    facts.moduleFigures = moduleFigures();
    return facts;
}

MetricsFacts Daemon::metricsFacts(int64_t nowUs) const {
    MetricsFacts f;
    f.nowUs = nowUs;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    // nowUs cannot be reused, since this figure is wall-clock time. Widening tv_sec first keeps
    // the product in 64 bits: 5 s and 250,000,000 ns give 5,250,000 us.
    f.nowWallUs = int64_t{wall.tv_sec} * 1'000'000 + wall.tv_nsec / 1000;
    f.startTimeS = static_cast<double>(observation_.startedWallUs()) / 1e6;
    f.nodeDown = supervision_.nodeIsDown();
    f.perClient = options_.metricsPerClient;
    // The end of a pause is exclusive: at nowUs == untilUs the daemon counts as running again,
    // even while the pause is still marked active.
    f.paused = watcher_.pause().active && nowUs < watcher_.pause().untilUs;
    f.stateWritable = stateWrites_.problem().empty();
    f.up = !loop_.stopping();
    f.recentMisses = &watcher_.recentMisses();
    f.queueLength = intake_.queueLength();
    f.ingest = ingest_.figures();
    if (supervision_.deviceOpen()) {
        f.hardwareTimeoutS = supervision_.deviceFacts().timeoutS;
        f.hardwareLastPetS = static_cast<double>(supervision_.lastDevicePetWallUs()) / 1e6;
    }
    f.moduleFigures = moduleFigures();
    return f;
}

// The parts that are no modules yet and keep a copy of a reloadable
// setting, as one module for a reload to reach them.
class Daemon::Parts final : public Module {
public:
    explicit Parts(Daemon &d) : d_(d) {}
    const char *name() const noexcept override { return "daemon"; }
    void reload(const Options &next, std::vector<std::string> *) override { d_.reloadParts(next); }

private:
    Daemon &d_;
};

void Daemon::reloadParts(const Options &next) {
    // options_ still holds the old settings here, since Configuration::apply() assigns the new
    // ones only after the modules' reloads. Called after that assignment, this comparison would
    // find both equal and never raise the limit.
    if (next.maxClients > options_.maxClients) raiseFileLimit(next.maxClients);
    registry_.setWarnPercent(next.warnAtPercent);
    watcher_.reload(watchSettings(next));
}

// Defined after Parts, which must be a complete type for new. The object keeps a reference to this
// daemon and must not outlive it.
Module *Daemon::newParts() {
    return new Parts(*this);
}

}  // namespace riz::wdd
