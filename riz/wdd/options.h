// The command line of wdd.
#ifndef RIZ_WDD_OPTIONS_H
#define RIZ_WDD_OPTIONS_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "riz/wdd/actions.h"
#include "riz/wdd/control_protocol.h"

namespace riz::wdd {

inline constexpr uint32_t kDefaultMaxClients = 65536;
inline constexpr uint32_t kMaxMaxClients = 1u << 20;
// One user's share: a sixteenth of the default table, so that one user who
// registers without end leaves the others 15/16 of it (sixteen accounts
// would be needed to fill it), while a program that watches one thread per
// core on the largest hosts, several times over, still fits.
inline constexpr uint32_t kDefaultMaxClientsPerUser = 4096;

struct Options {
    std::string stateDir = kDefaultStateDir;
    std::string group;  // empty: no group, directory 1777 and socket 0666
    gid_t gid = 0;
    uint32_t maxClients = kDefaultMaxClients;
    uint32_t maxClientsPerUser = kDefaultMaxClientsPerUser;  // root is not bound by it
    bool keepQlen = false;
    bool verbose = false;
    bool quiet = false;
    Action onMiss[3];
    Action onAbortAll;
};

// Parses argv. Returns -1 to go on, or the exit status when wdd must stop
// at once (0 after --help or --version, 2 after a message about a bad
// option).
int parseOptions(int argc, char **argv, Options *options);

}  // namespace riz::wdd

#endif  // RIZ_WDD_OPTIONS_H
