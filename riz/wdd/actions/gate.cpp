#include "riz/wdd/actions/gate.h"

#include <algorithm>

namespace riz::wdd {

bool Gate::mayActHostWide(const Principal &p) const noexcept {
    if (p.role == Principal::Role::Host || p.uid == 0) return true;
    return std::binary_search(hostWide_.begin(), hostWide_.end(), p.uid);
}

SignalOutcome Gate::signal(const Principal &p, int pidfd, pid_t pid, int sig) const {
    return signalOnBehalf(p.role == Principal::Role::Host ? 0 : p.uid, pidfd, pid, sig);
}

}  // namespace riz::wdd
