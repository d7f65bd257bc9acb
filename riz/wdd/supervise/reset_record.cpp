/*
 * Builds the one-line reason of a reset and reads, stores and deletes the small text file that
 * holds the last reason and a count. Reading, writing and deleting go through openRecordDir first,
 * then work relative to that descriptor, so the directory checked is the one used. Callers pass
 * *error empty: a missing directory is recognised by an empty *error together with ENOENT in
 * errno. The reader parses the same count= and last= lines the writer builds, so both must change
 * together.
 */
#include "riz/wdd/supervise/reset_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "riz/common/sys.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/core/durable_file.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/owned_path.h"

namespace riz::wdd {
namespace {

constexpr size_t kMaxRecordBytes = 4096;

// Reads errno, so call it straight after the call that failed.
std::string failed(const std::string &what, const std::string &path) {
    return withErrno("cannot " + what + " " + path);
}

// Opens the record directory as the daemon's own, as the state directory
// is: false with *error when it is not the daemon's alone, false with
// *error empty (and errno) when it cannot be opened.
bool openRecordDir(const std::string &dir, UniqueFd *fd, std::string *error) {
    std::string why;
    switch (openOwnDirectory(dir, fd, &why)) {
    case OwnDir::Opened:
        return true;
    case OwnDir::Refused:
        *error = "refusing record directory " + dir + ": " + why;
        return false;
    case OwnDir::CannotOpen:
        if (errno != ENOENT) *error = "cannot open " + dir + ": " + why;
        return false;
    }
    return false;
}

}  // namespace

std::string resetReason(const EventFacts &f, std::time_t when) {
    const std::string stamp = utcText(when);
    return f.event + " of pid=" + std::to_string(f.pid) +
           " tid=" + std::to_string(static_cast<int32_t>(f.tid)) + " desc=\"" + f.desc +
           "\" level=" + std::to_string(f.level) + " at " + stamp;
}

bool readResetRecord(const std::string &dir, ResetRecord *record, std::string *error) {
    *record = ResetRecord{};
    const std::string path = dir + "/" + kResetRecordName;
    UniqueFd dirFd;
    // A refusal also returns false, perhaps with an old ENOENT in errno; the empty *error is what
    // tells a missing directory, which counts as an empty record, from that.
    if (!openRecordDir(dir, &dirFd, error)) return errno == ENOENT && error->empty();
    // O_NOFOLLOW rejects a symbolic link under this name, and O_NONBLOCK keeps a FIFO there from
    // blocking the open.
    UniqueFd fd(
        openat(dirFd.get(), kResetRecordName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        *error = failed("open", path);
        return false;
    }
    char buf[kMaxRecordBytes];
    const ssize_t n = sys::retryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) {
        *error = failed("read", path);
        return false;
    }
    // "count=N\nlast=TEXT\n"; anything else is told as it is, made printable.
    const std::string text(buf, static_cast<size_t>(n));
    const size_t countAt = text.find("count=");
    const size_t lastAt = text.find("\nlast=");
    // An empty file lands here too: a count of 1 still makes the start report that something was
    // recorded.
    if (countAt != 0 || lastAt == std::string::npos) {
        record->count = 1;
        record->last = "unreadable record: " + printable(text.c_str(), text.size());
        return true;
    }
    // Both prefixes are 6 characters long. For "count=3\nlast=x\n" the number starts at 6 and
    // strtoull stops at the newline; lastAt is 7, so the reason starts at 13.
    record->count = std::strtoull(text.c_str() + 6, nullptr, 10);
    std::string last = text.substr(lastAt + 6);
    if (!last.empty() && last.back() == '\n') last.pop_back();
    record->last = printable(last.c_str(), last.size());
    return true;
}

bool writeResetRecord(const std::string &dir, const ResetRecord &record, std::string *error) {
    // Creates the last path component only; a missing parent fails here.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = failed("create", dir);
        return false;
    }
    UniqueFd dirFd;
    if (!openRecordDir(dir, &dirFd, error)) {
        if (error->empty()) *error = failed("open", dir);
        return false;
    }
    const std::string text =
        "count=" + std::to_string(record.count) + "\nlast=" + record.last + "\n";
    std::string why;
    if (!replaceFile(dirFd.get(), kResetRecordName, text.data(), text.size(), &why)) {
        *error = "cannot store " + dir + "/" + kResetRecordName + ": " + why;
        return false;
    }
    return true;
}

bool clearResetRecord(const std::string &dir, std::string *error) {
    const std::string path = dir + "/" + kResetRecordName;
    UniqueFd dirFd;
    if (!openRecordDir(dir, &dirFd, error)) return errno == ENOENT && error->empty();
    if (unlinkat(dirFd.get(), kResetRecordName, 0) == 0 || errno == ENOENT) return true;
    *error = failed("remove", path);
    return false;
}

}  // namespace riz::wdd
