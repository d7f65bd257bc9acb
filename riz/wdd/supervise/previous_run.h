// Whether the previous run on a state directory stopped cleanly. A mark
// (`running`) is made once the daemon serves and taken away at its clean
// stop, so a mark found at start means that run was killed or crashed: by
// the service manager's watchdog, the OOM killer, a signal. The unit's
// ExecStopPost= line leaves the manager's word on how the service ended
// (`manager-stop`: its result, exit code and exit status), which the next
// start reads and removes.
#ifndef RIZ_WDD_PREVIOUS_RUN_H
#define RIZ_WDD_PREVIOUS_RUN_H

#include <string>

namespace riz::wdd {

inline constexpr char kRunningMarkName[] = "running";
inline constexpr char kManagerStopName[] = "manager-stop";

// What is known of an unclean end of the previous run in the directory
// `dirFd`, as one line ("the previous run did not stop cleanly (...)");
// empty when it stopped cleanly or there was none. Removes the manager's
// note either way, so that it is never read for a later run.
std::string previousUncleanStop(int dirFd);

// Makes the mark of a running daemon; false, with *error, when it cannot
// (the next start then cannot tell an unclean stop).
bool markRunning(int dirFd, std::string *error);

// Takes the mark away: this run stopped cleanly.
void markCleanStop(int dirFd);

}  // namespace riz::wdd

#endif  // RIZ_WDD_PREVIOUS_RUN_H
