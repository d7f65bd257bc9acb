// The settings of wdd: its command line and its configuration file, which
// share one table of options (every long option is also a key of the file,
// spelled without its dashes), and the re-reading of the file on SIGHUP.
#ifndef RIZ_WDD_OPTIONS_H
#define RIZ_WDD_OPTIONS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "riz/wdd/actions/actions.h"
#include "riz/wdd/core/control_protocol.h"

namespace riz::wdd {

inline constexpr uint32_t kDefaultMaxClients = 65536;
inline constexpr uint32_t kMaxMaxClients = 1u << 20;
// One user's share: a sixteenth of the default table, so that one user who
// registers without end leaves the others 15/16 of it (sixteen accounts
// would be needed to fill it), while a program that watches one thread per
// core on the largest hosts, several times over, still fits.
inline constexpr uint32_t kDefaultMaxClientsPerUser = 4096;
inline constexpr char kDefaultConfigPath[] = "/etc/wdd.conf";
// The largest --action-timeout, in seconds.
inline constexpr int kMaxActionTimeoutS = 86400;
// On persistent storage, unlike the state directory (/run), since the
// reason of a reset must outlive the reboot it causes.
inline constexpr char kDefaultRecordDir[] = "/var/lib/wdd";
// The largest --watchdog-timeout, in seconds (what the kernel's interface
// takes as an int; drivers refuse what they cannot do).
inline constexpr int kMaxWatchdogTimeoutS = 86400;

struct Options {
    std::string stateDir = kDefaultStateDir;
    std::string group;  // empty: no group, directory 1777 and socket 0666
    gid_t gid = 0;
    uint32_t maxClients = kDefaultMaxClients;
    uint32_t maxClientsPerUser = kDefaultMaxClientsPerUser;  // root is not bound by it
    bool keepQlen = false;
    bool verbose = false;
    bool quiet = false;
    ActionList onMiss[3];
    ActionList onAbortAll;
    // The event history, metrics and the journal.
    uint32_t eventsMax = 10000;
    std::string metricsFile;  // empty: none
    int metricsIntervalS = 15;
    bool metricsPerClient = false;
    uint32_t metricsMissesMax = 100;  // series naming clients that missed lately; 0: none
    enum class LogTo { Auto, Stderr, Journal };
    LogTo logTo = LogTo::Auto;
    // Early warning and stalls.
    int warnAtPercent = 0;       // 0: off
    int stallSharePercent = 50;  // 0: off
    int stallGapMs = 1000;
    int stallWindowMs = 500;
    ActionList onStall;
    // The uids besides root that may fire host-wide actions (isHostWide),
    // sorted: the users and groups of --host-actions-allow, resolved.
    std::vector<uint32_t> hostActionsAllowed;
    int actionTimeoutS = 30;     // exec: programs get SIGTERM then, SIGKILL 5 s later
    std::string watchdogDevice;  // empty: no hardware watchdog
    int watchdogTimeoutS = 0;    // 0: the timeout the driver has
    bool watchdogKeepArmed = false;
    std::string recordDir = kDefaultRecordDir;  // where the reason of a reset is kept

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
