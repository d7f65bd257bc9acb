// The composition root: the modules built, wired and started in start-up
// order, the start's steps before them, the signals that stop the loop,
// and a clean stop. What a turn of the loop does, each module arms itself.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "riz/common/clock.h"
#include "riz/wdd/config/start_checks.h"
#include "riz/wdd/core/process_setup.h"
#include "riz/wdd/daemon.h"
#include "riz/wdd/intake/restore.h"
#include "riz/wdd/supervise/previous_run.h"

namespace riz::wdd {

Daemon::Daemon(const Options &options)
    : options_(options),
      stateDir_(options.stateDir),
      actions_(
          options_, stateDir_.fd(),
          {registry_,
           counters_,
           observation_,
           [this](const EventFacts &f, std::string *outcome) {
               return supervision_.declareNodeDown(f, outcome);
           },
           [this](const EventFacts &f, std::string *outcome) {
               return supervision_.resetNode(f, outcome);
           },
           [this](uint64_t seq, const ActionResult &r) { testActions_.result(seq, r); },
           [this](uint64_t seq) { testActions_.done(seq); },
           [this] { pause_.over(); },
           {[this](int32_t pid, uint32_t tid) { stateWrites_.writer().recordRemove(pid, tid); },
            [this](const std::vector<LeftSocket> &left) {
                return rendezvous_.removeLeftSockets(left);
            },
            [this](uint32_t slot) { dropClient(registry_, probe_, slot); }}}),
      watcher_(registry_, counters_, actions_, Watching::settingsFrom(options), monotonicUs),
      registrations_(options_, registry_, stateWrites_, watcher_, observation_),
      configuration_(options_, modules_, observation_,
                     {[this] { supervision_.reloading(); }, [this] { supervision_.reloaded(); }}),
      observation_(options_, stateDir_.fd(), registry_, counters_, actions_.stacks(), control_,
                   {stateDir_.path(), startedUs_, supervision_, intake_, stateWrites_, stateLoss_,
                    watcher_, headroom_, loop_, modules_}),
      supervision_(options_, rendezvous_.fd(), counters_, observation_,
                   {[this] { intake_.drain(); }, [this] { return statusSummary(); }}),
      // The daemon socket's part of the start, in the order of the modules:
      // the registrations restored, then the socket bound.
      intake_(
          loop_, {registry_, probe_, registrations_, counters_, intakeWatch_, stateHandOver_},
          [this] {
              return IntakeSettings{options_.maxClients, options_.maxClientsPerUser,
                                    options_.verbose};
          },
          [this] {
              return restoreRegistrations({options_, stateDir_.fd(), stateDir_.path(), registry_,
                                           probe_, counters_, stateWrites_, stateLoss_.notice(),
                                           rendezvous_}) &&
                     rendezvous_.clearSocketPath() && rendezvous_.bindDaemonSocket(intake_, loop_);
          }),
      control_(stateDir_.path(), stateDir_.fd(),
               [this](Command c) { return commandOwner_[static_cast<size_t>(c)]; }) {
    actions_.drive(watcher_);
    // Those that only arm the loop come first; then the device, so that
    // nothing after it runs unwatched; the registrations are restored and
    // the daemon socket bound once the history takes events. The hooks of
    // a turn run by their step, and within one in this order (headroom's
    // wake before the watching policy's look at it).
    modules_ = {&fileLimit_,   &headroom_,    &actions_,     &watching_, &configuration_,
                &supervision_, &observation_, &stateWrites_, &intake_,   &pause_,
                &stateLoss_,   &testActions_, &control_};
    for (Module *m : modules_)
        for (Command c : m->commands())
            commandOwner_[static_cast<size_t>(c)] = m;
}

bool Daemon::startModules() {
    for (Module *m : modules_)
        if (!m->start(loop_)) return false;
    return true;
}

int Daemon::run() {
    startedUs_ = monotonicUs();
    observation_.setUpLog();
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    if (options_.lockMemory) lockMemory();
    if (options_.realtime) enterRealtime();
    if (!stateDir_.prepare() || !recordDirUsable(options_) || !metricsDirUsable(options_) ||
        !stateDir_.lock())
        return 1;
    const std::string unclean = previousUncleanStop(stateDir_.fd().get());
    supervision_.readPreviousReset();
    pause_.restore();
    if (!rendezvous_.prepare()) return 1;
    // A start that fails once the modules start stops those started on
    // the way out (shutDown): the watchdog device, armed once opened, is
    // disarmed again, since the daemon never ran.
    if (!setUpLoop() || !startModules()) {
        shutDown();
        return 1;
    }
    std::string error;
    if (!markRunning(stateDir_.fd().get(), &error))
        logLine("warning: %s; the next start cannot tell whether this run stopped cleanly",
                error.c_str());
    observation_.noteStart(registry_.size(), unclean);
    serve();
    observation_.noteStop(registry_.size(), stopReason_);
    observation_.writeLastMetrics();
    shutDown();
    // Only once the stop's records are on disk: a run killed before is no
    // clean stop.
    markCleanStop(stateDir_.fd().get());
    logLine("stopped; %zu registration%s kept in %s/%s", registry_.size(),
            registry_.size() == 1 ? "" : "s", stateDir_.path().c_str(), kStateName);
    return 0;
}

bool Daemon::setUpLoop() {
    if (!loop_.open() || !watchSignals()) {
        logLine("cannot set up the event loop: %s", errnoText().c_str());
        return false;
    }
    // The timers armed on the loop run once the turn's judgements are done.
    loop_.eachTurn([this](int) { loop_.runDue(monotonicUs()); }, EventLoop::Step::Timers);
    return true;
}

std::string Daemon::statusSummary() const {
    // The registry keeps the count, so a healthy turn walks no client.
    const size_t missed = registry_.missedCount();
    const size_t n = registry_.size();
    return std::to_string(n) + (n == 1 ? " registration, " : " registrations, ") +
           std::to_string(missed) + " in a miss, node " +
           (supervision_.nodeIsDown() ? "down" : "up") +
           (watcher_.pause().active ? ", paused" : "");
}

bool Daemon::watchSignals() {
    return loop_.onSignal(SIGTERM, [this](const signalfd_siginfo &) { stopOn("on SIGTERM"); }) &&
           loop_.onSignal(SIGINT, [this](const signalfd_siginfo &) { stopOn("on SIGINT"); });
}

void Daemon::stopOn(const char *why) {
    stopReason_ = why;
    for (Module *m : modules_)
        m->stopping();
    loop_.stop();
}

void Daemon::serve() {
    for (Module *m : modules_)
        m->ready();
    if (loop_.run() != 0) {
        logLine("epoll_wait failed: %s", errnoText().c_str());
        stopReason_ = "after the event loop failed";
    }
}

void Daemon::shutDown() {
    // The job out is waited for and answered (the socket is still open),
    // and what is recorded written: a clean stop loses nothing.
    stateWrites_.finish();
    if (rendezvous_.fd()) intake_.socket().unlinkIfOurs(rendezvous_.fd().get(), kSocketName);
    observation_.flush();
    for (auto m = modules_.rbegin(); m != modules_.rend(); ++m)
        (*m)->stop();
    registry_.forEachProcess([&](uint32_t, const Process &p) {
        if (p.info.pidfd >= 0) close(p.info.pidfd);
    });
}

}  // namespace riz::wdd
