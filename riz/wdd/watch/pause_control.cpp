/*
 * Carries out the pause and resume commands and keeps three things in step: the stored file, the
 * pause held by the watcher and the event history. Each command changes the file first and the
 * watcher second, so a disk error is answered with ERR and leaves the watcher's state as it was.
 * restore() needs the state directory to be open already.
 */
#include "riz/wdd/watch/pause_control.h"

#include <syslog.h>

#include <ctime>

#include "riz/common/clock.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/watch/pause.h"

namespace riz::wdd {
namespace {
constexpr Command kPauseCommands[] = {Command::Pause, Command::Resume};
}  // namespace

std::span<const Command> PauseControl::commands() const noexcept {
    return kPauseCommands;
}

// Whatever is not Pause is taken as Resume, so a command added to kPauseCommands needs its own
// branch here.
Answer PauseControl::answer(const CommandCall &call) {
    return call.id == Command::Pause ? pause(call.arguments, call.peer) : resume();
}

// The watcher is given the result even when it is inactive. An expired file is removed, while an
// unreadable one is left in place after the warning.
void PauseControl::restore() {
    std::string error;
    Pause pause;
    loadPause(stateDirFd_.get(), monotonicUs(), std::time(nullptr), &pause, &error);
    watcher_.setPause(pause);
    if (!error.empty()) logLine("warning: %s; not paused", error.c_str());
    if (pause.active)
        logLine("paused %s: misses are reported, no action runs",
                pause.describe(monotonicUs()).c_str());
    else if (error.empty() && !forgetPause(stateDirFd_.get(), &error))
        logLine("warning: %s", error.c_str());
}

void PauseControl::over() {
    std::string error;
    // A failed removal is only logged: loadPause() ignores a file whose end has passed, and
    // restore() tries the removal again.
    if (!forgetPause(stateDirFd_.get(), &error)) logLine("warning: %s", error.c_str());
}

std::string PauseControl::pause(const std::string &arguments, uid_t by) {
    const size_t space = arguments.find(' ');
    const std::string seconds = arguments.substr(0, space);
    // Only one to six digits reach std::stol, so it can neither throw nor overflow. "600 disk
    // swap" gives 600 and the reason "disk swap"; "-5" or an empty argument becomes -1 and is
    // refused below.
    const long n = seconds.find_first_not_of("0123456789") == std::string::npos &&
                           !seconds.empty() && seconds.size() < 7
                       ? std::stol(seconds)
                       : -1;
    if (n < 1 || n > kMaxPauseS)
        return "ERR a pause lasts from 1 s to " + std::to_string(kMaxPauseS / 3600) + " h\n";
    const int64_t nowUs = monotonicUs();
    const Pause next = startPause(n, space == std::string::npos ? "" : arguments.substr(space + 1),
                                  by, nowUs, std::time(nullptr));
    std::string error;
    if (!storePause(stateDirFd_.get(), next, &error)) return "ERR " + error + "\n";
    watcher_.setPause(next);
    Event e;
    e.kind = EventKind::Pause;
    e.uid = by;
    e.detail = "by wddctl " + next.describe(nowUs);
    events_.note(
        std::move(e), LOG_NOTICE,
        "paused by wddctl " + next.describe(nowUs) + ": misses are reported, no action runs");
    return "OK\npaused " + next.describe(nowUs) + "\n";
}

std::string PauseControl::resume() {
    // With no pause in force, the command succeeds without touching the file or recording an
    // event.
    if (!watcher_.paused(monotonicUs())) return "OK\nnot paused\n";
    std::string error;
    if (!forgetPause(stateDirFd_.get(), &error)) return "ERR " + error + "\n";
    watcher_.setPause(Pause{});
    Event e;
    e.kind = EventKind::Resume;
    e.detail = "by wddctl";
    events_.note(std::move(e), LOG_NOTICE, "resumed by wddctl: actions run again");
    return "OK\nresumed: actions run again\n";
}

}  // namespace riz::wdd
