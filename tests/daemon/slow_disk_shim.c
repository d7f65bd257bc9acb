/* Stands in for a slow or failing disk under the daemon (no disk here can
 * be made slow on demand): preloaded into wdd, it holds every fdatasync
 * while the file named by RIZ_TEST_SYNC_GATE exists, and then fails it with
 * EIO while the file named by RIZ_TEST_SYNC_FAIL exists. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int fdatasync(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    const char *gate = getenv("RIZ_TEST_SYNC_GATE");
    const struct timespec tick = {0, 2000000};
    while (gate != NULL && access(gate, F_OK) == 0)
        nanosleep(&tick, NULL);
    const char *fail = getenv("RIZ_TEST_SYNC_FAIL");
    if (fail != NULL && access(fail, F_OK) == 0) {
        errno = EIO;
        return -1;
    }
    return real != NULL ? real(fd) : 0;
}
