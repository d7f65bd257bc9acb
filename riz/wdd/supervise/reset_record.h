// Why the node was reset: the reason the `reset` action writes before it
// stops feeding the watchdog device, and the count of resets so far. Kept
// in one small file (`reset-reason`) in the record directory, which must
// outlive the reboot, until `wddctl reset-reason clear`.
#ifndef RIZ_WDD_RESET_RECORD_H
#define RIZ_WDD_RESET_RECORD_H

#include <cstdint>
#include <ctime>
#include <string>

#include "riz/wdd/actions/actions.h"

namespace riz::wdd {

inline constexpr char kResetRecordName[] = "reset-reason";

struct ResetRecord {
    uint64_t count = 0;  // resets recorded since the last clear
    std::string last;    // the last one's reason, one printable line
};

// The reason of an event as one line: the event, the client's pid, tid,
// description and level, and the wall-clock time (UTC).
std::string resetReason(const EventFacts &facts, std::time_t when);

// Reads the record of `dir`. A missing file is an empty record. False
// with *error when it cannot be read.
bool readResetRecord(const std::string &dir, ResetRecord *record, std::string *error);

// Writes `record` into `dir` (created mode 0700 if missing) so that it is
// on disk when this returns: a temporary file, fsync, rename, and an fsync
// of the directory.
bool writeResetRecord(const std::string &dir, const ResetRecord &record, std::string *error);

// Removes the record; a missing one is already clear.
bool clearResetRecord(const std::string &dir, std::string *error);

}  // namespace riz::wdd

#endif  // RIZ_WDD_RESET_RECORD_H
