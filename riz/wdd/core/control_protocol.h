// What wdd and wddctl agree on: where the daemon keeps its state and its
// control socket, the commands it answers there, and the version both
// report. Header-only, so that wddctl links none of the daemon.
#ifndef RIZ_WDD_CONTROL_PROTOCOL_H
#define RIZ_WDD_CONTROL_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace riz::wdd {

inline constexpr char kDefaultStateDir[] = "/run/wdd";

// The control socket's name inside the state directory: a stream socket,
// one command line in, "OK" or "ERR <message>" and the text out.
inline constexpr char kControlName[] = "control";

// Where the control socket listens when the state directory cannot take it
// (a read-only file system): the abstract name "wdd-control:DIR" in the
// daemon's network namespace. Anybody may bind an abstract name, so wddctl
// believes a peer there only when it owns the state directory, as the
// daemon must.
inline std::string abstractControlName(const std::string &stateDir) {
    return "wdd-control:" + stateDir;
}

// A maintenance pause: "pause SECONDS REASON" and "resume". While paused,
// misses are reported and counted but no action runs.
inline constexpr long kDefaultPauseS = 3600;
inline constexpr long kMaxPauseS = 24 * 3600;
// The longest reason kept (longer ones are cut).
inline constexpr size_t kMaxPauseReason = 160;

// Seconds of a duration such as "90s", "10m", "2h" or "300" (seconds);
// -1 when it is none of these or not above zero.
inline long parsePauseDuration(const std::string &text) {
    if (text.empty() || text.size() > 12) return -1;
    long unit = 1;
    std::string digits = text;
    switch (text.back()) {
    case 's':
        unit = 1;
        digits.pop_back();
        break;
    case 'm':
        unit = 60;
        digits.pop_back();
        break;
    case 'h':
        unit = 3600;
        digits.pop_back();
        break;
    default:
        break;
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    const long n = std::stol(digits);
    return n > 0 && n <= kMaxPauseS / unit + 1 ? n * unit : -1;
}

// The commands of the control socket, one row each, in the order wddctl's
// usage lists them. The daemon answers each row with one handler; wddctl
// builds each row's request, and its usage and option checks come from
// the rows; wddctl(8) is checked against them.
enum class Command : uint8_t {
    Status,
    Client,
    TestAction,
    NodeDown,
    Pause,
    Resume,
    ResetReason,
    StateLoss,
    Events,
    Metrics,
};
inline constexpr size_t kCommandCount = 10;

// Who may run a command. A peer that is neither root nor the daemon's
// user gets nothing from any of them.
enum class Access : uint8_t { RootOrDaemonUser, RootOnly };

// Whether the answer keeps the connection open after its first part:
// test-action until its last result, events with "follow" for ever.
enum class Follows : uint8_t { No, Yes, WhenAsked };

struct CommandRow {
    Command id;
    const char *name;       // the request's first word on the socket
    const char *arguments;  // what may follow it on the socket
    Access access;
    Follows follows;
    const char *synopsis;  // wddctl's command line, its first word the command's
    const char *help;      // wddctl's usage, lines of at most 51 columns
};

inline constexpr CommandRow kCommandRows[kCommandCount] = {
    {Command::Status, "status", "[json]", Access::RootOrDaemonUser, Follows::No, "status [--json]",
     "the registrations (pid, tid, description, margin,\n"
     "level, time since the last ping, state) and the\n"
     "daemon's counters; --json prints the same as JSON"},
    {Command::Client, "client", "PID[/TID] [json]", Access::RootOrDaemonUser, Follows::No,
     "status PID[/TID] [--json]",
     "one process's (or thread's) registrations, their\n"
     "state and their recent events; exit status 3 when\n"
     "any of them is in a miss"},
    {Command::TestAction, "test-action", "LEVEL", Access::RootOnly, Follows::Yes,
     "test-action LEVEL",
     "run the actions of level 0, 1 or 2 for a stand-in\n"
     "event (WDD_EVENT=test) and print what each did;\n"
     "only exec: programs run (root only)"},
    {Command::NodeDown, "nodedown", "on|off|status", Access::RootOrDaemonUser, Follows::No,
     "nodedown on|off|status",
     "on creates the node-down marker: registrations\n"
     "fail; off removes it; status says whether it is\n"
     "there, and the exit status tells too"},
    {Command::Pause, "pause", "SECONDS [REASON]", Access::RootOrDaemonUser, Follows::No,
     "pause [--for=DURATION] [REASON]",
     "a maintenance pause: misses are still reported and\n"
     "counted, but no action runs; ends by itself after\n"
     "DURATION (90s, 10m, 2h; default 1h, at most 24h)"},
    {Command::Resume, "resume", "", Access::RootOrDaemonUser, Follows::No, "resume",
     "end the pause now"},
    {Command::ResetReason, "reset-reason", "clear", Access::RootOrDaemonUser, Follows::No,
     "reset-reason clear",
     "forget the resets recorded by the 'reset' action\n"
     "(status shows them until then)"},
    {Command::StateLoss, "state-loss", "ack", Access::RootOrDaemonUser, Follows::No,
     "state-loss ack",
     "acknowledge that registrations were lost at start\n"
     "(a damaged state file, set aside): status stops\n"
     "warning about it"},
    {Command::Events, "events", "[last=N] [since=EPOCH_US] [json] [follow]",
     Access::RootOrDaemonUser, Follows::WhenAsked,
     "events [--last=N] [--since=TIME] [--json] [--follow]",
     "the event history: misses, late warnings, stalls,\n"
     "recoveries, exits, ... with what each action did;\n"
     "--last=N only the last N events; --since=TIME only\n"
     "events from TIME on: @EPOCH-SECONDS,\n"
     "YYYY-MM-DD[THH:MM[:SS]] (local time), or -30s, -5m,\n"
     "-2h, -1d (that long ago); --json as JSON Lines, one\n"
     "object per event; --follow then each new event as\n"
     "it comes, until interrupted"},
    {Command::Metrics, "metrics", "[openmetrics]", Access::RootOrDaemonUser, Follows::No,
     "metrics [--openmetrics]",
     "the metrics in Prometheus's text format, or with\n"
     "--openmetrics in OpenMetrics"},
};

constexpr bool commandRowsInOrder() {
    for (size_t i = 0; i < kCommandCount; ++i)
        if (static_cast<size_t>(kCommandRows[i].id) != i) return false;
    return true;
}
static_assert(commandRowsInOrder(), "a row's place in kCommandRows is its Command");

inline const CommandRow &commandRow(Command id) {
    return kCommandRows[static_cast<size_t>(id)];
}

// The row of a request's first word on the socket; nullptr for none.
inline const CommandRow *commandNamed(const std::string &name) {
    for (const CommandRow &row : kCommandRows)
        if (name == row.name) return &row;
    return nullptr;
}

// The words a row's arguments may be when they are a fixed choice ("",
// "[json]", "on|off|status"); false when they are free (a number, a
// reason, named values), left to the row's own parse.
inline bool fixedArguments(const CommandRow &row, std::vector<std::string> *choices) {
    std::string text = row.arguments;
    choices->clear();
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        choices->push_back("");
        text = text.substr(1, text.size() - 2);
    }
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-|") != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        choices->push_back(text.substr(start, bar - start));
        if (bar == std::string::npos) return true;
        start = bar + 1;
    }
}

}  // namespace riz::wdd

#endif  // RIZ_WDD_CONTROL_PROTOCOL_H
