/*
 * Feeds a watchdog device through ioctls, or another writable file through writes. open() has to
 * come first: it fills facts_, from which pet() and petIntervalUs() then work. A character device
 * is asked about itself, while anything else gets an assumed timeout unless the caller named one.
 * feeding_ is the switch for giving up on purpose: once it is off, pet() sends nothing and close()
 * no longer disarms.
 */
#include "riz/wdd/supervise/hw_watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "riz/common/sys.h"
#include "riz/wdd/core/log.h"

namespace riz::wdd {
namespace {

// Any byte but 'V' keeps a driver fed without arming the magic close.
constexpr char kPetByte = '.';
constexpr char kMagicClose = 'V';

std::string whyNotOpened(const std::string &path, int err) {
    std::string why = "cannot open the watchdog device " + path + ": " + errnoText(err);
    switch (err) {
    case ENOENT:
        return why + " (no such device: is its driver loaded?)";
    case EBUSY:
        return why + " (another program holds it: only one may feed it)";
    case EACCES:
    case EPERM:
        return why + " (not permitted: wdd needs to run as root, or as a user that may write it)";
    case ENXIO:
        return why + " (a FIFO with no reader)";
    default:
        return why;
    }
}

int ioctlInt(int fd, unsigned long request, int *value) {
    return sys::retryOnEintr([&] { return sys::ops().ioctl(fd, request, value); });
}

}  // namespace

// False also covers an unknown boot status, so a caller who must tell the two apart checks
// bootStatusKnown first, as describeWatchdog() does.
bool WatchdogFacts::lastBootWasReset() const {
    return bootStatusKnown && (bootStatus & WDIOF_CARDRESET) != 0;
}

bool HardwareWatchdog::open(const std::string &path, int timeoutS, std::string *error) {
    facts_ = WatchdogFacts{};
    facts_.path = path;
    feeding_ = true;
    // Non-blocking, so that a FIFO without a reader fails at once instead of
    // hanging the start, and a full one never blocks the loop.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd_) {
        *error = whyNotOpened(path, errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) {
        *error = "cannot look at the watchdog device " + path + ": " + errnoText();
        fd_.reset();
        return false;
    }
    facts_.characterDevice = S_ISCHR(st.st_mode);
    if (facts_.characterDevice) {
        readFacts(timeoutS);
    } else {
        logLine("warning: %s is not a character device; feeding it by writes only", path.c_str());
        facts_.timeoutS = timeoutS > 0 ? timeoutS : kAssumedWatchdogTimeoutS;
        facts_.keepAliveByWrite = true;
    }
    return true;
}

void HardwareWatchdog::readFacts(int timeoutS) {
    const int fd = fd_.get();
    watchdog_info info{};
    if (sys::retryOnEintr([&] { return sys::ops().ioctl(fd, WDIOC_GETSUPPORT, &info); }) == 0) {
        facts_.identity =
            printable(reinterpret_cast<const char *>(info.identity), sizeof info.identity);
        facts_.firmware = info.firmware_version;
        facts_.options = info.options;
    }
    int flags = 0;
    if (ioctlInt(fd, WDIOC_GETBOOTSTATUS, &flags) == 0) {
        facts_.bootStatusKnown = true;
        facts_.bootStatus = static_cast<uint32_t>(flags);
    }
    // Set before the timeout is read below, so that facts_ gets the value the driver really took,
    // which may differ from the one asked for. A refusal is only logged.
    if (timeoutS > 0) {
        // A copy, because the driver may write the timeout it chose back through the pointer.
        int wanted = timeoutS;
        if (ioctlInt(fd, WDIOC_SETTIMEOUT, &wanted) != 0)
            logLine("warning: %s does not take a timeout of %d s: %s", facts_.path.c_str(),
                    timeoutS, errnoText().c_str());
    }
    // An answer of 0 or less is not used, since petIntervalUs() would then give no usable
    // interval.
    int inForce = 0;
    if (ioctlInt(fd, WDIOC_GETTIMEOUT, &inForce) == 0 && inForce > 0) {
        facts_.timeoutS = inForce;
        facts_.timeoutFromDriver = true;
    } else {
        facts_.timeoutS = timeoutS > 0 ? timeoutS : kAssumedWatchdogTimeoutS;
        logLine("warning: %s does not tell its timeout; assuming %d s", facts_.path.c_str(),
                facts_.timeoutS);
    }
}

int64_t HardwareWatchdog::petIntervalUs() const noexcept {
    // Widened before the multiplication, because 2148 s in microseconds would already overflow a
    // 32-bit int. 60 s gives 20,000,000 us, and 10 s gives 3,333,333, rounded down.
    return int64_t{facts_.timeoutS} * 1'000'000 / 3;
}

bool HardwareWatchdog::pet() {
    if (!fd_ || !feeding_) return false;
    const int fd = fd_.get();
    if (!facts_.keepAliveByWrite) {
        int dummy = 0;
        if (ioctlInt(fd, WDIOC_KEEPALIVE, &dummy) == 0) return true;
        // These three are taken to mean that the ioctl is not supported, so a write is tried
        // instead. Any other error is a failed feed, and the next call tries the ioctl again.
        if (errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP) return false;
        logLine("%s refuses WDIOC_KEEPALIVE (%s); feeding it by writes", facts_.path.c_str(),
                errnoText().c_str());
        // Kept until the next open(), so the refused ioctl is neither tried nor logged again.
        facts_.keepAliveByWrite = true;
    }
    // The descriptor is non-blocking, so a full FIFO makes this fail with EAGAIN instead of
    // waiting.
    return sys::retryOnEintr([&] { return sys::ops().write(fd, &kPetByte, 1); }) == 1;
}

void HardwareWatchdog::close(bool keepArmed) {
    if (!fd_) return;
    if (!keepArmed && feeding_) {
        const int fd = fd_.get();
        if (sys::retryOnEintr([&] { return sys::ops().write(fd, &kMagicClose, 1); }) != 1)
            logLine("warning: cannot disarm %s: %s", facts_.path.c_str(), errnoText().c_str());
    }
    fd_.reset();
}

std::string describeWatchdog(const WatchdogFacts &f) {
    std::string line = f.path;
    // Returns early because identity, firmware and boot status are only read from a character
    // device.
    if (!f.characterDevice)
        return line + " (not a character device, fed by writes), timeout " +
               std::to_string(f.timeoutS) + " s assumed";
    line += " (" + (f.identity.empty() ? std::string("identity unknown") : f.identity);
    line += ", firmware " + std::to_string(f.firmware) + "), timeout " +
            std::to_string(f.timeoutS) + " s" + (f.timeoutFromDriver ? "" : " assumed");
    if (!f.bootStatusKnown)
        line += ", boot status unknown";
    else
        line += f.lastBootWasReset() ? ", the last boot was a watchdog reset"
                                     : ", the last boot was not a watchdog reset";
    return line;
}

}  // namespace riz::wdd
