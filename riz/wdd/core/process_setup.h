// The daemon's process made fit to watch, at start: its memory locked,
// a realtime priority, room for a descriptor per watched process. Each
// step that fails is logged and the daemon serves without it.
#ifndef RIZ_WDD_PROCESS_SETUP_H
#define RIZ_WDD_PROCESS_SETUP_H

#include <cstdint>

namespace riz::wdd {

// Locks what is mapped now (mlockall), and later mappings as they are
// touched.
void lockMemory();
// SCHED_RR at the lowest realtime priority, reset in the programs it starts.
void enterRealtime();
// An open-file limit with room for `maxClients` pidfds and the daemon's
// own descriptors.
void raiseFileLimit(uint32_t maxClients);

}  // namespace riz::wdd

#endif  // RIZ_WDD_PROCESS_SETUP_H
