// Keep-alives: WATCHDOG=1 to the service manager and the feeding of the
// hardware watchdog, both sent only from the loop, at the end of a turn in
// which the daemon socket was read (or found empty) and the deadlines were
// judged. A loop that stops turning (stuck in a call, spinning, stopped)
// sends neither, so the manager restarts the daemon and the device resets
// the node. Also the STATUS= line, at most once a second.
#include <ctime>

#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"

namespace riz::wdd {

namespace {

constexpr int64_t kStatusPeriodUs = 1'000'000;

}  // namespace

bool Daemon::openWatchdogDevice() {
    if (options_.watchdogDevice.empty()) return true;
    std::string error;
    if (!device_.open(options_.watchdogDevice, options_.watchdogTimeoutS, &error)) {
        logLine("%s; not starting unprotected", error.c_str());
        return false;
    }
    logLine("watchdog device: %s; fed every %lld ms", describeWatchdog(device_.facts()).c_str(),
            static_cast<long long>(device_.petIntervalUs() / 1000));
    nextDevicePetUs_ = monotonicUs();
    return true;
}

void Daemon::readPreviousReset() {
    std::string error;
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

void Daemon::startKeepAlives() {
    notifier_.init();
    if (notifier_.petIntervalUs() > 0) nextServicePetUs_ = monotonicUs();
}

void Daemon::keepAlive() {
    if (nextServicePetUs_ == kNever && nextDevicePetUs_ == kNever && !notifier_.notifying()) return;
    sendDueKeepAlives();
    armKeepAlive();
}

void Daemon::sendDueKeepAlives() {
    int64_t nowUs = monotonicUs();
    if (nowUs >= nextServicePetUs_ || nowUs >= nextDevicePetUs_) {
        // This turn reads the socket and judges the deadlines before it
        // vouches for the loop.
        drainSocket();
        nowUs = monotonicUs();
        if (nowUs >= nextServicePetUs_) {
            notifier_.pet();
            nextServicePetUs_ = nowUs + notifier_.petIntervalUs();
        }
        if (nowUs >= nextDevicePetUs_) feedDevice(nowUs);
    }
    if (notifier_.notifying() && statusDirty_ && nowUs >= nextStatusUs_) {
        notifier_.status(statusSummary());
        statusDirty_ = false;
        nextStatusUs_ = nowUs + kStatusPeriodUs;
    }
}

// The turn the loop wakes for sends what is due at its end, after it read
// the socket.
void Daemon::armKeepAlive() {
    int64_t due = std::min(nextServicePetUs_, nextDevicePetUs_);
    if (statusDirty_ && notifier_.notifying()) due = std::min(due, nextStatusUs_);
    // One due since start-up is due now: a wake timer from before the loop
    // began would make its first turn look late to the stall detector.
    if (due != kNever) due = std::max(due, monotonicUs());
    if (due == keepAliveWakeUs_) return;
    loop_.cancel(keepAliveWake_);
    keepAliveWake_ = due == kNever ? TimerQueue::kNoTimer : loop_.wakeAt(due);
    keepAliveWakeUs_ = due;
}

void Daemon::feedDevice(int64_t nowUs) {
    if (!device_.feeding()) {
        nextDevicePetUs_ = kNever;
        return;
    }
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

std::string Daemon::statusSummary() const {
    // The registry keeps the count, so a healthy turn walks no client.
    const size_t missed = registry_.missedCount();
    const size_t n = registry_.size();
    return std::to_string(n) + (n == 1 ? " registration, " : " registrations, ") +
           std::to_string(missed) + " in a miss, node " + (nodeIsDown() ? "down" : "up") +
           (watcher_.pause().active ? ", paused" : "");
}

}  // namespace riz::wdd
