// The fair share of anything the users of the daemon share (program and
// capture slots, the event history): no one user holds more than half, so
// that whatever one user does leaves the other half to everybody else.
// The parts that hold shared slots ask this rule, for the uid the gate
// (riz/wdd/actions/gate.h) charges.
#ifndef RIZ_WDD_SHARE_H
#define RIZ_WDD_SHARE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace riz::wdd {

// The most one user may hold of `capacity` shared slots: half, at least one.
constexpr size_t shareOf(size_t capacity) noexcept {
    return std::max<size_t>(1, capacity / 2);
}

// Whether a user holding `held` of `capacity` slots may take one more.
constexpr bool withinShare(size_t held, size_t capacity) noexcept {
    return held < shareOf(capacity);
}

// Of a process in the daemon's own user namespace (namespaceOwner in
// riz/wdd/core/proc.h).
inline constexpr uint32_t kNoNamespaceOwner = UINT32_MAX;

// The uid whose shares a principal of kernel uid `uid` uses, for a process
// whose user namespace is owned by `owner`: root is root; anybody else is
// charged to the owner of its namespace if it is in one below the
// daemon's, else to itself. So the subordinate ids of one user, mapped
// into a namespace of its own, are all that user's.
constexpr uint32_t chargedUid(uint32_t uid, uint32_t owner) noexcept {
    return uid == 0 ? 0 : owner == kNoNamespaceOwner ? uid : owner;
}

}  // namespace riz::wdd

#endif  // RIZ_WDD_SHARE_H
