// wdd: the host watchdog daemon.
#include "riz/wdd/daemon.h"
#include "riz/wdd/options.h"

int main(int argc, char **argv) {
    riz::wdd::Options options;
    const int rc = riz::wdd::parseOptions(argc, argv, &options);
    if (rc >= 0) return rc;
    riz::wdd::Daemon daemon(options);
    return daemon.run();
}
