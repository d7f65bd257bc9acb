// The registrations restored at start from the state file, before the
// daemon socket is bound: one whose process is gone (or whose pid another
// process took), or a timed one whose client socket is gone, is dropped
// and its removal written; a damaged file is reported and kept as a loss
// until acknowledged.
#ifndef RIZ_WDD_RESTORE_H
#define RIZ_WDD_RESTORE_H

#include <string>

#include "riz/common/unique_fd.h"
#include "riz/wdd/config/options.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/intake/rendezvous.h"
#include "riz/wdd/intake/request.h"
#include "riz/wdd/persist/state_loss.h"
#include "riz/wdd/persist/state_writes.h"
#include "riz/wdd/watch/registry.h"

namespace riz::wdd {

struct RestoreParts {
    const Options &options;
    const UniqueFd &stateDirFd;
    const std::string &stateDir;
    Registry &registry;
    ProcessProbe &probe;
    Counters &counters;
    StateWrites &state;
    StateLossNotice &losses;
    Rendezvous &rendezvous;
};

// Opens the state file, restores what it holds into the registry and
// writes the removals of what it dropped, waiting for them; false, logged,
// when the daemon cannot start.
bool restoreRegistrations(const RestoreParts &parts);

}  // namespace riz::wdd

#endif  // RIZ_WDD_RESTORE_H
