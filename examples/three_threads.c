/*
 * three_threads.c - a small program watched by wdd.
 *
 * Three threads each register with the watchdog daemon through a handle of
 * their own, with a short margin: "pinger-a" and "pinger-b" ping well within
 * their margins for the whole run; "staller" pings for a second and then
 * stops, as a hung thread would, so the daemon reports it as missed. At the
 * end every thread unregisters.
 *
 * Build: link against zuduzudov.so, e.g.
 *     cc three_threads.c -I<prefix>/include -L<prefix>/lib -lzuduzudov -pthread
 * Run with wdd running; the first argument is the run time in seconds
 * (default 4).
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "riz/dll/vorude.h"

struct worker {
    const char *name;   /* what the daemon shows; at most 16 characters */
    int margin_ms;      /* the daemon expects a ping at least this often */
    int ping_every_ms;  /* how often this thread pings */
    int stall_after_ms; /* stop pinging after this long; -1: never */
};

static int run_ms = 4000;

static void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static void *watched_thread(void *arg) {
    const struct worker *w = arg;
    WatchdogHandle handle; /* one handle per watched thread */

    int rc = WatchdogRegister(&handle, getpid(), pthread_self(), w->name, w->margin_ms,
                              WATCHDOG_LEVEL1, 0);
    if (rc != WATCHDOG_SUCCESS) {
        /* The socket may be held even on failure: release it. */
        fprintf(stderr, "%s: registration failed with status %d (is wdd running?)\n", w->name, rc);
        cleanupClient(&handle);
        return NULL;
    }
    printf("%-8s registered, margin %d ms, pinging every %d ms%s\n", w->name, w->margin_ms,
           w->ping_every_ms, w->stall_after_ms >= 0 ? ", then stalling" : "");

    for (int elapsed = 0; elapsed < run_ms; elapsed += w->ping_every_ms) {
        if (w->stall_after_ms < 0 || elapsed < w->stall_after_ms) {
            rc = WatchdogPing(&handle, 0);
            if (rc != WATCHDOG_SUCCESS) fprintf(stderr, "%s: ping failed: %d\n", w->name, rc);
        } else if (elapsed - w->ping_every_ms < w->stall_after_ms) {
            printf("%-8s stalls now (no more pings)\n", w->name);
        }
        sleep_ms(w->ping_every_ms);
    }

    rc = WatchdogUnregister(&handle, 0);
    printf("%-8s unregistered (status %d)\n", w->name, rc);
    return NULL;
}

int main(int argc, char **argv) {
    static const struct worker workers[3] = {
        {"pinger-a", 300, 100, -1},
        {"pinger-b", 500, 150, -1},
        {"staller", 300, 100, 1000},
    };
    pthread_t threads[3];

    if (argc > 1) run_ms = atoi(argv[1]) * 1000;
    if (run_ms <= 0) run_ms = 4000;
    setvbuf(stdout, NULL, _IOLBF, 0);

    for (int i = 0; i < 3; ++i)
        pthread_create(&threads[i], NULL, watched_thread, (void *)&workers[i]);
    for (int i = 0; i < 3; ++i)
        pthread_join(threads[i], NULL);
    return 0;
}
