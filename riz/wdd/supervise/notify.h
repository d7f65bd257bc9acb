// Telling the service manager how wdd is doing: the notification protocol
// of systemd, spoken through libsystemd (sd_notify, sd_watchdog_enabled).
// Without NOTIFY_SOCKET in the environment every call does nothing.
#ifndef RIZ_WDD_NOTIFY_H
#define RIZ_WDD_NOTIFY_H

#include <cstdint>
#include <string>

namespace riz::wdd {

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (a WATCHDOG_PID
    // of another process means the keep-alive is not ours to send).
    void init();

    bool notifying() const noexcept { return notifying_; }
    // How often WATCHDOG=1 is sent: half the interval the manager asked
    // for; 0 when it asked for none.
    int64_t petIntervalUs() const noexcept { return petIntervalUs_; }

    // READY=1: the daemon socket is bound, the state restored, the loop runs.
    void ready();
    // STOPPING=1.
    void stopping();
    // RELOADING=1 with MONOTONIC_USEC=, before a reload.
    void reloading(int64_t monotonicUs);
    // WATCHDOG=1.
    void pet();
    // STATUS=<text>, when it differs from the last one sent.
    void status(const std::string &text);

private:
    void send(const std::string &message);
    bool notifying_ = false;
    int64_t petIntervalUs_ = 0;
    std::string lastStatus_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_NOTIFY_H
