// A maintenance pause: until it ends (by itself, or on `wddctl resume`)
// misses are still reported and counted, but no level or abort-all action
// runs. It is kept in the state directory (`pause`), so that it survives a
// restart of the daemon, and it never lasts longer than kMaxPauseS, so that
// a forgotten pause cannot leave the host unprotected for long.
#ifndef RIZ_WDD_PAUSE_H
#define RIZ_WDD_PAUSE_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "riz/wdd/core/control_protocol.h"

namespace riz::wdd {

inline constexpr char kPauseName[] = "pause";

struct Pause {
    bool active = false;
    std::time_t untilWall = 0;  // when it ends, wall-clock seconds (kept on disk)
    int64_t untilUs = 0;        // the same on the monotonic clock (used for timing)
    std::string reason;         // printable
    uid_t by = 0;               // who paused

    // "until 2026-12-24T10:00:00Z (59 min left), by uid 0 (root): REASON"
    std::string describe(int64_t nowUs) const;
};

// A pause of `seconds` from now. `reason` is made printable and cut to
// kMaxPauseReason.
Pause startPause(long seconds, const std::string &reason, uid_t by, int64_t nowUs,
                 std::time_t nowWall);

// Writes the pause into the state directory (temporary file, fsync,
// rename). False with *error.
bool storePause(int stateDirFd, const Pause &pause, std::string *error);
// Removes it; a missing one is fine.
bool forgetPause(int stateDirFd, std::string *error);
// Reads a stored pause. *pause is inactive when none is stored, it is
// over, or it cannot be read (then *error says why); a pause that would
// end later than kMaxPauseS from now (the wall clock went back) is cut.
void loadPause(int stateDirFd, int64_t nowUs, std::time_t nowWall, Pause *pause,
               std::string *error);

}  // namespace riz::wdd

#endif  // RIZ_WDD_PAUSE_H
