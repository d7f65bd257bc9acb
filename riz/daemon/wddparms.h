/*
 * wddparms.h - the argument checks shared by the client library and the
 * watchdog daemon.
 *
 * Each check takes one value and returns exactly 1 when it is bad and 0
 * when it is acceptable. They are pure comparisons: no side effects, safe
 * from any thread. The library exports them from zuduzudov.so; the daemon
 * applies the same checks to what arrives on its socket.
 */
#ifndef RIZ_DAEMON_WDDPARMS_H
#define RIZ_DAEMON_WDDPARMS_H

#include <pthread.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The levels a client may register (WatchdogLevel's range). */
#define WATCHDOG_MIN_LEVEL 0
#define WATCHDOG_MAX_LEVEL 2

/* The client handle of the library's header; only its address is checked. */
struct WatchdogHandle;

/* The margins a client may register: 0 (not timed) or this closed range. */
#define WATCHDOG_MIN_MARGIN 100
#define WATCHDOG_MAX_MARGIN 180000

/* Bad when `hdl` is null; the record's contents are not looked at. */
int rizIsBadHandle(struct WatchdogHandle *hdl);

/* Bad when `pid` is negative; 0 is acceptable. */
int rizIsBadPID(pid_t pid);

/* Never bad: every thread identifier is acceptable. */
int rizIsBadTID(pthread_t tid);

/* Bad when `level` is outside WATCHDOG_MIN_LEVEL..WATCHDOG_MAX_LEVEL. */
int rizIsBadLevel(int level);

/* Bad unless `margin` is 0 or within WATCHDOG_MIN_MARGIN..WATCHDOG_MAX_MARGIN. */
int rizIsBadMargin(int margin);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RIZ_DAEMON_WDDPARMS_H */
