// The daemon's metrics in the Prometheus text exposition format (version
// 0.0.4), or in OpenMetrics: what `wddctl metrics` prints and what
// --metrics-file holds, for node_exporter's textfile collector.
//
// Names follow Prometheus's conventions: prefixed wdd_, the unit in the
// name (a point in time: _timestamp_seconds), counters ending in _total,
// label values spelled with hyphens. Per-client series (the time of the last
// ping, labelled with user id, description and level, which outlive a
// client's restart) only when asked for, as their number grows with the
// clients. The clients that missed lately are named by user, description
// and level, a bounded number of them (riz/wdd/watch/recent_misses.h).
#ifndef RIZ_WDD_METRICS_H
#define RIZ_WDD_METRICS_H

#include <cstdint>
#include <string>
#include <vector>

#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/ingest_load.h"
#include "riz/wdd/watch/recent_misses.h"
#include "riz/wdd/watch/registry.h"

namespace riz::wdd {

struct MetricsFacts {
    int64_t nowUs = 0;      // monotonic, for the time since each client's last ping
    int64_t nowWallUs = 0;  // the same moment since the epoch
    double startTimeS = 0;  // the daemon's start, seconds since the epoch
    bool nodeDown = false;
    bool paused = false;
    bool stateWritable = true;     // false while the state file cannot be written
    double hardwareTimeoutS = -1;  // -1: no hardware watchdog in use
    double hardwareLastPetS = -1;  // seconds since the epoch; -1: never
    bool perClient = false;
    bool up = true;  // false in the last write, at a clean stop
    const RecentMisses *recentMisses = nullptr;
    size_t queueLength = 0;  // datagrams the daemon socket queues
    IngestFigures ingest;
    // The figures the modules own, with their values (core/counters.h).
    std::vector<FigureValue> moduleFigures;
};

// Whether the metrics hold what clients call themselves (descriptions of
// every user's clients), which makes them as private as the state files.
bool metricsNameClients(const MetricsFacts &facts);

enum class MetricsFormat { Prometheus, OpenMetrics };

std::string metricsText(const Registry &registry, const Counters &counters,
                        const MetricsFacts &facts, MetricsFormat format);

// A label value made safe: backslash, double quote and newline escaped.
std::string metricLabelValue(const std::string &text);

}  // namespace riz::wdd

#endif  // RIZ_WDD_METRICS_H
