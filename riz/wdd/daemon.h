// wdd: the watchdog daemon. One thread runs one epoll loop (core/event_loop.h)
// over the daemon socket (read in recvmmsg batches), a timerfd on the
// monotonic clock, a signalfd, the control socket of wddctl and one pidfd
// per watched process; two writer threads only write and sync the state
// file and the event history (persist/writer_thread.h). The Daemon builds
// the modules (core/module.h: configuration, supervision, observation,
// intake, the pause, the state loss, test-action, control) in start-up
// order and holds the parts that are no modules yet: the state file's
// writes.
#ifndef RIZ_WDD_DAEMON_H
#define RIZ_WDD_DAEMON_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "riz/common/bound_socket_file.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/actions/actions.h"
#include "riz/wdd/actions/gate.h"
#include "riz/wdd/actions/stacks.h"
#include "riz/wdd/config/configuration.h"
#include "riz/wdd/config/options.h"
#include "riz/wdd/control/control_socket.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/event_loop.h"
#include "riz/wdd/core/ingest_load.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/core/process_setup.h"
#include "riz/wdd/core/timer_queue.h"
#include "riz/wdd/intake/intake.h"
#include "riz/wdd/intake/request.h"
#include "riz/wdd/observe/observation.h"
#include "riz/wdd/persist/event_sink.h"
#include "riz/wdd/persist/events.h"
#include "riz/wdd/persist/state_file.h"
#include "riz/wdd/persist/state_loss.h"
#include "riz/wdd/persist/state_writer.h"
#include "riz/wdd/persist/state_writes.h"
#include "riz/wdd/supervise/supervision.h"
#include "riz/wdd/watch/action_sink.h"
#include "riz/wdd/watch/pause_control.h"
#include "riz/wdd/watch/registry.h"
#include "riz/wdd/watch/test_actions.h"
#include "riz/wdd/watch/watcher.h"

namespace riz::wdd {

struct DaemonFacts;  // observe/status.h

class Daemon {
public:
    explicit Daemon(const Options &options);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Sets up, serves until SIGTERM or SIGINT, and cleans up. Returns the
    // exit status.
    int run();

    // Records an event in the history, counts it and hands it to every
    // `wddctl events --follow`; returns its number. The one call for any
    // part of the daemon with something to record (pause, resume, reset,
    // reload): fill in the kind, the client's facts if any, and a detail.
    uint64_t recordEvent(Event event);
    // recordEvent(), and the event's log line at `priority` with its fields
    // (kind, number, count, client) for the journal: what every event that
    // has a line of its own goes through.
    uint64_t noteEvent(Event event, int priority, const char *format, ...)
        __attribute__((format(printf, 4, 5)));

private:
    class Probe;
    class Events;
    class Parts;  // the reload of the parts that are no modules yet
    // Start-up, in this order.
    bool prepareStateDir();
    // A record directory that exists must be the daemon's own.
    bool checkRecordDir();
    // The directory of --metrics-file: not one others may write to without
    // the sticky bit, where anyone could replace the file.
    bool checkMetricsDir();
    bool takeLock();
    bool prepareRendezvous();
    bool setUpLoop();
    bool restoreState();
    // Logs what the state file's open found, and remembers a loss.
    void reportStateLoad(const LoadReport &report);
    // Brings back one stored registration; nullptr, or why it is not restored.
    const char *restoreOne(const StoredClient &stored, int64_t nowUs);
    // Whether the client's socket file is still in /tmp/.watchdog.
    bool clientSocketLeft(int32_t pid, uint32_t tid) const;
    bool clearSocketPath();
    bool removeForeignSocket(const struct stat &st);
    // Makes the daemon socket (the intake's) with a long queue; its length.
    size_t openDaemonSocket();
    bool bindDaemonSocket();
    // Moves the control socket and the events back into the state
    // directory once it can be written again.
    void stateDirWritableAgain();

    // The loop.
    void serve();
    // A window of the loop's load closed: warns when little headroom is left.
    void checkHeadroom();
    // Logs the registrations up to job `ticket`, unless they were refused
    // (!kept).
    void logRegistrations(uint64_t ticket, bool kept);
    // What the daemon does when the loop's timer wakes it, and at the end
    // of each turn.
    void onTimer();
    void endTurn(int ready);
    bool watchSignals();
    void stopOn(const char *why);
    // Hands the parts that are no modules yet and keep a copy of a
    // reloadable setting its new value in `next`, before it is in force.
    void reloadParts(const Options &next);
    // The options the watching policy goes by.
    static WatchSettings watchSettings(const Options &options);

    // Removes the socket files of the clients (uid, pid, tid) of an exited
    // process left in the rendezvous directory: only sockets owned by their
    // uid to which no socket is bound any more (as the kernel's diagnostics
    // tell, in one look for all of them). Returns how many were removed.
    size_t removeLeftSockets(const std::vector<LeftSocket> &clients);

    // The stall of the host going on, at the end of a turn: what it left
    // due judged (the pings queued meanwhile read first), and over unless
    // the queue is still full.
    void endStallTurn(int64_t nowUs);
    // Chores that come due by time, at the end of a turn: the watching
    // policy's (in their order), then the timers armed on the loop.
    void runChores(int64_t nowUs);
    MetricsFacts metricsFacts(int64_t nowUs) const;
    void logRejected(Reject reason, const Sender &sender, int type);

    // The reload of the parts that are not modules yet, as a module
    // (commands.cpp).
    Module *newParts();
    DaemonFacts daemonFacts(int64_t nowUs);

    // The STATUS= line for the service manager.
    std::string statusSummary() const;

    void shutDown();
    StoredClient stored(uint32_t slot) const;

    Options options_;
    std::string stateDir_;
    UniqueFd stateDirFd_;
    UniqueFd lockFd_;
    UniqueFd rendezvousFd_;
    EventLoop loop_;
    IngestLoad ingest_;
    RateLimit headroomLog_{1, 60000};
    int64_t startedUs_ = 0;

    Registry registry_;
    Counters counters_;
    // The state file's writes; the registry's records and settling are
    // the daemon's.
    StateWrites stateWrites_{counters_,
                             {[this] { return registry_.size(); },
                              [this](std::vector<StoredClient> *live) {
                                  live->reserve(registry_.size());
                                  registry_.forEachClient([&](uint32_t slot, const Client &) {
                                      live->push_back(stored(slot));
                                  });
                              },
                              [this](uint64_t ticket, bool durable) {
                                  if (!durable) intake_.refuseUndurable(ticket);
                                  logRegistrations(ticket, durable);
                                  intake_.sendAcks();
                              },
                              [this] { stateDirWritableAgain(); }}};
    struct JustRegistered {
        ClientKey key;
        bool replaced;
        uint64_t ticket;  // the writer's job that carries its record
    };
    std::vector<JustRegistered> justRegistered_;  // not yet on disk, so not yet logged
    StateLossModule stateLoss_{counters_.stateLossUnacknowledged};
    Probe *probe_ = nullptr;
    Events *events_ = nullptr;
    RateLimit rejectLog_{20, 10000};
    RateLimit refusedRegistrationLog_{20, 10000};
    RateLimit userLimitLog_{5, 10000};

    // The watching policy's sink: the steps of its action lists.
    ActionSink actions_;
    // The watching policy: misses, late warnings, exits, abort-all, stalls,
    // the pause, held misses and the action lists under way.
    Watcher watcher_;
    std::string stopReason_;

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
        [this](uint32_t slot, int64_t upToUs) { watcher_.onRearm(slot, upToUs); }};
    StateHandOver stateHandOver_{
        [this] { return stateWrites_.writer().ticketOfRecorded(); },
        [this] { return stateWrites_.writer().settled(); },
        [this](int32_t pid, uint32_t tid) { stateWrites_.writer().recordRemove(pid, tid); },
        [this] { stateWrites_.write(); }};
    Intake intake_;
    PauseControl pause_{watcher_, stateDirFd_, observation_};
    std::unique_ptr<Module> parts_;
    ControlSocket control_;
    TestActions testActions_{watcher_, control_, options_.onMiss, options_.actionTimeoutS};
    std::vector<Module *> modules_;
    Module *commandOwner_[kCommandCount] = {};
    // Starts every module in start-up order; false when one did not.
    bool startModules();
    // Their figures now, for the status and the metrics.
    std::vector<FigureValue> moduleFigures() const;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_DAEMON_H
