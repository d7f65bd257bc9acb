/* A watched service of the simulated fleet: registers one client with the
 * host's wdd and pings it until told to stop (SIGTERM), then unregisters.
 * Stopping it (SIGSTOP) makes it miss.
 *   fleet_client DESCRIPTION LEVEL MARGIN_MS PERIOD_MS */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "riz/dll/vorude.h"

static volatile sig_atomic_t stopping;

static void onTerm(int sig) {
    (void)sig;
    stopping = 1;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s DESCRIPTION LEVEL MARGIN_MS PERIOD_MS\n", argv[0]);
        return 2;
    }
    const int level = atoi(argv[2]);
    const int margin = atoi(argv[3]);
    const long period = atol(argv[4]);
    struct sigaction sa = {0};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, NULL);
    WatchdogHandle h;
    const int status = WatchdogRegister(&h, getpid(), pthread_self(), argv[1], margin, level, 0);
    if (status != WATCHDOG_SUCCESS) {
        fprintf(stderr, "%s: cannot register: %d\n", argv[1], status);
        WatchdogUnregister(&h, 0);
        return 1;
    }
    printf("registered\n");
    fflush(stdout);
    const struct timespec pause = {period / 1000, (period % 1000) * 1000000L};
    while (!stopping) {
        /* The daemon may be gone (a scenario stops it): keep trying. */
        WatchdogPing(&h, 0);
        nanosleep(&pause, NULL);
    }
    WatchdogUnregister(&h, 0);
    return 0;
}
