// The text that `wddctl status` prints: a table of the registrations and
// the daemon's counters, or the same as JSON. Built by the daemon, so that
// the tool only has to pass it on.
#ifndef RIZ_WDD_STATUS_H
#define RIZ_WDD_STATUS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/ingest_load.h"
#include "riz/wdd/persist/events.h"
#include "riz/wdd/persist/state_loss.h"
#include "riz/wdd/supervise/hw_watchdog.h"
#include "riz/wdd/supervise/reset_record.h"
#include "riz/wdd/watch/pause.h"
#include "riz/wdd/watch/registry.h"

namespace riz::wdd {

struct DaemonFacts {
    pid_t pid = 0;
    int64_t uptimeMs = 0;
    uint32_t maxClients = 0;
    uint32_t maxClientsPerUser = 0;
    bool nodeDown = false;
    size_t deafReceivers = 0;  // receivers found not to read their acknowledgements, now
    std::string stateDir;
    std::vector<StateLoss> stateLosses;  // registrations lost at start, not yet acknowledged
    std::string stateProblem;            // why the state file cannot be written now, or ""
    time_t stateProblemSince = 0;
    // The hardware watchdog: nullptr when none is configured.
    const WatchdogFacts *watchdog = nullptr;
    bool watchdogFed = false;             // false once a reset is under way
    const ResetRecord *resets = nullptr;  // the resets recorded so far
    const Pause *pause = nullptr;         // nullptr: not paused
    // Events let go of the full history, by share (riz/wdd/persist/events.h).
    const std::map<uint32_t, uint64_t> *historyDropped = nullptr;
    size_t queueLength = 0;  // datagrams the daemon socket queues
    IngestFigures ingest;    // the load on the daemon's thread
    // The figures the modules own, with their values (core/counters.h).
    std::vector<FigureValue> moduleFigures;
};

std::string statusTable(const Registry &registry, const Counters &counters,
                        const DaemonFacts &facts, int64_t nowUs);
std::string statusJson(const Registry &registry, const Counters &counters, const DaemonFacts &facts,
                       int64_t nowUs);

// What `wddctl status PID[/TID]` prints: the registrations `slots` (their
// facts and state) and the recent events about them, as text or one JSON
// object.
std::string clientReport(const Registry &registry, const std::vector<uint32_t> &slots,
                         const std::vector<const Event *> &events, int64_t nowUs, bool json);

}  // namespace riz::wdd

#endif  // RIZ_WDD_STATUS_H
