// Where a part of the daemon records what happened: one call that puts an
// event in the history (with its number, its count by kind and its
// followers) and logs its line with the event's fields for the journal.
// The observation module keeps the history; the other modules get this.
#ifndef RIZ_WDD_EVENT_SINK_H
#define RIZ_WDD_EVENT_SINK_H

#include <cstdint>
#include <string>

#include "riz/wdd/persist/events.h"

namespace riz::wdd {

class EventSink {
public:
    // Records `event` in the history, with no line of its own; its number.
    virtual uint64_t record(Event event) = 0;
    // Records `event` and logs `line` at `priority` (LOG_*); the event's
    // number.
    virtual uint64_t note(Event event, int priority, const std::string &line) = 0;
    // Adds the outcome of one of event `seq`'s actions.
    virtual void addResult(uint64_t seq, const ActionResult &result) = 0;
    // Writes what is recorded and not yet in the history's file, now.
    virtual void flush() = 0;

protected:
    ~EventSink() = default;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_EVENT_SINK_H
