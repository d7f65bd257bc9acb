// The start's checks of the directories the options name besides the
// state directory; each false is logged and stops the start.
#ifndef RIZ_WDD_START_CHECKS_H
#define RIZ_WDD_START_CHECKS_H

#include "riz/wdd/config/options.h"

namespace riz::wdd {

// A record directory (--record-dir) that exists must be the daemon's own;
// a missing one is made at the first reset.
bool recordDirUsable(const Options &options);
// The directory of --metrics-file must exist and be no directory others
// may write to without the sticky bit, where anyone could replace the file.
bool metricsDirUsable(const Options &options);

}  // namespace riz::wdd

#endif  // RIZ_WDD_START_CHECKS_H
