// The start's checks of the directories the options name besides the
// state directory: each must be one nobody else could use to replace what
// the daemon writes there.
#include "riz/wdd/config/start_checks.h"

#include <sys/stat.h>

#include <cerrno>

#include "riz/common/unique_fd.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/owned_path.h"

namespace riz::wdd {

// The record directory outlives reboots and is written as root just before
// a reset: checked as the state directory is, at start and at each use.
bool recordDirUsable(const Options &options) {
    UniqueFd fd;
    std::string why;
    const OwnDir found = openOwnDirectory(options.recordDir, &fd, &why);
    // A missing one is made at the first reset.
    if (found == OwnDir::Opened || (found == OwnDir::CannotOpen && errno == ENOENT)) return true;
    logLine("refusing record directory %s: %s", options.recordDir.c_str(), why.c_str());
    return false;
}

// The directory of --metrics-file: not one others may write to without
// the sticky bit, where anyone could replace the file.
bool metricsDirUsable(const Options &options) {
    const std::string &file = options.metricsFile;
    if (file.empty()) return true;
    const std::string dir = file.rfind('/') == 0 ? "/" : file.substr(0, file.rfind('/'));
    struct stat st {};
    const bool found = stat(dir.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        logLine("refusing to start: the directory %s of --metrics-file=%s: %s", dir.c_str(),
                file.c_str(), found ? "not a directory" : errnoText().c_str());
        return false;
    }
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        logLine(
            "refusing to start: the directory %s of --metrics-file=%s has mode %04o: anyone may "
            "replace or remove the metrics file there (make it sticky, or not writable by others)",
            dir.c_str(), file.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

}  // namespace riz::wdd
