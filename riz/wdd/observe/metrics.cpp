/*
 * Renders the registry, the counters and a snapshot of facts as one metrics text, either in the
 * Prometheus format or in OpenMetrics. metricsText() makes a Writer, passes it through one write
 * function per topic and takes the finished text from it at the end. The Writer remembers the
 * family started last, so family() has to come before the samples that belong to it. Registry,
 * counters and facts are only read, and nothing is kept from one call to the next. What clients
 * call themselves appears only in families that metricsNameClients() has to know of, since its
 * answer decides who may read the metrics file.
 */
#include "riz/wdd/observe/metrics.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>

#include "riz/daemon/wddparms.h"
#include "riz/wdd/actions/actions.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/version.h"
#include "riz/wdd/persist/events.h"

namespace riz::wdd {
namespace {

// Actions are counted from slot 0, events from slot 1, as the loops in writeWatching() show; hence
// the one slot more for events. A kind added without its slot stops the build here instead of
// reading past an array.
static_assert(kActionSlots == kActionKinds, "an action counter per kind of action");
static_assert(kEventSlots == kEventKinds + 1, "an event counter per kind of event");

// Gathers the text and holds the name of the family being written. The two formats differ here in
// three places: the counter's family name, the UNIT line and the closing EOF line.
class Writer {
public:
    explicit Writer(MetricsFormat format) : open_(format == MetricsFormat::OpenMetrics) {}

    // Starts a family; `name` is the sample's name (with _total for a counter).
    // OpenMetrics also gets the unit that ends the family's name.
    void family(const std::string &name, const char *type, const char *help) {
        name_ = name;
        std::string base = name;
        const bool counter = std::string(type) == "counter";
        // Only the family's name loses the six characters of _total; name_ keeps them for the
        // samples. In OpenMetrics wdd_requests_total is declared as wdd_requests, and its samples
        // still read wdd_requests_total.
        if (open_ && counter && endsWith(base, "_total")) base.resize(base.size() - 6);
        out_ += "# HELP " + base + " " + help + "\n# TYPE " + base + " " + type + "\n";
        if (!open_) return;
        // The test runs on the name without _total, so a counter ending in _seconds_total would
        // get its unit as well. wdd_ingest_offered_pings_per_second gets none, as it ends in
        // "second", not "seconds".
        for (const char *unit : {"seconds", "ratio", "bytes"})
            if (endsWith(base, std::string("_") + unit))
                out_ += "# UNIT " + base + " " + unit + "\n";
    }
    // The shortest text that reads back as the same double, so that
    // 13.1514 never shows as 13.151400000000001.
    void sample(const std::string &labels, double value) {
        char buf[64];
        // to_chars() writes no terminating zero, so the length comes from the pointer it returns.
        // The shortest form of a double takes at most 24 characters, which is why the error code
        // is not looked at.
        const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        out_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " +
                std::string(buf, static_cast<size_t>(end - buf)) + "\n";
    }
    // Seconds since the epoch, to the millisecond.
    void timestamp(const std::string &labels, double seconds) {
        char buf[64];
        // Fixed notation keeps the digits of a time readable: the shortest form of 1700000000
        // would be 1.7e+09, whereas this gives 1700000000.000.
        std::snprintf(buf, sizeof buf, "%.3f", seconds);
        out_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + buf + "\n";
    }
    // Whole numbers go through here so that large counts stay exact, which a double cannot promise
    // above 2^53. A bool or an int converts equally well to either overload and would be
    // ambiguous, so callers convert to uint64_t first.
    void sample(const std::string &labels, uint64_t value) {
        out_ +=
            name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
    }
    std::string finish() {
        if (open_) out_ += "# EOF\n";
        // Moves the text out, so this is the last call on a Writer. OpenMetrics requires the EOF
        // line to end the text; nothing may be appended after it.
        return std::move(out_);
    }

private:
    static bool endsWith(const std::string &s, const std::string &end) {
        // The comparison is strict: a name that is nothing but the suffix does not match, so
        // cutting off _total never leaves an empty family name.
        return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    }

    bool open_;
    std::string name_;
    std::string out_;
};

std::string label(const char *name, const std::string &value) {
    return std::string(name) + "=\"" + metricLabelValue(value) + "\"";
}

// The labels that name a client across its restarts.
std::string clientLabels(uint32_t uid, const char *desc, size_t len, int level) {
    // The description comes as an array with its length, not as a string that must end in a zero.
    // The finished text also serves as the map key in writeClients(), so two clients share a
    // series exactly when this text is equal, as in uid="0",description="db",level="1".
    return label("uid", std::to_string(uid)) + ",description=\"" +
           escaped(desc, len, EscapeStyle::Label) + "\"," + label("level", std::to_string(level));
}

void writeClients(Writer &w, const Registry &registry, const MetricsFacts &facts) {
    w.family("wdd_registrations", "gauge", "Registered clients, by level.");
    // A sample is written for each level, also for one without clients, so that a series does not
    // vanish when its last client leaves.
    for (int l = WATCHDOG_MIN_LEVEL; l <= WATCHDOG_MAX_LEVEL; ++l)
        w.sample(label("level", std::to_string(l)), uint64_t{registry.levelCount(l)});
    w.family("wdd_clients_timed", "gauge", "Registered clients with a margin.");
    w.sample("", static_cast<uint64_t>(registry.timedCount()));
    w.family("wdd_clients_missed", "gauge",
             "Clients in a miss now: past their margin, no ping since.");
    w.sample("", static_cast<uint64_t>(registry.missedCount()));
    if (!facts.perClient) return;
    // Keyed by what names a client across its restarts (not its pid and
    // tid, which change every time): clients that share a user, description
    // and level are one series, showing the one silent longest.
    std::map<std::string, int64_t> oldest;
    registry.forEachClient([&](uint32_t, const Client &c) {
        const std::string key = clientLabels(c.uid, c.desc, sizeof c.desc, c.level);
        auto it = oldest.find(key);
        // The smaller time is the longer silence: of two clients with the same labels that pinged
        // at 5 s and at 9 s, the one at 5 s is kept. Writing both would give two samples with
        // identical labels, which the format does not allow.
        if (it == oldest.end() || c.lastPingUs < it->second) oldest[key] = c.lastPingUs;
    });
    w.family("wdd_client_last_ping_timestamp_seconds", "gauge",
             "When a client last pinged (or registered), seconds since the epoch, by user id, "
             "description and level; of clients that share them, the one silent longest.");
    // Pings are timed on the monotonic clock, so the age is worked out there and then taken off
    // the wall clock's time. With nowUs at 100 s, a ping at 97 s and a wall clock at 1000 s, the
    // sample is 997.000. If the wall clock is set, the shown time moves with it.
    for (const auto &[labels, pingUs] : oldest)
        w.timestamp(labels, static_cast<double>(facts.nowWallUs - (facts.nowUs - pingUs)) / 1e6);
}

void writeRecentMisses(Writer &w, const RecentMisses &misses) {
    w.family("wdd_last_miss_timestamp_seconds", "gauge",
             "When a client missed last (seconds since the epoch), by user id, description "
             "and level: those that missed in the last hour, at most --metrics-misses-max.");
    auto labelsOf = [](const RecentMisses::Key &k) {
        return clientLabels(k.uid, k.desc.data(), k.desc.size(), k.level);
    };
    // An entry with shownUs 0 is held but not shown. metricsNameClients() makes the same test, and
    // the two have to stay alike, or the file's mode would not fit what it holds.
    for (const auto &[key, entry] : misses.entries())
        if (entry.shownUs != 0) w.timestamp(labelsOf(key), entry.shownWallS);
    w.family("wdd_client_in_miss", "gauge",
             "Clients in a miss now, by user id, description and level (of those above).");
    // inMiss is counted anew by Observation::metrics() just before the text is made; it is not
    // kept up to date between two calls.
    for (const auto &[key, entry] : misses.entries())
        if (entry.shownUs != 0) w.sample(labelsOf(key), uint64_t{entry.inMiss});
    w.family("wdd_recent_misses_dropped_total", "counter",
             "Clients no longer named above: an hour past their last miss, or pushed out "
             "by others when --metrics-misses-max were named.");
    w.sample(label("reason", "expired"), misses.droppedExpired());
    w.sample(label("reason", "full"), misses.droppedFull());
}

// The counters declared as figures (core/counters.h), a family's rows
// gathered under its first.
void writeFigures(Writer &w, const std::vector<FigureValue> &shown) {
    const size_t count = shown.size();
    auto sameFamily = [&](size_t a, size_t b) {
        // Only a's name is tested for null, because b is the row i of the loop below, which has
        // passed that test already. Names are compared as text, since equal names may be different
        // pointers.
        return shown[a].row->metric != nullptr &&
               std::strcmp(shown[a].row->metric, shown[b].row->metric) == 0;
    };
    for (size_t i = 0; i < count; ++i) {
        if (shown[i].row->metric == nullptr) continue;
        bool seen = false;
        // The format wants the lines of a family together, while its rows may lie apart. For rows
        // A, B, A the first turn writes both A rows, the second writes B, and the third finds A
        // before it and skips. The nested scans are quadratic in the number of figures.
        for (size_t j = 0; j < i && !seen; ++j)
            seen = sameFamily(j, i);
        if (seen) continue;
        const char *help = nullptr;
        // The help may stand on a later row of the family, so the first one found is used; the
        // type is taken from the family's first row.
        for (size_t j = i; j < count && help == nullptr; ++j)
            if (sameFamily(j, i)) help = shown[j].row->help;
        w.family(shown[i].row->metric, shown[i].row->type, help ? help : "");
        for (size_t j = i; j < count; ++j)
            if (sameFamily(j, i)) w.sample(shown[j].row->labels, shown[j].value);
    }
}

void writeTraffic(Writer &w, const Counters &k) {
    w.family("wdd_requests_total", "counter", "Requests by type and outcome.");
    for (size_t t : {1, 3, 4, 6}) {
        const std::string type = label("type", typeSlotName(t));
        w.sample(type + "," + label("outcome", "accepted"), k.accepted[t]);
        // Refusals are not counted on their own here but derived: 10 received and 8 accepted give
        // 2 refused. Should accepted ever be ahead, 0 is shown instead of an unsigned difference
        // that wraps to a huge number.
        w.sample(type + "," + label("outcome", "refused"),
                 k.received[t] >= k.accepted[t] ? k.received[t] - k.accepted[t] : 0);
    }
    w.family("wdd_datagrams_rejected_total", "counter", "Datagrams refused, by reason.");
    for (size_t r = 0; r < kRejectCount; ++r)
        w.sample(label("reason", rejectName(static_cast<Reject>(r))), k.rejects[r]);
}

void writeWatching(Writer &w, const Counters &k) {
    w.family("wdd_misses_total", "counter",
             "Clients that missed their margin, by level (not those inside a stall of the host).");
    for (int l = 0; l < 3; ++l)
        w.sample(label("level", std::to_string(l)), k.missesByLevel[l]);
    w.family("wdd_stall_misses_total", "counter",
             "Misses judged inside a stall of the host or of the daemon itself, by level: the "
             "clients' pings may have been on their way.");
    for (int l = 0; l < 3; ++l)
        w.sample(label("level", std::to_string(l)), k.stallMissesByLevel[l]);
    w.family("wdd_actions_total", "counter", "Actions taken, by action and result.");
    for (size_t a = 0; a < kActionSlots; ++a) {
        const std::string action = label("action", actionKindName(static_cast<Action::Kind>(a)));
        // The second index is the result: 0 for a success, 1 for a failure.
        w.sample(action + "," + label("result", "ok"), k.actionsByKind[a][0]);
        w.sample(action + "," + label("result", "failed"), k.actionsByKind[a][1]);
    }
    w.family("wdd_events_total", "counter", "Events recorded in the history, by kind.");
    // Starts at 1 because slot 0 belongs to no kind of event.
    for (int e = 1; e <= kEventKinds; ++e)
        w.sample(label("kind", eventKindName(static_cast<EventKind>(e))), k.eventsByKind[e]);
}

void writeIngest(Writer &w, const MetricsFacts &f) {
    w.family("wdd_ingest_offered_pings_per_second", "gauge",
             "Datagrams read from the daemon socket per second, over the last 10 s.");
    w.sample("", f.ingest.offeredPerS);
    w.family("wdd_ingest_capacity_pings_per_second", "gauge",
             "Datagrams the daemon reads per second of its thread's busy time (0: not yet told).");
    w.sample("", f.ingest.capacityPerS);
    w.family("wdd_ingest_utilization_ratio", "gauge",
             "Share of the last 10 s the daemon's thread was busy (0-1).");
    w.sample("", f.ingest.utilization);
    w.family("wdd_socket_queue_length", "gauge", "Datagrams the daemon socket queues at most.");
    w.sample("", static_cast<uint64_t>(f.queueLength));
}

void writeDaemon(Writer &w, const Counters &k, const MetricsFacts &f) {
    w.family("wdd_up", "gauge",
             "1 while the daemon runs; 0 in the file it leaves at a clean stop.");
    w.sample("", uint64_t{f.up});
    w.family("wdd_node_down", "gauge", "1 while the node-down marker exists.");
    w.sample("", uint64_t{f.nodeDown});
    w.family("wdd_paused", "gauge", "1 while watching is paused.");
    w.sample("", uint64_t{f.paused});
    w.family("wdd_state_writable", "gauge",
             "0 while the state file cannot be written: registrations are then refused.");
    w.sample("", uint64_t{f.stateWritable});
    w.family("wdd_last_reset_timestamp_seconds", "gauge",
             "When the last reset was asked for (seconds since the epoch; 0: never).");
    w.sample("", static_cast<double>(k.lastResetWallUs) / 1e6);
    w.family("wdd_start_timestamp_seconds", "gauge",
             "When the daemon started (seconds since the epoch).");
    w.sample("", f.startTimeS);
    // The name before timestamps were all named _timestamp_seconds, kept
    // for the dashboards and rules that use it.
    w.family("wdd_start_time_seconds", "gauge",
             "Deprecated: the same as wdd_start_timestamp_seconds, which replaces it.");
    w.sample("", f.startTimeS);
    w.family("wdd_build_info", "gauge", "Always 1; the version of wdd that runs, as a label.");
    // The value says nothing by itself; the label carries the version, so that a query can join it
    // to other series.
    w.sample(label("version", kVersionText), uint64_t{1});
    // A negative timeout means that no hardware watchdog is in use, and both families are then
    // left out rather than shown as -1. With one in use, a last pet of -1 still means never.
    if (f.hardwareTimeoutS >= 0) {
        w.family("wdd_hardware_watchdog_timeout_seconds", "gauge",
                 "The timeout of the hardware watchdog in use.");
        w.sample("", f.hardwareTimeoutS);
        w.family("wdd_hardware_watchdog_last_pet_timestamp_seconds", "gauge",
                 "When the hardware watchdog was last pet (seconds since the epoch).");
        w.sample("", f.hardwareLastPetS);
    }
}

}  // namespace

// Works byte by byte: the three characters it escapes are ASCII and cannot occur inside a
// multibyte UTF-8 character, so other text passes unchanged. For example, a"b becomes a\"b.
std::string metricLabelValue(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Has to cover each family that carries a description: those of writeClients() depend on
// perClient, those of writeRecentMisses() on a shown entry. A new family naming clients needs its
// condition added here, as the metrics file's mode follows from the answer.
bool metricsNameClients(const MetricsFacts &facts) {
    if (facts.perClient) return true;
    if (facts.recentMisses == nullptr) return false;
    for (const auto &entry : facts.recentMisses->entries())
        if (entry.second.shownUs != 0) return true;
    return false;
}

// The order of the calls is the order of the families in the text. The counters' own figures and
// those of the modules are merged first, so a family may have rows from both.
std::string metricsText(const Registry &registry, const Counters &counters,
                        const MetricsFacts &facts, MetricsFormat format) {
    Writer w(format);
    writeClients(w, registry, facts);
    if (facts.recentMisses != nullptr) writeRecentMisses(w, *facts.recentMisses);
    writeFigures(w, figureValues(counters, facts.moduleFigures));
    writeTraffic(w, counters);
    writeWatching(w, counters);
    writeIngest(w, facts);
    writeDaemon(w, counters, facts);
    return w.finish();
}

}  // namespace riz::wdd
