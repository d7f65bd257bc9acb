/*
 * Decides whether the principal behind an event could do a thing itself, and sends signals on its
 * behalf. principalOf() makes the principal from the event's facts, and uidMaySignal() and
 * mayTrace() are pure rules on credentials that Gate reads afresh from the process. Nothing is
 * cached between calls except the list of host-wide uids.
 */
#include "riz/wdd/actions/gate.h"

#include <algorithm>
#include <cerrno>

#include "riz/wdd/actions/actions.h"

namespace riz::wdd {

Principal principalOf(const EventFacts &facts) {
    return Principal{
        facts.event == "abort-all" ? Principal::Role::Requester : Principal::Role::Registrant,
        facts.uid, facts.gid, facts.charged};
}

bool uidMaySignal(uint32_t senderUid, const ProcessUids &target) noexcept {
    return senderUid == 0 || senderUid == target.real || senderUid == target.saved;
}

bool mayTrace(uint32_t uid, uint32_t gid, const ProcessCreds &target) noexcept {
    if (uid == 0) return true;
    const ProcessUids &u = target.uids;
    const ProcessUids &g = target.gids;
    // All six ids must match: a setuid-root program started by uid 1000 has effective uid 0, so
    // uid 1000 is refused.
    return target.dumpable && u.real == uid && u.effective == uid && u.saved == uid &&
           g.real == gid && g.effective == gid && g.saved == gid;
}

bool Gate::mayActHostWide(const Principal &p) const noexcept {
    if (p.role == Principal::Role::Host || p.uid == 0) return true;
    return std::binary_search(hostWide_.begin(), hostWide_.end(), p.uid);
}

SignalOutcome Gate::signal(const Principal &p, int pidfd, pid_t pid, int sig) const {
    if (pidfd < 0) return SignalOutcome::Gone;
    // Root and the host may signal any process, so no uids are read for them.
    if (p.role != Principal::Role::Host && p.uid != 0) {
        ProcessUids uids;
        const bool read = readProcessUids(pid, &uids);
        // Live after the read: the pid was still the pidfd's process, so
        // what was read is its own.
        if (hasExited(pidfd) || !read) return SignalOutcome::Gone;
        if (!uidMaySignal(p.uid, uids)) return SignalOutcome::Refused;
    }
    if (sendSignal(pidfd, sig) == 0) return SignalOutcome::Sent;
    // The process can still exit between the check and the send; ESRCH then means gone, not a
    // failure.
    return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Failed;
}

Gate::Verdict Gate::mayCapture(const Principal &p, int pidfd, pid_t pid) const {
    if (pidfd < 0 || pid <= 0) return Verdict::Gone;
    ProcessCreds creds;
    // Read for the host too, so that a process that has exited gives Gone whoever asks.
    const bool read = readProcessCreds(pid, &creds);
    if (hasExited(pidfd) || !read) return Verdict::Gone;
    if (p.role == Principal::Role::Host) return Verdict::Allowed;
    return mayTrace(p.uid, p.gid, creds) ? Verdict::Allowed : Verdict::Refused;
}

}  // namespace riz::wdd
