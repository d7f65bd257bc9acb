// The event history: every late warning, miss, recovery, stall, abort-all,
// exit, node-down change, pause, resume, reset, reload, start and stop, with
// the facts of its client, the snapshot of its process and what each of its
// actions did. Kept in memory (the last N events) and in a ring file in the
// state directory, so that it survives restarts.
//
// The file: a 16-byte header ("WDD-EVENTS", version, slot count) and a ring
// of 2N slots of fixed 256-byte records, each closed by a CRC-32 (as the
// state file's). A record is either an event or the result of one of an
// event's actions, which comes later (a program's exit, a stack capture);
// each has a record number, so the ring's order is known whatever slot it
// sits in. A torn write, a kill -9 or a damaged slot can only spoil the
// records it touched: their CRC exposes them and the load skips them.
//
// The history is shared by every user: once it is full, the oldest event of
// the share (a user's, or the host's) that holds the most goes first, so
// that one user's flood replaces its own events and never another's, and
// what was let go is counted for whom it was. Should the file's ring come
// round to the record of an event still kept (a flood passing an older
// event of someone else), the file is written afresh with what is kept.
//
// Writes are batched: records are collected while a turn of the loop runs
// and written at its end, one pwrite per run of slots and no fsync, since a
// daemon that is killed loses nothing that reached the page cache; only
// events before something drastic (a stall, an abort-all, a miss whose
// action is not a report, a reset, a stop) are synced, so that they survive
// the host going down next.
//
// The writes are a thread's of their own (startWriter), so that a slow disk
// never holds the loop: an event is in memory (events(), find()) as soon as
// it is recorded, and a flush hands what was collected to the writer, one
// job at a time, so that the records reach the file in the order they were
// recorded; what is recorded while a job is out goes with the next one. The
// file (its descriptor, what it holds) is the writer's while a job is out
// (busy()), the loop's again once its result is taken (settle()).
#ifndef RIZ_WDD_EVENTS_H
#define RIZ_WDD_EVENTS_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "riz/common/unique_fd.h"
#include "riz/wdd/core/snapshot.h"
#include "riz/wdd/persist/writer_thread.h"

namespace riz::wdd {

enum class EventKind : uint8_t {
    Late = 1,
    Miss,
    Recovery,
    Stall,
    AbortAll,
    Exit,
    NodeDown,
    Pause,
    Resume,
    Reset,
    Reload,
    Start,
    Stop,
};
inline constexpr int kEventKinds = static_cast<int>(EventKind::Stop);

// "late", "miss", "recovery", "stall", "abort-all", "exit", "nodedown",
// "pause", "resume", "reset", "reload", "start", "stop".
const char *eventKindName(EventKind kind) noexcept;

// The wall clock in microseconds since the epoch, for what people read.
int64_t wallClockUs();

// What one action of an event did.
struct ActionResult {
    std::string action;   // as configured: "signal:TERM", "stacks", ...
    std::string outcome;  // "sent", "exit 0", "killed by signal 9", "held: stall", ...
    bool ok = true;
    int64_t ms = 0;  // how long it took
};

struct Event {
    uint64_t seq = 0;  // set by EventLog::record
    int64_t wallUs = 0;
    int64_t monoUs = 0;
    EventKind kind = EventKind::Start;
    // The client's facts (pid 0: an event of no client).
    int32_t pid = 0;
    uint32_t tid = 0;
    uint32_t uid = 0;
    // The uid its client's shares are charged to (the owner of its user
    // namespace); kept in memory only: a loaded event is charged to its uid.
    uint32_t charged = 0;
    std::string desc;  // the raw description, at most 16 bytes
    int level = -1;    // -1: no level
    int32_t marginMs = 0;
    int64_t lateMs = 0;    // a miss: past its deadline
    int64_t silentMs = 0;  // time since the client's last ping
    uint32_t count = 0;    // a stall: clients missed; an exit: registrations dropped
    bool inStall = false;  // a miss inside a stall: its level action was held
    std::string actions;   // the actions configured for it
    std::string detail;    // free text: why a stall, who declared the node down, ...
    Snapshot snapshot;
    std::vector<ActionResult> results;
    uint64_t recno = 0;  // of its record in the file; 0 when not there
};

// Whose share of the history an event takes: its client's user, or the
// host for an event of no client.
inline constexpr uint32_t kHostShare = UINT32_MAX;
uint32_t shareOf(const Event &e) noexcept;

class EventLog {
public:
    static constexpr uint32_t kDefaultMax = 10000;
    static constexpr uint32_t kMaxMax = 1000000;
    static constexpr size_t kRecordSize = 256;
    static constexpr size_t kHeaderSize = 16;

    // Opens <dir>/<name> (creating it), keeping at most `maxEvents` events,
    // and loads what it holds. A file of another size is rewritten to the
    // new one, keeping its newest records. False, with *error, when it
    // cannot be opened or written; a file that is no event file is moved
    // aside to <name>.bad and a new one started (*error then says so, and
    // the call succeeds).
    // On a read-only file system the file is still read, so that the
    // history goes on from it; it is kept in memory until writeAgain().
    bool open(int dirFd, const std::string &name, uint32_t maxEvents, std::string *error);

    EventLog() : writer_([this](const Job &job) { return write(job); }) {}
    ~EventLog() { stopWriter(); }
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    // Makes the eventfd and starts the thread that writes the records;
    // false, with *error. Without it (before, after stopWriter) a flush
    // writes at once, on the thread that calls it.
    bool startWriter(std::string *error);
    // Readable once the job out is done, until settle().
    int doneFd() const noexcept { return writer_.doneFd(); }
    // Lets the job out end, and ends the thread (its result stays to be
    // settled).
    void stopWriter() { writer_.stop(); }

    // Whether the events are kept in memory only (open() failed).
    bool inMemoryOnly() const noexcept { return !onDisk_; }
    // Writes every event kept to a new file in the directory given to
    // open(), and goes on writing there; true at once when it already
    // does. False, with *error, when it still cannot.
    bool writeAgain(std::string *error);

    // Gives the event its number and times (if unset) and keeps it; its
    // record is written at the next flush. Returns the sequence number.
    uint64_t record(Event event);

    // Adds the result of an action to event `seq` (if it is still kept).
    void addResult(uint64_t seq, const ActionResult &result);

    // Writes the records collected since the last flush (or the file
    // afresh, when the ring would come round to an event kept), syncing
    // them when one of them is an event that must survive a crash of the
    // host: hands them to the writer, unless a job is out (they then go
    // with the next one). False, with *error, for a write that failed at
    // once (no file; without the writer, any failure).
    bool flush(std::string *error);
    bool pending() const noexcept { return !pending_.empty(); }
    // A job is out: handed over, its result not yet settled.
    bool busy() const noexcept { return submitted_ != settled_; }
    // Takes the result of the job out once it is done: false, with *error,
    // when it failed (the events stay in memory; a failed rewrite is
    // tried again at the next flush of records). True while it is written.
    bool settle(std::string *error);
    // Waits until the job out is done (its result still to be settled).
    void waitForWriter();

    const std::deque<Event> &events() const noexcept { return events_; }
    // The event `seq`, or nullptr when it is no longer kept.
    const Event *find(uint64_t seq) const noexcept;
    uint64_t lastSeq() const noexcept { return nextSeq_ - 1; }
    // Records found torn or damaged by open().
    size_t ignoredAtLoad() const noexcept { return ignored_; }
    // How many events of each share (shareOf) were let go to make room.
    const std::map<uint32_t, uint64_t> &dropped() const noexcept { return dropped_; }

private:
    struct Pending {
        uint64_t recno;
        unsigned char bytes[kRecordSize];
    };
    // One hand-over to the writer: records to append, or the whole file
    // to write afresh with them.
    struct Job {
        std::vector<Pending> records;
        bool sync = false;
        bool rewrite = false;
        uint32_t slots = 0;
    };
    struct Result {
        bool ok = true;
        bool rewrite = false;
        std::string error;
    };
    void keep(Event event);
    // Lets go of one event: the oldest of the share that holds the most.
    void dropOne();
    void queue(const unsigned char *bytes, bool sync);
    bool load(const std::vector<unsigned char> &data, uint32_t slots);
    // What a file that cannot be opened for writing holds, loaded.
    void loadReadOnly(int dirFd, const std::string &name);
    bool rewrite(uint32_t slots, std::string *error);
    // The records of the file written afresh with `slots` slots: the newest
    // events that fit, renumbered (the events learn their new numbers).
    std::vector<Pending> freshRecords(uint32_t slots);
    // Writes a new file of them in place of the old one, and goes on there.
    bool writeFresh(const std::vector<Pending> &records, uint32_t slots, std::string *error);
    bool writeRecords(int fd, const std::vector<Pending> &records, uint32_t slots,
                      std::string *error);
    // The writer's side: one job done.
    Result write(const Job &job);
    // Takes a job's result on the loop's side; false, with *error, when it failed.
    bool settleResult(const Result &result, std::string *error);

    int dirFd_ = -1;
    std::string name_;
    UniqueFd fd_;
    uint32_t max_ = kDefaultMax;
    uint32_t slots_ = 2 * kDefaultMax;
    uint64_t nextSeq_ = 1;
    uint64_t nextRecno_ = 1;
    size_t ignored_ = 0;
    bool syncWanted_ = false;
    std::deque<Event> events_;
    std::vector<Pending> pending_;
    // The numbers of each share's kept events, oldest first.
    std::unordered_map<uint32_t, std::deque<uint64_t>> shares_;
    std::map<uint32_t, uint64_t> dropped_;
    // The loop's: a file is open (fd_ is the writer's while busy()), a
    // rewrite failed and is owed, and the jobs handed over and settled.
    bool onDisk_ = false;
    bool rewriteOwed_ = false;
    uint64_t submitted_ = 0;
    uint64_t settled_ = 0;
    // Last, so that it ends first.
    WriterThread<Job, Result> writer_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_EVENTS_H
