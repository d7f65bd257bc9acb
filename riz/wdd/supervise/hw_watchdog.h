// The hardware watchdog that wdd feeds while its loop is healthy: a Linux
// watchdog device (/dev/watchdog), driven through its ioctls, or any other
// file that can be written (a FIFO, as the tests use), driven by writes.
//
// Every call on the device goes through the system-call seam
// (riz::sys::ops().ioctl and .write), so tests can drive the ioctl paths
// with a fake driver.
#ifndef RIZ_WDD_HW_WATCHDOG_H
#define RIZ_WDD_HW_WATCHDOG_H

#include <cstdint>
#include <string>

#include "riz/common/unique_fd.h"

namespace riz::wdd {

// The timeout assumed when the device cannot tell its own (a FIFO, or a
// driver without WDIOC_GETTIMEOUT) and none was asked for.
inline constexpr int kAssumedWatchdogTimeoutS = 60;

// What the device says about itself at start, for the log and the status.
struct WatchdogFacts {
    std::string path;
    bool characterDevice = false;  // false: a FIFO or file, driven by writes only
    std::string identity;          // WDIOC_GETSUPPORT's name ("" when unknown)
    uint32_t firmware = 0;
    uint32_t options = 0;            // the WDIOF_* flags the driver supports
    bool bootStatusKnown = false;    // WDIOC_GETBOOTSTATUS answered
    uint32_t bootStatus = 0;         // its WDIOF_* flags
    int timeoutS = 0;                // the timeout in force (or assumed)
    bool timeoutFromDriver = false;  // WDIOC_GETTIMEOUT answered
    bool keepAliveByWrite = false;   // the driver refused WDIOC_KEEPALIVE

    // True when the last boot was caused by this watchdog (WDIOF_CARDRESET).
    bool lastBootWasReset() const;
};

class HardwareWatchdog {
public:
    // Opens `path` and sets its timeout to `timeoutS` where the driver
    // takes it (0: leave the driver's). False with *error naming the cause
    // (missing, busy because another program holds it, not permitted, no
    // reader on a FIFO); warnings (a timeout refused, not a character
    // device) go to the log.
    bool open(const std::string &path, int timeoutS, std::string *error);

    bool isOpen() const noexcept { return static_cast<bool>(fd_); }
    const WatchdogFacts &facts() const noexcept { return facts_; }
    // How often it is fed: a third of its timeout.
    int64_t petIntervalUs() const noexcept;

    // Feeds it once: WDIOC_KEEPALIVE, or a one-byte write where the driver
    // refuses the ioctl (and on a FIFO). False when that failed.
    bool pet();

    // No more feeding, ever: the device resets the node when its timeout
    // runs out, and closing no longer disarms it.
    void stopFeeding() noexcept { feeding_ = false; }
    bool feeding() const noexcept { return feeding_; }

    // Closes it. Unless `keepArmed`, or feeding was stopped, the magic
    // character 'V' goes first, so that the driver disarms.
    void close(bool keepArmed);

private:
    void readFacts(int timeoutS);
    UniqueFd fd_;
    WatchdogFacts facts_;
    bool feeding_ = true;
};

// One line about the device for the log and `wddctl status`.
std::string describeWatchdog(const WatchdogFacts &facts);

}  // namespace riz::wdd

#endif  // RIZ_WDD_HW_WATCHDOG_H
