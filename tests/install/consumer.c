/* A program built the way a user builds against the installed library:
 * headers from include/riz/..., flags from pkg-config or the CMake package. */
#include <stdio.h>
#include <string.h>

#include "riz/daemon/derurodaz.h"
#include "riz/daemon/wddparms.h"
#include "riz/dll/vorude.h"

int main(void) {
    WatchdogHandle handle;
    memset(&handle, 0, sizeof handle);
    if (rizIsBadMargin(100) != 0 || WATCHDOG_PACKET_HEADER_SIZE != 8) return 1;
    if (WatchdogPing(&handle, 0) != WATCHDOG_INVALID) return 1;
    /* The test runs it in a private /tmp without a rendezvous directory. */
    if (WatchdogRegister(&handle, 1, 1, "consumer", 0, 0, 0) != WATCHDOG_SOCK_ERROR) return 1;
    printf("consumer: linked against %s\n", MODULE_NAME);
    return 0;
}
