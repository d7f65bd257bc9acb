#include "riz/wdd/options.h"

#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "riz/wdd/version.h"

namespace riz::wdd {
namespace {

constexpr char kUsage[] =
    "Usage: wdd [OPTION]...\n"
    "The host watchdog daemon: serves the clients of zuduzudov.so on\n"
    "/tmp/.watchdog/sock, reports every client that misses its margin and runs\n"
    "the action set for its level.\n"
    "\n"
    "Options:\n"
    "  --state-dir=DIR         keep the lock, the state file and the control socket\n"
    "                          in DIR (default /run/wdd; created mode 0700)\n"
    "  --group=NAME            let only group NAME use the watchdog: directory mode\n"
    "                          1770 and socket mode 0660 (default: 1777 and 0666)\n"
    "  --max-clients=N         accept at most N registrations (default 65536)\n"
    "  --keep-qlen             leave net.unix.max_dgram_qlen alone (otherwise raised\n"
    "                          to 512 when running as root)\n"
    "  --on-miss-level0=ACTION what to do when a level-0 client misses its margin\n"
    "  --on-miss-level1=ACTION likewise for level 1\n"
    "  --on-miss-level2=ACTION likewise for level 2\n"
    "  --on-abort-all=ACTION   what to do when a client asks to abort all\n"
    "  --on-stall=ACTION       what to do, once, when the whole host stalls (default\n"
    "                          report); the level actions of the misses inside a\n"
    "                          stall are held\n"
    "  --warn-at=PERCENT       a 'late' event once a client has been silent for this\n"
    "                          share of its margin (1-99; default 0: off)\n"
    "  --stall-share=PERCENT   a stall when at least this share of the timed clients\n"
    "                          (and at least 4) miss within --stall-window (default\n"
    "                          50; 0: off)\n"
    "  --stall-window=MS       how close together those misses come, and how long a\n"
    "                          miss's level action waits to see whether a stall\n"
    "                          follows (default 500; only with 4 or more timed clients)\n"
    "  --stall-gap=MS          a stall when the daemon's own loop ran this much later\n"
    "                          than it should have, or the host was suspended this\n"
    "                          long (default 1000)\n"
    "  --events-max=N          keep the last N events in the state directory\n"
    "                          (default 10000)\n"
    "  --metrics-file=PATH     write the metrics in Prometheus's text format to PATH\n"
    "                          (atomically) every --metrics-interval seconds\n"
    "  --metrics-interval=S    seconds between writes of the metrics file (default 15)\n"
    "  --metrics-per-client    add a series per client (seconds since its last ping)\n"
    "  --log=WHERE             auto (the journal when standard error is connected to\n"
    "                          it; the default), stderr or journal\n"
    "  --verbose               log every accepted and refused datagram\n"
    "  --quiet                 log only misses, abort-alls, warnings and errors\n"
    "  --help                  print this help and exit\n"
    "  --version               print the version and exit\n"
    "\n"
    "ACTION is one of:\n"
    "  report                  a log line (the default)\n"
    "  signal:NAME             send signal NAME (TERM, KILL, USR1, ...) to the\n"
    "                          client's process; for abort-all, to every registered\n"
    "                          process of the requester's uid (all, for root)\n"
    "  nodedown                create /tmp/.watchdog/nodedown\n"
    "  exec:PATH               run PATH (no shell); the facts are in the environment:\n"
    "                          WDD_EVENT, WDD_PID, WDD_TID, WDD_DESC, WDD_LEVEL,\n"
    "                          WDD_MARGIN, WDD_LATE_MS, WDD_SEQ, and the snapshot's\n"
    "                          WDD_PROC_STATE, WDD_PROC_THREADS, WDD_THREADS_RUNNING,\n"
    "                          WDD_THREADS_SLEEPING, WDD_THREADS_DISK,\n"
    "                          WDD_THREADS_STOPPED, WDD_WCHAN, WDD_CPU_MS,\n"
    "                          WDD_CPU_WINDOW_MS\n"
    "  stacks                  capture every thread's stack of the client's process\n"
    "                          (gdb, at most 10 s and 64 KiB), kept with the event\n"
    "  A,B,...                 these actions in order, each once the one before ended\n"
    "\n"
    "Log lines go to standard error, or to the journal (see --log). SIGTERM or\n"
    "SIGINT stops the daemon; its registrations and its events are kept in the\n"
    "state directory for the next start.\n";

int bad(const char *format, const char *what, const char *detail = "") {
    std::fprintf(stderr, "wdd: ");
    std::fprintf(stderr, format, what, detail);
    std::fprintf(stderr, "\nTry 'wdd --help' for more information.\n");
    return 2;
}

struct OptionInfo {
    const char *name;
    bool takesValue;
    int id;
};
enum Id {
    kStateDir,
    kGroup,
    kMaxClients,
    kKeepQlen,
    kMiss0,
    kMiss1,
    kMiss2,
    kAbortAll,
    kOnStall,
    kWarnAt,
    kStallShare,
    kStallWindow,
    kStallGap,
    kEventsMax,
    kMetricsFile,
    kMetricsInterval,
    kMetricsPerClient,
    kLog,
    kVerbose,
    kQuiet,
    kHelp,
    kVersion
};
constexpr OptionInfo kOptionTable[] = {
    {"state-dir", true, kStateDir},
    {"group", true, kGroup},
    {"max-clients", true, kMaxClients},
    {"keep-qlen", false, kKeepQlen},
    {"on-miss-level0", true, kMiss0},
    {"on-miss-level1", true, kMiss1},
    {"on-miss-level2", true, kMiss2},
    {"on-abort-all", true, kAbortAll},
    {"on-stall", true, kOnStall},
    {"warn-at", true, kWarnAt},
    {"stall-share", true, kStallShare},
    {"stall-window", true, kStallWindow},
    {"stall-gap", true, kStallGap},
    {"events-max", true, kEventsMax},
    {"metrics-file", true, kMetricsFile},
    {"metrics-interval", true, kMetricsInterval},
    {"metrics-per-client", false, kMetricsPerClient},
    {"log", true, kLog},
    {"verbose", false, kVerbose},
    {"quiet", false, kQuiet},
    {"help", false, kHelp},
    {"version", false, kVersion},
};

// A whole number from `low` to `high`; false for anything else.
bool parseNumber(const std::string &value, long low, long high, long *out) {
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || n < low || n > high) return false;
    *out = n;
    return true;
}

struct Range {
    int id;
    long low, high;
};
constexpr Range kRanges[] = {
    {kWarnAt, 0, 99},         {kStallShare, 0, 100},    {kStallWindow, 10, 60000},
    {kStallGap, 100, 600000}, {kEventsMax, 1, 1000000}, {kMetricsInterval, 1, 86400},
};

// The options that take a number: each in its range.
int applyNumber(const OptionInfo &option, const Range &range, const std::string &value,
                Options *o) {
    long n = 0;
    if (!parseNumber(value, range.low, range.high, &n)) {
        const std::string want = "--" + std::string(option.name) + " needs a number from " +
                                 std::to_string(range.low) + " to " + std::to_string(range.high) +
                                 ", got '%s'%s";
        return bad(want.c_str(), value.c_str());
    }
    switch (option.id) {
    case kWarnAt:
        o->warnAtPercent = static_cast<int>(n);
        break;
    case kStallShare:
        o->stallSharePercent = static_cast<int>(n);
        break;
    case kStallWindow:
        o->stallWindowMs = static_cast<int>(n);
        break;
    case kStallGap:
        o->stallGapMs = static_cast<int>(n);
        break;
    case kEventsMax:
        o->eventsMax = static_cast<uint32_t>(n);
        break;
    default:
        o->metricsIntervalS = static_cast<int>(n);
        break;
    }
    return -1;
}

int apply(const OptionInfo &option, const std::string &value, Options *o) {
    for (const Range &range : kRanges)
        if (range.id == option.id) return applyNumber(option, range, value, o);
    std::string error;
    switch (option.id) {
    case kStateDir:
        if (value.empty() || value[0] != '/')
            return bad("--state-dir needs an absolute path, got '%s'%s", value.c_str());
        o->stateDir = value;
        return -1;
    case kGroup: {
        struct group *g = getgrnam(value.c_str());
        if (g == nullptr) return bad("unknown group '%s'%s", value.c_str());
        o->group = value;
        o->gid = g->gr_gid;
        return -1;
    }
    case kMaxClients: {
        char *end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || n == 0 ||
            n > kMaxMaxClients)
            return bad("--max-clients needs a number from 1 to 1048576, got '%s'%s", value.c_str());
        o->maxClients = static_cast<uint32_t>(n);
        return -1;
    }
    case kKeepQlen:
        o->keepQlen = true;
        return -1;
    case kMiss0:
    case kMiss1:
    case kMiss2:
    case kAbortAll:
    case kOnStall: {
        ActionList list;
        if (!parseActionList(value, &list, &error))
            return bad("--%s: %s", option.name, error.c_str());
        if (option.id == kAbortAll)
            o->onAbortAll = list;
        else if (option.id == kOnStall)
            o->onStall = list;
        else
            o->onMiss[option.id - kMiss0] = list;
        return -1;
    }
    case kMetricsFile:
        if (value.empty() || value[0] != '/' || value.back() == '/')
            return bad("--metrics-file needs an absolute path of a file, got '%s'%s",
                       value.c_str());
        o->metricsFile = value;
        return -1;
    case kMetricsPerClient:
        o->metricsPerClient = true;
        return -1;
    case kLog:
        if (value == "auto")
            o->logTo = Options::LogTo::Auto;
        else if (value == "stderr")
            o->logTo = Options::LogTo::Stderr;
        else if (value == "journal")
            o->logTo = Options::LogTo::Journal;
        else
            return bad("--log takes auto, stderr or journal, got '%s'%s", value.c_str());
        return -1;
    case kVerbose:
        o->verbose = true;
        return -1;
    case kQuiet:
        o->quiet = true;
        return -1;
    case kHelp:
        std::fputs(kUsage, stdout);
        return 0;
    default:
        std::printf("wdd %s\n", kVersionText);
        return 0;
    }
}

}  // namespace

int parseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0 || arg == "--")
            return bad("unexpected argument '%s'%s", arg.c_str());
        const size_t eq = arg.find('=');
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionInfo *option = nullptr;
        for (const OptionInfo &s : kOptionTable)
            if (name == s.name) option = &s;
        if (option == nullptr) return bad("unknown option '--%s'%s", name.c_str());
        std::string value;
        if (option->takesValue) {
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return bad("option '--%s' needs a value%s", name.c_str());
            }
        } else if (eq != std::string::npos) {
            return bad("option '--%s' takes no value%s", name.c_str());
        }
        const int rc = apply(*option, value, options);
        if (rc >= 0) return rc;
    }
    if (options->verbose && options->quiet)
        return bad("--verbose and --quiet exclude each other%s%s", "");
    return -1;
}

}  // namespace riz::wdd
