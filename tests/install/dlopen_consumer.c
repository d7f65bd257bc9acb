/* Loads the library at run time by the name in argv[1], as plug-in hosts
 * and language bindings do, and makes one call through it. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "riz/dll/vorude.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen(%s): %s\n", argv[1], dlerror());
        return 1;
    }
    int (*ping)(WatchdogHandle *, int);
    void *symbol = dlsym(lib, "WatchdogPing");
    if (symbol == NULL) return 1;
    memcpy(&ping, &symbol, sizeof ping);
    WatchdogHandle handle;
    memset(&handle, 0, sizeof handle);
    if (ping(&handle, 0) != WATCHDOG_INVALID) return 1;
    printf("dlopen(\"%s\"): WatchdogPing answers\n", argv[1]);
    return 0;
}
