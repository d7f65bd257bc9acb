// The fair share of anything the users of the daemon share (program and
// capture slots, the event history): no one user holds more than half, so
// that whatever one user does leaves the other half to everybody else.
// The gate (riz/wdd/watch/gate.h) names whom a share is charged to; the
// parts that hold shared slots ask this rule.
#ifndef RIZ_WDD_SHARE_H
#define RIZ_WDD_SHARE_H

#include <algorithm>
#include <cstddef>

namespace riz::wdd {

// The most one user may hold of `capacity` shared slots: half, at least one.
constexpr size_t shareOf(size_t capacity) noexcept {
    return std::max<size_t>(1, capacity / 2);
}

// Whether a user holding `held` of `capacity` slots may take one more.
constexpr bool withinShare(size_t held, size_t capacity) noexcept {
    return held < shareOf(capacity);
}

}  // namespace riz::wdd

#endif  // RIZ_WDD_SHARE_H
