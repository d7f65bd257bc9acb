#include "riz/wdd/core/timer_queue.h"

namespace riz::wdd {

TimerQueue::Id TimerQueue::at(int64_t dueUs, Chore chore) {
    const Id id = ++last_;
    chores_.emplace(std::make_pair(dueUs, id), std::move(chore));
    dueOf_.emplace(id, dueUs);
    return id;
}

bool TimerQueue::cancel(Id id) {
    const auto it = dueOf_.find(id);
    if (it == dueOf_.end()) return false;
    chores_.erase(std::make_pair(it->second, id));
    dueOf_.erase(it);
    return true;
}

int64_t TimerQueue::nextUs() const noexcept {
    return chores_.empty() ? kNone : chores_.begin()->first.first;
}

size_t TimerQueue::runDue(int64_t nowUs) {
    // Only the timers armed before this call: ids grow with every arming.
    const Id newest = last_;
    size_t ran = 0;
    for (auto it = chores_.begin(); it != chores_.end() && it->first.first <= nowUs;) {
        if (it->first.second > newest) {
            ++it;
            continue;
        }
        Chore chore = std::move(it->second);
        dueOf_.erase(it->first.second);
        chores_.erase(it);
        chore(nowUs);
        ++ran;
        // The chore may have armed or cancelled timers: look again from the
        // earliest.
        it = chores_.begin();
    }
    return ran;
}

}  // namespace riz::wdd
