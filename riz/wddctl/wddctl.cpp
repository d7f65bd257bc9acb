// wddctl: asks a running wdd for its status, to declare the node down or
// up, or to acknowledge registrations lost at start, over the daemon's
// control socket in its state directory.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

constexpr char kUsageHead[] =
    "Usage: wddctl [OPTION]... COMMAND\n"
    "Talks to the running wdd over the control socket in its state directory\n"
    "(only root and the daemon's own user may use it).\n"
    "\n"
    "Commands:\n";

constexpr char kUsageTail[] =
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

// The column where a command's help starts.
constexpr size_t kHelpColumn = 24;

// The usage, its commands from the command rows: each synopsis, and its
// help beside it (below it when the synopsis is too long).
std::string usageText() {
    std::string out = kUsageHead;
    for (const riz::wdd::CommandRow &row : riz::wdd::kCommandRows) {
        std::string line = std::string("  ") + row.synopsis;
        if (line.size() + 2 > kHelpColumn) {
            out += line + "\n";
            line.clear();
        }
        const std::string help = row.help;
        for (size_t start = 0; start < help.size();) {
            size_t end = help.find('\n', start);
            if (end == std::string::npos) end = help.size();
            line.resize(kHelpColumn, ' ');
            out += line + help.substr(start, end - start) + "\n";
            line.clear();
            start = end + 1;
        }
    }
    return out + kUsageTail;
}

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
            std::fputs(usageText().c_str(), stdout);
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

// The words of a synopsis after the command's, as wddctl takes them: the
// count of positional words ("status PID[/TID]": 1), -1 when a free text
// ends it ("pause [REASON]").
int positionalWords(const riz::wdd::CommandRow &row) {
    const std::string synopsis = row.synopsis;
    int count = 0;
    for (size_t at = synopsis.find(' '); at != std::string::npos; at = synopsis.find(' ', at + 1)) {
        const char first = synopsis[at + 1];
        if (first != '[') {
            ++count;
        } else if (synopsis[at + 2] != '-') {
            return -1;
        }
    }
    return count;
}

// The row whose first word and count of words the command line has.
const riz::wdd::CommandRow *rowOf(const std::vector<std::string> &words) {
    for (const riz::wdd::CommandRow &row : riz::wdd::kCommandRows) {
        const std::string synopsis = row.synopsis;
        const int positionals = positionalWords(row);
        if (synopsis.substr(0, synopsis.find(' ')) == words[0] &&
            (positionals < 0 || static_cast<size_t>(positionals) + 1 == words.size()))
            return &row;
    }
    return nullptr;
}

// An option goes with the commands whose synopsis names it: the message
// for one given with another.
int optionsFit(const riz::wdd::CommandRow &row, const CommandLine &line) {
    const struct {
        const char *option;
        bool given;
    } options[] = {
        {"--for", !line.pauseFor.empty()},   {"--last", !line.last.empty()},
        {"--since", !line.since.empty()},    {"--follow", line.follow},
        {"--openmetrics", line.openMetrics}, {"--json", line.json},
    };
    for (const auto &o : options) {
        if (!o.given || std::string(row.synopsis).find(o.option) != std::string::npos) continue;
        std::string with;
        for (const riz::wdd::CommandRow &other : riz::wdd::kCommandRows) {
            const std::string synopsis = other.synopsis;
            const std::string word = "'" + synopsis.substr(0, synopsis.find(' ')) + "'";
            if (synopsis.find(o.option) != std::string::npos &&
                with.find(word) == std::string::npos)
                with += (with.empty() ? "" : " and ") + word;
        }
        return usageError("option '" + std::string(o.option) + "' goes only with " + with);
    }
    return -1;
}

// "pause SECONDS REASON": the duration checked, the reason the words after
// the command, cut to what the daemon keeps.
int pauseRequest(const CommandLine &line, std::string *request) {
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

int eventsRequest(const CommandLine &line, std::string *request) {
    *request = "events";
    if (!line.last.empty()) {
        if (line.last.find_first_not_of("0123456789") != std::string::npos || line.last.size() > 9)
            return usageError("--last needs a number, got '" + line.last + "'");
        *request += " last=" + line.last;
    }
    if (!line.since.empty()) {
        int64_t sinceUs = 0;
        if (!parseSince(line.since, &sinceUs))
            return usageError("--since needs @SECONDS, YYYY-MM-DD[THH:MM[:SS]] or -N[smhd], got '" +
                              line.since + "'");
        *request += " since=" + std::to_string(sinceUs);
    }
    if (line.json) *request += " json";
    if (line.follow) *request += " follow";
    return -1;
}

int clientRequest(const CommandLine &line, std::string *request) {
    const std::string &id = line.words[1];
    const size_t slash = id.find('/');
    const bool digits =
        !id.empty() && id.find_first_not_of("0123456789/") == std::string::npos && slash != 0 &&
        slash + 1 != id.size() &&
        id.find('/', slash == std::string::npos ? 0 : slash + 1) == std::string::npos;
    if (!digits) return usageError("status takes PID or PID/TID, got '" + id + "'");
    *request = "client " + id + (line.json ? " json" : "");
    return -1;
}

int testActionRequest(const CommandLine &line, std::string *request) {
    const std::string &level = line.words[1];
    if (level != "0" && level != "1" && level != "2")
        return usageError("test-action needs a level: 0, 1 or 2, got '" + level + "'");
    *request = "test-action " + level;
    return -1;
}

// A row whose words on the command line are its words on the socket, the
// flags given as the words of the same name ("--json": "json").
int plainRequest(const riz::wdd::CommandRow &row, const CommandLine &line, std::string *request) {
    std::string given;
    for (size_t i = 1; i < line.words.size(); ++i)
        given += (given.empty() ? "" : " ") + line.words[i];
    if (line.json) given += given.empty() ? "json" : " json";
    if (line.openMetrics) given += given.empty() ? "openmetrics" : " openmetrics";
    std::vector<std::string> choices;
    if (riz::wdd::fixedArguments(row, &choices) &&
        std::find(choices.begin(), choices.end(), given) == choices.end())
        return usageError("unknown command '" + line.words[0] + " " + given + "'");
    *request = row.name + (given.empty() ? "" : " " + given);
    return -1;
}

// The control request of the command, or the exit status of a message
// about it.
int requestOf(const CommandLine &line, const riz::wdd::CommandRow **row, std::string *request) {
    using riz::wdd::Command;
    const std::vector<std::string> &words = line.words;
    if (words.empty()) return usageError("no command given");
    *row = rowOf(words);
    if (*row == nullptr) {
        std::string given;
        for (const std::string &w : words)
            given += (given.empty() ? "" : " ") + w;
        return usageError("unknown command '" + given + "'");
    }
    if (const int rc = optionsFit(**row, line); rc >= 0) return rc;
    switch ((*row)->id) {
    case Command::Client:
        return clientRequest(line, request);
    case Command::TestAction:
        return testActionRequest(line, request);
    case Command::Pause:
        return pauseRequest(line, request);
    case Command::Events:
        return eventsRequest(line, request);
    default:
        return plainRequest(**row, line, request);
    }
}

}  // namespace

int main(int argc, char **argv) {
    CommandLine line;
    int rc = parseCommandLine(argc, argv, &line);
    if (rc >= 0) return rc;
    std::string request;
    const riz::wdd::CommandRow *row = nullptr;
    rc = requestOf(line, &row, &request);
    if (rc >= 0) return rc;
    const std::string &stateDir = line.stateDir;

    std::string reply;
    // A test waits for its programs, as long as they take; a follower for
    // ever.
    const bool stream = row->follows == riz::wdd::Follows::Yes ||
                        (row->follows == riz::wdd::Follows::WhenAsked && line.follow);
    const bool testing = row->id == riz::wdd::Command::TestAction;
    rc = exchange(stateDir, request, &reply, stream);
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
