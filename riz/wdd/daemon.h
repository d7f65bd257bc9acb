// wdd: the watchdog daemon. One thread, one epoll loop: the daemon socket
// (read in recvmmsg batches), a timerfd on the monotonic clock for the
// deadlines, a signalfd (stop, children), the control socket of wddctl and
// one pidfd per watched process.
#ifndef RIZ_WDD_DAEMON_H
#define RIZ_WDD_DAEMON_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "riz/common/bound_socket_file.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/actions/actions.h"
#include "riz/wdd/actions/gate.h"
#include "riz/wdd/actions/stacks.h"
#include "riz/wdd/config/options.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/event_loop.h"
#include "riz/wdd/core/ingest_load.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/core/timer_queue.h"
#include "riz/wdd/intake/acks.h"
#include "riz/wdd/intake/arrivals.h"
#include "riz/wdd/intake/read_cadence.h"
#include "riz/wdd/intake/request.h"
#include "riz/wdd/observe/journal.h"
#include "riz/wdd/observe/metrics.h"
#include "riz/wdd/persist/event_sink.h"
#include "riz/wdd/persist/events.h"
#include "riz/wdd/persist/state_file.h"
#include "riz/wdd/persist/state_loss.h"
#include "riz/wdd/persist/state_writer.h"
#include "riz/wdd/supervise/supervision.h"
#include "riz/wdd/watch/pause.h"
#include "riz/wdd/watch/recent_misses.h"
#include "riz/wdd/watch/registry.h"
#include "riz/wdd/watch/stall.h"

namespace riz::wdd {

struct DaemonFacts;  // observe/status.h

class Daemon : private EventSink {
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
    // EventSink, for the modules.
    uint64_t note(Event event, int priority, const std::string &line) override {
        return noteEvent(std::move(event), priority, "%s", line.c_str());
    }
    void flush() override { flushEvents(); }

    class Probe;
    class Events;
    class Commands;  // the control socket's handlers, one per command row
    struct ControlConn {
        UniqueFd fd;
        std::string in;
        std::string out;
        size_t sent = 0;
        TimerQueue::Id deadline = TimerQueue::kNoTimer;  // closes it when it comes
        bool replying = false;
        bool denied = false;  // the peer is neither root nor the daemon's user
        uid_t peer = 0;
        bool following = false;  // `events --follow`: new events go out as they come
        bool followJson = false;
        uint64_t testSeq = 0;  // `test-action`: the results of this stand-in event go out
        bool testStarted = false;
        int testLevel = 0;
        int testFailures = 0;
    };
    // The actions of one event, run one after the other.
    struct Sequence {
        ActionList list;
        size_t next = 0;
        EventFacts facts;
        UniqueFd pidfd;  // a duplicate: the process may be dropped meanwhile
    };
    // A miss whose level action waits to see whether a stall follows.
    struct HeldMiss {
        int64_t dueUs;
        ActionList list;
        EventFacts facts;
        UniqueFd pidfd;
        ClientKey key;
    };

    // Start-up, in this order.
    void lockMemory();
    void enterRealtime();
    bool prepareStateDir();
    // A record directory that exists must be the daemon's own.
    bool checkRecordDir();
    // The directory of --metrics-file: not one others may write to without
    // the sticky bit, where anyone could replace the file.
    bool checkMetricsDir();
    bool takeLock();
    void raiseFileLimit();
    bool prepareRendezvous();
    bool setUpLoop();
    bool openHistory();
    bool restoreState();
    // Logs what the state file's open found, and remembers a loss.
    void reportStateLoad(const LoadReport &report);
    // Brings back one stored registration; nullptr, or why it is not restored.
    const char *restoreOne(const StoredClient &stored, int64_t nowUs);
    // Whether the client's socket file is still in /tmp/.watchdog.
    bool clientSocketLeft(int32_t pid, uint32_t tid) const;
    bool clearSocketPath();
    bool removeForeignSocket(const struct stat &st);
    // Makes the daemon socket (socket_) with a long queue; its length.
    size_t openDaemonSocket();
    bool bindDaemonSocket();
    bool bindControlSocket();
    bool bindAbstractControl(const std::string &path);
    int bindControlFile(BoundSocketFile &sock, std::string *why);
    // Moves the control socket and the events back into the state
    // directory once it can be written again.
    void stateDirWritableAgain();

    // The loop.
    void serve();
    void drainSocket();
    // Samples the clocks for the arrival times of the read that follows.
    void beginRead();
    // After a drain: a full queue found is a stall of the daemon, and holds
    // every verdict until the queue runs dry; then the deadlines that the
    // datagrams read allow are judged.
    void endDrain(bool ranDry);
    void ranDryUntilNextRead();
    void watchSocket(bool watch);
    // A window of the loop's load closed: warns when little headroom is left.
    void checkHeadroom();
    void handleMessage(size_t index);
    // Hands the recorded registrations and unregistrations (and a rewrite
    // when due) to the state writer, unless it is busy.
    void writeState();
    // The writer's eventfd: the job out is done.
    void onStateWritten();
    void settleState(const StateWriter::Result &result);
    // Writes what was recorded and waits for it (the start, the stop).
    void waitForStateWrites();
    // The state file's rewrite is tried again at `ms` (0: none is wanted).
    void retryStateRewriteAt(int64_t ms);
    // The state file could not be written (`error`), or, with an empty
    // `error`, is written again: counted, logged within bounds, shown.
    void stateWriteFailed(const std::string &error, int64_t nowMs);
    void stateWritten(int64_t nowMs);
    void logStateError(const std::string &error, int64_t nowMs);
    // Refuses the acceptances up to the writer's job `ticket`, which could
    // not be made durable.
    void refuseUndurable(uint64_t ticket);
    // Logs the registrations up to job `ticket`, unless they were refused
    // (!kept).
    void logRegistrations(uint64_t ticket, bool kept);
    void sendAcks();
    void timeFromAnswer();
    void undoUndelivered();
    // Reports the clients whose deadline lies before `upToUs`.
    void expireDeadlines(int64_t upToUs);
    // Closes the connection at `dueUs` (kNever: keeps it open).
    void closeControlAt(ControlConn &conn, int64_t dueUs);
    // What the daemon does when the loop's timer wakes it, and at the end
    // of each turn.
    void onTimer();
    void endTurn(int ready);
    bool watchSignals();
    void stopOn(const char *why);
    // Reads the configuration file again and applies what may change.
    void reload();
    // Takes `next` as the options in force and hands every part that keeps
    // a copy of a reloadable setting its new value.
    void applyOptions(Options next);
    void onProcessEvent(int32_t pid);

    // Events.
    void onLate(uint32_t slot, int64_t nowUs);
    void onRearm(uint32_t slot, int64_t nowUs);
    void onMiss(uint32_t slot, int64_t nowUs);
    void onAbortAll(uint32_t slot);
    void dropProcess(uint32_t process, const char *why);
    // Removes the socket files of the clients (uid, pid, tid) of an exited
    // process left in the rendezvous directory: only sockets owned by their
    // uid to which no socket is bound any more (as the kernel's diagnostics
    // tell, in one look for all of them). Returns how many were removed.
    struct LeftSocket {
        uint32_t uid;
        int32_t pid;
        uint32_t tid;
    };
    size_t removeLeftSockets(const std::vector<LeftSocket> &clients);
    // Runs an action list for an event; steps that run a program go on once
    // it ended (continueSequence, from the reaping of children).
    void runActions(const ActionList &list, const EventFacts &facts, int pidfd);
    void continueSequence(uint64_t seq);
    // One step that finishes at once; false when it started something to wait for.
    bool runStep(const Action &action, Sequence &sequence);
    void stepDone(uint64_t seq, const ActionResult &result, Action::Kind kind);
    // An action's result: into the history, or to whoever asked for the test.
    void addActionResult(uint64_t seq, const ActionResult &result);
    // `test-action LEVEL` (root only): the level's actions against a
    // stand-in event; the connection gets each result and then closes.
    std::string testActionReply(const std::string &level, ControlConn *conn);
    void startTestActions(ControlConn &conn);
    ControlConn *testConnection(uint64_t seq);
    void testActionsDone(uint64_t seq);
    void reapChildren();
    void retimeAfterCapture(int32_t pid);
    void countAction(Action::Kind kind, bool ok);
    Event clientEvent(uint32_t slot, EventKind kind) const;
    void sendToFollowers(const Event &event);
    void flushEvents();

    // Stalls (stall_response.cpp; the rules are in riz/wdd/watch/stall.h).
    void checkWake(int64_t nowUs);
    // Evidence (`why`, empty: none) of a stall of the host or of the daemon
    // itself at `nowUs`, the one way in for whatever finds it (a late wake,
    // a suspend, the intake's full queue), to be called before the turn
    // judges deadlines: the misses judged meanwhile are held and counted
    // apart (not as the clients' misses). A stall found in a moment (a late
    // wake) ends with its turn; one of a full queue (queueFull_) once the
    // queue is read empty, but no later than --stall-hold after it began.
    // Then every timed client is timed afresh (Registry::retimeAfterStall).
    void enterHostStall(const std::string &why, int64_t nowUs);
    // Where a miss stands towards stalls: held by the one going on, the
    // beginning of one by share, or neither.
    enum class StallPart { None, Held, Begins };
    StallPart stallPartOf(uint32_t slot, int64_t nowUs);
    void beginStall(Stall::Kind kind, const std::string &why, int64_t nowUs,
                    const std::vector<StallDetector::Miss> &misses);
    void endStallTurn(int64_t nowUs);
    void checkStallOver(int64_t nowUs);
    // Times afresh the stall's clients still in a miss (every timed client
    // after a stall of the host), a silence once, and forgets the stall.
    void endStall(int64_t nowUs, const std::string &why);
    // --on-stall for the stall going on: on behalf of the host for its own,
    // and for one by share of a user of its misses (root first, or one
    // allowed host-wide actions, or else one whose host-wide steps are refused).
    void runOnStall();
    void releaseHeldMisses(int64_t nowUs);
    // Records `why` as the outcome of each of the list's actions, not run.
    void holdActions(const ActionList &list, uint64_t seq, const std::string &why);

    // Chores of the loop that come due by time: held misses and the stall's
    // (by hand), and the timers armed on the loop.
    int64_t nextChoreUs() const;
    void runChores(int64_t nowUs);
    bool writeMetricsFile(std::string *error);
    // Writes the metrics file and arms its next write.
    void writeMetricsChore(int64_t nowUs);
    MetricsFacts metricsFacts(int64_t nowUs) const;
    // The metrics as they are now, the clients that missed lately brought
    // up to date first.
    std::string currentMetrics(int64_t nowUs, MetricsFormat format);
    // A miss shown by name once the stall window after it has passed.
    void noteRecentMiss(const Client &c, int64_t nowUs);
    void setUpLog();
    // A signal action's signal through `pidfd` for the client of `facts`,
    // if that client could send it itself now.
    ActionResult signalFor(const Action &action, const EventFacts &facts, int pidfd);
    // Starts the stacks step of `sequence` if the gate lets its principal
    // trace the process now; false, with *why, when it did not start.
    bool startCapture(const Sequence &sequence, std::string *why);
    // Ends the captures that outlived their hard limit.
    void endOverdueCaptures(int64_t nowUs);
    // Records `why` for each step of `sequence` not yet run.
    void skipSteps(Sequence &sequence, const std::string &why);
    void logRejected(Reject reason, const Sender &sender, int type);

    // Control socket.
    void acceptControl();
    void pauseControl(int error);
    void resumeControl();
    void onControl(int fd, uint32_t events);
    void closeControl(int fd);
    // Sends what is pending on a connection; closes it once all is sent,
    // unless it follows the events.
    void sendControl(int fd, ControlConn &conn);
    // The answer to one request line of a peer allowed on the socket.
    std::string controlReply(const std::string &request, ControlConn *conn);
    DaemonFacts daemonFacts(int64_t nowUs);
    std::string eventsReply(const std::string &arguments, ControlConn *conn);
    // "client PID[/TID] [json]": one process's (or thread's) registrations
    // and recent events; the head is "OK missed" when any is in a miss.
    std::string clientReply(const std::string &arguments, int64_t nowUs);
    // "nodedown on|off|status" and "reset-reason clear".
    std::string nodeDownCommand(const std::string &how);
    bool setNodeDown(bool on, std::string *error);
    bool nodeIsDown() const;
    std::string acknowledgeStateLoss();

    // The STATUS= line for the service manager.
    std::string statusSummary() const;

    // The maintenance pause (watching.cpp).
    void restorePause();
    bool paused(int64_t nowUs);
    // Arms the end of the pause in force (none when not paused).
    void armPauseEnd();
    std::string pauseCommand(const std::string &arguments, uid_t by);
    std::string resumeCommand();

    void shutDown();
    // Puts the listening control socket in the loop.
    bool watchControl();
    StoredClient stored(uint32_t slot) const;
    EventFacts factsOf(uint32_t slot, const char *event) const;

    Options options_;
    std::string stateDir_;
    UniqueFd stateDirFd_;
    UniqueFd lockFd_;
    UniqueFd rendezvousFd_;
    BoundSocketFile socket_;        // in rendezvousFd_, kSocketName
    BoundSocketFile control_;       // in stateDirFd_, kControlName
    bool controlAbstract_ = false;  // control_ is the abstract stand-in (or none)
    TimerQueue::Id controlResume_ = TimerQueue::kNoTimer;
    TimerQueue::Id pauseEnd_ = TimerQueue::kNoTimer;  // the pause's end, while one is on  // while
                                                      // unwatched: watching it again
    EventLoop loop_;
    bool socketWatched_ = true;  // the daemon socket is in the epoll set
    bool socketDry_ = false;     // its last read found nothing
    ReadCadence readCadence_{0, 512};
    Arrivals arrivals_{512};
    // The queue was found full: senders may be waiting, so no verdict until
    // it runs dry.
    bool queueFull_ = false;
    IngestLoad ingest_;
    RateLimit headroomLog_{1, 60000};
    int64_t startedUs_ = 0;

    Registry registry_;
    Counters counters_;
    AckSender acks_{counters_};
    std::vector<Undelivered> undelivered_;
    std::vector<ClientKey> answered_;  // registrations just answered with success
    StateFile state_;
    StateWriter writer_{state_};      // state_ is the writer's while it is busy
    int64_t nextStateRewriteMs_ = 0;  // after a failed rewrite: when to try again
    TimerQueue::Id stateRetry_ = TimerQueue::kNoTimer;
    std::string stateProblem_;  // why the state file cannot be written, or ""
    time_t stateProblemSince_ = 0;
    RateLimit stateLog_{3, 60000};
    std::vector<ClientKey> refusedRegistrations_;
    struct JustRegistered {
        ClientKey key;
        bool replaced;
        uint64_t ticket;  // the writer's job that carries its record
    };
    std::vector<JustRegistered> justRegistered_;  // not yet on disk, so not yet logged
    StateLossNotice stateLoss_;
    ProgramRunner runner_{counters_};
    // Asked by every action on whose behalf it runs.
    Gate gate_;
    Probe *probe_ = nullptr;
    Events *events_ = nullptr;
    std::map<int, ControlConn> controls_;
    RateLimit rejectLog_{20, 10000};
    RateLimit undoLog_{20, 10000};
    RateLimit refusedRegistrationLog_{20, 10000};
    RateLimit userLimitLog_{5, 10000};
    RateLimit controlPauseLog_{1, 60000};
    RateLimit watchLog_{1, 60000};
    RateLimit eventLog_{1, 60000};
    RateLimit metricsLog_{1, 60000};

    EventLog history_;
    StackCapture stacks_;
    std::map<uint64_t, Sequence> sequences_;
    uint64_t nextTestSeq_ = 1;
    std::deque<HeldMiss> heldMisses_;
    StallDetector stallDetector_;
    Stall stall_;  // the stall going on, if any
    RateLimit notBelievedLog_{1, 60000};
    RecentMisses recentMisses_;
    // The timed chores that arm their own timers (the loop runs what is due).
    // The last snapshot taken, shared by the misses of one process judged
    // together.
    Snapshot snapshot_;
    int32_t snapshotPid_ = 0;
    int64_t snapshotAtUs_ = 0;
    int64_t startedWallUs_ = 0;
    JournalSink journal_;
    std::string stopReason_;
    RateLimit refusedSignalLog_{20, 10000};
    RateLimit hostActionLog_{20, 10000};
    Pause pause_;

    // The modules, in start-up order, and the one that answers each command.
    Supervision supervision_;
    std::vector<Module *> modules_;
    Module *commandOwner_[kCommandCount] = {};
    // Their figures now, for the status and the metrics.
    std::vector<FigureValue> moduleFigures() const;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_DAEMON_H
