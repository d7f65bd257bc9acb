// The daemon's log: one line per event on standard error, each written with
// a single write() so that lines never interleave.
#ifndef RIZ_WDD_LOG_H
#define RIZ_WDD_LOG_H

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace riz::wdd {

// Writes "<program>: <text>\n" to standard error (or to the sink), at the
// priority priorityOfLine() finds in the text.
void logLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

// logLine() at a syslog priority of its own (LOG_ERR, LOG_WARNING, ...).
void logLineAt(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// What a line of an event says besides its text, for a log that keeps
// fields (the journal). A line without an event has event == nullptr.
struct LogFields {
    const char *event = nullptr;  // "miss", "late", ...
    int priority = -1;            // syslog priority; -1: from the text
    uint64_t seq = 0;             // the event's number in the history; 0: none
    int64_t count = -1;           // the event's count (registrations, ...); -1: none
    bool client = false;          // tid, desc and level are set
    int32_t pid = 0;              // 0: none
    uint32_t tid = 0;
    int64_t uid = -1;            // the client's, or who paused; -1: none
    const char *desc = nullptr;  // raw, NUL-terminated
    int level = -1;
};

// logLine() for the line of an event.
void logEvent(const LogFields &fields, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Where lines go instead of standard error (nullptr: back to it). The
// sink gets the text without the "<program>: " prefix and newline.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const char *text, size_t len, int priority, const LogFields &fields) = 0;
};
void setLogSink(LogSink *sink);

// The syslog priority of a plain line: errors ("error: ...", "cannot
// start: ..."), warnings ("warning: ...", "cannot ...", "refusing ..."), the
// rest info.
int priorityOfLine(const char *text);

// True when standard error (`fd`) is the stream that $JOURNAL_STREAM
// ("DEVICE:INODE", as systemd sets it) names.
bool isJournalStream(const char *journalStream, int fd);

// Whether lines on standard error start with their priority as "<N>",
// which the journal's stream reader takes for the line's priority. On by
// default when standard error is the journal's stream ($JOURNAL_STREAM).
void setLogPriorityPrefix(bool on);

// Sets the "<program>" prefix of every line (default "wdd").
void setLogProgram(const char *name);

// A line made from a format, cut at 1023 bytes as every logged line is.
std::string formatText(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatTextV(const char *format, va_list args);

// A client-supplied text made safe for one log line: printable ASCII stays,
// a quote or backslash is escaped, anything else becomes \xNN. At most
// `maxLen` input bytes are looked at.
std::string printable(const char *text, size_t maxLen);

// The text of an errno value (by default the current one).
std::string errnoText(int err = errno);

// "<what>: <errnoText(err)>", the one form of a failure with its cause.
std::string withErrno(const std::string &what, int err = errno);

// " (N more not logged)" for the end of a rate-limited line after which
// `suppressed` were held back ("N more <what> not logged" when `what` names
// them); "" when none were.
std::string suppressedText(uint64_t suppressed, const char *what = nullptr);

// The same walk with a choice of style. Log: as printable(). Json: for a
// JSON string, so each well-formed UTF-8 character passes through as it is
// and only a byte that is no part of one, a control byte or a C1 control
// character (U+0080 to U+009F, which terminals obey) becomes \u00NN; the
// document stays valid UTF-8 either way. Label: for a label value of the
// metrics' text formats, characters as for Json and any other byte as the
// text \xNN (its backslash escaped). '"' and '\\' get a backslash in all
// three.
enum class EscapeStyle { Log, Json, Label };
std::string escaped(const char *text, size_t maxLen, EscapeStyle style);

// `when` in UTC as `format` (strftime) gives it; by default
// "2026-12-23T20:15:00Z". "unknown time" for a time the calendar cannot hold.
inline constexpr char kUtcIsoFormat[] = "%Y-%m-%dT%H:%M:%SZ";
std::string utcText(time_t when, const char *format = kUtcIsoFormat);

// Lets through at most `burst` lines per `periodMs`; counts the rest, so
// that the next line let through can say how many were held back.
class RateLimit {
public:
    RateLimit(int burst, int64_t periodMs) : burst_(burst), periodMs_(periodMs) {}
    // True when a line may be written now; *suppressed is how many were held
    // back since the last line let through.
    bool allow(int64_t nowMs, uint64_t *suppressed) noexcept;

private:
    int burst_;
    int64_t periodMs_;
    int64_t windowStartMs_ = INT64_MIN;
    int used_ = 0;
    uint64_t suppressed_ = 0;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_LOG_H
