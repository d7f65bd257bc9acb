// The answers of the daemon's parts that are not modules of their own yet
// (core/module.h): one handler per command row that no module answers.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "riz/wdd/core/control_protocol.h"
#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/observe/status.h"

namespace riz::wdd {

DaemonFacts Daemon::daemonFacts(int64_t nowUs) {
    DaemonFacts facts;
    facts.pid = getpid();
    facts.uptimeMs = (nowUs - startedUs_) / 1000;
    facts.maxClients = options_.maxClients;
    facts.maxClientsPerUser = options_.maxClientsPerUser;
    facts.nodeDown = supervision_.nodeIsDown();
    facts.deafReceivers = intake_.deafReceivers();
    facts.stateDir = stateDir_;
    facts.stateLosses = stateLoss_.losses();
    facts.stateProblem = stateProblem_;
    facts.stateProblemSince = stateProblemSince_;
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
    f.nowWallUs = int64_t{wall.tv_sec} * 1'000'000 + wall.tv_nsec / 1000;
    f.startTimeS = static_cast<double>(observation_.startedWallUs()) / 1e6;
    f.nodeDown = supervision_.nodeIsDown();
    f.perClient = options_.metricsPerClient;
    f.paused = watcher_.pause().active && nowUs < watcher_.pause().untilUs;
    f.stateWritable = stateProblem_.empty();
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

// One handler per row of kCommandRows that no module answers, given the
// words after the command's name; the row's access and fixed arguments are
// checked before.
class Daemon::Commands final : public Module {
public:
    explicit Commands(Daemon &d) : d_(d) {
        for (size_t i = 0; i < kCommandCount; ++i)
            if (kHandlers[i] != nullptr) answered_.push_back(static_cast<Command>(i));
    }
    const char *name() const noexcept override { return "daemon"; }
    std::span<const Command> commands() const noexcept override { return answered_; }
    Answer answer(const CommandCall &call) override {
        return kHandlers[static_cast<size_t>(call.id)](d_, call);
    }
    void reload(const Options &next, std::vector<std::string> *) override { d_.reloadParts(next); }

private:
    using Handler = Answer (*)(Daemon &, const CommandCall &);

    static Answer testAction(Daemon &d, const CommandCall &call) { return d.testActionReply(call); }
    static Answer pause(Daemon &d, const CommandCall &call) {
        return d.pauseCommand(call.arguments, call.peer);
    }
    static Answer resume(Daemon &d, const CommandCall &) { return d.resumeCommand(); }
    static Answer stateLoss(Daemon &d, const CommandCall &) { return d.acknowledgeStateLoss(); }

    // In the order of Command; nullptr: a module answers it.
    static constexpr Handler kHandlers[kCommandCount] = {
        nullptr, nullptr, testAction, nullptr, pause, resume, nullptr, stateLoss, nullptr, nullptr,
    };
    Daemon &d_;
    std::vector<Command> answered_;
};

void Daemon::reloadParts(const Options &next) {
    if (next.maxClients > options_.maxClients) raiseFileLimit(next.maxClients);
    registry_.setWarnPercent(next.warnAtPercent);
    gate_.allowHostWide(next.hostActionsAllowed);
    watcher_.reload(watchSettings(next));
}

Module *Daemon::newCommands() {
    return new Commands(*this);
}

Answer Daemon::testActionReply(const CommandCall &call) {
    const std::string &level = call.arguments;
    if (level.size() != 1 || level[0] < '0' || level[0] > '2')
        return "ERR test-action needs a level: 0, 1 or 2\n";
    const int n = level[0] - '0';
    const uint64_t seq = kTestSeqBit | nextTestSeq_++;
    tests_[seq] = TestRun{call.connection, 0};
    logLine("test-action: the level %d actions (%s) run by wddctl for a stand-in event", n,
            options_.onMiss[n].text.c_str());
    Answer answer("OK\nthe level " + level + " actions (" + options_.onMiss[n].text +
                  ") for a stand-in event (WDD_EVENT=test, WDD_PID=0); only programs run:\n");
    // Open until the last result.
    answer.staysOpen = true;
    answer.openUntilUs = monotonicUs() + (int64_t{options_.actionTimeoutS} + 10) * 1'000'000;
    answer.then = [this, seq, n] { startTestActions(seq, n); };
    return answer;
}

void Daemon::startTestActions(uint64_t seq, int level) {
    EventFacts facts;
    facts.event = "test";
    facts.uid = 0;
    facts.desc = "test";
    facts.level = level;
    facts.seq = seq;
    const ActionList &list = options_.onMiss[level];
    if (list.onlyReports()) {
        for (const Action &a : list.steps)
            addActionResult(facts.seq,
                            ActionResult{a.text, "a miss would be logged and recorded", true, 0});
        return testActionsDone(facts.seq);
    }
    watcher_.runActions(list, facts, -1);
}

void Daemon::testActionResult(uint64_t seq, const ActionResult &result) {
    auto it = tests_.find(seq);
    if (it == tests_.end()) return;  // the operator is gone
    it->second.failures += !result.ok;
    control_.send(it->second.connection,
                  "  " + result.action + ": " + result.outcome +
                      (result.ms > 0 ? " (" + std::to_string(result.ms) + " ms)" : "") + "\n",
                  SIZE_MAX);
}

void Daemon::testActionsDone(uint64_t seq) {
    auto it = tests_.find(seq);
    if (it == tests_.end()) return;
    const TestRun run = it->second;
    tests_.erase(it);
    control_.send(run.connection,
                  run.failures == 0 ? "done: every action ok\n"
                                    : "done: " + std::to_string(run.failures) + " failed\n",
                  SIZE_MAX);
    control_.finish(run.connection);
}

std::string Daemon::acknowledgeStateLoss() {
    const size_t count = stateLoss_.losses().size();
    if (count == 0) return "OK\nno lost registrations to acknowledge\n";
    std::string error;
    if (!stateLoss_.acknowledge(&error)) return "ERR " + error + "\n";
    counters_.stateLossUnacknowledged = 0;
    logLine("registrations lost at start acknowledged through wddctl (%zu time%s)", count,
            count == 1 ? "" : "s");
    return "OK\nacknowledged: registrations lost at start (" + std::to_string(count) + " time" +
           (count == 1 ? "" : "s") + ")\n";
}

}  // namespace riz::wdd
