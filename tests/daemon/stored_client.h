// A state file's record of a client, for the tests of the state file's
// writer and of the writes as the daemon wires them.
#ifndef RIZ_TESTS_DAEMON_STORED_CLIENT_H
#define RIZ_TESTS_DAEMON_STORED_CLIENT_H

#include <cstdint>
#include <cstring>

#include "riz/wdd/persist/state_file.h"

namespace riz::wdd {

inline StoredClient storedClient(uint32_t tid) {
    StoredClient c;
    c.pid = 1;
    c.tid = tid;
    c.uid = 1000;
    c.marginMs = 500;
    std::strncpy(c.desc, "w", sizeof c.desc - 1);
    return c;
}

}  // namespace riz::wdd

#endif  // RIZ_TESTS_DAEMON_STORED_CLIENT_H
