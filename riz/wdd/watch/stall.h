// Telling a stalled host from stuck clients, and how long a stall may hold
// the level actions of the misses inside it.
//
// A stall of the host is the daemon's own evidence, which no client can
// make:
//   (a) the daemon's own loop woke much later than it had asked to (its
//       timer was due, the loop did not run: the daemon, or the host, was
//       stopped, starved or swapping);
//   (b) the host was suspended: CLOCK_BOOTTIME gained on CLOCK_MONOTONIC,
//       which does not count the time asleep;
//   (c) the daemon's own overload, as its intake tells it.
// A stall by share is the clients' evidence, and every local user has
// clients, so it must be the host's and not one user's: within a short
// window, at least a share of the timed clients (and at least four) missed,
// and those misses are of at least the same share of the users with timed
// clients, and of at least two of them. One user's clients missing together
// are that user's trouble, never the host's. And at most
// kBelievedShareStalls of them are believed within kBelievedWithinUs: past
// that, misses that look like a stall are ordinary misses.
//
// Plain logic on the times it is given, so it can be tested without a host
// to stall.
#ifndef RIZ_WDD_STALL_H
#define RIZ_WDD_STALL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "riz/wdd/actions/actions.h"

namespace riz::wdd {

class StallDetector {
public:
    static constexpr size_t kMinClients = 4;
    static constexpr size_t kMinUsers = 2;
    static constexpr size_t kBelievedShareStalls = 3;
    static constexpr int64_t kBelievedWithinUs = 600'000'000;

    StallDetector(int sharePercent, int64_t windowUs, int64_t gapUs)
        : share_(sharePercent), windowUs_(windowUs), gapUs_(gapUs) {}

    // New settings (a reload), for what comes next: the next wake is judged
    // by the new gap, the next miss by the new share and window. The misses
    // counted so far stay, each counted once: a shorter window forgets those
    // it no longer spans, a longer one brings back none already forgotten.
    // The stalls believed lately stay too, so that no reload lifts the
    // bound on them.
    void configure(int sharePercent, int64_t windowUs, int64_t gapUs) noexcept {
        share_ = sharePercent;
        windowUs_ = windowUs;
        gapUs_ = gapUs;
    }

    // A turn of the loop begins at `monoUs` (`bootUs` on CLOCK_BOOTTIME);
    // its timer was due at `dueUs` (or never). Returns why the host stalled,
    // or "" when it did not; one late stretch of the loop is one stall, told
    // by the first turn after it.
    std::string onWake(int64_t monoUs, int64_t bootUs, int64_t dueUs);
    // When the turn before the last one told began: a stall found in the
    // last turn began after it, when the daemon was last seen calm.
    int64_t previousWakeUs() const noexcept { return previousWakeUs_; }

    // Whether misses among `timed` clients of `users` users (those with a
    // timed client) can make a stall by share.
    bool canStall(size_t timed, size_t users) const noexcept {
        return share_ > 0 && timed >= kMinClients && users >= kMinUsers;
    }
    // How many misses within the window make one, and of how many users.
    size_t needed(size_t timed) const noexcept;
    size_t neededUsers(size_t users) const noexcept;
    // Whether a stall by share goes on while `missed` of its clients, of
    // `missedUsers` users, are still in a miss among `timed` timed clients of
    // `users` users: as long as they would still make one (none once stalls
    // by share were turned off).
    bool holds(size_t missed, size_t missedUsers, size_t timed, size_t users) const noexcept {
        return share_ > 0 && missed >= needed(timed) && missedUsers >= neededUsers(users);
    }

    // A miss of client `key` of user `uid` at `atUs`.
    struct Miss {
        int64_t atUs;
        uint32_t uid;
        uint64_t key;
    };
    enum class Verdict {
        None,
        Stall,        // the misses within the window make a stall: take() them
        NotBelieved,  // they would, but too many stalls by share came lately
    };
    // Counts a miss among `timed` timed clients of `users` users. A verdict
    // other than None forgets the misses counted so far, but Stall keeps
    // them for take().
    Verdict onMiss(const Miss &miss, size_t timed, size_t users);
    // The misses that made the stall just found, forgotten once taken.
    std::vector<Miss> take();
    // Misses within the window before `nowUs`, and how many users they are of.
    size_t recentMisses(int64_t nowUs);
    size_t recentUsers(int64_t nowUs);
    // Stalls by share believed within kBelievedWithinUs before `nowUs`.
    size_t recentStalls(int64_t nowUs);

    int64_t windowUs() const noexcept { return windowUs_; }

private:
    void forgetBefore(int64_t nowUs);
    void push(const Miss &miss);
    void pop();

    int share_;
    int64_t windowUs_;
    int64_t gapUs_;
    int64_t bootOffsetUs_ = INT64_MIN;    // boot time minus monotonic time at the last wake
    int64_t lastWakeUs_ = INT64_MIN;      // when the last turn began
    int64_t previousWakeUs_ = INT64_MIN;  // and the one before it
    std::deque<Miss> misses_;
    std::unordered_map<uint32_t, uint32_t> perUser_;  // uid -> its misses in misses_
    std::deque<int64_t> stalls_;                      // when the believed stalls by share began
};

// The stall going on, and whose misses it holds. A client's silence is
// held once: when a stall ends, its clients still in a miss are timed
// afresh (all timed clients after a stall of the host), and one of them
// still silent a margin later has an ordinary miss, whose actions run
// whatever stall may be going on by then; nor does a later stall time it
// afresh again (Registry::retimeAfterStall).
struct Stall {
    enum class Kind : uint8_t { None, Host, Share };
    Kind kind = Kind::None;
    uint64_t seq = 0;  // its event
    int64_t beganUs = 0;
    std::unordered_set<uint64_t> held;   // keys of the clients whose misses it held
    std::unordered_set<uint32_t> users;  // and their users
    int64_t nextCheckUs = 0;             // a stall by share: when to look at its end again
    // A stall by share runs --on-stall once the misses of its window are in,
    // on behalf of their users; 0 once run.
    int64_t onStallDueUs = 0;
    // The --on-stall in force when it began, which its event names: a
    // reload meanwhile changes the next stall's.
    ActionList onStall;
    // A stall of the host: when the daemon was last seen calm before it.
    // A client whose fresh margin from an earlier stall ran out after then
    // had no whole margin to ping in, and is timed afresh again.
    int64_t calmUntilUs = INT64_MAX;

    bool active() const noexcept { return kind != Kind::None; }
};

// CLOCK_BOOTTIME in microseconds.
int64_t bootTimeUs() noexcept;

}  // namespace riz::wdd

#endif  // RIZ_WDD_STALL_H
