/*
 * Builds the daemon's state as text in three forms: a table for people, the same state as one JSON
 * object, and a report on chosen clients with their events. Each public function starts an empty
 * string and has helpers append section after section in a fixed order, so the order of the calls
 * is the layout of the output. The JSON is put together by hand, and each helper has its own rule
 * about which side its comma is on. Nothing here changes the registry, the counters or the facts,
 * and nothing is kept between calls. nowUs must come from the same clock as the clients' ping and
 * registration times, since ages are plain differences.
 */
#include "riz/wdd/observe/status.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "riz/wdd/core/log.h"
#include "riz/wdd/core/version.h"
#include "riz/wdd/observe/event_text.h"

namespace riz::wdd {
namespace {

// A margin of 0 is tested first, so such a client is called untimed whatever its state field says.
// The JSON uses the same order but writes "missed" in lower case.
const char *stateName(const Client &c) {
    if (c.marginMs == 0) return "untimed";
    return c.state == ClientState::Missed ? "MISSED" : "ok";
}

// Returns pointers into the registry, good only as long as the registry is not changed. Sorting by
// pid and then tid keeps a process's threads together and the output in the same order from call
// to call.
std::vector<const Client *> sortedClients(const Registry &registry) {
    std::vector<const Client *> list;
    list.reserve(registry.size());
    registry.forEachClient([&](uint32_t, const Client &c) { list.push_back(&c); });
    std::sort(list.begin(), list.end(), [](const Client *a, const Client *b) {
        if (keyPid(a->key) != keyPid(b->key)) return keyPid(a->key) < keyPid(b->key);
        // Compared as signed, the way the tid is printed, so a negative one comes before the
        // positive ones.
        return static_cast<int32_t>(keyTid(a->key)) < static_cast<int32_t>(keyTid(b->key));
    });
    return list;
}

// (uid, registrations), the users with most registrations first.
std::vector<std::pair<uint32_t, uint32_t>> registrationsPerUser(const Registry &registry) {
    std::vector<std::pair<uint32_t, uint32_t>> users;
    registry.forEachUser([&](uint32_t uid, uint32_t n) { users.emplace_back(uid, n); });
    // Equal counts are ordered by uid: with 5 registrations each, uid 0 comes before uid 1000.
    // Without the second test their order could differ between calls.
    std::sort(users.begin(), users.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return users;
}

// The attribute has the compiler check the arguments against the format: the format is parameter 2
// and its values start at 3.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends at most 511 bytes per call and cuts the rest without a sign. Text of unknown length,
// such as the JSON strings, is therefore added with += instead.
void appendf(std::string &out, const char *format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so a result of 600 must be
    // brought down to the 511 bytes really in buf. A negative result is an encoding error and
    // appends nothing.
    if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Returns the text escaped and with its quotes. Callers pass the array's size for a client's
// description and the string's own length otherwise.
std::string jsonString(const char *text, size_t maxLen) {
    std::string out(1, '"');
    out += escaped(text, maxLen, EscapeStyle::Json);
    out += '"';
    return out;
}

// The fields of a client's JSON object after its description.
void appendClientJsonFields(std::string &out, const Client &c, int64_t nowUs) {
    // Starts with a comma because the description comes before it, and leaves the object open so
    // that clientReport can add a field of its own. The age is cut to whole milliseconds:
    // 1,234,567 us gives 1234.
    appendf(out,
            ",\"margin_ms\":%d,\"level\":%d,\"uid\":%u,\"since_last_ping_ms\":%lld,"
            "\"state\":\"%s\"",
            c.marginMs, c.level, c.uid, static_cast<long long>((nowUs - c.lastPingUs) / 1000),
            c.marginMs == 0 ? "untimed" : (c.state == ClientState::Missed ? "missed" : "ok"));
}

// Empty when nothing was kept, so that the state directory alone is never given as the path of a
// kept file.
std::string keptPath(const DaemonFacts &facts, const StateLoss &loss) {
    return loss.keptAs.empty() ? std::string() : facts.stateDir + "/" + loss.keptAs;
}

// Adds nothing when there are no losses. Otherwise it writes one line for each and then a blank
// line, to part the warning from the next section.
void appendStateLossWarning(std::string &out, const DaemonFacts &facts) {
    if (facts.stateLosses.empty()) return;
    out +=
        "WARNING: registrations lost at start; their clients are not watched and cannot tell "
        "('wddctl state-loss ack' once handled):\n";
    for (const StateLoss &l : facts.stateLosses) {
        out += "  " + utcText(l.when) + ": " + l.what;
        if (!l.keptAs.empty()) out += "; kept as " + keptPath(facts, l);
        out += "\n";
    }
    out += '\n';
}

// Put together with += rather than appendf, so a long problem text is not cut short.
void appendStateProblemWarning(std::string &out, const DaemonFacts &facts) {
    if (facts.stateProblem.empty()) return;
    out += "WARNING: since " + utcText(facts.stateProblemSince) +
           " the state file cannot be written: " + facts.stateProblem +
           ".\n  The registrations are watched from memory only; registrations and "
           "unregistrations are refused until it can be written again.\n\n";
}

// Each way out ends with a comma, so the caller must add another member after it. The time and the
// problem are present only while the state file cannot be written; readers should test
// state_writable first.
std::string stateProblemJson(const DaemonFacts &facts) {
    std::string out = "\"state_writable\":";
    out += facts.stateProblem.empty() ? "true" : "false";
    if (facts.stateProblem.empty()) return out + ",";
    appendf(out, ",\"state_unwritable_since_unix\":%lld,\"state_problem\":",
            static_cast<long long>(facts.stateProblemSince));
    return out + jsonString(facts.stateProblem.c_str(), facts.stateProblem.size()) + ",";
}

// With no losses this is an empty list, not a missing member. It too ends with a comma and needs a
// member after it.
std::string stateLossJson(const DaemonFacts &facts) {
    std::string out = "\"state_loss\":[";
    for (size_t i = 0; i < facts.stateLosses.size(); ++i) {
        const StateLoss &l = facts.stateLosses[i];
        const std::string kept = keptPath(facts, l);
        out += i ? ",{" : "{";
        out += "\"when\":\"" + utcText(l.when) + "\",\"kept_as\":";
        out += jsonString(kept.c_str(), kept.size());
        out += ",\"records_failed\":" + std::to_string(l.recordsFailed) +
               ",\"whole_file\":" + (l.wholeFile ? "true" : "false") + ",\"what\":";
        out += jsonString(l.what.c_str(), l.what.size()) + "}";
    }
    return out + "],";
}

double secondsSince(int64_t thenUs, int64_t nowUs) {
    return static_cast<double>(nowUs - thenUs) / 1e6;
}

// The lines about the hardware watchdog and the resets, before the table.
void appendSupervision(std::string &out, const DaemonFacts &facts, int64_t nowUs) {
    // A null pointer in the facts means there is nothing to tell, and its line is left out.
    if (facts.watchdog != nullptr)
        out += "watchdog device: " + describeWatchdog(*facts.watchdog) +
               (facts.watchdogFed ? ", fed\n" : ", NO LONGER FED: a reset is under way\n");
    if (facts.resets != nullptr && facts.resets->count > 0)
        appendf(out, "resets recorded: %llu, the last: %s\n",
                static_cast<unsigned long long>(facts.resets->count), facts.resets->last.c_str());
    if (facts.pause != nullptr)
        out +=
            "PAUSED " + facts.pause->describe(nowUs) + "\n  misses are reported, no action runs\n";
    // Repeats the conditions of the three parts above, so the blank line appears only if at least
    // one of them printed something. A new part needs its condition here as well.
    if (facts.watchdog != nullptr || (facts.resets != nullptr && facts.resets->count > 0) ||
        facts.pause != nullptr)
        out += "\n";
}

// Unlike the table, this writes all three members every time, with null or "active":false for what
// is absent, so readers can rely on the keys. It starts with a comma and must follow another
// member.
void appendSupervisionJson(std::string &out, const DaemonFacts &facts, int64_t nowUs) {
    out += ",\"watchdog\":";
    if (facts.watchdog == nullptr) {
        out += "null";
    } else {
        const WatchdogFacts &w = *facts.watchdog;
        out += "{\"device\":" + jsonString(w.path.c_str(), w.path.size());
        out += ",\"identity\":" + jsonString(w.identity.c_str(), w.identity.size());
        // The string made by to_string lives until the end of this whole call, so its c_str() is
        // still valid while appendf formats it.
        appendf(out,
                ",\"character_device\":%s,\"firmware\":%u,\"timeout_s\":%d,"
                "\"boot_status\":%s,\"last_boot_was_reset\":%s,\"fed\":%s}",
                w.characterDevice ? "true" : "false", w.firmware, w.timeoutS,
                w.bootStatusKnown ? std::to_string(w.bootStatus).c_str() : "null",
                w.lastBootWasReset() ? "true" : "false", facts.watchdogFed ? "true" : "false");
    }
    // Missing facts count as zero resets. That is also what protects the last reset below: it is
    // read only when the count is not 0, and then the pointer cannot be null.
    const uint64_t count = facts.resets != nullptr ? facts.resets->count : 0;
    appendf(out, ",\"resets\":{\"count\":%llu,\"last\":", static_cast<unsigned long long>(count));
    if (count == 0)
        out += "null}";
    else
        out += jsonString(facts.resets->last.c_str(), facts.resets->last.size()) + "}";
    if (facts.pause == nullptr) {
        out += ",\"pause\":{\"active\":false}";
        return;
    }
    const Pause &p = *facts.pause;
    // The end is given by the wall clock, while the time left is taken from nowUs and untilUs, so
    // setting the wall clock does not alter left_ms.
    appendf(out, ",\"pause\":{\"active\":true,\"until_unix\":%lld,\"left_ms\":%lld,\"by_uid\":%u,",
            static_cast<long long>(p.untilWall), static_cast<long long>((p.untilUs - nowUs) / 1000),
            static_cast<unsigned>(p.by));
    out += "\"reason\":" + jsonString(p.reason.c_str(), p.reason.size()) + "}";
}

// A figure's words in the status table: '#' its value, "{...}" the
// plural ending, kept when the value is not 1.
std::string saidText(const char *said, uint64_t value) {
    // For example, "# write{s} failed" becomes "1 write failed" for 1, "3 writes failed" for 3 and
    // "0 writes failed" for 0.
    std::string out;
    for (const char *c = said; *c != '\0'; ++c) {
        if (*c == '#') {
            out += std::to_string(value);
        } else if (*c == '{') {
            const char *end = std::strchr(c, '}');
            // A brace that is never closed ends the text here, with what was built so far.
            if (end == nullptr) break;
            if (value != 1) out.append(c + 1, end);
            // Moves to the closing brace; the loop's own step then passes it, so neither brace is
            // printed.
            c = end;
        } else {
            out += *c;
        }
    }
    return out;
}

// One line of the table's counters, from the rows of the figures it shows.
void appendFigureLine(std::string &out, const std::vector<FigureValue> &shown, const char *line) {
    // Joins the figures that belong to this line with commas, in the order they have in shown. A
    // figure without words for the table is passed over, and a line that no figure matches is
    // still printed, with its name alone.
    std::string words;
    for (const FigureValue &f : shown)
        if (f.row->said != nullptr && std::strcmp(f.row->line, line) == 0)
            words += (words.empty() ? "" : ", ") + saidText(f.row->said, f.value);
    appendf(out, "  %-16s %s\n", line, words.c_str());
}

void appendIngest(std::string &out, const Counters &k, const DaemonFacts &facts) {
    const IngestFigures &g = facts.ingest;
    // The three cases leave the line unfinished; the queue figures after them complete it and end
    // it. Capacity is printed only when it is above 0, so an unknown one is not shown as a
    // capacity of 0/s.
    if (!g.measured)
        appendf(out, "  %-16s not measured yet (10 s)", "ingest");
    else if (g.capacityPerS > 0)
        appendf(out, "  %-16s %.0f pings/s offered, capacity %.0f/s, %.1f %% busy", "ingest",
                g.offeredPerS, g.capacityPerS, g.utilization * 100);
    else
        appendf(out, "  %-16s %.0f pings/s offered, capacity not told yet, %.1f %% busy", "ingest",
                g.offeredPerS, g.utilization * 100);
    appendf(out, "; queue of %zu, deepest %llu, found full %llu time%s\n", facts.queueLength,
            static_cast<unsigned long long>(k.deepestQueue),
            static_cast<unsigned long long>(k.queueFullStalls), k.queueFullStalls == 1 ? "" : "s");
}

}  // namespace

// Warnings and the supervision lines come before the clients, so that they are not lost below a
// long table.
std::string statusTable(const Registry &registry, const Counters &k, const DaemonFacts &facts,
                        int64_t nowUs) {
    std::string out;
    appendf(out, "wdd %s, pid %d, up %.1f s, %zu registration%s (at most %u), node %s\n\n",
            kVersionText, static_cast<int>(facts.pid), static_cast<double>(facts.uptimeMs) / 1e3,
            registry.size(), registry.size() == 1 ? "" : "s", facts.maxClients,
            facts.nodeDown ? "DOWN" : "up");
    appendStateProblemWarning(out, facts);
    appendStateLossWarning(out, facts);
    appendSupervision(out, facts, nowUs);
    appendf(out, "%-8s %-11s %-18s %8s %5s %10s  %s\n", "PID", "TID", "DESCRIPTION", "MARGIN",
            "LEVEL", "LAST PING", "STATE");
    for (const Client *c : sortedClients(registry)) {
        char margin[16];
        // Number and unit are joined first, so that the column width below pads them as one word:
        // 500 becomes "500ms", set to the right in 8 places.
        std::snprintf(margin, sizeof margin, "%dms", c->marginMs);
        char since[24];
        std::snprintf(since, sizeof since, "%.1fs ago", secondsSince(c->lastPingUs, nowUs));
        appendf(out, "%-8d %-11d %-18s %8s %5d %10s  %s\n", keyPid(c->key),
                static_cast<int32_t>(keyTid(c->key)), printable(c->desc, sizeof c->desc).c_str(),
                margin, c->level, since, stateName(*c));
    }
    appendf(out, "\nregistrations per user (at most %u each, root excepted)\n",
            facts.maxClientsPerUser);
    appendf(out, "  %-10s %13s\n", "UID", "REGISTRATIONS");
    for (const auto &[uid, n] : registrationsPerUser(registry))
        appendf(out, "  %-10u %13u\n", uid, n);
    // The heading appears only when there is something to list under it.
    if (facts.historyDropped != nullptr && !facts.historyDropped->empty()) {
        out += "\nevents let go of the full history, by whom (each user's oldest first)\n";
        // The host's share is no user, so it is printed as "host" and not as a number.
        for (const auto &[share, n] : *facts.historyDropped)
            appendf(out, "  %-10s %13llu\n",
                    share == kHostShare ? "host" : std::to_string(share).c_str(),
                    static_cast<unsigned long long>(n));
    }
    out += "\ncounters\n";
    // Worked out once; each later appendFigureLine picks its own figures from this list by the
    // name of the line.
    const std::vector<FigureValue> shown = figureValues(k, facts.moduleFigures);
    appendFigureLine(out, shown, "datagrams");
    // The table shows just these type slots; statusJson lists every one.
    for (size_t t : {1, 3, 4, 6})
        appendf(out, "  %-16s received %llu, accepted %llu\n", typeSlotName(t),
                static_cast<unsigned long long>(k.received[t]),
                static_cast<unsigned long long>(k.accepted[t]));
    appendf(out, "  %-16s %llu", "rejected", static_cast<unsigned long long>(k.rejected()));
    // The separator also records whether a reason was printed. It opens the bracket before the
    // first one and becomes a comma after it, giving " (a 2, b 5)".
    const char *sep = " (";
    for (size_t r = 0; r < kRejectCount; ++r) {
        if (k.rejects[r] == 0) continue;
        appendf(out, "%s%s %llu", sep, rejectName(static_cast<Reject>(r)),
                static_cast<unsigned long long>(k.rejects[r]));
        sep = ", ";
    }
    // Still the opening form means all reasons were zero, so there is no bracket to close.
    out += (sep[0] == ',') ? ")\n" : "\n";
    appendf(out,
            "  %-16s sent %llu, failed %llu, skipped %llu (%zu deaf receiver%s now; "
            "%llu network namespace%s not looked at)\n",
            "acks", static_cast<unsigned long long>(k.acksSent),
            static_cast<unsigned long long>(k.ackFailures),
            static_cast<unsigned long long>(k.acksSkipped), facts.deafReceivers,
            facts.deafReceivers == 1 ? "" : "s",
            static_cast<unsigned long long>(k.namespacesUnseen),
            k.namespacesUnseen == 1 ? "" : "s");
    for (const char *line : {"undone", "misses"})
        appendFigureLine(out, shown, line);
    appendf(out,
            "  %-16s %llu (%llu held to --stall-hold), %llu misses inside stalls of the host (not "
            "counted above), %llu not believed\n",
            "stalls", static_cast<unsigned long long>(k.stalls),
            static_cast<unsigned long long>(k.stallsEndedAtHold),
            static_cast<unsigned long long>(k.stallMisses()),
            static_cast<unsigned long long>(k.stallsNotBelieved));
    for (const char *line : {"control", "recoveries", "dropped", "actions", "refused"})
        appendFigureLine(out, shown, line);
    appendIngest(out, k, facts);
    for (const char *line : {"programs", "state file", "late warnings", "resets"})
        appendFigureLine(out, shown, line);
    return out;
}

// Gives the whole state as one object on one line. Where the table leaves out zero reject reasons
// and empty sections, this keeps them, so the set of top-level keys hardly depends on the state.
std::string statusJson(const Registry &registry, const Counters &k, const DaemonFacts &facts,
                       int64_t nowUs) {
    std::string out = "{";
    appendf(out,
            "\"daemon\":{\"version\":\"%s\",\"pid\":%d,\"uptime_ms\":%lld,\"registrations\":%zu,"
            "\"max_clients\":%u,\"max_clients_per_user\":%u,\"nodedown\":%s,"
            "\"deaf_receivers\":%zu",
            kVersionText, static_cast<int>(facts.pid), static_cast<long long>(facts.uptimeMs),
            registry.size(), facts.maxClients, facts.maxClientsPerUser,
            facts.nodeDown ? "true" : "false", facts.deafReceivers);
    appendSupervisionJson(out, facts, nowUs);
    appendf(out,
            ",\"ingest\":{\"measured\":%s,\"offered_per_s\":%.1f,\"capacity_per_s\":%.1f,"
            "\"utilization\":%.4f,\"queue_length\":%zu}",
            facts.ingest.measured ? "true" : "false", facts.ingest.offeredPerS,
            facts.ingest.capacityPerS, facts.ingest.utilization, facts.queueLength);
    // Closes "daemon". The two helpers that follow bring their own trailing commas, and "users"
    // after them makes the last of those valid.
    out += "},";
    out += stateProblemJson(facts);
    out += stateLossJson(facts);
    out += "\"users\":[";
    // Empty before the first element and a comma from then on, so an empty list stays valid. It
    // must be reset before the next list, as is done for history_dropped.
    const char *sep = "";
    for (const auto &[uid, n] : registrationsPerUser(registry)) {
        appendf(out, "%s{\"uid\":%u,\"registrations\":%u}", sep, uid, n);
        sep = ",";
    }
    out += "],\"history_dropped\":[";
    sep = "";
    if (facts.historyDropped != nullptr)
        for (const auto &[share, n] : *facts.historyDropped) {
            // The host has no uid, so its entry carries "host":true in place of one; readers must
            // expect either form.
            if (share == kHostShare)
                appendf(out, "%s{\"host\":true,\"events\":%llu}", sep,
                        static_cast<unsigned long long>(n));
            else
                appendf(out, "%s{\"uid\":%u,\"events\":%llu}", sep, share,
                        static_cast<unsigned long long>(n));
            sep = ",";
        }
    out += "],";
    out += "\"clients\":[";
    bool first = true;
    for (const Client *c : sortedClients(registry)) {
        if (!first) out += ',';
        first = false;
        appendf(out, "{\"pid\":%d,\"tid\":%d,\"description\":", keyPid(c->key),
                static_cast<int32_t>(keyTid(c->key)));
        out += jsonString(c->desc, sizeof c->desc);
        appendClientJsonFields(out, *c, nowUs);
        out += '}';
    }
    out += "],\"counters\":{";
    for (const char *which : {"received", "accepted"}) {
        // The first letter of the name picks the array, so a name added to this list needs a
        // choice of its own here.
        const uint64_t *v = which[0] == 'r' ? k.received : k.accepted;
        appendf(out, "\"%s\":{", which);
        for (size_t t = 0; t < kTypeSlots; ++t)
            appendf(out, "%s\"%s\":%llu", t ? "," : "", typeSlotName(t),
                    static_cast<unsigned long long>(v[t]));
        // The comma is right after both groups, since "rejected" comes next.
        out += "},";
    }
    appendf(out, "\"rejected\":%llu,\"rejects\":{", static_cast<unsigned long long>(k.rejected()));
    for (size_t r = 0; r < kRejectCount; ++r)
        appendf(out, "%s\"%s\":%llu", r ? "," : "", rejectName(static_cast<Reject>(r)),
                static_cast<unsigned long long>(k.rejects[r]));
    out += '}';
    // These figures stand directly in "counters", each under its row's own key. Rows without a
    // JSON name are left out.
    for (const FigureValue &f : figureValues(k, facts.moduleFigures))
        if (f.row->json != nullptr)
            appendf(out, ",\"%s\":%llu", f.row->json, static_cast<unsigned long long>(f.value));
    appendf(out, ",\"stall_misses\":%llu", static_cast<unsigned long long>(k.stallMisses()));
    out += "}}\n";
    return out;
}

// Clients and events appear in the order given, without sorting. Each slot must hold a client in
// the registry, and the events must stay in place during the call.
std::string clientReport(const Registry &registry, const std::vector<uint32_t> &slots,
                         const std::vector<const Event *> &events, int64_t nowUs, bool json) {
    std::string out;
    if (json) {
        out += "{\"clients\":[";
        for (size_t i = 0; i < slots.size(); ++i) {
            const Client &c = registry.client(slots[i]);
            appendf(out, "%s{\"pid\":%d,\"tid\":%d,\"description\":", i ? "," : "", keyPid(c.key),
                    static_cast<int32_t>(keyTid(c.key)));
            out += jsonString(c.desc, sizeof c.desc);
            appendClientJsonFields(out, c, nowUs);
            // Adds the one field that statusJson does not have, then closes the object that
            // appendClientJsonFields left open.
            appendf(out, ",\"registered_ms_ago\":%lld}",
                    static_cast<long long>((nowUs - c.registeredUs) / 1000));
        }
        out += "],\"events\":[";
        for (size_t i = 0; i < events.size(); ++i) {
            std::string line = eventJsonLine(*events[i]);
            // The line's own newline is taken off, so that the events can be joined with commas
            // and the report stays on one line.
            if (!line.empty() && line.back() == '\n') line.pop_back();
            out += (i ? "," : "") + line;
        }
        return out + "]}\n";
    }
    for (uint32_t slot : slots) {
        const Client &c = registry.client(slot);
        appendf(out, "pid %d tid %d \"%s\": %s\n", keyPid(c.key),
                static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str(),
                stateName(c));
        appendf(out,
                "  level %d, margin %d ms, uid %u, registered %.1f s ago, last ping %.1f s ago\n",
                c.level, c.marginMs, c.uid, secondsSince(c.registeredUs, nowUs),
                secondsSince(c.lastPingUs, nowUs));
    }
    // Says so in words rather than printing a table header with nothing below it.
    if (events.empty()) return out + "\nno recent events\n";
    out += "\nrecent events\n" + eventTableHeader();
    for (const Event *e : events)
        out += eventTableLine(*e);
    return out;
}

}  // namespace riz::wdd
