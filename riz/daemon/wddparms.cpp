// The argument checks: pure comparisons, each returning exactly 1 or 0.
#include "riz/daemon/wddparms.h"

#include "riz/common/export.h"

RIZ_EXPORT int rizIsBadHandle(struct WatchdogHandle *hdl) {
    return hdl == nullptr ? 1 : 0;
}

RIZ_EXPORT int rizIsBadPID(pid_t pid) {
    return pid < 0 ? 1 : 0;
}

RIZ_EXPORT int rizIsBadTID(pthread_t) {
    return 0;
}

RIZ_EXPORT int rizIsBadLevel(int level) {
    // Both ends are acceptable: 0 and 2 return 0, -1 and 3 return 1.
    return (level < WATCHDOG_MIN_LEVEL || level > WATCHDOG_MAX_LEVEL) ? 1 : 0;
}

RIZ_EXPORT int rizIsBadMargin(int margin) {
    // Zero lies below the minimum, so it must pass before the range test, which rejects 1 to 99.
    if (margin == 0) return 0;
    return (margin < WATCHDOG_MIN_MARGIN || margin > WATCHDOG_MAX_MARGIN) ? 1 : 0;
}
