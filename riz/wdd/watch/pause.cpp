/*
 * Builds, describes, stores and reloads a maintenance pause. The end is held on two clocks: the
 * wall-clock time goes to disk, since monotonic time means nothing after a reboot, and the
 * monotonic one is worked out again at loading. storePause() and loadPause() share a small text
 * format and must change together. Both new and reloaded pauses go through startPause(), which
 * bounds their length.
 */
#include "riz/wdd/watch/pause.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "riz/common/sys.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/core/durable_file.h"
#include "riz/wdd/core/log.h"

namespace riz::wdd {
std::string Pause::describe(int64_t nowUs) const {
    // Rounds up to whole seconds and stops at zero, so a running pause never shows 0 s left: 90.2
    // s becomes 91, shown as "1 min 31 s".
    const int64_t leftS = std::max<int64_t>(0, (untilUs - nowUs + 999'999) / 1'000'000);
    std::string left =
        leftS >= 3600
            ? std::to_string(leftS / 3600) + " h " + std::to_string(leftS % 3600 / 60) + " min"
        : leftS >= 60 ? std::to_string(leftS / 60) + " min " + std::to_string(leftS % 60) + " s"
                      : std::to_string(leftS) + " s";
    return "until " + utcText(untilWall) + " (" + left + " left), by uid " + std::to_string(by) +
           (reason.empty() ? "" : ": " + reason);
}

Pause startPause(long seconds, const std::string &reason, uid_t by, int64_t nowUs,
                 std::time_t nowWall) {
    Pause p;
    p.active = true;
    // Out-of-range lengths are pulled into 1 to kMaxPauseS before either end is computed, so both
    // clocks get the same length.
    seconds = std::clamp<long>(seconds, 1, kMaxPauseS);
    p.untilWall = nowWall + seconds;
    p.untilUs = nowUs + int64_t{seconds} * 1'000'000;
    p.reason = printable(reason.c_str(), std::min(reason.size(), kMaxPauseReason));
    p.by = by;
    return p;
}

bool storePause(int dirFd, const Pause &pause, std::string *error) {
    // The reason comes last because loadPause() takes everything after its label as the reason;
    // free text placed earlier could be mistaken for the "by" field.
    const std::string text = "until=" + std::to_string(static_cast<long long>(pause.untilWall)) +
                             "\nby=" + std::to_string(pause.by) + "\nreason=" + pause.reason + "\n";
    std::string why;
    if (replaceFile(dirFd, kPauseName, text.data(), text.size(), &why)) return true;
    *error = "cannot store the pause: " + why;
    return false;
}

bool forgetPause(int dirFd, std::string *error) {
    // A missing file counts as success, so callers need not know whether a pause was stored.
    if (unlinkat(dirFd, kPauseName, 0) == 0 || errno == ENOENT) return true;
    *error = withErrno("cannot remove the stored pause");
    return false;
}

void loadPause(int dirFd, int64_t nowUs, std::time_t nowWall, Pause *pause, std::string *error) {
    *pause = Pause{};
    // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from
    // hanging if the name is a FIFO.
    UniqueFd fd(openat(dirFd, kPauseName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // A missing file leaves *error untouched, which is how the caller tells "none stored" from
        // a failure; *error should therefore be empty on entry.
        if (errno != ENOENT) *error = withErrno("cannot read the stored pause");
        return;
    }
    char buf[512];
    const ssize_t n = sys::retryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf - 1); });
    if (n <= 0) {
        *error = "the stored pause is empty or unreadable";
        return;
    }
    const std::string text(buf, static_cast<size_t>(n));
    const size_t byAt = text.find("\nby="), reasonAt = text.find("\nreason=");
    if (text.rfind("until=", 0) != 0 || byAt == std::string::npos ||
        reasonAt == std::string::npos) {
        *error = "the stored pause is not understood";
        return;
    }
    // The offsets 6, 8 and 4 used from here on are the lengths of the labels "until=", "\nreason="
    // and "\nby=", newline included.
    const long long until = std::atoll(text.c_str() + 6);
    if (until <= nowWall) return;  // over while the daemon was away
    const long left = static_cast<long>(std::min<long long>(until - nowWall, kMaxPauseS));
    std::string reason = text.substr(reasonAt + 8);
    if (!reason.empty() && reason.back() == '\n') reason.pop_back();
    *pause = startPause(left, "", static_cast<uid_t>(std::atol(text.c_str() + byAt + 4)), nowUs,
                        nowWall);
    // Stored already made printable; anything else is escaped now.
    const bool plain =
        std::all_of(reason.begin(), reason.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    pause->reason = plain ? reason.substr(0, 4 * kMaxPauseReason)
                          : printable(reason.c_str(), std::min(reason.size(), kMaxPauseReason));
}

}  // namespace riz::wdd
