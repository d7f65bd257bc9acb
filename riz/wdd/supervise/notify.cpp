/*
 * Sends state messages to the service manager through sd_notify(). init() has to run first: it
 * decides whether send(), which the other senders go through, does anything, and it sets the
 * keep-alive interval from the manager's request. A failed send is logged at a limited rate and
 * not reported to the caller.
 */
#include "riz/wdd/supervise/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>

#include "riz/common/clock.h"
#include "riz/wdd/core/log.h"

namespace riz::wdd {

void ServiceNotifier::init() {
    const char *socket = std::getenv("NOTIFY_SOCKET");
    notifying_ = socket != nullptr && socket[0] != '\0';
    // petIntervalUs_ stays 0 unless the manager asked this process for keep-alives. A request of
    // 30,000,000 us gives 15,000,000.
    uint64_t usec = 0;
    // The environment is left as it is: programs that wdd runs get an
    // environment of their own (see actions.h).
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        petIntervalUs_ = static_cast<int64_t>(usec / 2);
}

void ServiceNotifier::send(const std::string &message) {
    if (!notifying_) return;
    // sd_notify() returns its error as a negative errno value, hence the -rc below.
    const int rc = sd_notify(0, message.c_str());
    if (rc < 0) {
        static RateLimit failures{1, 60000};
        uint64_t suppressed = 0;
        if (failures.allow(monotonicMs(), &suppressed))
            logLine("warning: cannot notify the service manager: %s", errnoText(-rc).c_str());
    }
}

void ServiceNotifier::ready() {
    send("READY=1");
}

void ServiceNotifier::stopping() {
    send("STOPPING=1");
}

void ServiceNotifier::reloading(int64_t monotonicUs) {
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonicUs));
}

void ServiceNotifier::pet() {
    send("WATCHDOG=1");
}

void ServiceNotifier::status(const std::string &text) {
    if (text == lastStatus_) return;
    lastStatus_ = text;
    send("STATUS=" + text);
}

}  // namespace riz::wdd
