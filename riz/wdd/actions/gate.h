// The one gate for "on whose behalf": every action the daemon takes with
// root's rights for a client asks here whether the principal it acts for
// (the registrant of a client that missed, the requester of an abort-all,
// or the host itself) could do it now, as the kernel would judge that
// principal: a signal only where the principal's own kill(2) would reach at
// that moment, a host-wide action only for root and the users of
// --host-actions-allow.
#ifndef RIZ_WDD_GATE_H
#define RIZ_WDD_GATE_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "riz/wdd/watch/proc.h"

namespace riz::wdd {

// Who an action runs for, with the uid the kernel told (the credentials of
// the registration or of the request).
struct Principal {
    enum class Role { Registrant, Requester, Host };
    Role role = Role::Registrant;
    uint32_t uid = 0;

    static Principal host() noexcept { return Principal{Role::Host, 0}; }
};

class Gate {
public:
    // The uids besides root that may fire host-wide actions, sorted (the
    // resolved --host-actions-allow); given again at every reload.
    void allowHostWide(std::vector<uint32_t> uids) { hostWide_ = std::move(uids); }

    // Whether `p` may fire an action that reaches beyond its own processes.
    bool mayActHostWide(const Principal &p) const noexcept;

    // Sends `sig` to the process behind `pidfd` (process `pid`) only when
    // `p` could send it itself now (signalOnBehalf).
    SignalOutcome signal(const Principal &p, int pidfd, pid_t pid, int sig) const;

private:
    std::vector<uint32_t> hostWide_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_GATE_H
