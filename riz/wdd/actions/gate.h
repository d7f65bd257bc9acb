// The one gate for "on whose behalf": every action the daemon takes with
// root's rights for a client asks here whether the principal it acts for
// (the registrant of a client that missed, the requester of an abort-all,
// or the host itself) could do it now, as the kernel would judge that
// principal: a signal only where the principal's own kill(2) would reach at
// that moment, a stack capture only where its own ptrace(2) would attach, a
// host-wide action only for root and the users of --host-actions-allow.
//
// A principal's rights are the uid and gid the kernel told; its per-user
// shares (registrations, programs, captures, events) are charged to the
// uid that owns its user namespace (chargedUid in riz/wdd/core/share.h,
// from namespaceOwner in riz/wdd/core/proc.h), so that the subordinate ids
// of one user count as that user.
#ifndef RIZ_WDD_GATE_H
#define RIZ_WDD_GATE_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "riz/wdd/core/proc.h"
#include "riz/wdd/core/share.h"  // the rule of every per-user share, and whom it charges

namespace riz::wdd {

// Who an action runs for, with the credentials the kernel told (of the
// registration or of the request).
struct Principal {
    enum class Role { Registrant, Requester, Host };
    Role role = Role::Registrant;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t charged = 0;  // whose shares it uses (chargedUid)

    static Principal host() noexcept { return Principal{Role::Host, 0}; }
};

struct EventFacts;  // actions.h
// Who an action list runs for: the requester of an abort-all, otherwise the
// registrant of the client that missed (for a stall, the user it was
// charged to), with the credentials the kernel told.
Principal principalOf(const EventFacts &facts);

// kill(2)'s rule for a sender whose real and effective uid are both
// `senderUid`: root may signal anyone, anybody else a process whose real
// or saved uid is its own. (A target's effective uid does not count: a
// root process that set its effective uid to a user's stays out of that
// user's reach.)
bool uidMaySignal(uint32_t senderUid, const ProcessUids &target) noexcept;

// The kernel's ptrace rule for attaching (its real credentials): root may
// trace anything; anybody else only a dumpable process whose real,
// effective and saved uids are all its uid and whose real, effective and
// saved gids are all its gid.
bool mayTrace(uint32_t uid, uint32_t gid, const ProcessCreds &target) noexcept;

enum class SignalOutcome {
    Sent,
    Refused,  // the principal could not have sent it itself
    Gone,     // the process has exited
    Failed,   // the kernel refused the daemon (errno tells why)
};

class Gate {
public:
    enum class Verdict { Allowed, Refused, Gone };

    // The uids besides root that may fire host-wide actions, sorted (the
    // resolved --host-actions-allow); given again at every reload.
    void allowHostWide(std::vector<uint32_t> uids) { hostWide_ = std::move(uids); }

    // Whether `p` may fire an action that reaches beyond its own processes.
    bool mayActHostWide(const Principal &p) const noexcept;

    // Sends `sig` to the process behind `pidfd` (process `pid`) only when
    // `p` could send it itself now: the target's uids are read just before
    // the send and the pidfd checked live after the read, so that a reused
    // pid never lends its uids.
    SignalOutcome signal(const Principal &p, int pidfd, pid_t pid, int sig) const;

    // Whether `p` may have the stacks of the process behind `pidfd` captured
    // now: its credentials and dumpability read afresh (mayTrace), the
    // pidfd checked live after the read. Ask just before the debugger
    // starts (it takes a pid: the kernel offers it no pidfd).
    Verdict mayCapture(const Principal &p, int pidfd, pid_t pid) const;

private:
    std::vector<uint32_t> hostWide_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_GATE_H
