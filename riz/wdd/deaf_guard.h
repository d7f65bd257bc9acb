// Keeps receivers that never read their acknowledgements from stopping the
// daemon's answers to everybody else.
//
// An acknowledgement that sits unread in its receiver's queue stays charged
// to the send buffer of the daemon socket. A socket connected to the daemon
// socket is not even held to the kernel's queue-length limit, so one client
// that sends register requests and never reads can fill that buffer, after
// which every send fails and no client hears back. A client of the library
// reads its acknowledgement within microseconds of its arrival and never
// sends an answered request before it has read the previous answer, so a
// receiver that holds a handful of the daemon's acknowledgements unread is
// deaf, not slow.
//
// The guard costs one question per batch of acknowledgements (how many bytes
// of the daemon's sends are unread, SIOCOUTQ) as long as that stays small.
// Above a mark (pressureBytes()) it looks, before each batch, at the queues
// of every receiver it tracks and of the batch's receivers (the kernel's
// socket diagnostics), and judges each acknowledgement. Looking just before
// answering is what makes this sound: a client of the library has read
// every earlier answer before it sends the request, so its queue is empty
// then, whereas a deaf one's never is. The verdicts:
//  - a receiver seen holding unread data that has been sent kDeafAcks
//    acknowledgements since it was last seen empty is deaf: it gets no more
//    until it has read them (or is gone);
//  - a user whose tracked receivers hold more than a share of the buffer
//    (userBudget()) unread for kSlowReaderUs, or four times that however
//    fresh, gets no answers at all until they are read, so that one user's
//    many deaf sockets cannot crowd out other users (while a burst of the
//    user's own clients, each with one answer not read yet, does not count);
//  - a receiver whose queue cannot be seen (another network namespace the
//    daemon may not enter) is answered at most kUnverifiedPerSecond times a
//    second per user, and not at all while half the buffer is unread.
// Once the unread bytes fall below half the mark, everything is forgotten
// and every acknowledgement goes out again.
//
// A look costs about half a microsecond per Unix-domain socket of the
// namespace, so looks take at most a quarter of the daemon's time: between
// two of them the last one's findings stand, and a receiver that has been
// sent kDeafAcks acknowledgements since it was last seen empty gets no more
// until the next look shows it has read them.
#ifndef RIZ_WDD_DEAF_GUARD_H
#define RIZ_WDD_DEAF_GUARD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "riz/wdd/log.h"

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
