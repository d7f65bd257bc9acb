/*
 * Turns the command line into an Options structure, or settles at once with which status the
 * process must end. parseOptions goes through argv from left to right, splits each argument into a
 * name and a value and looks the name up in kOptionTable; apply then checks the value and stores
 * it. Inside, -1 means go on, and any result from 0 up is an exit status that ends the parsing.
 * What was stored before such an end stays in the structure, so it is complete only after -1.
 */
#include "riz/wdd/options.h"

#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "riz/wdd/version.h"

namespace riz::wdd {
namespace {

// The figures in this text are typed by hand: 65536 repeats kDefaultMaxClients and has to change
// together with it.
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
    "  --verbose               log every accepted and refused datagram\n"
    "  --quiet                 log only misses, abort-alls, warnings and errors\n"
    "  -h, --help              print this help and exit\n"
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
    "                          WDD_MARGIN, WDD_LATE_MS\n"
    "\n"
    "Log lines go to standard error. SIGTERM or SIGINT stops the daemon; its\n"
    "registrations are kept in the state directory for the next start.\n";

// Both strings are always passed to the format, so a message with a single value ends in a second
// %s, which prints the empty detail. The result is the exit status 2, so that callers can return
// the call itself.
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
// kMiss0 to kMiss2 must stay consecutive and in this order, since apply subtracts kMiss0 to get
// the level.
enum Id {
    kStateDir,
    kGroup,
    kMaxClients,
    kKeepQlen,
    kMiss0,
    kMiss1,
    kMiss2,
    kAbortAll,
    kVerbose,
    kQuiet,
    kHelp,
    kVersion
};
// Names stand without their leading dashes, as parseOptions cuts those off before it compares.
constexpr OptionInfo kOptionTable[] = {
    {"state-dir", true, kStateDir},
    {"group", true, kGroup},
    {"max-clients", true, kMaxClients},
    {"keep-qlen", false, kKeepQlen},
    {"on-miss-level0", true, kMiss0},
    {"on-miss-level1", true, kMiss1},
    {"on-miss-level2", true, kMiss2},
    {"on-abort-all", true, kAbortAll},
    {"verbose", false, kVerbose},
    {"quiet", false, kQuiet},
    {"help", false, kHelp},
    {"version", false, kVersion},
};
// Only --help is reached by index, at row 10. An option added before it in the enum but not in the
// table, or the other way round, stops the build here.
static_assert(kOptionTable[kHelp].id == kHelp, "-h finds --help by its id");

// An option given twice simply overwrites its field, so the last one wins.
int apply(const OptionInfo &option, const std::string &value, Options *o) {
    std::string error;
    switch (option.id) {
    case kStateDir:
        if (value.empty() || value[0] != '/')
            return bad("--state-dir needs an absolute path, got '%s'%s", value.c_str());
        o->stateDir = value;
        return -1;
    case kGroup: {
        // getgrnam returns a pointer to static storage that a later lookup may overwrite, so the
        // gid is copied out at once.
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
        // strtoul alone is too lenient: it takes "-5" and wraps it to a huge number, and it stops
        // quietly at the x of "12x", which only *end shows. errno was cleared above because
        // strtoul sets it on overflow but never resets it.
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
    case kAbortAll: {
        Action action;
        if (!parseAction(value, &action, &error))
            return bad("--%s: %s", option.name, error.c_str());
        // The subtraction maps the three ids to the indexes 0, 1 and 2 of onMiss. The action is
        // stored only once it has parsed, so a bad one leaves the old value.
        if (option.id == kAbortAll)
            o->onAbortAll = action;
        else
            o->onMiss[option.id - kMiss0] = action;
        return -1;
    }
    case kVerbose:
        o->verbose = true;
        return -1;
    case kQuiet:
        o->quiet = true;
        return -1;
    case kHelp:
        std::fputs(kUsage, stdout);
        return 0;
    // Only kVersion arrives here today, but a new id without a case of its own would print the
    // version too.
    default:
        std::printf("wdd %s\n", kVersionText);
        return 0;
    }
}

}  // namespace

// The first argument that yields a status decides: --help before an unknown option prints the help
// and gives 0, after it the result is 2.
int parseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h") return apply(kOptionTable[kHelp], "", options);
        // rfind with position 0 can match only at the start, so this is a prefix test. A lone "--"
        // is refused as well.
        if (arg.rfind("--", 0) != 0 || arg == "--")
            return bad("unexpected argument '%s'%s", arg.c_str());
        const size_t eq = arg.find('=');
        // For "--group=ops", eq is 7 and the name is the 5 characters from index 2. Only the first
        // '=' splits, so a value may hold more of them.
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionInfo *option = nullptr;
        for (const OptionInfo &s : kOptionTable)
            if (name == s.name) option = &s;
        if (option == nullptr) return bad("unknown option '--%s'%s", name.c_str());
        std::string value;
        // "--group=" gives an empty value, which apply judges, while "--group" as the last word
        // has none and is refused here. The separate form takes the next argument whatever it
        // looks like.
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
    // Checked after the loop, so the order of the two does not matter, and --help still works
    // beside them.
    if (options->verbose && options->quiet)
        return bad("--verbose and --quiet exclude each other%s%s", "");
    return -1;
}

}  // namespace riz::wdd
