#include "riz/wdd/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "riz/common/clock.h"
#include "riz/wdd/log.h"

namespace riz::wdd {
namespace {

struct SignalName {
    const char *name;
    int number;
};
constexpr SignalName kSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT},
    {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM},
    {"CONT", SIGCONT}, {"STOP", SIGSTOP}, {"ALRM", SIGALRM}, {"SEGV", SIGSEGV},
};

}  // namespace

int signalByName(const std::string &text) {
    std::string name = text;
    if (name.rfind("SIG", 0) == 0) name = name.substr(3);
    for (const SignalName &s : kSignals)
        if (name == s.name) return s.number;
    if (!name.empty() && name.size() <= 2 &&
        name.find_first_not_of("0123456789") == std::string::npos) {
        int n = std::atoi(name.c_str());
        if (n >= 1 && n < SIGRTMIN) return n;
    }
    return 0;
}

const char *actionKindName(Action::Kind kind) noexcept {
    switch (kind) {
    case Action::Kind::Report:
        return "report";
    case Action::Kind::Signal:
        return "signal";
    case Action::Kind::NodeDown:
        return "nodedown";
    case Action::Kind::Exec:
        return "exec";
    case Action::Kind::Stacks:
        return "stacks";
    case Action::Kind::Reset:
        return "reset";
    }
    return "report";
}

bool parseAction(const std::string &text, Action *action, std::string *error) {
    Action a;
    a.text = text;
    if (text == "report") {
        a.kind = Action::Kind::Report;
    } else if (text == "stacks") {
        a.kind = Action::Kind::Stacks;
    } else if (text == "reset") {
        a.kind = Action::Kind::Reset;
    } else if (text == "nodedown") {
        a.kind = Action::Kind::NodeDown;
    } else if (text.rfind("signal:", 0) == 0) {
        a.kind = Action::Kind::Signal;
        a.signal = signalByName(text.substr(7));
        if (a.signal == 0) {
            *error = "unknown signal '" + text.substr(7) + "' (use a name such as TERM or KILL)";
            return false;
        }
    } else if (text.rfind("exec:", 0) == 0) {
        a.kind = Action::Kind::Exec;
        a.path = text.substr(5);
        if (a.path.empty() || a.path[0] != '/') {
            *error = "exec: needs an absolute path, got '" + a.path + "'";
            return false;
        }
        if (access(a.path.c_str(), X_OK) != 0) {
            *error = "cannot execute '" + a.path + "': " + std::strerror(errno);
            return false;
        }
    } else {
        *error = "unknown action '" + text +
                 "' (report, signal:NAME, nodedown, exec:PATH, stacks, reset, or a list A,B)";
        return false;
    }
    *action = a;
    return true;
}

bool ActionList::onlyReports() const noexcept {
    for (const Action &a : steps)
        if (a.kind != Action::Kind::Report) return false;
    return true;
}

bool parseActionList(const std::string &text, ActionList *list, std::string *error) {
    constexpr size_t kMaxSteps = 8;
    ActionList parsed;
    parsed.steps.clear();
    parsed.text = text;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        Action a;
        if (part.empty()) {
            *error = "an empty action in the list '" + text + "'";
            return false;
        }
        if (!parseAction(part, &a, error)) return false;
        if (parsed.steps.size() == kMaxSteps) {
            *error = "at most 8 actions in a list";
            return false;
        }
        parsed.steps.push_back(a);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *list = parsed;
    return true;
}

std::string waitStatusText(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

bool isHostWide(const Action &action) noexcept {
    switch (action.kind) {
    case Action::Kind::Report:
    case Action::Kind::Signal:
    case Action::Kind::Stacks:  // only the client's own process, which it stops for a moment
        return false;
    case Action::Kind::NodeDown:
    case Action::Kind::Exec:
    case Action::Kind::Reset:
        return true;
    }
    return true;  // one not named above is host-wide until shown otherwise
}

bool ProgramRunner::run(const std::string &path, const EventFacts &facts) {
    Job job{path, facts};
    if (running_ >= kMaxRunning) {
        if (queue_.size() >= kMaxQueued) return false;
        queue_.push_back(std::move(job));
        return true;
    }
    return start(job);
}

bool ProgramRunner::start(const Job &job) {
    const EventFacts &f = job.facts;
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "WDD_EVENT=" + f.event,
        "WDD_PID=" + std::to_string(f.pid),
        "WDD_TID=" + std::to_string(static_cast<int32_t>(f.tid)),
        "WDD_DESC=" + f.desc,
        "WDD_LEVEL=" + std::to_string(f.level),
        "WDD_MARGIN=" + std::to_string(f.marginMs),
        "WDD_LATE_MS=" + std::to_string(f.lateMs),
        "WDD_SEQ=" + std::to_string(f.seq),
    };
    const Snapshot &s = f.snapshot;
    if (s.taken) {
        env.push_back("WDD_PROC_STATE=" + std::string(1, s.state));
        env.push_back("WDD_PROC_THREADS=" + std::to_string(s.threads));
        env.push_back("WDD_THREADS_RUNNING=" + std::to_string(s.running));
        env.push_back("WDD_THREADS_SLEEPING=" + std::to_string(s.sleeping));
        env.push_back("WDD_THREADS_DISK=" + std::to_string(s.disk));
        env.push_back("WDD_THREADS_STOPPED=" + std::to_string(s.stopped));
        env.push_back("WDD_WCHAN=" + s.wchan);
        if (s.cpuMs >= 0) {
            env.push_back("WDD_CPU_MS=" + std::to_string(s.cpuMs));
            env.push_back("WDD_CPU_WINDOW_MS=" + std::to_string(s.cpuWindowMs));
        }
    }
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = job.path;
    char *argv[] = {argv0.data(), nullptr};

    // The child starts with default signal handling and nothing blocked, its
    // standard input on /dev/null; its output goes where the daemon's goes.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int rc = posix_spawn(&child, job.path.c_str(), &files, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        logLine("action: cannot run %s for %s of pid %d: %s", job.path.c_str(), f.event.c_str(),
                f.pid, std::strerror(rc));
        return false;
    }
    ++running_;
    children_[child] = Child{f.seq, job.path, monotonicUs()};
    return true;
}

void ProgramRunner::startQueued() {
    while (running_ < kMaxRunning && !queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        start(job);
    }
}

int ProgramRunner::reap(std::vector<Finished> *finished,
                        std::vector<std::pair<pid_t, int>> *others) {
    int failures = 0;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        auto it = children_.find(pid);
        if (it == children_.end()) {
            if (others) others->push_back({pid, status});
            continue;
        }
        if (finished)
            finished->push_back(Finished{it->second.seq, it->second.path, status,
                                         (monotonicUs() - it->second.startedUs) / 1000});
        children_.erase(it);
        if (running_ > 0) --running_;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        ++failures;
        if (WIFEXITED(status))
            logLine("action: program (pid %d) exited with status %d", pid, WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            logLine("action: program (pid %d) killed by signal %d", pid, WTERMSIG(status));
    }
    startQueued();
    return failures;
}

}  // namespace riz::wdd
