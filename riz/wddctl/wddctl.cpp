// wddctl: asks a running wdd for its status, to declare the node down or
// up, or to acknowledge registrations lost at start, over the daemon's
// control socket in its state directory.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "riz/common/clock.h"
#include "riz/common/sys.h"
#include "riz/common/unique_fd.h"
#include "riz/common/unix_address.h"
#include "riz/wdd/core/control_protocol.h"
#include "riz/wdd/core/version.h"

namespace {

constexpr char kUsage[] =
    "Usage: wddctl [OPTION]... COMMAND\n"
    "Talks to the running wdd over the control socket in its state directory\n"
    "(only root and the daemon's own user may use it).\n"
    "\n"
    "Commands:\n"
    "  status [--json]       the registrations (pid, tid, description, margin,\n"
    "                        level, time since the last ping, state) and the\n"
    "                        daemon's counters; --json prints the same as JSON\n"
    "  status PID[/TID] [--json]\n"
    "                        one process's (or thread's) registrations, their\n"
    "                        state and their recent events; exit status 3 when\n"
    "                        any of them is in a miss\n"
    "  test-action LEVEL     run the actions of level 0, 1 or 2 for a stand-in\n"
    "                        event (WDD_EVENT=test) and print what each did;\n"
    "                        only exec: programs run (root only)\n"
    "  nodedown on           create the node-down marker: registrations fail\n"
    "  nodedown off          remove it\n"
    "  nodedown status       say whether it is there; the exit status tells too\n"
    "  pause [--for=DURATION] [REASON]\n"
    "                        a maintenance pause: misses are still reported and\n"
    "                        counted, but no action runs; ends by itself after\n"
    "                        DURATION (90s, 10m, 2h; default 1h, at most 24h)\n"
    "  resume                end the pause now\n"
    "  reset-reason clear    forget the resets recorded by the 'reset' action\n"
    "                        (status shows them until then)\n"
    "  state-loss ack        acknowledge that registrations were lost at start\n"
    "                        (a damaged state file, set aside): status stops\n"
    "                        warning about it\n"
    "  events                the event history: misses, late warnings, stalls,\n"
    "                        recoveries, exits, ... with what each action did\n"
    "    --last=N            only the last N events\n"
    "    --since=TIME        only events from TIME on: @EPOCH-SECONDS,\n"
    "                        YYYY-MM-DD[THH:MM[:SS]] (local time), or -30s, -5m,\n"
    "                        -2h, -1d (that long ago)\n"
    "    --json              JSON Lines, one object per event\n"
    "    --follow            then print each new event as it comes, until\n"
    "                        interrupted\n"
    "  metrics               the metrics in Prometheus's text format\n"
    "    --openmetrics       in OpenMetrics instead\n"
    "\n"
    "Options (before or after the command):\n"
    "  --state-dir=DIR       the daemon's state directory (default /run/wdd)\n"
    "  --json                with status (also of one client) or events: print\n"
    "                        JSON\n"
    "  -h, --help            print this help and exit\n"
    "  --version             print the version and exit\n"
    "  --                    what follows is no option\n"
    "\n"
    "Exit status: 0 done (for 'nodedown status': the marker is present, the\n"
    "node is down; for 'status PID': none of its clients is in a miss); 1 wdd\n"
    "could not be reached or refused (for 'status PID': no such registration);\n"
    "2 a bad command line; 3 for 'nodedown status': the marker is absent, the\n"
    "node is up; for 'status PID': a client shown is in a miss.\n";

// Exit statuses besides 0, as in the help above.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitMarkerAbsent = 3;
constexpr int kExitInMiss = 3;

constexpr int kTimeoutMs = 10000;

int usageError(const std::string &message) {
    std::fprintf(stderr, "wddctl: %s\nTry 'wddctl --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

// A daemon whose state directory is read-only listens on an abstract
// socket instead (see control_protocol.h). Anybody may bind that name, so
// a peer there is believed only when it owns the state directory, as the
// daemon must.
riz::UniqueFd connectAbstract(const std::string &stateDir) {
    struct stat st {};
    const std::string name = riz::wdd::abstractControlName(stateDir);
    const riz::UnixAddress addr = riz::abstractUnixAddress(name.data(), name.size());
    riz::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (stat(stateDir.c_str(), &st) != 0 || !addr || !fd ||
        riz::sys::retryOnEintr([&] { return connect(fd.get(), addr.get(), addr.len); }) != 0)
        return riz::UniqueFd();
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer ||
        peer.uid != st.st_uid)
        return riz::UniqueFd();
    return fd;
}

// Sends `request` and returns the daemon's whole answer; exits on failure.
// With `stream`, an answer that begins with "OK" is printed as it comes,
// without a time limit, until the daemon closes the connection; *reply is
// then "OK" and the last line printed.
int exchange(const std::string &stateDir, const std::string &request, std::string *reply,
             bool stream = false) {
    std::string lastLine;
    const std::string path = stateDir + "/" + riz::wdd::kControlName;
    const riz::UnixAddress addr = riz::unixAddress(path.data(), path.size());
    if (!addr) return usageError("state directory path too long");
    riz::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd ||
        riz::sys::retryOnEintr([&] { return connect(fd.get(), addr.get(), addr.len); }) != 0) {
        const int error = errno;
        fd = connectAbstract(stateDir);
        errno = error;
    }
    if (!fd) {
        // The state directory and the control socket are the daemon's: for
        // anybody else the answer is the same whether wdd runs or not.
        if (errno == EACCES || errno == EPERM) {
            std::fprintf(stderr,
                         "wddctl: cannot reach wdd at %s: %s\n"
                         "wddctl: only root and the user wdd runs as may use wddctl\n",
                         path.c_str(), std::strerror(errno));
            return kExitFailed;
        }
        std::fprintf(stderr,
                     "wddctl: cannot reach wdd at %s: %s\n"
                     "wddctl: is wdd running with state directory %s? --state-dir=DIR names "
                     "another\n",
                     path.c_str(), std::strerror(errno), stateDir.c_str());
        return kExitFailed;
    }
    const std::string line = request + "\n";
    if (riz::sys::retryOnEintr([&] {
            return send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
        }) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "wddctl: cannot send to wdd: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    const int64_t deadline = riz::monotonicMs() + kTimeoutMs;
    char buf[65536];
    bool streaming = false;
    for (;;) {
        pollfd pfd{fd.get(), POLLIN, 0};
        const int ready = riz::sys::retryOnEintr(
            [&] { return poll(&pfd, 1, streaming ? -1 : riz::sys::remainingMs(deadline)); });
        if (ready <= 0) {
            std::fprintf(stderr, "wddctl: no answer from wdd within %d s\n", kTimeoutMs / 1000);
            return kExitFailed;
        }
        const ssize_t n = riz::sys::retryOnEintr([&] { return read(fd.get(), buf, sizeof buf); });
        if (n < 0) {
            std::fprintf(stderr, "wddctl: cannot read from wdd: %s\n", std::strerror(errno));
            return kExitFailed;
        }
        if (n == 0) break;
        reply->append(buf, static_cast<size_t>(n));
        if (stream && !streaming && reply->rfind("OK\n", 0) == 0) {
            streaming = true;
            reply->erase(0, 3);
        }
        if (streaming) {
            // Each event as soon as it came, for scripts reading a pipe.
            if (std::fwrite(reply->data(), 1, reply->size(), stdout) != reply->size() ||
                std::fflush(stdout) != 0)
                return 1;
            lastLine += *reply;
            const size_t end = lastLine.find_last_of('\n', lastLine.size() - 2);
            if (end != std::string::npos && lastLine.size() > 1) lastLine.erase(0, end + 1);
            reply->clear();
        }
    }
    if (streaming) *reply = "OK\n" + lastLine;
    return 0;
}

// What the command line asks for. Options may stand anywhere, before or
// after the command's words; "--" ends them.
struct CommandLine {
    std::string stateDir = riz::wdd::kDefaultStateDir;
    bool json = false;
    bool follow = false;
    bool openMetrics = false;
    std::string last;      // as given
    std::string since;     // as given
    std::string pauseFor;  // --for=DURATION, "" when not given
    std::vector<std::string> words;
};

// The value of "--name=VALUE" or "--name VALUE" at argv[*i]; false when
// `arg` is not that option. A missing value is reported in *error.
bool valueOption(const std::string &arg, const char *name, int argc, char **argv, int *i,
                 std::string *value, std::string *error) {
    const std::string flag = std::string("--") + name;
    if (arg.rfind(flag + "=", 0) == 0) {
        *value = arg.substr(flag.size() + 1);
        return true;
    }
    if (arg != flag) return false;
    if (*i + 1 >= argc) {
        *error = "option '" + flag + "' needs a value";
        return true;
    }
    *value = argv[++*i];
    return true;
}

// Seconds since the epoch of a --since value; false when it is none.
bool parseSince(const std::string &text, int64_t *epochUs) {
    if (text.empty()) return false;
    char *end = nullptr;
    if (text[0] == '@') {
        const double s = std::strtod(text.c_str() + 1, &end);
        if (end == text.c_str() + 1 || *end != '\0') return false;
        *epochUs = static_cast<int64_t>(s * 1e6);
        return true;
    }
    if (text[0] == '-') {
        const long long n = std::strtoll(text.c_str() + 1, &end, 10);
        if (end == text.c_str() + 1 || n < 0 || std::strlen(end) != 1) return false;
        const int64_t unit = *end == 's'   ? 1
                             : *end == 'm' ? 60
                             : *end == 'h' ? 3600
                             : *end == 'd' ? 86400
                                           : 0;
        if (unit == 0) return false;
        *epochUs = (static_cast<int64_t>(time(nullptr)) - n * unit) * 1'000'000;
        return true;
    }
    tm parts{};
    const char *rest = strptime(text.c_str(), "%Y-%m-%d", &parts);
    if (rest == nullptr) return false;
    if (*rest == 'T' || *rest == ' ') {
        const char *withSeconds = strptime(rest + 1, "%H:%M:%S", &parts);
        rest = withSeconds != nullptr ? withSeconds : strptime(rest + 1, "%H:%M", &parts);
        if (rest == nullptr) return false;
    }
    if (*rest != '\0') return false;
    parts.tm_isdst = -1;
    const time_t t = mktime(&parts);
    if (t == static_cast<time_t>(-1)) return false;
    *epochUs = static_cast<int64_t>(t) * 1'000'000;
    return true;
}

// Returns -1 to go on, or the exit status when wddctl must stop at once.
int parseCommandLine(int argc, char **argv, CommandLine *line) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            line->words.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("wddctl %s\n", riz::wdd::kVersionText);
            return 0;
        } else if (arg.rfind("--state-dir=", 0) == 0) {
            line->stateDir = arg.substr(12);
        } else if (arg == "--state-dir") {
            if (i + 1 >= argc) return usageError("option '--state-dir' needs a value");
            line->stateDir = argv[++i];
        } else if (arg.rfind("--for=", 0) == 0) {
            line->pauseFor = arg.substr(6);
            if (line->pauseFor.empty()) return usageError("option '--for' needs a duration");
        } else if (arg == "--for") {
            if (i + 1 >= argc) return usageError("option '--for' needs a duration");
            line->pauseFor = argv[++i];
        } else if (arg == "--json") {
            line->json = true;
        } else if (arg == "--follow") {
            line->follow = true;
        } else if (arg == "--openmetrics") {
            line->openMetrics = true;
        } else if (std::string error;
                   valueOption(arg, "last", argc, argv, &i, &line->last, &error) ||
                   valueOption(arg, "since", argc, argv, &i, &line->since, &error)) {
            if (!error.empty()) return usageError(error);
        } else if (arg.rfind("--json=", 0) == 0) {
            return usageError("option '--json' takes no value");
        } else {
            return usageError("unknown option '" + arg + "'");
        }
    }
    if (line->stateDir.empty() || line->stateDir[0] != '/')
        return usageError("--state-dir needs an absolute path");
    return -1;
}

// "pause SECONDS REASON": the duration checked, the reason the words after
// the command, cut to what the daemon keeps.
int pauseRequest(const CommandLine &line, std::string *request) {
    if (line.json) return usageError("option '--json' goes only with 'status'");
    long seconds = riz::wdd::kDefaultPauseS;
    if (!line.pauseFor.empty()) {
        seconds = riz::wdd::parsePauseDuration(line.pauseFor);
        if (seconds < 0 || seconds > riz::wdd::kMaxPauseS)
            return usageError(
                "--for needs a duration from 1s to 24h (such as 90s, 10m or 2h), got '" +
                line.pauseFor + "'");
    }
    std::string reason;
    for (size_t i = 1; i < line.words.size(); ++i)
        reason += (i > 1 ? " " : "") + line.words[i];
    for (char &c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    if (reason.size() > riz::wdd::kMaxPauseReason) reason.resize(riz::wdd::kMaxPauseReason);
    *request = "pause " + std::to_string(seconds) + (reason.empty() ? "" : " " + reason);
    return -1;
}

// The control request of the command, or the exit status of a message
// about it.
int requestOf(const CommandLine &line, std::string *request) {
    const std::vector<std::string> &words = line.words;
    if (words.empty()) return usageError("no command given");
    if (!line.pauseFor.empty() && words[0] != "pause")
        return usageError("option '--for' goes only with 'pause'");
    const bool eventsOnly = line.follow || !line.last.empty() || !line.since.empty();
    if (words.size() == 1 && words[0] == "events") {
        *request = "events";
        if (!line.last.empty()) {
            if (line.last.find_first_not_of("0123456789") != std::string::npos ||
                line.last.size() > 9)
                return usageError("--last needs a number, got '" + line.last + "'");
            *request += " last=" + line.last;
        }
        if (!line.since.empty()) {
            int64_t sinceUs = 0;
            if (!parseSince(line.since, &sinceUs))
                return usageError(
                    "--since needs @SECONDS, YYYY-MM-DD[THH:MM[:SS]] or -N[smhd], got '" +
                    line.since + "'");
            *request += " since=" + std::to_string(sinceUs);
        }
        if (line.json) *request += " json";
        if (line.follow) *request += " follow";
        return line.openMetrics ? usageError("option '--openmetrics' goes only with 'metrics'")
                                : -1;
    }
    if (eventsOnly)
        return usageError("options '--last', '--since' and '--follow' go only with 'events'");
    if (words.size() == 1 && words[0] == "metrics") {
        if (line.json) return usageError("option '--json' does not go with 'metrics'");
        *request = line.openMetrics ? "metrics openmetrics" : "metrics";
        return -1;
    }
    if (line.openMetrics) return usageError("option '--openmetrics' goes only with 'metrics'");
    if (words.size() == 1 && words[0] == "status") {
        *request = line.json ? "status json" : "status";
        return -1;
    }
    if (words.size() == 2 && words[0] == "status") {
        const std::string &id = words[1];
        const size_t slash = id.find('/');
        const bool digits =
            !id.empty() && id.find_first_not_of("0123456789/") == std::string::npos && slash != 0 &&
            slash + 1 != id.size() &&
            id.find('/', slash == std::string::npos ? 0 : slash + 1) == std::string::npos;
        if (!digits) return usageError("status takes PID or PID/TID, got '" + id + "'");
        *request = "client " + id + (line.json ? " json" : "");
        return -1;
    }
    if (words.size() == 2 && words[0] == "test-action") {
        if (line.json) return usageError("option '--json' does not go with 'test-action'");
        if (words[1] != "0" && words[1] != "1" && words[1] != "2")
            return usageError("test-action needs a level: 0, 1 or 2, got '" + words[1] + "'");
        *request = "test-action " + words[1];
        return -1;
    }
    if (words.size() == 2 && words[0] == "nodedown" &&
        (words[1] == "on" || words[1] == "off" || words[1] == "status")) {
        if (line.json) return usageError("option '--json' goes only with 'status'");
        *request = "nodedown " + words[1];
        return -1;
    }
    if (words.size() == 2 && words[0] == "state-loss" && words[1] == "ack") {
        if (line.json) return usageError("option '--json' goes only with 'status'");
        *request = "state-loss ack";
        return -1;
    }
    if (words[0] == "pause") return pauseRequest(line, request);
    if (words.size() == 1 && words[0] == "resume") {
        if (line.json) return usageError("option '--json' goes only with 'status'");
        *request = "resume";
        return -1;
    }
    if (words.size() == 2 && words[0] == "reset-reason" && words[1] == "clear") {
        if (line.json) return usageError("option '--json' goes only with 'status'");
        *request = "reset-reason clear";
        return -1;
    }
    std::string given;
    for (const std::string &w : words)
        given += (given.empty() ? "" : " ") + w;
    return usageError("unknown command '" + given + "'");
}

}  // namespace

int main(int argc, char **argv) {
    CommandLine line;
    int rc = parseCommandLine(argc, argv, &line);
    if (rc >= 0) return rc;
    std::string request;
    rc = requestOf(line, &request);
    if (rc >= 0) return rc;
    const std::string &stateDir = line.stateDir;

    std::string reply;
    // A test waits for its programs, as long as they take.
    const bool testing = request.rfind("test-action ", 0) == 0;
    rc = exchange(stateDir, request, &reply, line.follow || testing);
    if (rc != 0) return rc;
    const size_t nl = reply.find('\n');
    const std::string head = reply.substr(0, nl);
    const std::string body = nl == std::string::npos ? "" : reply.substr(nl + 1);
    if (testing && head == "OK") return body == "done: every action ok\n" ? 0 : kExitFailed;
    if (head == "OK" || head == "OK missed") {
        std::fwrite(body.data(), 1, body.size(), stdout);
        // A script asks with the exit status alone, as with `systemctl
        // is-active`.
        if (request == "nodedown status" && body.find("marker absent") != std::string::npos)
            return kExitMarkerAbsent;
        if (head == "OK missed") return kExitInMiss;
        return 0;
    }
    if (head.rfind("ERR ", 0) == 0) {
        std::fprintf(stderr, "wddctl: %s\n", head.substr(4).c_str());
        return kExitFailed;
    }
    std::fprintf(stderr, "wddctl: unexpected answer from wdd\n");
    return kExitFailed;
}
