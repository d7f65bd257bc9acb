// wdd: the watchdog daemon. One thread runs one epoll loop (core/event_loop.h)
// over the daemon socket (read in recvmmsg batches), a timerfd on the
// monotonic clock, a signalfd, the control socket of wddctl and one pidfd
// per watched process; two writer threads only write and sync the state
// file and the event history (persist/writer_thread.h). The Daemon is the
// composition root: it builds the modules (core/module.h) in start-up
// order, wires each to what it needs of the others, and runs the start,
// the loop and the clean stop.
#ifndef RIZ_WDD_DAEMON_H
#define RIZ_WDD_DAEMON_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "riz/wdd/config/configuration.h"
#include "riz/wdd/config/file_limit.h"
#include "riz/wdd/config/options.h"
#include "riz/wdd/control/control_socket.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/event_loop.h"
#include "riz/wdd/core/headroom.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/intake/intake.h"
#include "riz/wdd/intake/process_probe.h"
#include "riz/wdd/intake/registrations.h"
#include "riz/wdd/intake/rendezvous.h"
#include "riz/wdd/intake/request.h"
#include "riz/wdd/observe/observation.h"
#include "riz/wdd/persist/state_dir.h"
#include "riz/wdd/persist/state_loss.h"
#include "riz/wdd/persist/state_writes.h"
#include "riz/wdd/supervise/supervision.h"
#include "riz/wdd/watch/action_sink.h"
#include "riz/wdd/watch/pause_control.h"
#include "riz/wdd/watch/registry.h"
#include "riz/wdd/watch/test_actions.h"
#include "riz/wdd/watch/watcher.h"
#include "riz/wdd/watch/watching.h"

namespace riz::wdd {

class Daemon {
public:
    explicit Daemon(const Options &options);
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Sets up, serves until SIGTERM or SIGINT, and cleans up. Returns the
    // exit status.
    int run();

private:
    bool setUpLoop();
    bool watchSignals();
    // Starts every module in start-up order; false when one did not.
    bool startModules();
    // The loop, until a signal stops it.
    void serve();
    void stopOn(const char *why);
    void shutDown();

    // The STATUS= line for the service manager.
    std::string statusSummary() const;

    Options options_;
    StateDir stateDir_;
    Rendezvous rendezvous_{options_};
    EventLoop loop_;
    int64_t startedUs_ = 0;
    std::string stopReason_;

    Registry registry_;
    Counters counters_;
    Headroom headroom_{counters_};
    FileLimit fileLimit_{options_};
    // The state file's writes; what a settled job means for its requests.
    StateWrites stateWrites_{counters_,
                             {[this] { return registry_.size(); },
                              [this](std::vector<StoredClient> *live) {
                                  live->reserve(registry_.size());
                                  registry_.forEachClient([&](uint32_t slot, const Client &) {
                                      live->push_back(storedClient(registry_, slot));
                                  });
                              },
                              [this](uint64_t ticket, bool durable) {
                                  if (!durable) intake_.refuseUndurable(ticket);
                                  registrations_.settled(ticket, durable);
                                  intake_.sendAcks();
                              },
                              // The state directory can be written again (it
                              // was read-only, or full): the events go to their
                              // file, the control socket back to its path.
                              [this] {
                                  observation_.stateDirWritableAgain();
                                  control_.backAtPath();
                              }}};
    StateLossModule stateLoss_{counters_.stateLossUnacknowledged};
    // The watching policy's sink: the steps of its action lists.
    ActionSink actions_;
    // The watching policy: misses, late warnings, exits, abort-all, stalls,
    // the pause, held misses and the action lists under way.
    Watcher watcher_;
    Watching watching_{options_, watcher_, registry_};
    PidfdProbe probe_{loop_, watcher_, rendezvous_};
    Registrations registrations_;

    // The modules, in start-up order, and the one that answers each command.
    Configuration configuration_;
    Observation observation_;
    Supervision supervision_;
    // What the intake needs of the watching policy and of the state
    // file's writer.
    IntakeWatching intakeWatch_{
        [this](const std::string &why, int64_t nowUs) { watcher_.enterHostStall(why, nowUs); },
        [this] { return watcher_.inHostStall(); },
        [this](int64_t upToUs) { watcher_.expire(upToUs); },
        [this](uint32_t slot, int64_t upToUs) { watcher_.onRearm(slot, upToUs); },
        [this](int64_t turnUs, int64_t nowUs, bool queueFull) {
            watcher_.endHostStallTurn(turnUs, nowUs, queueFull);
        },
        [this](int64_t nowUs, int64_t graceUs) { watcher_.queueReadEmpty(nowUs, graceUs); }};
    StateHandOver stateHandOver_{
        [this] { return stateWrites_.writer().ticketOfRecorded(); },
        [this] { return stateWrites_.writer().settled(); },
        [this](int32_t pid, uint32_t tid) { stateWrites_.writer().recordRemove(pid, tid); },
        [this] { stateWrites_.write(); }};
    Intake intake_;
    PauseControl pause_{watcher_, stateDir_.fd(), observation_};
    ControlSocket control_;
    TestActions testActions_{watcher_, control_, options_.onMiss, options_.actionTimeoutS};
    std::vector<Module *> modules_;
    Module *commandOwner_[kCommandCount] = {};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_DAEMON_H
