/*
 * Turns the daemon's counters into names and rows for output. Two lookups map a packet type's slot
 * and a refusal reason to fixed strings, while a constant table ties each of its figures to the
 * Counters member holding it, by a pointer to member. figureValues() walks that table over one
 * Counters and puts the modules' own figures behind it; figures() hands out the bare rows. Nothing
 * here counts or changes a counter, and the names and the table are constants in static storage,
 * so callers may keep pointers to them.
 */
#include "riz/wdd/core/counters.h"

#include <iterator>

namespace riz::wdd {

// Takes any slot number: one past the end is answered like slot 0 instead of reading beyond the
// array, so 3 gives "ping" while 7 and above give "other".
const char *typeSlotName(size_t slot) noexcept {
    // The position in the list is the slot, so the order must match the indexes used for
    // `received` and `accepted`. One name too many does not compile, but one too few would leave a
    // null pointer in the last slot.
    static constexpr const char *kNames[kTypeSlots] = {
        "other", "register", "register-ack", "ping", "unregister", "unregister-ack", "abort-all"};
    return slot < kTypeSlots ? kNames[slot] : kNames[0];
}

// The result is a string literal, never null, which the caller must not free.
const char *rejectName(Reject reason) noexcept {
    // No default case, so that a compiler warning about unhandled enumerators can point out a new
    // Reject without a name here.
    switch (reason) {
    case Reject::NoCredentials:
        return "no-credentials";
    case Reject::Truncated:
        return "truncated";
    case Reject::Descriptors:
        return "descriptors";
    case Reject::TooShort:
        return "too-short";
    case Reject::BadMagic:
        return "bad-magic";
    case Reject::UnknownType:
        return "unknown-type";
    case Reject::WrongSize:
        return "wrong-size";
    case Reject::BadOption:
        return "bad-option";
    case Reject::BadMargin:
        return "bad-margin";
    case Reject::BadLevel:
        return "bad-level";
    case Reject::NoAddress:
        return "no-address";
    case Reject::BadAddress:
        return "bad-address";
    case Reject::NoProcess:
        return "no-process";
    case Reject::NotOwner:
        return "not-owner";
    case Reject::UnknownClient:
        return "unknown-client";
    case Reject::TooManyClients:
        return "too-many-clients";
    case Reject::TooManyForUser:
        return "too-many-for-user";
    case Reject::ForeignSocket:
        return "foreign-socket";
    }
    // Reached only by a value that is none of the enumerators, such as a number cast to Reject
    // from beyond kRejectCount.
    return "other";
}

namespace {

using C = Counters;
// Four rows below share this family and differ only in their `cause` label; one constant keeps the
// name the same in all of them, since a differing spelling would split the family.
constexpr const char *kDropped = "wdd_clients_dropped_total";
// Label values are spelled with hyphens throughout, as the reasons, kinds
// and types are.

constexpr Figure kFigures[] = {
    {"datagrams", "wdd_datagrams_total", "", "counter", "Datagrams read from the daemon socket.",
     &C::datagrams, "datagrams", "#"},
    {"acks_sent", "wdd_acks_sent_total", "", "counter", "Acknowledgements sent.", &C::acksSent,
     "acks", nullptr},
    {"ack_failures", "wdd_acks_failed_total", "", "counter",
     "Acknowledgements that could not be sent (socket gone, full or not writable).",
     &C::ackFailures, "acks", nullptr},
    {"acks_skipped", "wdd_acks_skipped_total", "", "counter",
     "Acknowledgements not sent because their receiver does not read.", &C::acksSkipped, "acks",
     nullptr},
    {"registrations_undone", kDropped, "cause=\"ack-undelivered\"", "counter", nullptr,
     &C::registrationsUndone, "undone", "# registration{s} (acknowledgement not delivered)"},
    {"registrations_too_late", kDropped, "cause=\"answer-too-late\"", "counter", nullptr,
     &C::registrationsTooLate, "undone", "# refused (answer too late for its library)"},
    {"misses", nullptr, "", "counter", nullptr, &C::misses, "misses", "#"},
    {"recoveries", "wdd_recoveries_total", "", "counter", "Missed clients that pinged again.",
     &C::recoveries, "recoveries", "#"},
    {"dropped_exited", kDropped, "cause=\"exited\"", "counter", "Registrations dropped, by cause.",
     &C::droppedExited, "dropped", "exited #"},
    {"dropped_at_restart", kDropped, "cause=\"gone-at-restart\"", "counter", nullptr,
     &C::droppedAtRestart, "dropped", "gone at restart #"},
    {"actions_run", nullptr, "", "counter", nullptr, &C::actionsRun, "actions", "run #"},
    {"action_failures", nullptr, "", "counter", nullptr, &C::actionFailures, "actions", "failed #"},
    {"state_write_failures", "wdd_state_write_failures_total", "", "counter",
     "Failed writes of the state file.", &C::stateWriteFailures, "state file", "# failed write{s}"},
    {"namespaces_unseen", nullptr, "", "counter", nullptr, &C::namespacesUnseen, "acks", nullptr},
    {"refused_not_durable", "wdd_requests_refused_not_durable_total", "", "counter",
     "Registrations and unregistrations refused: the state file could not be written.",
     &C::refusedNotDurable, "state file", "# request{s} refused (not durable)"},
    {"stalls", "wdd_stalls_total", "", "counter", "Stalls of the whole host.", &C::stalls, "stalls",
     nullptr},
    {"stalls_not_believed", "wdd_stalls_not_believed_total", "", "counter",
     "Stalls by share not believed: too many came within 10 minutes.", &C::stallsNotBelieved,
     "stalls", nullptr},
    {"stalls_ended_at_hold", "wdd_stalls_ended_at_hold_total", "", "counter",
     "Stalls that held for --stall-hold, the longest a stall holds.", &C::stallsEndedAtHold,
     "stalls", nullptr},
    {"queue_full_stalls", "wdd_queue_full_stalls_total", "", "counter",
     "Stalls of the daemon itself: its socket's queue found full.", &C::queueFullStalls, "ingest",
     nullptr},
    {"deepest_queue", "wdd_socket_queue_deepest", "", "gauge",
     "The most datagrams found waiting in the daemon socket since the start.", &C::deepestQueue,
     "ingest", nullptr},
    {"signals_refused", nullptr, "", "counter", nullptr, &C::signalsRefused, "refused",
     "# signal{s}"},
    {"host_actions_refused", nullptr, "", "counter", nullptr, &C::hostActionsRefused, "refused",
     "# host-wide action{s}"},
    {"captures_refused", nullptr, "", "counter", nullptr, &C::capturesRefused, "refused",
     "# capture{s} (not the client's to fire)"},
    {"programs_merged", nullptr, "", "counter", nullptr, &C::programsMerged, "programs",
     "merged #"},
    {"programs_dropped", nullptr, "", "counter", nullptr, &C::programsDropped, "programs",
     "dropped # (queue full)"},
    {"programs_timed_out", nullptr, "", "counter", nullptr, &C::programsTimedOut, "programs",
     "timed out #"},
    {"state_records_skipped", nullptr, "", "counter", nullptr, &C::stateRecordsSkipped,
     "state file", "# record{s} skipped at start"},
    {"state_files_set_aside", nullptr, "", "counter", nullptr, &C::stateFilesSetAside, "state file",
     "# file{s} set aside"},
    {"state_loss_unacknowledged", nullptr, "", "gauge", nullptr, &C::stateLossUnacknowledged,
     "state file", "# loss{es} not acknowledged"},
    {nullptr, "wdd_late_warnings_total", "", "counter",
     "Early warnings: clients silent past --warn-at.", &C::lateWarnings, "late warnings", "#"},
};

}  // namespace

// The array has no end marker, so the caller must stop at *count; `count` is written
// unconditionally and must not be null.
const Figure *figures(size_t *count) noexcept {
    *count = sizeof kFigures / sizeof kFigures[0];
    return kFigures;
}

// The values are copies taken during the call, but the rows are only pointed to, so those in
// `more` must outlive the result. Counters are plain integers read one by one without a lock: no
// other thread may change them meanwhile.
std::vector<FigureValue> figureValues(const Counters &counters,
                                      const std::vector<FigureValue> &more) {
    std::vector<FigureValue> all;
    // Sized for both parts at once, so neither the loop nor the insert has to reallocate.
    all.reserve(std::size(kFigures) + more.size());
    // `row.value` is applied to the Counters passed in: with droppedExited at 3, the
    // "dropped_exited" row comes out with 3. Each row of this table therefore needs a non-null
    // member pointer; a null one is allowed only in a module's row, which does not pass through
    // here.
    for (const Figure &row : kFigures)
        all.push_back({&row, counters.*row.value});
    // Appended as they are, in their given order: a figure that repeats one of the table's would
    // appear twice.
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

}  // namespace riz::wdd
