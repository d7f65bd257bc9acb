// The daemon's record of its registrations, so that a restart (clean or
// after kill -9) loses none.
//
// Format: a 16-byte header ("WDD-STATE", version) followed by fixed-size
// 64-byte records, each either "client added" or "client removed" and each
// closed by a CRC-32. A registration or unregistration appends its record;
// the records of one batch of datagrams go out in one write() followed by
// one fdatasync(), before any of that batch's acknowledgements is sent. A
// crash can only tear the last record, which its CRC exposes and the next
// load ignores (it was never acknowledged). When removed records pile up,
// the file is rewritten with the live registrations only: written to a
// temporary file, synced, renamed over the old one, and the directory
// synced. Each step is therefore atomic, and the cost per registration stays
// constant however many clients are registered.
#ifndef RIZ_WDD_STATE_FILE_H
#define RIZ_WDD_STATE_FILE_H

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
    uint64_t startTime = 0;
    int32_t marginMs = 0;
    int32_t level = 0;
    char desc[WATCHDOG_DESC_SIZE] = {};
};

class StateFile {
public:
    // Opens <dir>/<name> (creating it when missing) and reads the live
    // registrations it holds into *live. False, with *error, when the file
    // cannot be opened or is not a state file.
    bool open(int dirFd, const std::string &name, std::vector<StoredClient> *live,
              std::string *error);

    void recordAdd(const StoredClient &client);
    void recordRemove(int32_t pid, uint32_t tid);
    bool pending() const noexcept { return !pending_.empty(); }

    // Writes what was recorded since the last flush and syncs it.
    bool flush(std::string *error);

    // True when the file holds so many dead records that it should be
    // rewritten.
    bool wantsRewrite(size_t liveCount) const noexcept {
        return needsRewrite_ || records_ > 2 * liveCount + kSlack;
    }

    // Replaces the file atomically by one that holds exactly `live`.
    bool rewrite(const std::vector<StoredClient> &live, std::string *error);

    // Records torn or corrupt at the end of the file found by open().
    size_t ignoredAtLoad() const noexcept { return ignored_; }

    static constexpr size_t kRecordSize = 64;
    static constexpr size_t kHeaderSize = 16;

private:
    static constexpr size_t kSlack = 4096;
    bool writeAll(int fd, const unsigned char *data, size_t size, std::string *error);

    int dirFd_ = -1;
    std::string name_;
    UniqueFd fd_;
    uint64_t size_ = 0;     // bytes of good data in the file
    uint64_t records_ = 0;  // records in the file
    size_t ignored_ = 0;
    bool needsRewrite_ = false;  // a failed flush left the file behind the registry
    std::vector<unsigned char> pending_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_STATE_FILE_H
