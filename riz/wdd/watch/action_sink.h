// The watching policy's real sink (watcher.h): the steps of the action
// lists done with the gate, the program runner and the stack captures,
// their results into the history (or to the test that asked), and the
// clients of an exited process forgotten. As a module it reaps the
// programs and captures on SIGCHLD, ends those that run over and opens the
// captures' directory at the start.
#ifndef RIZ_WDD_ACTION_SINK_H
#define RIZ_WDD_ACTION_SINK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "riz/common/unique_fd.h"
#include "riz/wdd/actions/actions.h"
#include "riz/wdd/actions/gate.h"
#include "riz/wdd/actions/stacks.h"
#include "riz/wdd/config/options.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/persist/event_sink.h"
#include "riz/wdd/watch/registry.h"
#include "riz/wdd/watch/watcher.h"

namespace riz::wdd {

// A client socket file an exited process may have left in the rendezvous
// directory: whose (uid) and which client's.
struct LeftSocket {
    uint32_t uid;
    int32_t pid;
    uint32_t tid;
};

// What forgetting the clients of an exited process reaches beyond the
// watching policy, set by the daemon.
struct ExitedClients {
    // The state file's record of the client's removal.
    std::function<void(int32_t pid, uint32_t tid)> recordRemove;
    // Removes the socket files these clients left, in one look; how many.
    std::function<size_t(const std::vector<LeftSocket> &clients)> removeLeftSockets;
    // Drops client `slot` from the registry (its process with its last one).
    std::function<void(uint32_t slot)> drop;
};

// What the steps reach of the parts above the watching policy, set by the
// daemon.
struct ActionParts {
    Registry &registry;
    Counters &counters;
    EventSink &events;
    // The host-wide steps (nodedown, reset): whether they were done, and
    // what came of them.
    std::function<bool(const EventFacts &facts, std::string *outcome)> nodeDown;
    std::function<bool(const EventFacts &facts, std::string *outcome)> reset;
    // A test-action's result and the end of its list (isTestSeq).
    std::function<void(uint64_t seq, const ActionResult &result)> testResult;
    std::function<void(uint64_t seq)> testDone;
    // The pause in force ran out.
    std::function<void()> pauseOver;
    ExitedClients exited;
};

class ActionSink final : public WatchSink, public Module {
public:
    // `options` are the ones in force (the action timeout is read as a step
    // starts); `stateDirFd` holds the captures' directory.
    ActionSink(const Options &options, const UniqueFd &stateDirFd, ActionParts parts);

    // The policy whose waiting steps go on when a program or capture ends.
    void drive(Watcher &watcher) { watcher_ = &watcher; }

    const char *name() const noexcept override { return "actions"; }
    bool start(EventLoop &loop) override;
    void reload(const Options &next, std::vector<std::string> *left) override;

    const StackCapture &stacks() const noexcept { return stacks_; }

    uint64_t record(Event event) override;
    uint64_t note(Event event, int priority, const std::string &line) override;
    void addResult(uint64_t seq, const ActionResult &result) override;
    bool runStep(const Action &action, const EventFacts &facts, int pidfd) override;
    void sequenceDone(uint64_t seq) override;
    SignalOutcome signal(const Principal &principal, int pidfd, int32_t pid, int sig) override;
    bool mayActHostWide(const Principal &principal) override;
    Snapshot snapshot(int32_t pid, const CpuSample &since, int64_t nowUs) override;
    CpuSample sampleCpu(int32_t pid, int64_t nowUs) override;
    size_t forgetClients(const std::vector<uint32_t> &slots) override;
    void pauseOver() override;

private:
    // A host-wide step for a principal the gate does not allow it: refused,
    // counted and said.
    void refuseHostWide(const Action &action, const EventFacts &facts);
    // A signal action's signal through `pidfd` for the client of `facts`,
    // if that client could send it itself now.
    ActionResult signalFor(const Action &action, const EventFacts &facts, int pidfd);
    // Starts the stacks step for the event of `facts` (its process behind
    // `pidfd`) if the gate lets its principal trace the process now; false,
    // with *why, when it did not start.
    bool startCapture(const EventFacts &facts, int pidfd, std::string *why);
    // Reaps the programs and captures that ended; their lists go on.
    void reapChildren();
    // Ends the programs and captures that outlived their limits.
    void endOverdue(int64_t nowUs);

    const Options &options_;
    const UniqueFd &stateDirFd_;
    ActionParts parts_;
    Watcher *watcher_ = nullptr;
    // Asked by every action on whose behalf it runs.
    Gate gate_;
    ProgramRunner runner_;
    StackCapture stacks_;
    // What the action table's steps reach: the members above.
    StepServices steps_;
    RateLimit refusedSignalLog_{20, 10000};
    RateLimit hostActionLog_{20, 10000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_ACTION_SINK_H
