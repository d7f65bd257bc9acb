#include "riz/wdd/supervise/previous_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "riz/common/unique_fd.h"
#include "riz/wdd/core/durable_file.h"

namespace riz::wdd {

namespace {

// The manager's note as words on one line: anything but printable ASCII
// becomes a space, and only the first line of a short file counts.
std::string readManagerNote(int dirFd) {
    UniqueFd fd(openat(dirFd, kManagerStopName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return "";
    char buf[160];
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    std::string words;
    for (ssize_t i = 0; i < n && buf[i] != '\n'; ++i) {
        const char c = buf[i] > ' ' && buf[i] < 127 ? buf[i] : ' ';
        if (c != ' ' || (!words.empty() && words.back() != ' ')) words += c;
    }
    while (!words.empty() && words.back() == ' ')
        words.pop_back();
    return words;
}

// "result watchdog, killed, ABRT" from "watchdog killed ABRT": the
// unit writes $SERVICE_RESULT, $EXIT_CODE and $EXIT_STATUS, in that order.
std::string describeManagerNote(const std::string &words) {
    std::string out;
    size_t at = 0;
    for (int field = 0; at < words.size(); ++field) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        out += field == 0 ? "result " : ", ";
        out += words.substr(at, end - at);
        at = end + 1;
    }
    return out;
}

}  // namespace

std::string previousUncleanStop(int dirFd) {
    struct stat st {};
    const bool marked = fstatat(dirFd, kRunningMarkName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string note = readManagerNote(dirFd);
    unlinkat(dirFd, kManagerStopName, 0);
    if (!marked) return "";
    return "the previous run did not stop cleanly (" +
           (note.empty() ? std::string("it left no clean-stop mark; the service manager told no "
                                       "reason")
                         : "the service manager: " + describeManagerNote(note)) +
           ")";
}

bool markRunning(int dirFd, std::string *error) {
    const std::string pid = std::to_string(getpid()) + "\n";
    if (!replaceFile(dirFd, kRunningMarkName, pid.data(), pid.size(), error)) return false;
    return true;
}

void markCleanStop(int dirFd) {
    unlinkat(dirFd, kRunningMarkName, 0);
}

}  // namespace riz::wdd
