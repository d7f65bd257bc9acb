// Clients put straight into a registry, for the tests of the parts that
// judge or act on them: the process entry of the client's pid made on
// first use (its uids the client's, its pidfd `pidfd`).
#ifndef RIZ_TESTS_DAEMON_REGISTRY_CLIENTS_H
#define RIZ_TESTS_DAEMON_REGISTRY_CLIENTS_H

#include <cstdint>

#include "riz/wdd/watch/registry.h"

namespace riz::wdd {

inline uint32_t addTestClient(Registry &registry, const ClientFields &fields, int64_t nowUs,
                              int pidfd = -1) {
    const int32_t pid = keyPid(fields.key);
    uint32_t process = registry.findProcess(pid);
    if (process == kNone) {
        ProcessInfo info;
        info.pid = pid;
        info.realUid = info.effectiveUid = fields.uid;
        info.pidfd = pidfd;
        process = registry.addProcess(info);
    }
    return registry.add(fields, process, nowUs);
}

}  // namespace riz::wdd

#endif  // RIZ_TESTS_DAEMON_REGISTRY_CLIENTS_H
