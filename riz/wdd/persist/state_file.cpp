#include "riz/wdd/persist/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "riz/common/sys.h"
#include "riz/wdd/core/client_key.h"
#include "riz/wdd/core/crc32.h"
#include "riz/wdd/core/durable_file.h"
#include "riz/wdd/core/log.h"

namespace riz::wdd {
namespace {

constexpr char kMagic[12] = {'W', 'D', 'D', '-', 'S', 'T', 'A', 'T', 'E', 0, 0, 0};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kAdd = 0x31444441u;     // "ADD1"
constexpr uint32_t kRemove = 0x314d4552u;  // "REM1"
constexpr uint32_t kGidRecorded = 1;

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
    uint32_t gid;
    uint32_t flags;  // kGidRecorded: records before it held no gid
    uint32_t crc;
};
static_assert(sizeof(Record) == StateFile::kRecordSize, "state record is 64 bytes");

void seal(Record &r) {
    r.crc = crc32(&r, offsetof(Record, crc));
}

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
    r.gid = c.gid;
    r.flags = c.gidKnown ? kGidRecorded : 0;
    r.startTime = c.startTime;
    r.marginMs = c.marginMs;
    r.level = c.level;
    std::memcpy(r.desc, c.desc, sizeof r.desc);
    r.desc[sizeof r.desc - 1] = '\0';
    seal(r);
    return r;
}

StoredClient fromRecord(const Record &r) {
    StoredClient c;
    c.pid = r.pid;
    c.tid = r.tid;
    c.uid = r.uid;
    c.gid = r.gid;
    c.gidKnown = (r.flags & kGidRecorded) != 0;
    c.startTime = r.startTime;
    c.marginMs = r.marginMs;
    c.level = r.level;
    std::memcpy(c.desc, r.desc, sizeof c.desc);
    c.desc[sizeof c.desc - 1] = '\0';
    return c;
}

// Reads up to `size` bytes at `offset`; *got says how many (fewer only at
// the end of the file).
bool readAt(int fd, uint64_t offset, unsigned char *buf, size_t size, size_t *got) {
    *got = 0;
    while (*got < size) {
        const ssize_t n = sys::retryOnEintr([&] {
            return sys::ops().pread(fd, buf + *got, size - *got, static_cast<off_t>(offset + *got));
        });
        if (n < 0) return false;
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return true;
}

// "20261223T201500Z": sorts as it happened, and is a plain file name.
std::string utcStamp(time_t when) {
    return utcText(when, "%Y%m%dT%H%M%SZ");
}

std::string damagedPrefix(const std::string &name) {
    return name + ".damaged-";
}

struct KeptFile {
    std::string stamp;
    long number;  // 1 for the first of its stamp
    std::string file;
    bool operator<(const KeptFile &o) const {
        return stamp != o.stamp ? stamp < o.stamp : number < o.number;
    }
};

// The files set aside so far, oldest first.
std::vector<KeptFile> listDamaged(int dirFd, const std::string &name) {
    std::vector<KeptFile> kept;
    const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0) close(listFd);
        return kept;
    }
    rewinddir(dir);
    const std::string prefix = damagedPrefix(name);
    while (const dirent *entry = readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = file.substr(prefix.size());
        const size_t dot = rest.find('.');
        const long n = dot == std::string::npos ? 1 : std::atol(rest.c_str() + dot + 1);
        kept.push_back({rest.substr(0, dot), n, file});
    }
    closedir(dir);
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Keeps the damaged file as <name>.damaged-<stamp>[.N], never over an
// earlier one, and numbered after every earlier one of the same second. A
// regular file gets a second name (a hard link): <name> stays in place
// until its replacement is renamed over it, so a crash in between loses
// nothing. Anything else is renamed away.
bool keepDamaged(int dirFd, const std::string &name, bool regular, LoadReport *report,
                 std::string *error) {
    report->keptAt = time(nullptr);
    const std::string stamp = utcStamp(report->keptAt);
    const std::string base = damagedPrefix(name) + stamp;
    long n = 1;
    for (const KeptFile &k : listDamaged(dirFd, name))
        if (k.stamp == stamp) n = std::max(n, k.number + 1);
    for (const long last = n + 1000; n < last; ++n) {
        const std::string candidate = n == 1 ? base : base + "." + std::to_string(n);
        const int rc =
            regular ? linkat(dirFd, name.c_str(), dirFd, candidate.c_str(), 0)
                    : renameat2(dirFd, name.c_str(), dirFd, candidate.c_str(), RENAME_NOREPLACE);
        if (rc == 0) {
            report->keptAs = candidate;
            return true;
        }
        if (errno != EEXIST) {
            *error = withErrno("cannot keep the damaged state file " + name + " as " + candidate);
            return false;
        }
    }
    *error = "cannot keep the damaged state file " + name + ": every name of " + base + " is taken";
    return false;
}

// Removes the oldest set-aside files beyond the newest kKeptDamaged, so
// that a file damaged at every start cannot fill the directory.
void pruneDamaged(int dirFd, const std::string &name) {
    const std::vector<KeptFile> kept = listDamaged(dirFd, name);
    for (size_t i = 0; i + StateFile::kKeptDamaged < kept.size(); ++i)
        unlinkat(dirFd, kept[i].file.c_str(), 0);
}

}  // namespace

bool StateFile::open(int dirFd, const std::string &name, uint64_t maxBytes,
                     std::vector<StoredClient> *live, LoadReport *report, std::string *error) {
    dirFd_ = dirFd;
    name_ = name;
    fd_.reset();
    size_ = 0;
    records_ = 0;
    needsRewrite_ = false;
    pending_.clear();
    live->clear();
    *report = LoadReport();

    // O_NONBLOCK: a named pipe put in its place must not stall the start.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(openat(dirFd, name.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    bool writable = true;
    if (!fd && errno == EROFS) {
        // Read what is there; the daemon serves it until it may write again.
        writable = false;
        fd.reset(openat(dirFd, name.c_str(), O_RDONLY | kFlags));
        if (!fd && errno == ENOENT)
            return cannotWrite(withErrno("cannot create state file " + name, EROFS), report);
    }
    struct stat st {};
    if (!fd && errno != ELOOP && errno != EISDIR && errno != ENXIO) {
        *error = withErrno("cannot open state file " + name);
        return false;
    }
    if (fd && fstat(fd.get(), &st) != 0) {
        *error = withErrno("cannot look at state file " + name);
        return false;
    }
    if (!fd || !S_ISREG(st.st_mode))
        return setAsideWhole("it is not a regular file", false, report, error);

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const auto hdr = header();
    if (size == 0) {
        // Created just now, or by a start that ended before its header.
        std::string why;
        if (!writable ||
            !writeAllAt(fd.get(), 0, hdr.data(), hdr.size(), "state file " + name, &why))
            return cannotWrite(writable ? why : withErrno("cannot write state file " + name, EROFS),
                               report);
        fd_ = std::move(fd);
        size_ = hdr.size();
        return true;
    }
    if (size > maxBytes)
        return setAsideWhole("it is " + std::to_string(size) + " bytes, more than the " +
                                 std::to_string(maxBytes) +
                                 " bytes that the registrations allowed could fill",
                             true, report, error);
    unsigned char head[kHeaderSize];
    size_t got = 0;
    if (!readAt(fd.get(), 0, head, sizeof head, &got)) {
        *error = withErrno("cannot read state file " + name);
        return false;
    }
    if (got < kHeaderSize)
        return setAsideWhole("it is shorter than the header of a state file", true, report, error);
    if (std::memcmp(head, hdr.data(), sizeof kMagic) != 0)
        return setAsideWhole("it does not begin with the header of a wdd state file", true, report,
                             error);
    if (std::memcmp(head, hdr.data(), kHeaderSize) != 0) {
        uint32_t version = 0;
        std::memcpy(&version, head + sizeof kMagic, sizeof version);
        return setAsideWhole("it is a state file of version " + std::to_string(version) +
                                 ", not of version " + std::to_string(kVersion),
                             true, report, error);
    }

    if (!replay(fd.get(), size, live, report, error)) return false;
    fd_ = std::move(fd);
    size_ = size - report->tornBytes;
    records_ = report->recordsRead;
    if (!writable) {
        // Appends go nowhere until a rewrite replaces the file.
        fd_.reset();
        return cannotWrite(withErrno("cannot write state file " + name, EROFS), report);
    }
    if (report->recordsFailed > 0) {
        if (!keepDamaged(dirFd_, name_, true, report, error)) return false;
        pruneDamaged(dirFd_, name_);
        // Without room for the rewrite the file stays in use: its damaged
        // records are skipped at every read, the others are sound.
        std::string why;
        if (!rewrite(*live, &why)) return cannotWrite(why, report);
        return true;
    }
    // Cut at once, so that the next append follows the last whole record.
    // (Should the cut fail, the next append covers the shorter tail.)
    if (report->tornBytes > 0 && ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0)
        needsRewrite_ = true;
    return true;
}

// The file could be read (or is missing) but not written: the start goes
// on with what was read, and the daemon retries the rewrite until it can.
bool StateFile::cannotWrite(const std::string &why, LoadReport *report) {
    report->unwritable = why;
    needsRewrite_ = true;
    return true;
}

bool StateFile::replay(int fd, uint64_t fileSize, std::vector<StoredClient> *live,
                       LoadReport *report, std::string *error) {
    // One entry per key: a later record of a key overrides an earlier one.
    std::map<uint64_t, StoredClient> byKey;
    std::vector<unsigned char> piece(kRecordsPerRead * kRecordSize);
    uint64_t offset = kHeaderSize;
    while (fileSize - offset >= kRecordSize) {
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(piece.size(), (fileSize - offset) / kRecordSize * kRecordSize));
        size_t got = 0;
        if (!readAt(fd, offset, piece.data(), want, &got)) {
            *error = withErrno("cannot read state file " + name_);
            return false;
        }
        for (size_t at = 0; at + kRecordSize <= got; at += kRecordSize) {
            Record r;
            std::memcpy(&r, piece.data() + at, sizeof r);
            if (!intact(r)) {
                if (report->failedOffsets.size() < LoadReport::kMaxOffsets)
                    report->failedOffsets.push_back(offset + at);
                ++report->recordsFailed;
                continue;
            }
            ++report->recordsRead;
            if (r.kind == kRemove)
                byKey.erase(clientKey(r.pid, r.tid));
            else
                byKey[clientKey(r.pid, r.tid)] = fromRecord(r);
        }
        offset += got / kRecordSize * kRecordSize;
        if (got < want) break;  // the file ended early
    }
    if (offset < fileSize) {
        report->tornOffset = offset;
        report->tornBytes = fileSize - offset;
    }
    live->reserve(byKey.size());
    for (const auto &entry : byKey)
        live->push_back(entry.second);
    return true;
}

bool StateFile::setAsideWhole(const std::string &why, bool regular, LoadReport *report,
                              std::string *error) {
    report->unusable = true;
    report->why = why;
    if (!keepDamaged(dirFd_, name_, regular, report, error)) {
        // On a read-only file system it stays where it is, unread.
        if (errno != EROFS) return false;
        return cannotWrite(*error, report);
    }
    pruneDamaged(dirFd_, name_);
    // Nothing is appended to the unusable file, whatever becomes of the
    // rewrite: without one, flushes fail until it is done.
    std::string failure;
    if (!rewrite({}, &failure)) return cannotWrite(failure, report);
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

bool StateFile::flush(std::string *error) {
    return append(takePending(), error);
}

bool StateFile::append(const std::vector<unsigned char> &records, std::string *error) {
    if (records.empty()) return true;
    if (!fd_) {
        // Nothing of it may come later: its batch is answered as failed.
        *error = "state file " + name_ + " is not open for writing";
        needsRewrite_ = true;
        return false;
    }
    bool ok =
        writeAllAt(fd_.get(), size_, records.data(), records.size(), "state file " + name_, error);
    if (ok && sys::ops().fdatasync(fd_.get()) != 0) {
        *error = withErrno("cannot sync state file " + name_);
        ok = false;
    }
    if (!ok) {
        // Never leave part of a record behind: later appends would follow
        // it out of step. Should even the cut fail, the rewrite asked for
        // here replaces the file.
        if (ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) {
        }
        needsRewrite_ = true;
        return false;
    }
    size_ += records.size();
    records_ += records.size() / kRecordSize;
    return true;
}

bool StateFile::rewrite(const std::vector<StoredClient> &live, std::string *error) {
    std::vector<unsigned char> data;
    data.reserve(kHeaderSize + live.size() * kRecordSize);
    const auto hdr = header();
    data.insert(data.end(), hdr.begin(), hdr.end());
    for (const StoredClient &c : live) {
        const Record r = toRecord(kAdd, c);
        const auto *p = reinterpret_cast<const unsigned char *>(&r);
        data.insert(data.end(), p, p + sizeof r);
    }
    UniqueFd fresh = replaceFile(dirFd_, name_, data.data(), data.size(), error);
    if (!fresh) return false;
    fd_ = std::move(fresh);
    size_ = data.size();
    records_ = live.size();
    needsRewrite_ = false;
    return true;
}

}  // namespace riz::wdd
