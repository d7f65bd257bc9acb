/*
 * Keeps the live registrations in a log of checksummed records that is replayed at start and
 * compacted on request. open() comes first: it rebuilds the live list and finds where the good
 * data ends. recordAdd() and recordRemove() only queue bytes in memory, which reach the file in
 * flush(). size_ ties the parts together: it is the offset writeAll() starts from, and flush()
 * moves it forward only after the sync, so a failed batch can be cut off there.
 */
#include "riz/wdd/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "riz/common/sys.h"

namespace riz::wdd {
namespace {

constexpr char kMagic[12] = {'W', 'D', 'D', '-', 'S', 'T', 'A', 'T', 'E', 0, 0, 0};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kAdd = 0x31444441u;     // "ADD1"
constexpr uint32_t kRemove = 0x314d4552u;  // "REM1"

// Copied to and from the file byte for byte, so field order, sizes and the machine's byte order
// are the file format. crc must stay last, since the checksum covers the bytes in front of it.
struct Record {
    uint32_t kind;
    int32_t pid;
    uint32_t tid;
    uint32_t uid;
    uint64_t startTime;
    int32_t marginMs;
    int32_t level;
    char desc[WATCHDOG_DESC_SIZE];
    char pad[3];
    uint32_t reserved[2];
    uint32_t crc;
};
static_assert(sizeof(Record) == StateFile::kRecordSize, "state record is 64 bytes");

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

uint32_t crc32(const void *data, size_t size) {
    const auto *p = static_cast<const unsigned char *>(data);
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void seal(Record &r) {
    r.crc = crc32(&r, offsetof(Record, crc));
}

// The kind is checked as well as the checksum, because the replay takes whatever is not kRemove as
// an addition.
bool intact(const Record &r) {
    return r.crc == crc32(&r, offsetof(Record, crc)) && (r.kind == kAdd || r.kind == kRemove);
}

std::array<unsigned char, StateFile::kHeaderSize> header() {
    std::array<unsigned char, StateFile::kHeaderSize> h{};
    std::memcpy(h.data(), kMagic, sizeof kMagic);
    std::memcpy(h.data() + sizeof kMagic, &kVersion, sizeof kVersion);
    return h;
}

Record toRecord(uint32_t kind, const StoredClient &c) {
    Record r;
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.pid = c.pid;
    r.tid = c.tid;
    r.uid = c.uid;
    r.startTime = c.startTime;
    r.marginMs = c.marginMs;
    r.level = c.level;
    std::memcpy(r.desc, c.desc, sizeof r.desc);
    r.desc[sizeof r.desc - 1] = '\0';
    seal(r);
    return r;
}

std::string describeErrno(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// pid fills the high half and tid the low one: pid 2 with tid 5 gives 0x200000005.
uint64_t keyOf(int32_t pid, uint32_t tid) {
    return (uint64_t{static_cast<uint32_t>(pid)} << 32) | tid;
}

}  // namespace

bool StateFile::open(int dirFd, const std::string &name, std::vector<StoredClient> *live,
                     std::string *error) {
    dirFd_ = dirFd;
    name_ = name;
    fd_.reset(openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) {
        *error = describeErrno("cannot open state file " + name);
        return false;
    }
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "state file " + name + " is not a regular file";
        return false;
    }

    std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = sys::retryOnEintr(
            [&] { return pread(fd_.get(), data.data() + got, data.size() - got, got); });
        if (n < 0) {
            *error = describeErrno("cannot read state file " + name);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);

    const auto hdr = header();
    if (data.empty()) {
        if (!writeAll(fd_.get(), hdr.data(), hdr.size(), error)) return false;
        size_ = hdr.size();
        records_ = 0;
        return true;
    }
    // A file of another version is refused, not converted or overwritten, because the compared
    // bytes include kVersion.
    if (data.size() < kHeaderSize || std::memcmp(data.data(), hdr.data(), kHeaderSize) != 0) {
        *error = "state file " + name + " is not a wdd state file (version " +
                 std::to_string(kVersion) + "); move it away to start afresh";
        return false;
    }

    // Replay in order; a key keeps its place of first registration.
    std::map<uint64_t, StoredClient> byKey;
    size_t offset = kHeaderSize;
    for (; offset + kRecordSize <= data.size(); offset += kRecordSize) {
        Record r;
        std::memcpy(&r, data.data() + offset, sizeof r);
        // Nothing after the first bad record is used, even if it is intact: additions and removals
        // only make sense in unbroken order.
        if (!intact(r)) break;
        // Counts removals too: two additions and the removal of one of them make 3 records but 1
        // live client, and wantsRewrite() works from that gap.
        ++records_;
        if (r.kind == kRemove) {
            byKey.erase(keyOf(r.pid, r.tid));
            continue;
        }
        StoredClient c;
        c.pid = r.pid;
        c.tid = r.tid;
        c.uid = r.uid;
        c.startTime = r.startTime;
        c.marginMs = r.marginMs;
        c.level = r.level;
        std::memcpy(c.desc, r.desc, sizeof c.desc);
        c.desc[sizeof c.desc - 1] = '\0';
        byKey[keyOf(r.pid, r.tid)] = c;
    }
    // Rounds up, so a partial record counts as one. In a file of 218 bytes with three good
    // records, offset stops at 16 + 3 * 64 = 208; the 10 bytes left give (10 + 63) / 64 = 1, and
    // the file is cut to 208.
    ignored_ = (data.size() - offset + kRecordSize - 1) / kRecordSize;
    size_ = offset;
    if (size_ != data.size() && ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) {
        *error = describeErrno("cannot cut the torn end off state file " + name);
        return false;
    }
    live->clear();
    for (const auto &entry : byKey)
        live->push_back(entry.second);
    return true;
}

void StateFile::recordAdd(const StoredClient &client) {
    const Record r = toRecord(kAdd, client);
    const auto *p = reinterpret_cast<const unsigned char *>(&r);
    pending_.insert(pending_.end(), p, p + sizeof r);
}

void StateFile::recordRemove(int32_t pid, uint32_t tid) {
    StoredClient c;
    c.pid = pid;
    c.tid = tid;
    const Record r = toRecord(kRemove, c);
    const auto *p = reinterpret_cast<const unsigned char *>(&r);
    pending_.insert(pending_.end(), p, p + sizeof r);
}

// Writes at size_ + done, so callers choose the place through size_, which stays unchanged here. A
// short write goes on where it stopped. After a failure part of the data may be in the file, and
// the caller has to clean up.
bool StateFile::writeAll(int fd, const unsigned char *data, size_t size, std::string *error) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = sys::retryOnEintr(
            [&] { return pwrite(fd, data + done, size - done, static_cast<off_t>(size_ + done)); });
        if (n <= 0) {
            if (n == 0) errno = EIO;
            *error = describeErrno("cannot write state file " + name_);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool StateFile::flush(std::string *error) {
    if (pending_.empty()) return true;
    if (!fd_) {
        *error = "state file is not open";
        return false;
    }
    bool ok = writeAll(fd_.get(), pending_.data(), pending_.size(), error);
    if (ok && fdatasync(fd_.get()) != 0) {
        *error = describeErrno("cannot sync state file " + name_);
        ok = false;
    }
    if (!ok) {
        // Never leave half a record behind: later appends would follow it
        // and be lost at the next load.
        // If even that fails, the rewrite asked for below replaces the file.
        if (ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) {
        }
        // The batch is dropped, not retried: the rewrite takes its contents from the caller's live
        // list instead.
        pending_.clear();
        needsRewrite_ = true;
        return false;
    }
    size_ += pending_.size();
    records_ += pending_.size() / kRecordSize;
    pending_.clear();
    return true;
}

bool StateFile::rewrite(const std::vector<StoredClient> &live, std::string *error) {
    const std::string tmpName = name_ + ".tmp";
    // A crash during an earlier rewrite may have left this file, and O_EXCL would then refuse to
    // create it.
    unlinkat(dirFd_, tmpName.c_str(), 0);
    UniqueFd tmp(openat(dirFd_, tmpName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tmp) {
        *error = describeErrno("cannot create " + tmpName);
        return false;
    }
    std::vector<unsigned char> data;
    data.reserve(kHeaderSize + live.size() * kRecordSize);
    const auto hdr = header();
    data.insert(data.end(), hdr.begin(), hdr.end());
    for (const StoredClient &c : live) {
        const Record r = toRecord(kAdd, c);
        const auto *p = reinterpret_cast<const unsigned char *>(&r);
        data.insert(data.end(), p, p + sizeof r);
    }
    // writeAll() starts at size_, and the new file has to be filled from 0. The old value is kept
    // because after a failure the old file is still the one in use.
    const uint64_t oldSize = size_;
    size_ = 0;
    bool ok = writeAll(tmp.get(), data.data(), data.size(), error);
    // Comes before the rename, or a crash could leave the real name on a file whose contents never
    // reached the disk.
    if (ok && fsync(tmp.get()) != 0) {
        *error = describeErrno("cannot sync " + tmpName);
        ok = false;
    }
    if (ok && renameat(dirFd_, tmpName.c_str(), dirFd_, name_.c_str()) != 0) {
        *error = describeErrno("cannot rename " + tmpName + " to " + name_);
        ok = false;
    }
    if (!ok) {
        size_ = oldSize;
        unlinkat(dirFd_, tmpName.c_str(), 0);
        return false;
    }
    fsync(dirFd_);
    // The old descriptor still refers to the replaced file, so appends through it would be missing
    // at the next load. Write-only access is enough from here on, as only open() reads.
    fd_ = std::move(tmp);
    size_ = data.size();
    records_ = live.size();
    needsRewrite_ = false;
    return true;
}

}  // namespace riz::wdd
