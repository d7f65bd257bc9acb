/*
 * Turns an event into a table row for people or a JSON object for programs. The row puts fixed
 * columns in front of a summary, which is built unescaped and escaped once as a whole; the JSON
 * line escapes each string by itself and writes the fields separately instead of the summary. Both
 * leave out or dash what does not apply, going by sentinels in the event: pid 0 for no client, a
 * negative level for none.
 */
#include "riz/wdd/observe/event_text.h"

#include <time.h>

#include <cstdio>

#include "riz/wdd/core/log.h"

namespace riz::wdd {
namespace {

// Escaping stops at a NUL, so a string holding one is cut there even though its full size is
// passed.
std::string jsonText(const std::string &text) {
    std::string out(1, '"');
    out.append(escaped(text.c_str(), text.size(), EscapeStyle::Json)).append(1, '"');
    return out;
}

std::string localTime(int64_t wallUs) {
    const time_t secs = static_cast<time_t>(wallUs / 1'000'000);
    tm parts{};
    localtime_r(&secs, &parts);
    char buf[40];
    const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
    // Milliseconds are truncated, not rounded: 1'234'567 us is second 1 and .234. Date, time and
    // fraction make 23 characters, the width of the TIME column.
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(wallUs / 1000 % 1000));
    return buf;
}

std::string utcTime(int64_t wallUs) {
    const time_t secs = static_cast<time_t>(wallUs / 1'000'000);
    tm parts{};
    gmtime_r(&secs, &parts);
    char buf[40];
    const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
    // Keeps all six digits, so 1'234'567 us ends in .234567Z.
    std::snprintf(buf + n, sizeof buf - n, ".%06dZ", static_cast<int>(wallUs % 1'000'000));
    return buf;
}

bool hasClient(const Event &e) {
    return e.pid != 0;
}

std::string num(int64_t v) {
    return std::to_string(v);
}

}  // namespace

std::string eventSummary(const Event &e) {
    std::string out;
    // Empty parts are dropped here, so callers need not check and no stray separator appears.
    auto add = [&](const std::string &part) {
        if (part.empty()) return;
        if (!out.empty()) out += "; ";
        out += part;
    };
    switch (e.kind) {
    case EventKind::Late:
        add("silent " + num(e.silentMs) + " ms of " + num(e.marginMs));
        break;
    case EventKind::Miss:
        // A margin of 500 overrun by 20 during a stall reads "margin 500 ms, late 20 ms, inside a
        // stall".
        add("margin " + num(e.marginMs) + " ms, late " + num(e.lateMs) + " ms" +
            (e.inStall ? ", inside a stall" : ""));
        break;
    case EventKind::Recovery:
        add("silent " + num(e.silentMs) + " ms");
        break;
    case EventKind::Stall:
    case EventKind::Exit:
        if (e.count) add(num(e.count) + (e.kind == EventKind::Stall ? " missed" : " dropped"));
        break;
    default:
        break;
    }
    add(e.detail);
    if (e.snapshot.taken) add(snapshotText(e.snapshot));
    std::string results;
    for (const ActionResult &a : e.results) {
        if (!results.empty()) results += ", ";
        results.append(a.action).append(": ").append(a.outcome);
    }
    // Outcomes replace the list of actions once there are any. Without them the list is shown,
    // unless it is just "report", which adds nothing to the row.
    if (!results.empty())
        add(results);
    else if (!e.actions.empty() && e.actions != "report")
        add(e.actions);
    return out;
}

std::string eventTableHeader() {
    char line[160];
    // The widths must stay equal to those in eventTableLine, or the headings no longer stand over
    // their columns.
    std::snprintf(line, sizeof line, "%-6s %-23s %-9s %-8s %-11s %-18s %-5s %s\n", "SEQ", "TIME",
                  "KIND", "PID", "TID", "DESCRIPTION", "LEVEL", "WHAT");
    return line;
}

std::string eventTableLine(const Event &e) {
    const std::string pid = hasClient(e) ? num(e.pid) : "-";
    const std::string tid = hasClient(e) ? num(static_cast<int32_t>(e.tid)) : "-";
    const std::string desc = hasClient(e) ? printable(e.desc.c_str(), e.desc.size()) : "-";
    const std::string level = e.level >= 0 ? num(e.level) : "-";
    char head[160];
    // Widths are minimums: a description over 18 characters pushes the level to the right, and
    // snprintf cuts the head at 159 characters. The summary is appended outside this buffer, so it
    // is not cut.
    std::snprintf(head, sizeof head, "%-6llu %-23s %-9s %-8s %-11s %-18s %-5s ",
                  static_cast<unsigned long long>(e.seq), localTime(e.wallUs).c_str(),
                  eventKindName(e.kind), pid.c_str(), tid.c_str(), desc.c_str(), level.c_str());
    const std::string what = eventSummary(e);
    // Escaping keeps the row on one line: a newline in the detail shows as \x0a.
    return head + printable(what.c_str(), what.size()) + "\n";
}

std::string eventJsonLine(const Event &e, const std::string &stacks) {
    // The sequence number is always present and comes first, so each later field can start with
    // its own comma.
    std::string out = "{\"seq\":" + num(static_cast<int64_t>(e.seq));
    out += ",\"time\":" + jsonText(utcTime(e.wallUs));
    out += ",\"wall_us\":" + num(e.wallUs) + ",\"mono_us\":" + num(e.monoUs);
    out += ",\"kind\":" + jsonText(eventKindName(e.kind));
    if (hasClient(e)) {
        out += ",\"pid\":" + num(e.pid) + ",\"tid\":" + num(static_cast<int32_t>(e.tid)) +
               ",\"uid\":" + num(e.uid) + ",\"description\":" + jsonText(e.desc);
    }
    // Level 0 is a real level and is written; for the margin, silence and count below, zero means
    // leaving the field out.
    if (e.level >= 0) out += ",\"level\":" + num(e.level);
    if (e.marginMs) out += ",\"margin_ms\":" + num(e.marginMs);
    // Chosen by kind and not by value, so a miss that was 0 ms late still has the field.
    if (e.kind == EventKind::Miss) out += ",\"late_ms\":" + num(e.lateMs);
    if (e.silentMs) out += ",\"silent_ms\":" + num(e.silentMs);
    if (e.count) out += ",\"count\":" + num(e.count);
    if (e.kind == EventKind::Miss)
        out += std::string(",\"in_stall\":") + (e.inStall ? "true" : "false");
    if (!e.actions.empty()) out += ",\"actions\":" + jsonText(e.actions);
    if (!e.detail.empty()) out += ",\"detail\":" + jsonText(e.detail);
    const Snapshot &s = e.snapshot;
    if (s.taken) {
        // The state is a single character; a NUL there comes out as an empty string.
        out += ",\"snapshot\":{\"state\":" + jsonText(std::string(1, s.state)) +
               ",\"threads\":" + num(s.threads) + ",\"running\":" + num(s.running) +
               ",\"sleeping\":" + num(s.sleeping) + ",\"disk\":" + num(s.disk) +
               ",\"stopped\":" + num(s.stopped) + ",\"zombie\":" + num(s.zombie) +
               ",\"wchan\":" + jsonText(s.wchan) + ",\"cpu_ms\":" + num(s.cpuMs) +
               ",\"cpu_window_ms\":" + num(s.cpuWindowMs) + "}";
    }
    if (!e.results.empty()) {
        out += ",\"results\":[";
        for (size_t i = 0; i < e.results.size(); ++i) {
            const ActionResult &a = e.results[i];
            out += std::string(i ? "," : "") + "{\"action\":" + jsonText(a.action) +
                   ",\"outcome\":" + jsonText(a.outcome) + ",\"ok\":" + (a.ok ? "true" : "false") +
                   ",\"ms\":" + num(a.ms) + "}";
        }
        out += "]";
    }
    // Newlines between stack frames are escaped, so the object stays on one line as JSON Lines
    // requires.
    if (!stacks.empty()) out += ",\"stacks\":" + jsonText(stacks);
    return out + "}\n";
}

}  // namespace riz::wdd
