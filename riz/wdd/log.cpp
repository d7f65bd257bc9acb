/*
 * Formats a message into a fixed buffer under the program's name and writes it to standard error
 * as one line. Escaping and rate limiting are separate steps that logLine does not take itself: a
 * caller escapes foreign text first, asks the limiter, and can append the count of refused
 * messages it hands back.
 */
#include "riz/wdd/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace riz::wdd {
namespace {
const char *program = "wdd";
}  // namespace

void setLogProgram(const char *name) {
    // Only the pointer is kept, so the name must outlive every later logLine call.
    program = name;
}

void logLine(const char *format, ...) {
    char line[1024];
    int n = std::snprintf(line, sizeof line, "%s: ", program);
    va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, args);
    va_end(args);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    // vsnprintf returns the length the full text needed, not what it stored: a 3000-character
    // message is cut to 1022 here, which leaves room for the newline.
    if (len > sizeof line - 2) len = sizeof line - 2;
    line[len++] = '\n';
    const int savedErrno = errno;
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(STDERR_FILENO, line + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // The writes may have changed errno, which a caller may still want to read.
    errno = savedErrno;
}

std::string escaped(const char *text, size_t maxLen, EscapeStyle style) {
    std::string out;
    for (size_t i = 0; i < maxLen && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, style == EscapeStyle::Json ? "\\u%04x" : "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string suppressedText(uint64_t suppressed) {
    return suppressed ? " (" + std::to_string(suppressed) + " more not logged)" : std::string();
}

std::string printable(const char *text, size_t maxLen) {
    return escaped(text, maxLen, EscapeStyle::Log);
}

bool RateLimit::allow(int64_t nowMs, uint64_t *suppressed) noexcept {
    // INT64_MIN stands for no window yet and is tested first, because subtracting it could
    // overflow.
    if (windowStartMs_ == INT64_MIN || nowMs - windowStartMs_ >= periodMs_) {
        windowStartMs_ = nowMs;
        used_ = 0;
    }
    if (used_ >= burst_) {
        ++suppressed_;
        return false;
    }
    // With a burst of 3, five calls in one window give three passes and two refusals; the first
    // pass of the next window reports 2 and clears the count.
    ++used_;
    *suppressed = suppressed_;
    suppressed_ = 0;
    return true;
}

}  // namespace riz::wdd
