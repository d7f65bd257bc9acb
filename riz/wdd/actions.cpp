/*
 * Turns action text into Action values and runs exec: programs as child processes. parseAction
 * looks up signals through signalByName and checks paths. ProgramRunner::run starts a job while a
 * slot is free and otherwise queues it; reap collects ended children, frees their slots and lets
 * startQueued fill them. A queued job starts only from reap, so the queue stands still unless reap
 * is called after children end.
 */
#include "riz/wdd/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    // Two digits at most reach atoi, so it cannot overflow: "9" gives 9, while "0" fails the range
    // test and "015" is too long. The prefix is already gone, so "SIG9" also gives 9.
    if (!name.empty() && name.size() <= 2 &&
        name.find_first_not_of("0123456789") == std::string::npos) {
        int n = std::atoi(name.c_str());
        if (n >= 1 && n < SIGRTMIN) return n;
    }
    return 0;
}

// Fills a local Action and copies it out only on success, so *action keeps its old value whenever
// this returns false.
bool parseAction(const std::string &text, Action *action, std::string *error) {
    Action a;
    a.text = text;
    if (text == "report") {
        a.kind = Action::Kind::Report;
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
        // access checks against the real user id, and only at parse time. The file can change
        // before it is run, so start still handles a spawn error.
        if (access(a.path.c_str(), X_OK) != 0) {
            *error = "cannot execute '" + a.path + "': " + std::strerror(errno);
            return false;
        }
    } else {
        *error = "unknown action '" + text + "' (report, signal:NAME, nodedown, exec:PATH, reset)";
        return false;
    }
    *action = a;
    return true;
}

bool isHostWide(const Action &action) noexcept {
    switch (action.kind) {
    case Action::Kind::Report:
    case Action::Kind::Signal:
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
    // With 16 running and 1024 waiting, the 1041st job is refused until reap makes room.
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
    };
    // envp points into the strings of env, so env must not grow or change until posix_spawn has
    // returned.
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
    // The mask and the default set above take effect only through these flags. SETSID gives the
    // child a session and process group of its own.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int rc = posix_spawn(&child, job.path.c_str(), &files, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawn returns the error number itself, so the log uses rc and not errno.
    if (rc != 0) {
        logLine("action: cannot run %s for %s of pid %d: %s", job.path.c_str(), f.event.c_str(),
                f.pid, std::strerror(rc));
        return false;
    }
    ++running_;
    return true;
}

// A job that fails to start takes no slot: start logs it, and the loop goes on to the next one.
void ProgramRunner::startQueued() {
    while (running_ < kMaxRunning && !queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        start(job);
    }
}

int ProgramRunner::reap() {
    int failures = 0;
    for (;;) {
        int status = 0;
        // One SIGCHLD can stand for several ended children, so this repeats until waitpid finds no
        // more.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        // running_ is unsigned; going below zero would wrap it to a huge count and block later
        // starts.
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
