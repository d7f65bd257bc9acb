/* The library from a plain C99 program: types, constants, checks and the
 * calls' documented statuses when no daemon is there. Exits 0 when every
 * check holds; prints each failed one on stderr. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "riz/daemon/derurodaz.h"
#include "riz/daemon/wddparms.h"
#include "riz/dll/vorude.h"

int c_headers_handle_size(void);

static int failures = 0;

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                        \
        }                                                                      \
    } while (0)

static int exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

int main(void) {
    WatchdogHandle h;
    WatchdogHandle zero;
    int status;

    CHECK(sizeof(WatchdogHandle) == 264);
    CHECK(c_headers_handle_size() == 264);
    CHECK(offsetof(WatchdogHandle, isAttached) == 260);
    CHECK(sizeof(WatchdogPacketHeader) == 8);
    CHECK(sizeof(WatchdogRegisterPacket) == 40);
    CHECK(WATCHDOG_PACKET_HEADER_SIZE == 8);
    CHECK(strcmp(MODULE_NAME, "Dedivira ZAV") == 0);
    CHECK(WATCHDOG_NODE_DOWN == 12 && WATCHDOG_LEVEL2 == 2);

    CHECK(rizIsBadMargin(99) == 1 && rizIsBadMargin(100) == 0);
    CHECK(rizIsBadLevel(3) == 1 && rizIsBadPID(-1) == 1 && rizIsBadTID(pthread_self()) == 0);
    CHECK(rizIsBadHandle(NULL) == 1 && rizIsBadHandle(&h) == 0);

    /* Argument failures. */
    CHECK(WatchdogRegister(NULL, 1, 1, "c", 0, 0, 0) == WATCHDOG_INVALID);
    CHECK(WatchdogRegister(&h, 1, 1, "c", 0, 0, 1) == WATCHDOG_INVALID);
    memset(&zero, 0, sizeof zero);
    CHECK(WatchdogPing(&zero, 0) == WATCHDOG_INVALID);
    CHECK(WatchdogUnregister(&zero, 0) == WATCHDOG_INVALID);
    CHECK(WatchdogAbortAll(&zero, 0) == WATCHDOG_INVALID);

    /* No rendezvous directory: the bind fails (and says so on stdout). */
    rmdir(WATCHDOG_DIR);
    CHECK(WatchdogRegister(&h, 1, 1, "c", 0, 0, 0) == WATCHDOG_SOCK_ERROR);

    /* A directory but no daemon: the socket is bound and held. */
    CHECK(mkdir(WATCHDOG_DIR, 01777) == 0 || errno == EEXIST);
    status = WatchdogRegister(&h, getpid(), pthread_self(), "c client", 100, WATCHDOG_LEVEL1, 0);
    CHECK(status == WATCHDOG_SOCK_ERROR);
    CHECK(h.isAttached == 0);
    CHECK(exists(h.name));
    CHECK(WatchdogPing(&h, 0) == WATCHDOG_SOCK_ERROR);
    CHECK(WatchdogUnregister(&h, 0) == WATCHDOG_SOCK_ERROR);
    CHECK(!exists(h.name));
    CHECK(WatchdogPing(&h, 0) == WATCHDOG_INVALID);

    /* The node is down. */
    {
        FILE *marker = fopen(WATCHDOG_NODEDOWN_FILE, "w");
        CHECK(marker != NULL);
        if (marker) fclose(marker);
        CHECK(WatchdogRegister(&h, 2, 2, "c", 0, 0, 0) == WATCHDOG_NODE_DOWN);
        unlink(WATCHDOG_NODEDOWN_FILE);
    }

    if (failures == 0) printf("c api: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
