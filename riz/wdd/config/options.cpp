#include "riz/wdd/config/options.h"

#include <grp.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "riz/wdd/actions/allowed_users.h"
#include "riz/wdd/config/config_file.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/version.h"

namespace riz::wdd {
namespace {

constexpr char kUsage[] =
    "Usage: wdd [OPTION]...\n"
    "The host watchdog daemon: serves the clients of zuduzudov.so on\n"
    "/tmp/.watchdog/sock, reports every client that misses its margin and runs\n"
    "the action set for its level.\n"
    "\n"
    "Options:\n"
    "  --config=PATH           read the settings from PATH (default /etc/wdd.conf,\n"
    "                          which may be missing); the command line wins\n"
    "  --check-config          print the settings in force, one 'key = value' line\n"
    "                          each, and exit (1 on a bad setting)\n"
    "  --state-dir=DIR         keep the lock, the state file and the control socket\n"
    "                          in DIR (default /run/wdd; created mode 0700)\n"
    "  --group=NAME            let only group NAME use the watchdog: directory mode\n"
    "                          1770 and socket mode 0660 (default: 1777 and 0666)\n"
    "  --max-clients=N         accept at most N registrations (default 65536)\n"
    "  --max-clients-per-user=N\n"
    "                          accept at most N registrations from any one user but\n"
    "                          root (default 4096)\n"
    "  --keep-qlen             leave net.unix.max_dgram_qlen alone (otherwise raised\n"
    "                          to 65536 while the daemon socket is made, as root)\n"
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
    "  --metrics-per-client    add a series per client (the time of its last ping)\n"
    "  --metrics-misses-max=N  at most N series naming the clients that missed in the\n"
    "                          last hour, by user, description and level (default\n"
    "                          100; 0: none)\n"
    "  --log=WHERE             auto (the journal when standard error is connected to\n"
    "                          it; the default), stderr or journal\n"
    "  --host-actions-allow=USER,@GROUP,...\n"
    "                          who besides root may fire the actions that reach\n"
    "                          beyond their own processes (nodedown, exec:, reset):\n"
    "                          users and groups by name or number (default: none);\n"
    "                          other users' misses are reported, not acted on\n"
    "  --action-timeout=SECONDS end an exec: program after SECONDS (default 30):\n"
    "                          SIGTERM, then SIGKILL 5 s later\n"
    "  --watchdog-device=PATH  keep the watchdog device PATH (e.g. /dev/watchdog)\n"
    "                          fed while the daemon's loop is healthy (default none)\n"
    "  --watchdog-timeout=SECONDS  set the device's timeout where the driver takes it\n"
    "                          (default 0: the driver's)\n"
    "  --watchdog-keep-armed   leave the device armed when wdd stops (otherwise a\n"
    "                          clean stop disarms it)\n"
    "  --record-dir=DIR        keep the reason of a reset in DIR, which must outlive\n"
    "                          a reboot (default /var/lib/wdd)\n"
    "  --verbose               log every accepted and refused datagram\n"
    "  --quiet                 log only misses, abort-alls, warnings and errors\n"
    "  -h, --help              print this help and exit\n"
    "  --version               print the version and exit\n"
    "\n"
    "ACTION is one of:\n"
    "  report                  a log line (the default)\n"
    "  signal:NAME             send signal NAME (TERM, KILL, USR1, ...) to the\n"
    "                          client's process; for abort-all, to every registered\n"
    "                          process; only where the client's own kill(2) would\n"
    "                          be allowed at that moment (root: everywhere)\n"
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
    "  reset                   record why in --record-dir and stop feeding the\n"
    "                          watchdog device, which resets the node (needs\n"
    "                          --watchdog-device)\n"
    "  A,B,...                 these actions in order, each once the one before ended\n"
    "\n"
    "The configuration file holds one 'key = value' line per setting, the keys\n"
    "being the long options without their dashes (max-clients = 4096); a flag\n"
    "takes true, false, yes, no, 1 or 0. Lines starting with # are comments.\n"
    "\n"
    "Log lines go to standard error, or to the journal (see --log). SIGTERM or\n"
    "SIGINT stops the daemon; its registrations and its events are kept in the\n"
    "state directory for the next start. SIGHUP\n"
    "reads the configuration file again and applies what may change while\n"
    "running (actions, limits, verbosity).\n";

// A message about the command line (exit status 2) or about the file (1).
struct Failure {
    int status = -1;
    std::string message;
};

int usageError(const std::string &message, Failure *failure) {
    failure->status = 2;
    failure->message = message;
    return 2;
}

enum Id {
    kConfig,
    kCheckConfig,
    kStateDir,
    kGroup,
    kMaxClients,
    kMaxClientsPerUser,
    kKeepQlen,
    kMiss0,
    kMiss1,
    kMiss2,
    kAbortAll,
    kHostActionsAllow,
    kActionTimeout,
    kWatchdogDevice,
    kWatchdogTimeout,
    kWatchdogKeepArmed,
    kRecordDir,
    kOnStall,
    kWarnAt,
    kStallShare,
    kStallWindow,
    kStallGap,
    kEventsMax,
    kMetricsFile,
    kMetricsInterval,
    kMetricsPerClient,
    kMetricsMissesMax,
    kLog,
    kVerbose,
    kQuiet,
    kHelp,
    kVersion
};

// One entry per option. An entry with a default is a setting: a key of the
// configuration file and a line of --check-config; one without (nullptr) is
// for the command line only.
struct OptionInfo {
    const char *name;
    bool takesValue;  // false: a flag, which a file sets with true/false/yes/no/1/0
    int id;
    bool reloadable;  // a reload applies a change of it while running
    const char *defaultText;
};
constexpr OptionInfo kOptionTable[] = {
    {"config", true, kConfig, false, nullptr},
    {"check-config", false, kCheckConfig, false, nullptr},
    {"state-dir", true, kStateDir, false, kDefaultStateDir},
    {"group", true, kGroup, false, ""},
    {"max-clients", true, kMaxClients, true, "65536"},
    {"max-clients-per-user", true, kMaxClientsPerUser, true, "4096"},
    {"keep-qlen", false, kKeepQlen, false, "false"},
    {"on-miss-level0", true, kMiss0, true, "report"},
    {"on-miss-level1", true, kMiss1, true, "report"},
    {"on-miss-level2", true, kMiss2, true, "report"},
    {"on-abort-all", true, kAbortAll, true, "report"},
    {"host-actions-allow", true, kHostActionsAllow, true, ""},
    {"action-timeout", true, kActionTimeout, true, "30"},
    {"watchdog-device", true, kWatchdogDevice, false, ""},
    {"watchdog-timeout", true, kWatchdogTimeout, false, "0"},
    {"watchdog-keep-armed", false, kWatchdogKeepArmed, true, "false"},
    {"record-dir", true, kRecordDir, false, kDefaultRecordDir},
    {"on-stall", true, kOnStall, true, "report"},
    {"warn-at", true, kWarnAt, true, "0"},
    {"stall-share", true, kStallShare, false, "50"},
    {"stall-window", true, kStallWindow, false, "500"},
    {"stall-gap", true, kStallGap, false, "1000"},
    {"events-max", true, kEventsMax, false, "10000"},
    {"metrics-file", true, kMetricsFile, false, ""},
    {"metrics-interval", true, kMetricsInterval, true, "15"},
    {"metrics-per-client", false, kMetricsPerClient, true, "false"},
    {"metrics-misses-max", true, kMetricsMissesMax, true, "100"},
    {"log", true, kLog, false, "auto"},
    {"verbose", false, kVerbose, true, "false"},
    {"quiet", false, kQuiet, true, "false"},
    {"help", false, kHelp, false, nullptr},
    {"version", false, kVersion, false, nullptr},
};

const OptionInfo *findOption(const std::string &name) {
    for (const OptionInfo &s : kOptionTable)
        if (name == s.name) return &s;
    return nullptr;
}

// A flag's value as written in a file, as "true" or "false"; "" when it is
// neither.
std::string flagValue(const std::string &text) {
    if (text == "true" || text == "yes" || text == "1") return "true";
    if (text == "false" || text == "no" || text == "0") return "false";
    return "";
}

bool parseCount(const std::string &value, unsigned long low, unsigned long high,
                unsigned long *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 ||
        n < low || n > high)
        return false;
    *out = n;
    return true;
}

// The settings that take a number, each in its range.
struct Range {
    int id;
    unsigned long low, high;
};
constexpr Range kRanges[] = {
    {kWarnAt, 0, 99},
    {kStallShare, 0, 100},
    {kStallWindow, 10, 60000},
    {kStallGap, 100, 600000},
    {kEventsMax, 1, 1000000},
    {kMetricsInterval, 1, 86400},
    {kMetricsMissesMax, 0, 10000},
};

std::string applyNumber(const OptionInfo &option, const std::string &value, Options *o) {
    const Range *range = nullptr;
    for (const Range &r : kRanges)
        if (r.id == option.id) range = &r;
    unsigned long n = 0;
    if (range == nullptr || !parseCount(value, range->low, range->high, &n))
        return "--" + std::string(option.name) + " needs a number from " +
               std::to_string(range ? range->low : 0) + " to " +
               std::to_string(range ? range->high : 0) + ", got '" + value + "'";
    const int v = static_cast<int>(n);
    switch (option.id) {
    case kWarnAt:
        o->warnAtPercent = v;
        break;
    case kStallShare:
        o->stallSharePercent = v;
        break;
    case kStallWindow:
        o->stallWindowMs = v;
        break;
    case kStallGap:
        o->stallGapMs = v;
        break;
    case kEventsMax:
        o->eventsMax = static_cast<uint32_t>(n);
        break;
    case kMetricsMissesMax:
        o->metricsMissesMax = static_cast<uint32_t>(n);
        break;
    default:
        o->metricsIntervalS = v;
        break;
    }
    return "";
}

// Sets one setting of `o` from its text (a flag's is "true" or "false").
// Returns "" or why the value is refused.
std::string apply(const OptionInfo &option, const std::string &value, Options *o) {
    const std::string name = option.name;
    const bool on = value == "true";
    std::string error;
    unsigned long n = 0;
    switch (option.id) {
    case kStateDir:
        if (value.empty() || value[0] != '/')
            return "--state-dir needs an absolute path, got '" + value + "'";
        o->stateDir = value;
        return "";
    case kGroup: {
        struct group *g = getgrnam(value.c_str());
        if (g == nullptr) return "unknown group '" + value + "'";
        o->group = value;
        o->gid = g->gr_gid;
        return "";
    }
    case kMaxClients:
        if (!parseCount(value, 1, kMaxMaxClients, &n))
            return "--max-clients needs a number from 1 to 1048576, got '" + value + "'";
        o->maxClients = static_cast<uint32_t>(n);
        return "";
    case kMaxClientsPerUser:
        if (!parseCount(value, 1, kMaxMaxClients, &n))
            return "--max-clients-per-user needs a number from 1 to 1048576, got '" + value + "'";
        o->maxClientsPerUser = static_cast<uint32_t>(n);
        return "";
    case kKeepQlen:
        o->keepQlen = on;
        return "";
    case kMiss0:
    case kMiss1:
    case kMiss2:
    case kAbortAll:
    case kOnStall: {
        ActionList list;
        if (!parseActionList(value, &list, &error)) return "--" + name + ": " + error;
        if (option.id == kAbortAll)
            o->onAbortAll = list;
        else if (option.id == kOnStall)
            o->onStall = list;
        else
            o->onMiss[option.id - kMiss0] = list;
        return "";
    }
    case kWarnAt:
    case kStallShare:
    case kStallWindow:
    case kStallGap:
    case kEventsMax:
    case kMetricsInterval:
    case kMetricsMissesMax:
        return applyNumber(option, value, o);
    case kMetricsFile:
        if (!value.empty() && (value[0] != '/' || value.back() == '/'))
            return "--metrics-file needs an absolute path of a file, got '" + value + "'";
        o->metricsFile = value;
        return "";
    case kMetricsPerClient:
        o->metricsPerClient = on;
        return "";
    case kLog:
        if (value == "auto")
            o->logTo = Options::LogTo::Auto;
        else if (value == "stderr")
            o->logTo = Options::LogTo::Stderr;
        else if (value == "journal")
            o->logTo = Options::LogTo::Journal;
        else
            return "--log takes auto, stderr or journal, got '" + value + "'";
        return "";
    case kHostActionsAllow:
        if (!resolveUserList(value, &o->hostActionsAllowed, &error))
            return "--host-actions-allow: " + error;
        return "";
    case kActionTimeout:
        if (!parseCount(value, 1, kMaxActionTimeoutS, &n))
            return "--action-timeout needs a number of seconds from 1 to 86400, got '" + value +
                   "'";
        o->actionTimeoutS = static_cast<int>(n);
        return "";
    case kWatchdogDevice:
        if (!value.empty() && value[0] != '/')
            return "--watchdog-device needs an absolute path, got '" + value + "'";
        o->watchdogDevice = value;
        return "";
    case kWatchdogTimeout:
        if (!parseCount(value, 0, kMaxWatchdogTimeoutS, &n))
            return "--watchdog-timeout needs a number of seconds from 1 to 86400 (0: the "
                   "driver's), got '" +
                   value + "'";
        o->watchdogTimeoutS = static_cast<int>(n);
        return "";
    case kWatchdogKeepArmed:
        o->watchdogKeepArmed = on;
        return "";
    case kRecordDir:
        if (value.empty() || value[0] != '/')
            return "--record-dir needs an absolute path, got '" + value + "'";
        o->recordDir = value;
        return "";
    case kVerbose:
        o->verbose = on;
        return "";
    case kQuiet:
        o->quiet = on;
        return "";
    default:
        return "'" + name + "' is an option of the command line only";
    }
}

// Sets one setting and remembers its text for --check-config and reloads.
std::string applySetting(const OptionInfo &option, const std::string &value, Options *o) {
    std::string error = apply(option, value, o);
    if (error.empty()) o->given[option.name] = value;
    return error;
}

// What no single setting can tell: settings that exclude or need each
// other. "" when they fit together; a message that names the place of the
// setting at fault ("PATH:LINE: ") when it came from the file.
std::string checkTogether(const Options &o) {
    auto at = [&o](const char *key) {
        auto it = o.givenAt.find(key);
        return it == o.givenAt.end() ? std::string() : it->second + ": ";
    };
    if (o.verbose && o.quiet) return at("quiet") + "--verbose and --quiet exclude each other";
    const struct {
        const char *key;
        const ActionList *list;
    } lists[] = {{"on-miss-level0", &o.onMiss[0]},
                 {"on-miss-level1", &o.onMiss[1]},
                 {"on-miss-level2", &o.onMiss[2]},
                 {"on-abort-all", &o.onAbortAll},
                 {"on-stall", &o.onStall}};
    for (const auto &l : lists)
        for (const Action &a : l.list->steps)
            if (a.kind == Action::Kind::Reset && o.watchdogDevice.empty())
                return at(l.key) + "the action 'reset' needs a watchdog device (--watchdog-device)";
    return "";
}

// A message from checkTogether() is about the file when it names a place
// in it.
bool aboutTheFile(const Options &o, const std::string &message) {
    return message.rfind(o.configPath + ":", 0) == 0;
}

// One setting of the file: the key must name a setting of the table.
std::string fileSetting(const std::string &key, const std::string &value, size_t line, Options *o) {
    o->givenAt[key] = o->configPath + ":" + std::to_string(line);
    const OptionInfo *option = findOption(key);
    if (option == nullptr) return "unknown key '" + key + "'";
    if (option->defaultText == nullptr)
        return "'" + key + "' is an option of the command line only";
    if (option->takesValue) return applySetting(*option, value, o);
    const std::string flag = flagValue(value);
    if (flag.empty())
        return "'" + key + "' takes true, false, yes, no, 1 or 0, got '" + value + "'";
    return applySetting(*option, flag, o);
}

// Reads the file named in `o` into it. Returns "" or the message.
std::string loadFile(Options *o) {
    std::string error;
    const ConfigRead read = readConfigFile(
        o->configPath,
        [o](const std::string &key, const std::string &value, size_t line) {
            return fileSetting(key, value, line, o);
        },
        &error);
    if (read == ConfigRead::Missing && o->configNamed)
        return o->configPath + ": cannot be opened: " + errnoText(ENOENT);
    return read == ConfigRead::Failed ? error : "";
}

// One option of the command line and its value ("true" for a flag).
struct Given {
    const OptionInfo *option;
    std::string value;
};

// Splits the command line into options. Returns -1, or the exit status
// after a message (or after --help and --version).
int scanCommandLine(const std::vector<std::string> &args, std::vector<Given> *out,
                    Failure *failure) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg.rfind("--", 0) != 0 || arg == "--")
            return usageError("unexpected argument '" + arg + "'", failure);
        const size_t eq = arg.find('=');
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionInfo *option = findOption(name);
        if (option == nullptr) return usageError("unknown option '--" + name + "'", failure);
        std::string value = "true";
        if (option->takesValue) {
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return usageError("option '--" + name + "' needs a value", failure);
            }
        } else if (eq != std::string::npos) {
            return usageError("option '--" + name + "' takes no value", failure);
        }
        if (option->id == kHelp) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option->id == kVersion) {
            std::printf("wdd %s\n", kVersionText);
            return 0;
        }
        out->push_back({option, value});
    }
    return -1;
}

// Builds the settings of `o` (which names its file and holds its command
// line): the file first, the command line on top. Returns -1 or the exit
// status after a message; *check is set by --check-config.
int buildOptions(Options *o, bool *check, Failure *failure) {
    std::vector<Given> given;
    const int rc = scanCommandLine(o->commandLine, &given, failure);
    if (rc >= 0) return rc;
    for (const Given &g : given) {
        if (g.option->id == kConfig) {
            o->configPath = g.value;
            o->configNamed = true;
        }
        if (g.option->id == kCheckConfig) *check = true;
    }
    const std::string error = loadFile(o);
    if (!error.empty()) {
        failure->status = 1;
        failure->message = error;
        return 1;
    }
    for (const Given &g : given) {
        if (g.option->defaultText == nullptr) continue;
        o->givenAt.erase(g.option->name);
        const std::string why = applySetting(*g.option, g.value, o);
        if (!why.empty()) return usageError(why, failure);
    }
    const std::string clash = checkTogether(*o);
    if (clash.empty()) return -1;
    if (!aboutTheFile(*o, clash)) return usageError(clash, failure);
    failure->status = 1;
    failure->message = clash;
    return 1;
}

std::string textOf(const Options &o, const OptionInfo &option) {
    auto it = o.given.find(option.name);
    return it == o.given.end() ? option.defaultText : it->second;
}

}  // namespace

int parseOptions(int argc, char **argv, Options *options) {
    options->commandLine.assign(argv + 1, argv + argc);
    bool check = false;
    Failure failure;
    const int rc = buildOptions(options, &check, &failure);
    // Through the log, so that under a service manager the line is an error.
    if (failure.status >= 0) logLineAt(LOG_ERR, "%s", failure.message.c_str());
    if (failure.status == 2) std::fputs("Try 'wdd --help' for more information.\n", stderr);
    if (rc >= 0) return rc;
    if (!check) return -1;
    std::fputs(settingsText(*options).c_str(), stdout);
    return 0;
}

std::string settingsText(const Options &o) {
    std::string out;
    for (const OptionInfo &option : kOptionTable)
        if (option.defaultText != nullptr)
            out += std::string(option.name) + " = " + textOf(o, option) + "\n";
    return out;
}

bool reloadOptions(const Options &running, Reload *reload, std::string *error) {
    Options fresh;
    fresh.commandLine = running.commandLine;
    bool check = false;
    Failure failure;
    if (buildOptions(&fresh, &check, &failure) >= 0) {
        *error = failure.message.empty() ? "the command line no longer holds" : failure.message;
        return false;
    }
    Reload out;
    out.next = running;
    out.next.givenAt = fresh.givenAt;
    for (const OptionInfo &option : kOptionTable) {
        if (option.defaultText == nullptr) continue;
        const std::string now = textOf(running, option), then = textOf(fresh, option);
        if (now == then) continue;
        if (!option.reloadable) {
            out.needRestart.push_back(option.name);
            continue;
        }
        const std::string why = applySetting(option, then, &out.next);
        if (!why.empty()) {
            *error = why;
            return false;
        }
        out.applied.push_back(std::string(option.name) + " = " + then);
    }
    const std::string clash = checkTogether(out.next);
    if (!clash.empty()) {
        *error = clash;
        return false;
    }
    *reload = std::move(out);
    return true;
}

}  // namespace riz::wdd
