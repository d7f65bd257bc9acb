// The gate: the one place that decides, for everything the daemon does with
// root's rights for somebody, on whose behalf it runs and whether the
// kernel would let that principal do it itself now. Signals, stack
// captures, host-wide steps and every per-user share ask it; nothing else
// decides such a thing.
//
// Principals:
//   registrant  a miss's actions run for the user who registered the client,
//               with the credentials the kernel told at registration;
//   requester   an abort-all's run for the user who asked;
//   host        what no user asked for (a host-level stall, a stop).
// A principal's rights are its uid and gid; its shares (registrations,
// programs, captures, events) are charged to the uid owning its user
// namespace, so that the subordinate ids of one user count as that user.
#ifndef RIZ_WDD_GATE_H
#define RIZ_WDD_GATE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "riz/wdd/core/share.h"  // the rule of every per-user share
#include "riz/wdd/watch/proc.h"

namespace riz::wdd {

// No owner: the process is in the daemon's own user namespace.
inline constexpr uint32_t kNoNamespaceOwner = UINT32_MAX;

struct Principal {
    enum class Role : uint8_t { Registrant, Requester, Host };
    Role role = Role::Host;
    uint32_t uid = 0;  // whose rights: as the kernel told them
    uint32_t gid = 0;
    uint32_t charged = 0;  // whose shares it uses (chargedUid)

    static Principal host() noexcept { return Principal{}; }
    static Principal of(Role role, uint32_t uid, uint32_t gid, uint32_t charged) noexcept {
        return Principal{role, uid, gid, charged};
    }
};

// "registrant", "requester" or "host".
const char *roleName(Principal::Role role) noexcept;

// The uid that owns the user namespace of the process behind `pidfd`
// (process `pid`), followed up to the daemon's own namespace: the owner of
// the outermost namespace below it. kNoNamespaceOwner when the process is
// in the daemon's namespace, or when that cannot be told (a namespace
// outside the daemon's, a process gone: checked through its pidfd after
// the look).
uint32_t namespaceOwner(int pidfd, pid_t pid);

// The uid whose shares a principal of kernel uid `uid` uses, for a process
// whose namespaceOwner() is `owner`: root is root; anybody else is charged
// to the owner of its namespace if it is in one, else to itself.
uint32_t chargedUid(uint32_t uid, uint32_t owner) noexcept;

// kill(2)'s rule for a sender whose real and effective uid are both
// `senderUid`: root may signal anyone, anybody else a process whose real
// or saved uid is its own. (A target's effective uid does not count: a
// root process that set its effective uid to a user's stays out of that
// user's reach.)
bool uidMaySignal(uint32_t senderUid, const ProcessUids &target) noexcept;

enum class SignalOutcome {
    Sent,
    Refused,  // the principal could not have sent it itself
    Gone,     // the process has exited
    Failed,   // the kernel refused the daemon (errno tells why)
};

// The kernel's ptrace rule for attaching (its real credentials): root may
// trace anything; anybody else only a dumpable process whose real,
// effective and saved uids are all its uid and whose real, effective and
// saved gids are all its gid.
bool mayTrace(uint32_t uid, uint32_t gid, const ProcessCreds &target) noexcept;

class Gate {
public:
    enum class Verdict { Allowed, Refused, Gone };

    // The uids besides root allowed host-wide steps (--host-actions-allow),
    // sorted; set at start and at every reload.
    void setHostWideAllowed(std::vector<uint32_t> uids) { hostWide_ = std::move(uids); }

    // A host-wide step (one whose effect reaches beyond the principal's own
    // processes): the host itself, root and the allowed users.
    bool mayActHostWide(const Principal &p) const noexcept;

    // `sig` to the process behind `pidfd` (process `pid`) for `p`, when
    // kill(2) would let `p` send it now (uidMaySignal): the target's uids
    // are read just before the send and the pidfd checked live after the
    // read, so that a reused pid never lends its uids.
    SignalOutcome signal(const Principal &p, int pidfd, pid_t pid, int sig) const;

    // Whether `p` may have the stacks of the process behind `pidfd` captured
    // now: its credentials and dumpability read afresh (mayTrace), the
    // pidfd checked live after the read. Call just before the debugger
    // starts.
    Verdict mayCapture(const Principal &p, int pidfd, pid_t pid) const;

private:
    std::vector<uint32_t> hostWide_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_GATE_H
