// The daemon's record of its registrations, so that a restart (clean or
// after kill -9) loses none.
//
// Format: a 16-byte header ("WDD-STATE", version) followed by fixed-size
// 64-byte records, each either "client added" or "client removed" and each
// closed by a CRC-32. A registration or unregistration appends its record;
// the records of one batch of datagrams go out in one write() followed by
// one fdatasync(), before any of that batch's acknowledgements is sent. A
// crash can only cut the last write short, leaving less than a record at
// the end: that tail was never acknowledged and is cut off at the next
// open. When removed records pile up, the file is rewritten with the live
// registrations only (see durable_file.h), so the cost per registration
// stays constant however many clients are registered.
//
// Damage is not a crash. Because records are fixed-size and each carries
// its own CRC, a record that fails its check is skipped and the ones after
// it are still read. A file that cannot be a state file at all (no valid
// header, larger than any --max-clients could make it, not a regular file)
// is set aside whole and the daemon starts with no registrations. Either
// way the damaged file is kept beside the new one as
// <name>.damaged-<UTC time>[.N], never overwritten; only the newest
// kKeptDamaged such files are kept.
#ifndef RIZ_WDD_STATE_FILE_H
#define RIZ_WDD_STATE_FILE_H

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "riz/common/unique_fd.h"
#include "riz/daemon/derurodaz.h"

namespace riz::wdd {

struct StoredClient {
    int32_t pid = 0;
    uint32_t tid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool gidKnown = false;  // false in records of a daemon that kept no gid
    uint64_t startTime = 0;
    int32_t marginMs = 0;
    int32_t level = 0;
    char desc[WATCHDOG_DESC_SIZE] = {};
};

// What open() found, so that the daemon can say truthfully what it kept
// and what it skipped. A sound file leaves every field at its default but
// recordsRead.
struct LoadReport {
    static constexpr size_t kMaxOffsets = 16;

    uint64_t recordsRead = 0;             // whole records that passed their check
    uint64_t recordsFailed = 0;           // whole records that failed it, skipped
    std::vector<uint64_t> failedOffsets;  // byte offsets of the first kMaxOffsets of them
    uint64_t tornBytes = 0;               // a tail shorter than a record, cut off
    uint64_t tornOffset = 0;              // where that tail began
    bool unusable = false;                // the whole file was set aside: see why
    std::string why;                      // what made it unusable
    std::string keptAs;                   // the name the damaged file was kept as, or ""
    time_t keptAt = 0;                    // when it was set aside
    std::string unwritable;               // why the file could be read but not written, or ""

    // True when something was skipped or set aside: registrations may be lost.
    bool damaged() const noexcept { return !keptAs.empty(); }
};

class StateFile {
public:
    static constexpr size_t kRecordSize = 64;
    static constexpr size_t kHeaderSize = 16;
    // Records read per pread() at open: a file is never read whole.
    static constexpr size_t kRecordsPerRead = 1024;
    // How many set-aside damaged files are kept in the directory.
    static constexpr size_t kKeptDamaged = 8;
    // Dead records allowed beyond twice the live ones before a rewrite.
    static constexpr size_t kSlack = 4096;

    // The largest file that `maxClients` registrations can leave behind.
    // The rewrite keeps dead records below twice the live ones plus a
    // slack; at worst one flush then removes every registration (a big
    // process ends) and the daemon dies before the rewrite: three times.
    // The bound allows four, and twice the slack.
    static constexpr uint64_t maxBytesFor(uint32_t maxClients) noexcept {
        return kHeaderSize + (4 * uint64_t{maxClients} + 2 * kSlack) * kRecordSize;
    }

    // Opens <dirFd>/<name> (creating it when missing) and reads the live
    // registrations it holds into *live, and what it found into *report.
    // A damaged or unusable file is set aside (see above) and replaced by
    // one holding exactly what could be read; a file larger than
    // `maxBytes` is unusable and never read. A file that cannot be written
    // (a read-only file system, no room for its header or its rewrite) is
    // still read: report->unwritable says why, every flush fails and
    // wantsRewrite() is true until a rewrite succeeds. False, with *error,
    // only when the file cannot be opened, read or set aside.
    bool open(int dirFd, const std::string &name, uint64_t maxBytes,
              std::vector<StoredClient> *live, LoadReport *report, std::string *error);

    void recordAdd(const StoredClient &client);
    void recordRemove(int32_t pid, uint32_t tid);
    bool pending() const noexcept { return !pending_.empty(); }

    // Writes what was recorded since the last flush and syncs it
    // (fdatasync). On failure the file is cut back to its last whole
    // record, what was pending is dropped and wantsRewrite() turns true.
    bool flush(std::string *error);

    // flush() in two halves, for a writer on another thread: the records
    // recorded so far are taken out (recording goes on meanwhile into a
    // fresh list), and later appended and synced as flush() does. Only the
    // records (and the recording) belong to the recording thread; the
    // file, append(), rewrite() and the questions about the file to the
    // one that writes, while it writes.
    std::vector<unsigned char> takePending() noexcept {
        std::vector<unsigned char> taken;
        taken.swap(pending_);
        return taken;
    }
    bool append(const std::vector<unsigned char> &records, std::string *error);

    // True when the file holds so many dead records that it should be
    // rewritten, or a failed flush left it behind the registry.
    bool wantsRewrite(size_t liveCount) const noexcept {
        return needsRewrite_ || records_ > 2 * liveCount + kSlack;
    }

    // True while a failed flush left the file behind the registry: it may
    // still hold registrations that are gone, until the next rewrite.
    bool behind() const noexcept { return needsRewrite_; }

    // Replaces the file atomically by one that holds exactly `live`. What
    // was recorded but not yet flushed stays to be flushed after it.
    bool rewrite(const std::vector<StoredClient> &live, std::string *error);

private:
    bool replay(int fd, uint64_t fileSize, std::vector<StoredClient> *live, LoadReport *report,
                std::string *error);
    bool cannotWrite(const std::string &why, LoadReport *report);
    bool setAsideWhole(const std::string &why, bool regular, LoadReport *report,
                       std::string *error);

    int dirFd_ = -1;
    std::string name_;
    UniqueFd fd_;
    uint64_t size_ = 0;          // bytes of good data in the file
    uint64_t records_ = 0;       // records in the file
    bool needsRewrite_ = false;  // a failed flush left the file behind the registry
    std::vector<unsigned char> pending_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_STATE_FILE_H
