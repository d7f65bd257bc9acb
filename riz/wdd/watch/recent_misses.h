// The clients that missed lately, for the metrics to name them: one entry
// per user, description and level, so that an alert can say which service
// on which host missed, with a bounded number of series.
//
// A miss is shown only once the stall window after it has passed without a
// stall: misses that make up a stall are the stall's, not the clients'.
// An entry goes an hour after its last miss unless a client of it is still
// in a miss. When the table is full, a new entry takes the place of the
// oldest entry of the user who holds the most (a user churning descriptions
// pushes out only its own), and the loss is counted.
#ifndef RIZ_WDD_RECENT_MISSES_H
#define RIZ_WDD_RECENT_MISSES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace riz::wdd {

class RecentMisses {
public:
    static constexpr int64_t kKeepUs = 3600LL * 1'000'000;

    struct Key {
        uint32_t uid = 0;
        int level = 0;
        std::string desc;  // the client's bytes
        bool operator<(const Key &o) const {
            return std::tie(uid, level, desc) < std::tie(o.uid, o.level, o.desc);
        }
    };
    struct Entry {
        double shownWallS = 0;    // the last miss shown (seconds since the epoch); 0: none yet
        int64_t shownUs = 0;      // the same on the monotonic clock
        double pendingWallS = 0;  // a miss waiting for its stall window to pass
        int64_t pendingUs = 0;
        int64_t pendingDueUs = -1;  // -1: none waiting
        uint32_t inMiss = 0;        // clients of this entry in a miss now
    };

    explicit RecentMisses(size_t max) : max_(max) {}
    void setMax(size_t max);

    // A miss at `nowUs` (monotonic; `wallS` on the wall clock), shown from
    // `dueUs` on unless a stall begins before.
    void note(const Key &key, int64_t nowUs, double wallS, int64_t dueUs);
    // A stall began: the misses still waiting were part of it.
    void discardPending();
    // Before the entries are shown: misses whose window passed are shown,
    // entries an hour past their last miss with no client in a miss go.
    void refresh(int64_t nowUs);
    // Counts the clients in a miss now, one call per such client.
    void clearInMiss();
    void countInMiss(const Key &key);

    const std::map<Key, Entry> &entries() const noexcept { return entries_; }
    uint64_t droppedFull() const noexcept { return droppedFull_; }
    uint64_t droppedExpired() const noexcept { return droppedExpired_; }
    uint64_t discardedInStall() const noexcept { return discardedInStall_; }

private:
    void makeRoom();
    void erase(std::map<Key, Entry>::iterator it);

    size_t max_;
    std::map<Key, Entry> entries_;
    std::map<uint32_t, size_t> perUser_;
    uint64_t droppedFull_ = 0;
    uint64_t droppedExpired_ = 0;
    uint64_t discardedInStall_ = 0;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_RECENT_MISSES_H
