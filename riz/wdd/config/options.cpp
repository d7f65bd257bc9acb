/*
 * Turns a command line and a configuration file into one Options, driven by a table whose rows
 * hold each option's key, default, range, help and setter. The constructor applies the defaults;
 * then come the file's settings and, on top, the command line's, both through applySetting(),
 * which keeps each accepted text. checkTogether() judges the result as a whole. The kept texts are
 * what --check-config prints and what a reload compares. A reload builds a second Options in the
 * same way and carries over only the reloadable rows that differ.
 */
#include "riz/wdd/config/options.h"

#include <grp.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "riz/wdd/actions/allowed_users.h"
#include "riz/wdd/config/config_file.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/version.h"

namespace riz::wdd {
namespace {

// usageText() prints this first, then an entry per row of the table, so the text must end with its
// heading and a newline.
constexpr char kUsageHead[] =
    "Usage: wdd [OPTION]...\n"
    "The host watchdog daemon: serves the clients of zuduzudov.so on\n"
    "/tmp/.watchdog/sock, reports every client that misses its margin and runs\n"
    "the action set for its level.\n"
    "\n"
    "Options:\n";

// The first line still belongs to the list of actions, which usageText() prints just before this
// text; it is padded by hand to the help column (kColumn).
constexpr char kUsageFile[] =
    "  A,B,...                 these actions in order, each once the one before ended\n"
    "\n"
    "The configuration file holds one 'key = value' line per setting, the keys\n"
    "being the long options without their dashes (max-clients = 4096); a flag\n"
    "takes true, false, yes, no, 1 or 0. Lines starting with # are comments.\n"
    "\n"
    "Log lines go to standard error, or to the journal (see --log). SIGTERM or\n"
    "SIGINT stops the daemon; its registrations and its events are kept in the\n"
    "state directory for the next start.\n";

// Holds no newline and ends in a blank, because usageText() appends the reloadable keys and lets
// filled() break the whole into lines.
constexpr char kUsageReload[] =
    "SIGHUP reads the configuration file again and applies what may change while "
    "running: ";

// A message about the command line (exit status 2) or about the file (1).
struct Failure {
    // Stays -1 when there is nothing to report, as after --help, which ends with status 0 and no
    // message; parseOptions() logs only from 0 up.
    int status = -1;
    std::string message;
};

// Returns the status it stores, so that a caller can report and leave in one statement.
int usageError(const std::string &message, Failure *failure) {
    failure->status = 2;
    failure->message = message;
    return 2;
}

// Takes plain decimal digits within low..high, both included, and leaves *out alone on failure.
bool parseCount(const std::string &value, unsigned long low, unsigned long high,
                unsigned long *out) {
    char *end = nullptr;
    // strtoul() sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    // The check of the first character keeps out what strtoul() itself would take: leading blanks,
    // a plus sign, and "-1", which it would turn into a huge positive number. The check of *end
    // refuses a tail, as in "10s".
    if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 ||
        n < low || n > high)
        return false;
    *out = n;
    return true;
}

// Builds the whole message from the row, so a changed range needs no change here: action-timeout
// with "0" gives "--action-timeout needs a number of seconds from 1 to 86400, got '0'".
std::string refused(const OptionRow &row, const std::string &value) {
    return "--" + std::string(row.key) + " needs " + valueText(row) + ", got '" + value + "'";
}

// The setters the rows share, by the member of Options they set.
template <auto Member>
std::string setNumber(const OptionRow &row, const std::string &value, Options *o) {
    unsigned long n = 0;
    if (!parseCount(value, row.low, row.high, &n)) return refused(row, value);
    // The cast narrows to the member's own type without a check; the row's upper bound is what
    // keeps the value in range, so it must fit that type.
    o->*Member = static_cast<std::remove_reference_t<decltype(o->*Member)>>(n);
    return "";
}

template <auto Member>
std::string setFlag(const OptionRow &, const std::string &value, Options *o) {
    // Whatever is not "true" counts as false here, so the text must be normalised before: the
    // command line passes "true", the table "true" or "false", and fileSetting() runs the file's
    // words through flagValue().
    o->*Member = value == "true";
    return "";
}

// An absolute path; `Empty` lets "" stand for none.
template <auto Member, bool Empty>
std::string setPath(const OptionRow &row, const std::string &value, Options *o) {
    // With Empty false, as for state-dir, "" is refused like a relative path; with Empty true, as
    // for watchdog-device, "" passes and switches the feature off.
    if ((value.empty() && !Empty) || (!value.empty() && value[0] != '/'))
        return refused(row, value);
    o->*Member = value;
    return "";
}

// An action list into `*list`; "" or why not.
std::string parseListOf(const OptionRow &row, const std::string &value, ActionList *list) {
    std::string error;
    return parseActionList(value, list, &error) ? "" : "--" + std::string(row.key) + ": " + error;
}

template <auto Member>
std::string setActions(const OptionRow &row, const std::string &value, Options *o) {
    return parseListOf(row, value, &(o->*Member));
}

// Level indexes onMiss directly, so a row for another level needs an array that has room for it.
template <int Level>
std::string setMissActions(const OptionRow &row, const std::string &value, Options *o) {
    return parseListOf(row, value, &o->onMiss[Level]);
}

template <auto Name, auto Gid>
std::string setGroup(const OptionRow &, const std::string &value, Options *o) {
    if (value.empty()) {
        (o->*Name).clear();
        // The gid of no group is 0, which is also root's group, so only the empty name tells that
        // none is set.
        o->*Gid = 0;
        return "";
    }
    // getgrnam() returns storage that a later call may overwrite, so the gid is copied out at once
    // and the pointer is not kept. The lookup happens when the setting is applied, and a group
    // unknown at that moment refuses it.
    struct group *g = getgrnam(value.c_str());
    if (g == nullptr) return "unknown group '" + value + "'";
    o->*Name = value;
    o->*Gid = g->gr_gid;
    return "";
}

// Stricter than setPath(): a path ending in '/' names a directory and is refused, since a file is
// to be written there. An empty value stands for no metrics file.
std::string setMetricsFile(const OptionRow &row, const std::string &value, Options *o) {
    if (!value.empty() && (value[0] != '/' || value.back() == '/'))
        return "--" + std::string(row.key) + " needs an absolute path of a file, got '" + value +
               "'";
    o->metricsFile = value;
    return "";
}

// Matches exactly and in lower case. The words accepted here are spelled a second time in the
// row's choices, which only serve the messages, so the two must be changed together.
std::string setLog(const OptionRow &row, const std::string &value, Options *o) {
    if (value == "auto")
        o->logTo = Options::LogTo::Auto;
    else if (value == "stderr")
        o->logTo = Options::LogTo::Stderr;
    else if (value == "journal")
        o->logTo = Options::LogTo::Journal;
    else
        return "--" + std::string(row.key) + " takes " + row.choices + ", got '" + value + "'";
    return "";
}

// Names are resolved to users and groups now, not when an action fires, so a bad list is refused
// while the settings are read.
std::string setHostActionsAllow(const OptionRow &row, const std::string &value, Options *o) {
    std::string error;
    if (!resolveUserList(value, &o->hostActionsAllowed, &error))
        return "--" + std::string(row.key) + ": " + error;
    return "";
}

using O = Options;
using T = OptionType;

// The option table. A default of a number here is its only spelling: the
// daemon runs on what --check-config prints.
constexpr OptionRow kRows[] = {
    {"config", T::Path, "PATH", nullptr, nullptr, 0, 0, nullptr, nullptr, false,
     "read the settings from PATH (default /etc/wdd.conf, which may be missing); the "
     "command line wins",
     nullptr},
    {"check-config", T::Flag, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, false,
     "print the settings in force, one 'key = value' line each, and exit (1 on a bad "
     "setting)",
     nullptr},
    {"state-dir", T::Path, "DIR", kDefaultStateDir, nullptr, 0, 0, nullptr, nullptr, false,
     "keep the lock, the state file, the events and the control socket in DIR (created "
     "mode 0700)",
     setPath<&O::stateDir, false>},
    {"group", T::Group, "NAME", "", "none, directory 1777 and socket 0666", 0, 0, nullptr, nullptr,
     false, "let only group NAME use the watchdog: directory mode 1770 and socket mode 0660",
     setGroup<&O::group, &O::gid>},
    {"max-clients", T::Number, "N", "65536", nullptr, 1, kMaxMaxClients, nullptr, nullptr, true,
     "accept at most N registrations", setNumber<&O::maxClients>},
    // One user's share: a sixteenth of the default table, so that one user
    // who registers without end leaves the others 15/16 of it (sixteen
    // accounts would be needed to fill it), while a program that watches
    // one thread per core on the largest hosts, several times over, still
    // fits.
    {"max-clients-per-user", T::Number, "N", "4096", nullptr, 1, kMaxMaxClients, nullptr, nullptr,
     true, "accept at most N registrations from any one user but root",
     setNumber<&O::maxClientsPerUser>},
    {"keep-qlen", T::Flag, nullptr, "false", nullptr, 0, 0, nullptr, nullptr, false,
     "leave net.unix.max_dgram_qlen alone (otherwise raised to 65536 while the daemon socket "
     "is made, as root)",
     setFlag<&O::keepQlen>},
    {"lock-memory", T::Flag, nullptr, "false", nullptr, 0, 0, nullptr, nullptr, false,
     "keep the daemon's memory in RAM (mlockall), so that a host short of memory does not "
     "page out its watchdog",
     setFlag<&O::lockMemory>},
    {"realtime", T::Flag, nullptr, "false", nullptr, 0, 0, nullptr, nullptr, false,
     "run the daemon's thread under SCHED_RR (priority 1; what it starts under the ordinary "
     "policy), so that busy cores and waking threads never delay it",
     setFlag<&O::realtime>},
    // Where being woken per datagram costs more than reading what came in
    // the last millisecond at once (from about this rate on, half the CPU
    // per ping); below it, waking costs less than reading on a cadence.
    {"read-cadence-above", T::Number, "N", "10000", nullptr, 0, 10000000, nullptr, nullptr, false,
     "from N datagrams a second on, read the daemon socket every millisecond rather than on "
     "each datagram (0: always on each)",
     setNumber<&O::readCadenceAbove>},
    {"on-miss-level0", T::Actions, "ACTION", "report", nullptr, 0, 0, nullptr, nullptr, true,
     "what to do when a level-0 client misses its margin", setMissActions<0>},
    {"on-miss-level1", T::Actions, "ACTION", "report", nullptr, 0, 0, nullptr, nullptr, true,
     "likewise for level 1", setMissActions<1>},
    {"on-miss-level2", T::Actions, "ACTION", "report", nullptr, 0, 0, nullptr, nullptr, true,
     "likewise for level 2", setMissActions<2>},
    {"on-abort-all", T::Actions, "ACTION", "report", nullptr, 0, 0, nullptr, nullptr, true,
     "what to do when a client asks to abort all", setActions<&O::onAbortAll>},
    {"host-actions-allow", T::Users, "USER,@GROUP,...", "", "none, only root", 0, 0, nullptr,
     nullptr, true,
     "who besides root may fire the actions that reach beyond their own processes "
     "(nodedown, exec:, reset): users and groups by name or number; other users' misses "
     "are reported, not acted on",
     setHostActionsAllow},
    {"action-timeout", T::Number, "SECONDS", "30", nullptr, 1, 86400, "seconds", nullptr, true,
     "end an exec: program after SECONDS: SIGTERM, then SIGKILL 5 s later",
     setNumber<&O::actionTimeoutS>},
    {"watchdog-device", T::Path, "PATH", "", "none", 0, 0, nullptr, nullptr, false,
     "keep the watchdog device PATH (e.g. /dev/watchdog) fed while the daemon's loop is "
     "healthy",
     setPath<&O::watchdogDevice, true>},
    // At most what the kernel's interface takes as an int; drivers refuse
    // what they cannot do.
    {"watchdog-timeout", T::Number, "SECONDS", "0", "the driver's", 0, 86400, "seconds", nullptr,
     false, "set the device's timeout where the driver takes it", setNumber<&O::watchdogTimeoutS>},
    {"watchdog-keep-armed", T::Flag, nullptr, "false", nullptr, 0, 0, nullptr, nullptr, true,
     "leave the device armed when wdd stops (otherwise a clean stop disarms it)",
     setFlag<&O::watchdogKeepArmed>},
    // On persistent storage, unlike the state directory (/run), since the
    // reason of a reset must outlive the reboot it causes.
    {"record-dir", T::Path, "DIR", "/var/lib/wdd", nullptr, 0, 0, nullptr, nullptr, false,
     "keep the reason of a reset in DIR, which must outlive a reboot; the daemon's own, "
     "writable by nobody else, as the state directory",
     setPath<&O::recordDir, false>},
    {"on-stall", T::Actions, "ACTION", "report", nullptr, 0, 0, nullptr, nullptr, true,
     "what to do, once, when the whole host stalls; the level actions of the misses "
     "inside a stall are held, and its host-wide steps run only for a stall of the host or "
     "one with clients of root or of --host-actions-allow",
     setActions<&O::onStall>},
    {"warn-at", T::Number, "PERCENT", "0", "off", 0, 99, nullptr, nullptr, true,
     "a 'late' event once a client has been silent for this share of its margin",
     setNumber<&O::warnAtPercent>},
    // A reload changes the stall rules for what they judge next; what a
    // stall going on has already decided stays (Watcher::reload).
    {"stall-share", T::Number, "PERCENT", "50", nullptr, 0, 100, nullptr, nullptr, true,
     "a stall when at least this share of the timed clients (and at least 4) miss within "
     "--stall-window, of at least this share of the users with timed clients (and at least "
     "2) (0: off)",
     setNumber<&O::stallSharePercent>},
    {"stall-window", T::Number, "MS", "500", nullptr, 10, 60000, "milliseconds", nullptr, true,
     "how close together those misses come, and how long a miss's level action waits to "
     "see whether a stall follows (only with 4 or more timed clients)",
     setNumber<&O::stallWindowMs>},
    {"stall-gap", T::Number, "MS", "1000", nullptr, 100, 600000, "milliseconds", nullptr, true,
     "a stall when the daemon's own loop ran this much later than it should have, or the "
     "host was suspended this long",
     setNumber<&O::stallGapMs>},
    {"stall-hold", T::Number, "MS", "10000", nullptr, 100, 600000, "milliseconds", nullptr, true,
     "the longest a stall holds level actions; a client's silence is held once",
     setNumber<&O::stallHoldMs>},
    {"events-max", T::Number, "N", "10000", nullptr, 1, 1000000, nullptr, nullptr, false,
     "keep the last N events in the state directory", setNumber<&O::eventsMax>},
    {"metrics-file", T::Path, "PATH", "", "none", 0, 0, nullptr, nullptr, false,
     "write the metrics in Prometheus's text format to PATH (atomically, through a "
     "temporary nobody can foresee) every --metrics-interval seconds; its directory sticky "
     "if others may write to it; mode 0600 while it names clients",
     setMetricsFile},
    {"metrics-interval", T::Number, "S", "15", nullptr, 1, 86400, "seconds", nullptr, true,
     "seconds between writes of the metrics file", setNumber<&O::metricsIntervalS>},
    {"metrics-per-client", T::Flag, nullptr, "false", nullptr, 0, 0, nullptr, nullptr, true,
     "add a series per client (the time of its last ping)", setFlag<&O::metricsPerClient>},
    {"metrics-group", T::Group, "NAME", "", "none", 0, 0, nullptr, nullptr, true,
     "let group NAME (the metrics exporter's) read the metrics file: mode 0640 and that group, "
     "also while it names clients",
     setGroup<&O::metricsGroup, &O::metricsGid>},
    {"metrics-misses-max", T::Number, "N", "100", nullptr, 0, 10000, nullptr, nullptr, true,
     "at most N series naming the clients that missed in the last hour, by user, description "
     "and level (0: none)",
     setNumber<&O::metricsMissesMax>},
    {"log", T::Choice, "WHERE", "auto", "the journal when standard error is connected to it", 0, 0,
     nullptr, "auto, stderr or journal", false, "where log lines go", setLog},
    {"verbose", T::Flag, nullptr, "false", nullptr, 0, 0, nullptr, nullptr, true,
     "log every accepted and refused datagram", setFlag<&O::verbose>},
    {"quiet", T::Flag, nullptr, "false", nullptr, 0, 0, nullptr, nullptr, true,
     "log only misses, abort-alls, warnings and errors", setFlag<&O::quiet>},
    {"help", T::Flag, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, false,
     "print this help and exit", nullptr},
    {"version", T::Flag, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, false,
     "print the version and exit", nullptr},
};

// A null default marks an option of the command line only (config, check-config, help, version);
// an empty string is a real default. Those rows have no setter either, so this must be asked
// before calling row.set or reading the default.
bool isSetting(const OptionRow &row) {
    return row.defaultText != nullptr;
}

// The pointer leads into the static table and stays valid for the whole run, which is why Given
// can keep it. The match is exact: an abbreviated option is unknown.
const OptionRow *findOption(const std::string &name) {
    for (const OptionRow &row : kRows)
        if (name == row.key) return &row;
    return nullptr;
}

// A flag's value as written in a file, as "true" or "false"; "" when it is
// neither.
std::string flagValue(const std::string &text) {
    // Case matters: "yes" is taken, "Yes" is not and ends up in fileSetting()'s refusal.
    if (text == "true" || text == "yes" || text == "1") return "true";
    if (text == "false" || text == "no" || text == "0") return "false";
    return "";
}

constexpr size_t kUsageWidth = 79;

// `text` filled into lines of kUsageWidth, the first continuing `line`, the
// others indented by `indent`.
std::string filled(const std::string &text, size_t indent, std::string line) {
    std::string out;
    // True when `line` brings no text beyond the indent. The first word then follows the padding
    // directly, without a blank of its own.
    bool empty = line.size() <= indent;
    // Pads a short head up to the help column: "  --warn-at=PERCENT" has 19 characters and gets 7
    // blanks to reach 26. A longer line is left as it is.
    line.resize(std::max(line.size(), indent), ' ');
    for (size_t at = 0; at < text.size();) {
        // The last word has no blank after it: find() then gives npos, which min() turns into the
        // end of the text, and `at` moves past it to end the loop.
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        // The 1 is the blank before the word. A line that is still empty takes its word whatever
        // the length, so an overlong word stands whole on its own line instead of breaking
        // forever.
        if (!empty && line.size() + 1 + word.size() > kUsageWidth) {
            out += line + "\n";
            line.assign(indent, ' ');
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    // The line being filled has not been written by the loop yet; without this the last line would
    // be lost.
    return out + line + "\n";
}

constexpr size_t kColumn = 26;

// "  name   help", the help in its column, on the name's line when the name
// leaves room.
std::string usageItem(const std::string &head, const std::string &help) {
    // The 1 keeps at least one blank between name and help. "  --max-clients-per-user=N" has 26
    // characters, one too many, so its help starts on the next line.
    if (head.size() + 1 > kColumn) return head + "\n" + filled(help, kColumn, "");
    return filled(help, kColumn, head);
}

// "  --key=VALUE  help (default X)".
std::string usageEntry(const OptionRow &row) {
    // Only help has a short form; scanCommandLine() knows "-h" as a special case outside the
    // table.
    std::string head =
        std::string(row.key) == "help" ? "  -h, --help" : "  --" + std::string(row.key);
    if (row.placeholder) head += "=" + std::string(row.placeholder);
    std::string text = row.help;
    // The command-line-only rows have no default to show, and their null defaultText must not be
    // printed as one.
    if (isSetting(row)) text += " (default " + defaultShown(row) + ")";
    return usageItem(head, text);
}

std::string usageText() {
    std::string out = kUsageHead;
    for (const OptionRow &row : kRows)
        out += usageEntry(row);
    out += "\nACTION is one of:\n";
    size_t kinds = 0;
    const ActionKindInfo *kind = actionKinds(&kinds);
    for (size_t i = 0; i < kinds; ++i)
        out += usageItem("  " + std::string(kind[i].usage), kind[i].help);
    // The reloadable keys come from the table, so marking a row reloadable updates this paragraph
    // by itself.
    return out + kUsageFile +
           filled(std::string(kUsageReload) + reloadableKeys() + "; the others need a restart.", 0,
                  "");
}

// Sets one setting and remembers its text for --check-config and reloads.
std::string applySetting(const OptionRow &row, const std::string &value, Options *o) {
    // The text is kept only once the setter has accepted it, so that `given` matches the members.
    // A key set twice keeps its last text, and this is how the command line overrides the file.
    std::string error = row.set(row, value, o);
    if (error.empty()) o->given[row.key] = value;
    return error;
}

// What no single setting can tell: settings that exclude or need each
// other. "" when they fit together; a message that names the place of the
// setting at fault ("PATH:LINE: ") when it came from the file.
std::string checkTogether(const Options &o) {
    // Gives "" for a setting that the file did not set or that the command line overrode, since
    // buildOptions() drops the place of the latter. The message then reads as one about the
    // command line.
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
    // Each step of a list is looked at, not only the first, so that "report,reset" without a
    // device is refused too.
    for (const auto &l : lists)
        for (const Action &a : l.list->steps)
            if (a.kind == Action::Kind::Reset && o.watchdogDevice.empty())
                return at(l.key) + "the action 'reset' needs a watchdog device (--watchdog-device)";
    return "";
}

// A message from checkTogether() is about the file when it names a place
// in it.
bool aboutTheFile(const Options &o, const std::string &message) {
    // The colon matters: it ends the path, as in the "PATH:LINE: " that checkTogether() puts in
    // front. This decides between exit status 1 and 2.
    return message.rfind(o.configPath + ":", 0) == 0;
}

// One setting of the file: the key must name a setting of the table.
std::string fileSetting(const std::string &key, const std::string &value, size_t line, Options *o) {
    // Noted before the value is checked, which does no harm: a refusal ends the reading and the
    // whole build with it.
    o->givenAt[key] = o->configPath + ":" + std::to_string(line);
    const OptionRow *option = findOption(key);
    if (option == nullptr) return "unknown key '" + key + "'";
    if (!isSetting(*option)) return "'" + key + "' is an option of the command line only";
    // Only flags need translating; other values go to their setter as written. The parser adds
    // "PATH:LINE: " to whatever refusal comes back.
    if (option->type != OptionType::Flag) return applySetting(*option, value, o);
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
    // A missing file is an error only when --config named it; the default one may be absent, and
    // the defaults then stand.
    if (read == ConfigRead::Missing && o->configNamed)
        return o->configPath + ": cannot be opened: " + errnoText(ENOENT);
    return read == ConfigRead::Failed ? error : "";
}

// One option of the command line and its value ("true" for a flag).
struct Given {
    const OptionRow *option;
    std::string value;
};

// Splits the command line into options. Returns -1, or the exit status
// after a message (or after --help and --version).
int scanCommandLine(const std::vector<std::string> &args, std::vector<Given> *out,
                    Failure *failure) {
    // Goes from left to right and stops at the first thing that settles the matter: an unknown
    // option before --help is an error, one after it is never seen. Values are only collected here
    // and judged later, in buildOptions().
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "-h") {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        }
        // There are no positional arguments, so a bare word and the separator "--" are both
        // refused.
        if (arg.rfind("--", 0) != 0 || arg == "--")
            return usageError("unexpected argument '" + arg + "'", failure);
        const size_t eq = arg.find('=');
        // The name lies between the dashes and the '='. For "--max-clients=4096" eq is 13, so 11
        // characters are taken from position 2.
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionRow *option = findOption(name);
        if (option == nullptr) return usageError("unknown option '--" + name + "'", failure);
        std::string value = "true";
        if (option->type != OptionType::Flag) {
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                // Takes the next argument as the value even if it starts with dashes, and steps
                // over it so that it is not read as an option.
                value = args[++i];
            } else {
                return usageError("option '--" + name + "' needs a value", failure);
            }
        } else if (eq != std::string::npos) {
            // "--verbose=false" is refused, so the command line can only turn a flag on; a flag
            // set in the file cannot be turned off from here.
            return usageError("option '--" + name + "' takes no value", failure);
        }
        if (name == "help") {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        }
        if (name == "version") {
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
    // A first pass for what must be known before the file is read, above all which file. With
    // --config given twice, the last one counts.
    for (const Given &g : given) {
        if (std::string(g.option->key) == "config") {
            o->configPath = g.value;
            o->configNamed = true;
        }
        if (std::string(g.option->key) == "check-config") *check = true;
    }
    const std::string error = loadFile(o);
    if (!error.empty()) {
        failure->status = 1;
        failure->message = error;
        return 1;
    }
    // The second pass comes after the file, so that the command line wins over it.
    for (const Given &g : given) {
        if (!isSetting(*g.option)) continue;
        // The setting no longer comes from the file, and a clash found below must not blame a line
        // that was overridden.
        o->givenAt.erase(g.option->key);
        const std::string why = applySetting(*g.option, g.value, o);
        if (!why.empty()) return usageError(why, failure);
    }
    // Checked only once both sources are in: 'reset' in the file may rely on a --watchdog-device
    // of the command line.
    const std::string clash = checkTogether(*o);
    if (clash.empty()) return -1;
    if (!aboutTheFile(*o, clash)) return usageError(clash, failure);
    failure->status = 1;
    failure->message = clash;
    return 1;
}

// The text in force: as given, else the default. Callers pass only rows for which isSetting()
// holds, since a null default cannot become a string.
std::string textOf(const Options &o, const OptionRow &option) {
    auto it = o.given.find(option.key);
    return it == o.given.end() ? option.defaultText : it->second;
}

}  // namespace

// Calls the setters directly and not through applySetting(), so `given` stays empty and tells what
// was really set. A refusal is ignored here, so each default in the table must be one that its own
// setter accepts.
Options::Options() {
    for (const OptionRow &row : kRows)
        if (isSetting(row)) row.set(row, row.defaultText, this);
}

// Built on the first call and shared from then on; the language makes that first use safe between
// threads.
const Options &defaultOptions() {
    static const Options defaults;
    return defaults;
}

const OptionRow *optionRows(size_t *count) {
    *count = std::size(kRows);
    return kRows;
}

// Joins the default and its meaning: "0: off" for warn-at, the meaning alone where the default is
// empty, as "none" for metrics-file.
std::string defaultShown(const OptionRow &row) {
    const std::string text = row.defaultText ? row.defaultText : "";
    if (row.defaultMeaning == nullptr) return text;
    return text.empty() ? row.defaultMeaning : text + ": " + row.defaultMeaning;
}

// Worded to follow "needs" in refused(). For stall-window it gives "a number of milliseconds from
// 10 to 60000".
std::string valueText(const OptionRow &row) {
    switch (row.type) {
    case OptionType::Flag:
        return "a flag (true, false, yes, no, 1 or 0)";
    case OptionType::Number:
        return "a number" + (row.unit ? " of " + std::string(row.unit) : std::string()) + " from " +
               std::to_string(row.low) + " to " + std::to_string(row.high);
    case OptionType::Path:
        return "an absolute path";
    case OptionType::Group:
        return "a group's name";
    case OptionType::Actions:
        return "an action or a list of actions";
    case OptionType::Users:
        return "users and @groups, by name or number, separated by commas";
    case OptionType::Choice:
        return std::string("one of ") + row.choices;
    }
    // Reached only by a type without a case above; the switch has no default, so that a compiler
    // can warn about a new type left out.
    return "";
}

std::string reloadableKeys() {
    std::string out;
    for (const OptionRow &row : kRows)
        if (isSetting(row) && row.reloadable)
            out += (out.empty() ? "" : ", ") + std::string(row.key);
    return out;
}

// Returns -1 when the daemon is to run, else the exit status: 0 after help, version or
// --check-config, 1 for a fault in the file, 2 for one on the command line.
int parseOptions(int argc, char **argv, Options *options) {
    // Kept because a reload builds the options anew from these same arguments. argv[0] is left
    // out, so argc must be at least 1.
    options->commandLine.assign(argv + 1, argv + argc);
    bool check = false;
    Failure failure;
    const int rc = buildOptions(options, &check, &failure);
    // Through the log, so that under a service manager the line is an error.
    if (failure.status >= 0) logLineAt(LOG_ERR, "%s", failure.message.c_str());
    if (failure.status == 2) std::fputs("Try 'wdd --help' for more information.\n", stderr);
    if (rc >= 0) return rc;
    // --check-config prints only after the whole build has succeeded, so a bad setting gives its
    // message and no listing.
    if (!check) return -1;
    std::fputs(settingsText(*options).c_str(), stdout);
    return 0;
}

// One line per setting in the order of the table, in the file's own 'key = value' form and with
// defaults included.
std::string settingsText(const Options &o) {
    std::string out;
    for (const OptionRow &row : kRows)
        if (isSetting(row)) out += std::string(row.key) + " = " + textOf(o, row) + "\n";
    return out;
}

bool reloadOptions(const Options &running, Reload *reload, std::string *error) {
    // Starts from the defaults and not from `running`, so that a line deleted from the file falls
    // back: without its "warn-at = 30", warn-at is 0 again and counts as changed.
    Options fresh;
    fresh.commandLine = running.commandLine;
    bool check = false;
    Failure failure;
    if (buildOptions(&fresh, &check, &failure) >= 0) {
        *error = failure.message.empty() ? "the command line no longer holds" : failure.message;
        return false;
    }
    Reload out;
    // Begins as a copy of the running options, so that settings needing a restart keep their
    // present value and text.
    out.next = running;
    // The places are those of the file as just read, so that a clash found below names a line that
    // exists now.
    out.next.givenAt = fresh.givenAt;
    for (const OptionRow &option : kRows) {
        if (!isSetting(option)) continue;
        // Compares the texts, not the parsed values: "030" in place of "30" counts as a change and
        // is applied again.
        const std::string now = textOf(running, option), then = textOf(fresh, option);
        if (now == then) continue;
        if (!option.reloadable) {
            // The old text stays in out.next, so each later reload names this setting again until
            // the file agrees with the running value or the daemon restarts.
            out.needRestart.push_back(option.key);
            continue;
        }
        const std::string why = applySetting(option, then, &out.next);
        if (!why.empty()) {
            *error = why;
            return false;
        }
        out.applied.push_back(std::string(option.key) + " = " + then);
    }
    // buildOptions() checked the fresh settings, but this mix can still clash. Say the file gains
    // a watchdog-device and 'reset' in on-stall: the first needs a restart and stays "", the
    // second would apply, and so the reload is refused.
    const std::string clash = checkTogether(out.next);
    if (!clash.empty()) {
        *error = clash;
        return false;
    }
    *reload = std::move(out);
    // *reload is written only just above, after the last check, so a failed reload hands the
    // caller nothing half done.
    return true;
}

}  // namespace riz::wdd
