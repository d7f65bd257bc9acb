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
    // Records `event` and logs `line` at `priority` (LOG_*); the event's
    // number.
    virtual uint64_t note(Event event, int priority, const std::string &line) = 0;
    // Writes what is recorded and not yet in the history's file, now.
    virtual void flush() = 0;

protected:
    ~EventSink() = default;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_EVENT_SINK_H
