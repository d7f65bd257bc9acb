/*
 * Keeps a bounded table of recent misses, in which a miss first waits as pending and refresh()
 * later moves it to the shown fields. discardPending() drops the waiting ones when a stall begins.
 * perUser_ mirrors the number of entries each uid has, so insertions and removals must update both
 * maps. The in-miss counts are rebuilt by clearInMiss() and countInMiss(), and refresh() relies on
 * them to decide what may expire.
 */
#include "riz/wdd/watch/recent_misses.h"

#include <vector>

namespace riz::wdd {

void RecentMisses::setMax(size_t max) {
    max_ = max;
    while (entries_.size() > max_)
        makeRoom();
}

void RecentMisses::erase(std::map<Key, Entry>::iterator it) {
    // The uid is read through the iterator, so this must precede the erase from entries_. A user's
    // count is removed at zero.
    auto user = perUser_.find(it->first.uid);
    if (user != perUser_.end() && --user->second == 0) perUser_.erase(user);
    entries_.erase(it);
}

void RecentMisses::makeRoom() {
    uint32_t heaviest = 0;
    size_t most = 0;
    for (const auto &[uid, count] : perUser_)
        if (count > most) {
            heaviest = uid;
            most = count;
        }
    // The user's oldest entry, one with no client in a miss first.
    auto victim = entries_.end();
    auto older = [](const Entry &a, const Entry &b) {
        if ((a.inMiss == 0) != (b.inMiss == 0)) return a.inMiss == 0;
        // An entry that has not been shown yet is aged by its pending miss.
        const int64_t at = a.shownUs != 0 ? a.shownUs : a.pendingUs;
        const int64_t bt = b.shownUs != 0 ? b.shownUs : b.pendingUs;
        return at < bt;
    };
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first.uid == heaviest &&
            (victim == entries_.end() || older(it->second, victim->second)))
            victim = it;
    if (victim == entries_.end()) return;
    erase(victim);
    ++droppedFull_;
}

void RecentMisses::note(const Key &key, int64_t nowUs, double wallS, int64_t dueUs) {
    if (max_ == 0) return;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Room is made before the new entry is counted, so the newcomer does not weigh in choosing
        // the heaviest user and cannot be the victim.
        if (entries_.size() >= max_) makeRoom();
        it = entries_.emplace(key, Entry{}).first;
        ++perUser_[key.uid];
    }
    Entry &e = it->second;
    e.pendingWallS = wallS;
    e.pendingUs = nowUs;
    e.pendingDueUs = dueUs;
}

void RecentMisses::discardPending() {
    std::vector<std::map<Key, Entry>::iterator> gone;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        Entry &e = it->second;
        if (e.pendingDueUs < 0) continue;
        ++discardedInStall_;
        e.pendingDueUs = -1;
        // An entry with an earlier shown miss stays; one that held only the pending miss has
        // nothing left to show.
        if (e.shownUs == 0) gone.push_back(it);
    }
    for (auto it : gone)
        erase(it);
}

void RecentMisses::refresh(int64_t nowUs) {
    std::vector<std::map<Key, Entry>::iterator> gone;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        Entry &e = it->second;
        if (e.pendingDueUs >= 0 && e.pendingDueUs <= nowUs) {
            e.shownWallS = e.pendingWallS;
            e.shownUs = e.pendingUs;
            e.pendingDueUs = -1;
        }
        // A miss shown with time 10 s can expire from 3610 s on, unless another is pending or a
        // client is still in a miss.
        if (e.shownUs != 0 && e.pendingDueUs < 0 && e.inMiss == 0 && nowUs - e.shownUs >= kKeepUs)
            gone.push_back(it);
    }
    for (auto it : gone) {
        erase(it);
        ++droppedExpired_;
    }
}

void RecentMisses::clearInMiss() {
    for (auto &entry : entries_)
        entry.second.inMiss = 0;
}

void RecentMisses::countInMiss(const Key &key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) ++it->second.inMiss;
}

}  // namespace riz::wdd
