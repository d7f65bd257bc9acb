// Log lines to the journal: each through sd_journal_sendv() with its
// PRIORITY and, for the line of an event, a fixed MESSAGE_ID per kind of
// event and the fields WDD_EVENT, WDD_PID, WDD_TID, WDD_DESC, WDD_LEVEL, so
// that `journalctl WDD_EVENT=miss` finds every miss.
#ifndef RIZ_WDD_JOURNAL_H
#define RIZ_WDD_JOURNAL_H

#include <string>

#include "riz/wdd/core/log.h"

namespace riz::wdd {

// True when standard error (`fd`) is the stream that $JOURNAL_STREAM
// ("DEVICE:INODE", as systemd sets it) names.
bool isJournalStream(const char *journalStream, int fd);

// The MESSAGE_ID of an event kind ("miss", ...): 32 hex digits, or nullptr
// for a name that is no event's.
const char *journalMessageId(const char *event);

class JournalSink : public LogSink {
public:
    void write(const char *text, size_t len, int priority, const LogFields &fields) override;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_JOURNAL_H
