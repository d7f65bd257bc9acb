/*
 * A watched program for the checks under a real service manager, built
 * there against the installed development package.
 *
 *   client NAME MARGIN_MS PING_FOR_MS RUN_MS [RESUME_AT_MS]
 *
 * Registers this thread as NAME with a margin of MARGIN_MS at level 2,
 * pings four times per margin for PING_FOR_MS (-1: for the whole run),
 * then stops pinging, as a hung thread would, until RUN_MS have passed
 * (-1: until killed), and unregisters. With RESUME_AT_MS it pings again
 * from then on, as a thread that came back. Exits 3 when the
 * registration fails (the library has printed why).
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <riz/dll/vorude.h>

static long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s NAME MARGIN_MS PING_FOR_MS RUN_MS [RESUME_AT_MS]\n", argv[0]);
        return 2;
    }
    const int margin = atoi(argv[2]), ping_for = atoi(argv[3]), run = atoi(argv[4]);
    const int resume_at = argc == 6 ? atoi(argv[5]) : -1;
    WatchdogHandle handle;
    setvbuf(stdout, NULL, _IOLBF, 0);
    int rc =
        WatchdogRegister(&handle, getpid(), pthread_self(), argv[1], margin, WATCHDOG_LEVEL2, 0);
    if (rc != WATCHDOG_SUCCESS) {
        printf("registration failed: status %d\n", rc);
        cleanupClient(&handle);
        return 3;
    }
    printf("registered\n");
    const long long start = now_ms();
    int stalled = 0;
    while (run < 0 || now_ms() - start < run) {
        const long long elapsed = now_ms() - start;
        if (ping_for < 0 || elapsed < ping_for || (resume_at >= 0 && elapsed >= resume_at)) {
            if ((rc = WatchdogPing(&handle, 0)) != WATCHDOG_SUCCESS)
                printf("ping failed: %d\n", rc);
        } else if (!stalled) {
            stalled = 1;
            printf("stalls\n");
        }
        sleep_ms(margin / 4);
    }
    rc = WatchdogUnregister(&handle, 0);
    printf("unregistered: %d\n", rc);
    return rc == WATCHDOG_SUCCESS ? 0 : 1;
}
