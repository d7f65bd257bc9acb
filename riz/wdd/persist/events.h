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
// and written with the state file's flush, one pwrite per run of slots and
// no fsync, since a daemon that is killed loses nothing that reached the
// page cache; only events before something drastic (a stall, an abort-all,
// a miss whose action is not a report, a reset, a stop) are synced, so that
// they survive the host going down next.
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

    // Whether the events are kept in memory only (open() failed).
    bool inMemoryOnly() const noexcept { return !fd_; }
    // Writes every event kept to a new file in the directory given to
    // open(), and goes on writing there; true at once when it already
    // does. False, with *error, when it still cannot.
    bool writeAgain(std::string *error);

    // Gives the event its number and times (if unset) and keeps it; its
    // record is written at the next flush. Returns the sequence number.
    uint64_t record(Event event);

    // Adds the result of an action to event `seq` (if it is still kept).
    void addResult(uint64_t seq, const ActionResult &result);

    // Writes the records collected since the last flush. Syncs them when
    // one of them is an event that must survive a crash of the host.
    bool flush(std::string *error);
    bool pending() const noexcept { return !pending_.empty(); }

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
    void keep(Event event);
    // Lets go of one event: the oldest of the share that holds the most.
    void dropOne();
    void queue(const unsigned char *bytes, bool sync);
    bool load(const std::vector<unsigned char> &data, uint32_t slots);
    // What a file that cannot be opened for writing holds, loaded.
    void loadReadOnly(int dirFd, const std::string &name);
    bool rewrite(uint32_t slots, std::string *error);
    bool writeRecords(int fd, const std::vector<Pending> &records, uint32_t slots,
                      std::string *error);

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
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_EVENTS_H
