// Observation: what the daemon tells beyond its log lines. The event
// history (in memory and in its file in the state directory) and the
// `wddctl events --follow` connections it feeds, the status and the
// metrics (`wddctl status`, `client`, `metrics`) and the metrics file,
// and where log lines go (standard error or the journal).
#ifndef RIZ_WDD_OBSERVATION_H
#define RIZ_WDD_OBSERVATION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "riz/common/unique_fd.h"
#include "riz/wdd/actions/stacks.h"
#include "riz/wdd/config/options.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/headroom.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/intake/intake.h"
#include "riz/wdd/observe/journal.h"
#include "riz/wdd/observe/metrics.h"
#include "riz/wdd/observe/status.h"
#include "riz/wdd/persist/event_sink.h"
#include "riz/wdd/persist/events.h"
#include "riz/wdd/persist/state_loss.h"
#include "riz/wdd/persist/state_writes.h"
#include "riz/wdd/supervise/supervision.h"
#include "riz/wdd/watch/recent_misses.h"
#include "riz/wdd/watch/registry.h"
#include "riz/wdd/watch/watcher.h"

namespace riz::wdd {

inline constexpr char kEventsName[] = "events";

// The parts whose facts the status and the metrics show, as they are when
// asked (facts.cpp gathers them).
struct FactSources {
    const std::string &stateDir;
    const int64_t &startedUs;  // monotonic
    const Supervision &supervision;
    const Intake &intake;
    const StateWrites &stateWrites;
    const StateLossModule &stateLoss;
    Watcher &watcher;  // a pause over ends as it is asked for
    const Headroom &headroom;
    const EventLoop &loop;
    // Their figures (Module::figures).
    const std::vector<Module *> &modules;
};

class Observation final : public Module, public EventSink {
public:
    Observation(const Options &options, const UniqueFd &stateDirFd, const Registry &registry,
                Counters &counters, const StackCapture &stacks, Replies &replies,
                FactSources sources);

    const char *name() const noexcept override { return "observation"; }
    // Opens the history (in memory only when its file cannot be had:
    // watching matters more), starts its writer, hands it what each turn
    // recorded at its end and arms the metrics file's writes.
    bool start(EventLoop &loop) override;
    // Ends the history's writer (flush() wrote what was left).
    void stop() override;
    std::span<const Command> commands() const noexcept override;
    Answer answer(const CommandCall &call) override;

    // Where log lines go: the first step of a start.
    void setUpLog();

    // Records an event in the history, counts it and hands it to every
    // follower; its number.
    uint64_t record(Event event) override;
    uint64_t note(Event event, int priority, const std::string &line) override;
    // Waits until every event recorded is in the history's file (or its
    // write failed, and was said).
    void flush() override;
    void addResult(uint64_t seq, const ActionResult &result) override {
        history_.addResult(seq, result);
    }

    // The metrics file's last write, at a clean stop.
    void writeLastMetrics();

    // The start's event and its line: the registrations restored, and what
    // the run before left behind (`unclean`, "" after a clean stop).
    void noteStart(size_t restored, const std::string &unclean);
    // The stop's event and its line, `why` it stops.
    void noteStop(size_t registrations, const std::string &why);
    // The state directory can be written again: the events kept in memory
    // go to their file.
    void stateDirWritableAgain();

    EventLog &history() noexcept { return history_; }
    int64_t startedWallUs() const noexcept { return startedWallUs_; }

private:
    // What the status and the metrics show of every part now (facts.cpp).
    DaemonFacts daemonFacts(int64_t nowUs);
    MetricsFacts metricsFacts(int64_t nowUs) const;
    std::vector<FigureValue> moduleFigures() const;
    // Takes the result of the history's write out, and hands the writer
    // what was recorded since; a failure is counted and said.
    void writeHistory();
    void historyFailed(const std::string &error);
    void sendToFollowers(const Event &event);
    void dropGoneFollowers();
    Answer events(const CommandCall &call);
    // "client PID[/TID] [json]": one process's (or thread's) registrations
    // and recent events; the head is "OK missed" when any is in a miss.
    std::string client(const std::string &arguments, int64_t nowUs);
    // The metrics as they are now, the clients that missed lately brought
    // up to date first.
    std::string metrics(int64_t nowUs, MetricsFormat format);
    bool writeMetricsFile(std::string *error);
    // Writes the metrics file and arms its next write.
    void writeMetricsChore(int64_t nowUs);

    struct Follower {
        uint64_t connection;
        bool json;
    };

    const Options &options_;
    const UniqueFd &stateDirFd_;
    const Registry &registry_;
    Counters &counters_;
    const StackCapture &stacks_;
    Replies &replies_;
    FactSources sources_;
    EventLoop *loop_ = nullptr;
    EventLog history_;
    std::vector<Follower> followers_;
    JournalSink journal_;
    int64_t startedWallUs_ = 0;
    RateLimit eventLog_{1, 60000};
    RateLimit metricsLog_{1, 60000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_OBSERVATION_H
