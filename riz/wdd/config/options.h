// The settings of wdd: its command line and its configuration file, which
// share one table of options (every long option is also a key of the file,
// spelled without its dashes), and the re-reading of the file on SIGHUP.
// Each option is one row of that table: key, type, default, range, whether
// a reload may change it, help, and how it is set.
#ifndef RIZ_WDD_OPTIONS_H
#define RIZ_WDD_OPTIONS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "riz/wdd/actions/actions.h"
#include "riz/wdd/core/control_protocol.h"

namespace riz::wdd {

inline constexpr uint32_t kMaxMaxClients = 1u << 20;
inline constexpr char kDefaultConfigPath[] = "/etc/wdd.conf";

// Every setting, as the rows of the option table (options.cpp) set it: a
// default-constructed Options holds each row's default, which exists there
// only.
struct Options {
    Options();

    std::string stateDir;
    std::string group;  // empty: no group, directory 1777 and socket 0666
    gid_t gid = 0;
    uint32_t maxClients = 0;
    uint32_t maxClientsPerUser = 0;  // root is not bound by it
    bool keepQlen = false;
    uint32_t readCadenceAbove = 0;  // datagrams/s; 0: every datagram wakes the loop
    bool lockMemory = false;        // mlockall at start
    bool realtime = false;          // SCHED_RR at start
    bool verbose = false;
    bool quiet = false;
    ActionList onMiss[3];
    ActionList onAbortAll;
    // The event history, metrics and the journal.
    uint32_t eventsMax = 0;
    std::string metricsFile;  // empty: none
    int metricsIntervalS = 0;
    bool metricsPerClient = false;
    // The group that may read the metrics file (an exporter's), or none.
    std::string metricsGroup;
    gid_t metricsGid = 0;
    uint32_t metricsMissesMax = 0;  // series naming clients that missed lately; 0: none
    enum class LogTo { Auto, Stderr, Journal };
    LogTo logTo = LogTo::Auto;
    // Early warning and stalls.
    int warnAtPercent = 0;      // 0: off
    int stallSharePercent = 0;  // 0: off
    int stallGapMs = 0;
    int stallWindowMs = 0;
    int stallHoldMs = 0;  // the longest a stall holds level actions
    ActionList onStall;
    // The uids besides root that may fire host-wide actions (isHostWide),
    // sorted: the users and groups of --host-actions-allow, resolved.
    std::vector<uint32_t> hostActionsAllowed;
    int actionTimeoutS = 0;      // exec: programs get SIGTERM then, SIGKILL 5 s later
    std::string watchdogDevice;  // empty: no hardware watchdog
    int watchdogTimeoutS = 0;    // 0: the timeout the driver has
    bool watchdogKeepArmed = false;
    std::string recordDir;  // where the reason of a reset is kept

    // Where the settings came from, so that a reload can read them again.
    std::string configPath = kDefaultConfigPath;
    bool configNamed = false;              // --config was given: the file must exist
    std::vector<std::string> commandLine;  // argv without argv[0]
    // The text of every setting given in the file or on the command line,
    // by key; a key that is absent has its default.
    std::map<std::string, std::string> given;
    // "PATH:LINE" of each setting that the file gave and the command line
    // left, for messages about settings that do not fit together.
    std::map<std::string, std::string> givenAt;
};

// What a key takes, as the documentation names it.
enum class OptionType { Flag, Number, Path, Group, Actions, Users, Choice };

// One row of the option table: everything about an option, once. A row
// with a default is a setting (a key of the file, a line of
// --check-config, a key of wdd.conf(5) and of the shipped wdd.conf); one
// without is for the command line only. `wdd --help`, wdd.conf(5) and the
// shipped file are rendered from (or checked against) these rows.
struct OptionRow {
    const char *key;
    OptionType type;
    const char *placeholder;     // the value's name in the usage ("N"); nullptr: a flag
    const char *defaultText;     // nullptr: the command line only
    const char *defaultMeaning;  // what the default stands for, when its text does not say
    unsigned long low, high;     // a number's range
    const char *unit;            // a number's unit ("seconds"), or nullptr
    const char *choices;         // a choice's values ("auto, stderr or journal")
    // A reload applies a change of it while running. Every part of the
    // daemon that keeps a copy of a reloadable setting takes the new one in
    // Daemon::applyOptions; a setting that no part can change live is not
    // reloadable, and a reload names it as needing a restart.
    bool reloadable;
    const char *help;  // one sentence or two, without the default
    // Sets it in Options from its text (a flag's is "true" or "false");
    // "" or why the text is refused. nullptr for the command line's own.
    std::string (*set)(const OptionRow &row, const std::string &value, Options *o);
};

// The options every row's default makes.
const Options &defaultOptions();

// The rows, in the order of --help and --check-config.
const OptionRow *optionRows(size_t *count);

// A row's default as the documentation shows it: "65536", "0: off", "none".
std::string defaultShown(const OptionRow &row);

// "a number of seconds from 1 to 86400", "a flag (true, false, ...)": what a
// row's value may be, for the documentation and its messages.
std::string valueText(const OptionRow &row);

// The keys a reload applies, in the table's order, separated by ", ".
std::string reloadableKeys();

// Reads the configuration file and then the command line (which wins).
// Returns -1 to go on, or the exit status when wdd must stop at once: 0
// after --help, --version or --check-config (which prints the settings in
// force), 1 after a message about the file ("PATH:LINE: why"), 2 after a
// message about the command line.
int parseOptions(int argc, char **argv, Options *options);

// Every setting in force, one "key = value" line each, in the table's
// order, defaults included.
std::string settingsText(const Options &options);

// What a reload changes. `next` is the running options with every changed
// setting that may change while running applied; the others are left as
// they were and named in `needRestart`.
struct Reload {
    Options next;
    std::vector<std::string> applied;      // "key = value" of each setting changed
    std::vector<std::string> needRestart;  // keys changed in the file but left
};

// Reads the configuration file of `running` again, with the same command
// line on top. False with *error (and nothing to change) when the file is
// gone (if it was named), no longer parses, or the result is inconsistent.
bool reloadOptions(const Options &running, Reload *reload, std::string *error);

}  // namespace riz::wdd

#endif  // RIZ_WDD_OPTIONS_H
