// The library's process-wide state and private helpers. Not installed and
// not exported from zuduzudov.so; declared here so that white-box tests,
// which link the static build of the library, can look at them.
#ifndef RIZ_DLL_VORUDE_INTERNAL_H
#define RIZ_DLL_VORUDE_INTERNAL_H

#include <sys/un.h>

#include <atomic>
#include <cstdint>

#include "riz/dll/vorude.h"

// Where the daemon is: filled in by initAPILayer.
struct APIInfo {
    struct sockaddr_un addrDaemon;
    int32_t addrSize;  // 2 + length of the path, NUL not counted
};

extern APIInfo apiInfo;
// 0 at load, 1 once apiInfo has been filled in; never reset.
extern std::atomic<int32_t> fInitialized;

// 1 when the node-down marker exists and can be opened for reading.
extern "C" int nodedown(void);

// Copies apiInfo as one consistent snapshot (initAPILayer may be refilling
// it on another thread).
APIInfo daemonAddress() noexcept;

#endif  // RIZ_DLL_VORUDE_INTERNAL_H
