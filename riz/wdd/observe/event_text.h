// The text of `wddctl events`: a table, or JSON Lines (one object per
// event, the same fields). Built by the daemon, so that the tool only has
// to pass it on.
#ifndef RIZ_WDD_EVENT_TEXT_H
#define RIZ_WDD_EVENT_TEXT_H

#include <string>

#include "riz/wdd/persist/events.h"

namespace riz::wdd {

// The table's heading line.
std::string eventTableHeader();
// One line of the table (local time).
std::string eventTableLine(const Event &event);
// One JSON object and a newline; `stacks` (the captured stacks, if any) is
// included when not empty.
std::string eventJsonLine(const Event &event, const std::string &stacks = "");

// The short text of what an event is about, as in the table's last column.
std::string eventSummary(const Event &event);

}  // namespace riz::wdd

#endif  // RIZ_WDD_EVENT_TEXT_H
