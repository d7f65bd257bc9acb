// Log lines to the journal: each through sd_journal_sendv() with its
// PRIORITY and, for the line of an event, a fixed MESSAGE_ID per kind of
// event (explained in the catalog, packaging/wdd.catalog) and the fields
// WDD_EVENT, WDD_SEQ (its number in `wddctl events`), WDD_COUNT, and for a
// client's event WDD_PID, WDD_TID, WDD_UID, WDD_DESC, WDD_LEVEL, so that
// `journalctl WDD_EVENT=miss` finds every miss. No CODE_FILE/CODE_LINE: the
// place in the daemon that wrote a line would be the same for every line.
#ifndef RIZ_WDD_JOURNAL_H
#define RIZ_WDD_JOURNAL_H

#include <string>

#include "riz/wdd/core/log.h"

namespace riz::wdd {

// The MESSAGE_ID of an event kind ("miss", ...): 32 hex digits, or nullptr
// for a name that is no event's.
const char *journalMessageId(const char *event);

// True when the journal's socket takes datagrams (a journal is running):
// the library would drop every line silently when it is not there.
bool journalIsReachable();

class JournalSink : public LogSink {
public:
    void write(const char *text, size_t len, int priority, const LogFields &fields) override;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_JOURNAL_H
