// Keeps receivers that never read their acknowledgements from stopping the
// daemon's answers to everybody else.
//
// An unread acknowledgement stays charged to the daemon socket's send
// buffer, and a socket connected to the daemon socket escapes the kernel's
// queue-length limit, so one client that never reads could fill the buffer
// and silence every answer. A client of the library has read every earlier
// answer before it sends a request, so a receiver whose queue still holds
// some just before it is answered is deaf, not slow.
//
// Below a mark of unread bytes (pressureBytes()) the guard costs one
// SIOCOUTQ per batch. Above it, it looks at the receivers' queues and holds
// back acknowledgements to deaf receivers, to users whose receivers hold
// too much of the buffer, and (rate-limited) to receivers it cannot see;
// riz/wdd/README.md gives the thresholds and why. Looks take at most a
// quarter of the daemon's time.
#ifndef RIZ_WDD_DEAF_GUARD_H
#define RIZ_WDD_DEAF_GUARD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "riz/wdd/core/log.h"

namespace riz::wdd {

enum class ReceiverState : uint8_t {
    Unknown,  // its queue cannot be seen
    Gone,     // nothing is bound at its path any more
    Empty,    // it has read everything
    Unread,   // something waits in its queue
};

// One receiver to look at.
struct ReceiverQuery {
    std::string path;
    int32_t pid = 0;         // a process that sent from it: its network namespace is looked in
    uint64_t ns = 0;         // that namespace, once known (the prober fills it in)
    bool checkFile = false;  // make sure the socket seen is the one bound at the path now
    ReceiverState state = ReceiverState::Unknown;  // the answer
};

// Where the guard's facts come from: the kernel in the daemon, made up in
// tests.
class ReceiverProbe {
public:
    virtual ~ReceiverProbe() = default;
    // Bytes of the daemon socket's sends that their receivers have not read.
    virtual size_t queuedBytes() = 0;
    // Fills in the state (and namespace) of every query.
    virtual void look(std::vector<ReceiverQuery> &queries) = 0;
};

// One acknowledgement to judge.
struct AckTarget {
    const char *path;  // its receiver, not NUL-terminated
    size_t pathLen;
    uint32_t uid;  // who sent the request it answers
    int32_t pid;
};

enum class AckVerdict : uint8_t {
    Send,
    Deaf,        // its receiver does not read
    OverBudget,  // its user's receivers hold too many unread acknowledgements
    Unverified,  // its receiver cannot be looked at and the allowance is used up
};

const char *verdictText(AckVerdict verdict) noexcept;

class DeafGuard {
public:
    static constexpr uint32_t kDeafAcks = 4;
    static constexpr uint32_t kUnverifiedPerSecond = 16;
    // What the kernel charges for one queued acknowledgement, rounded up
    // (768 bytes on x86-64); used only to turn byte counts into budgets.
    static constexpr size_t kChargePerAck = 1024;
    static constexpr size_t kPressureBytes = 64 * 1024;
    // How long a slow but hearing client may leave its answer unread.
    static constexpr int64_t kSlowReaderUs = 100'000;
    // Receivers tracked at most; those that hold nothing of ours go first.
    static constexpr size_t kMaxTracked = 65536;

    explicit DeafGuard(ReceiverProbe &probe, size_t sendBufferBytes = 212992);

    // Sets the daemon socket's send buffer size, which the marks follow.
    void setSendBuffer(size_t bytes) noexcept;
    size_t userBudget() const noexcept { return userBudget_; }
    size_t pressureBytes() const noexcept { return pressureBytes_; }

    // Judges the acknowledgements of one batch, in the order they will be
    // sent; those judged Send are taken as sent. `nowUs` is the monotonic
    // clock.
    void judge(const std::vector<AckTarget> &acks, std::vector<AckVerdict> *verdicts,
               int64_t nowUs);

    // The clock that times looks (the monotonic one unless a test sets it).
    void setClock(int64_t (*nowUs)()) noexcept { clockUs_ = nowUs; }

    bool watching() const noexcept { return watching_; }
    // Receivers currently found deaf.
    size_t deafReceivers() const noexcept;

private:
    struct Receiver {
        uint32_t uid = 0;
        int32_t pid = 0;
        uint64_t ns = 0;
        uint32_t sentUnread = 0;    // sent to it since it was last seen empty
        int64_t unreadSinceUs = 0;  // when the first of those was sent
        // As the last look found it; one not looked at yet counts as empty.
        ReceiverState state = ReceiverState::Empty;
        bool inBatch = false;
        bool reported = false;
    };
    struct Window {
        int64_t startMs = 0;
        uint32_t used = 0;
    };

    void startWatching(size_t queued, int64_t nowMs);
    void stopWatching(size_t queued, int64_t nowMs);
    void trackBatch(const std::vector<AckTarget> &acks);
    void lookAtReceivers(int64_t nowUs);
    AckVerdict decide(const AckTarget &ack, Receiver *r, size_t queued, int64_t nowUs);
    AckVerdict decideUnverified(const AckTarget &ack, size_t queued, int64_t nowMs);
    void forgetIdleReceivers();

    ReceiverProbe &probe_;
    size_t sendBuffer_ = 0;
    size_t pressureBytes_ = 0;
    size_t userBudget_ = 0;
    bool watching_ = false;
    int64_t (*clockUs_)();
    int64_t nextLookUs_ = 0;
    // Looked up by the path as it lies in the acknowledgement, so that a
    // batch under a flood allocates nothing for receivers already known.
    struct PathHash {
        using is_transparent = void;
        size_t operator()(std::string_view path) const noexcept {
            return std::hash<std::string_view>{}(path);
        }
    };
    std::unordered_map<std::string, Receiver, PathHash, std::equal_to<>> tracked_;
    struct Held {
        uint32_t all = 0;   // acknowledgements its receivers hold unread
        uint32_t aged = 0;  // of them, those unread for kSlowReaderUs
    };
    std::unordered_map<uint32_t, Held> pinned_;  // per user
    std::unordered_map<uint32_t, Window> unverified_;
    std::unordered_set<uint32_t> reportedUsers_;
    bool reportedUnverified_ = false;
    std::vector<ReceiverQuery> queries_;
    std::vector<Receiver *> queried_;         // the receiver of each query
    std::vector<Receiver *> batchReceivers_;  // of each acknowledgement; nullptr: not tracked
    RateLimit log_{20, 10000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_DEAF_GUARD_H
