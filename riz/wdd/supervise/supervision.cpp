/*
 * Keeps the service manager and the watchdog device fed from the event loop, and carries out node
 * resets and the node-down marker. start opens the device and registers keepAlive for each turn;
 * keepAlive sends what is due through sendDueKeepAlives, then armKeepAlive sets one timer for the
 * nearest next time. They share the next...Us_ times, where kNever means nothing is scheduled.
 * resetNode ends the feeding, so that the hardware times out. readPreviousReset must run before a
 * reset is asked for, or the stored count starts over.
 */
#include "riz/wdd/supervise/supervision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "riz/common/clock.h"
#include "riz/daemon/derurodaz.h"

namespace riz::wdd {

namespace {

constexpr int64_t kStatusPeriodUs = 1'000'000;
constexpr int64_t kNever = EventLoop::kNever;

constexpr std::array kCommands{Command::NodeDown, Command::ResetReason};

constexpr Figure kResetsAsked = {
    nullptr, "wdd_resets_total", "",           "counter", "Resets of the host asked for.",
    nullptr, "resets",           "# asked for"};

}  // namespace

// Keeps references to the options, the descriptor, the counters and the event sink, so all four
// must outlive this object.
Supervision::Supervision(const Options &options, const UniqueFd &rendezvousFd, Counters &counters,
                         EventSink &events, Hooks hooks)
    : options_(options),
      rendezvousFd_(rendezvousFd),
      counters_(counters),
      events_(events),
      hooks_(std::move(hooks)) {}

void Supervision::readPreviousReset() {
    std::string error;
    // The start goes on without the record: readResetRecord emptied resets_ first, so the next
    // reset would then be stored as number 1.
    if (!readResetRecord(options_.recordDir, &resets_, &error)) {
        logLine("warning: %s", error.c_str());
        return;
    }
    if (resets_.count > 0)
        logLine(
            "the previous reset: %s (%llu reset%s recorded in %s; 'wddctl reset-reason clear' "
            "forgets them)",
            resets_.last.c_str(), static_cast<unsigned long long>(resets_.count),
            resets_.count == 1 ? "" : "s", options_.recordDir.c_str());
}

bool Supervision::start(EventLoop &loop) {
    loop_ = &loop;
    if (!options_.watchdogDevice.empty()) {
        std::string error;
        if (!device_.open(options_.watchdogDevice, options_.watchdogTimeoutS, &error)) {
            logLine("%s; not starting unprotected", error.c_str());
            return false;
        }
        logLine("watchdog device: %s; fed every %lld ms", describeWatchdog(device_.facts()).c_str(),
                static_cast<long long>(device_.petIntervalUs() / 1000));
        // Due at once: the device counts down from its opening, so the first feed must not wait a
        // whole interval.
        nextDevicePetUs_ = monotonicUs();
    }
    notifier_.init();
    if (notifier_.petIntervalUs() > 0) nextServicePetUs_ = monotonicUs();
    loop.eachTurn([this](int ready) { keepAlive(ready); });
    return true;
}

void Supervision::ready() {
    armKeepAlive();
    notifier_.ready();
}

void Supervision::stop() {
    device_.close(options_.watchdogKeepArmed);
}

void Supervision::reloading() {
    notifier_.reloading(monotonicUs());
}

void Supervision::keepAlive(int ready) {
    if (ready > 0) statusDirty_ = true;
    // Once the loop is stopping no keep-alive goes out, so a shutdown that hangs is not vouched
    // for.
    if (loop_->stopping()) return;
    if (nextServicePetUs_ == kNever && nextDevicePetUs_ == kNever && !notifier_.notifying()) return;
    sendDueKeepAlives();
    armKeepAlive();
}

void Supervision::sendDueKeepAlives() {
    int64_t nowUs = monotonicUs();
    if (nowUs >= nextServicePetUs_ || nowUs >= nextDevicePetUs_) {
        // This turn reads the socket and judges the deadlines before it
        // vouches for the loop.
        hooks_.judge();
        // Judging takes time and can change the schedule, so the clock is read again and both
        // times are compared afresh: if a reset was carried out meanwhile, nextDevicePetUs_ is
        // kNever and the device is not fed.
        nowUs = monotonicUs();
        if (nowUs >= nextServicePetUs_) {
            notifier_.pet();
            // Counted from this send, not from the time it was due, so a late turn brings no
            // burst. Due at 10 s, sent at 13 s with a 5 s interval: next at 18 s.
            nextServicePetUs_ = nowUs + notifier_.petIntervalUs();
        }
        if (nowUs >= nextDevicePetUs_) feedDevice(nowUs);
    }
    // An idle daemon sends no line: the flag is set by a turn with something ready and cleared
    // here. A change that comes too soon after the last line waits until nextStatusUs_, for which
    // armKeepAlive sets the wake.
    if (notifier_.notifying() && statusDirty_ && nowUs >= nextStatusUs_) {
        notifier_.status(hooks_.summary());
        statusDirty_ = false;
        nextStatusUs_ = nowUs + kStatusPeriodUs;
    }
}

// The turn the loop wakes for sends what is due at its end, after it read
// the socket.
void Supervision::armKeepAlive() {
    // With the service due at 5 s, the device at 3 s and an unsent status allowed from 2.5 s, the
    // wake is at 2.5 s; with no status pending it is at 3 s.
    int64_t due = std::min(nextServicePetUs_, nextDevicePetUs_);
    if (statusDirty_ && notifier_.notifying()) due = std::min(due, nextStatusUs_);
    // One due since start-up is due now: a wake timer from before the loop
    // began would make its first turn look late to the stall detector.
    if (due != kNever) due = std::max(due, monotonicUs());
    if (due == keepAliveWakeUs_) return;
    loop_->cancel(keepAliveWake_);
    keepAliveWake_ = due == kNever ? TimerQueue::kNoTimer : loop_->wakeAt(due);
    keepAliveWakeUs_ = due;
}

void Supervision::feedDevice(int64_t nowUs) {
    if (!device_.feeding()) {
        nextDevicePetUs_ = kNever;
        return;
    }
    // Set before feeding is tried, so a failure is tried again after a whole interval, not on
    // every turn.
    nextDevicePetUs_ = nowUs + device_.petIntervalUs();
    if (device_.pet()) {
        lastDevicePetWallUs_ = static_cast<int64_t>(time(nullptr)) * 1'000'000;
        return;
    }
    uint64_t suppressed = 0;
    if (deviceLog_.allow(nowUs / 1000, &suppressed))
        logLine("warning: cannot feed %s: %s", options_.watchdogDevice.c_str(),
                errnoText().c_str());
}

bool Supervision::resetNode(const EventFacts &facts, std::string *outcome) {
    // Once feeding has stopped, a further reset must not add to the count or replace the first
    // reason. It returns true, as nothing failed.
    if (!device_.isOpen() || !device_.feeding()) {
        logLine("reset: already under way; %s of pid %d changes nothing", facts.event.c_str(),
                facts.pid);
        *outcome = "skipped: a reset is already under way";
        return true;
    }
    // This count carries on from the record of earlier runs, while resetsAsked_ covers this run
    // alone. After two recorded resets the next is stored as 3, and the metric shows 1.
    resets_.count += 1;
    resets_.last = resetReason(facts, std::time(nullptr));
    ++resetsAsked_;
    counters_.lastResetWallUs = static_cast<int64_t>(std::time(nullptr)) * 1'000'000;
    Event e;
    e.kind = EventKind::Reset;
    e.detail = resets_.last;
    events_.note(std::move(e), LOG_CRIT, "reset: " + resets_.last);
    // In the history before the device stops being fed.
    events_.flush();
    std::string error;
    // The record goes first and is on disk before the device stops being
    // fed; a record that cannot be written does not hold the reset back.
    if (!writeResetRecord(options_.recordDir, resets_, &error)) {
        ++counters_.actionFailures;
        logLine("reset: %s; resetting all the same", error.c_str());
    }
    device_.stopFeeding();
    nextDevicePetUs_ = kNever;
    logLineAt(LOG_CRIT, "reset: %s is no longer fed and resets the node within %d s",
              options_.watchdogDevice.c_str(), device_.facts().timeoutS);
    *outcome = "the node resets within " + std::to_string(device_.facts().timeoutS) + " s";
    return true;
}

bool Supervision::nodeIsDown() const {
    struct stat st {};
    // Whatever bears the name counts, even a dangling symbolic link; an error of fstatat other
    // than a missing entry also reads as up.
    return fstatat(rendezvousFd_.get(), kNodeDownName, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Supervision::setNodeDown(bool on, std::string *error) {
    const std::string path = std::string(WATCHDOG_DIR) + "/" + kNodeDownName;
    if (!on) {
        if (unlinkat(rendezvousFd_.get(), kNodeDownName, 0) == 0 || errno == ENOENT) return true;
        *error = "cannot remove " + path + ": " + errnoText();
        return false;
    }
    UniqueFd fd(openat(rendezvousFd_.get(), kNodeDownName,
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) {
        *error = "cannot create " + path + ": " + errnoText();
        return false;
    }
    struct stat st {};
    // Readable by every client, whatever our umask was.
    if (fstat(fd.get(), &st) == 0 && st.st_uid == geteuid()) fchmod(fd.get(), 0644);
    return true;
}

bool Supervision::declareNodeDown(const EventFacts &facts, std::string *outcome) {
    std::string error;
    // Looked at before the marker is made, since afterwards it would be found either way; only a
    // change from up to down is noted as an event.
    const bool wasDown = nodeIsDown();
    const bool ok = setNodeDown(true, &error);
    *outcome = ok ? "node declared down" : "failed: " + error;
    if (!ok) {
        logLine("action: %s", error.c_str());
    } else if (!wasDown) {
        Event down;
        down.kind = EventKind::NodeDown;
        down.detail = "down: by the " + facts.event + " of event " + std::to_string(facts.seq);
        events_.note(std::move(down), LOG_WARNING,
                     formatText("node declared down: %s/%s created", WATCHDOG_DIR, kNodeDownName));
    } else {
        logLine("node declared down: %s/%s created", WATCHDOG_DIR, kNodeDownName);
    }
    return ok;
}

std::string Supervision::nodeDownCommand(const std::string &how) {
    const bool wasDown = nodeIsDown();
    if (how == "status")
        return std::string("OK\nnode-down marker ") + (wasDown ? "present" : "absent") +
               ": the node is " + (wasDown ? "down" : "up") + "\n";
    // Any other word means off here, so the argument must already be one of on, off and status.
    const bool on = how == "on";
    std::string error;
    if (!setNodeDown(on, &error)) return "ERR " + error + "\n";
    if (wasDown != on) {
        Event e;
        e.kind = EventKind::NodeDown;
        e.detail = std::string(on ? "down" : "up") + ": by wddctl";
        events_.note(std::move(e), on ? LOG_WARNING : LOG_NOTICE,
                     std::string("node declared ") + (on ? "down" : "up") + " by wddctl");
    } else {
        logLine("node declared %s by wddctl", on ? "down" : "up");
    }
    return std::string("OK\nnode-down marker ") + (on ? "created" : "removed") + ": the node is " +
           (on ? "down" : "up") + "\n";
}

std::span<const Command> Supervision::commands() const noexcept {
    return kCommands;
}

Answer Supervision::answer(const CommandCall &call) {
    // With two commands in kCommands the second needs no test; a third would need its own branch,
    // or it would clear the resets.
    return call.id == Command::NodeDown ? nodeDownCommand(call.arguments) : clearResets();
}

std::string Supervision::clearResets() {
    std::string error;
    // The file goes first: if it cannot be removed, resets_ is kept as well. resetsAsked_ is left
    // alone, as a counter metric must not fall.
    if (!clearResetRecord(options_.recordDir, &error)) return "ERR " + error + "\n";
    logLine("the record of %llu reset%s cleared by wddctl",
            static_cast<unsigned long long>(resets_.count), resets_.count == 1 ? "" : "s");
    resets_ = ResetRecord{};
    return "OK\nthe record of resets is cleared\n";
}

void Supervision::figures(std::vector<FigureValue> *out) const {
    out->push_back({&kResetsAsked, resetsAsked_});
}

}  // namespace riz::wdd
