/*
 * Keeps a bounded history of events in memory and mirrors it in a ring of fixed-size, checksummed
 * slots on disk. record and addResult change the memory at once and queue a sealed Record; flush
 * packs the queue into one job, write carries it out, and settle takes the outcome back. Every
 * record has a rising number whose remainder by the slot count is its slot, which is how open puts
 * the ring back in order. When the ring would overwrite an event still kept, or a rewrite has
 * failed, the whole file is written afresh from memory with new numbers. The events and the queue
 * belong to the loop, and a job carries copies of the records it needs.
 */
#include "riz/wdd/persist/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "riz/common/clock.h"
#include "riz/common/sys.h"
#include "riz/wdd/core/crc32.h"
#include "riz/wdd/core/durable_file.h"
#include "riz/wdd/core/log.h"

namespace riz::wdd {
namespace {

// The slot count follows these 12 bytes as a uint32_t, which fills the 16 bytes of kHeaderSize.
constexpr char kMagic[12] = {'W', 'D', 'D', '-', 'E', 'V', 'E', 'N', 'T', 'S', 0, 0};
constexpr uint32_t kEventRecord = 0x31545645u;   // "EVT1"
constexpr uint32_t kResultRecord = 0x31534552u;  // "RES1"

// One slot of the ring. Texts are cut to fit and NUL-padded.
struct Record {
    uint32_t type;  // kEventRecord or kResultRecord
    uint32_t kind;  // the event's kind
    uint64_t seq;   // the event's number (a result: the event it belongs to)
    // Place in the order of writing; recno modulo the slot count gives the slot. Numbers start at
    // 1, and 0 stands for no record.
    uint64_t recno;
    int64_t wallUs;
    int64_t monoUs;
    int32_t pid;
    uint32_t tid;
    uint32_t uid;
    int32_t marginMs;
    int64_t lateMs;  // a result: how long it took
    int64_t silentMs;
    int32_t level;  // a result: 1 when it went well
    uint32_t count;
    int64_t cpuMs;
    int64_t cpuWindowMs;
    uint32_t threads;
    uint16_t running, sleeping, disk, stopped, zombie;
    char state;
    uint8_t flags;
    char desc[20];
    char text1[64];  // the actions (a result: its action)
    char text2[56];  // the detail, or the wait channels of a miss (a result: its outcome)
    // Covers every byte before it, so it has to stay the last field.
    uint32_t crc;
};
// Records go to the file as raw memory in the host's layout. Moving or resizing a field changes
// the meaning of files already written, even when the size still adds up to 256.
static_assert(sizeof(Record) == EventLog::kRecordSize, "event record is 256 bytes");
constexpr uint8_t kFlagInStall = 1;
constexpr uint8_t kFlagSnapshot = 2;

// At most N - 1 bytes are copied, so a NUL always remains: of a 70-byte text, a 64-byte field
// keeps 63.
template <size_t N>
void putText(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// strnlen stops at the field's end, so a field without a NUL is not read past.
template <size_t N>
std::string getText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Must come after the last change to any field, or the record fails intact() when it is loaded.
void seal(Record &r) {
    r.crc = crc32(&r, offsetof(Record, crc));
}

// A slot never written is all zeros, and its type of 0 alone is enough to refuse it.
bool intact(const Record &r) {
    return r.crc == crc32(&r, offsetof(Record, crc)) &&
           (r.type == kEventRecord || r.type == kResultRecord) && r.recno != 0;
}

Record eventRecord(const Event &e, uint64_t recno) {
    Record r;
    // Clears the tails of the texts and the fields not set below, so that no stray memory reaches
    // the file.
    std::memset(&r, 0, sizeof r);
    r.type = kEventRecord;
    r.kind = static_cast<uint32_t>(e.kind);
    r.seq = e.seq;
    r.recno = recno;
    r.wallUs = e.wallUs;
    r.monoUs = e.monoUs;
    r.pid = e.pid;
    r.tid = e.tid;
    r.uid = e.uid;
    r.marginMs = e.marginMs;
    r.lateMs = e.lateMs;
    r.silentMs = e.silentMs;
    r.level = e.level;
    r.count = e.count;
    const Snapshot &s = e.snapshot;
    r.cpuMs = s.cpuMs;
    r.cpuWindowMs = s.cpuWindowMs;
    r.threads = s.threads;
    r.running = s.running;
    r.sleeping = s.sleeping;
    r.disk = s.disk;
    r.stopped = s.stopped;
    r.zombie = s.zombie;
    r.state = s.state;
    r.flags = static_cast<uint8_t>((e.inStall ? kFlagInStall : 0) | (s.taken ? kFlagSnapshot : 0));
    putText(r.desc, e.desc.substr(0, 16));
    putText(r.text1, e.actions);
    putText(r.text2, s.taken && e.detail.empty() ? s.wchan : e.detail);
    seal(r);
    return r;
}

// Leaves charged, results and recno at their defaults; load fills them in.
Event eventOf(const Record &r) {
    Event e;
    e.kind = static_cast<EventKind>(r.kind);
    e.seq = r.seq;
    e.wallUs = r.wallUs;
    e.monoUs = r.monoUs;
    e.pid = r.pid;
    e.tid = r.tid;
    e.uid = r.uid;
    e.marginMs = r.marginMs;
    e.lateMs = r.lateMs;
    e.silentMs = r.silentMs;
    e.level = r.level;
    e.count = r.count;
    e.inStall = r.flags & kFlagInStall;
    e.desc = getText(r.desc);
    e.actions = getText(r.text1);
    Snapshot &s = e.snapshot;
    s.taken = r.flags & kFlagSnapshot;
    if (s.taken) {
        s.state = r.state;
        s.threads = r.threads;
        s.running = r.running;
        s.sleeping = r.sleeping;
        s.disk = r.disk;
        s.stopped = r.stopped;
        s.zombie = r.zombie;
        s.cpuMs = r.cpuMs;
        s.cpuWindowMs = r.cpuWindowMs;
        s.wchan = getText(r.text2);
    } else {
        e.detail = getText(r.text2);
    }
    return e;
}

// Borrows the event layout: lateMs holds the duration and level the success flag, while seq ties
// the result to its event. resultOf reads them back the same way.
Record resultRecord(uint64_t seq, const ActionResult &a, uint64_t recno) {
    Record r;
    std::memset(&r, 0, sizeof r);
    r.type = kResultRecord;
    r.seq = seq;
    r.recno = recno;
    r.lateMs = a.ms;
    r.level = a.ok ? 1 : 0;
    putText(r.text1, a.action);
    putText(r.text2, a.outcome);
    seal(r);
    return r;
}

ActionResult resultOf(const Record &r) {
    return ActionResult{getText(r.text1), getText(r.text2), r.level == 1, r.lateMs};
}

// Events whose loss would hide why the host went down, or stopped watching.
bool mustSurvive(const Event &e) {
    switch (e.kind) {
    case EventKind::Stall:
    case EventKind::AbortAll:
    case EventKind::Reset:
    case EventKind::Stop:
        return true;
    case EventKind::Miss:
        // A miss with "signal:TERM" is synced, one with "report" or no action is not.
        return !e.actions.empty() && e.actions != "report";
    default:
        return false;
    }
}

std::vector<unsigned char> header(uint32_t slots) {
    std::vector<unsigned char> h(EventLog::kHeaderSize, 0);
    std::memcpy(h.data(), kMagic, sizeof kMagic);
    std::memcpy(h.data() + sizeof kMagic, &slots, sizeof slots);
    return h;
}

// pread takes explicit offsets, so short reads continue where they stopped. If the file shrinks
// meanwhile, the read of 0 bytes ends the loop and the buffer is cut to what arrived.
bool readWhole(int fd, std::vector<unsigned char> *data) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    data->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data->size()) {
        const ssize_t n = sys::retryOnEintr(
            [&] { return pread(fd, data->data() + got, data->size() - got, got); });
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data->resize(got);
    return true;
}

}  // namespace

const char *eventKindName(EventKind kind) noexcept {
    switch (kind) {
    case EventKind::Late:
        return "late";
    case EventKind::Miss:
        return "miss";
    case EventKind::Recovery:
        return "recovery";
    case EventKind::Stall:
        return "stall";
    case EventKind::AbortAll:
        return "abort-all";
    case EventKind::Exit:
        return "exit";
    case EventKind::NodeDown:
        return "nodedown";
    case EventKind::Pause:
        return "pause";
    case EventKind::Resume:
        return "resume";
    case EventKind::Reset:
        return "reset";
    case EventKind::Reload:
        return "reload";
    case EventKind::Start:
        return "start";
    case EventKind::Stop:
        return "stop";
    }
    // eventOf casts the stored number without a check, so a kind outside the enum can get here
    // from a file.
    return "other";
}

bool EventLog::open(int dirFd, const std::string &name, uint32_t maxEvents, std::string *error) {
    dirFd_ = dirFd;
    name_ = name;
    // At least one event means at least two slots, so the count is never zero where writeRecords
    // divides by it. Two slots per event leave room for results.
    max_ = std::max<uint32_t>(1, maxEvents);
    const uint32_t wanted = 2 * max_;
    fd_.reset(openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // False is returned although events may have been loaded. onDisk_ stays false, and the
    // directory and name are already stored for writeAgain.
    if (!fd_ && errno == EROFS) {
        loadReadOnly(dirFd, name);
        *error = withErrno("cannot open event file " + name, EROFS);
        return false;
    }
    struct stat st {};
    if (!fd_ || fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = fd_ ? "event file " + name + " is not a regular file"
                     : withErrno("cannot open event file " + name);
        return false;
    }
    std::vector<unsigned char> data;
    if (!readWhole(fd_.get(), &data)) {
        *error = withErrno("cannot read event file " + name);
        return false;
    }
    uint32_t slots = 0;
    if (data.size() >= kHeaderSize && std::memcmp(data.data(), kMagic, sizeof kMagic) == 0)
        std::memcpy(&slots, data.data() + sizeof kMagic, sizeof slots);
    // An empty file is simply new. For any other, slots is still 0 when the header is too short or
    // its first bytes differ.
    if (!data.empty() && (slots == 0 || slots > 2 * kMaxMax)) {
        // Not ours, or damaged past reading: kept aside for a look, never lost.
        const std::string aside = name + ".bad";
        renameat(dirFd, name.c_str(), dirFd, aside.c_str());
        *error = "event file " + name + " is not a wdd event file; moved to " + aside;
        fd_.reset(openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        data.clear();
        if (!fd_) {
            *error = withErrno("cannot open event file " + name);
            return false;
        }
    }
    if (!data.empty()) load(data, slots);
    onDisk_ = true;
    // The file was read with its own slot count, so a changed limit is handled only now: 200 slots
    // on disk and a new maximum of 50 events lead to a rewrite with 100. If that fails, onDisk_ is
    // already set and the rewrite is owed, so the next flush of records tries again.
    if (data.empty() || slots != wanted) return rewrite(wanted, error);
    slots_ = slots;
    return true;
}

void EventLog::loadReadOnly(int dirFd, const std::string &name) {
    // O_NONBLOCK keeps the open from hanging should the name be a FIFO; the S_ISREG test then
    // turns it away.
    UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    std::vector<unsigned char> data;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !readWhole(fd.get(), &data))
        return;
    uint32_t slots = 0;
    if (data.size() >= kHeaderSize && std::memcmp(data.data(), kMagic, sizeof kMagic) == 0)
        std::memcpy(&slots, data.data() + sizeof kMagic, sizeof slots);
    if (slots != 0 && slots <= 2 * kMaxMax) load(data, slots);
}

// Writes on the calling thread. That does not clash with the writer, because flush hands out no
// job while onDisk_ is false.
bool EventLog::writeAgain(std::string *error) {
    if (onDisk_) return true;
    if (dirFd_ < 0) {
        *error = "event file has no directory";
        return false;
    }
    // The rewrite holds every event kept, what was queued for the file too.
    pending_.clear();
    syncWanted_ = false;
    if (!rewrite(2 * max_, error)) {
        rewriteOwed_ = false;  // the next call writes it afresh all the same
        return false;
    }
    onDisk_ = true;
    return true;
}

bool EventLog::load(const std::vector<unsigned char> &data, uint32_t slots) {
    std::vector<Record> records;
    for (size_t i = 0; i < slots; ++i) {
        const size_t offset = kHeaderSize + i * kRecordSize;
        // The file may be shorter than its header claims; whatever lies past the end is treated as
        // absent.
        if (offset + kRecordSize > data.size()) break;
        Record r;
        std::memcpy(&r, data.data() + offset, sizeof r);
        // Slots of zeros were never used and are passed over in silence; only damaged ones that
        // hold something count as ignored.
        if (intact(r))
            records.push_back(r);
        else if (std::any_of(data.begin() + offset, data.begin() + offset + kRecordSize,
                             [](unsigned char c) { return c != 0; }))
            ++ignored_;
    }
    // Slot order is not time order once the ring has wrapped: with 4 slots, records 3 to 6 lie in
    // the file as 4, 5, 6, 3. Sorting also puts each result after its event, which find must
    // already know, and keeps events_ ascending by seq.
    std::sort(records.begin(), records.end(),
              [](const Record &a, const Record &b) { return a.recno < b.recno; });
    for (const Record &r : records) {
        // Results count here too, so that new records continue after the highest number found and
        // do not reuse one.
        nextRecno_ = std::max(nextRecno_, r.recno + 1);
        if (r.type == kEventRecord) {
            nextSeq_ = std::max(nextSeq_, r.seq + 1);
            Event e = eventOf(r);
            e.charged = e.uid;
            e.recno = r.recno;
            // keep applies the current maximum, so loading more events than that drops some and
            // counts them in dropped_.
            keep(std::move(e));
        } else if (Event *e = const_cast<Event *>(find(r.seq))) {
            // A result whose event was overwritten or dropped finds no owner and is left out.
            e->results.push_back(resultOf(r));
        }
    }
    return true;
}

uint32_t shareOf(const Event &e) noexcept {
    return e.pid != 0 ? e.charged : kHostShare;
}

// charged must be set before this call, as it picks the share. Events have to arrive with rising
// seq, because find and dropOne search events_ by halving. Each kept event stands once in events_
// and once in its share.
void EventLog::keep(Event event) {
    shares_[shareOf(event)].push_back(event.seq);
    events_.push_back(std::move(event));
    while (events_.size() > max_)
        dropOne();
}

void EventLog::dropOne() {
    // The share with the most; of several, the one whose oldest is older.
    auto most = shares_.end();
    // The size of the share comes before age: if one holds events 5, 6 and 9 and another 2 and 3,
    // then 5 goes, although 2 is older.
    for (auto it = shares_.begin(); it != shares_.end(); ++it)
        if (most == shares_.end() || it->second.size() > most->second.size() ||
            (it->second.size() == most->second.size() && it->second.front() < most->second.front()))
            most = it;
    const uint64_t seq = most->second.front();
    ++dropped_[most->first];
    most->second.pop_front();
    // An empty share has to go, since the scan above calls front() on every share it may compare.
    if (most->second.empty()) shares_.erase(most);
    // The event can sit anywhere in the deque, so seq numbers get gaps and its place must be
    // searched, not computed.
    auto at = std::lower_bound(events_.begin(), events_.end(), seq,
                               [](const Event &e, uint64_t s) { return e.seq < s; });
    events_.erase(at);
}

const Event *EventLog::find(uint64_t seq) const noexcept {
    // Kept in order of their numbers.
    auto it = std::lower_bound(events_.begin(), events_.end(), seq,
                               [](const Event &e, uint64_t s) { return e.seq < s; });
    // The pointer is good only until an event is dropped, since erasing from the deque can move
    // the others.
    return it != events_.end() && it->seq == seq ? &*it : nullptr;
}

uint64_t EventLog::record(Event event) {
    event.seq = nextSeq_++;
    if (event.wallUs == 0) event.wallUs = wallClockUs();
    if (event.monoUs == 0) event.monoUs = monotonicUs();
    // The record is sealed with the number that queue() is about to take, so nothing may advance
    // nextRecno_ in between. queue() uses its own copy to choose the slot.
    const Record r = eventRecord(event, nextRecno_);
    event.recno = nextRecno_;
    queue(reinterpret_cast<const unsigned char *>(&r), mustSurvive(event));
    // Copied first, because the event is moved away in the next step.
    const uint64_t seq = event.seq;
    keep(std::move(event));
    return seq;
}

void EventLog::addResult(uint64_t seq, const ActionResult &result) {
    Event *e = const_cast<Event *>(find(seq));
    // The event has been dropped meanwhile, so its result goes neither to memory nor to the file.
    if (e == nullptr) return;
    e->results.push_back(result);
    const Record r = resultRecord(seq, result, nextRecno_);
    queue(reinterpret_cast<const unsigned char *>(&r), false);
}

void EventLog::queue(const unsigned char *bytes, bool sync) {
    Pending p;
    p.recno = nextRecno_++;
    std::memcpy(p.bytes, bytes, kRecordSize);
    pending_.push_back(p);
    // One event that must survive makes the whole batch synced; the wish stands until flush clears
    // it.
    syncWanted_ = syncWanted_ || sync;
}

bool EventLog::writeRecords(int fd, const std::vector<Pending> &records, uint32_t slots,
                            std::string *error) {
    // Runs of consecutive slots go out in one pwrite each.
    size_t i = 0;
    std::vector<unsigned char> run;
    while (i < records.size()) {
        const uint64_t firstSlot = records[i].recno % slots;
        size_t j = i;
        run.clear();
        // With 8 slots, records 6 to 9 go out as two writes: 6 and 7 at the end of the ring, then
        // 8 and 9 in slots 0 and 1. Record 8 ends the first run because its slot is 0, not 6 + 2.
        while (j < records.size() && records[j].recno % slots == firstSlot + (j - i)) {
            run.insert(run.end(), records[j].bytes, records[j].bytes + kRecordSize);
            ++j;
        }
        // Slot 3, for example, starts at byte 16 + 3 * 256 = 784.
        const uint64_t offset = kHeaderSize + firstSlot * kRecordSize;
        if (!writeAllAt(fd, offset, run.data(), run.size(), "event file " + name_, error))
            return false;
        i = j;
    }
    return true;
}

bool EventLog::flush(std::string *error) {
    // While a job is out the queue just grows and goes with a later flush. An owed rewrite
    // likewise waits until there are new records.
    if (busy() || !pending()) return true;
    if (!onDisk_) {
        // Nothing is lost to memory here: writeAgain builds its file from events_, not from this
        // queue.
        pending_.clear();
        syncWanted_ = false;
        *error = "event file is not open";
        return false;
    }
    Job job;
    job.slots = slots_;
    // The ring would come round to the record of the oldest event kept.
    const uint64_t oldest = events_.empty() ? 0 : events_.front().recno;
    // With 8 slots and the oldest event at record 5, record 13 would land in the same slot 5, and
    // 13 >= 5 + 8 catches it.
    if (rewriteOwed_ || (oldest != 0 && pending_.back().recno >= oldest + slots_)) {
        // The fresh file holds every event kept, what was queued too.
        job.rewrite = true;
        // Built on the loop's side, since it reads and renumbers events_, which the writer must
        // not touch. The queued records carry the old numbers, so they are cleared below.
        job.records = freshRecords(slots_);
        rewriteOwed_ = false;
        pending_.clear();
    } else {
        job.records = std::move(pending_);
        pending_ = {};
        job.sync = syncWanted_;
    }
    syncWanted_ = false;
    ++submitted_;
    writer_.hand(std::move(job));
    // Without the thread the job has been done on this one, so its result is taken right away and
    // a failure reaches the caller.
    if (writer_.running()) return true;
    return settle(error);
}

// Runs on the writer's thread when there is one. Of the object it uses only the directory, the
// name and fd_; everything else must come in the job.
EventLog::Result EventLog::write(const Job &job) {
    Result result;
    result.rewrite = job.rewrite;
    if (job.rewrite) {
        result.ok = writeFresh(job.records, job.slots, &result.error);
        return result;
    }
    result.ok = writeRecords(fd_.get(), job.records, job.slots, &result.error);
    if (result.ok && job.sync && sys::ops().fdatasync(fd_.get()) != 0) {
        result.error = withErrno("cannot sync event file " + name_);
        result.ok = false;
    }
    // Kept in memory either way; a slot that failed is simply older on disk.
    return result;
}

bool EventLog::settleResult(const Result &result, std::string *error) {
    if (result.ok) return true;
    // The file may still hold the old numbering: it is written afresh next.
    if (result.rewrite) rewriteOwed_ = true;
    *error = result.error;
    return false;
}

bool EventLog::settle(std::string *error) {
    // Asked at the end of every turn: with no job out, nothing to read
    // (not even the writer's eventfd).
    if (!busy()) return true;
    Result result;
    // Not finished yet, which is no failure: the job stays out and busy() stays true.
    if (!writer_.take(&result)) return true;
    // Equal counters mean no job is out. Setting them equal is enough, because flush never hands
    // over a second one before this.
    settled_ = submitted_;
    return settleResult(result, error);
}

void EventLog::waitForWriter() {
    if (busy()) writer_.wait();
}

bool EventLog::startWriter(std::string *error) {
    return writer_.start("the event writer", error);
}

bool EventLog::rewrite(uint32_t slots, std::string *error) {
    if (writeFresh(freshRecords(slots), slots, error)) return true;
    // freshRecords has by now changed slots_ and the events' numbers, while the file still has the
    // old ones. Appending to it would mix the two, so the next flush must rewrite.
    rewriteOwed_ = true;
    return false;
}

// Changes the log's numbering before anything is written, so a caller must write the records it
// returns or mark the rewrite as owed.
std::vector<EventLog::Pending> EventLog::freshRecords(uint32_t slots) {
    // The newest events that fit, with their results, renumbered in order.
    std::vector<Pending> records;
    uint64_t recno = 1;
    auto add = [&](const Record &r) {
        Pending p;
        p.recno = recno++;
        std::memcpy(p.bytes, &r, kRecordSize);
        Record &stored = *reinterpret_cast<Record *>(p.bytes);
        // The record was sealed with number 0 as a placeholder, so it needs its real number and
        // then a new checksum.
        stored.recno = p.recno;
        seal(stored);
        records.push_back(p);
    };
    // Where each event's own record begins, as results in between make the steps uneven.
    std::vector<uint64_t> recnos;
    for (const Event &e : events_) {
        recnos.push_back(recno);
        add(eventRecord(e, 0));
        for (const ActionResult &a : e.results)
            add(resultRecord(e.seq, a, 0));
    }
    // What does not fit is in memory only.
    const uint64_t firstKept = records.size() > slots ? recno - slots : 1;
    if (records.size() > slots) {
        records.erase(records.begin(), records.end() - slots);
    }
    slots_ = slots;
    nextRecno_ = recno;
    for (size_t i = 0; i < events_.size(); ++i)
        events_[i].recno = recnos[i] >= firstKept ? recnos[i] : 0;
    return records;
}

bool EventLog::writeFresh(const std::vector<Pending> &records, uint32_t slots, std::string *error) {
    const std::vector<unsigned char> h = header(slots);
    UniqueFd fresh = replaceFileWith(
        dirFd_, name_,
        [&](int fd, const std::string &tmpName, std::string *why) {
            if (!writeAllAt(fd, 0, h.data(), h.size(), tmpName, why)) return false;
            // Gives the ring its full length at once; the slots not written read as zeros, which
            // load takes for unused.
            if (ftruncate(fd, static_cast<off_t>(kHeaderSize + size_t{slots} * kRecordSize)) != 0) {
                *why = withErrno("cannot size " + tmpName);
                return false;
            }
            return writeRecords(fd, records, slots, why);
        },
        Replacement{}, error);
    if (!fresh) return false;
    // Swapped only on success, so after a failure fd_ still refers to the previous file, if there
    // was one.
    fd_ = std::move(fresh);
    return true;
}

// This clock can be set back, so nothing here sorts by it; order rests on seq and recno.
int64_t wallClockUs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace riz::wdd
