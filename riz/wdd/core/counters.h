// The daemon's counters: what arrived, what was accepted, why the rest was
// refused, and what became of registrations. Printed by `wddctl status`;
// exact, so that a test can check how many pings were received and accepted.
#ifndef RIZ_WDD_COUNTERS_H
#define RIZ_WDD_COUNTERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace riz::wdd {

// Why a datagram was not accepted. Every refused datagram is counted under
// exactly one reason: the first check it failed.
enum class Reject : uint8_t {
    NoCredentials,   // no SCM_CREDENTIALS came with it
    Truncated,       // data or control data did not fit (MSG_TRUNC, MSG_CTRUNC)
    Descriptors,     // it carried file descriptors (closed at once)
    TooShort,        // fewer than the 8 header bytes
    BadMagic,        // not "Z+WD"
    UnknownType,     // not a request type the daemon serves
    WrongSize,       // length field or byte count not the type's
    BadOption,       // option not 0
    BadMargin,       // margin refused by rizIsBadMargin
    BadLevel,        // level refused by rizIsBadLevel
    NoAddress,       // an answered request from an unbound socket: nowhere to answer
    BadAddress,      // sender address is not the client path of the pid/tid it names
    NoProcess,       // the process to register does not exist (or cannot be watched)
    NotOwner,        // sender uid neither 0 nor the owner of the process/registration
    UnknownClient,   // ping, unregister or abort-all from an unregistered address
    TooManyClients,  // --max-clients reached
    TooManyForUser,  // --max-clients-per-user reached by a user other than root
    ForeignSocket,   // answer or registration aimed at a path that is no socket of the sender's
};
inline constexpr size_t kRejectCount = static_cast<size_t>(Reject::ForeignSocket) + 1;

// Names used in logs, in `wddctl status` and in its JSON.
const char *rejectName(Reject reason) noexcept;

// Request types as counter indexes (0 is "other").
inline constexpr size_t kTypeSlots = 7;
// The name of a packet type's counter slot ("ping", ...), for the status
// and the metrics.
const char *typeSlotName(size_t slot) noexcept;
// Kinds of action (riz/wdd/actions/actions.h) and of event (riz/wdd/persist/events.h, which
// start at 1) as counter indexes.
inline constexpr size_t kActionSlots = 6;
inline constexpr size_t kEventSlots = 14;

struct Counters {
    uint64_t datagrams = 0;               // everything read from the daemon socket
    uint64_t received[kTypeSlots] = {};   // by header type, once 8 bytes were there
    uint64_t accepted[kTypeSlots] = {};   // by type, requests that did what they asked
    uint64_t rejects[kRejectCount] = {};  // by reason
    uint64_t acksSent = 0;
    uint64_t ackFailures = 0;           // client socket gone, full or not writable
    uint64_t acksSkipped = 0;           // not sent: its receiver does not read (DeafGuard)
    uint64_t registrationsUndone = 0;   // accepted, but the acknowledgement did not go out
    uint64_t registrationsTooLate = 0;  // refused: the answer came too late for the library
    uint64_t namespacesUnseen = 0;      // network namespaces whose receivers could not be looked at
    uint64_t misses = 0;
    uint64_t recoveries = 0;
    uint64_t droppedExited = 0;     // process exited while registered
    uint64_t droppedAtRestart = 0;  // process gone (or pid reused) across a restart
    uint64_t actionsRun = 0;
    uint64_t actionFailures = 0;
    uint64_t stateWriteFailures = 0;
    uint64_t refusedNotDurable =
        0;                        // (un)registrations refused: the state file could not be written
    uint64_t signalsRefused = 0;  // not sent: the client could not have sent it itself
    uint64_t hostActionsRefused = 0;   // host-wide actions of clients not allowed them
    uint64_t capturesRefused = 0;      // stacks not captured: the client could not trace it itself
    uint64_t programsMerged = 0;       // a client's miss while its earlier program still waited
    uint64_t programsDropped = 0;      // exec: programs not run: the queue was full
    uint64_t programsTimedOut = 0;     // exec: programs ended at --action-timeout
    uint64_t stateRecordsSkipped = 0;  // state records that failed their check at start
    uint64_t stateFilesSetAside = 0;   // damaged state files set aside at start
    uint64_t stateLossUnacknowledged = 0;  // losses not yet acknowledged (wddctl state-loss ack)
    // What the event history and the metrics count besides.
    uint64_t lateWarnings = 0;
    uint64_t missesByLevel[3] = {};
    // Misses judged inside a stall of the host or of the daemon itself: the
    // clients' pings may have been on their way, so they are not in `misses`.
    uint64_t stallMissesByLevel[3] = {};
    uint64_t stalls = 0;
    uint64_t stallsNotBelieved = 0;  // stalls by share past the limit of their recurrence
    uint64_t stallsEndedAtHold = 0;  // stalls that lasted --stall-hold, the longest one holds
    uint64_t queueFullStalls = 0;    // stalls of the daemon itself: its socket's queue found full
    uint64_t deepestQueue = 0;       // the most datagrams found waiting in the daemon socket
    uint64_t actionsByKind[kActionSlots][2] = {};  // by Action::Kind, then ok (0) or failed (1)
    uint64_t eventsByKind[kEventSlots] = {};       // by EventKind
    int64_t lastResetWallUs = 0;                   // 0: none yet
    uint64_t eventWriteFailures = 0;

    uint64_t rejected() const noexcept {
        uint64_t sum = 0;
        for (uint64_t r : rejects)
            sum += r;
        return sum;
    }
    void reject(Reject reason) noexcept { ++rejects[static_cast<size_t>(reason)]; }
    uint64_t stallMisses() const noexcept {
        return stallMissesByLevel[0] + stallMissesByLevel[1] + stallMissesByLevel[2];
    }
};

// A counter declared once (by the table below, or by the module that owns
// it): where `wddctl status --json` shows it (a key of
// its "counters"), where the metrics do (a sample of a family), either
// may be absent, and how the status table says it. A new counter is a
// member above and a row of the table; a module's, a row and its value
// in the module's figures().
struct Figure {
    const char *json;    // key in the status JSON's "counters"; nullptr: not there
    const char *metric;  // family in the metrics; nullptr: not there
    const char *labels;  // of its sample within the family ("cause=\"exited\""), or ""
    const char *type;    // "counter" or "gauge"
    const char *help;    // the family's, on the family's first row
    // In the shared counters; nullptr in a module's row (core/module.h),
    // whose module gives the value.
    uint64_t Counters::*value;
    // The status table's line that shows it ("dropped"), and its words
    // there ("exited #": '#' the value, "{s}" the plural ending when the
    // value is not 1); the figures of one line, in the rows' order, are
    // joined by ", ". No words: the line is written by hand, for it says
    // more than figures (observe/status.cpp).
    const char *line;
    const char *said;
};

// The rows, in the order of the status JSON; the rows of one family may
// lie apart, the metrics gather them.
const Figure *figures(size_t *count) noexcept;

// A figure as it is shown now: its row and its value.
struct FigureValue {
    const Figure *row;
    uint64_t value;
};
// Every figure to render: the table's rows with their values in
// `counters`, then the modules' `more`.
std::vector<FigureValue> figureValues(const Counters &counters,
                                      const std::vector<FigureValue> &more);

}  // namespace riz::wdd

#endif  // RIZ_WDD_COUNTERS_H
