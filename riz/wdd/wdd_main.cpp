// wdd: the host watchdog daemon.
#include <exception>

#include "riz/wdd/config/options.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/daemon.h"

int main(int argc, char **argv) {
    // Nothing of the daemon throws; the standard library may, when memory
    // runs out. That ends the daemon with a line and status 1, not an abort.
    try {
        riz::wdd::Options options;
        const int rc = riz::wdd::parseOptions(argc, argv, &options);
        if (rc >= 0) return rc;
        riz::wdd::Daemon daemon(options);
        return daemon.run();
    } catch (const std::exception &e) {
        riz::wdd::logLine("stopping: %s", e.what());
        return 1;
    }
}
