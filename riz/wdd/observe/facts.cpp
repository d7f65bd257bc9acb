// What the status and the metrics show of every part, gathered from the
// parts as they are now.
#include <time.h>
#include <unistd.h>

#include "riz/wdd/observe/observation.h"

namespace riz::wdd {

// Mixes copies with pointers: the device facts, resets, dropped history and pause are referred to
// where they live, so the result must be used while those objects exist and shows later changes to
// them. nowUs must come from the same clock as startedUs, or the uptime is meaningless.
DaemonFacts Observation::daemonFacts(int64_t nowUs) {
    DaemonFacts facts;
    facts.pid = getpid();
    facts.uptimeMs = (nowUs - sources_.startedUs) / 1000;
    facts.maxClients = options_.maxClients;
    facts.maxClientsPerUser = options_.maxClientsPerUser;
    facts.nodeDown = sources_.supervision.nodeIsDown();
    facts.deafReceivers = sources_.intake.deafReceivers();
    facts.stateDir = sources_.stateDir;
    facts.stateLosses = sources_.stateLoss.notice().losses();
    facts.stateProblem = sources_.stateWrites.problem();
    facts.stateProblemSince = sources_.stateWrites.problemSince();
    // Without an open device the pointer keeps its default, which is how a reader can tell.
    if (sources_.supervision.deviceOpen()) facts.watchdog = &sources_.supervision.deviceFacts();
    facts.watchdogFed = sources_.supervision.feeding();
    facts.resets = &sources_.supervision.resets();
    facts.historyDropped = &history_.dropped();
    if (sources_.watcher.paused(nowUs)) facts.pause = &sources_.watcher.pause();
    facts.queueLength = sources_.intake.queueLength();
    facts.ingest = sources_.headroom.load();
    facts.moduleFigures = moduleFigures();
    return facts;
}

MetricsFacts Observation::metricsFacts(int64_t nowUs) const {
    MetricsFacts f;
    f.nowUs = nowUs;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    // Widened to 64 bits before multiplying; 5 s and 250'000'000 ns give 5'250'000 us.
    f.nowWallUs = int64_t{wall.tv_sec} * 1'000'000 + wall.tv_nsec / 1000;
    f.startTimeS = static_cast<double>(startedWallUs_) / 1e6;
    f.nodeDown = sources_.supervision.nodeIsDown();
    f.perClient = options_.metricsPerClient;
    // The active flag is not enough: a pause whose end has passed counts as over even while the
    // flag is still set.
    f.paused = sources_.watcher.pause().active && nowUs < sources_.watcher.pause().untilUs;
    f.stateWritable = sources_.stateWrites.problem().empty();
    f.up = !sources_.loop.stopping();
    f.recentMisses = &sources_.watcher.recentMisses();
    f.queueLength = sources_.intake.queueLength();
    f.ingest = sources_.headroom.load();
    if (sources_.supervision.deviceOpen()) {
        f.hardwareTimeoutS = sources_.supervision.deviceFacts().timeoutS;
        // Wall-clock microseconds become fractional seconds: 2'500'000 gives 2.5.
        f.hardwareLastPetS = static_cast<double>(sources_.supervision.lastDevicePetWallUs()) / 1e6;
    }
    f.moduleFigures = moduleFigures();
    return f;
}

// One vector goes through the modules in list order, so a module must add to it; clearing it would
// lose the figures of those before.
std::vector<FigureValue> Observation::moduleFigures() const {
    std::vector<FigureValue> all;
    for (const Module *m : sources_.modules)
        m->figures(&all);
    return all;
}

}  // namespace riz::wdd
