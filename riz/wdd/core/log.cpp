/*
 * Builds log lines and the escaped, timed and rate-limited text that goes into them. The logging
 * calls all end in writeLine(), which formats into a stack buffer, settles the priority and then
 * either hands the text to the sink or writes the line to standard error. The program name, the
 * sink and the prefix choice are plain globals shared by every line, so a change to one holds for
 * all lines after it.
 */
#include "riz/wdd/core/log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace riz::wdd {

std::string formatTextV(const char *format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

std::string formatText(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatTextV(format, args);
    va_end(args);
    return text;
}
namespace {
const char *program = "wdd";
LogSink *sink = nullptr;
// -1: not decided yet (from $JOURNAL_STREAM at the first line).
int priorityPrefix = -1;

bool wantPriorityPrefix() {
    // Checked once and remembered; setLogPriorityPrefix() called before the first line makes the
    // check unnecessary.
    if (priorityPrefix < 0)
        priorityPrefix = isJournalStream(getenv("JOURNAL_STREAM"), STDERR_FILENO) ? 1 : 0;
    return priorityPrefix == 1;
}

void writeLine(const LogFields &fields, const char *format, va_list args) {
    // Logging leaves errno as the caller had it, so a failure can be logged and its cause still
    // read afterwards.
    const int savedErrno = errno;
    char line[1024];
    // Room for "<N>" before the line, filled in once the priority is known.
    constexpr size_t kRoom = 3;
    const int n = std::snprintf(line + kRoom, sizeof line - kRoom, "%s: ", program);
    const int m = std::vsnprintf(line + kRoom + n, sizeof line - kRoom - static_cast<size_t>(n) - 1,
                                 format, args);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    // vsnprintf returns the length the text would have had uncut. With "wdd: " before it, a text
    // of 3,000 bytes gives 3,005 and is cut to 1,019: the 1,024 of the buffer less the 3 kept for
    // the priority, the newline and the NUL.
    if (len > sizeof line - kRoom - 2) len = sizeof line - kRoom - 2;
    line[kRoom + len] = '\0';
    const char *text = line + kRoom + n;
    const int priority = fields.priority >= 0 ? fields.priority : priorityOfLine(text);
    if (sink != nullptr) {
        sink->write(text, len - static_cast<size_t>(n), priority, fields);
        errno = savedErrno;
        return;
    }
    char *start = line + kRoom;
    if (wantPriorityPrefix()) {
        start = line;
        start[0] = '<';
        // The mask keeps this to one digit: LOG_ERR gives "<3>".
        start[1] = static_cast<char>('0' + (priority & 7));
        start[2] = '>';
        len += kRoom;
    }
    start[len++] = '\n';
    size_t done = 0;
    // A partial write goes on where it stopped; on an error other than EINTR the rest of the line
    // is dropped.
    while (done < len) {
        ssize_t w = write(STDERR_FILENO, start + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    errno = savedErrno;
}
}  // namespace

void setLogSink(LogSink *s) {
    // Only the pointer is kept, so the sink must stay alive until another one or nullptr is set.
    sink = s;
}

void setLogPriorityPrefix(bool on) {
    priorityPrefix = on ? 1 : 0;
}

int priorityOfLine(const char *text) {
    // "cannot start" must be tested before the plain "cannot" below, which would make it a
    // warning.
    if (std::strncmp(text, "error", 5) == 0 || std::strncmp(text, "cannot start", 12) == 0)
        return LOG_ERR;
    if (std::strncmp(text, "warning", 7) == 0 || std::strncmp(text, "cannot", 6) == 0 ||
        std::strncmp(text, "refus", 5) == 0 || std::strstr(text, ": cannot ") != nullptr)
        return LOG_WARNING;
    return LOG_INFO;
}

bool isJournalStream(const char *journalStream, int fd) {
    if (journalStream == nullptr || *journalStream == '\0') return false;
    unsigned long long dev = 0, ino = 0;
    char extra = 0;
    // The %c catches trailing text: "8:1234" fills two fields and goes on, "8:1234x" fills three
    // and is refused.
    if (std::sscanf(journalStream, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void logEvent(const LogFields &fields, const char *format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(fields, format, args);
    va_end(args);
}

void setLogProgram(const char *name) {
    // The name is not copied and must stay valid for as long as lines are logged.
    program = name;
}

void logLine(const char *format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(LogFields{}, format, args);
    va_end(args);
}

void logLineAt(int priority, const char *format, ...) {
    LogFields fields;
    fields.priority = priority;
    va_list args;
    va_start(args, format);
    writeLine(fields, format, args);
    va_end(args);
}

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at `s` (at most `n` bytes, none of them NUL), or 0 when there is
// none: overlong forms, surrogates and values past U+10FFFF are not
// well-formed.
size_t utf8SequenceLength(const unsigned char *s, size_t n) {
    auto continuation = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < n && s[i] >= lo && s[i] <= hi;
    };
    const unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        // ED A0 80 would be the surrogate U+D800: its second byte is above the 9F allowed after
        // ED, so the result is 0.
        return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string escaped(const char *text, size_t maxLen, EscapeStyle style) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    // The text needs no NUL within maxLen bytes. A character that maxLen cuts in two is no longer
    // well-formed, so its remaining bytes are escaped one by one.
    const size_t n = strnlen(text, maxLen);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            continue;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        // JSON carries Unicode: a well-formed character goes through as
        // it is; only what is not one is escaped.
        size_t length = style != EscapeStyle::Log ? utf8SequenceLength(bytes + i, n - i) : 0;
        // C1 controls (U+0080 to U+009F) are characters, but a terminal
        // obeys them as it does ESC sequences: escaped (in JSON as the
        // character, so still faithful; in a label byte by byte).
        if (length == 2 && c == 0xC2 && bytes[i + 1] <= 0x9F) {
            if (style == EscapeStyle::Json) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", bytes[i + 1]);
                out += esc;
                ++i;
                continue;
            }
            // With no length, the C2 is escaped below, and the next pass does the same for the
            // second byte, which cannot start a character.
            length = 0;
        }
        if (length > 0) {
            out.append(text + i, length);
            i += length - 1;
            continue;
        }
        char esc[8];
        const char *format = style == EscapeStyle::Json    ? "\\u%04x"
                             : style == EscapeStyle::Label ? "\\\\x%02x"
                                                           : "\\x%02x";
        std::snprintf(esc, sizeof esc, format, c);
        out += esc;
    }
    return out;
}

std::string errnoText(int err) {
    return std::strerror(err);
}

std::string withErrno(const std::string &what, int err) {
    return what + ": " + errnoText(err);
}

std::string suppressedText(uint64_t suppressed, const char *what) {
    if (suppressed == 0) return std::string();
    return " (" + std::to_string(suppressed) + " more " + (what ? std::string(what) + " " : "") +
           "not logged)";
}

std::string printable(const char *text, size_t maxLen) {
    return escaped(text, maxLen, EscapeStyle::Log);
}

bool RateLimit::allow(int64_t nowMs, uint64_t *suppressed) noexcept {
    // INT64_MIN is tested first because subtracting it could overflow. A window starts at the
    // first call after the last one ran out, not at fixed times.
    if (windowStartMs_ == INT64_MIN || nowMs - windowStartMs_ >= periodMs_) {
        windowStartMs_ = nowMs;
        used_ = 0;
    }
    if (used_ >= burst_) {
        // With a burst of 1 and a period of 60,000 ms, a line at 0 is let through and those at
        // 10,000 and 20,000 are counted; the line at 60,000 is let through and reports 2.
        ++suppressed_;
        return false;
    }
    ++used_;
    *suppressed = suppressed_;
    suppressed_ = 0;
    return true;
}

std::string utcText(time_t when, const char *format) {
    std::tm utc{};
    char text[64];
    // strftime returns 0 when the result does not fit in the 64 bytes.
    if (gmtime_r(&when, &utc) == nullptr || std::strftime(text, sizeof text, format, &utc) == 0)
        return "unknown time";
    return text;
}

}  // namespace riz::wdd
