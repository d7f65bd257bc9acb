// The watching policy: what a late warning, a miss, an exit and an
// abort-all make the daemon do, and when. It holds misses while a pause is
// on or a stall goes on (stall.h), lets a miss wait a stall window to see
// whether a stall follows, shows a miss by name once that window passed
// (recent_misses.h), and runs an action list one step after the other, the
// next only once a program or a capture ended.
//
// It does nothing itself: what it decides it asks of a WatchSink (record an
// event, run a step, send a signal, take a snapshot, forget an exited
// process), which the daemon answers with its history, its gate and its
// program runner, and a test with a record of every decision. Every call
// takes the time it happens at, and its chores come due at nextDueUs(),
// run by runDue(): so it runs on simulated time as well as on the clock.
#ifndef RIZ_WDD_WATCHER_H
#define RIZ_WDD_WATCHER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "riz/common/unique_fd.h"
#include "riz/wdd/actions/actions.h"
#include "riz/wdd/actions/gate.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/snapshot.h"
#include "riz/wdd/persist/events.h"
#include "riz/wdd/watch/pause.h"
#include "riz/wdd/watch/recent_misses.h"
#include "riz/wdd/watch/registry.h"
#include "riz/wdd/watch/stall.h"

namespace riz::wdd {

// What the watching policy asks to be done.
class WatchSink {
public:
    virtual ~WatchSink() = default;
    // Records an event in the history; its number. note() also logs `line`
    // at `priority` with the event's fields.
    virtual uint64_t record(Event event) = 0;
    virtual uint64_t note(Event event, int priority, const std::string &line) = 0;
    // The outcome of one action of event `seq` (run, held, skipped).
    virtual void addResult(uint64_t seq, const ActionResult &result) = 0;
    // Runs one step of an action list for the event of `facts` (`pidfd`:
    // its process, or -1), counting it and adding its result: true when it
    // finished, false when it started something that ends later, which
    // then calls Watcher::stepDone.
    virtual bool runStep(const Action &action, const EventFacts &facts, int pidfd) = 0;
    // The action list of event `seq` ran to its end.
    virtual void sequenceDone(uint64_t seq) = 0;
    // A signal on behalf of `principal`, where the gate lets it go.
    virtual SignalOutcome signal(const Principal &principal, int pidfd, int32_t pid, int sig) = 0;
    virtual bool mayActHostWide(const Principal &principal) = 0;
    // What process `pid` is doing, its CPU time since `since`; and its CPU
    // time now.
    virtual Snapshot snapshot(int32_t pid, const CpuSample &since, int64_t nowUs) = 0;
    virtual CpuSample sampleCpu(int32_t pid, int64_t nowUs) = 0;
    // Forgets the clients `slots` of an exited process (its state records,
    // the socket files they left) and drops them from the registry; how
    // many socket files were removed.
    virtual size_t forgetClients(const std::vector<uint32_t> &slots) = 0;
    // The pause in force ran out (its file goes).
    virtual void pauseOver() = 0;
};

// What the policy is told by the options.
struct WatchSettings {
    ActionList onMiss[3];
    ActionList onAbortAll;
    ActionList onStall;
    int stallSharePercent = 0;
    int64_t stallWindowUs = 0;
    int64_t stallGapUs = 0;
    int64_t stallHoldUs = 0;
    size_t recentMissesMax = 0;
};

// An event of `kind` about client `c`, its facts filled in.
Event clientEvent(const Client &c, EventKind kind);

class Watcher {
public:
    // `clock` tells how long a turn has judged misses (monotonicUs in the
    // daemon).
    Watcher(Registry &registry, Counters &counters, WatchSink &sink, const WatchSettings &settings,
            std::function<int64_t()> clock);
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // A reload: everything changes, for what is judged next. A stall going
    // on is judged by the new share and hold at its next look (its hold
    // still counted from when it began: a shorter one may end it at once,
    // and a share of 0 ends one by share), and runs the new --on-stall if it
    // has not run it yet; what was already given a time keeps it (a miss
    // waiting a window to see whether a stall follows, the --on-stall of a
    // stall by share). The misses counted towards a stall stay, judged by
    // the new share and window from the next miss (StallDetector::configure).
    void reload(const WatchSettings &settings);

    // Judges the clients whose deadline lies before `upToUs`: late
    // warnings, misses. A few misses at a time, for at most a millisecond of
    // `clock`: the rest stay due for the next turn.
    void expire(int64_t upToUs);
    void onLate(uint32_t slot, int64_t nowUs);
    void onRearm(uint32_t slot, int64_t nowUs);
    void onMiss(uint32_t slot, int64_t nowUs);
    void onAbortAll(uint32_t slot, int64_t nowUs);
    // The pidfd of process `pid` became readable: dropped once it exited.
    void onProcessEvent(int32_t pid);
    void dropProcess(uint32_t process, const char *why);

    // Runs an action list for an event (`pidfd`: its process, or -1; kept
    // as a duplicate): one step after the other, each first checking that
    // the process has not exited.
    void runActions(const ActionList &list, const EventFacts &facts, int pidfd);
    // A step that waited (a program, a capture) ended: the list goes on.
    void stepDone(uint64_t seq, const ActionResult &result, Action::Kind kind);
    // A capture of event `seq` ended: the debugger stopped every thread of
    // the process while it looked, so its clients are timed afresh, then the
    // list goes on.
    void captureDone(uint64_t seq, const ActionResult &result, int64_t nowUs);

    // The pause.
    // Whether a pause is on at `nowUs`; one that is over ends here (a
    // Resume event), whoever asks first, or runDue() when it comes due.
    bool paused(int64_t nowUs);
    const Pause &pause() const noexcept { return pause_; }
    void setPause(const Pause &pause) { pause_ = pause; }

    // Stalls (stall_response.cpp). A turn of the loop begins at `nowUs`
    // (`bootUs` on CLOCK_BOOTTIME), its timer due at `dueUs`.
    void checkWake(int64_t nowUs, int64_t bootUs, int64_t dueUs);
    // Evidence (`why`, empty: none) of a stall of the host or of the daemon
    // itself at `nowUs`, the one way in for whatever finds it (a late wake,
    // a suspend, the intake's full queue), to be called before the turn
    // judges deadlines: the misses judged meanwhile are held and counted
    // apart (not as the clients' misses). A stall found in a moment (a late
    // wake) ends with its turn; one of a full queue once the queue is read
    // empty, but no later than --stall-hold after it began. Then every timed
    // client is timed afresh (Registry::retimeAfterStall).
    void enterHostStall(const std::string &why, int64_t nowUs);
    bool inHostStall() const noexcept { return stall_.kind == Stall::Kind::Host; }
    // The end of a turn in a stall of the host that began at `turnUs`, what
    // it left due judged by `nowUs`: over unless senders may still wait on a
    // full queue, for --stall-hold at most.
    void endHostStallTurn(int64_t turnUs, int64_t nowUs, bool queueFull);
    // The daemon socket's queue, found full, was read empty at `nowUs`:
    // whoever waited has got in, or tries again within `graceUs`; the stall
    // of the host is over and every timed client timed afresh with that
    // much more time.
    void queueReadEmpty(int64_t nowUs, int64_t graceUs);
    const Stall &stall() const noexcept { return stall_; }

    // The chores that come due by time: held misses to run, a stall by
    // share to look at, the end of the pause.
    int64_t nextDueUs() const;
    void runDue(int64_t nowUs);

    RecentMisses &recentMisses() noexcept { return recentMisses_; }
    const RecentMisses &recentMisses() const noexcept { return recentMisses_; }
    // The facts of the event whose action list is under way, or nullptr.
    const EventFacts *runningFor(uint64_t seq) const;

private:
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
    // Where a miss stands towards stalls: held by the one going on, the
    // beginning of one by share, or neither.
    enum class StallPart { None, Held, Begins };

    void continueSequence(uint64_t seq);
    // Records `why` for each step of `sequence` not yet run.
    void skipSteps(Sequence &sequence, const std::string &why);
    // Records `why` as the outcome of each of the list's actions, not run.
    void holdActions(const ActionList &list, uint64_t seq, const std::string &why);
    void releaseHeldMisses(int64_t nowUs);
    void signalEveryProcess(const Action &action, const EventFacts &facts);
    EventFacts factsOf(uint32_t slot, const char *event) const;
    // A miss shown by name once the stall window after it has passed.
    void noteRecentMiss(const Client &c, int64_t nowUs);

    StallPart stallPartOf(uint32_t slot, int64_t nowUs);
    void beginStall(Stall::Kind kind, const std::string &why, int64_t nowUs,
                    const std::vector<StallDetector::Miss> &misses);
    void checkStallOver(int64_t nowUs);
    // Times afresh the stall's clients still in a miss (every timed client
    // after a stall of the host, `graceUs` more), a silence once, and
    // forgets the stall.
    void endStall(int64_t nowUs, const std::string &why, int64_t graceUs = 0);
    // --on-stall for the stall going on: on behalf of the host for its own,
    // and for one by share of a user of its misses: root first, else the
    // lowest uid allowed host-wide actions, else the lowest uid (whose
    // host-wide steps are refused).
    void runOnStall();

    Registry &registry_;
    Counters &counters_;
    WatchSink &sink_;
    WatchSettings settings_;
    std::function<int64_t()> clock_;
    std::map<uint64_t, Sequence> sequences_;
    std::deque<HeldMiss> heldMisses_;
    StallDetector stallDetector_;
    Stall stall_;  // the stall going on, if any
    RateLimit notBelievedLog_{1, 60000};
    RecentMisses recentMisses_;
    Pause pause_;
    // The last snapshot taken, shared by the misses of one process judged
    // together.
    Snapshot snapshot_;
    int32_t snapshotPid_ = 0;
    int64_t snapshotAtUs_ = 0;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_WATCHER_H
